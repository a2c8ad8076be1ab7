/*
 * Runs a thread loop that wakes every 100 ms, calls OnTick at each wake and OnFlush once 30
 * seconds have passed since the last flush.
 */
#include "framework/quietlogflusher.h"

#include "platform/datetime.h"

namespace {
constexpr uint32_t kFlushCheckMs = 100;
constexpr double kFlushIntervalSeconds = 30;
}  // namespace

TQuietLogFlusher::TQuietLogFlusher(std::function<void()> onFlush, std::function<void()> onTick)
    : platform::TThread("QuietLogFlusher"), OnFlush(std::move(onFlush)), OnTick(std::move(onTick)) {}

TQuietLogFlusher::~TQuietLogFlusher() {
  Terminate();
  WaitFor();
}

void TQuietLogFlusher::Execute() {
  platform::TDateTime last = platform::Now();
  while (!Terminated()) {
    // A true result from SleepFor leaves the loop at once, with neither a tick nor a flush.
    if (SleepFor(kFlushCheckMs)) break;
    if (OnTick) OnTick();
    const platform::TDateTime now = platform::Now();
    if ((now - last) * 86400.0 >= kFlushIntervalSeconds) {
      if (OnFlush) OnFlush();
      // The clock is read again after OnFlush, so a slow flush pushes the next one back rather
      // than bringing it forward.
      last = platform::Now();
    }
  }
}
