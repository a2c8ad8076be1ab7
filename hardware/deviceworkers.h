#pragma once
// The device worker base and the redirect entry.
//
// Every configured device is served by one thread, an instance of a subclass
// of TDeviceWorkerThread. The base owns the life cycle, the same for every
// device: it registers the worker in the context as "Initialising", calls
// InitDevice, marks the worker "Running" (unless InitDevice set a warning or
// an error itself), calls ProcessDevice every 10 ms until terminated, and at
// the end calls CleanupDevice and removes the worker from the status table.
//
// A subclass overrides:
//   InitDevice       read properties, open the device; throw on failure (the
//                    message becomes the worker's "Error" status and the
//                    worker then idles until it is stopped)
//   ProcessDevice    one step of the work; it should return within a few
//                    hundred milliseconds, wait with SleepFor (which wakes on
//                    Terminate) or override TerminatedSet to wake its own wait.
//                    Catch and report your own failures here: an exception
//                    that escapes is logged, turns the status to "Error" and
//                    ends the processing (the worker idles until stopped)
//   CleanupDevice    close the device (optional; runs once at the end, also
//                    after a failed InitDevice)
//   ProcessingFailed optional; runs on the worker's thread as soon as its
//                    InitDevice or ProcessDevice has failed, before it idles:
//                    a worker that takes work from other threads refuses it
//                    from here on (nothing would ever do it)
//   GetConnectionInfo, GetStatusJson   optional; call the base's
//                    GetStatusJson first and add members to it
// and may call: GetProperty, IntegerProperty, CountEvent, Context (SetWorkerStatus(Name, ...),
// SetWorkerDetails(Name, ...), NotifyScan), SleepFor, Terminated.
//
// Life of one object: construct (the subclass constructor may read
// properties), register it (TMolvanAppContext::AddDevice), then Start; the
// thread never runs before construction is complete. To end it: Terminate,
// WaitFor, destroy. A subclass destructor
// must call Stop() first: the thread calls virtual operations, so it must
// have ended before the subclass part is torn down.
//
// DeviceConfig, Name and Context are set at construction and read by any
// thread without a lock.

#include <cstdint>
#include <string>

#include "hardware/molvanconfig.h"
#include "hardware/molvancontext.h"
#include "platform/json.h"
#include "platform/threads.h"

namespace molvan {

class TDeviceWorkerThread : public platform::TThread {
 public:
  TDeviceWorkerThread(const TDeviceConfig& config, TMolvanAppContext* context);
  ~TDeviceWorkerThread() override;

  // The value of the property with exactly that key; the default only when
  // the key is missing (an empty value stays empty).
  std::string GetProperty(const std::string& key, const std::string& def) const;
  // The property read as a signed 32-bit decimal number (an optional sign,
  // then digits only, the whole value); def when the key is missing or its
  // value is anything else, an empty one too.
  int IntegerProperty(const std::string& key, int def) const;
  // Adds to the worker's event count in the context and stamps the time.
  void CountEvent(int32_t count);
  // What the device is attached to: "key_path" for a "prro", else "device";
  // "N/A" when the property is missing.
  virtual std::string GetConnectionInfo() const;
  // {"name", "type", "subtype", "properties": {...}}.
  virtual platform::TJsonValue GetStatusJson() const;

  // Terminate and wait for the thread; safe to call more than once.
  void Stop();
  // Called when the service's stop begins, before the API server stops and
  // waits for its requests: a worker whose operations run on connection
  // threads and wait on an outside peer ends those waits here, so that the
  // stop is never held by a slow peer. Any thread; the default does nothing.
  virtual void CancelPendingWork() {}

  const TDeviceConfig DeviceConfig;
  const std::string Name;
  TMolvanAppContext* const Context;  // not owned

 protected:
  virtual void InitDevice() = 0;
  virtual void ProcessDevice() = 0;
  virtual void CleanupDevice() {}
  virtual void ProcessingFailed() {}

  void Execute() final;

 private:
  // Calls the operation; on an exception logs it in the given format (with
  // the name and the message), sets the status to "Error" and returns false.
  template <typename TOperation>
  bool Guarded(const char* logFormat, TOperation&& operation);
  void IdleUntilTerminated();
};

// A device served by another computer: it only holds that computer's address
// and name, which the device routes answer with.
class TRedirectDeviceThread : public TDeviceWorkerThread {
 public:
  TRedirectDeviceThread(const TDeviceConfig& config, TMolvanAppContext* context);
  ~TRedirectDeviceThread() override;

  std::string GetConnectionInfo() const override;

  // Properties "redirect_url" and "redirect_name" ("" when absent).
  const std::string RedirectUrl;
  const std::string RedirectName;

 protected:
  void InitDevice() override;
  void ProcessDevice() override;
};

}  // namespace molvan
