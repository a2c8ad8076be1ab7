#pragma once
// The shared application context: every worker records its state here and the
// API thread reads the whole table for the status document.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "platform/json.h"
#include "platform/threads.h"

enum TStatus : int32_t { stOK = 0, stWarning = 1, stError = 2, stUnknown = 3 };

struct TWorkerStatus {
  std::string Name;
  std::string Device;
  std::string DeviceType;
  std::string DeviceSubtype;
  TStatus Status = stOK;
  std::string StatusMessage;
  std::string Details;  // a JSON value as text; empty when none
  platform::TDateTime LastActivity = 0;
  int64_t TotalEvents = 0;
  platform::TDateTime LastEventTimestamp = 0;
};

class TSharedAppContext;
using TNotifyEvent = std::function<void(TSharedAppContext* sender)>;
using TScanEvent = std::function<void(const std::string& deviceName, const std::string& data)>;

class TSharedAppContext {
 public:
  TSharedAppContext();
  virtual ~TSharedAppContext();
  TSharedAppContext(const TSharedAppContext&) = delete;
  TSharedAppContext& operator=(const TSharedAppContext&) = delete;

  void RegisterWorker(const std::string& name, const std::string& device, const std::string& deviceType,
                      const std::string& deviceSubtype, TStatus status, const std::string& message);
  void SetWorkerStatus(const std::string& name, TStatus status, const std::string& message);
  void SetWorkerDetails(const std::string& name, const std::string& details);
  void AddWorkerEvents(const std::string& name, int32_t count);
  void RemoveWorker(const std::string& name);
  void NotifyScan(const std::string& deviceName, const std::string& data);
  TWorkerStatus GetWorkerStatus(const std::string& name);
  platform::TJsonValue GetStatusJson();

  platform::TDateTime StartupTime() const { return StartupTime_; }
  // Set once by the service's main worker before other threads report.
  TNotifyEvent OnChange;
  TScanEvent OnScan;

 protected:
  // Guards Workers; a subclass guards its own registry with it too.
  platform::TCriticalSection Lock;

 private:
  TWorkerStatus& GetOrCreate(const std::string& name);
  void FireChange();

  // Insertion order, so that the status document is reproducible.
  std::vector<TWorkerStatus> Workers;
  platform::TDateTime StartupTime_;
};

std::string StatusText(TStatus status);
int SeverityRank(TStatus status);
TStatus WorseStatus(TStatus a, TStatus b);
TStatus StatusFromText(const std::string& text);
