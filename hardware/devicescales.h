#pragma once
// A scale on a serial port. Its own thread only opens and configures the
// port (and opens it again when it is lost); the weight is read on demand on
// the caller's thread (the weight route) by sending the model's request and
// decoding the reply. Two models are known: "VTA16" and "DigiDS".
//
// Locks: PortLock guards the port and is held for one reading attempt, for
// opening the port and for closing it, so a reading never uses a port that is
// being closed. A reading waits for it no longer than its own time left.
// Under PortLock only the port itself is used and, when a reading finds the
// port lost, the worker's wake event is set (its own lock, held for an
// instant); no log line is written and the context is not called. The
// worker's thread reports after releasing PortLock, so it makes every report
// of the port's state, in order.

#include <atomic>
#include <string>

#include "hardware/deviceworkers.h"
#include "hardware/serialsettings.h"
#include "platform/serialport.h"
#include "platform/threads.h"

namespace molvan {

// What a reading gives instead of a weight; a weight holds digits only, so
// neither can be mistaken for one.
inline constexpr char kWeightTimeout[] = "timeout";
inline constexpr char kNegativeWeight[] = "negative weight";
// True for those texts: the weight route answers them as an error.
bool IsWeightError(const std::string& text);

// The reply of one model decoded into the weight text, or "timeout" when the
// reply is short or has the wrong header.
// DigiDS: 11 bytes, "@B" CR or "BB" CR, then the 8-byte weight field, which
// is trimmed and stripped of everything but the digits (the result may be
// empty). A field holding a minus sign gives "negative weight": dropping the
// sign would turn it into a positive weight.
std::string DecodeDigiDsReply(const std::string& reply);
// VTA16: exactly 6 bytes; the decimal text of each byte, last byte first.
std::string DecodeVta16Reply(const std::string& reply);

class TScalesWorkerThread : public TDeviceWorkerThread {
 public:
  TScalesWorkerThread(const TDeviceConfig& config, TMolvanAppContext* context);
  ~TScalesWorkerThread() override;

  // The weight text, "negative weight" at once when the scale sent one, or
  // "timeout" when none could be read within TimeoutMs (counted in whole
  // seconds) or the stop began. Runs on the caller's thread.
  std::string GetWeight();
  // Ends the readings in progress ("timeout") and makes later ones answer so at once.
  void CancelPendingWork() override;
  // The base object plus "connected", "model", "device" and the line settings.
  platform::TJsonValue GetStatusJson() const override;

  bool Connected() const { return Connected_.load(); }

  const std::string DevicePath;  // "device"
  const std::string Model;       // "model"
  const int TimeoutMs;           // "timeout"
  const TSerialSettings Settings;

 protected:
  void InitDevice() override;
  void ProcessDevice() override;
  void CleanupDevice() override;
  void TerminatedSet() override;

 private:
  // One request and reply; "timeout" when it gave no weight or PortLock was
  // not had within lockWaitMs. Holds PortLock.
  std::string ReadAttempt(uint32_t lockWaitMs);

  platform::TTimedLock PortLock;  // guards SerialPort, LostReason and the change of Connected_
  platform::TSerialPort SerialPort;
  std::atomic<bool> Connected_{false};
  bool PortWasLost = false;  // a reading closed the port; the worker reports it
  std::string LostReason;
  std::atomic<bool> Cancelling{false};
  platform::TEvent Stopping{true, false};  // set when cancelled: cuts the pauses of a reading short
  platform::TEvent WorkerWake;             // a lost port or Terminate: ends the worker's pause
};

}  // namespace molvan
