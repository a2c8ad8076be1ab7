#include "replication/tervik.h"

#include <memory>
#include <string>

#include "framework/logger.h"
#include "replication/tervikconfig.h"
#include "replication/threadmain.h"

namespace tervik {

namespace {

// Sockets need no start-up on Linux; the step stays so that the order of the
// main body (and its failure path) is the same as on every platform.
bool StartSockets() {
  return true;
}

}  // namespace

TTervikDaemon::TTervikDaemon()
    : TServiceDaemon({"Starting Tervik daemon", "Tervik daemon stopped", "Tervik daemon shut down"},
                     [] { return std::make_unique<TDaemonWorkerThread>(); }) {}

TTervikDaemonMapper::TTervikDaemonMapper(TTervikDaemon& daemon) {
  AppLogger->Log(llDebug, "Creating TTervikDamonMapper");
  // Daemon class TTervikDaemon; started automatically with the system (the
  // unit is wanted by multi-user.target), in a process of its own.
  Definition_.Name = "tervik";
  Definition_.DisplayName = "Tervik Daemon";
  Definition_.Description = "A service to synchronise changes between Norvel databases";
  daemon.Bind(Definition_);
  AppLogger->Log(llDebug, "Created TTervikDamonMapper");
}

int TervikMain(int argc, char** argv) {
  TServiceProgram program;
  program.TokenFileName = "tervik.json";
  program.LoadConfig = []() -> TBaseConfig& { return Config(); };
  program.LogStartLine = [] { AppLogger->Log(llInfo, "Starting app"); };
  program.AfterStartLine = [] {
    if (StartSockets()) return true;
    AppLogger->Log(llError, "Fatal Error: Could not initialize Windows Sockets (Winsock).");
    return false;
  };
  program.RunDaemon = [](int ac, char** av) {
    TTervikDaemon daemon;
    TTervikDaemonMapper mapper(daemon);
    return platform::RunServiceHost(ac, av, mapper.Definition());
  };
  return RunServiceProgram(argc, argv, program);
}

}  // namespace tervik
