// The database worker when databases go away or hang: a receiver shut down
// mid-backlog, a receiver host that never answers, one that stops answering
// part-way through a login or a statement, a sender connection or event
// registration lost behind the worker's back, and a progress write that
// fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "common/logcapture.h"
#include "platform/datetime.h"
#include "platform/format.h"
#include "platform/threads.h"
#include "replication/testutil_firebird.h"
#include "replication/testutil_silentserver.h"
#include "replication/testutil_threadsync.h"
#include "replication/threadsync.h"

namespace tervik {

namespace {

// Stops the worker on a thread of its own, so that a stop that hangs fails
// the test instead of holding it; true when it ended within the limit.
template <typename TRelease>
bool StopsWithin(std::unique_ptr<TDBWorkerThread>& worker, uint32_t limitMs, TRelease release) {
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    worker.reset();
    stopped = true;
  });
  const bool prompt = WaitUntil([&] { return stopped.load(); }, limitMs);
  release();
  stopper.join();
  return prompt;
}

TEST_F(ThreadSyncTest, ReceiverShutDownMidBacklogEndsItsExecutorAndCatchesUpWhenBack) {
  const int rounds = 5;
  const int backlog = 250;
  AddReceivers(1);
  const std::string& receiver = receivers[0];
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    const int base = round * backlog;
    const int total = base + backlog;
    AddBacklog(sender, base + 1, total);
    TLogCapture roundLog;
    StartWorker();
    ASSERT_TRUE(WaitUntil([&] { return Applied(receiver) >= base + 10; }, 20000));

    fbtest::ShutDownDatabase(receiver);
    // The executor ends on the lost connection; it does not wait for ever
    // inside the client library for a rollback on the lost attachment. The
    // worker's look then tries again while the receiver is away.
    ASSERT_TRUE(WaitUntil(
        [&] {
          return roundLog.Contains("Executor for receiver receiver1 not connected on start. Terminating.") ||
                 roundLog.Contains("Executor for receiver receiver1 could not start: ");
        },
        30000));
    const int recorded = LastIdOf(1);
    EXPECT_GT(recorded, base);
    // The shutdown nearly always lands mid-batch; on a quick machine the batch
    // may have ended first, and the executor then ends at its connection check.
    // One that lands between the two phases of a commit leaves that change
    // committed on the sender and in limbo on the receiver.
    const bool inLimbo = roundLog.Contains("Commit of ID=" + std::to_string(recorded) +
                                           " for receiver receiver1 left in limbo: ");
    if (recorded < total) {
      EXPECT_TRUE(inLimbo ||
                  roundLog.Contains(platform::Format("Connection to the receiver database lost at ID=%d for "
                                                     "receiver receiver1: ",
                                                     {recorded + 1})));
      EXPECT_FALSE(roundLog.Contains("Batch for receiver receiver1 stopped: "));
      EXPECT_FALSE(roundLog.Contains("Failing SQL: "));
    }

    fbtest::BringOnline(receiver);
    // No further change: the look catches up (and finishes a change left in limbo).
    ASSERT_TRUE(WaitUntil([&] { return Applied(receiver) == total && LastIdOf(1) == total; }, 30000))
        << Applied(receiver) << " applied, " << LastIdOf(1) << " recorded";
    EXPECT_EQ(Tovar(receiver), Tovar(sender));

    EXPECT_TRUE(StopsWithin(worker, 5000, [] {}));
  }
}

TEST_F(ThreadSyncTest, StopIsPromptWhileAReceiverHostNeverAnswers) {
  const int n = 300;
  TSilentServer silent;
  const std::string real = cleanup.Add(fbtest::CreateReceiver());
  AddAppliedCounter(real);
  receivers.push_back(real);
  fbtest::RegisterReceivers(sender, {{1, "receiver1", real, 0}, {2, "silent", silent.Dsn(), 0}});
  fbtest::InstallLogging(sender);
  AddBacklog(sender, 1, n);
  // The pending check starts receiver1's executor, then connects to the
  // silent host on the worker's thread.
  StartWorker();
  ASSERT_TRUE(WaitUntil([&] { return silent.Accepted() >= 1 && Applied(real) >= 20; }, 20000));

  EXPECT_TRUE(StopsWithin(worker, 15000, [&] { silent.Stop(); }));
  // The stop ended the attempts.
  EXPECT_FALSE(log.Contains("Executor connection attempt 2 to Receiver DB"));
  EXPECT_EQ(LastIdOf(1), Applied(real));

  StartWorker();
  ASSERT_TRUE(WaitUntil([&] { return Applied(real) == n; }, 30000)) << Applied(real);
  EXPECT_TRUE(WaitUntil([&] { return LastIdOf(1) == n; }, 5000));
  EXPECT_EQ(Tovar(real), Tovar(sender));
}

}  // namespace

namespace {

struct TLossCase {
  const char* name;
  void (*lose)(TDBWorkerThread& worker);
};

void PrintTo(const TLossCase& c, std::ostream* os) {
  *os << c.name;
}

class ThreadSyncLossTest : public ThreadSyncTest, public ::testing::WithParamInterface<TLossCase> {};

TEST_P(ThreadSyncLossTest, EventsAreDeliveredAgainAfterTheSenderConnectionIsLostElsewhere) {
  AddReceivers(1);
  StartWorker();
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (1, 'A')");
  ASSERT_TRUE(WaitUntil([&] { return InStep(1); }, 20000));

  TLogCapture afterLoss;
  GetParam().lose(*worker);
  ASSERT_TRUE(afterLoss.WaitFor("Subscribed to database events.", 15000));
  // Only an event can bring this row: the receiver's executor idles and the
  // pending check has run already.
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (2, 'B')");
  EXPECT_TRUE(WaitUntil([&] { return InStep(2); }, 10000));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadSyncLossTest,
    ::testing::Values(
        // An API route's call found the connection lost.
        TLossCase{"ConnectionMarkedLost",
                  [](TDBWorkerThread& worker) {
                    worker.WithSender(
                        [](platform::TFbDatabase& db, platform::TFbTransaction&) { db.SimulateLoss(); });
                  }},
        // The server ended the registration, or renewing it failed.
        TLossCase{"RegistrationDropped",
                  [](TDBWorkerThread&) { platform::SimulateDroppedEventRegistrations(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThreadSyncTest, ChangeWhoseProgressCannotBeWrittenIsNotAppliedUntilItCan) {
  AddReceivers(1);
  // While BLOCK_PROGRESS has a row, no receiver's progress can be written.
  fbtest::RunSql(
      sender,
      "CREATE TABLE BLOCK_PROGRESS (N INTEGER);\n"
      "CREATE EXCEPTION PROGRESS_BLOCKED 'progress blocked';\n"
      "SET TERM ^ ;\n"
      "CREATE TRIGGER RPL_DATABASES_BLOCK FOR RPL_DATABASES BEFORE UPDATE AS\n"
      "BEGIN\n  IF (EXISTS (SELECT 1 FROM BLOCK_PROGRESS)) THEN EXCEPTION PROGRESS_BLOCKED;\nEND^\n"
      "SET TERM ; ^\n"
      "INSERT INTO BLOCK_PROGRESS (N) VALUES (1);\n");
  StartWorker();
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (1, 'A')");
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (2, 'B')");
  // The change and its progress fail together: the receiver is left as it was.
  ASSERT_TRUE(WaitUntil(
      [&] { return Status("Executor-1 (receiver1)").StatusMessage.rfind("Failed at ID=1: ", 0) == 0; }, 20000))
      << Status("Executor-1 (receiver1)").StatusMessage;
  EXPECT_TRUE(log.Contains("progress blocked"));
  EXPECT_EQ(Applied(receivers[0]), 0);
  EXPECT_EQ(LastIdOf(1), 0);
  EXPECT_EQ(Receiver(1).LastID, 0);

  fbtest::RunSql(sender, "DELETE FROM BLOCK_PROGRESS");
  PostReplicate(sender);
  ASSERT_TRUE(WaitUntil([&] { return Applied(receivers[0]) == 2 && LastIdOf(1) == 2; }, 20000))
      << Applied(receivers[0]) << " applied, " << LastIdOf(1) << " recorded";
  EXPECT_EQ(Tovar(receivers[0]), Tovar(sender));
}

}  // namespace

namespace {

TEST_F(ThreadSyncTest, RestartFoundWhileStartingAnotherExecutorIsNotDropped) {
  // Receiver 1 stops at row 400, receiver 2 at row 800: each holds that row already.
  AddReceivers(2);
  for (int i = 0; i < 2; ++i) {
    fbtest::RunSql(receivers[i],
                   "INSERT INTO R_TOVAR (ID, CODE) VALUES (" + std::to_string(400 * (i + 1)) + ", 'x')");
    fbtest::RunSql(receivers[i], "DELETE FROM APPLIED");
  }
  AddBacklog(sender, 1, 800);
  worker = std::make_unique<TDBWorkerThread>(context);
  // Receiver 1's executor ends first; its restart waits until receiver 2's
  // has ended too, so that the worker finds that one while starting the other.
  // The worker itself, not the test's pointer to it, which a stop clears first.
  worker->BeforeRestart = [self = worker.get()](int32_t receiverID) {
    if (receiverID == 1) WaitUntil([self] { return self->ExecutorCount() == 0; }, 90000);
  };
  worker->Start();
  ASSERT_TRUE(log.WaitFor("Subscribed to database events.", 15000));
  ASSERT_TRUE(WaitUntil([&] { return Applied(receivers[0]) >= 10 && Applied(receivers[1]) >= 10; }, 20000));
  // A wake for both while their batches run: each ends on its failed row with it pending.
  PostReplicate(sender);
  ASSERT_TRUE(log.WaitFor("Processing 1 DB Event(s)...", 10000));
  ASSERT_LT(Applied(receivers[0]), 399) << "receiver 1's batch ended before the wake";

  EXPECT_TRUE(WaitUntil([&] { return Receiver(1).ExecCalls >= 2 && Receiver(2).ExecCalls >= 2; }, 90000))
      << Receiver(1).ExecCalls << " and " << Receiver(2).ExecCalls << " executors";
}

}  // namespace

namespace {

TEST_F(ThreadSyncTest, StopCancelsAStatementThatHoldsItUp) {
  AddReceivers(1);
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (1, 'A')");
  // A logged statement that runs for a long time on the receiver (bounded,
  // in case the cancellation does not reach the server).
  fbtest::RunSql(sender,
                 "INSERT INTO RPL_LOG (RPL_SQL) VALUES ('EXECUTE BLOCK AS DECLARE I BIGINT = 0; "
                 "BEGIN WHILE (I < 300000000) DO I = I + 1; END')");
  StartWorker();
  ASSERT_TRUE(WaitUntil([&] { return Applied(receivers[0]) == 1; }, 20000));
  platform::Sleep(200);

  EXPECT_TRUE(StopsWithin(worker, 15000, [] {}));
  EXPECT_TRUE(log.Contains("Stop held up for 5 s: cancelling the database calls of 1 executor(s)."));
  EXPECT_TRUE(log.Contains("Batch for receiver receiver1 interrupted by a stop request: "));
  // Not shown as a failed statement: the entry went with the executor.
  EXPECT_EQ(Status("Executor-1 (receiver1)").Name, "");
  EXPECT_EQ(LastIdOf(1), 1);
}

}  // namespace

namespace {

TEST_F(ThreadSyncTest, ReceiverBackFromAnOutageCatchesUpWithNoFurtherChange) {
  dynamic_cast<TTervikConfig*>(ConfigInstance)->RetryInterval = 2;
  AddReceivers(2);
  StartWorker();
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (1, 'A')");
  ASSERT_TRUE(WaitUntil([&] { return InStep(1); }, 20000));

  fbtest::ShutDownDatabase(receivers[0]);
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (2, 'B')");
  ASSERT_TRUE(WaitUntil([&] { return Applied(receivers[1]) == 2; }, 20000));
  // Receiver 1's executor ends on it.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const char* line : {"Connection to the receiver database lost at ID=2 for receiver receiver1: ",
                                 "Connection check failed for receiver receiver1",
                                 "Commit of ID=2 for receiver receiver1 left in limbo: ",
                                 "Executor for receiver receiver1 could not start: ",
                                 "Executor for receiver receiver1 not connected on start."})
          if (log.Contains(line)) return true;
        return false;
      },
      30000))
      << [&] {
           std::string text;
           for (const auto& line : log.Messages()) text += line + "\n";
           return text;
         }();
  fbtest::BringOnline(receivers[0]);
  EXPECT_TRUE(WaitUntil([&] { return LastIdOf(1) == 2 && InStep(2); }, 10000))
      << Applied(receivers[0]) << " applied, " << LastIdOf(1) << " recorded";
}

// Where receiver 1's start fails while raise is set: the fault, and the
// reason its start's WARN gives.
struct TStartFaultCase {
  const char* name;
  std::function<void(TDBWorkerThread&, std::atomic<bool>& raise)> arm;
  std::string reason;
};

std::ostream& operator<<(std::ostream& out, const TStartFaultCase& c) {
  return out << c.name;
}

class ThreadSyncStartFaultTest : public ThreadSyncTest, public ::testing::WithParamInterface<TStartFaultCase> {
 protected:
  void TearDown() override {
    ThreadSyncTest::TearDown();
    platform::SetThreadStartFault(nullptr);
  }
  // Read by the fault until the worker is gone.
  std::atomic<bool> raise{true};
};

TEST_P(ThreadSyncStartFaultTest, ReceiverWhoseExecutorCannotStartKeepsTheOthersGoing) {
  dynamic_cast<TTervikConfig*>(ConfigInstance)->RetryInterval = 2;
  AddReceivers(2);
  StartWorker([&](TDBWorkerThread& w) { GetParam().arm(w, raise); });
  for (int id = 1; id <= 3; ++id)
    fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (" + std::to_string(id) + ", 'A')");
  ASSERT_TRUE(WaitUntil([&] { return Applied(receivers[1]) == 3; }, 20000));
  ASSERT_TRUE(log.WaitFor("Executor for receiver receiver1 could not start: " + GetParam().reason, 10000));
  EXPECT_FALSE(log.Contains("Database connection error"));
  EXPECT_TRUE(worker->IsSenderConnected());
  EXPECT_EQ(Status("DBWorker").StatusMessage, "Listening for events");
  int connections = 0;
  for (const std::string& line : log.Messages())
    connections += line.find("Attempting to connect to sender database") != std::string::npos;
  EXPECT_EQ(connections, 1);
  EXPECT_EQ(Applied(receivers[0]), 0);

  // The look tries again, with no further change.
  raise = false;
  EXPECT_TRUE(WaitUntil([&] { return InStep(3) && LastIdOf(1) == 3; }, 15000)) << Applied(receivers[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadSyncStartFaultTest,
    ::testing::Values(
        TStartFaultCase{"RaisesWhileOpening",
                        [](TDBWorkerThread& w, std::atomic<bool>& raise) {
                          w.WhileOpening = [&raise](int32_t receiverID) {
                            if (receiverID == 1 && raise)
                              throw platform::EFbError("prepared transactions cannot be read");
                          };
                        },
                        "prepared transactions cannot be read"},
        // Receiver 1 comes first in every pass, before the other receivers
        // and the restarts waiting behind it.
        TStartFaultCase{"ThreadCannotStart",
                        [](TDBWorkerThread&, std::atomic<bool>& raise) {
                          platform::SetThreadStartFault([&raise](const std::string& name) {
                            return raise && name == "Executor-1 (receiver1)";
                          });
                        },
                        "Cannot start thread: Executor-1 (receiver1) (test fault)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThreadSyncTest, ReceiverOutOfReachNeitherDelaysTheOthersNorIsTriedMoreOftenThanTheRetryInterval) {
  dynamic_cast<TTervikConfig*>(ConfigInstance)->RetryInterval = 2;
  const std::string missing = fbtest::Dsn(fbtest::UniqueDatabasePath("missing"));
  receivers.push_back(cleanup.Add(fbtest::CreateReceiver()));
  AddAppliedCounter(receivers[0]);
  // Listed first: its start comes before the reachable receiver's at every event.
  fbtest::RegisterReceivers(sender, {{1, "unreachable", missing, 0}, {2, "receiver2", receivers[0], 0}});
  fbtest::InstallLogging(sender);
  StartWorker();
  const uint64_t start = platform::TickCount();
  for (int id = 1; id <= 4; ++id) {
    fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (" + std::to_string(id) + ", 'A')");
    EXPECT_TRUE(WaitUntil([&] { return Applied(receivers[0]) == id; }, 3000)) << "change " << id;
    platform::Sleep(1000);
  }
  // Each try after a failed one is a single attempt with one line.
  ASSERT_TRUE(log.WaitFor("Executor for receiver unreachable could not start: ", 15000));
  platform::Sleep(6000);
  const uint64_t elapsed = platform::TickCount() - start;
  int retries = 0;
  for (const std::string& line : log.Messages())
    retries += line.find("Executor for receiver unreachable could not start: ") != std::string::npos;
  EXPECT_GE(retries, 1);
  EXPECT_LE(retries, static_cast<int>(elapsed / 2000) + 1) << elapsed << " ms";
  EXPECT_FALSE(log.Contains("Executor connection attempt 6"));
  EXPECT_FALSE(log.Contains("Database connection error"));
}

}  // namespace

namespace {

// One receiver ("receiver1") reached through a relay that can stop answering.
class ThreadSyncFrozenTest : public ThreadSyncTest {
 protected:
  void TearDown() override {
    // Whatever still waits at the relay returns before the worker is stopped.
    if (relay) relay->Stop();
    ThreadSyncTest::TearDown();
  }
  // The receiver's own connection string; the sender lists it through the relay.
  std::string AddRelayedReceiver() {
    const std::string real = cleanup.Add(fbtest::CreateReceiver());
    AddAppliedCounter(real);
    receivers.push_back(real);
    relay = std::make_unique<TTcpRelay>(DsnPort(real));
    fbtest::RegisterReceivers(sender, {{1, "receiver1", DsnThrough(*relay, real), 0}});
    fbtest::InstallLogging(sender);
    return real;
  }

  std::unique_ptr<TTcpRelay> relay;
};

// A host that answers a login's first exchange and then nothing, as a till
// switched off mid-call: the client library would wait for hours. The call
// watch gives the executor up at the login limit, and the next look starts
// one whose login passes.
TEST_F(ThreadSyncFrozenTest, ReceiverWhoseFirstLoginFreezesIsCaughtUpWithinTheLoginLimitAndOneLook) {
  const TShortCallLimits limits(2000, 120000);
  const std::string real = AddRelayedReceiver();
  relay->FreezeAtClientTurn(2, 1);
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (1, 'A')");
  StartWorker();
  ASSERT_TRUE(WaitUntil([&] { return relay->Frozen() == 1; }, 15000));
  // What a stop that gave up would name.
  EXPECT_NE(DescribeCallsInFlight().find("executor for receiver receiver1: receiver login"), std::string::npos)
      << DescribeCallsInFlight();

  // The login limit, then at most one look (5 s), and the replay; no further change.
  EXPECT_TRUE(WaitUntil([&] { return Applied(real) == 1 && LastIdOf(1) == 1; }, 10000))
      << Applied(real) << " applied";
  EXPECT_TRUE(log.Contains("No answer from the receiver database for 2 s for receiver receiver1. "
                           "Starting a new executor."));
  EXPECT_EQ(Tovar(real), Tovar(sender));
  EXPECT_EQ(Receiver(1).ExecCalls, 2);
}

// The sockets open in this process (a socket the process closed shows with
// inode 0 while TCP ends it) connected to a port of 127.0.0.1; read from the
// kernel's table, so that no descriptor of another thread is touched.
int SocketsTo(int port) {
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (remote.size() > 9 && std::stoi(remote.substr(9), nullptr, 16) == port && inode != "0") ++count;
  }
  return count;
}

// A host whose every login freezes after its first answer (a hung database
// server whose kernel still answers): the logins given up on leave neither
// threads nor sockets behind, and, where they would (the library held
// somewhere a closed socket does not reach), no more than a few at a time
// while the next one waits, saying so. Once the host answers again the
// receiver is caught up within the login limit and one look.
struct TFrozenLoginsCase {
  const char* Name;
  bool KeepSockets;
};

class ThreadSyncFrozenLogins : public ThreadSyncFrozenTest, public ::testing::WithParamInterface<TFrozenLoginsCase> {
 protected:
  void TearDown() override {
    platform::KeepAbandonedLoginSockets(false);
    ThreadSyncFrozenTest::TearDown();
  }
};

TEST_P(ThreadSyncFrozenLogins, StayBoundedAndTheReceiverIsCaughtUpWhenTheHostIsBack) {
  const bool keep = GetParam().KeepSockets;
  const int bound = platform::TFbDatabase::kMaxAbandonedLogins;
  const TShortCallLimits limits(1000, 120000);
  platform::KeepAbandonedLoginSockets(keep);
  const std::string real = AddRelayedReceiver();
  const std::string relayed = DsnThrough(*relay, real);
  relay->FreezeAtClientTurn(2);
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (1, 'A')");
  StartWorker();
  int mostCalls = 0, mostSockets = 0;
  auto sample = [&] {
    mostCalls = std::max(mostCalls, platform::FbDetachedCallsRunning());
    mostSockets = std::max(mostSockets, SocketsTo(relay->Port()));
  };
  const std::string queued = "Waiting for abandoned logins to the receiver database to end";
  if (keep) {
    // The bound is reached, and the next login waits without a connection.
    ASSERT_TRUE(WaitUntil(
        [&] {
          sample();
          return Status("Executor-1 (receiver1)").StatusMessage == queued;
        },
        30000))
        << Status("Executor-1 (receiver1)").StatusMessage;
    platform::Sleep(3000);
    sample();
    EXPECT_EQ(platform::FbAbandonedLogins(relayed), bound);
    EXPECT_EQ(relay->Accepted(), bound);
    EXPECT_NE(DescribeCallsInFlight().find("executor for receiver receiver1: receiver queued login"),
              std::string::npos)
        << DescribeCallsInFlight();
    EXPECT_EQ(Status("Executor-1 (receiver1)").Status, stWarning);
  } else {
    // Six logins given up on, one after the other.
    ASSERT_TRUE(WaitUntil(
        [&] {
          sample();
          return relay->Frozen() >= 2 * bound;
        },
        60000))
        << relay->Frozen() << " frozen";
  }
  // Besides the abandoned ones, a login under way or an abort's signal.
  EXPECT_LE(mostCalls, bound + 1);
  // Where the sockets are shut down, that the logins end at all is what let
  // the sixth start; how soon each thread lets go of its socket is up to the
  // machine's load, so both cases are held to the bound only.
  EXPECT_LE(mostSockets, bound);

  relay->Unfreeze();
  EXPECT_TRUE(WaitUntil([&] { return Applied(real) == 1 && LastIdOf(1) == 1; }, 10000))
      << Applied(real) << " applied";
  EXPECT_TRUE(WaitUntil([&] { return platform::FbAbandonedLogins(relayed) == 0; }, 10000));
  EXPECT_EQ(Tovar(real), Tovar(sender));
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (2, 'B')");
  EXPECT_TRUE(WaitUntil([&] { return Applied(real) == 2 && LastIdOf(1) == 2; }, 10000));
  EXPECT_EQ(fbtest::QueryRows(real, "SELECT ID FROM R_TOVAR ORDER BY ID"), (Rows{{"1"}, {"2"}}));
}

INSTANTIATE_TEST_SUITE_P(Logins, ThreadSyncFrozenLogins,
                         ::testing::Values(TFrozenLoginsCase{"ClosedAtOnce", false},
                                           TFrozenLoginsCase{"HeldByTheLibrary", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// An executor held up sending a long statement to a host that stopped
// reading is given up at the call limit; both its attachments are closed, so
// the part of the change it held on the sender stops no new executor. When
// the held call returns at last, its executor applies and records nothing.
TEST_F(ThreadSyncFrozenTest, ExecutorAbandonedMidStatementWhoseCallReturnsAppliesNothingTwiceNorMovesProgressBack) {
  // The new executor sends the same 6 MiB statement within the call limit,
  // so the limit leaves room for a loaded machine.
  const TShortCallLimits limits(30000, 10000);
  const std::string real = AddRelayedReceiver();
  relay->FreezeAtClientBytes(1024 * 1024, 1);
  AddLongChange(sender, 1, 6 * 1024 * 1024);
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (2, 'B')");
  StartWorker();
  ASSERT_TRUE(WaitUntil([&] { return relay->Frozen() == 1; }, 20000));
  EXPECT_NE(DescribeCallsInFlight().find("executor for receiver receiver1: statement"), std::string::npos)
      << DescribeCallsInFlight();
  ASSERT_TRUE(log.WaitFor("No answer from the receiver database for 10 s for receiver receiver1. "
                          "Starting a new executor.",
                          20000));
  ASSERT_TRUE(WaitUntil([&] { return Applied(real) == 2 && LastIdOf(1) == 2; }, 30000))
      << Applied(real) << " applied";
  // Its connection was shut down, which ended the blocked send: its thread
  // has let go of the socket, and only the new executor's is left.
  EXPECT_TRUE(WaitUntil([&] { return SocketsTo(relay->Port()) == 1; }, 5000)) << SocketsTo(relay->Port());

  // The held statement reaches the receiver now, and its call returns.
  relay->Unfreeze();
  EXPECT_TRUE(WaitUntil([&] { return relay->Ended() >= 1; }, 15000));
  platform::Sleep(1000);
  EXPECT_EQ(Applied(real), 2);
  EXPECT_EQ(LastIdOf(1), 2);
  EXPECT_EQ(Receiver(1).LastError, "No answer for 10 s");
  EXPECT_EQ(Status("Executor-1 (receiver1)").StatusMessage.rfind("Timeout in ", 0), 0u)
      << Status("Executor-1 (receiver1)").StatusMessage;
  EXPECT_TRUE(StopsWithin(worker, 15000, [] {}));
  EXPECT_EQ(Applied(real), 2);
  EXPECT_EQ(LastIdOf(1), 2);
  EXPECT_EQ(fbtest::QueryRows(real, "SELECT ID FROM R_TOVAR ORDER BY ID"), (Rows{{"1"}, {"2"}}));
}

// An executor given up on says nothing more, whatever its call does when its
// attachments are closed (a commit left in limbo, a failed connection check):
// from the freeze on, the log shows only the WARN and the next executor's
// start, and lastError stays the watch's.
struct TAbandonedCase {
  const char* Name;
  // The relay stops between the two phases of the change's commit, at the
  // receiver's commit; else at the idle executor's connection check.
  bool AtCommit;
};

void PrintTo(const TAbandonedCase& c, std::ostream* out) {
  *out << c.Name;
}

class ThreadSyncAbandonedTest : public ThreadSyncFrozenTest,
                                public ::testing::WithParamInterface<TAbandonedCase> {};

TEST_P(ThreadSyncAbandonedTest, AbandonedExecutorWritesNothingAfterTheWarn) {
  const TShortCallLimits limits(30000, 2000);
  const std::string real = AddRelayedReceiver();
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (1, 'A')");
  std::atomic<size_t> frozenAt{0};
  auto freeze = [&] {
    frozenAt = log.Messages().size();
    relay->FreezeNow();
  };
  StartWorker([&](TDBWorkerThread& w) {
    if (!GetParam().AtCommit) return;
    w.BetweenCommitPhases = [&](int32_t, int32_t) {
      if (frozenAt == 0) freeze();
      return true;
    };
  });
  if (!GetParam().AtCommit) {
    ASSERT_TRUE(log.WaitFor("Batch execution for receiver receiver1 completed: 1 statements.", 20000));
    freeze();
  }
  const std::string warn =
      "[WARN ] No answer from the receiver database for 2 s for receiver receiver1. Starting a new executor.";
  ASSERT_TRUE(log.WaitFor(warn, 20000));
  // Its call fails at once on the closed attachments; the next executor's
  // login to the receiver waits at the relay.
  platform::Sleep(2000);
  const auto messages = log.Messages();
  for (size_t i = frozenAt; i < messages.size(); ++i)
    EXPECT_TRUE(messages[i] == warn ||
                messages[i].rfind("[INFO ] Executor thread connected to Sender DB (", 0) == 0 ||
                messages[i] == "[INFO ] Receiver receiver1 has pending RPL_LOG records. Starting executor.")
        << messages[i];
  EXPECT_EQ(Receiver(1).LastError, "No answer for 2 s");
  relay->Unfreeze();
  EXPECT_TRUE(WaitUntil([&] { return Applied(real) == 1 && LastIdOf(1) == 1 && Tovar(real) == Tovar(sender); },
                        20000))
      << Applied(real) << " applied";
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadSyncAbandonedTest,
                         ::testing::Values(TAbandonedCase{"MidCommit", true}, TAbandonedCase{"IdleCheck", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A replayed change commits over both databases, the sender first; when the
// sender stops answering its commit, the WARN names the sender, which the
// receiver's answer to a new login tells apart.
TEST_F(ThreadSyncTest, FrozenSenderCommitOfAReplayedChangeNamesTheSender) {
  const TShortCallLimits limits(30000, 2000);
  AddReceivers(1);
  TTcpRelay relay(DsnPort(sender));
  dynamic_cast<TTervikConfig*>(ConfigInstance)->DSN = DsnThrough(relay, sender);
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (1, 'A')");
  std::atomic<bool> frozen{false};
  StartWorker([&](TDBWorkerThread& w) {
    w.BetweenCommitPhases = [&](int32_t, int32_t) {
      if (!frozen.exchange(true)) relay.FreezeNow();
      return true;
    };
  });
  EXPECT_TRUE(log.WaitFor(
      "No answer from the sender database for 2 s for receiver receiver1. Starting a new executor.", 30000));
  EXPECT_FALSE(log.Contains("No answer from the receiver database"));
  relay.Unfreeze();
  EXPECT_TRUE(WaitUntil([&] { return InStep(1) && LastIdOf(1) == 1; }, 30000))
      << Applied(receivers[0]) << " applied";
  StopWorker();
}

// The worker's own call on a sender that stopped answering (the pending
// check at the connection, or a look) ends the connection at the call limit,
// and the usual reconnection follows.
TEST_F(ThreadSyncTest, SenderThatStopsAnsweringTheWorkersCallIsConnectedAnew) {
  const TShortCallLimits limits(30000, 2000);
  AddReceivers(1);
  TTcpRelay relay(DsnPort(sender));
  dynamic_cast<TTervikConfig*>(ConfigInstance)->DSN = DsnThrough(relay, sender);
  StartWorker();
  relay.FreezeNow();
  ASSERT_TRUE(log.WaitFor("No answer from the sender database for 2 s", 15000));
  EXPECT_TRUE(log.Contains("[ERROR] Database connection error: No answer from the sender database for 2 s") ||
              log.Contains("[WARN ] Look for receivers with pending work failed: No answer from the sender "
                           "database for 2 s"));
  relay.Unfreeze();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto messages = log.Messages();
        return std::count(messages.begin(), messages.end(), "[INFO ] Subscribed to database events.") == 2;
      },
      15000));
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (1, 'A')");
  EXPECT_TRUE(WaitUntil([&] { return InStep(1); }, 20000)) << Applied(receivers[0]) << " applied";
  StopWorker();
}

}  // namespace

}  // namespace tervik
