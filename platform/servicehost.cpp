/*
 * Implements the service host. RunServiceHost parses the arguments and either runs the service in
 * the foreground, or writes or removes a systemd unit and calls systemctl through RunProgram. The
 * foreground run registers the calling thread under hostLock, calls OnStart, then waits in sigwait
 * for a stop signal from the system or from RequestServiceStop. The stopRequested flag carries a
 * stop asked for before or during a run. Handlers go through CallHandler, which turns exceptions
 * into reported failures, and host failures go to OnError or standard error.
 */
#include "platform/servicehost.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/exceptions.h"
#include "platform/filedescriptor.h"
#include "platform/folders.h"

extern char** environ;

namespace platform {

namespace {

std::mutex hostLock;  // guards hostRunning and controlThread
bool hostRunning = false;
pthread_t controlThread{};
// RequestServiceStop sets this flag and RunForeground reads and clears it. If it is left true
// while no host runs, the next run skips the wait.
std::atomic<bool> stopRequested{false};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// If OnError throws, the exception is swallowed and the text falls back to stderr, so a failing
// reporter still leaves the message visible.
void Report(const TServiceDefinition& def, const std::string& text) {
  if (def.OnError) {
    try {
      def.OnError(text);
      return;
    } catch (...) {
    }
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

// Calls a handler; an exception counts as a failure and is reported.
bool CallHandler(const TServiceDefinition& def, const std::function<bool()>& handler, const char* what) {
  // An unset handler counts as success, so a service without OnStop still exits with 0.
  if (!handler) return true;
  try {
    return handler();
  } catch (const std::exception& e) {
    Report(def, "The " + std::string(what) + " handler of service " + def.Name + " raised " +
                    ExceptionClassName(e) + ": " + e.what());
  } catch (...) {
    Report(def,
           "The " + std::string(what) + " handler of service " + def.Name + " raised an unknown exception");
  }
  return false;
}

// systemd expands "%" specifiers in most settings.
std::string EscapeSpecifiers(const std::string& text) {
  std::string result;
  for (char c : text) {
    result += c;
    if (c == '%') result += '%';
  }
  return result;
}

// One word of an ExecStart= command line: quoted when it holds blanks or
// quotes, "$" doubled so that no variable is substituted.
std::string ExecWord(const std::string& word) {
  // An empty word is quoted so that it stays a word. For example, /opt/my app becomes "/opt/my
  // app", and a$b becomes a$$b.
  bool quote = word.empty() || word.find_first_of(" \t\"'\\") != std::string::npos;
  std::string result;
  if (quote) result += '"';
  for (char c : word) {
    if (quote && (c == '"' || c == '\\')) result += '\\';
    result += c;
    if (c == '$') result += '$';
  }
  if (quote) result += '"';
  return EscapeSpecifiers(result);
}

bool RunSystemctl(const TServiceDefinition& def, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {SystemctlProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  std::string error;
  int code = RunProgram(argv, nullptr, error);
  if (code == 0) return true;
  Report(def, code < 0 ? "Cannot run \"" + command + "\": " + error
                       : "\"" + command + "\" failed with exit code " + std::to_string(code));
  return false;
}

int Install(const TServiceDefinition& def) {
  const std::string path = ServiceUnitPath(def.Name);
  const std::string unit = BuildSystemdUnit(def, ExePath());
  if (!WriteFileAtomic(path, unit, 0644)) {
    int err = errno;
    Report(def, "Cannot write the unit file " + path + ": " + strerror(err));
    return 1;
  }
  std::printf("Service %s (%s) installed: %s\n", def.Name.c_str(), def.DisplayName.c_str(), path.c_str());
  std::fflush(stdout);
  // The unit stays written when systemctl fails: it can be enabled by hand.
  bool ok = RunSystemctl(def, {"daemon-reload"});
  ok = RunSystemctl(def, {"enable", def.Name}) && ok;
  return ok ? 0 : 1;
}

int Uninstall(const TServiceDefinition& def) {
  const std::string path = ServiceUnitPath(def.Name);
  if (!FileExists(path)) {
    Report(def, "Service " + def.Name + " is not installed: " + path + " does not exist");
    return 1;
  }
  // The disable result is kept but does not stop the removal: the unit file is deleted even if
  // systemctl failed.
  bool ok = RunSystemctl(def, {"disable", def.Name});
  if (unlink(path.c_str()) != 0) {
    int err = errno;
    Report(def, "Cannot remove the unit file " + path + ": " + strerror(err));
    return 1;
  }
  std::printf("Service %s (%s) uninstalled\n", def.Name.c_str(), def.DisplayName.c_str());
  std::fflush(stdout);
  ok = RunSystemctl(def, {"daemon-reload"}) && ok;
  return ok ? 0 : 1;
}

int RunForeground(const TServiceDefinition& def) {
  // Blocking here as well keeps the stop signals for sigwait even if main skipped
  // BlockStopSignals, though only for the calling thread.
  BlockStopSignals();
  bool stopAtOnce;
  {
    std::lock_guard<std::mutex> guard(hostLock);
    hostRunning = true;
    controlThread = pthread_self();
    // A stop requested before the run is taken and cleared here; the service then starts and stops
    // at once, without waiting for a signal.
    stopAtOnce = stopRequested.exchange(false);
  }
  auto unregister = [] {
    std::lock_guard<std::mutex> guard(hostLock);
    hostRunning = false;
  };

  if (!CallHandler(def, def.OnStart, "start")) {
    unregister();
    Report(def, "Service " + def.Name + " failed to start");
    return 1;
  }

  bool shutdown = false;
  if (!stopAtOnce) {
    const sigset_t set = StopSignals();
    int signal = 0;
    // sigwait returns an error number rather than -1, so it is retried until it delivers one of
    // the three signals.
    while (sigwait(&set, &signal) != 0) {
    }
    bool requested;
    {
      std::lock_guard<std::mutex> guard(hostLock);
      requested = stopRequested.exchange(false);
    }
    // Only SIGTERM comes from systemd; a stop asked for by the program
    // itself is never a system shutdown.
    if (signal == SIGTERM && !requested) shutdown = IsSystemShuttingDown();
  }
  // After unregistering, RequestServiceStop no longer signals this thread, so once the drain below
  // finishes, no stop signal stays pending for a later run.
  unregister();
  // A stop request that raced with a signal leaves one of them pending.
  const sigset_t set = StopSignals();
  const timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
  // Cleared so that a request arriving during the stop does not cut the next run short.
  stopRequested = false;

  // OnShutdown replaces OnStop only when the system is stopping and the handler is set.
  bool ok = shutdown && def.OnShutdown ? CallHandler(def, def.OnShutdown, "shutdown")
                                       : CallHandler(def, def.OnStop, "stop");
  return ok ? 0 : 1;
}

}  // namespace

TServiceCommand ParseServiceCommand(const std::vector<std::string>& args, std::string* unknownArg) {
  TServiceCommand command = TServiceCommand::scRun;
  bool decided = false;
  for (const auto& arg : args) {
    TServiceCommand current;
    if (arg == "--run" || arg == "-r")
      current = TServiceCommand::scRun;
    else if (arg == "--install" || arg == "-i" || arg == "/install")
      current = TServiceCommand::scInstall;
    else if (arg == "--uninstall" || arg == "-u" || arg == "/uninstall")
      current = TServiceCommand::scUninstall;
    else {
      // An unknown argument ends parsing at once, even after a recognised option: "-i foo" gives
      // scUnknown.
      if (unknownArg) *unknownArg = arg;
      return TServiceCommand::scUnknown;
    }
    // Later recognised options are still checked but do not change the command: "-u -i"
    // uninstalls.
    if (!decided) {
      command = current;
      decided = true;
    }
  }
  return command;
}

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int RunServiceHost(int argc, char** argv, const TServiceDefinition& def) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string unknown;
  switch (ParseServiceCommand(args, &unknown)) {
    case TServiceCommand::scRun:
      return RunForeground(def);
    case TServiceCommand::scInstall:
      return Install(def);
    case TServiceCommand::scUninstall:
      return Uninstall(def);
    case TServiceCommand::scUnknown:
      break;
  }
  std::fprintf(
      stderr,
      "Unknown option '%s'\nUsage: %s [--run | -r | --install | -i | --uninstall | -u | --version | -v]\n",
      unknown.c_str(), def.Name.c_str());
  return 2;
}

void RequestServiceStop() {
  std::lock_guard<std::mutex> guard(hostLock);
  // Set before the signal is sent, so RunForeground, reading it after sigwait, knows the SIGTERM
  // came from here.
  stopRequested = true;
  // Directed at the control thread, which has the signal blocked and takes
  // it in sigwait; no other thread sees it.
  if (hostRunning) pthread_kill(controlThread, SIGTERM);
}

std::string BuildSystemdUnit(const TServiceDefinition& def, const std::string& exePath) {
  return "[Unit]\n"
         "Description=" +
         EscapeSpecifiers(def.Description) +
         "\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         ExecWord(exePath) +
         " --run\n"
         "Restart=on-failure\n"
         // The services bound every wait of a stop well below this, so
         // systemd's default of 90 s before SIGKILL would only hide a hang.
         "TimeoutStopSec=30\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string ServiceUnitPath(const std::string& name) {
  std::string folder = GetEnvVar("NORVEL_SYSTEMD_UNIT_DIR");
  if (folder.empty()) folder = "/etc/systemd/system";
  return JoinPath(folder, name + ".service");
}

std::string SystemctlProgram() {
  std::string program = GetEnvVar("NORVEL_SYSTEMCTL");
  return program.empty() ? "systemctl" : program;
}

bool IsSystemShuttingDown() {
  std::string output;
  std::string error;
  // The exit code is ignored. Only the printed state matters, and a program that cannot be run
  // yields empty output and hence false.
  RunProgram({SystemctlProgram(), "is-system-running"}, &output, error, 5000);
  // Trailing newlines, carriage returns and blanks are stripped before comparing, so "stopping\n"
  // matches.
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' '))
    output.pop_back();
  return output == "stopping";
}

int RunProgram(const std::vector<std::string>& argv, std::string* output, std::string& errorText,
               int timeoutMs, size_t maxOutput) {
  errorText.clear();
  if (argv.empty()) {
    errorText = "no program given";
    return -1;
  }
  int pipeFds[2] = {-1, -1};
  // The pipe is created only when output is wanted. Otherwise both ends stay -1 and the child
  // keeps this process's standard output.
  if (output && pipe2(pipeFds, O_CLOEXEC) != 0) {
    errorText = std::string("cannot create a pipe: ") + strerror(errno);
    return -1;
  }
  TFileDescriptor readEnd(pipeFds[0]);
  TFileDescriptor writeEnd(pipeFds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_CLOEXEC closes both original pipe ends in the child at exec, while the dup2 copy on standard
  // output survives.
  if (output) posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with nothing blocked and the default signal actions,
  // whatever this process has set up for itself.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults = StopSignals();
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Only the child writes, so the read end sees the end of its output.
  writeEnd.Reset();
  if (rc != 0) {
    errorText = strerror(rc);
    return -1;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto msLeft = [&] {
    return static_cast<int>(std::max<long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
               .count()));
  };
  bool timedOut = false;
  if (output) {
    char buffer[4096];
    for (;;) {
      int left = msLeft();
      if (left == 0) {
        timedOut = true;
        break;
      }
      pollfd pfd{readEnd.Get(), POLLIN, 0};
      int n = poll(&pfd, 1, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A poll failure other than EINTR stops reading without counting as a timeout; the exit
        // wait below still runs.
        timedOut = n == 0;
        break;
      }
      ssize_t got = read(readEnd.Get(), buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR) continue;
      // Zero bytes means every copy of the write end is closed, as when the child exits.
      if (got <= 0) break;
      // Past maxOutput the bytes are still read but dropped, so the child never blocks on a full
      // pipe. For example, with maxOutput 100, two reads of 64 keep 64 and then 36.
      if (output->size() < maxOutput)
        output->append(buffer, std::min(static_cast<size_t>(got), maxOutput - output->size()));
    }
    readEnd.Reset();
  }
  int status = 0;
  for (;;) {
    pid_t done = timedOut ? 0 : waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      errorText = std::string("waiting for the program failed: ") + strerror(errno);
      return -1;
    }
    if (timedOut || msLeft() == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      errorText = "the program did not finish in time";
      return -1;
    }
    // With no output left to read there is nothing to block on, so the exit is polled every 5 ms
    // until the deadline.
    usleep(5000);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  errorText = "the program ended by signal " + std::to_string(WTERMSIG(status));
  return -1;
}

}  // namespace platform
