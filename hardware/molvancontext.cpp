/*
 * Keeps the registry of device workers by name as a vector of pairs, searched one by one under the
 * inherited Lock, so registration, lookup and listing from different threads all see one list.
 */
#include "hardware/molvancontext.h"

#include <mutex>

namespace molvan {

TMolvanAppContext::~TMolvanAppContext() = default;

void TMolvanAppContext::AddDevice(const std::string& name, TDeviceWorkerThread* worker) {
  std::lock_guard<platform::TCriticalSection> guard(Lock);
  // A repeated name is overwritten in place and keeps its first position, so DeviceNames never
  // lists a name twice.
  for (auto& entry : DeviceWorkers) {
    if (entry.first == name) {
      entry.second = worker;
      return;
    }
  }
  DeviceWorkers.emplace_back(name, worker);
}

TDeviceWorkerThread* TMolvanAppContext::FindDevice(const std::string& name) {
  std::lock_guard<platform::TCriticalSection> guard(Lock);
  for (const auto& entry : DeviceWorkers)
    if (entry.first == name) return entry.second;
  return nullptr;
}

std::vector<std::string> TMolvanAppContext::DeviceNames() {
  std::lock_guard<platform::TCriticalSection> guard(Lock);
  std::vector<std::string> names;
  for (const auto& entry : DeviceWorkers) names.push_back(entry.first);
  return names;
}

}  // namespace molvan
