/*
 * Decodes the replies of the two scale models and runs the scale's worker. The worker's steps open
 * the port under PortLock and report its state to the context only after releasing the lock.
 * GetWeight, on the caller's thread, repeats ReadAttempt, which holds PortLock for one request and
 * reply and decodes it. A reading that finds the port lost closes it and leaves PortWasLost set
 * for the worker to report and reopen. CancelPendingWork sets Cancelling, Stopping and wakes
 * PortLock's waiters, so readings in progress end with "timeout".
 */
#include "hardware/devicescales.h"

#include <exception>
#include <mutex>

#include "framework/logger.h"
#include "platform/asciitext.h"
#include "platform/datetime.h"
#include "platform/exceptions.h"

namespace molvan {

using platform::TJsonValue;

namespace {

// Each reply waits at most this long, whatever TimeoutMs is; GetWeight's own loop repeats attempts
// until its limit.
constexpr uint32_t kReplyTimeoutMs = 500;

}  // namespace

bool IsWeightError(const std::string& text) { return text == kWeightTimeout || text == kNegativeWeight; }

std::string DecodeDigiDsReply(const std::string& reply) {
  // An 11-byte reply such as "@B" CR " 001.250" yields the field " 001.250", trimmed to "001.250"
  // and reduced to its digits, "001250".
  if (reply.size() < 11) return kWeightTimeout;
  if (reply.compare(0, 3, "@B\r") != 0 && reply.compare(0, 3, "BB\r") != 0) return kWeightTimeout;
  std::string field = reply.substr(3, 8);
  if (field.find('-') != std::string::npos) return kNegativeWeight;
  size_t first = 0, last = field.size();
  while (first < last && static_cast<unsigned char>(field[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(field[last - 1]) <= 0x20) --last;
  std::string weight;
  for (size_t i = first; i < last; ++i)
    if (field[i] >= '0' && field[i] <= '9') weight += field[i];
  return weight;
}

std::string DecodeVta16Reply(const std::string& reply) {
  if (reply.size() != 6) return kWeightTimeout;
  std::string weight;
  // Bytes read last to first: bytes 1, 2, 3, 4, 5, 12 give "1254321", so the text's length varies
  // with the values.
  for (size_t i = reply.size(); i-- > 0;) weight += std::to_string(static_cast<unsigned char>(reply[i]));
  return weight;
}

// Defaults when a property is absent: port /dev/ttyS0, model VTA16 and a 5000 ms time-out.
TScalesWorkerThread::TScalesWorkerThread(const TDeviceConfig& config, TMolvanAppContext* context)
    : TDeviceWorkerThread(config, context),
      DevicePath(GetProperty("device", "/dev/ttyS0")),
      Model(GetProperty("model", "VTA16")),
      TimeoutMs(IntegerProperty("timeout", 5000)),
      Settings(TSerialSettings::Read(*this)) {}

TScalesWorkerThread::~TScalesWorkerThread() { Stop(); }

void TScalesWorkerThread::InitDevice() {
  // Only an empty path is rejected here; a path that does not open is retried at each step by
  // ProcessDevice.
  if (DevicePath.empty()) throw platform::Exception("Device path is not configured");
}

void TScalesWorkerThread::ProcessDevice() {
  bool report = false, lost = false;
  TStatus status = stOK;
  std::string message;
  {
    std::lock_guard<platform::TTimedLock> guard(PortLock);
    // A loss is checked before the connection, so it is reported once (the flag is cleared) and
    // the port is reopened at the next step; a connected port reports nothing.
    if (PortWasLost) {
      lost = true;
      message = LostReason;
      PortWasLost = false;
    } else if (!Connected_) {
      report = true;
      try {
        if (SerialPort.Open(DevicePath)) {
          Settings.ApplyTo(SerialPort);  // a refusal keeps the port's earlier settings
          Connected_ = true;
          // Also replaces the message of an earlier failure or loss.
          message = "Running";
        } else {
          status = stError;
          message = "Failed to connect: " + SerialPort.LastErrorText();
        }
      } catch (const std::exception& e) {
        // Tried again at the next step, like a port that would not open.
        status = stError;
        message = e.what();
      }
    }
  }
  if (lost) {
    AppLogger->LogFmt(llWarn, "Device %s: serial port %s lost: %s. Reopening.", {Name, DevicePath, message});
    Context->SetWorkerStatus(Name, stError, "Device lost: " + message);
  } else if (report) {
    Context->SetWorkerStatus(Name, status, message);
  }
  // Up to a second, cut short when a reading finds the port lost or the thread is terminated.
  WorkerWake.WaitFor(1000);
}

void TScalesWorkerThread::CleanupDevice() {
  std::lock_guard<platform::TTimedLock> guard(PortLock);
  SerialPort.Close();
  // Cleared under the lock, so a reading that gets the lock afterwards answers "timeout" at once.
  Connected_ = false;
}

void TScalesWorkerThread::CancelPendingWork() {
  // Set before the waiters wake, so readings waiting in TryEnterFor see it and give up.
  Cancelling = true;
  Stopping.SetEvent();
  PortLock.WakeWaiters();
}

void TScalesWorkerThread::TerminatedSet() {
  CancelPendingWork();
  WorkerWake.SetEvent();
}

std::string TScalesWorkerThread::ReadAttempt(uint32_t lockWaitMs) {
  if (!PortLock.TryEnterFor(lockWaitMs, Cancelling)) return kWeightTimeout;
  // Takes over the lock TryEnterFor acquired, so every return below releases it.
  std::lock_guard<platform::TTimedLock> guard(PortLock, std::adopt_lock);
  if (!Connected_ || Cancelling) return kWeightTimeout;
  // Any other model answers every reading with "timeout".
  bool digiDs = platform::AsciiSameText(Model, "DigiDS");
  bool vta16 = platform::AsciiSameText(Model, "VTA16");
  if (!digiDs && !vta16) return kWeightTimeout;
  std::string reply;
  // Stale bytes are discarded first, so an earlier late reply is not read as this one; a failed
  // purge or send leaves reply empty.
  if (SerialPort.Purge()) {
    if (digiDs) {
      if (SerialPort.Send(std::string("\x05", 1))) reply = SerialPort.Receive(11, kReplyTimeoutMs);
    } else {
      if (SerialPort.Send(std::string("\x00\x00\x03", 3))) reply = SerialPort.Receive(6, kReplyTimeoutMs);
    }
  }
  // A port that fails for another reason (a time-out) stays open for the next attempt.
  if (SerialPort.DeviceLost()) {
    LostReason = SerialPort.LastErrorText();
    PortWasLost = true;
    SerialPort.Close();
    Connected_ = false;
    WorkerWake.SetEvent();
    return kWeightTimeout;
  }
  // An empty or short reply decodes to "timeout", which GetWeight retries.
  return digiDs ? DecodeDigiDsReply(reply) : DecodeVta16Reply(reply);
}

std::string TScalesWorkerThread::GetWeight() {
  const uint64_t start = platform::TickCount();
  // The limit counts whole seconds, so it acts as TimeoutMs rounded up to seconds.
  const uint64_t limitMs = TimeoutMs > 0 ? (static_cast<uint64_t>(TimeoutMs) + 999) / 1000 * 1000 : 0;
  uint32_t pause = 100;
  for (uint64_t elapsed = 0; elapsed < limitMs; elapsed = platform::TickCount() - start) {
    if (Cancelling) return kWeightTimeout;
    std::string text = ReadAttempt(static_cast<uint32_t>(limitMs - elapsed));
    // "negative weight" is returned at once as well; only "timeout" is retried.
    if (text != kWeightTimeout) return text;
    Stopping.WaitFor(pause);
    // Pauses grow 100, 300, 500, 700, 900, then stay at 1100 ms; Stopping cuts them short.
    if (pause < 1000) pause += 200;
  }
  return kWeightTimeout;
}

TJsonValue TScalesWorkerThread::GetStatusJson() const {
  TJsonValue json = TDeviceWorkerThread::GetStatusJson();
  json.AddPair("connected", TJsonValue::Boolean(Connected_.load()));
  json.AddPair("model", TJsonValue::String(Model));
  json.AddPair("device", TJsonValue::String(DevicePath));
  Settings.AddTo(json);
  return json;
}

}  // namespace molvan
