// The framework run as a process: the test host started by the service host,
// polled over HTTP and stopped by a signal; install and uninstall of its unit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/childprocess.h"
#include "common/datafolder.h"
#include "common/files.h"
#include "common/logcapture.h"
#include "common/loopback.h"
#include "common/wait.h"
#include "framework/testutil_api.h"
#include "platform/folders.h"

namespace {

// Path of the test host executable that every Spawn below starts.
const std::string kTestHost = TESTHOST_PATH;
// Two tokens, one with the administrator role and one with the worker role, whose names the tests
// send as keys: test-admin is let into /api/admin/config, test-worker gets 403 there.
const std::string kTestTokens =
    "{ \"tokens\" : { \"test-admin\" : { \"role\" : \"administrator\", \"description\" : \"test\", "
    "\"created\" : \"01.01.2026\", \"expires\" : 0 }, \"test-worker\" : { \"role\" : \"worker\", "
    "\"description\" : \"test\", \"created\" : \"01.01.2026\", \"expires\" : 0 } } }\r\n";

// Creates the parent folders first, so a path in a folder that does not exist yet can still be
// written. The mode is set only after the write, since the written file takes the default mode.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // A fatal assertion in a helper that returns void returns only from the helper, so the test that
  // called it goes on with the file missing.
  ASSERT_TRUE(platform::WriteFileAtomic(path, text)) << path;
  chmod(path.c_str(), mode);
}

// The host's data folder with its configuration and, as tokens the real
// token check knows, the keys the tests send.
class THostFolder : public TDataFolder {
 public:
  THostFolder(int port, const std::string& systemState) : TDataFolder("testhost", systemState) {
    WriteConfig("main:\n  port: " + std::to_string(port) + "\n  whitelist: '127.0.0.1'\n  logfile: 'testhost.log'\n");
    // The token file is the only one here written with mode 0600; files written with the default
    // mode get 0644.
    WriteFile(DataDir() + "/Norvel/Conf/testhost.json", kTestTokens, 0600);
  }
};

struct TSignalCase {
  const char* Name;
  int Signal;
  const char* SystemState;  // what systemctl is-system-running answers
  bool Shutdown;            // the shutdown handler runs instead of stop
};

class TestHostProcess : public ::testing::TestWithParam<TSignalCase> {};

// One signal case: serve, check the role answers, signal, and then expect exit code 0 and the stop
// lines in this order.
TEST_P(TestHostProcess, ServesUntilTheStopSignalAndLogsTheStopSequence) {
  const auto& c = GetParam();
  const int port = FindFreePort();
  THostFolder folder(port, c.SystemState);
  const pid_t pid = Spawn({kTestHost, "--run"}, folder.Environment());
  ASSERT_GT(pid, 0);

  TRawResponse status;
  // Each poll's response is kept in status, so after a timeout of 30000 ms the assertion shows the
  // last code received rather than a stale one.
  WaitUntil([&] { return (status = Get(port, "/api/status")).Status == 200; }, 30000);
  ASSERT_EQ(status.Status, 200) << folder.LogText();
  EXPECT_NE(status.Body.find("\"workerName\" : \"TestHost\""), std::string::npos) << status.Body;
  EXPECT_EQ(Get(port, "/api/admin/config", "test-worker").Status, 403);
  EXPECT_EQ(Get(port, "/api/admin/config", "test-admin").Status, 200);
  // An empty key counts as no authentication, so it gets 401 rather than the 403 of a known key
  // with too low a role.
  EXPECT_EQ(Get(port, "/api/list", "").Status, 401);

  ASSERT_EQ(kill(pid, c.Signal), 0);
  EXPECT_EQ(WaitExit(pid), 0);
  const std::string log = folder.LogText();
  EXPECT_TRUE(InOrder(
      log,
      {"[INFO ] Starting app", "[INFO ] Starting testhost version ", "[INFO ] Starting worker thread",
       "[INFO ] HTTP server thread starting", "[INFO ] HTTP server active on port " + std::to_string(port),
       "[INFO ] Stopping HTTP server from worker thread", "[INFO ] StopServer: sending dummy connection",
       "[INFO ] HTTP server thread shutting down", "[INFO ] Worker thread terminated",
       "[INFO ] Test host daemon stopped"}))
      << log;
  // The shut-down line must appear exactly when the case expects it. Per the table, that is only
  // for SIGTERM while the system state is "stopping"; SIGINT in that state still takes the plain
  // stop path.
  EXPECT_EQ(log.find("Test host daemon shut down") != std::string::npos, c.Shutdown) << log;
}

INSTANTIATE_TEST_SUITE_P(Table, TestHostProcess,
                         ::testing::Values(TSignalCase{"Term", SIGTERM, "running", false},
                                           TSignalCase{"Int", SIGINT, "running", false},
                                           TSignalCase{"TermAtSystemShutdown", SIGTERM, "stopping", true},
                                           TSignalCase{"IntAtSystemShutdown", SIGINT, "stopping", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The configuration is removed before the run. If it is still absent after the exit with code 0,
// then --version was answered before any step that would have written it.
TEST(TestHost, VersionOptionAnswersWithoutTouchingTheDataFolders) {
  THostFolder folder(FindFreePort(), "running");
  std::filesystem::remove(folder.ConfigFile());
  const pid_t pid = Spawn({kTestHost, "--version"}, folder.Environment());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_FALSE(std::filesystem::exists(folder.ConfigFile()));
}

TEST(TestHost, InstallWritesTheUnitAndUninstallRemovesIt) {
  THostFolder folder(FindFreePort(), "running");
  const std::string unit = folder.File("units/testhost.service");
  std::filesystem::create_directories(folder.File("units"));
  pid_t pid = Spawn({kTestHost, "--install"}, folder.Environment());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExit(pid), 0);
  const std::string exe = std::filesystem::canonical(kTestHost).string();
  // The unit runs the canonical path of the executable with --run, so a relative TESTHOST_PATH
  // still gives an absolute ExecStart.
  EXPECT_EQ(FileText(unit),
            "[Unit]\nDescription=A service to run the Norvel service framework on its "
            "own\n\n[Service]\nType=simple\n"
            "ExecStart=" +
                exe + " --run\nRestart=on-failure\nTimeoutStopSec=30\n\n[Install]\nWantedBy=multi-user.target\n");
  // The slash form of the option is accepted as well as the double-dash form.
  pid = Spawn({kTestHost, "/uninstall"}, folder.Environment());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_FALSE(std::filesystem::exists(unit));
}

// A running test host on a free port, stopped at the end.
class TRunningHost {
 public:
  // port_ is declared before folder_, so it is initialised first. folder_ reads it, and reordering
  // the two fields would hand the folder an uninitialised port. ready_ stays false if the spawn
  // failed or status never answered 200 within 30 s.
  TRunningHost() : port_(FindFreePort()), folder_(port_, "running") {
    pid_ = Spawn({kTestHost, "--run"}, folder_.Environment());
    ready_ = pid_ > 0 && WaitUntil([&] { return Get(port_, "/api/status").Status == 200; }, 30000);
  }
  // Stops and reaps the host even when the test failed, so no process outlives the test.
  ~TRunningHost() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      WaitExit(pid_);
    }
  }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  // The process's peak resident memory in KiB (0 when unknown).
  long PeakResidentKiB() const {
    const std::string status = FileText("/proc/" + std::to_string(pid_) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
  }
  std::string LogText() const { return folder_.LogText(); }

 private:
  int port_;
  THostFolder folder_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Ten unauthenticated uploads each announce 100,000,000 bytes. If the bodies were buffered, peak
// memory would grow by about a gigabyte; the test allows under 32 MiB, and afterwards the host
// must still answer.
TEST(TestHost, UnauthenticatedUploadsAreRefusedBeforeTheirBodyIsRead) {
  TRunningHost host;
  ASSERT_TRUE(host.Ready()) << host.LogText();
  const long baseline = host.PeakResidentKiB();
  ASSERT_GT(baseline, 0);
  constexpr size_t kUploadBytes = 100 * 1000 * 1000;
  std::vector<std::thread> uploads;
  for (int i = 0; i < 10; ++i) {
    uploads.emplace_back([&] {
      const int fd = ConnectFrom("127.0.0.1", host.Port());
      if (fd < 0) return;
      // Without these timeouts, a server that neither reads nor closes would block send forever
      // and hang the join below.
      timeval limit{20, 0};  // no send or receive below waits longer
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      const std::string head = "POST /api/admin/upgrade HTTP/1.1\r\nHost: x\r\nContent-Type: "
                               "application/octet-stream\r\nContent-Length: " +
                               std::to_string(kUploadBytes) + "\r\n\r\n";
      send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      // The whole body, as fast as the server takes it, until it closes.
      const std::string chunk(1 << 20, 'x');
      // Up to 96 sends of 1,048,576 bytes each. The loop stops at the first send that fails, once
      // the server has closed.
      for (size_t sent = 0; sent < kUploadBytes; sent += chunk.size())
        if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
      close(fd);
    });
  }
  for (auto& t : uploads) t.join();
  const long growth = host.PeakResidentKiB() - baseline;
  EXPECT_LT(growth, 32 * 1024) << "KiB";
  EXPECT_TRUE(InOrder(host.LogText(), {"POST /api/admin/upgrade from 127.0.0.1: not authorized"}));
  EXPECT_EQ(Get(host.Port(), "/api/list").Status, 200);
}

TEST(TestHost, SlowClientsDoNotKeepOthersOut) {
  TRunningHost host;
  ASSERT_TRUE(host.Ready()) << host.LogText();
  // 260 connections from nine addresses, each sending one header byte every
  // 5 s: more than the server's 256 connections, fewer than 32 per address.
  std::vector<int> slow;
  for (int i = 0; i < 260; ++i) {
    const int fd = ConnectFrom("127.0.0." + std::to_string(2 + i % 9), host.Port());
    ASSERT_GE(fd, 0);
    send(fd, "G", 1, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string more = "ET / HTTP/1.1\r\n";
    for (size_t k = 0; k < more.size() && !done.load(); ++k) {
      // Waiting on done works as a 5 s sleep that ends early, so once the request has succeeded
      // the join does not wait out the remaining bytes.
      WaitUntil([&] { return done.load(); }, 5000);
      // MSG_DONTWAIT keeps a full socket buffer from stalling the trickle for every other
      // connection.
      for (int fd : slow) send(fd, &more[k], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  });
  int status = 0;
  // The fresh request must get 200 within 15 s while all 260 slow connections are still open.
  WaitUntil([&] { return (status = Get(host.Port(), "/api/list").Status) == 200; }, 15000);
  done = true;
  trickle.join();
  for (int fd : slow) close(fd);
  EXPECT_EQ(status, 200);
}

TEST(TestHost, UnknownOptionFails) {
  THostFolder folder(FindFreePort(), "running");
  const pid_t pid = Spawn({kTestHost, "--bogus"}, folder.Environment());
  ASSERT_GT(pid, 0);
  // An unknown option exits with code 2, apart from the 0 of a normal stop.
  EXPECT_EQ(WaitExit(pid), 2);
}

}  // namespace
