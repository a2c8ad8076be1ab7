#include "replication/tervik.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "framework/logger.h"
#include "framework/tokens.h"
#include "framework/versioninfo.h"
#include "platform/format.h"
#include "replication/tervikconfig.h"

namespace {

// Sockets need no start-up on Linux; the step stays so that the order of the
// main body (and its failure path) is the same as on every platform.
bool StartSockets() {
  return true;
}

}  // namespace

TTervikDaemon::~TTervikDaemon() {
  // Only when the host never called a stop handler.
  if (Worker) Stop();
}

bool TTervikDaemon::Start() {
  try {
    AppLogger->Log(llDebug, "Starting Tervik daemon");
    auto worker = std::make_unique<TDaemonWorkerThread>();
    worker->Start();
    Worker = std::move(worker);
    AppLogger->LogFmt(llInfo, "Daemon started, PID=%d", {static_cast<int>(getpid())});
    return true;
  } catch (const std::exception& e) {
    AppLogger->LogFmt(llError, "Staring daemon error: %s", {e.what()});
    return false;
  }
}

bool TTervikDaemon::Stop() {
  if (Worker) {
    Worker->Terminate();
    Worker->WaitFor();
    Worker.reset();
  }
  AppLogger->Log(llInfo, "Tervik daemon stopped");
  return true;
}

bool TTervikDaemon::ShutDown() {
  const bool result = Stop();
  AppLogger->Log(llInfo, "Tervik daemon shut down");
  return result;
}

TTervikDaemonMapper::TTervikDaemonMapper(TTervikDaemon& daemon) {
  AppLogger->Log(llDebug, "Creating TTervikDamonMapper");
  // Daemon class TTervikDaemon; started automatically with the system (the
  // unit is wanted by multi-user.target), in a process of its own.
  Definition_.Name = "tervik";
  Definition_.DisplayName = "Tervik Daemon";
  Definition_.Description = "A service to synchronise changes between Norvel databases";
  Definition_.OnStart = [&daemon] { return daemon.Start(); };
  Definition_.OnStop = [&daemon] { return daemon.Stop(); };
  Definition_.OnShutdown = [&daemon] { return daemon.ShutDown(); };
  Definition_.OnError = [](const std::string& text) { AppLogger->Log(llError, text); };
  AppLogger->Log(llDebug, "Created TTervikDamonMapper");
}

int TervikMain(int argc, char** argv) {
  // Before any thread exists and before libfbclient is touched: its own
  // SIGTERM handler would otherwise keep the process from stopping.
  platform::BlockStopSignals();

  ReadAppVersion();
  // The version question is answered before any file is read or created.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--version" || arg == "-v") {
      std::printf("%s\n", AppVersion.c_str());
      std::fflush(stdout);
      return 0;
    }
  }
  // Amounts in the history check use the regional decimal separator, read
  // once here rather than by changing the process locale.
  platform::SetFormatDecimalSeparator(platform::LocaleDecimalSeparator());

  SetTokenFileName("tervik.json");
  InitLogger(Config().LogFile, llDebug);
  AppLogger->Log(llInfo, "Starting app");

  if (!StartSockets()) {
    AppLogger->Log(llError, "Fatal Error: Could not initialize Windows Sockets (Winsock).");
    return 1;
  }

  TTervikDaemon daemon;
  TTervikDaemonMapper mapper(daemon);
  return platform::RunServiceHost(argc, argv, mapper.Definition());
}
