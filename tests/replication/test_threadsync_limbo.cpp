// Replayed changes left in limbo by a process that died between the two
// phases of their commit: the next start resolves tervik's own by the state of
// each one's partner, and leaves another program's alone.

#include <gtest/gtest.h>
#include <ibase.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logcapture.h"
#include "platform/firebird.h"
#include "platform/format.h"
#include "platform/process.h"
#include "replication/testutil_firebird.h"
#include "replication/testutil_threadsync.h"
#include "replication/threadsync.h"

namespace tervik {

namespace {

using platform::TFbDatabase;
using platform::TFbPreparedTransaction;
using platform::TFbQuery;
using platform::TFbTransaction;

// Where the process that replayed the change died.
enum class TStop {
  AfterPrepare,       // both parts prepared: both in limbo
  AfterSenderCommit,  // the sender's part committed, the receiver's in limbo
  SenderOnly,         // the sender's part prepared, the receiver's never was
};

// The receiver transaction id named as the partner of a part whose receiver
// side never prepared.
constexpr int64_t kNeverPrepared = 2000000000;

// The sender's part alone, prepared with the description the client library
// writes for the pair (its own id, and kNeverPrepared as the receiver's) on
// the computer named host, by a process that then dies. The library prepares
// both parts at once, so this is written with the C API.
int64_t LeaveSenderPartInLimbo(const std::string& sender, const std::string& receiver, int receiverID,
                               int id, const std::string& host = platform::NodeName()) {
  ISC_STATUS_ARRAY status;
  auto check = [&](ISC_STATUS failed, const char* step) {
    if (failed) throw std::runtime_error(std::string("limbo set-up failed at ") + step);
  };
  std::string dpb(1, static_cast<char>(isc_dpb_version1));
  for (auto [code, value] : {std::pair{isc_dpb_user_name, fbtest::TestUser()},
                             std::pair{isc_dpb_password, fbtest::TestPassword()}}) {
    dpb += static_cast<char>(code);
    dpb += static_cast<char>(value.size());
    dpb += value;
  }
  isc_db_handle db = 0;
  check(isc_attach_database(status, 0, sender.c_str(), &db, static_cast<short>(dpb.size()), dpb.data()),
        "attach");
  isc_tr_handle tr = 0;
  check(isc_start_transaction(status, &tr, 1, &db, 0, nullptr), "start");
  const std::string sql = "UPDATE RPL_DATABASES SET LAST_ID = " + std::to_string(id) +
                          " WHERE ID = " + std::to_string(receiverID);
  check(isc_dsql_execute_immediate(status, &db, &tr, 0, sql.c_str(), SQL_DIALECT_V6, nullptr), "update");
  char item = isc_info_tra_id, info[32] = {};
  check(isc_transaction_info(status, &tr, 1, &item, sizeof info, info), "info");
  const int64_t own = isc_vax_integer(info + 3, static_cast<short>(isc_vax_integer(info + 1, 2)));
  std::string description(1, '\x01');
  auto add = [&](char code, const std::string& value) {
    description += code;
    description += static_cast<char>(value.size());
    description += value;
  };
  auto idBytes = [](int64_t value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
  };
  add('\x01', host);
  add('\x02', sender);
  add('\x03', idBytes(own));
  add('\x02', receiver);
  add('\x03', idBytes(kNeverPrepared));
  check(isc_prepare_transaction2(status, &tr, static_cast<short>(description.size()),
                                 reinterpret_cast<const ISC_UCHAR*>(description.data())),
        "prepare");
  fb_cancel_operation(status, &db, fb_cancel_abort);
  isc_detach_database(status, &db);
  return own;
}

// What an administrator did by hand before the restart.
enum class THand { Nothing, CommitSender, CommitReceiver, RollbackSender, RollbackReceiver };

struct TLimboIDs {
  int64_t Sender = 0;
  int64_t Receiver = 0;
};

// Change-log row `id` replayed on the receiver as tervik does (one
// transaction over both databases, the sender named first:
// set_replicating_now and the statement on the receiver, last_id on the
// sender), prepared on both sides, and held by its attachments until the
// test ends it.
class TPreparedReplay {
 public:
  TPreparedReplay(const std::string& sender, const std::string& receiver, int receiverID, int id)
      : senderDB_(fbtest::Connect(sender)),
        receiverDB_(fbtest::Connect(receiver)),
        tr_(*senderDB_, *receiverDB_, "isc_tpb_concurrency,isc_tpb_nowait,isc_tpb_write") {
    const std::string sql =
        fbtest::QueryValue(sender, "SELECT RPL_SQL FROM RPL_LOG WHERE ID = " + std::to_string(id));
    tr_.StartTransaction();
    {
      TFbQuery replicating(*receiverDB_, tr_);
      replicating.SetSQL("EXECUTE PROCEDURE set_replicating_now('1')");
      replicating.ExecQuery();
      TFbQuery statement(*receiverDB_, tr_);
      statement.SetSQL(sql);
      statement.ExecQuery();
      TFbQuery progress(*senderDB_, tr_);
      progress.SetSQL("UPDATE RPL_DATABASES SET LAST_ID = :ID WHERE ID = :RECEIVER");
      progress.ParamByName("ID").SetInt64(id);
      progress.ParamByName("RECEIVER").SetInt64(receiverID);
      progress.ExecQuery();
    }
    const std::vector<int64_t> parts = fbtest::TransactionIDs(*senderDB_, *receiverDB_, tr_);
    ids_ = TLimboIDs{parts[0], parts[1]};
    tr_.Prepare();
  }
  const TLimboIDs& IDs() const { return ids_; }
  TFbTransaction& Transaction() { return tr_; }

 private:
  std::unique_ptr<TFbDatabase> senderDB_, receiverDB_;
  TFbTransaction tr_;
  TLimboIDs ids_;
};

// The replay of change-log row `id` stopped as a process that dies at `stop`.
TLimboIDs LeaveReplayInLimbo(const std::string& sender, const std::string& receiver, int receiverID, int id,
                             TStop stop) {
  if (stop == TStop::SenderOnly)
    return TLimboIDs{LeaveSenderPartInLimbo(sender, receiver, receiverID, id), kNeverPrepared};
  TPreparedReplay replay(sender, receiver, receiverID, id);
  if (stop == TStop::AfterPrepare) {
    replay.Transaction().Abandon();
  } else {
    fbtest::ShutDownDatabase(receiver);
    EXPECT_THROW(replay.Transaction().Commit(), platform::EFbError);
    fbtest::BringOnline(receiver);
  }
  return replay.IDs();
}

// Resolves one part by hand, as an administrator's tool does.
void ResolveByHand(const std::string& dsn, int64_t id, bool commit) {
  auto db = fbtest::Connect(dsn);
  TFbTransaction tr(*db);
  tr.Reconnect(id);
  if (commit)
    tr.Commit();
  else
    tr.Rollback();
}

std::vector<int64_t> InLimbo(const std::string& dsn) {
  auto db = fbtest::Connect(dsn);
  std::vector<int64_t> ids;
  for (const auto& row : TFbPreparedTransaction::ListPrepared(*db))
    if (row.State == TFbPreparedTransaction::tsLimbo) ids.push_back(row.ID);
  return ids;
}

struct TLimboCase {
  const char* name;
  TStop stop;
  THand hand;
  // The lines the restart logs, "%S" and "%R" standing for the sender's and
  // the receiver's transaction id; empty for none.
  std::string senderLine;
  std::string receiverLine;
};

std::ostream& operator<<(std::ostream& out, const TLimboCase& c) {
  return out << c.name;
}

std::string WithIDs(std::string line, const TLimboIDs& ids) {
  for (auto [mark, id] : {std::pair{"%S", ids.Sender}, std::pair{"%R", ids.Receiver}}) {
    size_t at = line.find(mark);
    if (at != std::string::npos) line.replace(at, 2, std::to_string(id));
  }
  return line;
}

class ThreadSyncLimboTest : public ThreadSyncTest, public ::testing::WithParamInterface<TLimboCase> {};

TEST_P(ThreadSyncLimboTest, RestartResolvesTheChangeByItsPartnerAndReplicationGoesOn) {
  const TLimboCase& c = GetParam();
  AddReceivers(1);
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE, NAME) VALUES (1, 'A', 'Молоко')");
  const TLimboIDs ids = LeaveReplayInLimbo(sender, receivers[0], 1, 1, c.stop);
  switch (c.hand) {
    case THand::Nothing:
      break;
    case THand::CommitSender:
    case THand::RollbackSender:
      ResolveByHand(sender, ids.Sender, c.hand == THand::CommitSender);
      break;
    case THand::CommitReceiver:
    case THand::RollbackReceiver:
      ResolveByHand(receivers[0], ids.Receiver, c.hand == THand::CommitReceiver);
      break;
  }

  StartWorker();
  // The receiver's part is resolved by the executor, which the next change starts.
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE, NAME) VALUES (2, 'B', 'Хліб')");
  // Until then its rows cannot be read.
  ASSERT_TRUE(WaitUntil([&] { return InLimbo(receivers[0]).empty(); }, 20000));
  ASSERT_TRUE(WaitUntil([&] { return InStep(2); }, 20000)) << Applied(receivers[0]);
  EXPECT_TRUE(WaitUntil([&] { return LastIdOf(1) == 2; }, 5000));
  EXPECT_TRUE(InLimbo(sender).empty());
  for (const std::string& line : {c.senderLine, c.receiverLine}) {
    if (line.empty()) continue;
    EXPECT_TRUE(log.Contains(WithIDs(line, ids))) << WithIDs(line, ids);
  }
  int resolved = 0;
  for (const auto& message : log.Messages())
    resolved += message.find("Limbo transaction ") != std::string::npos;
  EXPECT_EQ(resolved, (c.senderLine.empty() ? 0 : 1) + (c.receiverLine.empty() ? 0 : 1));
  EXPECT_FALSE(log.Contains("Cannot resolve limbo transaction"));
  EXPECT_EQ(Receiver(1).LastError, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadSyncLimboTest,
    ::testing::Values(
        TLimboCase{
            "BothInLimbo", TStop::AfterPrepare, THand::Nothing,
            "Limbo transaction %S in Sender DB for receiver receiver1 committed: Receiver transaction %R is "
            "in limbo.",
            "Limbo transaction %R in Receiver DB for receiver receiver1 committed: Sender transaction %S is "
            "committed."},
        TLimboCase{
            "SenderCommitted", TStop::AfterSenderCommit, THand::Nothing, "",
            "Limbo transaction %R in Receiver DB for receiver receiver1 committed: Sender transaction %S is "
            "not recorded there."},
        TLimboCase{
            "SenderCommittedByHand", TStop::AfterPrepare, THand::CommitSender, "",
            "Limbo transaction %R in Receiver DB for receiver receiver1 committed: Sender transaction %S is "
            "committed."},
        TLimboCase{
            "ReceiverCommittedByHand", TStop::AfterPrepare, THand::CommitReceiver,
            "Limbo transaction %S in Sender DB for receiver receiver1 committed: Receiver transaction %R is "
            "committed.",
            ""},
        TLimboCase{
            "SenderRolledBackByHand", TStop::AfterPrepare, THand::RollbackSender, "",
            "Limbo transaction %R in Receiver DB for receiver receiver1 rolled back: Sender transaction %S "
            "is rolled back."},
        TLimboCase{
            "ReceiverNeverPrepared", TStop::SenderOnly, THand::Nothing,
            "Limbo transaction %S in Sender DB for receiver receiver1 rolled back: Receiver transaction %R "
            "is not recorded there.",
            ""},
        TLimboCase{
            "ReceiverRolledBackByHand", TStop::AfterPrepare, THand::RollbackReceiver,
            "Limbo transaction %S in Sender DB for receiver receiver1 rolled back: Receiver transaction %R "
            "is rolled back.",
            ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThreadSyncTest, AnotherProgramsLimboTransactionIsLeftAlone) {
  AddReceivers(1);
  // Another program's transaction over the same two databases, one named by
  // another connection string, on a table of its own.
  // The same server and file as the receiver's "localhost/PORT:/path".
  const std::string other = "127.0.0.1" + receivers[0].substr(receivers[0].find_first_of("/:"));
  for (const auto& dsn : {sender, receivers[0]}) fbtest::RunSql(dsn, "CREATE TABLE OTHER_WORK (ID INTEGER)");
  auto senderDB = fbtest::Connect(sender);
  auto otherDB = fbtest::Connect(other);
  TFbTransaction tr(*senderDB, *otherDB);
  tr.StartTransaction();
  for (TFbDatabase* db : {senderDB.get(), otherDB.get()}) {
    TFbQuery insert(*db, tr);
    insert.SetSQL("INSERT INTO OTHER_WORK (ID) VALUES (1)");
    insert.ExecQuery();
  }
  tr.Prepare();
  tr.Abandon();
  const std::vector<int64_t> senderLimbo = InLimbo(sender), receiverLimbo = InLimbo(receivers[0]);
  ASSERT_EQ(senderLimbo.size(), 1u);
  ASSERT_EQ(receiverLimbo.size(), 1u);

  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (1, 'A')");
  StartWorker();
  ASSERT_TRUE(WaitUntil([&] { return InStep(1); }, 20000));
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (2, 'B')");
  ASSERT_TRUE(WaitUntil([&] { return InStep(2); }, 20000));
  EXPECT_EQ(InLimbo(sender), senderLimbo);
  EXPECT_EQ(InLimbo(receivers[0]), receiverLimbo);
  EXPECT_FALSE(log.Contains("limbo transaction"));
  EXPECT_FALSE(log.Contains("Limbo transaction"));
  // Cleaned up as its own program would.
  ResolveByHand(sender, senderLimbo[0], false);
  ResolveByHand(receivers[0], receiverLimbo[0], false);
}

// A client gone between the two phases of its commit whose attachment the
// server keeps (until keepalive finds it gone): the change is prepared on
// both sides and the looks must wait for that attachment, not fail on it.
TEST_F(ThreadSyncTest, ChangeHeldInLimboByARunningAttachmentIsWaitedForAndFinishedOnceItEnds) {
  AddReceivers(1);
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE, NAME) VALUES (1, 'A', 'Молоко')");
  TPreparedReplay held(sender, receivers[0], 1, 1);
  const std::string waiting =
      "Change ID=1 for receiver receiver1 is held in limbo by a running attachment; waiting for it to end.";
  const auto waitings = [&] {
    int n = 0;
    for (const auto& line : log.Messages()) n += line.find(waiting) != std::string::npos;
    return n;
  };

  StartWorker();
  ASSERT_TRUE(log.WaitFor(waiting, 15000));
  // Looks pass while it runs: the part is left to it, and said once.
  platform::Sleep(7000);
  EXPECT_EQ(waitings(), 1);
  EXPECT_EQ(InLimbo(sender), std::vector<int64_t>{held.IDs().Sender});
  EXPECT_EQ(InLimbo(receivers[0]), std::vector<int64_t>{held.IDs().Receiver});

  // The attachment ends as a dead client's finally does.
  held.Transaction().Abandon();
  EXPECT_TRUE(WaitUntil([&] { return InLimbo(sender).empty() && InLimbo(receivers[0]).empty() && InStep(1); },
                        10000))
      << Applied(receivers[0]) << " applied";
  EXPECT_EQ(LastIdOf(1), 1);
  EXPECT_EQ(waitings(), 1);
  EXPECT_FALSE(log.Contains("Failed statement"));
  EXPECT_FALSE(log.Contains("Failing SQL"));
  EXPECT_EQ(Receiver(1).LastError, "");
}

// Tills whose tervik names its sender alike may feed one receiver: only a
// part written on this computer is this till's.
TEST_F(ThreadSyncTest, LimboPartIsResolvedOnlyWhenItsDescriptionNamesThisHost) {
  AddReceivers(2);
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (1, 'A')");
  const int64_t foreign = LeaveSenderPartInLimbo(sender, receivers[0], 1, 1, platform::NodeName() + "-other");
  const int64_t own = LeaveSenderPartInLimbo(sender, receivers[1], 2, 1);
  ASSERT_EQ(InLimbo(sender), (std::vector<int64_t>{foreign, own}));

  StartWorker();
  ASSERT_TRUE(WaitUntil([&] { return Tovar(receivers[1]) == Tovar(sender); }, 20000));
  EXPECT_TRUE(log.Contains(platform::Format(
      "Limbo transaction %d in Sender DB for receiver receiver2 rolled back: Receiver transaction %d is not "
      "recorded there.",
      {own, kNeverPrepared})));
  // Receiver 1's executor has opened too, and looked at the sender's parts.
  ASSERT_TRUE(log.WaitFor("Executor thread for receiver receiver1 started.", 20000));
  EXPECT_EQ(InLimbo(sender), (std::vector<int64_t>{foreign}));
  EXPECT_FALSE(log.Contains("for receiver receiver1 committed"));
  EXPECT_FALSE(log.Contains("for receiver receiver1 rolled back"));
  EXPECT_FALSE(log.Contains("Cannot resolve limbo transaction " + std::to_string(foreign)));
  // Cleaned up as its own till's operator would.
  worker.reset();
  ResolveByHand(sender, foreign, false);
}

}  // namespace

namespace {

// The worker stops replaying receiver 1 at `stopAt` as its seam says; every
// other change commits as usual.
void StartWorkerWithSeam(std::unique_ptr<TDBWorkerThread>& worker, TSharedAppContext& context,
                         std::function<bool(int32_t id)> seam) {
  worker = std::make_unique<TDBWorkerThread>(context);
  worker->BetweenCommitPhases = [seam](int32_t receiverID, int32_t id) { return receiverID != 1 || seam(id); };
  worker->Start();
}

TEST_F(ThreadSyncTest, KillBetweenTheTwoPhasesLosesAndRepeatsNothing) {
  const int n = 300, stopAt = 150;
  AddReceivers(1);
  AddBacklog(sender, 1, n);
  // The process dies once both parts of change 150 are prepared.
  std::atomic<bool> stopped{false};
  // The whole process dies: nothing of it goes on to resolve the change.
  StartWorkerWithSeam(worker, context, [&, self = &worker](int32_t id) {
    if (id != stopAt) return true;
    stopped = true;
    (*self)->Terminate();
    return false;
  });
  ASSERT_TRUE(WaitUntil([&] { return stopped && worker->ExecutorCount() == 0; }, 60000)) << [&] {
    std::string text;
    for (const auto& line : log.Messages()) text += line + "\n";
    return text;
  }();
  worker.reset();
  EXPECT_EQ(Applied(receivers[0]), stopAt - 1);
  EXPECT_EQ(LastIdOf(1), stopAt - 1);
  ASSERT_EQ(InLimbo(sender).size(), 1u);
  ASSERT_EQ(InLimbo(receivers[0]).size(), 1u);
  const int64_t senderPart = InLimbo(sender)[0], receiverPart = InLimbo(receivers[0])[0];

  StartWorker();
  ASSERT_TRUE(WaitUntil([&] { return Applied(receivers[0]) == n && LastIdOf(1) == n; }, 60000))
      << Applied(receivers[0]) << " applied, " << LastIdOf(1) << " recorded";
  EXPECT_EQ(Tovar(receivers[0]), Tovar(sender));
  EXPECT_TRUE(log.Contains(platform::Format(
      "Limbo transaction %d in Sender DB for receiver receiver1 committed: Receiver transaction %d is in limbo.",
      {senderPart, receiverPart})));
  EXPECT_TRUE(log.Contains(platform::Format(
      "Limbo transaction %d in Receiver DB for receiver receiver1 committed: Sender transaction %d is committed.",
      {receiverPart, senderPart})));
  EXPECT_FALSE(log.Contains("Failed statement"));
  EXPECT_TRUE(InLimbo(sender).empty());
  EXPECT_TRUE(InLimbo(receivers[0]).empty());
}

TEST_F(ThreadSyncTest, CommitCutAfterTheSendersPartIsFinishedWithoutAFurtherChange) {
  // The last change is cut: nothing else is left to replay.
  const int n = 100, cutAt = 100;
  dynamic_cast<TTervikConfig*>(ConfigInstance)->RetryInterval = 2;
  AddReceivers(1);
  AddBacklog(sender, 1, n);
  const std::string receiver = receivers[0];
  std::atomic<bool> cut{false};
  // The receiver goes away between the phases of change 100: the sender's
  // part commits, the receiver's cannot.
  StartWorkerWithSeam(worker, context, [&](int32_t id) {
    if (id == cutAt && !cut.exchange(true)) fbtest::ShutDownDatabase(receiver);
    return true;
  });
  ASSERT_TRUE(log.WaitFor("Commit of ID=100 for receiver receiver1 left in limbo: ", 30000));
  ASSERT_TRUE(WaitUntil([&] { return worker->ExecutorCount() == 0; }, 15000));
  EXPECT_FALSE(log.Contains("Failed statement"));
  EXPECT_EQ(LastIdOf(1), cutAt);
  fbtest::BringOnline(receiver);
  // The worker's look resolves the receiver's part.
  ASSERT_TRUE(WaitUntil([&] { return InLimbo(receiver).empty() && Applied(receiver) == n; }, 10000))
      << Applied(receiver) << " applied";
  EXPECT_EQ(Tovar(receiver), Tovar(sender));
  EXPECT_TRUE(log.Contains("in Receiver DB for receiver receiver1 committed: Sender transaction "));
  EXPECT_TRUE(InLimbo(receiver).empty());
  EXPECT_EQ(Receiver(1).LastError, "");
}

TEST_F(ThreadSyncTest, AChangeBetweenItsTwoPhasesKeepsNoOtherReceiverFromPurgingTheLog) {
  const int n = 20;
  AddReceivers(2);
  AddBacklog(sender, 1, n);
  // Receiver 1's first change waits between its phases, its row of
  // RPL_DATABASES written by a prepared transaction, while receiver 2 replays
  // and purges.
  std::atomic<bool> held{false}, release{false};
  StartWorkerWithSeam(worker, context, [&](int32_t id) {
    if (id == 1) {
      held = true;
      WaitUntil([&] { return release.load(); }, 30000);
    }
    return true;
  });
  ASSERT_TRUE(WaitUntil([&] { return held && Applied(receivers[1]) == n; }, 30000));
  ASSERT_TRUE(log.WaitFor("Batch execution for receiver receiver2 completed", 10000));
  release = true;
  ASSERT_TRUE(WaitUntil([&] { return Applied(receivers[0]) == n && LogCount() == 0; }, 30000));
  for (const std::string& line : log.Messages())
    EXPECT_EQ(line.find("Failed to update sender state"), std::string::npos) << line;
}

}  // namespace

}  // namespace tervik
