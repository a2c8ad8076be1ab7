#pragma once
// The hardware service's application context: the shared context (worker
// status table, status-changed and scan callbacks, NotifyScan) plus the
// registry of device workers by name, through which the API routes and the
// event socket reach a device.

#include <string>
#include <utility>
#include <vector>

#include "framework/appcontext.h"

class TDeviceWorkerThread;

class TMolvanAppContext : public TSharedAppContext {
 public:
  TMolvanAppContext() = default;
  // Forgets the registry; never frees a worker (the main worker owns them).
  ~TMolvanAppContext() override;

  // Registers the worker under the name, replacing one registered before
  // under exactly that name.
  void AddDevice(const std::string& name, TDeviceWorkerThread* worker);
  // The worker registered under exactly that name (case-sensitive), or null.
  TDeviceWorkerThread* FindDevice(const std::string& name);
  // FindDevice, as the given worker class; null when absent or of another class.
  template <typename TWorker>
  TWorker* FindDeviceAs(const std::string& name) {
    return dynamic_cast<TWorker*>(FindDevice(name));
  }
  // The registered names in registration order.
  std::vector<std::string> DeviceNames();

 private:
  // Guarded by the inherited Lock (the same lock as the status table).
  // Registration order; entries stay until the context is destroyed, also for
  // a worker that failed or ended.
  std::vector<std::pair<std::string, TDeviceWorkerThread*>> DeviceWorkers;
};
