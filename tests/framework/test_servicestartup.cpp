// The shared start-up sequence run in-process: the order of its steps and
// hooks, the version options answered before anything else, the exit codes.

#include "framework/servicestartup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/filelimit.h"
#include "common/files.h"
#include "common/logcapture.h"
#include "framework/baseconfig.h"
#include "framework/logger.h"
#include "framework/tokens.h"
#include "platform/folders.h"
#include "platform/filedescriptor.h"
#include "platform/instancelock.h"

namespace {

using platform::TFileDescriptor;

struct TStartupCase {
  const char* Name;
  std::vector<const char*> Args;
  bool StartLineOk;
  int ExpectedCode;
  std::vector<std::string> ExpectedSteps;
};

class ServiceStartup : public ::testing::TestWithParam<TStartupCase> {};

TEST_P(ServiceStartup, RunsTheStepsInOrder) {
  const TStartupCase& c = GetParam();
  TLogCapture log;  // the log file is open before the sequence asks for it
  TBaseConfig config("startup-test.yaml");
  std::vector<std::string> steps;

  TServiceProgram program;
  program.TokenFileName = "startup-test.json";
  program.ProcessSetUp = [&] { steps.push_back("setup"); };
  program.AfterTokenFileName = [&] { steps.push_back("token:" + TokenFileName()); };
  program.LoadConfig = [&]() -> TBaseConfig& {
    steps.push_back("config");
    return config;
  };
  program.LogStartLine = [&] { steps.push_back("startline"); };
  program.AfterStartLine = [&] {
    steps.push_back("afterstart");
    return c.StartLineOk;
  };
  program.RunDaemon = [&](int argc, char**) {
    steps.push_back("daemon:" + std::to_string(argc));
    return 7;
  };
  program.AfterServiceLoop = [&] { steps.push_back("afterloop"); };

  std::vector<char*> argv;
  for (const char* a : c.Args) argv.push_back(const_cast<char*>(a));
  EXPECT_EQ(RunServiceProgram(static_cast<int>(argv.size()), argv.data(), program), c.ExpectedCode);
  EXPECT_EQ(steps, c.ExpectedSteps);
}

const std::vector<std::string> kAllSteps = {"setup",     "token:startup-test.json", "config", "startline", "afterstart",
                                            "daemon:2", "afterloop"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceStartup,
    ::testing::Values(TStartupCase{"Run", {"prog", "--run"}, true, 7, kAllSteps},
                      TStartupCase{"VersionAfterOtherOptions", {"prog", "--install", "-v"}, true, 0, {}},
                      TStartupCase{"VersionCaseMatters", {"prog", "-V"}, true, 7, kAllSteps},
                      TStartupCase{"FailedStepAfterStartLine",
                                   {"prog"},
                                   false,
                                   1,
                                   {"setup", "token:startup-test.json", "config", "startline", "afterstart"}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ServiceStartup, RaisesTheOpenFileLimitBeforeItsSetUp) {
  TLoweredFileLimit limit;
  if (!limit.Lowered) GTEST_SKIP() << "the soft limit cannot be set below the hard one";
  const rlimit before = limit.Before;

  TLogCapture log;
  TBaseConfig config("startup-test.yaml");
  rlim_t atSetUp = 0;
  TServiceProgram program;
  program.TokenFileName = "startup-test.json";
  program.ProcessSetUp = [&] {
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    atSetUp = now.rlim_cur;
  };
  program.LoadConfig = [&]() -> TBaseConfig& { return config; };
  program.RunDaemon = [](int, char**) { return 0; };
  char name[] = "prog";
  char* argv[] = {name};
  EXPECT_EQ(RunServiceProgram(1, argv, program), 0);
  EXPECT_EQ(atSetUp, before.rlim_max);
}

// What the code under test writes on standard error while the object lives.
class TStandardErrorCapture {
 public:
  TStandardErrorCapture() : saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    TFileDescriptor file(open(file_.File("stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    dup2(file.Get(), STDERR_FILENO);
  }
  ~TStandardErrorCapture() { Restore(); }
  std::string Text() {
    Restore();
    return FileText(file_.File("stderr"));
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  TTempDir file_;
  int saved_;
};

// The run command holds the configuration while the service runs, through
// the service's own file beside the configuration with its process id in it;
// a second run on the same configuration ends before its log file and the
// daemon with exit code 1 and says on standard error which process holds it.
// The other commands take no lock.
TEST(ServiceStartup, OneRunPerConfiguration) {
  TLogCapture log;
  TTempDir folder;
  TBaseConfig config("startup-test.yaml");
  config.FilePath = folder.File("startup-test.yaml");
  const std::string pidFile = folder.File("startup-test.pid");
  const std::string pid = std::to_string(getpid());

  std::vector<std::string> steps;
  TServiceProgram program;
  program.TokenFileName = "startup-test.json";
  program.LoadConfig = [&]() -> TBaseConfig& { return config; };
  program.LogStartLine = [&] { steps.push_back("startline"); };
  program.RunDaemon = [&](int, char**) {
    std::string text;
    platform::ReadFileText(pidFile, text);
    steps.push_back("daemon, pid file " + text);
    return 0;
  };
  auto run = [&](std::vector<const char*> args) {
    steps.clear();
    std::vector<char*> argv;
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    return RunServiceProgram(static_cast<int>(argv.size()), argv.data(), program);
  };

  EXPECT_EQ(run({"prog", "--run"}), 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"startline", "daemon, pid file " + pid + "\n"}));
  EXPECT_TRUE(platform::FileExists(pidFile));  // kept: only its lock ends

  platform::TInstanceLock other;  // the copy that runs
  int holder = -1;
  std::string error;
  ASSERT_EQ(other.Acquire(pidFile, holder, error), platform::ilLocked) << error;
  const std::string refusal = "startup-test is already running with this configuration";
  for (const std::vector<const char*>& args : {std::vector<const char*>{"prog"}, {"prog", "-r"}}) {
    TStandardErrorCapture errors;
    EXPECT_EQ(run(args), 1) << args.size();
    EXPECT_TRUE(steps.empty()) << args.size();  // not even the start line
    EXPECT_EQ(errors.Text(), refusal + " (PID " + pid + ")\n") << args.size();
  }
  EXPECT_EQ(run({"prog", "--install"}), 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"startline", "daemon, pid file " + pid + "\n"}));

  // Without a readable process id the message goes without it.
  std::ofstream(pidFile, std::ios::trunc) << "";
  TStandardErrorCapture errors;
  EXPECT_EQ(run({"prog", "--run"}), 1);
  EXPECT_EQ(errors.Text(), refusal + "\n");
  EXPECT_FALSE(log.Contains(refusal));  // the refused copy has no log
}

// A file at the lock's name that is not one to trust is left alone, and the
// service runs as it did before there was a lock, saying why.
TEST(ServiceStartup, AConfigurationThatCannotBeLockedIsToldAndRunsAllTheSame) {
  TLogCapture log;
  TTempDir folder;
  TBaseConfig config("startup-test.yaml");
  config.FilePath = folder.File("startup-test.yaml");
  const std::string pidFile = folder.File("startup-test.pid");
  ASSERT_EQ(symlink("/dev/zero", pidFile.c_str()), 0);
  bool ran = false;
  TServiceProgram program;
  program.TokenFileName = "startup-test.json";
  program.LoadConfig = [&]() -> TBaseConfig& { return config; };
  program.RunDaemon = [&](int, char**) {
    ran = true;
    return 0;
  };
  char name[] = "prog";
  char* argv[] = {name};
  EXPECT_EQ(RunServiceProgram(1, argv, program), 0);
  EXPECT_TRUE(ran);
  const std::string warning = "[WARN ] Cannot lock the configuration folder \"" + folder.Path() + "/\": \"" +
                              pidFile +
                              "\" is not a lock file to trust (a regular file with mode 0600, of this user or of "
                              "the folder's owner)";
  EXPECT_TRUE(log.Contains(warning))
      << ::testing::PrintToString(log.Messages());
}

// The daemon's handlers: the worker is created and started by Start, ended by
// Stop; ShutDown logs both lines; a factory that raises fails the start.
class TIdleWorker : public platform::TThread {
 public:
  TIdleWorker() : platform::TThread("IdleWorker") {}
  ~TIdleWorker() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override {
    while (!SleepFor(1000)) {
    }
  }
};

TEST(ServiceDaemon, StartStopAndShutDownLogTheirLines) {
  TLogCapture log;
  int created = 0;
  TServiceDaemon daemon({"Starting daemon under test", "Daemon under test stopped", "Daemon under test shut down"},
                        [&] {
                          ++created;
                          return std::make_unique<TIdleWorker>();
                        });
  platform::TServiceDefinition def;
  daemon.Bind(def);
  ASSERT_TRUE(def.OnStart());
  EXPECT_TRUE(def.OnShutdown());
  EXPECT_EQ(created, 1);
  EXPECT_TRUE(log.Contains("[DEBUG] Starting daemon under test"));
  EXPECT_TRUE(log.Contains("[INFO ] Daemon started, PID="));
  EXPECT_TRUE(log.Contains("[INFO ] Daemon under test stopped"));
  EXPECT_TRUE(log.Contains("[INFO ] Daemon under test shut down"));

  TServiceDaemon failing({"a", "b", "c"}, []() -> std::unique_ptr<platform::TThread> {
    throw std::runtime_error("no worker today");
  });
  EXPECT_FALSE(failing.Start());
  EXPECT_TRUE(log.Contains("[ERROR] Staring daemon error: no worker today"));
}

}  // namespace
