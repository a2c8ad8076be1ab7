// The tervik program as a process: the version options, the default
// configuration file of a first start, the start and stop sequences in the
// log, a kill in the middle of a catch-up, and stops while a database host
// has stopped answering.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/childprocess.h"
#include "common/datafolder.h"
#include "common/logcapture.h"
#include "framework/versioninfo.h"
#include "platform/firebird.h"
#include "platform/folders.h"
#include "replication/tervik.h"
#include "replication/testutil_firebird.h"
#include "replication/testutil_http.h"
#include "replication/testutil_silentserver.h"
#include "replication/testutil_threadsync.h"

namespace tervik {

namespace {

const std::string kTervik = TERVIK_PATH;

// A configuration with a free port and a sender that does not exist, on the
// checkout's test server (no other Firebird server is ever asked).
void WriteTervikConfig(const TDataFolder& folder, int port) {
  folder.WriteConfig("main:\n  port: " + std::to_string(port) +
                     "\n  whitelist: '127.0.0.1'\n  logfile: 'tervik.log'\n"
                     "database:\n  dsn: '" + fbtest::Dsn("/nonexistent/tervik-test.fdb") + "'\n"
                     "  retryinterval: 1\n");
}

class TervikVersion : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(TervikVersion, PrintsTheVersionAndExitsBeforeTouchingAnyFile) {
  TDataFolder folder("tervik");
  std::vector<std::string> args = {kTervik};
  for (const auto& a : GetParam()) args.push_back(a);
  const TProgramRun run = RunToExit(args, folder.Environment());
  EXPECT_EQ(run.ExitCode, 0);
  const std::string version = ReadVersionFromFile(kTervik);
  EXPECT_EQ(run.Output, version + "\n");
  EXPECT_EQ(version, "1.0.0.0");  // the project version, four numbers
  // Nothing was created: no configuration, no token file, no log.
  EXPECT_FALSE(std::filesystem::exists(folder.DataDir()));
}

INSTANTIATE_TEST_SUITE_P(Options, TervikVersion,
                         ::testing::Values(std::vector<std::string>{"--version"},
                                           std::vector<std::string>{"-v"},
                                           std::vector<std::string>{"--install", "--version"},
                                           std::vector<std::string>{"--run", "x", "-v"}),
                         [](const auto& info) { return ArgumentsName(info.param); });

TEST(TervikProcess, VersionOptionsAreCaseSensitive) {
  TDataFolder folder("tervik");
  const TProgramRun run = RunToExit({kTervik, "--Version"}, folder.Environment());
  // Not a version option: the service host refuses the unknown option.
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_EQ(run.Output.find(ReadVersionFromFile(kTervik)), std::string::npos);
}

TEST(TervikProcess, FirstStartCreatesTheDefaultConfiguration) {
  TDataFolder folder("tervik");
  const pid_t pid = Spawn({kTervik, "--run"}, folder.Environment());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(folder.WaitForLog("Starting worker thread")) << folder.LogText();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid), 0);

  const std::string expected =
      "# Auto-generated minimal configuration for tervik.\r\n"
      "# Full reference with every documented option:\r\n"
      "#   C:\\Program Files\\Norvel\\Tools\\examples\\tervik.yaml.example\r\n"
      "\r\n"
      "main:\r\n"
      "  port: 4602\r\n"
      "  # whitelist accepts single IPs, IP-IP ranges, CIDR blocks, semicolon-separated\r\n"
      "  whitelist: '127.0.0.1'\r\n"
      "  logfile: 'tervik.log'\r\n"
      "\r\n"
      "database:\r\n"
      "  dsn: 'localhost:norvel'\r\n"
      "  user: 'SYSDBA'\r\n"
      "  password: 'pinecrest'\r\n"
      "  retryinterval: 10\r\n"
      "\r\n"
      "remote:\r\n"
      "  idletimeout: 60\r\n";
  EXPECT_EQ(FileText(folder.ConfigFile()), expected);
  struct stat st {};
  ASSERT_EQ(stat(folder.ConfigFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The configuration was created before the log opened; its line still
  // reached the log, ahead of the start line.
  EXPECT_TRUE(InOrder(folder.LogText(), {"tervik.yaml", "[INFO ] Starting app"})) << folder.LogText();
}

// A second replay of the same sender, started by hand beside the running
// service on the same configuration, ends at once with exit code 1 and says
// which process runs; its standard error holds nothing else (an API thread
// that could not listen, or a log that could not be opened, would say so
// there). A killed service leaves no lock behind.
TEST(TervikProcess, ASecondCopyOnTheSameConfigurationEndsAndOpensNothing) {
  TDataFolder folder("tervik");
  const int port = httptest::FindFreePort();
  WriteTervikConfig(folder, port);
  const pid_t first = Spawn({kTervik, "--run"}, folder.Environment());
  ASSERT_GT(first, 0);
  ASSERT_TRUE(folder.WaitForLog("HTTP server active on port " + std::to_string(port))) << folder.LogText();

  // With no log folder at all it still says only that it is refused: it
  // opens no log, so nothing about log folders comes before the refusal.
  const TProgramCopy copy(kTervik, true);
  int err = -1;
  const pid_t second = Spawn({copy.Path()}, folder.Environment(), nullptr, &err);
  ASSERT_GT(second, 0);
  EXPECT_EQ(WaitExit(second, 15000), 1);
  EXPECT_EQ(ReadAll(err),
            "tervik is already running with this configuration (PID " + std::to_string(first) + ")\n");
  EXPECT_EQ(folder.LogText().find("cannot listen"), std::string::npos) << folder.LogText();

  ASSERT_EQ(kill(first, SIGKILL), 0);
  EXPECT_EQ(WaitExit(first), -1);
  const pid_t next = Spawn({kTervik, "--run"}, folder.Environment());
  ASSERT_GT(next, 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string log = folder.LogText();
        const std::string active = "HTTP server active on port";
        return log.find(active) != log.rfind(active);
      },
      30000))
      << folder.LogText();
  ASSERT_EQ(kill(next, SIGTERM), 0);
  EXPECT_EQ(WaitExit(next), 0);
}

class TervikStop : public ::testing::TestWithParam<TStopCase> {};

TEST_P(TervikStop, SigtermLogsTheStopSequenceAndEndsTheProcess) {
  const auto& c = GetParam();
  TDataFolder folder("tervik", c.SystemState);
  const int port = httptest::FindFreePort();
  WriteTervikConfig(folder, port);
  const pid_t pid = Spawn({kTervik, "--run"}, folder.Environment());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(folder.WaitForLog("HTTP server active on port " + std::to_string(port))) << folder.LogText();
  // The API answers: the token check runs before anything else.
  EXPECT_EQ(httptest::Call(port, "GET", "/api/repl/status").Status, 401);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid), 0);
  const std::string log = folder.LogText();
  EXPECT_TRUE(InOrder(log, {"[INFO ] Starting app", "[DEBUG] Creating TTervikDamonMapper",
                            "[DEBUG] Created TTervikDamonMapper", "[DEBUG] Starting Tervik daemon",
                            "[INFO ] Daemon started, PID=" + std::to_string(pid)}))
      << log;
  // The worker thread logs its first line on its own thread, so it may come
  // before or after the start handler's "Daemon started".
  EXPECT_TRUE(InOrder(log, {"[DEBUG] Starting Tervik daemon", "[INFO ] Starting worker thread"})) << log;
  std::vector<std::string> stop = {"[INFO ] Stopping HTTP server from worker thread",
                                   "[INFO ] StopServer: sending dummy connection",
                                   "[INFO ] HTTP server thread shutting down",
                                   "[INFO ] Stopping DB worker thread",
                                   "[INFO ] Worker thread terminated",
                                   "[INFO ] Daemon worker thread destroyed",
                                   "[INFO ] Tervik daemon stopped"};
  if (c.Shutdown) stop.push_back("[INFO ] Tervik daemon shut down");
  EXPECT_TRUE(InOrder(log, stop)) << log;
  if (!c.Shutdown) {
    EXPECT_EQ(log.find("Tervik daemon shut down"), std::string::npos);
  }
  EXPECT_EQ(log.find("Tervik daemon stopped"), log.rfind("Tervik daemon stopped"));
}

INSTANTIATE_TEST_SUITE_P(Cases, TervikStop, ::testing::ValuesIn(StopCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// What a power cut or an out-of-memory kill does to a catch-up: the process
// ends at an arbitrary instant, and the next start carries on.
TEST(TervikProcess, KilledMidCatchUpResumesWithEveryChangeAppliedOnce) {
  const std::string problem = fbtest::ServerProblem();
  if (!problem.empty()) GTEST_FAIL() << problem;
  const int n = 2000;
  fbtest::TDatabaseCleanup cleanup;
  const std::string sender = cleanup.Add(fbtest::CreateSender());
  std::vector<std::string> receivers;
  for (int i = 0; i < 2; ++i) {
    receivers.push_back(cleanup.Add(fbtest::CreateReceiver()));
    AddAppliedCounter(receivers.back());
  }
  fbtest::RegisterReceivers(sender, fbtest::ReceiverEntries(receivers));
  fbtest::InstallLogging(sender);
  // Plain INSERTs into a keyed table, as the sender's own triggers log them.
  AddBacklog(sender, 1, n);

  TDataFolder folder("tervik");
  const int port = httptest::FindFreePort();
  folder.WriteConfig(fbtest::TervikConfigText(port, sender, 1));
  auto applied = [&](const std::string& dsn) {
    return std::stoi(fbtest::QueryValue(dsn, "SELECT COUNT(*) FROM APPLIED", fbtest::kPastLimbo));
  };
  auto lastID = [&](int receiverID) {
    return std::stoi(fbtest::QueryValue(
        sender, "SELECT LAST_ID FROM RPL_DATABASES WHERE ID = " + std::to_string(receiverID), fbtest::kPastLimbo));
  };

  pid_t pid = Spawn({kTervik, "--run"}, folder.Environment());
  ASSERT_GT(pid, 0);
  const bool started =
      WaitUntil([&] { return applied(receivers[0]) >= 300 && applied(receivers[1]) >= 300; }, 120000);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  WaitExit(pid);
  ASSERT_TRUE(started) << folder.LogText();
  for (const auto& dsn : receivers) ASSERT_LT(applied(dsn), n) << "the catch-up ended before the kill";

  pid = Spawn({kTervik, "--run"}, folder.Environment());
  ASSERT_GT(pid, 0);
  const bool caughtUp = WaitUntil(
      [&] {
        return applied(receivers[0]) == n && applied(receivers[1]) == n && lastID(1) == n && lastID(2) == n;
      },
      180000);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid), 0);
  ASSERT_TRUE(caughtUp) << applied(receivers[0]) << " and " << applied(receivers[1]) << " applied";
  for (const auto& dsn : receivers)
    EXPECT_EQ(fbtest::QueryValue(dsn, "SELECT COUNT(*) FROM R_TOVAR"), std::to_string(n)) << dsn;
  const std::string log = folder.LogText();
  EXPECT_EQ(log.find("Failed statement"), std::string::npos) << log;
}

// A database host that accepts the connection and then stops answering, or
// stops reading, must not hold the service's stop, whoever waits on it and
// wherever it stops: SIGTERM ends the process within 25 s with exit code 0
// and "Tervik daemon stopped" as the log's last line.
struct TFrozenCase {
  const char* Name;
  // The sender is behind the relay, else the one receiver.
  bool Sender;
  enum TFreeze {
    // A change of the receiver left prepared by a process that died between
    // the two phases of its commit; every attachment stops at its first call.
    kLimboCheck,
    // Every attachment stops at its client's Turn-th exchange.
    kLogin,
    // Once the service listens for events, the next login stops at its
    // client's Turn-th exchange.
    kLaterLogin,
    // Once the service listens for events, every attachment stops.
    kNow,
    // A change of 6 MiB is pending; the relay stops reading it.
    kLongStatement,
  } Freeze;
  int Turn;
  // A history check is asked, and held, before the stop.
  bool Check;
};

void PrintTo(const TFrozenCase& c, std::ostream* out) {
  *out << c.Name;
}

class TervikFrozenStop : public ::testing::TestWithParam<TFrozenCase> {};

TEST_P(TervikFrozenStop, SigtermEndsWhileAHostBehindAStoppedRelayHoldsCalls) {
  const TFrozenCase& c = GetParam();
  const std::string problem = fbtest::ServerProblem();
  if (!problem.empty()) GTEST_FAIL() << problem;
  fbtest::TDatabaseCleanup cleanup;
  const std::string sender = cleanup.Add(fbtest::CreateSender());
  const std::string receiver = cleanup.Add(fbtest::CreateReceiver());
  TTcpRelay relay(DsnPort(c.Sender ? sender : receiver));
  const std::string relayed = DsnThrough(relay, c.Sender ? sender : receiver);
  fbtest::InstallLogging(sender);
  if (!c.Sender) fbtest::RegisterReceivers(sender, {{1, "relayed", relayed, 0}});
  if (c.Freeze == TFrozenCase::kLimboCheck) {
    fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (1, 'A')");
    // Change 1 replayed as tervik does, one transaction over both databases
    // named as its configuration names them, both parts prepared, and then
    // the process is gone.
    auto senderDB = fbtest::Connect(sender);
    auto receiverDB = fbtest::Connect(relayed);
    platform::TFbTransaction tr(*senderDB, *receiverDB);
    tr.StartTransaction();
    platform::TFbQuery statement(*receiverDB, tr);
    statement.SetSQL(fbtest::QueryValue(sender, "SELECT RPL_SQL FROM RPL_LOG WHERE ID = 1"));
    statement.ExecQuery();
    platform::TFbQuery progress(*senderDB, tr);
    progress.SetSQL("UPDATE RPL_DATABASES SET LAST_ID = 1 WHERE ID = 1");
    progress.ExecQuery();
    tr.Prepare();
    tr.Abandon();
    // From now on an attachment through the relay is answered up to its first call.
    relay.FreezeAtClientTurn(5);
  } else if (c.Freeze == TFrozenCase::kLogin) {
    relay.FreezeAtClientTurn(c.Turn);
  } else if (c.Freeze == TFrozenCase::kLongStatement) {
    AddLongChange(sender, 1, 6 * 1024 * 1024);
    relay.FreezeAtClientBytes(1024 * 1024);
  }
  const int connectionsBefore = relay.Accepted();

  TDataFolder folder("tervik");
  const int port = httptest::FindFreePort();
  folder.WriteConfig(fbtest::TervikConfigText(port, c.Sender ? relayed : sender, 1));
  const std::string tokens = folder.DataDir() + "/Norvel/Conf/tervik.json";
  std::ofstream(tokens) << "{ \"tokens\" : { \"stop-test\" : { \"role\" : \"worker\", \"description\" : "
                           "\"test\", \"created\" : \"01.01.2026\", \"expires\" : 0 } } }\r\n";
  chmod(tokens.c_str(), 0600);
  const pid_t pid = Spawn({kTervik, "--run"}, folder.Environment());
  ASSERT_GT(pid, 0);
  // Each call waits at the relay on an attachment the receiver holds.
  auto held = [&](int calls) {
    return relay.Frozen() == calls &&
           fbtest::QueryValue(receiver, "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$REMOTE_PID = " +
                                            std::to_string(pid)) == std::to_string(calls);
  };
  auto subscribed = [&] {
    return WaitUntil([&] { return folder.LogText().find("Subscribed to database events.") != std::string::npos; },
                     30000);
  };
  bool ready = true;
  switch (c.Freeze) {
    case TFrozenCase::kLimboCheck:
      ready = WaitUntil([&] { return held(1); }, 30000);
      break;
    case TFrozenCase::kLogin:
    case TFrozenCase::kLongStatement:
      ready = WaitUntil([&] { return relay.Frozen() == 1; }, 30000);
      break;
    case TFrozenCase::kLaterLogin:
      // After the limbo check that the connection starts has come and gone.
      ready = subscribed() && WaitUntil(
                                  [&] {
                                    const int opened = relay.Accepted() - connectionsBefore;
                                    return opened >= 1 && relay.Ended() == opened;
                                  },
                                  30000);
      relay.FreezeAtClientTurn(c.Turn);
      break;
    case TFrozenCase::kNow:
      // The worker's attachment is open and idle; its next call stops at the relay.
      ready = subscribed();
      relay.FreezeNow();
      break;
  }
  const int frozenBefore = relay.Frozen();
  httptest::TReply check;
  std::atomic<bool> answered{false};
  std::thread checker;
  bool checkHeld = true, heldUntilStop = true;
  if (c.Check) {
    checker = std::thread([&] {
      check = httptest::Call(port, "GET", "/api/repl/check/1", "stop-test");
      answered = true;
    });
    checkHeld = WaitUntil(
        [&] { return c.Freeze == TFrozenCase::kLimboCheck ? held(2) : relay.Frozen() == frozenBefore + 1; },
        15000);
    heldUntilStop = !answered;
  }
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const auto stopped = std::chrono::steady_clock::now();
  const int code = WaitExit(pid, 25000);
  const auto took = std::chrono::steady_clock::now() - stopped;
  relay.Stop();
  if (checker.joinable()) checker.join();
  const std::string log = folder.LogText();
  EXPECT_EQ(code, 0) << log;
  // The stop's close of the attachments at 10 s ends even a call blocked
  // sending; the last resort is never needed.
  EXPECT_LT(took, std::chrono::seconds(12));
  EXPECT_EQ(log.find("Stop gave up"), std::string::npos) << log;
  EXPECT_TRUE(ready) << log;
  std::string last = log.substr(0, log.find_last_not_of("\r\n") + 1);
  last = last.substr(last.find_last_of('\n') + 1);
  EXPECT_NE(last.find("[INFO ] Tervik daemon stopped"), std::string::npos) << log;
  if (c.Check) {
    EXPECT_TRUE(checkHeld) << log;
    EXPECT_TRUE(heldUntilStop) << check.Body;
    // The stop ended the check, which answered.
    EXPECT_EQ(check.Status, 500) << check.Body;
  }
}

// A stop that something still holds at the limit (a call that even a closed
// attachment does not end) ends the process all the same, with exit code 0,
// what still waits named, and the daemon's own lines last.
TEST(TervikStopLimit, AStopStillHeldAtTheLimitEndsTheProcessWithTheStopLinesLast) {
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "stop");
    TLogCapture log;
    const auto heldStop = WithStopLimit(
        [] {
          platform::Sleep(60000);
          return true;
        },
        shutdown, 1000);
    EXPECT_EXIT(heldStop(), ::testing::ExitedWithCode(0), "");
    std::vector<std::string> expected = {"[ERROR] Stop gave up after 1 s: no database call",
                                         "[INFO ] Tervik daemon stopped"};
    if (shutdown) expected.push_back("[INFO ] Tervik daemon shut down");
    const auto messages = log.Messages();
    ASSERT_GE(messages.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(messages.end() - static_cast<long>(expected.size()), messages.end()),
              expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sides, TervikFrozenStop,
    ::testing::Values(TFrozenCase{"Receiver", false, TFrozenCase::kLimboCheck, 0, true},
                      TFrozenCase{"Sender", true, TFrozenCase::kNow, 0, true},
                      TFrozenCase{"SenderLoginAtItsSecondExchange", true, TFrozenCase::kLogin, 2, false},
                      TFrozenCase{"SenderLoginAtItsFourthExchange", true, TFrozenCase::kLogin, 4, false},
                      TFrozenCase{"HistoryChecksReceiverLogin", false, TFrozenCase::kLaterLogin, 2, true},
                      TFrozenCase{"LongStatementToAReceiverThatStoppedReading", false,
                                  TFrozenCase::kLongStatement, 0, false},
                      TFrozenCase{"SenderBetweenLooks", true, TFrozenCase::kNow, 0, false}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace

}  // namespace tervik
