#pragma once
// The hardware service's application context: the shared context (worker
// status table, status-changed and scan callbacks, NotifyScan) plus the
// registry of device workers by name, through which the API routes and the
// event socket reach a device.

#include <string>
#include <utility>
#include <vector>

#include "framework/appcontext.h"
#include "platform/json.h"

namespace molvan {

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

  // The event socket's status text, one line of JSON: the status document
  // with "type", "version" and the worst worker state as "status" added, and
  // each fiscal registrar's details taken live from its worker. Takes the
  // lock only inside the calls it makes (molvancontext_status.cpp).
  std::string BuildEventStatus();
  // In a status document's "workers" list, replaces the "details" of each
  // fiscal registrar's entry with the worker's live details; other entries
  // stay as they are.
  void AddLiveDetails(platform::TJsonValue& statusDocument);

 private:
  // Guarded by the inherited Lock (the same lock as the status table).
  // Registration order; entries stay until the context is destroyed, also for
  // a worker that failed or ended.
  std::vector<std::pair<std::string, TDeviceWorkerThread*>> DeviceWorkers;
};

}  // namespace molvan
