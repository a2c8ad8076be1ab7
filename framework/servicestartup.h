#pragma once
// The start-up sequence both services share, and the daemon whose start,
// stop and shutdown handlers the service host calls.
//
// The sequence, in this order: the version options (answered before any file
// is read or created), the open-file limit raised to its hard limit,
// process-wide library set-up, the regional decimal separator, the token
// file name, the service's hook before the configuration loads, the
// configuration, the test of the token file, for the run command the
// service's lock on its configuration (a second copy on the same
// configuration ends here with exit code 1, before it opens its log file),
// the logger, the service's start line, its check after the start line, the
// service host running the daemon, and the hook after the service loop has
// ended. Each service keeps its own texts.
//
// A token file or configuration that is not one to trust (see
// platform/trustedfile.h), raised as platform::EUntrustedFile by the hook or
// the configuration, keeps the service from starting: each such file is
// named on standard error and, once the logger has its file, as an ERROR
// line ("molvan does not start: Token file "PATH" is not one to trust
// (REASON)"), and the exit code is 1.

#include <functional>
#include <memory>
#include <string>

#include "framework/baseconfig.h"
#include "platform/servicehost.h"
#include "platform/threads.h"

struct TServiceProgram {
  std::string TokenFileName;  // "tervik.json"
  // Process-wide library set-up (libcurl's); runs before any thread exists.
  std::function<void()> ProcessSetUp;
  // After the token file name is set and before the configuration loads.
  std::function<void()> AfterTokenFileName;
  // The service's configuration accessor; creates and loads it on first use.
  std::function<TBaseConfig&()> LoadConfig;
  // Logs the service's own start line(s) once the logger has its file.
  std::function<void()> LogStartLine;
  // A step that may fail after the start line; false ends with exit code 1.
  std::function<bool()> AfterStartLine;
  // Creates the daemon and its service definition and runs the service host;
  // returns the host's exit code.
  std::function<int(int argc, char** argv)> RunDaemon;
  // After the service loop has ended, before the process exits.
  std::function<void()> AfterServiceLoop;
};

// The whole main body; returns the process exit code.
int RunServiceProgram(int argc, char** argv, const TServiceProgram& program);

// True when an argument is exactly "--version" or "-v".
bool IsVersionOption(const std::string& arg);

// The log texts of one daemon's handlers.
struct TDaemonTexts {
  std::string Starting;  // DEBUG, before the worker is created
  std::string Stopped;   // INFO, after the worker has ended
  std::string ShutDown;  // INFO, after Stop when the system goes down
};

// Owns the service's main worker while the service runs. The worker is made
// by the factory and started by Start; Stop terminates, waits for and frees it.
class TServiceDaemon {
 public:
  using TWorkerFactory = std::function<std::unique_ptr<platform::TThread>()>;
  TServiceDaemon(TDaemonTexts texts, TWorkerFactory createWorker);
  virtual ~TServiceDaemon();
  TServiceDaemon(const TServiceDaemon&) = delete;
  TServiceDaemon& operator=(const TServiceDaemon&) = delete;

  // Each returns whether it succeeded.
  bool Start();
  bool Stop();
  bool ShutDown();

  // Points the definition's handlers at this daemon (which must outlive it)
  // and the host's own failures at the log.
  void Bind(platform::TServiceDefinition& definition);

 private:
  TDaemonTexts Texts;
  TWorkerFactory CreateWorker;
  std::unique_ptr<platform::TThread> Worker;  // absent while stopped
};
