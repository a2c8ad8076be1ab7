// Transactions over two databases with the two-phase commit, the prepared
// transactions a database records and their descriptions, against the local
// test server (scripts/firebird-test-server start).

#include "platform/firebird.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/wait.h"
#include "platform/datetime.h"
#include "platform/process.h"
#include "replication/testutil_firebird.h"
#include "replication/testutil_firebirdtest.h"

namespace tervik {

using platform::EFbError;
using platform::TFbDatabase;
using platform::TFbQuery;
using platform::TFbTransaction;
using platform::TFbTransactionScope;

namespace {

// One row inserted into R_TOVAR of each database in one transaction.
void InsertOnBoth(TFbDatabase& first, TFbDatabase& second, TFbTransaction& tr, int id) {
  for (TFbDatabase* db : {&first, &second}) {
    TFbQuery insert(*db, tr);
    insert.SetSQL("INSERT INTO R_TOVAR (ID, NAME) VALUES (:ID, 'two')");
    insert.ParamByName("ID").SetInt64(id);
    insert.ExecQuery();
  }
}

std::string RowCount(const std::string& dsn, int id) {
  // A row of a transaction in limbo is passed over, not read.
  auto db = fbtest::Connect(dsn);
  TFbTransaction tr(*db, "read_committed rec_version read ignore_limbo");
  TFbQuery query(*db, tr);
  query.SetSQL("SELECT COUNT(*) FROM R_TOVAR WHERE ID = :ID");
  query.ParamByName("ID").SetInt64(id);
  std::string count;
  query.ReadRows([&](const TFbQuery& row) { count = row.Field(0).AsString(); });
  return count;
}

// The RDB$TRANSACTIONS row of a transaction; State 0 when there is none.
platform::TFbPreparedTransaction PreparedRow(const std::string& dsn, int64_t id) {
  auto db = fbtest::Connect(dsn);
  for (const auto& prepared : platform::TFbPreparedTransaction::ListPrepared(*db))
    if (prepared.ID == id) return prepared;
  return {};
}

// A second database beside the shared one (dropped at the end), an
// attachment to each and one transaction over both.
struct TTwoDatabases {
  fbtest::TDatabaseCleanup cleanup;
  std::string other;
  std::unique_ptr<TFbDatabase> first, second;
  TFbTransaction tr;

  explicit TTwoDatabases(const std::string& shared)
      : other(cleanup.Add(fbtest::CreateSender())),
        first(fbtest::Connect(shared)),
        second(fbtest::Connect(other)),
        tr(*first, *second) {}

  // Starts the transaction, inserts the row on both sides and prepares it;
  // the ids of both parts, first database first.
  std::vector<int64_t> PrepareInsert(int id) {
    tr.StartTransaction();
    InsertOnBoth(*first, *second, tr, id);
    std::vector<int64_t> ids = fbtest::TransactionIDs(*first, *second, tr);
    tr.Prepare();
    return ids;
  }
};

TEST_F(FirebirdTest, TransactionOverTwoDatabasesCommitsBoth) {
  fbtest::TDatabaseCleanup cleanup;
  const std::string other = cleanup.Add(fbtest::CreateSender());
  auto second = fbtest::Connect(other);
  const int id = NextId();
  TFbTransaction tr(*db_, *second, "isc_tpb_concurrency,isc_tpb_nowait,isc_tpb_write");
  {
    TFbTransactionScope scope(tr);
    InsertOnBoth(*db_, *second, tr, id);
    scope.Commit();
  }
  EXPECT_FALSE(tr.InTransaction());
  EXPECT_EQ(RowCount(shared_, id), "1");
  EXPECT_EQ(RowCount(other, id), "1");
  // A scope left without Commit undoes both parts.
  const int dropped = NextId();
  try {
    TFbTransactionScope scope(tr);
    InsertOnBoth(*db_, *second, tr, dropped);
    throw std::runtime_error("a later step failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(RowCount(shared_, dropped), "0");
  EXPECT_EQ(RowCount(other, dropped), "0");
  EXPECT_TRUE(db_->Connected());
  EXPECT_TRUE(second->Connected());
}

TEST_F(FirebirdTest, PreparedTransactionOfADeadProcessStaysInLimboUntilReconnectedAndResolved) {
  TTwoDatabases two(shared_);
  const std::string& other = two.other;
  auto& first = two.first;
  auto& second = two.second;
  TFbTransaction& tr = two.tr;
  const int id = NextId();
  const std::vector<int64_t> ids = two.PrepareInsert(id);
  EXPECT_TRUE(tr.IsPrepared());
  tr.Abandon();
  EXPECT_FALSE(tr.InTransaction());
  EXPECT_FALSE(first->Connected());
  EXPECT_FALSE(second->Connected());
  first->Disconnect();
  second->Disconnect();

  // Each side records it with the library's description of both.
  const std::vector<std::string> dsns = {shared_, other};
  for (size_t side = 0; side < 2; ++side) {
    SCOPED_TRACE(dsns[side]);
    platform::TFbPreparedTransaction row = PreparedRow(dsns[side], ids[side]);
    EXPECT_EQ(row.State, platform::TFbPreparedTransaction::tsLimbo);
    ASSERT_EQ(row.Parts.size(), 2u);
    EXPECT_EQ(row.Parts[0].DatabaseName, shared_);
    EXPECT_EQ(row.Parts[0].TransactionID, ids[0]);
    EXPECT_EQ(row.Parts[1].DatabaseName, other);
    EXPECT_EQ(row.Parts[1].TransactionID, ids[1]);
    // The library names the client's computer by its node name.
    EXPECT_FALSE(row.Host.empty());
    EXPECT_EQ(row.Host, platform::NodeName());
    // An ordinary read of its row fails at once.
    try {
      fbtest::QueryValue(dsns[side], "SELECT COUNT(*) FROM R_TOVAR WHERE ID = " + std::to_string(id));
      ADD_FAILURE() << "the row in limbo was read";
    } catch (const EFbError& e) {
      EXPECT_NE(e.Message().find("limbo"), std::string::npos) << e.Message();
      EXPECT_TRUE(e.RecordInLimbo());
      EXPECT_FALSE(e.UpdateConflict());
    }
    EXPECT_EQ(RowCount(dsns[side], id), "0");
  }

  // Resolved from an ordinary attachment: one side committed, one rolled back.
  for (size_t side = 0; side < 2; ++side) {
    auto db = fbtest::Connect(dsns[side]);
    TFbTransaction limbo(*db);
    limbo.Reconnect(ids[side]);
    if (side == 0)
      limbo.Commit();
    else
      limbo.Rollback();
  }
  EXPECT_EQ(RowCount(shared_, id), "1");
  EXPECT_EQ(RowCount(other, id), "0");
  EXPECT_EQ(PreparedRow(shared_, ids[0]).State, platform::TFbPreparedTransaction::tsCommitted);
  EXPECT_EQ(PreparedRow(other, ids[1]).State, platform::TFbPreparedTransaction::tsRolledBack);
  // Only a transaction in limbo can be taken over.
  auto db = fbtest::Connect(shared_);
  TFbTransaction again(*db);
  EXPECT_THROW(again.Reconnect(ids[0]), EFbError);
  EXPECT_FALSE(again.InTransaction());
}

TEST_F(FirebirdTest, CommitThatFailsAfterPrepareLeavesTheUnfinishedSideInLimbo) {
  TTwoDatabases two(shared_);
  const std::string& other = two.other;
  auto& first = two.first;
  auto& second = two.second;
  TFbTransaction& tr = two.tr;
  const int id = NextId();
  const std::vector<int64_t> ids = two.PrepareInsert(id);
  // The second database goes away between the phases: the first commits,
  // the second cannot, and nothing rolls the first back.
  fbtest::ShutDownDatabase(other);
  EXPECT_THROW(tr.Commit(), EFbError);
  EXPECT_FALSE(tr.InTransaction());
  EXPECT_FALSE(first->Connected());
  EXPECT_FALSE(second->Connected());
  EXPECT_NO_THROW(first->Disconnect());
  EXPECT_NO_THROW(second->Disconnect());
  fbtest::BringOnline(other);
  EXPECT_EQ(RowCount(shared_, id), "1");
  // A transaction the library committed leaves no row.
  EXPECT_EQ(PreparedRow(shared_, ids[0]).State, 0);
  EXPECT_EQ(PreparedRow(other, ids[1]).State, platform::TFbPreparedTransaction::tsLimbo);
}

TEST_F(FirebirdTest, TransactionOverTwoDatabasesWithALostSideIsOnlyForgotten) {
  TTwoDatabases two(shared_);
  auto& first = two.first;
  auto& second = two.second;
  TFbTransaction& tr = two.tr;
  const int id = NextId();
  std::string attachment;
  {
    TFbTransactionScope scope(tr);
    InsertOnBoth(*first, *second, tr, id);
    TFbQuery query(*first, tr);
    query.SetSQL("SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
    query.ExecQuery();
    attachment = query.Field(0).AsString();
    second->SimulateLoss();
    EXPECT_THROW(tr.Commit(), EFbError);
  }
  EXPECT_FALSE(tr.InTransaction());
  // No call reached either side: the healthy side's attachment is closed
  // instead, so that the server ends its part.
  EXPECT_FALSE(first->Connected());
  EXPECT_TRUE(first->Lost());
  EXPECT_NO_THROW(first->Disconnect());
  EXPECT_NO_THROW(second->Disconnect());
  EXPECT_TRUE(WaitUntil(
      [&] {
        return fbtest::QueryValue(shared_, "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " +
                                               attachment) == "0";
      },
      10000));
  EXPECT_EQ(RowCount(shared_, id), "0");
}

TEST_F(FirebirdTest, ListingPreparedTransactionsBesideCommitsThatEndThemNeverFails) {
  // Each commit over two databases writes its row in RDB$TRANSACTIONS at
  // prepare and deletes it, description and all, at commit: a list read in
  // between must not fail on a row that vanishes under it.
  TTwoDatabases two(shared_);
  std::atomic<bool> done{false};
  std::atomic<int> commits{0};
  std::string committerError;
  std::thread committer([&] {
    try {
      while (!done) {
        two.PrepareInsert(NextId());
        two.tr.Commit();
        ++commits;
      }
    } catch (const std::exception& e) {
      committerError = e.what();
    }
  });
  auto db = fbtest::Connect(shared_);
  int lists = 0, failures = 0;
  std::string firstFailure;
  const uint64_t end = platform::TickCount() + 3000;
  while (platform::TickCount() < end && !done) {
    try {
      platform::TFbPreparedTransaction::ListPrepared(*db);
    } catch (const EFbError& e) {
      if (failures++ == 0) firstFailure = e.Message();
    }
    ++lists;
  }
  done = true;
  committer.join();
  EXPECT_EQ(committerError, "");
  EXPECT_GT(commits.load(), 20);
  EXPECT_EQ(failures, 0) << "of " << lists << " lists; first: " << firstFailure;
}

TEST(FirebirdDescription, ReadsTheLibrarysStandardFormAndRefusesABrokenOne) {
  platform::TFbPreparedTransaction prepared;
  const char bytes[] =
      "\x01\x01\x02vm\x02\x05"
      "a:/s1\x03\x04\x06\x00\x00\x00\x02\x05"
      "b:/r2\x03\x02\x01\x01";
  const std::string good(bytes, sizeof bytes - 1);
  prepared.ParseDescription(good);
  EXPECT_EQ(prepared.Host, "vm");
  ASSERT_EQ(prepared.Parts.size(), 2u);
  EXPECT_EQ(prepared.Parts[0].DatabaseName, "a:/s1");
  EXPECT_EQ(prepared.Parts[0].TransactionID, 6);
  EXPECT_EQ(prepared.Parts[1].DatabaseName, "b:/r2");
  EXPECT_EQ(prepared.Parts[1].TransactionID, 257);
  for (const std::string& broken : {good.substr(0, 20), std::string("free text"), std::string()}) {
    prepared.ParseDescription(broken);
    EXPECT_TRUE(prepared.Parts.empty()) << broken;
  }
}

}  // namespace

}  // namespace tervik
