#include "replication/tervik.h"

#include <memory>
#include <string>

#include "framework/logger.h"
#include "platform/firebird.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "replication/tervikconfig.h"
#include "replication/threadmain.h"
#include "replication/threadsync.h"

namespace tervik {

namespace {

// Sockets need no start-up on Linux; the step stays so that the order of the
// main body (and its failure path) is the same as on every platform.
bool StartSockets() {
  return true;
}

const char* const kStoppedText = "Tervik daemon stopped";
const char* const kShutDownText = "Tervik daemon shut down";

// Runs beside a stop handler; ends the process when the handler has not
// returned within the limit.
class TStopLimit : public platform::TThread {
 public:
  TStopLimit(bool shutdown, uint32_t limitMs)
      : TThread("StopLimit"), shutdown_(shutdown), limitMs_(limitMs) {}
  ~TStopLimit() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override {
    if (SleepFor(limitMs_)) return;
    // The threads still waiting are not joined, and nothing is destroyed
    // under them: the process ends with the lines below as the log's last.
    AppLogger->KeepForThisThread();
    AppLogger->LogFmt(llError, "Stop gave up after %d s: %s", {limitMs_ / 1000, DescribeCallsInFlight()});
    AppLogger->Log(llInfo, kStoppedText);
    if (shutdown_) AppLogger->Log(llInfo, kShutDownText);
    platform::ExitProcessNow(0);
  }

 private:
  const bool shutdown_;
  const uint32_t limitMs_;
};

}  // namespace

std::function<bool()> WithStopLimit(std::function<bool()> handler, bool shutdown, uint32_t limitMs) {
  return [handler = std::move(handler), shutdown, limitMs] {
    TStopLimit limit(shutdown, limitMs);
    try {
      limit.Start();
    } catch (const std::exception& e) {
      AppLogger->Log(llError, std::string("Stop limit could not start: ") + e.what());
    }
    return handler();
  };
}

TTervikDaemon::TTervikDaemon()
    : TServiceDaemon({"Starting Tervik daemon", kStoppedText, kShutDownText},
                     [] { return std::make_unique<TDaemonWorkerThread>(); }) {}

TTervikDaemonMapper::TTervikDaemonMapper(TTervikDaemon& daemon) {
  AppLogger->Log(llDebug, "Creating TTervikDamonMapper");
  // Daemon class TTervikDaemon; started automatically with the system (the
  // unit is wanted by multi-user.target), in a process of its own.
  Definition_.Name = "tervik";
  Definition_.DisplayName = "Tervik Daemon";
  Definition_.Description = "A service to synchronise changes between Norvel databases";
  daemon.Bind(Definition_);
  Definition_.OnStop = WithStopLimit(Definition_.OnStop, false);
  Definition_.OnShutdown = WithStopLimit(Definition_.OnShutdown, true);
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
  const int code = RunServiceProgram(argc, argv, program);
  // A login or cancel left to a host that stopped answering still runs
  // inside the client library, whose exit handler would wait for it.
  if (platform::FbDetachedCallsRunning() > 0) platform::ExitProcessNow(code);
  return code;
}

}  // namespace tervik
