// The Firebird client layer and the replication contract SQL, against the
// local test server (scripts/firebird-test-server start).

#include "platform/firebird.h"

#include <gtest/gtest.h>
#include <ibase.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/wait.h"
#include "platform/cp1251.h"
#include "platform/datetime.h"
#include "platform/folders.h"
#include "platform/handover.h"
#include "platform/threads.h"
#include "replication/testutil_firebird.h"
#include "replication/testutil_firebirdtest.h"

namespace tervik {

using platform::EFbError;
using platform::TFbDatabase;
using platform::TFbEventAlerter;
using platform::TFbQuery;
using platform::TFbTransaction;
using platform::TFbTransactionScope;

namespace {

// Mixes Cyrillic letters with typographic quotes, a dash, a decimal comma and the numero sign; the
// tests expect all of it to survive the conversion to Windows-1251 and back.
const std::string kCyrillic = "Молоко «Селянське» 2,5% — ґїєі ЁЖЩ №1";

// Runs the hand-over queue on this thread until the condition holds.
bool PumpUntil(const std::function<bool()>& condition, uint32_t timeoutMs = 15000) {
  // The deadline is fixed before the loop, so a condition that never holds gives false after
  // timeoutMs, which is 15 s by default.
  uint64_t deadline = platform::TickCount() + timeoutMs;
  while (!condition()) {
    if (platform::TickCount() > deadline) return false;
    // Alerter handlers run only while this thread drains the hand-over queue, so a wait without
    // this call would never see an alert.
    platform::CheckSynchronize(20);
  }
  return true;
}

// Runs the hand-over queue for a while: used only to show that nothing arrives.
void PumpFor(uint32_t ms) {
  uint64_t deadline = platform::TickCount() + ms;
  while (platform::TickCount() < deadline) platform::CheckSynchronize(20);
}

TEST_F(FirebirdTest, ConnectPingAndDisconnect) {
  TFbDatabase db;
  db.SetDatabaseName(shared_);
  db.SetUserName(fbtest::TestUser());
  db.SetPassword(fbtest::TestPassword());
  EXPECT_FALSE(db.Connected());
  // Ping throws EFbError on an unconnected object, both before the first Connect and after
  // Disconnect.
  EXPECT_THROW(db.Ping(), EFbError);
  db.Connect();
  EXPECT_TRUE(db.Connected());
  EXPECT_NO_THROW(db.Ping());
  db.Disconnect();
  EXPECT_FALSE(db.Connected());
  EXPECT_THROW(db.Ping(), EFbError);
  // A second connection cycle on the same object works.
  db.Connect();
  EXPECT_TRUE(db.Connected());
}

TEST_F(FirebirdTest, RefusedLoginCarriesFirebirdsMessage) {
  TFbDatabase db;
  db.SetDatabaseName(shared_);
  db.SetUserName(fbtest::TestUser());
  db.SetPassword(fbtest::TestPassword() + "-wrong");
  try {
    db.Connect();
    FAIL() << "login with a wrong password succeeded";
  } catch (const EFbError& e) {
    EXPECT_STREQ(e.ClassName(), "EFbError");
    EXPECT_NE(e.Message().find("password"), std::string::npos) << e.Message();
    // isc_login is the status code Firebird gives for a refused login; ConnectionLost stays false,
    // because the server answered.
    EXPECT_EQ(e.GdsCode(), isc_login);
    EXPECT_FALSE(e.ConnectionLost());
  }
  EXPECT_FALSE(db.Connected());
}

TEST_F(FirebirdTest, CreateAndDropDatabase) {
  std::string path = fbtest::UniqueDatabasePath("created");
  TFbDatabase::CreateDatabase(fbtest::Dsn(path), fbtest::TestUser(), fbtest::TestPassword());
  EXPECT_TRUE(platform::FileExists(path));
  // Checks that the new database's default character set is WIN1251, which the Cyrillic round
  // trips below depend on.
  EXPECT_EQ(fbtest::QueryValue(fbtest::Dsn(path), "SELECT TRIM(RDB$CHARACTER_SET_NAME) FROM RDB$DATABASE"),
            "WIN1251");
  auto db = fbtest::Connect(fbtest::Dsn(path));
  // DropDatabase removes the file and also leaves the object disconnected.
  db->DropDatabase();
  EXPECT_FALSE(db->Connected());
  EXPECT_FALSE(platform::FileExists(path));
  // Creating over an existing file fails with the server's reason.
  std::string again = fbtest::UniqueDatabasePath("created");
  // The cleanup drops the second database when the test ends, even if an expectation fails first.
  fbtest::TDatabaseCleanup cleanup;
  cleanup.Add(fbtest::Dsn(again));
  TFbDatabase::CreateDatabase(fbtest::Dsn(again), fbtest::TestUser(), fbtest::TestPassword());
  EXPECT_THROW(TFbDatabase::CreateDatabase(fbtest::Dsn(again), fbtest::TestUser(), fbtest::TestPassword()),
               EFbError);
}

struct TParamCase {
  std::string sql;
  // How many distinct parameters the scanner should find in sql.
  size_t params;
  std::string expected;  // the first column of the row, given A = 20 and B = 3
};

TEST_F(FirebirdTest, NamedParametersAreFoundOnlyOutsideLiteralsAndComments) {
  // Traced: ":A" and ":a" are one parameter, set to 20, so 20 + 20 = 40; ":A - :B" gives 20 - 3 =
  // 17. Names inside single-quoted text, q'{...}' text, double-quoted identifiers, block comments
  // and line comments are not parameters.
  const std::vector<TParamCase> cases = {
      {"SELECT CAST(:A AS INTEGER) + CAST(:a AS INTEGER) FROM RDB$DATABASE", 1, "40"},
      {"SELECT CAST(:A AS INTEGER) - CAST(:B AS INTEGER) FROM RDB$DATABASE", 2, "17"},
      {"SELECT ':A and :B' FROM RDB$DATABASE WHERE CAST(:B AS INTEGER) = 3", 1, ":A and :B"},
      {"SELECT 'it''s :A' FROM RDB$DATABASE /* :B */ -- :C\n WHERE 1 = 1", 0, "it's :A"},
      {"SELECT q'{:A's}' FROM RDB$DATABASE", 0, ":A's"},
      {"SELECT \":A\".X FROM (SELECT CAST(:A AS INTEGER) AS X FROM RDB$DATABASE) \":A\"", 1, "20"},
  };
  TFbTransaction tr(*db_);
  tr.StartTransaction();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    TFbQuery q(*db_, tr);
    q.SetSQL(c.sql);
    ASSERT_EQ(q.ParamCount(), c.params);
    // Each parameter found gets 20 when it is named A and 3 otherwise, matching the values the
    // expected results were worked out with.
    for (size_t i = 0; i < q.ParamCount(); ++i) q.Param(i).SetInt64(q.Param(i).Name() == "A" ? 20 : 3);
    q.ExecQuery();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.Field(0).AsString(), c.expected);
  }
  TFbQuery q(*db_, tr);
  q.SetSQL("SELECT 1 FROM RDB$DATABASE WHERE 1 = :X");
  // ParamByName throws for a name the statement lacks, and matches names without regard to case,
  // so "x" finds ":X".
  EXPECT_THROW(q.ParamByName("Y"), EFbError);
  EXPECT_NO_THROW(q.ParamByName("x"));
  tr.Commit();
}

TEST_F(FirebirdTest, CyrillicRoundTripsThroughWin1251) {
  int id = NextId();
  TFbTransaction tr(*db_);
  tr.StartTransaction();
  TFbQuery insert(*db_, tr);
  insert.SetSQL("INSERT INTO R_TOVAR (ID, NAME, CODE) VALUES (:ID, :NAME, 'Код')");
  insert.ParamByName("ID").SetInt64(id);
  insert.ParamByName("NAME").SetString(kCyrillic);
  insert.ExecQuery();
  tr.Commit();

  tr.StartTransaction();
  TFbQuery q(*db_, tr);
  // The row is found only if the parameter goes to the server as the same Windows-1251 bytes as
  // the stored NAME.
  q.SetSQL("SELECT NAME, CODE, OCTET_LENGTH(NAME) AS BYTES FROM R_TOVAR WHERE NAME = :NAME");
  q.ParamByName("NAME").SetString(kCyrillic);
  q.ExecQuery();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByName("name").AsString(), kCyrillic);
  EXPECT_EQ(q.FieldByName("CODE").AsString(), "Код");
  // AsRaw returns the stored bytes unconverted, while AsString converts them to UTF-8.
  EXPECT_EQ(q.FieldByName("NAME").AsRaw(), platform::Utf8ToCp1251(kCyrillic));
  // One byte per character: the server holds Windows-1251, not UTF-8 bytes.
  EXPECT_EQ(q.FieldByName("BYTES").AsInt64(), static_cast<int64_t>(platform::Utf8ToCp1251(kCyrillic).size()));
  // Next returns false past the only row, and Eof then holds.
  EXPECT_FALSE(q.Next());
  EXPECT_TRUE(q.Eof());
  tr.Commit();
}

TEST_F(FirebirdTest, TextBlobsAreWrittenAndReadWhole) {
  std::string big;
  while (big.size() < 150000) big += kCyrillic + " " + std::to_string(big.size()) + "\n";
  struct TCase {
    std::string name;
    std::function<void(platform::TFbParam&)> set;
    bool null;
    std::string expected;
  };
  // Cases: a BLOB much larger than one segment, an empty BLOB, a number bound to a text BLOB
  // (written as the decimal text "-42"), and NULL, which reads back as an empty string.
  const std::vector<TCase> cases = {
      {"large text over several segments", [&](platform::TFbParam& p) { p.SetString(big); }, false, big},
      {"empty text", [](platform::TFbParam& p) { p.SetString(""); }, false, ""},
      {"number into a text BLOB", [](platform::TFbParam& p) { p.SetInt64(-42); }, false, "-42"},
      {"null", [](platform::TFbParam& p) { p.SetNull(); }, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int id = NextId();
    TFbTransaction tr(*db_);
    tr.StartTransaction();
    TFbQuery insert(*db_, tr);
    insert.SetSQL("INSERT INTO R_TOVAR (ID, NOTE) VALUES (:ID, :NOTE)");
    insert.ParamByName("ID").SetInt64(id);
    c.set(insert.ParamByName("NOTE"));
    insert.ExecQuery();
    tr.Commit();
    tr.StartTransaction();
    TFbQuery q(*db_, tr);
    q.SetSQL("SELECT NOTE, CHAR_LENGTH(NOTE) FROM R_TOVAR WHERE ID = :ID");
    q.ParamByName("ID").SetInt64(id);
    q.ExecQuery();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.Field(0).IsNull(), c.null);
    EXPECT_EQ(q.Field(0).AsString(), c.expected);
    EXPECT_EQ(q.Field(0).AsRaw(), platform::Utf8ToCp1251(c.expected));
    if (!c.null) {
      // CHAR_LENGTH must equal the Windows-1251 byte count, one byte per character; NULL is
      // skipped because its length is NULL too.
      EXPECT_EQ(q.Field(1).AsInt64(), static_cast<int64_t>(platform::Utf8ToCp1251(c.expected).size()));
    }
    tr.Commit();
  }
}

TEST_F(FirebirdTest, RawModeRunsAStatementExactlyAsStored) {
  int id = NextId();
  // As a change log stores it: Windows-1251 bytes, colons inside a literal.
  std::string stored = platform::Utf8ToCp1251("INSERT INTO R_TOVAR (ID, NAME) VALUES ('" +
                                              std::to_string(id) + "', 'at 12:30 :NAME " + kCyrillic + "')");
  // stored holds Windows-1251 bytes with "12:30" and ":NAME" inside a literal, the way a change
  // log keeps a statement.
  TFbTransaction tr(*db_);
  tr.StartTransaction();
  {
    TFbQuery scanned(*db_, tr);
    // SetSQL takes UTF-8, so the stored bytes are converted back before scanning; even then
    // nothing inside the literal counts as a parameter.
    scanned.SetSQL(platform::Cp1251ToUtf8(stored));
    EXPECT_EQ(scanned.ParamCount(), 0u) << "literals are not scanned";
  }
  TFbQuery raw(*db_, tr);
  // SetRawSQL passes the bytes through unconverted and finds no parameters.
  raw.SetRawSQL(stored);
  EXPECT_EQ(raw.ParamCount(), 0u);
  raw.ExecQuery();
  EXPECT_EQ(raw.RowsAffected(), 1);
  tr.Commit();

  tr.StartTransaction();
  TFbQuery q(*db_, tr);
  q.SetSQL("SELECT NAME FROM R_TOVAR WHERE ID = :ID");
  q.ParamByName("ID").SetInt64(id);
  q.ExecQuery();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.Field(0).AsString(), "at 12:30 :NAME " + kCyrillic);
  tr.Commit();

  // PSQL with local variables runs raw: its ":X" is not a parameter.
  tr.StartTransaction();
  TFbQuery block(*db_, tr);
  // In the PSQL block ":X" is a local variable; raw mode leaves it to the server, so the block
  // returns 41 + 1 = 42.
  block.SetRawSQL(
      "EXECUTE BLOCK RETURNS (R INTEGER) AS DECLARE X INTEGER = 41; BEGIN R = :X + 1; SUSPEND; END");
  block.ExecQuery();
  ASSERT_FALSE(block.Eof());
  EXPECT_EQ(block.Field(0).AsInt64(), 42);
  tr.Commit();
}

TEST_F(FirebirdTest, LongStatementIsNotCutAtANulByte) {
  // Beyond 64 KiB the text travels NUL-terminated: one NUL inside would cut it short.
  std::string sql = "SELECT 1 FROM RDB$DATABASE /*" + std::string(70000, 'x') + "*/";
  // The text is 29 + 70000 + 2 = 70031 bytes, above the 65535 byte limit.
  TFbTransaction tr(*db_);
  tr.StartTransaction();
  TFbQuery q(*db_, tr);
  q.SetRawSQL(sql);
  q.ExecQuery();
  EXPECT_EQ(q.Field(0).AsInt64(), 1);
  // The query is closed before it gets new text and runs again.
  q.Close();
  // Puts a NUL at byte 35015, in the middle of the comment.
  sql[sql.size() / 2] = '\0';
  q.SetRawSQL(sql);
  try {
    q.ExecQuery();
    ADD_FAILURE() << "a statement with a NUL byte ran";
  } catch (const EFbError& e) {
    // The NUL is rejected with this message before anything is run.
    EXPECT_STREQ(e.what(), "Statement text longer than 65535 bytes contains a NUL byte");
  }
  tr.Commit();
}

struct TFieldCase {
  std::string expression;
  std::string text;
  // whole is the expected AsInt64 and real the expected AsDouble; when both are 0 the case is one
  // that is not read as a number.
  int64_t whole;
  double real;
};

TEST_F(FirebirdTest, FieldsReadAsTextNumbersAndNull) {
  // Traced: NUMERIC -0.50 gives -1 and DOUBLE 1.5 gives 2, so AsInt64 rounds half away from zero
  // rather than truncating; the VARCHAR " 15 " reads as 15 despite its spaces; CHAR(4) pads "ab"
  // with two spaces; the TIMESTAMP text keeps four fraction digits.
  const std::vector<TFieldCase> cases = {
      {"CAST(12.34 AS NUMERIC(15,3))", "12.340", 12, 12.34},
      {"CAST(-0.5 AS NUMERIC(9,2))", "-0.50", -1, -0.5},
      {"CAST(7 AS SMALLINT)", "7", 7, 7},
      {"CAST(9000000000 AS BIGINT)", "9000000000", 9000000000LL, 9e9},
      {"CAST(1.5 AS DOUBLE PRECISION)", "1.5", 2, 1.5},
      {"CAST(' 15 ' AS VARCHAR(10))", " 15 ", 15, 15},
      {"CAST('ab' AS CHAR(4))", "ab  ", 0, 0},
      {"DATE '2024-02-29'", "2024-02-29", 0, 0},
      {"CAST('2024-02-29 13:04:05.1230' AS TIMESTAMP)", "2024-02-29 13:04:05.1230", 0, 0},
      {"TRUE", "TRUE", 1, 1},
  };
  TFbTransaction tr(*db_);
  tr.StartTransaction();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    TFbQuery q(*db_, tr);
    q.SetSQL("SELECT " + c.expression + " AS V FROM RDB$DATABASE");
    q.ExecQuery();
    ASSERT_FALSE(q.Eof());
    const auto& f = q.FieldByName("V");
    EXPECT_FALSE(f.IsNull());
    EXPECT_EQ(f.AsString(), c.text);
    bool numeric = c.whole != 0 || c.real != 0;
    if (numeric) {
      EXPECT_EQ(f.AsInt64(), c.whole);
      EXPECT_DOUBLE_EQ(f.AsDouble(), c.real);
    } else if (c.text != "ab  ") {
      EXPECT_THROW(f.AsInt64(), EFbError);
    }
  }
  TFbQuery q(*db_, tr);
  q.SetSQL("SELECT NULL AS N, CAST(NULL AS INTEGER) AS I FROM RDB$DATABASE");
  q.ExecQuery();
  EXPECT_TRUE(q.FieldByName("N").IsNull());
  EXPECT_TRUE(q.FieldByName("I").IsNull());
  // A NULL field reads as "" and as 0 rather than throwing.
  EXPECT_EQ(q.FieldByName("I").AsString(), "");
  EXPECT_EQ(q.FieldByName("I").AsInt64(), 0);
  // An unknown field name throws.
  EXPECT_THROW(q.FieldByName("MISSING"), EFbError);
  tr.Commit();
}

TEST_F(FirebirdTest, TransactionParamTextsBuildTheirBlocks) {
  struct TCase {
    std::string text;
    std::string tpb;
  };
  // Traced: "" gives an empty block. Names may omit the isc_tpb_ prefix, be split by commas,
  // spaces or newlines, and be in any case, and each block starts with isc_tpb_version3.
  // lock_timeout=5 becomes the tag, the length byte 4 and the value in four little-endian bytes:
  // 5, 0, 0, 0.
  const std::vector<TCase> cases = {
      {"", ""},
      {"isc_tpb_concurrency,isc_tpb_nowait,isc_tpb_write",
       std::string{isc_tpb_version3, isc_tpb_concurrency, isc_tpb_nowait, isc_tpb_write}},
      {"read_committed rec_version\nnowait, READ",
       std::string{isc_tpb_version3, isc_tpb_read_committed, isc_tpb_rec_version, isc_tpb_nowait,
                   isc_tpb_read}},
      {"isc_tpb_lock_timeout=5", std::string{isc_tpb_version3, isc_tpb_lock_timeout, 4, 5, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(TFbTransaction::BuildTpb(c.text), c.tpb) << c.text;
  // Both an unknown name and a value that is not a number throw EFbError.
  EXPECT_THROW(TFbTransaction::BuildTpb("isc_tpb_concurrency,isc_tpb_sometimes"), EFbError);
  EXPECT_THROW(TFbTransaction::BuildTpb("lock_timeout=soon"), EFbError);
}

TEST_F(FirebirdTest, NoWaitSnapshotTransactionsConflictAtOnce) {
  const std::string params = "isc_tpb_concurrency,isc_tpb_nowait,isc_tpb_write";
  int id = NextId();
  fbtest::RunSql(*db_, "INSERT INTO R_TOVAR (ID, NAME) VALUES (" + std::to_string(id) + ", 'a')");
  auto other = fbtest::Connect(shared_);
  // Two attachments with the same nowait snapshot settings, so their writes to one row conflict.
  TFbTransaction first(*db_, params), second(*other, params);
  EXPECT_EQ(first.Params(), params);
  first.StartTransaction();
  second.StartTransaction();
  EXPECT_TRUE(first.InTransaction());
  // Starting a transaction that is already active throws.
  EXPECT_THROW(first.StartTransaction(), EFbError);

  TFbQuery update1(*db_, first), update2(*other, second);
  update1.SetSQL("UPDATE R_TOVAR SET NAME = 'b' WHERE ID = :ID");
  update1.ParamByName("ID").SetInt64(id);
  update1.ExecQuery();
  EXPECT_EQ(update1.RowsAffected(), 1);
  update2.SetSQL("UPDATE R_TOVAR SET NAME = 'c' WHERE ID = :ID");
  update2.ParamByName("ID").SetInt64(id);
  try {
    // With nowait, the second writer gets the conflict at once instead of waiting for the first
    // transaction to end.
    update2.ExecQuery();
    FAIL() << "the second update did not conflict";
  } catch (const EFbError& e) {
    EXPECT_NE(e.Message().find("update conflicts with concurrent update"), std::string::npos) << e.Message();
    EXPECT_NE(e.SqlCode(), 0);
  }
  second.Rollback();
  EXPECT_FALSE(second.InTransaction());
  // Rolling back when no transaction is active throws.
  EXPECT_THROW(second.Rollback(), EFbError);
  first.Commit();
  // Only the first transaction's update is kept.
  EXPECT_EQ(fbtest::QueryValue(shared_, "SELECT NAME FROM R_TOVAR WHERE ID = " + std::to_string(id)), "b");
}

TEST_F(FirebirdTest, TransactionScopeRollsBackUnlessCommittedAndReadRowsEndsItsTransaction) {
  const int kept = NextId(), dropped = NextId();
  TFbTransaction tr(*db_);
  TFbQuery insert(*db_, tr);
  insert.SetSQL("INSERT INTO R_TOVAR (ID, NAME) VALUES (:ID, 'scope')");
  {
    // The scope starts tr; Commit inside it keeps the kept row.
    TFbTransactionScope scope(tr);
    insert.ParamByName("ID").SetInt64(kept);
    insert.ExecQuery();
    scope.Commit();
  }
  try {
    // The exception leaves this scope uncommitted, so its destructor rolls back, the dropped row
    // is never stored and tr ends inactive.
    TFbTransactionScope scope(tr);
    insert.ParamByName("ID").SetInt64(dropped);
    insert.ExecQuery();
    throw std::runtime_error("a later step failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(tr.InTransaction());

  TFbQuery read(*db_, tr);
  read.SetSQL("SELECT ID FROM R_TOVAR WHERE ID IN (:KEPT, :DROPPED) ORDER BY ID");
  read.ParamByName("KEPT").SetInt64(kept);
  read.ParamByName("DROPPED").SetInt64(dropped);
  std::vector<int64_t> ids;
  // tr is inactive both before and after ReadRows, so ReadRows opens the transaction and ends it
  // around the rows itself.
  read.ReadRows([&](const TFbQuery& row) { ids.push_back(row.Field(0).AsInt64()); });
  EXPECT_EQ(ids, std::vector<int64_t>{kept});
  EXPECT_FALSE(tr.InTransaction());
  // A row the caller refuses ends the read and its transaction; the error reaches the caller.
  EXPECT_THROW(read.ReadRows([](const TFbQuery&) { throw EFbError("row refused"); }), EFbError);
  // The exception thrown by the callback still leaves tr inactive.
  EXPECT_FALSE(tr.InTransaction());
  ids.clear();
  // After the refused read, the same query reads again from the start.
  read.ReadRows([&](const TFbQuery& row) { ids.push_back(row.Field(0).AsInt64()); });
  EXPECT_EQ(ids, std::vector<int64_t>{kept});
}

TEST_F(FirebirdTest, TransactionScopeOnALostAttachmentOnlyForgetsTheTransaction) {
  auto db = fbtest::Connect(shared_);
  TFbTransaction tr(*db);
  std::string attachment;
  {
    TFbTransactionScope scope(tr);
    TFbQuery query(*db, tr);
    query.SetSQL("SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
    query.ExecQuery();
    // The attachment's id, used below to find its transaction in MON$TRANSACTIONS from another
    // connection.
    attachment = query.Field(0).AsString();
    // The scope's destructor then runs on an attachment the client treats as lost.
    db->SimulateLoss();
  }
  EXPECT_FALSE(tr.InTransaction());
  // No rollback reached the server (on a really lost attachment it may never
  // return): the transaction is still open there.
  EXPECT_EQ(fbtest::QueryValue(shared_, "SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$ATTACHMENT_ID = " +
                                            attachment),
            "1");
  // Disconnecting after the loss does not throw.
  EXPECT_NO_THROW(db->Disconnect());
}


TEST_F(FirebirdTest, SqlErrorsCarryFirebirdsMessageAndCodes) {
  TFbTransaction tr(*db_);
  tr.StartTransaction();
  TFbQuery q(*db_, tr);
  q.SetSQL("SELECT * FROM NO_SUCH_TABLE");
  try {
    q.ExecQuery();
    FAIL() << "no error";
  } catch (const EFbError& e) {
    EXPECT_NE(e.Message().find("Table unknown"), std::string::npos) << e.Message();
    EXPECT_NE(e.Message().find("NO_SUCH_TABLE"), std::string::npos) << e.Message();
    // SQLCODE -204 is Firebird's code for an unknown name such as this table; the GDS code is the
    // general isc_dsql_error.
    EXPECT_EQ(e.SqlCode(), -204);
    EXPECT_EQ(e.GdsCode(), isc_dsql_error);
    EXPECT_FALSE(e.ConnectionLost());
  }
  // A statement error leaves the connection in use.
  EXPECT_TRUE(db_->Connected());
  tr.Rollback();
  TFbQuery noTransaction(*db_, tr);
  noTransaction.SetSQL("SELECT 1 FROM RDB$DATABASE");
  // A query whose transaction has been rolled back refuses to run.
  EXPECT_THROW(noTransaction.ExecQuery(), EFbError);
}

TEST_F(FirebirdTest, ShutDownDatabaseIsSeenAsALostConnection) {
  fbtest::TDatabaseCleanup cleanup;
  std::string dsn = cleanup.Add(fbtest::CreateEmptyDatabase("shut"));
  auto db = fbtest::Connect(dsn);
  db->Ping();
  // The database is shut down from another connection while this attachment is still open.
  fbtest::ShutDownDatabase(dsn);
  TFbTransaction tr(*db);
  try {
    tr.StartTransaction();
    TFbQuery q(*db, tr);
    q.SetSQL("SELECT 1 FROM RDB$DATABASE");
    q.ExecQuery();
    FAIL() << "the shut-down database answered";
  } catch (const EFbError& e) {
    // ConnectionLost tells the shutdown apart from an ordinary statement error.
    EXPECT_TRUE(e.ConnectionLost()) << e.Message();
  }
  // After the loss the object counts as disconnected, Ping throws, and Disconnect still succeeds.
  EXPECT_FALSE(db->Connected());
  EXPECT_THROW(db->Ping(), EFbError);
  EXPECT_NO_THROW(db->Disconnect());
  fbtest::BringOnline(dsn);
  // Once the database is back online, the same object connects again.
  db->Connect();
  EXPECT_NO_THROW(db->Ping());
}

// ---------------------------------------------------------------- events

struct TAlert {
  std::string name;
  int count;
  // The thread the handler ran on, compared with the test's own thread.
  std::thread::id thread;
};

class TAlertLog {
 public:
  TFbEventAlerter::TEventHandler Handler(bool cancelOnFirst = false) {
    // When cancelOnFirst is set, every call sets cancel, so the first alert stops the alerter;
    // lock_ guards alerts_ because the log can be read from another thread.
    return [this, cancelOnFirst](const std::string& name, int count, bool& cancel) {
      std::lock_guard<std::mutex> guard(lock_);
      alerts_.push_back({name, count, std::this_thread::get_id()});
      if (cancelOnFirst) cancel = true;
    };
  }
  size_t Size() {
    std::lock_guard<std::mutex> guard(lock_);
    return alerts_.size();
  }
  TAlert At(size_t i) {
    std::lock_guard<std::mutex> guard(lock_);
    // at throws std::out_of_range when fewer than i + 1 alerts have arrived.
    return alerts_.at(i);
  }

 private:
  std::mutex lock_;
  std::vector<TAlert> alerts_;
};

// Posts "replicate" n times in one transaction by logging n statements.
void LogStatements(TFbDatabase& db, int n, bool commit = true) {
  TFbTransaction tr(db);
  tr.StartTransaction();
  TFbQuery q(db, tr);
  q.SetSQL("INSERT INTO RPL_LOG (RPL_SQL) VALUES (:SQL)");
  for (int i = 0; i < n; ++i) {
    q.ParamByName("SQL").SetString("SELECT " + std::to_string(i) + " FROM RDB$DATABASE");
    q.ExecQuery();
  }
  // Rolling back instead of committing shows that posts from an uncommitted transaction are never
  // delivered.
  if (commit)
    tr.Commit();
  else
    tr.Rollback();
}

TEST_F(FirebirdTest, EventsAreCountedPerTransactionAndDeliveredThroughTheHandOverQueue) {
  auto poster = fbtest::Connect(shared_);
  // A listener that was there first, so the server already holds counts for
  // the event when the alerter under test registers: its baseline is not 0.
  TAlertLog earlyLog;
  auto early = fbtest::Connect(shared_);
  TFbEventAlerter earlyAlerter(*early, {"replicate"}, earlyLog.Handler());
  earlyAlerter.RegisterEvents();
  LogStatements(*poster, 2);
  ASSERT_TRUE(PumpUntil([&] { return earlyLog.Size() == 1; }));
  // Two posts in one transaction reach the listener as a single alert with the count 2.
  EXPECT_EQ(earlyLog.At(0).count, 2);

  TAlertLog log;
  // One alerter registered for two event names on the fixture's connection.
  TFbEventAlerter alerter(*db_, {"replicate", "other"}, log.Handler());
  alerter.RegisterEvents();
  EXPECT_TRUE(alerter.Registered());

  // Three posts in one transaction: one alert with the count 3.
  LogStatements(*poster, 3);
  ASSERT_TRUE(PumpUntil([&] { return log.Size() >= 1; }));
  EXPECT_EQ(log.At(0).name, "replicate");
  // The count is taken relative to the registration's baseline: if the server's count for the
  // event was 2 at registration and 5 later, the alert reports 3.
  EXPECT_EQ(log.At(0).count, 3) << "the baseline's earlier posts must not be counted";
  EXPECT_EQ(log.At(0).thread, std::this_thread::get_id()) << "handler runs on the thread draining the queue";

  // A rolled-back transaction posts nothing: the next alert counts only the
  // committed post that follows it. It also shows the registration renewed.
  LogStatements(*poster, 4, false);
  // The four rolled-back posts add nothing, so the next alert counts only this single committed
  // post.
  LogStatements(*poster, 1);
  ASSERT_TRUE(PumpUntil([&] { return log.Size() >= 2; }));
  EXPECT_EQ(log.At(1).name, "replicate");
  EXPECT_EQ(log.At(1).count, 1);

  // Another event name of the same registration.
  fbtest::RunSql(*poster,
                 "SET TERM ^ ;\nEXECUTE BLOCK AS BEGIN POST_EVENT 'other'; POST_EVENT 'other'; END^");
  // The block posts 'other' twice in one transaction, so one alert with the count 2 follows.
  ASSERT_TRUE(PumpUntil([&] { return log.Size() >= 3; }));
  EXPECT_EQ(log.At(2).name, "other");
  EXPECT_EQ(log.At(2).count, 2);
  // Delivered counts the alerts passed to the handler: three so far.
  EXPECT_EQ(alerter.Delivered(), 3u);

  // Cancelled: posts are no longer reported, while the early listener still
  // hears them.
  alerter.UnRegisterEvents();
  // After UnRegisterEvents, the early listener hearing the next post shows the post happened while
  // this alerter stayed silent.
  EXPECT_FALSE(alerter.Registered());
  size_t earlyBefore = earlyLog.Size();
  LogStatements(*poster, 1);
  ASSERT_TRUE(PumpUntil([&] { return earlyLog.Size() > earlyBefore; }));
  // Gives a late alert 300 ms to arrive before asserting that none came.
  PumpFor(300);
  EXPECT_EQ(log.Size(), 3u);

  // Registering again starts with a fresh baseline.
  alerter.RegisterEvents();
  // After registering again, the baseline is the current count, so two posts give an alert with
  // the count 2.
  LogStatements(*poster, 2);
  ASSERT_TRUE(PumpUntil([&] { return log.Size() >= 4; }));
  EXPECT_EQ(log.At(3).count, 2);
}

TEST_F(FirebirdTest, HandlerCanCancelAlerts) {
  auto poster = fbtest::Connect(shared_);
  TAlertLog log, witnessLog;
  // The handler cancels on its first alert; the witness on another connection shows that later
  // posts really happen.
  TFbEventAlerter alerter(*db_, {"replicate"}, log.Handler(true));
  auto witnessDb = fbtest::Connect(shared_);
  TFbEventAlerter witness(*witnessDb, {"replicate"}, witnessLog.Handler());
  alerter.RegisterEvents();
  witness.RegisterEvents();
  LogStatements(*poster, 1);
  ASSERT_TRUE(PumpUntil([&] { return log.Size() == 1 && witnessLog.Size() == 1; }));
  // Registered turns false after the cancelled delivery, so it is waited for as well.
  EXPECT_TRUE(PumpUntil([&] { return !alerter.Registered(); }));
  LogStatements(*poster, 1);
  ASSERT_TRUE(PumpUntil([&] { return witnessLog.Size() == 2; }));
  PumpFor(300);
  EXPECT_EQ(log.Size(), 1u);
}

TEST_F(FirebirdTest, AlerterNeedsAConnection) {
  TFbDatabase db;
  TAlertLog log;
  TFbEventAlerter alerter(db, {"replicate"}, log.Handler());
  EXPECT_THROW(alerter.RegisterEvents(), EFbError);
  EXPECT_FALSE(alerter.Registered());
  // Constructing an alerter with no event names throws at once.
  EXPECT_THROW(TFbEventAlerter(db, {}, log.Handler()), EFbError);
}

// ---------------------------------------------------------------- the contract

class ReplicationContractTest : public FirebirdTest {};

TEST_F(ReplicationContractTest, LoggedChangesReplayOnAReceiverWithoutBeingLoggedAgain) {
  fbtest::TDatabaseCleanup cleanup;
  std::string sender = cleanup.Add(fbtest::CreateSender());
  std::string receiver = cleanup.Add(fbtest::CreateReceiver());
  fbtest::InstallLogging(sender);
  fbtest::InstallLogging(receiver);
  // Registering the receiver adds a row to RPL_DATABASES with LAST_ID 0.
  fbtest::RegisterReceivers(sender, fbtest::ReceiverEntries({receiver}));
  EXPECT_EQ(fbtest::QueryRows(sender, "SELECT ID, ALIAS, DBNAME, LAST_ID FROM RPL_DATABASES"),
            (std::vector<std::vector<std::string>>{{"1", "receiver1", receiver, "0"}}));

  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE, NAME, PRICE, NOTE) VALUES (1, 'A-1', '" + kCyrillic +
                             " it''s 12:30', 10.5, 'примітка');"
                             "INSERT INTO R_TOVAR (ID, CODE, NAME) VALUES (2, 'A-2', NULL);"
                             "UPDATE R_TOVAR SET PRICE = 11.25, NAME = 'Хліб :NAME' WHERE ID = 2;"
                             "INSERT INTO R_TOVAR (ID, CODE) VALUES (3, 'gone');"
                             "DELETE FROM R_TOVAR WHERE ID = 3;");
  auto log = fbtest::QueryRows(sender, "SELECT ID FROM RPL_LOG ORDER BY ID");
  // Five statements, two inserts, an update, an insert and a delete, give one log row each; the
  // texts include a doubled quote and colon-names.
  ASSERT_EQ(log.size(), 5u);

  // Replay each row as the executors do: its own transaction, marked as a
  // replay, the statement's bytes as stored.
  auto senderDb = fbtest::Connect(sender);
  // The replay transaction uses nowait snapshot settings.
  auto receiverDb = fbtest::Connect(receiver);
  TFbTransaction readTr(*senderDb), applyTr(*receiverDb, "isc_tpb_concurrency,isc_tpb_nowait,isc_tpb_write");
  readTr.StartTransaction();
  TFbQuery read(*senderDb, readTr);
  read.SetSQL("SELECT ID, RPL_SQL FROM RPL_LOG WHERE ID > :LAST_ID ORDER BY ID");
  read.ParamByName("LAST_ID").SetInt64(0);
  read.ExecQuery();
  int applied = 0;
  for (; !read.Eof(); read.Next()) {
    applyTr.StartTransaction();
    TFbQuery apply(*receiverDb, applyTr);
    // The mark is set in the same transaction as the replayed statement, so the receiver's trigger
    // does not log that statement.
    apply.SetSQL("EXECUTE PROCEDURE set_replicating_now('1')");
    apply.ExecQuery();
    // AsRaw hands the stored Windows-1251 bytes to SetRawSQL unchanged, so colons in the data are
    // not taken as parameters.
    apply.SetRawSQL(read.FieldByName("RPL_SQL").AsRaw());
    apply.ExecQuery();
    // Each log row is applied and committed in its own transaction.
    applyTr.Commit();
    ++applied;
  }
  readTr.Commit();
  EXPECT_EQ(applied, 5);

  const std::string table = "SELECT ID, CODE, NAME, PRICE, NOTE FROM R_TOVAR ORDER BY ID";
  EXPECT_EQ(fbtest::QueryRows(receiver, table), fbtest::QueryRows(sender, table));
  EXPECT_EQ(fbtest::QueryValue(receiver, "SELECT NAME FROM R_TOVAR WHERE ID = 1"), kCyrillic + " it's 12:30");
  EXPECT_EQ(fbtest::QueryValue(receiver, "SELECT COUNT(*) FROM RPL_LOG"), "0")
      << "a replay is not logged again";

  // Without the replay mark the receiver's own trigger logs its changes.
  fbtest::RunSql(receiver, "UPDATE R_TOVAR SET CODE = 'local' WHERE ID = 1");
  // The trigger writes every column, with double-quoted names, values quoted as text and PRICE
  // with two decimals, so 10.5 is logged as '10.50'.
  EXPECT_EQ(fbtest::QueryValue(receiver, "SELECT RPL_SQL FROM RPL_LOG"),
            "UPDATE \"R_TOVAR\" SET \"ID\" = '1', \"CODE\" = 'local', \"NAME\" = '" + kCyrillic +
                " it''s 12:30', \"PRICE\" = '10.50', \"NOTE\" = 'примітка' WHERE \"ID\" = '1'");
}

TEST_F(ReplicationContractTest, InstallSkipsMissingTablesAndLogsOnlyChangedFieldsWhenAsked) {
  fbtest::TDatabaseCleanup cleanup;
  std::string db = cleanup.Add(fbtest::CreateSender());
  // r_tovar is logged with RPL_ALLFIELDS 0; out_check is listed but is one of the missing tables
  // the test expects RPL_INSTALL to skip.
  fbtest::RunSql(
      db,
      "INSERT INTO RPL_TABLES (TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER) VALUES ('r_tovar', 0, 0);"
      "INSERT INTO RPL_TABLES (TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER) VALUES ('out_check', 1, 1);"
      "EXECUTE PROCEDURE RPL_INSTALL;");
  fbtest::RunSql(db,
                 "INSERT INTO R_TOVAR (ID, NAME, PRICE) VALUES (5, 'x', 1);"
                 "UPDATE R_TOVAR SET PRICE = 2 WHERE ID = 5;"
                 "UPDATE R_TOVAR SET PRICE = 2 WHERE ID = 5;");
  // The insert logs every column, NULLs included; the first update logs only PRICE, and the
  // second, identical update changes nothing, so it logs no row.
  EXPECT_EQ(fbtest::QueryRows(db, "SELECT RPL_SQL FROM RPL_LOG ORDER BY ID"),
            (std::vector<std::vector<std::string>>{
                {"INSERT INTO \"R_TOVAR\" (\"ID\", \"CODE\", \"NAME\", \"PRICE\", \"NOTE\") VALUES ('5', "
                 "NULL, 'x', "
                 "'1.00', NULL)"},
                {"UPDATE \"R_TOVAR\" SET \"PRICE\" = '2.00' WHERE \"ID\" = '5'"}}));
  // Installing again replaces the trigger instead of adding a second one.
  fbtest::RunSql(db, "EXECUTE PROCEDURE RPL_INSTALL");
  // Exactly one trigger named with the RPL$ prefix after a second install.
  EXPECT_EQ(
      fbtest::QueryValue(db, "SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME STARTING WITH 'RPL$'"),
      "1");
}

TEST_F(ReplicationContractTest, SetReplicatingNowMarksOnlyItsOwnTransaction) {
  TFbTransaction tr(*db_);
  tr.StartTransaction();
  TFbQuery q(*db_, tr);
  q.SetSQL("EXECUTE PROCEDURE SET_REPLICATING_NOW('1')");
  q.ExecQuery();
  // RDB$GET_CONTEXT with USER_TRANSACTION reads a variable that belongs to the current transaction
  // only.
  q.SetSQL("SELECT RDB$GET_CONTEXT('USER_TRANSACTION', 'RPL_REPLICATING_NOW') FROM RDB$DATABASE");
  q.ExecQuery();
  EXPECT_EQ(q.Field(0).AsString(), "1");
  tr.Commit();
  tr.StartTransaction();
  // The same query in a new transaction finds the variable unset, so the field is NULL.
  q.ExecQuery();
  EXPECT_TRUE(q.Field(0).IsNull());
  tr.Commit();
}

}  // namespace

}  // namespace tervik
