#pragma once
// Helpers for tests that run against this checkout's Firebird test server
// (scripts/firebird-test-server start): where the server is, fresh sender and
// receiver databases with the replication contract, and short ways to run SQL.
//
// The server's port and database folder are read from the state file the
// script writes (FB_INSTANCE/server.state, FB_INSTANCE defaulting to .firebird
// in the checkout). Settings: FB_TEST_DIR (folder of the test databases,
// instead of the server's own), FB_TEST_PASSWORD (SYSDBA password, default
// "masterkey").

#include <memory>
#include <string>
#include <vector>

#include "platform/firebird.h"

namespace tervik {

namespace fbtest {

std::string TestDir();
std::string TestUser();  // "SYSDBA"
std::string TestPassword();

// Empty when a login to the server's service manager works; otherwise a
// message saying what failed and how to start the server.
std::string ServerProblem();

// tervik.yaml for a process test: the API on port from 127.0.0.1 only, the
// sender at dsn with the test server's user, and the retry interval.
std::string TervikConfigText(int port, const std::string& dsn, int retryInterval);

// Runs scripts/firebird-test-server with the command ("stop", "start");
// returns the script's exit status.
int FirebirdServer(const std::string& command);
// Starts the server again whatever a test's outcome, for the tests after it.
struct TServerBack {
  ~TServerBack() { FirebirdServer("start"); }
};

// "localhost/PORT:", the server part of a connection string.
std::string ServerAddress();
// ServerAddress() + path.
std::string Dsn(const std::string& path);
// A path in TestDir() that no other test (or test process) uses.
std::string UniqueDatabasePath(const std::string& tag);

// Creates a WIN1251 database with the replication contract and the business
// tables (scripts/sql/contract.sql, business.sql); returns its connection string.
std::string CreateContractDatabase(const std::string& tag);
std::string CreateSender();
std::string CreateReceiver();
// An empty WIN1251 database; returns its connection string.
std::string CreateEmptyDatabase(const std::string& tag);
// Drops a database, ignoring one that is already gone.
void DropDatabase(const std::string& dsn);

// Attached as SYSDBA with lc_ctype WIN1251.
std::unique_ptr<platform::TFbDatabase> Connect(const std::string& dsn);

// Runs SQL given in UTF-8: one statement, or a script of statements ended by
// ";" with SET TERM blocks as isql reads them. Each statement runs in a
// transaction of its own, committed at once; COMMIT statements are skipped.
// Statements run as written (":name" is not a parameter here).
void RunSql(const std::string& dsn, const std::string& sql);
void RunSql(platform::TFbDatabase& db, const std::string& sql);
void RunSqlFile(platform::TFbDatabase& db, const std::string& path);
// The statements of a script, as RunSql splits it.
std::vector<std::string> SplitSqlScript(const std::string& script);

// Every row of a query, each column as AsString (NULL as "<null>"), in a
// transaction with the given parameters (the server's defaults when empty).
std::vector<std::vector<std::string>> QueryRows(const std::string& dsn, const std::string& sql,
                                                const std::string& transactionParams = "");
// The first column of the first row; raises when there is no row.
std::string QueryValue(const std::string& dsn, const std::string& sql, const std::string& transactionParams = "");
// Transaction parameters for a read that passes rows of a transaction in
// limbo (it sees their last committed versions) instead of failing on them.
const char* const kPastLimbo = "read_committed rec_version read nowait ignore_limbo";

struct TReceiverEntry {
  int ID;
  std::string Alias;
  std::string Dsn;
  int LastID = 0;
};
// Lists the receivers in the sender's RPL_DATABASES (SYSDBA and the test password).
void RegisterReceivers(const std::string& senderDsn, const std::vector<TReceiverEntry>& receivers);
// Entries for receivers 1..N with the aliases "receiver1", ...
std::vector<TReceiverEntry> ReceiverEntries(const std::vector<std::string>& receiverDsns);

// Lists the tables in RPL_TABLES (RPL_ALLFIELDS 1) and runs RPL_INSTALL.
void InstallLogging(const std::string& dsn, const std::vector<std::string>& tables = {"r_tovar"});

// Takes a database away from every attachment (gfix -shut full -force 0) or
// brings it back (gfix -online normal).
void ShutDownDatabase(const std::string& dsn);
void BringOnline(const std::string& dsn);

// The id of a transaction over two databases on each of them, first first.
std::vector<int64_t> TransactionIDs(platform::TFbDatabase& first, platform::TFbDatabase& second,
                                    platform::TFbTransaction& tr);

// Drops the databases it was given when it goes out of scope.
class TDatabaseCleanup {
 public:
  TDatabaseCleanup() = default;
  ~TDatabaseCleanup();
  TDatabaseCleanup(const TDatabaseCleanup&) = delete;
  TDatabaseCleanup& operator=(const TDatabaseCleanup&) = delete;
  // Returns the connection string it was given.
  std::string Add(const std::string& dsn);

 private:
  std::vector<std::string> dsns_;
};

}  // namespace fbtest

}  // namespace tervik
