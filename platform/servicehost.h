#pragma once
// The service host of both programs: the service command line, the systemd
// unit written by install and removed by uninstall, and the foreground run
// that calls the service's start handler, takes the stop signals with
// sigwait and calls the stop or shutdown handler.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

struct TServiceDefinition {
  std::string Name;         // "tervik": the unit is "<Name>.service"
  std::string DisplayName;  // "Tervik Daemon"
  std::string Description;  // the unit's Description=
  // Each returns whether it succeeded; an exception counts as a failure.
  std::function<bool()> OnStart;
  std::function<bool()> OnStop;
  // Called instead of OnStop when the system itself is going down; OnStop
  // when unset.
  std::function<bool()> OnShutdown;
  // Where the host reports its own failures (a start that failed, a stop
  // handler that raised); standard error when unset.
  std::function<void(const std::string& text)> OnError;
};

enum class TServiceCommand { scRun, scInstall, scUninstall, scUnknown };

// The command the arguments ask for: the first recognised option wins;
// "--run"/"-r" or no option at all run in the foreground, "--install"/"-i"/
// "/install" install, "--uninstall"/"-u"/"/uninstall" uninstall. Any other
// argument gives scUnknown with that argument in unknownArg.
TServiceCommand ParseServiceCommand(const std::vector<std::string>& args, std::string* unknownArg = nullptr);

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and ignores
// SIGPIPE. Call it first in main, before any thread starts (threads inherit
// the mask), so that only the host's sigwait ever takes the stop signals.
void BlockStopSignals();

// Runs the command that argv asks for and returns the process exit code:
// 0 on success; 1 when the start handler fails, a stop handler fails, or
// install/uninstall fails; 2 for an unknown option.
int RunServiceHost(int argc, char** argv, const TServiceDefinition& def);

// Makes a running foreground host call the stop handler and return, as a
// stop signal would. Callable from any thread; remembered when no host runs
// yet, so that the next run stops right after its start.
void RequestServiceStop();

// The unit text that install writes for the executable at exePath.
std::string BuildSystemdUnit(const TServiceDefinition& def, const std::string& exePath);

// "/etc/systemd/system/<name>.service"; the folder can be replaced through
// the environment variable NORVEL_SYSTEMD_UNIT_DIR (tests).
std::string ServiceUnitPath(const std::string& name);

// The systemctl program the host runs: "systemctl", or the value of
// NORVEL_SYSTEMCTL when set (tests).
std::string SystemctlProgram();

// True when the system itself is going down: "systemctl is-system-running"
// answers "stopping". A stop of the service alone leaves the system
// "running" (or "degraded"), so the two can be told apart.
bool IsSystemShuttingDown();

// Runs a program with a fixed argument vector (no shell), with the default
// signal mask and dispositions, waiting at most timeoutMs. Returns its exit
// code; -1 when it could not be started (errorText says why) or had to be
// killed. Its standard output is returned in output when given: at most
// maxOutput bytes of it; the rest is read and thrown away, so that the program
// neither blocks on a full pipe nor fills this process's memory.
int RunProgram(const std::vector<std::string>& argv, std::string* output, std::string& errorText,
               int timeoutMs = 30000, size_t maxOutput = SIZE_MAX);

}  // namespace platform
