/*
 * Runs the life cycle that every device worker shares, and the redirect entry. Execute runs on the
 * worker's own thread: it registers the worker, runs InitDevice, then calls ProcessDevice in a
 * loop until terminated. Each stage is wrapped in Guarded, which turns an exception into a logged
 * error and an "Error" status. After a failure, ProcessingFailed runs and the thread idles until
 * Terminate. CleanupDevice and removal of the worker's record always end the thread. Property
 * reads only use the const DeviceConfig copy, so any thread may make them.
 */
#include "hardware/deviceworkers.h"

#include <exception>

#include "framework/logger.h"
#include "platform/asciitext.h"

namespace molvan {

using platform::TJsonValue;

// The thread is named "device " plus the configured name, for example "device scan1"; the config
// is copied into the const member, so later changes to the caller's object do not reach the
// worker.
TDeviceWorkerThread::TDeviceWorkerThread(const TDeviceConfig& config, TMolvanAppContext* context)
    : platform::TThread("device " + config.Name), DeviceConfig(config), Name(config.Name), Context(context) {}

TDeviceWorkerThread::~TDeviceWorkerThread() {
  // Subclass destructors have already called Stop, so this call finds the thread ended and returns
  // at once.
  Stop();
}

void TDeviceWorkerThread::Stop() {
  // Terminate comes first: without it the loop in Execute never sees Terminated and WaitFor would
  // block for ever.
  Terminate();
  WaitFor();
}

std::string TDeviceWorkerThread::GetProperty(const std::string& key, const std::string& def) const {
  const std::string* value = DeviceConfig.Properties.Find(key);
  return value ? *value : def;
}

int TDeviceWorkerThread::IntegerProperty(const std::string& key, int def) const {
  const std::string* value = DeviceConfig.Properties.Find(key);
  return value ? platform::DecimalIntDef(*value, def) : def;
}

void TDeviceWorkerThread::CountEvent(int32_t count) {
  Context->AddWorkerEvents(Name, count);
}

std::string TDeviceWorkerThread::GetConnectionInfo() const {
  // The type is compared case-insensitively, so "PRRO" also reports "key_path".
  if (platform::AsciiSameText(DeviceConfig.DeviceType, "prro")) return GetProperty("key_path", "N/A");
  return GetProperty("device", "N/A");
}

TJsonValue TDeviceWorkerThread::GetStatusJson() const {
  TJsonValue json = TJsonValue::Object();
  json.AddPair("name", TJsonValue::String(DeviceConfig.Name));
  json.AddPair("type", TJsonValue::String(DeviceConfig.DeviceType));
  json.AddPair("subtype", TJsonValue::String(DeviceConfig.Subtype));
  TJsonValue properties = TJsonValue::Object();
  for (const auto& [key, value] : DeviceConfig.Properties) properties.AddPair(key, TJsonValue::String(value));
  json.AddPair("properties", std::move(properties));
  return json;
}

template <typename TOperation>
bool TDeviceWorkerThread::Guarded(const char* logFormat, TOperation&& operation) {
  std::string message;
  try {
    operation();
    return true;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "Unknown exception";
  }
  // The format gets two arguments in this order: the worker's name, then the exception text.
  AppLogger->LogFmt(llError, logFormat, {Name, message});
  try {
    Context->SetWorkerStatus(Name, stError, message);
  } catch (...) {
    // A failing status listener must not stop the clean-up that follows.
  }
  return false;
}

void TDeviceWorkerThread::IdleUntilTerminated() {
  while (!Terminated()) SleepFor(500);
}

// A device that fails, at any step, stays visible in the error state until the
// service stops it, and its cleanup and removal from the status table run in
// every case, so that a faulty device never ends the process or leaves a stale
// entry behind.
void TDeviceWorkerThread::Execute() {
  AppLogger->LogFmt(llInfo, "Device thread starting for %s", {Name});
  // Registration sits inside the guard, so a failing registration is reported and handled exactly
  // like a failing InitDevice.
  bool initialised = Guarded("Failed to initialize device %s: %s", [this] {
    Context->RegisterWorker(Name, GetConnectionInfo(), DeviceConfig.DeviceType, DeviceConfig.Subtype, stUnknown,
                            "Initialising");
    InitDevice();
  });
  bool processed = false;
  if (initialised) {
    AppLogger->LogFmt(llInfo, "Device %s initialized successfully.", {Name});
    processed = Guarded("Device %s failed: %s", [this] {
      // InitDevice may have reported a warning or an error of its own; keep it.
      TStatus status = Context->GetWorkerStatus(Name).Status;
      // For example, a warning set by InitDevice stays visible, while the stUnknown "Initialising"
      // left by registration becomes "Running".
      if (status == stOK || status == stUnknown) Context->SetWorkerStatus(Name, stOK, "Running");
      while (!Terminated()) {
        ProcessDevice();
        // Paces the loop; SleepFor wakes early on Terminate, so a stop is noticed within one step.
        SleepFor(10);
      }
    });
  }
  // When the loop ends because of Terminate, processed is true and ProcessingFailed is skipped; it
  // runs only after an exception in either stage.
  if (!processed) Guarded("Device %s failed: %s", [this] { ProcessingFailed(); });
  // After a normal stop Terminated is already set and this returns at once; after a failure it
  // keeps the error status visible until the service stops the worker.
  IdleUntilTerminated();
  AppLogger->LogFmt(llInfo, "Device thread shutting down for %s.", {Name});
  Guarded("Device %s cleanup failed: %s", [this] { CleanupDevice(); });
  Context->RemoveWorker(Name);  // the record is gone even when a listener then fails
}

TRedirectDeviceThread::TRedirectDeviceThread(const TDeviceConfig& config, TMolvanAppContext* context)
    : TDeviceWorkerThread(config, context),
      RedirectUrl(GetProperty("redirect_url", "")),
      RedirectName(GetProperty("redirect_name", "")) {}

TRedirectDeviceThread::~TRedirectDeviceThread() {
  Stop();
}

std::string TRedirectDeviceThread::GetConnectionInfo() const {
  return GetProperty("redirect_url", "N/A");
}

void TRedirectDeviceThread::InitDevice() {
  // An empty or missing URL throws, so the worker shows "Error" with this message and idles.
  if (RedirectUrl.empty()) throw platform::Exception("Required property \"redirect_url\" not found in config");
  TJsonValue details = TJsonValue::Object();
  details.AddPair("redirect_url", TJsonValue::String(RedirectUrl));
  details.AddPair("redirect_name", TJsonValue::String(RedirectName));
  Context->SetWorkerDetails(Name, details.ToString());
}

void TRedirectDeviceThread::ProcessDevice() {
  // A redirect has nothing to read; the sleep only keeps the processing loop from spinning.
  SleepFor(500);
}

}  // namespace molvan
