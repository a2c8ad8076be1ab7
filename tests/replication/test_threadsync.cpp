// The database worker and the receiver executors against the local Firebird
// test server: a sender with logging on R_TOVAR, receivers that count every
// statement applied to R_TOVAR in a table of their own (APPLIED), so that a
// statement applied twice shows.

#include "replication/threadsync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/logcapture.h"
#include "platform/datetime.h"
#include "platform/handover.h"
#include "replication/tervikconfig.h"
#include "replication/testutil_firebird.h"

#include "replication/testutil_threadsync.h"

namespace tervik {

namespace {

TEST_F(ThreadSyncTest, ReplaysChangesInOrderToTwoReceiversAndPurgesTheLog) {
  AddReceivers(2);
  StartWorker();
  EXPECT_EQ(Status("DBWorker").StatusMessage, "Listening for events");

  fbtest::RunSql(
      sender,
      "INSERT INTO R_TOVAR (ID, CODE, NAME, PRICE, NOTE) VALUES (1, 'A1', 'Молоко', 12.5, 'Нотатка')");
  fbtest::RunSql(sender,
                 "INSERT INTO R_TOVAR (ID, CODE, NAME, PRICE) VALUES (2, 'B2', 'Хліб ''житній''', 7)");
  fbtest::RunSql(sender, "UPDATE R_TOVAR SET NAME = 'Молоко пастеризоване', PRICE = 13 WHERE ID = 1");
  // A statement longer than the inline limit travels as a BLOB.
  std::string longNote;
  for (int i = 0; i < 3000; ++i) longNote += i % 2 ? "ї" : "'";
  std::string quoted;
  for (char ch : longNote) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
  fbtest::RunSql(sender, "UPDATE R_TOVAR SET NOTE = '" + quoted + "' WHERE ID = 1");
  fbtest::RunSql(sender, "DELETE FROM R_TOVAR WHERE ID = 2");
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE, NAME) VALUES (2, 'B3', 'Сир')");
  ASSERT_TRUE(WaitUntil([&] { return InStep(6); }, 20000));
  EXPECT_EQ(Tovar(receivers[0])[0][2], "Молоко пастеризоване");
  EXPECT_EQ(Tovar(receivers[0])[0][4], longNote);

  // Three posts in one transaction: one alert that counts three.
  int64_t eventsBefore = Status("DBWorker").TotalEvents;
  {
    auto db = fbtest::Connect(sender);
    platform::TFbTransaction tr(*db);
    tr.StartTransaction();
    platform::TFbQuery q(*db, tr);
    q.SetSQL("INSERT INTO R_TOVAR (ID, CODE, NAME) VALUES (:ID, 'C', 'Ряд')");
    for (int id = 10; id < 13; ++id) {
      q.ParamByName("ID").SetInt64(id);
      q.ExecQuery();
    }
    tr.Commit();
  }
  ASSERT_TRUE(WaitUntil([&] { return InStep(9); }, 20000));
  EXPECT_TRUE(WaitUntil([&] { return Status("DBWorker").TotalEvents == eventsBefore + 3; }, 5000));
  EXPECT_EQ(Status("DBWorker").TotalEvents, eventsBefore + 3);

  // Progress recorded for both, the log purged up to it.
  EXPECT_TRUE(WaitUntil([&] { return LogCount() == 0; }, 5000));
  EXPECT_EQ(LastIdOf(1), 9);
  EXPECT_EQ(LastIdOf(2), 9);
  // The counters follow the progress record.
  EXPECT_TRUE(WaitUntil([&] { return Receiver(1).SQLExecuted == 9 && Receiver(2).SQLExecuted == 9; }, 5000));
  for (int id : {1, 2}) {
    TDBReceiver r = Receiver(id);
    EXPECT_EQ(r.SQLExecuted, 9) << id;
    // Woken on every later alert rather than replaced.
    EXPECT_EQ(r.ExecCalls, 1) << id;
    EXPECT_EQ(r.LastID, 9) << id;
    EXPECT_EQ(r.LastError, "") << id;
  }
  EXPECT_EQ(worker->ExecutorCount(), 2);
  auto states = worker->GetReceiverStates();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].ExecutorStatus, "connected");
  EXPECT_EQ(Status("Executor-1 (receiver1)").Status, stOK);
  EXPECT_TRUE(log.Contains("Batch execution for receiver receiver2 completed: "));

  StopWorker();
  EXPECT_TRUE(log.Contains("TDBWorkerThread.Destroy: All executor threads have terminated."));
  EXPECT_EQ(Status("Executor-1 (receiver1)").Name, "");
  EXPECT_EQ(Status("DBWorker").Name, "");
}

// A batch of five on receiver 2, which already holds the row of one of them.
struct TFailCase {
  const char* name;
  int failingRow;  // 1..5
  // The first change is still being written when the executors start: they
  // hold at it, and the batch that fails is a later look at the first queue.
  bool heldFirst = false;
};

std::ostream& operator<<(std::ostream& out, const TFailCase& c) {
  return out << c.name;
}

class ThreadSyncFailTest : public ThreadSyncTest, public ::testing::WithParamInterface<TFailCase> {};

TEST_P(ThreadSyncFailTest, FailingStatementStopsTheBatchAndIsRetriedByTheNextExecutor) {
  const int failing = GetParam().failingRow;
  const int applied = failing - 1;
  AddReceivers(2);
  fbtest::RunSql(receivers[1],
                 "INSERT INTO R_TOVAR (ID, CODE) VALUES (" + std::to_string(failing) + ", 'x')");
  fbtest::RunSql(receivers[1], "DELETE FROM APPLIED");
  // The transaction of every row that reaches receiver 2.
  fbtest::RunSql(receivers[1],
                 "CREATE TABLE TX_SEEN (TX BIGINT);\n"
                 "SET TERM ^ ;\n"
                 "CREATE TRIGGER R_TOVAR_TX FOR R_TOVAR AFTER INSERT AS\n"
                 "BEGIN\n  INSERT INTO TX_SEEN (TX) VALUES (CURRENT_TRANSACTION);\nEND^\n"
                 "SET TERM ; ^\n");
  const auto insert = [](int id) {
    return "INSERT INTO R_TOVAR (ID, CODE, NAME) VALUES (" + std::to_string(id) + ", 'K', 'Рядок')";
  };
  TSenderSession first(sender);
  first.Run(insert(1));
  if (!GetParam().heldFirst) first.Commit();
  for (int id = 2; id <= 5; ++id) fbtest::RunSql(sender, insert(id));
  ASSERT_EQ(LogMax(), 5);

  StartWorker();  // the pending check starts both executors
  if (GetParam().heldFirst) {
    ASSERT_TRUE(WaitUntil(
        [&] { return Status("Executor-2 (receiver2)").StatusMessage.rfind("Waiting for ID=1 (", 0) == 0; }, 15000))
        << Status("Executor-2 (receiver2)").StatusMessage;
    first.Commit();
  }
  const std::string failedAt = "Failed at ID=" + std::to_string(failing) + ": ";
  ASSERT_TRUE(WaitUntil(
      [&] { return Status("Executor-2 (receiver2)").StatusMessage.rfind(failedAt, 0) == 0; }, 20000))
      << Status("Executor-2 (receiver2)").StatusMessage;
  EXPECT_TRUE(log.WaitFor("Batch for receiver receiver2 stopped: " + std::to_string(applied) +
                          " executed, failed at ID=" + std::to_string(failing) + "."));
  TWorkerStatus status = Status("Executor-2 (receiver2)");
  EXPECT_EQ(status.Status, stError);
  EXPECT_EQ(status.Details, "{\"sqlExecuted\":" + std::to_string(applied) + "}");
  EXPECT_TRUE(log.Contains("Failing SQL: INSERT INTO \"R_TOVAR\""));
  // The entry stays after the executor has gone.
  ASSERT_TRUE(
      WaitUntil([&] { return worker->GetReceiverStates()[1].ExecutorStatus == "disconnected"; }, 5000));
  // A failed first batch ends the executor with its own line only.
  EXPECT_TRUE(log.Contains("Initial batch execution failed for receiver receiver2. Terminating."));
  EXPECT_FALSE(log.Contains("Executor thread for receiver receiver2 stopped."));
  EXPECT_EQ(Status("Executor-2 (receiver2)").Status, stError);
  EXPECT_EQ(Applied(receivers[1]), applied);
  // Each replayed statement was its own transaction there.
  EXPECT_EQ(fbtest::QueryRows(receivers[1], "SELECT COUNT(*), COUNT(DISTINCT TX) FROM TX_SEEN"),
            (Rows{{std::to_string(applied), std::to_string(applied)}}));
  ASSERT_TRUE(WaitUntil([&] { return Applied(receivers[0]) == 5; }, 10000));
  EXPECT_TRUE(WaitUntil([&] { return LastIdOf(1) == 5; }, 5000));
  EXPECT_EQ(LastIdOf(2), applied);
  // Purged up to the smaller progress; the failing row is kept.
  EXPECT_EQ(LogCount(), 5 - applied);
  TDBReceiver r2 = Receiver(2);
  EXPECT_EQ(r2.SQLExecuted, applied);
  EXPECT_EQ(r2.LastID, applied);
  EXPECT_EQ(r2.LastError.rfind("ID=" + std::to_string(failing) + ": ", 0), 0u) << r2.LastError;
  // The worker's periodic look leaves a failed statement to the next event.
  platform::Sleep(6000);
  int failures = 0;
  for (const std::string& line : log.Messages())
    failures += line.find("Failed statement ID=" + std::to_string(failing) + " for receiver receiver2") !=
                std::string::npos;
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(Receiver(2).ExecCalls, 1);

  // Once the conflict is gone, the next alert starts a new executor from the failing row.
  fbtest::RunSql(receivers[1], "DELETE FROM R_TOVAR WHERE ID = " + std::to_string(failing));
  fbtest::RunSql(receivers[1], "DELETE FROM APPLIED");
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (6, 'L')");
  ASSERT_TRUE(WaitUntil([&] { return Tovar(receivers[1]) == Tovar(sender); }, 20000));
  EXPECT_EQ(Applied(receivers[1]), 6 - applied);
  EXPECT_TRUE(WaitUntil([&] { return LogCount() == 0; }, 5000));
  EXPECT_EQ(Receiver(2).ExecCalls, 2);
  EXPECT_TRUE(WaitUntil([&] { return Receiver(2).SQLExecuted == 6; }, 5000)) << Receiver(2).SQLExecuted;
  EXPECT_TRUE(WaitUntil([&] { return Status("Executor-2 (receiver2)").Status == stOK; }, 5000));
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadSyncFailTest,
                         ::testing::Values(TFailCase{"Third", 3}, TFailCase{"First", 1},
                                           TFailCase{"ThirdAfterAHold", 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TIdleCase {
  const char* name;
  int32_t idleTimeout;
  std::vector<std::string> countdown;
};

class ThreadSyncIdleTest : public ThreadSyncTest, public ::testing::WithParamInterface<TIdleCase> {};

TEST_P(ThreadSyncIdleTest, IdleExecutorCountsDownAndEnds) {
  const TIdleCase& c = GetParam();
  dynamic_cast<TTervikConfig*>(ConfigInstance)->IdleTimeout = c.idleTimeout;
  AddReceivers(1);
  StartWorker();
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (1, 'A')");
  std::vector<std::string> seen;
  std::string name = "Executor-1 (receiver1)";
  bool started = false;
  const std::string endLine = "Executor for receiver receiver1 idle timeout after " +
                              std::to_string(c.idleTimeout * 1000) + " ms. Terminating.";
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::string message = Status(name).StatusMessage;
        started = started || !message.empty();
        if (!message.empty() && (seen.empty() || seen.back() != message)) seen.push_back(message);
        return started && log.Contains(endLine) && Status(name).Name.empty();
      },
      c.idleTimeout * 1000 + 15000));
  std::vector<std::string> countdown;
  for (const auto& s : seen)
    if (s.rfind("Timeout in ", 0) == 0) countdown.push_back(s);
  EXPECT_EQ(countdown, c.countdown);
  EXPECT_EQ(Applied(receivers[0]), 1);
  EXPECT_TRUE(WaitUntil([&] { return worker->ExecutorCount() == 0; }, 5000));
  EXPECT_TRUE(log.Contains("Executor thread for receiver receiver1 stopped."));

  // The next alert starts a new executor.
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (2, 'B')");
  ASSERT_TRUE(WaitUntil([&] { return Applied(receivers[0]) == 2; }, 10000));
  EXPECT_EQ(Receiver(1).ExecCalls, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadSyncIdleTest,
    ::testing::Values(TIdleCase{"ThreeSeconds", 3, {"Timeout in 3 s", "Timeout in 2 s", "Timeout in 1 s"}},
                      TIdleCase{"Zero", 0, {"Timeout in 0 s"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThreadSyncTest, ReceiversReplayingSideBySidePurgeTheLogWithoutColliding) {
  const int n = 100;
  AddReceivers(3);
  StartWorker();
  // One change a transaction, spaced as a till's sales are: each alert wakes
  // all three executors at once, and each applies one change and purges.
  auto db = fbtest::Connect(sender);
  platform::TFbTransaction tr(*db);
  platform::TFbQuery insert(*db, tr);
  insert.SetSQL("INSERT INTO R_TOVAR (ID, CODE, NAME) VALUES (:ID, 'C', 'Ряд')");
  for (int id = 1; id <= n; ++id) {
    tr.StartTransaction();
    insert.ParamByName("ID").SetInt64(id);
    insert.ExecQuery();
    tr.Commit();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WaitUntil([&] { return InStep(n); }, 60000));
  EXPECT_TRUE(WaitUntil([&] { return LogCount() == 0; }, 10000)) << LogCount();
  for (const std::string& line : log.Messages())
    EXPECT_EQ(line.find("Failed to update sender state"), std::string::npos) << line;
}

TEST_F(ThreadSyncTest, WakeWithNothingNewKeepsWaiting) {
  AddReceivers(1);
  StartWorker();
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (1, 'A')");
  ASSERT_TRUE(WaitUntil([&] { return Applied(receivers[0]) == 1; }, 10000));
  fbtest::RunSql(sender, "SET TERM ^ ;\nEXECUTE BLOCK AS BEGIN POST_EVENT 'replicate'; END^\nSET TERM ; ^\n");
  EXPECT_TRUE(
      log.WaitFor("Executor thread for receiver receiver1: No new SQL statements to execute.", 10000));
  EXPECT_EQ(worker->ExecutorCount(), 1);
  EXPECT_EQ(Receiver(1).ExecCalls, 1);
}

TEST_F(ThreadSyncTest, ReceiverTakenAwayCatchesUpWhenBack) {
  AddReceivers(2);
  StartWorker();
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (1, 'A')");
  ASSERT_TRUE(WaitUntil([&] { return InStep(1); }, 20000));

  fbtest::ShutDownDatabase(receivers[1]);
  for (int id = 2; id <= 4; ++id)
    fbtest::RunSql(sender,
                   "INSERT INTO R_TOVAR (ID, CODE, NAME) VALUES (" + std::to_string(id) + ", 'B', 'Ж')");
  fbtest::RunSql(sender, "UPDATE R_TOVAR SET NAME = 'Є' WHERE ID = 1");
  ASSERT_TRUE(WaitUntil([&] { return Applied(receivers[0]) == 5; }, 20000));
  // Receiver 2's executor ends on its failed statement or connection check.
  ASSERT_TRUE(
      WaitUntil([&] { return worker->GetReceiverStates()[1].ExecutorStatus == "disconnected"; }, 20000));
  EXPECT_EQ(LastIdOf(2), 1);

  fbtest::BringOnline(receivers[1]);
  fbtest::RunSql(sender, "DELETE FROM R_TOVAR WHERE ID = 3");
  ASSERT_TRUE(WaitUntil([&] { return InStep(6); }, 30000)) << Applied(receivers[1]);
  EXPECT_TRUE(WaitUntil([&] { return LogCount() == 0; }, 5000));
}

TEST_F(ThreadSyncTest, SenderTakenAwayIsReconnectedAndPendingRowsApplied) {
  AddReceivers(1);
  StartWorker();
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (1, 'A')");
  ASSERT_TRUE(WaitUntil([&] { return InStep(1); }, 20000));

  fbtest::ShutDownDatabase(sender);
  // Found by the periodic ping: no event comes from a database that is gone.
  EXPECT_TRUE(log.WaitFor("Connection to sender database lost unexpectedly.", 15000));
  EXPECT_TRUE(log.WaitFor("Retrying connection in 1 seconds...", 5000));
  EXPECT_TRUE(log.WaitFor("Database connection error: ", 5000));
  EXPECT_TRUE(WaitUntil(
      [&] {
        TWorkerStatus s = Status("DBWorker");
        return s.Status == stWarning && s.StatusMessage == "Next attempt in 1 s";
      },
      5000));
  TLogCapture afterLoss;
  fbtest::BringOnline(sender);
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (2, 'B')");
  fbtest::RunSql(sender, "UPDATE R_TOVAR SET CODE = 'C' WHERE ID = 1");
  EXPECT_TRUE(afterLoss.WaitFor("Sender DB connected.", 15000));
  ASSERT_TRUE(WaitUntil([&] { return InStep(3); }, 20000));
  EXPECT_TRUE(WaitUntil([&] { return Status("DBWorker").StatusMessage == "Listening for events"; }, 5000));
}

TEST_F(ThreadSyncTest, StatementOfSeveralHundredKiBReachesEveryReceiver) {
  AddReceivers(2);
  StartWorker();
  // Long by its structure: 200 inserts in one block, each literal far below
  // the limit a single literal has.
  const int rows = 200;
  std::string note(1500, 'n');
  std::string block = "EXECUTE BLOCK AS BEGIN\n";
  for (int id = 1; id <= rows; ++id)
    block += "INSERT INTO R_TOVAR (ID, CODE, NAME, NOTE) VALUES (" + std::to_string(id) + ", 'K', 'Товар " +
             std::to_string(id) + "', '" + note + "');\n";
  block += "END";
  ASSERT_GT(block.size(), 300u * 1024);
  {
    auto db = fbtest::Connect(sender);
    platform::TFbTransaction tr(*db);
    tr.StartTransaction();
    platform::TFbQuery q(*db, tr);
    q.SetSQL("INSERT INTO RPL_LOG (RPL_SQL) VALUES (:SQL)");
    q.ParamByName("SQL").SetString(block);
    q.ExecQuery();
    tr.Commit();
  }
  // The block went straight into the log, so the sender has no rows of its own to compare.
  auto reached = [&] { return Applied(receivers[0]) == rows && Applied(receivers[1]) == rows; };
  WaitUntil([&] { return reached() || !Receiver(1).LastError.empty(); }, 30000);
  ASSERT_TRUE(reached()) << Receiver(1).LastError;
  EXPECT_EQ(Tovar(receivers[0]), Tovar(receivers[1]));
  EXPECT_EQ(Tovar(receivers[1]).back()[4], note);
  EXPECT_TRUE(WaitUntil([&] { return LastIdOf(1) == 1 && LastIdOf(2) == 1 && LogCount() == 0; }, 5000));
}

TEST_F(ThreadSyncTest, StopDuringBacklogIsPromptAndNothingIsAppliedTwice) {
  const int n = 1500;
  AddReceivers(1);
  fbtest::RunSql(
      sender, "SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= " + std::to_string(n) +
                  ") DO BEGIN INSERT INTO R_TOVAR (ID, CODE, NAME) VALUES (:I, 'K', 'Товар'); "
                  "I = I + 1; END END^\nSET TERM ; ^\n");
  ASSERT_EQ(LogCount(), n);
  StartWorker();
  ASSERT_TRUE(WaitUntil([&] { return Applied(receivers[0]) >= 50; }, 20000));
  uint64_t before = platform::TickCount();
  StopWorker();
  uint64_t stopMs = platform::TickCount() - before;
  int applied = Applied(receivers[0]);
  EXPECT_LT(applied, n);
  EXPECT_LT(stopMs, 5000u);
  // Progress recorded exactly as far as the receiver got.
  EXPECT_EQ(LastIdOf(1), applied);

  StartWorker();
  // Each change commits in two phases over both databases, a few times the
  // cost of a commit on one: a loaded machine needs minutes for the rest.
  ASSERT_TRUE(WaitUntil([&] { return Applied(receivers[0]) == n; }, 180000)) << Applied(receivers[0]);
  EXPECT_TRUE(WaitUntil([&] { return LastIdOf(1) == n; }, 5000));
  EXPECT_EQ(Tovar(receivers[0]), Tovar(sender));
  EXPECT_EQ(Receiver(1).LastError, "");
}

TEST_F(ThreadSyncTest, TwoExecutorsForOneReceiverApplyEveryChangeOnce) {
  const int n = 400;
  AddReceivers(1);
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE, NOTE) VALUES (1, 'K', '')");
  // Relative updates: one applied twice shows in the note.
  fbtest::RunSql(sender, "SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= " +
                             std::to_string(n) +
                             ") DO BEGIN UPDATE R_TOVAR SET NOTE = NOTE || 'x' WHERE ID = 1; I = I + 1; END "
                             "END^\nSET TERM ; ^\n");
  // A second process on the same sender: another till, or one started by hand.
  TSharedAppContext otherContext;
  auto other = std::make_unique<TDBWorkerThread>(otherContext);
  other->Start();
  StartWorker();
  const bool done = WaitUntil(
      [&] {
        // Two that stopped each other at once are started again.
        if (worker->ExecutorCount() == 0 && other->ExecutorCount() == 0) PostReplicate(sender);
        return LastIdOf(1) == n + 1;
      },
      60000);
  other.reset();
  ASSERT_TRUE(done) << LastIdOf(1);
  EXPECT_EQ(Tovar(receivers[0])[0][4], std::string(n, 'x'));
  EXPECT_EQ(Applied(receivers[0]), n + 1);
  // They did meet: at the progress record; at a change the other had
  // prepared but not yet committed (held in limbo until it ends); or on the
  // receiver when one started from a position the other had committed on the
  // sender but not yet on the receiver (that statement is rolled back on both
  // and retried).
  EXPECT_TRUE(log.Contains("Progress of receiver receiver1 was moved on by another executor: ID=") ||
              log.Contains("for receiver receiver1 is held in limbo by a running attachment") ||
              log.Contains("Failed statement"));
}

}  // namespace

namespace {

struct TRetryCase {
  const char* name;
  int32_t retryInterval;
  std::string shown;
};

class ThreadSyncRetryTest : public ThreadSyncTest, public ::testing::WithParamInterface<TRetryCase> {};

TEST_P(ThreadSyncRetryTest, FailedConnectionPausesAndStopEndsThePausePromptly) {
  const TRetryCase& c = GetParam();
  auto* config = dynamic_cast<TTervikConfig*>(ConfigInstance);
  config->RetryInterval = c.retryInterval;
  config->DSN = fbtest::Dsn(fbtest::UniqueDatabasePath("missing"));
  worker = std::make_unique<TDBWorkerThread>(context);
  worker->Start();
  ASSERT_TRUE(log.WaitFor("Retrying connection in " + c.shown + " seconds...", 15000));
  EXPECT_TRUE(log.Contains("Attempting to connect to sender database " + config->DSN + "..."));
  EXPECT_TRUE(log.Contains("Database connection error: "));
  EXPECT_TRUE(WaitUntil(
      [&] { return Status("DBWorker").StatusMessage == "Next attempt in " + c.shown + " s"; }, 5000));
  EXPECT_EQ(Status("DBWorker").Status, stWarning);
  EXPECT_FALSE(worker->IsConnecting());
  EXPECT_FALSE(worker->IsSenderConnected());
  uint64_t before = platform::TickCount();
  StopWorker();
  EXPECT_LT(platform::TickCount() - before, 2000u);
  EXPECT_EQ(Status("DBWorker").Name, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadSyncRetryTest,
                         ::testing::Values(TRetryCase{"Zero", 0, "10"}, TRetryCase{"Negative", -5, "10"},
                                           TRetryCase{"Three", 3, "3"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThreadSyncTest, AlertsComeThroughTheWorkersOwnQueueAndItsEndLeavesTheProcessQueueOpen) {
  fbtest::InstallLogging(sender);
  platform::THandOverQueue own;
  std::atomic<int> ranOnOwn{0};
  std::atomic<bool> stopOwn{false};
  std::thread ownDrainer([&] {
    while (!stopOwn)
      if (own.CheckSynchronize(20)) ++ranOnOwn;
  });
  worker = std::make_unique<TDBWorkerThread>(context, own);
  worker->Start();
  ASSERT_TRUE(log.WaitFor("Subscribed to database events.", 15000));
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (1, 'A')");
  EXPECT_TRUE(log.WaitFor("Processing 1 DB Event(s)...", 10000));
  EXPECT_GE(ranOnOwn.load(), 1);
  StopWorker();
  stopOwn = true;
  ownDrainer.join();

  // Still handed to the fixture's draining thread, not run on the caller.
  std::thread::id ranOn;
  platform::Synchronize([&ranOn] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, drainer.get_id());
}

TEST_F(ThreadSyncTest, AlertsWithoutReceiversAreCountedOnly) {
  fbtest::InstallLogging(sender);
  StartWorker();
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (1, 'A')");
  EXPECT_TRUE(log.WaitFor("Processing 1 DB Event(s)...", 10000));
  EXPECT_EQ(Status("DBWorker").TotalEvents, 1);
  EXPECT_EQ(worker->ExecutorCount(), 0);
  EXPECT_TRUE(worker->GetReceiverStates().empty());
}

TEST_F(ThreadSyncTest, UnreachableReceiverGivesUpAfterFiveAttempts) {
  std::string missing = fbtest::Dsn(fbtest::UniqueDatabasePath("missing"));
  fbtest::RegisterReceivers(sender, {{1, "receiver1", missing, 0}});
  fbtest::InstallLogging(sender);
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (1, 'A')");
  StartWorker();  // pending: the executor is tried at once
  ASSERT_TRUE(log.WaitFor("Executor for receiver receiver1 not connected on start. Terminating.", 20000));
  for (const char* line :
       {"Receiver receiver1 has pending RPL_LOG records. Starting executor.",
        "Executor thread connected to Sender DB", "Executor connection attempt 1 to Receiver DB failed: ",
        "Executor connection attempt 5 to Receiver DB failed: ",
        "Executor failed to connect to Receiver DB after 5 attempts.", "Initial connection failed"})
    EXPECT_TRUE(log.Contains(line)) << line;
  EXPECT_FALSE(log.Contains("Executor connection attempt 6"));
  EXPECT_TRUE(WaitUntil([&] { return worker->ExecutorCount() == 0; }, 5000));
  EXPECT_EQ(Status("Executor-1 (receiver1)").Name, "");
  EXPECT_EQ(Receiver(1).ExecCalls, 1);
  EXPECT_EQ(Status("DBWorker").StatusMessage, "Listening for events");
}

TEST(PurgeTurns, OnePurgeRunsAtATimeAndAStopEndsTheWaitForATurn) {
  TSharedAppContext context;
  TDBWorkerThread worker(context);
  // A purge holds its turn until released; the next waits for it.
  auto holdTurn = [&](std::atomic<bool>& holding, std::atomic<bool>& release) {
    return std::thread([&] {
      worker.RunPurge([&] {
        holding = true;
        WaitUntil([&] { return release.load(); }, 10000);
      });
    });
  };
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "release");
    std::atomic<bool> holding{false}, release{false}, ran{false};
    std::atomic<int> result{-1};
    std::thread holder = holdTurn(holding, release);
    ASSERT_TRUE(WaitUntil([&] { return holding.load(); }, 5000));
    std::thread waiter([&] { result = worker.RunPurge([&] { ran = true; }) ? 1 : 0; });
    EXPECT_FALSE(WaitUntil([&] { return result != -1; }, 300));
    if (stop)
      worker.Terminate();
    else
      release = true;
    EXPECT_TRUE(WaitUntil([&] { return result != -1; }, 2000));
    EXPECT_EQ(result, stop ? 0 : 1);
    EXPECT_EQ(ran, !stop);
    release = true;
    holder.join();
    waiter.join();
  }
}

}  // namespace

}  // namespace tervik
