#include "hardware/molvan.h"

#include <memory>

#include "framework/logger.h"
#include "framework/tokens.h"
#include "framework/versioninfo.h"
#include "hardware/eusignbinding.h"
#include "hardware/molvanconfig.h"
#include "hardware/threadmain.h"
#include "platform/httpclient.h"

namespace molvan {

TMolvanDaemon::TMolvanDaemon()
    : TServiceDaemon({"Starting Molvan Daemon", "Molvan daemon stopped", "Molvan daemon shut down"},
                     [] { return std::make_unique<TDaemonWorkerThread>(); }) {}

TMolvanDaemonMapper::TMolvanDaemonMapper(TMolvanDaemon& daemon) {
  // Daemon class TMolvanDaemon; started automatically with the system, in a
  // process of its own; stop is the only control it accepts.
  Definition_.Name = "molvan";
  Definition_.DisplayName = "Molvan Daemon";
  Definition_.Description = "A service to provide hardware access for Norvel applications";
  daemon.Bind(Definition_);
}

int MolvanMain(int argc, char** argv) {
  TServiceProgram program;
  program.TokenFileName = "molvan.json";
  // libcurl's set-up is not thread-safe: before any thread exists.
  program.ProcessSetUp = [] { platform::HttpClientGlobalInit(); };
  program.AfterTokenFileName = [] { MigrateTokenStorage(); };
  program.LoadConfig = []() -> TBaseConfig& { return Config(); };
  program.LogStartLine = [] { AppLogger->LogFmt(llInfo, "Starting %s version %s", {"molvan", AppVersion}); };
  program.RunDaemon = [](int ac, char** av) {
    TMolvanDaemon daemon;
    TMolvanDaemonMapper mapper(daemon);
    return platform::RunServiceHost(ac, av, mapper.Definition());
  };
  // Every user of the signing library has stopped with the service loop.
  program.AfterServiceLoop = [] { ShutdownSignLibrary(); };
  return RunServiceProgram(argc, argv, program);
}

}  // namespace molvan
