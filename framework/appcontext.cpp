/*
 * Keeps the shared table of worker states behind Lock and reports it as JSON. Workers call
 * RegisterWorker, SetWorkerStatus, SetWorkerDetails, AddWorkerEvents and RemoveWorker from their
 * own threads. Each of these changes the Workers vector under the lock, and all but
 * AddWorkerEvents then call OnChange after releasing it. GetWorkerStatus and GetStatusJson read
 * under the same lock, so they never see half of one update. The free functions map TStatus to
 * text, to a severity order and back from text.
 */
#include "framework/appcontext.h"

#include <mutex>

using platform::TJsonValue;

TSharedAppContext::TSharedAppContext() : StartupTime_(platform::Now()) {}

TSharedAppContext::~TSharedAppContext() = default;

// The caller must hold Lock. Names stay unique because an entry is added only when none matches;
// the returned reference is invalidated by the next push_back or erase, so it is used only inside
// the locked block.
TWorkerStatus& TSharedAppContext::GetOrCreate(const std::string& name) {
  for (auto& worker : Workers)
    if (worker.Name == name) return worker;
  TWorkerStatus fresh;
  fresh.Name = name;
  Workers.push_back(std::move(fresh));
  return Workers.back();
}

void TSharedAppContext::FireChange() {
  // The handler is copied before the call, so the call runs on its own copy whatever happens to
  // OnChange meanwhile, and it runs without Lock held.
  TNotifyEvent handler = OnChange;
  if (handler) handler(this);
}

void TSharedAppContext::RegisterWorker(const std::string& name, const std::string& device,
                                       const std::string& deviceType, const std::string& deviceSubtype,
                                       TStatus status, const std::string& message) {
  {
    std::lock_guard<platform::TCriticalSection> guard(Lock);
    TWorkerStatus& worker = GetOrCreate(name);
    worker.Device = device;
    worker.DeviceType = deviceType;
    worker.DeviceSubtype = deviceSubtype;
    worker.Status = status;
    // An empty message keeps the earlier one, here and in SetWorkerStatus.
    if (!message.empty()) worker.StatusMessage = message;
    worker.LastActivity = platform::Now();
    // Registering a known name again resets its event count to 0 but keeps LastEventTimestamp.
    worker.TotalEvents = 0;
  }
  FireChange();
}

void TSharedAppContext::SetWorkerStatus(const std::string& name, TStatus status, const std::string& message) {
  {
    std::lock_guard<platform::TCriticalSection> guard(Lock);
    TWorkerStatus& worker = GetOrCreate(name);
    worker.Status = status;
    if (!message.empty()) worker.StatusMessage = message;
    worker.LastActivity = platform::Now();
  }
  FireChange();
}

void TSharedAppContext::SetWorkerDetails(const std::string& name, const std::string& details) {
  {
    std::lock_guard<platform::TCriticalSection> guard(Lock);
    GetOrCreate(name).Details = details;
  }
  FireChange();
}

// Unlike the setters it never creates a worker, so events for an unregistered name are dropped,
// and it fires no change.
void TSharedAppContext::AddWorkerEvents(const std::string& name, int32_t count) {
  std::lock_guard<platform::TCriticalSection> guard(Lock);
  for (auto& worker : Workers) {
    if (worker.Name == name) {
      worker.TotalEvents += count;
      worker.LastEventTimestamp = platform::Now();
      return;
    }
  }
}

void TSharedAppContext::RemoveWorker(const std::string& name) {
  {
    std::lock_guard<platform::TCriticalSection> guard(Lock);
    for (auto it = Workers.begin(); it != Workers.end(); ++it) {
      if (it->Name == name) {
        Workers.erase(it);
        break;
      }
    }
  }
  // Fires even when no worker had the name.
  FireChange();
}

void TSharedAppContext::NotifyScan(const std::string& deviceName, const std::string& data) {
  TScanEvent handler = OnScan;
  if (handler) handler(deviceName, data);
}

// Returns a copy taken under the lock; an unknown name gives a default entry with an empty Name
// and status stOK.
TWorkerStatus TSharedAppContext::GetWorkerStatus(const std::string& name) {
  std::lock_guard<platform::TCriticalSection> guard(Lock);
  for (const auto& worker : Workers)
    if (worker.Name == name) return worker;
  return TWorkerStatus();
}

TJsonValue TSharedAppContext::GetStatusJson() {
  std::lock_guard<platform::TCriticalSection> guard(Lock);
  TJsonValue result = TJsonValue::Object();
  result.AddPair("startupTimestamp", TJsonValue::String(platform::DateTimeToText(StartupTime_)));
  result.AddPair("currentTimestamp", TJsonValue::String(platform::DateTimeToText(platform::Now())));
  TJsonValue workers = TJsonValue::Array();
  for (const auto& worker : Workers) {
    TJsonValue item = TJsonValue::Object();
    item.AddPair("workerName", TJsonValue::String(worker.Name));
    item.AddPair("status", TJsonValue::String(StatusText(worker.Status)));
    item.AddPair("statusMessage", TJsonValue::String(worker.StatusMessage));
    item.AddPair("device", TJsonValue::String(worker.Device));
    item.AddPair("deviceType", TJsonValue::String(worker.DeviceType));
    item.AddPair("deviceSubtype", TJsonValue::String(worker.DeviceSubtype));
    item.AddPair("lastActivity", TJsonValue::String(platform::DateTimeToText(worker.LastActivity)));
    item.AddPair("totalEvents", TJsonValue::Integer(worker.TotalEvents));
    // A worker with no events yet, whose timestamp is 0, shows "n/a".
    item.AddPair("lastEventTimestamp",
                 TJsonValue::String(worker.LastEventTimestamp <= 0
                                        ? "n/a"
                                        : platform::DateTimeToText(worker.LastEventTimestamp)));
    if (!worker.Details.empty()) {
      // Details that are not strict JSON are left out rather than reported.
      TJsonValue details;
      if (platform::TryParseJsonStrict(worker.Details, details)) item.AddPair("details", std::move(details));
    }
    workers.Add(std::move(item));
  }
  result.AddPair("workers", std::move(workers));
  return result;
}

std::string StatusText(TStatus status) {
  switch (status) {
    case stOK:
      return "OK";
    case stWarning:
      return "Warning";
    case stError:
      return "Error";
    default:
      return "Unknown";
  }
}

// Unknown ranks above OK but below Warning; values outside the enum rank as OK.
int SeverityRank(TStatus status) {
  switch (status) {
    case stOK:
      return 0;
    case stUnknown:
      return 1;
    case stWarning:
      return 2;
    case stError:
      return 3;
    default:
      return 0;
  }
}

TStatus WorseStatus(TStatus a, TStatus b) {
  // Ties return a; WorseStatus(stUnknown, stWarning) is stWarning, and WorseStatus(stOK,
  // stUnknown) is stUnknown.
  return SeverityRank(a) < SeverityRank(b) ? b : a;
}

TStatus StatusFromText(const std::string& text) {
  size_t begin = 0, end = text.size();
  // Control characters, space and DEL count as blank at both ends, and only ASCII letters are
  // lowered.
  auto blank = [](unsigned char c) { return c <= ' ' || c == 0x7F; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  std::string t;
  for (size_t i = begin; i < end; ++i) {
    char c = text[i];
    t += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (t.empty()) return stUnknown;
  // Prefixes are matched in this order: "  WARNING: disk full" becomes "warning: disk full" and
  // gives stWarning, "okay" gives stOK, and "errors" gives stError.
  if (t.rfind("error", 0) == 0) return stError;
  if (t.rfind("warning", 0) == 0) return stWarning;
  if (t.rfind("ok", 0) == 0) return stOK;
  return stUnknown;
}
