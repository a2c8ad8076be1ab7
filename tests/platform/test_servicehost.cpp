/*
 * Runs a helper service executable as a child process to check the service host end to end.
 * Foreground runs call the start, stop or shutdown handlers, chosen by signal and system state.
 * Install and uninstall write a systemd unit and call systemctl, and each run reports its exit
 * code and printed lines. A shell script in a temporary folder answers for systemctl and logs
 * every call; its path and the unit folder reach the helper through environment variables.
 * BuildSystemdUnit, RunProgram and ParseServiceCommand are also called in-process.
 */
#include "platform/servicehost.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "common/files.h"
#include "platform/folders.h"

extern char** environ;

using namespace platform;

namespace {

// HELPER_SERVICEHOST names the helper executable, and the installed unit's ExecStart must point at
// this same path.
const std::string kHelper = HELPER_SERVICEHOST;

// A stand-in for systemctl: logs its arguments, answers is-system-running
// with the given state and exits with the given code.
std::string WriteFakeSystemctl(const TTempDir& folder, const std::string& state, int exitCode = 0) {
  const std::string path = JoinPath(folder.Path(), "systemctl");
  // The script appends its arguments as one line to systemctl.log beside it and prints the state
  // only for is-system-running, so the log shows the exact order of calls.
  const std::string script = "#!/bin/sh\necho \"$*\" >> '" + JoinPath(folder.Path(), "systemctl.log") +
                             "'\n"
                             "if [ \"$1\" = is-system-running ]; then echo " +
                             state + "; fi\nexit " + std::to_string(exitCode) + "\n";
  EXPECT_TRUE(WriteFileAtomic(path, script, 0755));
  return path;
}

// The helper service as a child process with its standard output on a pipe.
class THelperProcess {
 public:
  THelperProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> envText;
    // Copies the parent environment minus any variable the caller overrides, so each given name
    // appears once, with the given value.
    for (char** e = environ; *e; ++e) {
      std::string item = *e;
      if (env.count(item.substr(0, item.find('='))) == 0) envText.push_back(item);
    }
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& item : envText) envp.push_back(item.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText = {kHelper};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child except the dup onto standard output, so the
    // child's exit closes the last write end and reads see end of file.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    EXPECT_EQ(posix_spawn(&pid_, kHelper.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must be closed, or reads would never see end of file
    // after the child exits.
    close(fds[1]);
    out_ = fds[0];
  }
  ~THelperProcess() {
    if (out_ >= 0) close(out_);
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Reads until the output holds the text (or the child closes its output).
  bool ReadUntil(const std::string& text) {
    char buffer[256];
    while (output_.find(text) == std::string::npos) {
      ssize_t n = read(out_, buffer, sizeof(buffer));
      if (n <= 0) return false;
      output_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads to the end and waits; the exit code, or 1000 + signal number.
  int Finish() {
    // The marker never appears, so this reads until the child closes its output, which drains the
    // pipe before waitpid.
    ReadUntil("\x01never");
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    // Results from 1000 up mark a death by signal, so they never clash with an exit code from 0 to
    // 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  pid_t Pid() const { return pid_; }
  const std::string& Output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool waited_ = false;
  std::string output_;
};

struct TRunCase {
  const char* name;
  std::vector<std::string> args;
  std::string mode;
  int signal;               // 0: none sent
  std::string systemState;  // answer of the fake "systemctl is-system-running"
  std::string output;
  int exitCode;
};

TEST(ServiceHost, ForegroundRunCallsHandlers) {
  // The system state decides the outcome: SIGTERM while systemctl reports stopping calls the
  // shutdown handler, while SIGINT in the same state stays a stop.
  const std::vector<TRunCase> cases = {
      {"SIGTERM stops", {"--run"}, "", SIGTERM, "running", "start\nstop\nexit 0\n", 0},
      {"SIGINT stops", {"-r"}, "", SIGINT, "running", "start\nstop\nexit 0\n", 0},
      {"SIGHUP stops", {"--run"}, "", SIGHUP, "running", "start\nstop\nexit 0\n", 0},
      {"no option, SIGTERM", {}, "", SIGTERM, "running", "start\nstop\nexit 0\n", 0},
      {"SIGTERM while the system goes down",
       {"--run"},
       "",
       SIGTERM,
       "stopping",
       "start\nshutdown\nexit 0\n",
       0},
      {"SIGINT while the system goes down is a stop",
       {"--run"},
       "",
       SIGINT,
       "stopping",
       "start\nstop\nexit 0\n",
       0},
      {"stop asked for by the program", {"--run"}, "self-stop", 0, "stopping", "start\nstop\nexit 0\n", 0},
      {"start returns false",
       {"--run"},
       "fail-start",
       0,
       "running",
       "start\nerror: Service helpersvc failed to start\nexit 1\n",
       1},
      {"start raises",
       {"--run"},
       "throw-start",
       0,
       "running",
       "start\nerror: The start handler of service helpersvc raised EOSError: no luck\n"
       "error: Service helpersvc failed to start\nexit 1\n",
       1},
  };
  for (const auto& c : cases) {
    TTempDir folder;
    const std::string systemctl = WriteFakeSystemctl(folder, c.systemState);
    THelperProcess helper(c.args, {{"HELPER_MODE", c.mode}, {"NORVEL_SYSTEMCTL", systemctl}});
    if (c.signal) {
      // Signalling only after "start" has appeared ensures the service is running and not still
      // starting.
      ASSERT_TRUE(helper.ReadUntil("start\n")) << c.name;
      kill(helper.Pid(), c.signal);
    }
    EXPECT_EQ(helper.Finish(), c.exitCode) << c.name;
    EXPECT_EQ(helper.Output(), c.output) << c.name;
  }
}

TEST(ServiceHost, InstallWritesUnitAndUninstallRemovesIt) {
  TTempDir folder;
  const std::string systemctl = WriteFakeSystemctl(folder, "running");
  const std::map<std::string, std::string> env = {{"NORVEL_SYSTEMD_UNIT_DIR", folder.Path()},
                                                  {"NORVEL_SYSTEMCTL", systemctl}};
  const std::string unitPath = JoinPath(folder.Path(), "helpersvc.service");
  {
    THelperProcess helper({"--install"}, env);
    // Finish waits for the exit before the file checks, and the scope then closes the pipe.
    EXPECT_EQ(helper.Finish(), 0) << helper.Output();
  }
  // Percent signs are doubled in the unit because systemd expands % specifiers.
  EXPECT_EQ(FileText(unitPath),
            "[Unit]\n"
            "Description=A service to test the host, 100%% plain\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=" +
                kHelper +
                " --run\n"
                "Restart=on-failure\n"
                "TimeoutStopSec=30\n"
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
  struct stat st {};
  ASSERT_EQ(stat(unitPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(FileText(JoinPath(folder.Path(), "systemctl.log")), "daemon-reload\nenable helpersvc\n");

  {
    THelperProcess helper({"/uninstall"}, env);
    EXPECT_EQ(helper.Finish(), 0) << helper.Output();
  }
  EXPECT_FALSE(FileExists(unitPath));
  // Install reloads systemd before enabling, and uninstall disables before reloading, as the log
  // order shows.
  EXPECT_EQ(FileText(JoinPath(folder.Path(), "systemctl.log")),
            "daemon-reload\nenable helpersvc\ndisable helpersvc\ndaemon-reload\n");

  THelperProcess again({"-u"}, env);
  EXPECT_EQ(again.Finish(), 1);
  EXPECT_NE(again.Output().find("error: Service helpersvc is not installed"), std::string::npos)
      << again.Output();
}

TEST(ServiceHost, InstallWithoutSystemctlKeepsUnitAndFails) {
  TTempDir folder;
  THelperProcess helper({"-i"}, {{"NORVEL_SYSTEMD_UNIT_DIR", folder.Path()},
                                 {"NORVEL_SYSTEMCTL", JoinPath(folder.Path(), "no-such-systemctl")}});
  EXPECT_EQ(helper.Finish(), 1);
  // The unit file stays even though enabling failed, and the error quotes the full command
  // together with the system's message.
  EXPECT_TRUE(FileExists(JoinPath(folder.Path(), "helpersvc.service")));
  EXPECT_NE(helper.Output().find("error: Cannot run \"" + JoinPath(folder.Path(), "no-such-systemctl") +
                                 " enable helpersvc\": No such file or directory"),
            std::string::npos)
      << helper.Output();
}

TEST(ServiceHost, UnitQuotesAwkwardExecutablePaths) {
  TServiceDefinition def;
  def.Description = "d";
  const std::string unit = BuildSystemdUnit(def, "/opt/my dir/50%/a$b");
  // A path with a space is quoted, % becomes %% and $ becomes $$, so systemd passes them through
  // literally.
  EXPECT_NE(unit.find("ExecStart=\"/opt/my dir/50%%/a$$b\" --run\n"), std::string::npos) << unit;
}

TEST(RunProgram, KeepsAtMostTheGivenOutputAndReadsAwayTheRest) {
  std::string output, error;
  // Far more than a pipe holds: the program ends only when all of it is read.
  EXPECT_EQ(RunProgram({"/bin/sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' x; exit 3"}, &output, error,
                       20000, 256),
            3)
      << error;
  EXPECT_EQ(output, std::string(256, 'x'));
  // Output without end is still ended by the time limit.
  output.clear();
  // A run that exceeds its limit returns -1 with a fixed message and still holds the first 256
  // bytes.
  EXPECT_EQ(RunProgram({"yes"}, &output, error, 500, 256), -1);
  EXPECT_EQ(error, "the program did not finish in time");
  EXPECT_EQ(output.size(), 256u);
}

TEST(ServiceHost, CommandLineTable) {
  struct TCase {
    std::vector<std::string> args;
    TServiceCommand command;
  };
  // Only lower-case spellings count, and with both -i and -r install wins. Any unknown argument
  // makes the whole line unknown, even after a valid one.
  const std::vector<TCase> cases = {
      {{}, TServiceCommand::scRun},
      {{"--run"}, TServiceCommand::scRun},
      {{"-r"}, TServiceCommand::scRun},
      {{"--install"}, TServiceCommand::scInstall},
      {{"-i"}, TServiceCommand::scInstall},
      {{"/install"}, TServiceCommand::scInstall},
      {{"--uninstall"}, TServiceCommand::scUninstall},
      {{"-u"}, TServiceCommand::scUninstall},
      {{"/uninstall"}, TServiceCommand::scUninstall},
      {{"-i", "-r"}, TServiceCommand::scInstall},
      {{"--INSTALL"}, TServiceCommand::scUnknown},
      {{"/run"}, TServiceCommand::scUnknown},
      {{"-r", "--bogus"}, TServiceCommand::scUnknown},
  };
  for (const auto& c : cases) {
    std::string unknown;
    EXPECT_EQ(ParseServiceCommand(c.args, &unknown), c.command) << ::testing::PrintToString(c.args);
  }
  THelperProcess helper({"--bogus"}, {});
  // An unknown option makes the helper exit with code 2 without calling start.
  EXPECT_EQ(helper.Finish(), 2);
  EXPECT_EQ(helper.Output(), "exit 2\n");
}

}  // namespace
