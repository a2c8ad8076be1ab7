#pragma once
// The thread that flushes the API server's polling summaries.

#include <functional>

#include "platform/threads.h"

// Calls OnFlush every 30 seconds by the clock (platform::Now, which tests may
// replace), checking every 100 ms (OnTick at every check), and ends within
// 100 ms of Terminate.
class TQuietLogFlusher : public platform::TThread {
 public:
  explicit TQuietLogFlusher(std::function<void()> onFlush, std::function<void()> onTick = {});
  ~TQuietLogFlusher() override;

  std::function<void()> OnFlush;
  std::function<void()> OnTick;

 protected:
  void Execute() override;
};
