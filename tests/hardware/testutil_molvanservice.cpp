#include "hardware/testutil_molvanservice.h"

#include <chrono>
#include <thread>

#include "common/wait.h"
#include "framework/tokens.h"

namespace molvan {

TMolvanService::TMolvanService(std::vector<TDeviceConfig> devices, bool eventSocket)
    : programData_("ProgramData", dir_.Path()), localAppData_("LOCALAPPDATA", ""), appData_("APPDATA", "") {
  SetTokenFileName("molvan.json");
  auto config = TBaseConfig::Create<TMolvanConfig>("molvan.yaml");
  config->Port = Port_ = FindFreePort();
  config->EventSocketPort = EventPort_ = FindFreePort();
  config->EventSocketHost = "10.20.30.40";
  config->EventSocket = eventSocket;
  config->Devices = std::move(devices);
  SetConfigInstance(std::move(config));
  CreateToken(AdminKey, "administrator", "test administrator", 0);
  CreateToken(WorkerKey, "worker", "test worker", 0);
  CreateToken(ProbationerKey, "probationer", "test probationer", 0);

  Worker = std::make_unique<TDaemonWorkerThread>();
  Worker->Start();
  // Listening once any answer comes. The wait is bounded by the clock, not by
  // a count of tries: a port taken meanwhile by another test's server that
  // never answers HTTP would make every try last its whole read time-out.
  WaitUntil([&] { return RawExchange(Port_, RequestText("GET", "/api/events", WorkerKey), "127.0.0.1", 2).Status != 0; },
            30000);
}

TMolvanService::~TMolvanService() {
  Worker.reset();
  SetConfigInstance(nullptr);
}

TRawResponse TMolvanService::Call(const std::string& method, const std::string& target, const std::string& key,
                                  const std::string& body) const {
  return RawExchange(Port_, RequestText(method, target, key, "", body));
}

}  // namespace molvan
