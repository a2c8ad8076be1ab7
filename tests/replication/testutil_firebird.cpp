/*
 * Helpers for replication tests that find this checkout's Firebird test server, make and drop
 * uniquely named WIN1251 databases, and run SQL against them. Server settings come from
 * environment variables or the server.state file, which is read again on every call. SQL text goes
 * from RunSqlFile or RunSql through SplitSqlScript, then runs one statement per transaction after
 * conversion from UTF-8 to cp1251. The receiver and logging helpers fill the replication tables of
 * a database that CreateContractDatabase has prepared. Shutdown and return to online run gfix as a
 * child process.
 */
#include "testutil_firebird.h"

#include <ibase.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/cp1251.h"
#include "platform/folders.h"

// The parent's environment, copied by RunProgram so the child keeps PATH and the other variables.
extern char** environ;

namespace tervik {

namespace fbtest {

namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string SettingOr(const char* name, const std::string& fallback) {
  const char* value = getenv(name);
  return value && *value ? value : fallback;
}

// The SQL files live in the repository beside the scripts that use them.
std::string SqlFolder() {
  // Built from the compile-time path of this source, so tests/replication/../../scripts/sql
  // normalizes to scripts/sql in the source tree.
  return (std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "scripts" / "sql").lexically_normal();
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string Trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  // Text that is all whitespace, or empty, gives "".
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

// The text with its comments removed, to tell an empty statement.
std::string WithoutComments(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "--") == 0) {
      size_t eol = text.find('\n', i);
      i = eol == std::string::npos ? text.size() : eol;
    } else if (text.compare(i, 2, "/*") == 0) {
      size_t close = text.find("*/", i + 2);
      i = close == std::string::npos ? text.size() : close + 2;
    } else {
      out += text[i++];
    }
  }
  return out;
}

void RunProgram(const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // The credentials reach the child through ISC_USER and ISC_PASSWORD, after the inherited
  // variables, so gfix needs no login arguments.
  env.push_back("ISC_USER=" + TestUser());
  env.push_back("ISC_PASSWORD=" + TestPassword());
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for args[0], so "gfix" must be on it.
  if (posix_spawnp(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A crash by signal or a non-zero exit throws, naming the last argument, which is the dsn for
  // gfix.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args[0] + " failed for " + args.back());
}

// This checkout's Firebird server, as scripts/firebird-test-server records it:
// "key=value" lines in FB_INSTANCE/server.state (FB_INSTANCE defaults to
// .firebird in the checkout). Empty when there is no such key or file.
std::string ServerSetting(const std::string& key) {
  const std::string path = SettingOr("FB_INSTANCE", SOURCE_DIR "/.firebird") + "/server.state";
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

const char* const kStartHint = "Start it with: bash scripts/firebird-test-server start";

}  // namespace

// FB_TEST_DIR takes precedence over the server's own databases folder.
std::string TestDir() {
  const char* value = getenv("FB_TEST_DIR");
  if (value && *value) return value;
  return ServerSetting("databases");
}

std::string ServerAddress() {
  // Port 3051 gives "localhost/3051:"; with no state file the result is "localhost/:".
  return "localhost/" + ServerSetting("port") + ":";
}
std::string TestUser() {
  return "SYSDBA";
}
std::string TestPassword() {
  return SettingOr("FB_TEST_PASSWORD", "masterkey");
}

std::string TervikConfigText(int port, const std::string& dsn, int retryInterval) {
  // Two-space indentation nests port, whitelist and logfile under main, and the credentials under
  // database.
  return "main:\n  port: " + std::to_string(port) +
         "\n  whitelist: '127.0.0.1'\n  logfile: 'tervik.log'\n"
         "database:\n  dsn: '" + dsn + "'\n  user: '" + TestUser() + "'\n  password: '" + TestPassword() +
         "'\n  retryinterval: " + std::to_string(retryInterval) + "\n";
}

int FirebirdServer(const std::string& command) {
  const std::string line =
      "bash '" SOURCE_DIR "/scripts/firebird-test-server' " + command + " >/dev/null 2>&1";
  // The value is system()'s wait status, which is zero when the script exited with 0.
  return system(line.c_str());
}

std::string ServerProblem() {
  std::string spb;
  // The service parameter block starts with two version bytes, then holds each item as its code, a
  // one-byte length and the bytes.
  spb += static_cast<char>(isc_spb_version);
  spb += static_cast<char>(isc_spb_current_version);
  for (auto [code, value] : {std::pair<char, std::string>(isc_spb_user_name, TestUser()),
                             std::pair<char, std::string>(isc_spb_password, TestPassword())}) {
    spb += code;
    spb += static_cast<char>(value.size());
    spb += value;
  }
  ISC_STATUS_ARRAY status;
  isc_svc_handle service = 0;
  // Checked before any attach, so an unset-up checkout gets a setup message instead of a network
  // error.
  if (ServerSetting("port").empty()) {
    std::string message = "No Firebird test server is set up for this checkout (no port in ";
    message += SettingOr("FB_INSTANCE", SOURCE_DIR "/.firebird");
    message += "/server.state).\n";
    return message + kStartHint;
  }
  std::string name = ServerAddress() + "service_mgr";
  if (isc_service_attach(status, 0, name.c_str(), &service, static_cast<unsigned short>(spb.size()),
                         spb.data())) {
    char text[512];
    const ISC_STATUS* p = status;
    std::string reason;
    // fb_interpret advances p through the status vector and returns one message per call; the
    // messages are joined with spaces.
    while (fb_interpret(text, sizeof text, &p) > 0) {
      if (!reason.empty()) reason += ' ';
      reason += text;
    }
    std::string message = "The Firebird test server is not reachable (" + name +
                          " as SYSDBA with FB_TEST_PASSWORD): ";
    message += reason;
    message += "\n";
    return message + kStartHint;
  }
  // The attach was only a probe of reachability and credentials.
  isc_service_detach(status, &service);
  // TestDir() is empty when neither FB_TEST_DIR nor a "databases" line exists, and that path fails
  // this test too.
  if (!platform::DirectoryExists(TestDir())) {
    std::string message = "The test database folder ";
    message += TestDir();
    message += " (FB_TEST_DIR) does not exist. ";
    return message + kStartHint;
  }
  return "";
}

std::string Dsn(const std::string& path) {
  return ServerAddress() + path;
}

std::string UniqueDatabasePath(const std::string& tag) {
  // The counter separates calls in one process and the pid separates processes. The random salt,
  // drawn once per process, separates runs that reuse a pid. For example, tag "sender", pid 4242,
  // salt 123 and the third call give sender-4242-123-3.fdb.
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return platform::JoinPath(TestDir(), tag + "-" + std::to_string(getpid()) + "-" +
                                           std::to_string(salt % 100000) + "-" + std::to_string(++counter) +
                                           ".fdb");
}

std::string CreateEmptyDatabase(const std::string& tag) {
  std::string dsn = Dsn(UniqueDatabasePath(tag));
  // The default character set matches the WIN1251 lc_ctype that Connect uses.
  platform::TFbDatabase::CreateDatabase(dsn, TestUser(), TestPassword(), "WIN1251");
  return dsn;
}

std::string CreateContractDatabase(const std::string& tag) {
  std::string dsn = CreateEmptyDatabase(tag);
  auto db = Connect(dsn);
  // business.sql runs after contract.sql, on the same attachment.
  RunSqlFile(*db, SqlFolder() + "/contract.sql");
  RunSqlFile(*db, SqlFolder() + "/business.sql");
  return dsn;
}

std::string CreateSender() {
  return CreateContractDatabase("sender");
}
std::string CreateReceiver() {
  return CreateContractDatabase("receiver");
}

void DropDatabase(const std::string& dsn) {
  platform::TFbDatabase db;
  db.SetDatabaseName(dsn);
  db.SetUserName(TestUser());
  db.SetPassword(TestPassword());
  try {
    db.Connect();
  } catch (const platform::EFbError&) {
    // Gone already, or shut down by the test: bring it back once and retry.
    try {
      // A database left shut down by ShutDownDatabase refuses the connect, so one BringOnline and
      // one retry follow. Any failure there is taken to mean the database is gone.
      BringOnline(dsn);
      db.Connect();
    } catch (...) {
      return;
    }
  }
  // Outside the try blocks, so a failing drop still throws.
  db.DropDatabase();
}

std::unique_ptr<platform::TFbDatabase> Connect(const std::string& dsn) {
  auto db = std::make_unique<platform::TFbDatabase>();
  db->SetDatabaseName(dsn);
  db->SetUserName(TestUser());
  db->SetPassword(TestPassword());
  // Because the attachment uses WIN1251, RunSql converts its UTF-8 text to cp1251 first.
  db->SetCharSet("WIN1251");
  db->Connect();
  return db;
}

std::vector<std::string> SplitSqlScript(const std::string& script) {
  std::vector<std::string> statements;
  // SET TERM replaces this terminator while the script is scanned.
  std::string terminator = ";";
  std::string current;
  size_t i = 0;
  auto finish = [&] {
    // The kept statement keeps its comments; only the comment-free copy is used to classify it.
    std::string statement = Trim(current);
    current.clear();
    std::string bare = Trim(WithoutComments(statement));
    if (bare.empty()) return;
    std::string upper = Upper(bare);
    // "SET TERM ^ ;" ends at ";" as "SET TERM ^", whose text after the 8 characters trims to "^".
    // Then "SET TERM ; ^" ends at "^" and restores ";".
    if (upper.rfind("SET TERM", 0) == 0) {
      terminator = Trim(bare.substr(8));
      return;
    }
    // RunSql commits each statement itself, so script COMMITs are dropped.
    if (upper == "COMMIT" || upper == "COMMIT WORK") return;
    statements.push_back(statement);
  };
  while (i < script.size()) {
    char c = script[i];
    // A literal is copied whole so a terminator inside it does not split the statement. The
    // doubled quote in 'it''s' works as two adjacent literals.
    if (c == '\'' || c == '"') {
      size_t close = script.find(c, i + 1);
      size_t end = close == std::string::npos ? script.size() : close + 1;
      current.append(script, i, end - i);
      i = end;
    } else if (script.compare(i, 2, "--") == 0) {
      size_t eol = script.find('\n', i);
      size_t end = eol == std::string::npos ? script.size() : eol;
      current.append(script, i, end - i);
      i = end;
    } else if (script.compare(i, 2, "/*") == 0) {
      size_t close = script.find("*/", i + 2);
      size_t end = close == std::string::npos ? script.size() : close + 2;
      current.append(script, i, end - i);
      i = end;
    } else if (script.compare(i, terminator.size(), terminator) == 0) {
      i += terminator.size();
      finish();
    } else {
      current += c;
      ++i;
    }
  }
  // A final statement without a terminator is still kept.
  finish();
  return statements;
}

void RunSql(platform::TFbDatabase& db, const std::string& sql) {
  // One transaction object is reused: each statement starts it and commits it on its own.
  platform::TFbTransaction tr(db);
  for (const auto& statement : SplitSqlScript(sql)) {
    tr.StartTransaction();
    try {
      platform::TFbQuery q(db, tr);
      q.SetRawSQL(platform::Utf8ToCp1251(statement));
      q.ExecQuery();
      q.Close();
      tr.Commit();
    } catch (...) {
      // The failed statement is rolled back and the error is rethrown; statements before it stay
      // committed.
      if (tr.InTransaction()) tr.Rollback();
      throw;
    }
  }
}

void RunSql(const std::string& dsn, const std::string& sql) {
  auto db = Connect(dsn);
  RunSql(*db, sql);
}

void RunSqlFile(platform::TFbDatabase& db, const std::string& path) {
  RunSql(db, ReadWholeFile(path));
}

std::vector<std::vector<std::string>> QueryRows(const std::string& dsn, const std::string& sql,
                                                const std::string& transactionParams) {
  auto db = Connect(dsn);
  platform::TFbTransaction tr(*db, transactionParams);
  tr.StartTransaction();
  platform::TFbQuery q(*db, tr);
  q.SetSQL(sql);
  q.ExecQuery();
  std::vector<std::vector<std::string>> rows;
  while (!q.Eof()) {
    std::vector<std::string> row;
    for (int i = 0; i < q.FieldCount(); ++i)
      row.push_back(q.Field(i).IsNull() ? "<null>" : q.Field(i).AsString());
    rows.push_back(row);
    q.Next();
  }
  q.Close();
  tr.Commit();
  return rows;
}

std::string QueryValue(const std::string& dsn, const std::string& sql, const std::string& transactionParams) {
  auto rows = QueryRows(dsn, sql, transactionParams);
  // A result with no rows, or a first row with no columns, throws.
  if (rows.empty() || rows[0].empty()) throw std::runtime_error("no row from: " + sql);
  return rows[0][0];
}

void RegisterReceivers(const std::string& senderDsn, const std::vector<TReceiverEntry>& receivers) {
  auto db = Connect(senderDsn);
  platform::TFbTransaction tr(*db);
  tr.StartTransaction();
  platform::TFbQuery q(*db, tr);
  // Prepared once, the parameters are rebound per receiver, and all rows are committed together
  // after the loop.
  q.SetSQL(
      "INSERT INTO RPL_DATABASES (ID, ALIAS, DBNAME, DBUSER, DBPASS, LAST_ID) "
      "VALUES (:ID, :ALIAS, :DBNAME, :DBUSER, :DBPASS, :LAST_ID)");
  for (const auto& r : receivers) {
    q.ParamByName("ID").SetInt64(r.ID);
    q.ParamByName("ALIAS").SetString(r.Alias);
    q.ParamByName("DBNAME").SetString(r.Dsn);
    q.ParamByName("DBUSER").SetString(TestUser());
    q.ParamByName("DBPASS").SetString(TestPassword());
    q.ParamByName("LAST_ID").SetInt64(r.LastID);
    q.ExecQuery();
  }
  tr.Commit();
}

std::vector<TReceiverEntry> ReceiverEntries(const std::vector<std::string>& receiverDsns) {
  std::vector<TReceiverEntry> entries;
  for (size_t i = 0; i < receiverDsns.size(); ++i)
    entries.push_back({static_cast<int>(i + 1), "receiver" + std::to_string(i + 1), receiverDsns[i], 0});
  return entries;
}

void InstallLogging(const std::string& dsn, const std::vector<std::string>& tables) {
  auto db = Connect(dsn);
  {
    platform::TFbTransaction tr(*db);
    tr.StartTransaction();
    platform::TFbQuery q(*db, tr);
    q.SetSQL("INSERT INTO RPL_TABLES (TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER) VALUES (:NAME, 1, 0)");
    for (const auto& table : tables) {
      q.ParamByName("NAME").SetString(table);
      q.ExecQuery();
    }
    tr.Commit();
  }
  RunSql(*db, "EXECUTE PROCEDURE RPL_INSTALL");
}

void ShutDownDatabase(const std::string& dsn) {
  // With "-force 0" attachments are cut at once rather than waited for.
  RunProgram({"gfix", "-shut", "full", "-force", "0", dsn});
}
void BringOnline(const std::string& dsn) {
  RunProgram({"gfix", "-online", "normal", dsn});
}

std::vector<int64_t> TransactionIDs(platform::TFbDatabase& first, platform::TFbDatabase& second,
                                    platform::TFbTransaction& tr) {
  std::vector<int64_t> ids;
  // Both queries run under the one transaction tr, first database then second, so each reports
  // tr's id on its own server.
  for (platform::TFbDatabase* db : {&first, &second}) {
    platform::TFbQuery query(*db, tr);
    query.SetSQL("SELECT CURRENT_TRANSACTION FROM RDB$DATABASE");
    query.ExecQuery();
    ids.push_back(query.Field(0).AsInt64());
  }
  return ids;
}

TDatabaseCleanup::~TDatabaseCleanup() {
  for (const auto& dsn : dsns_) {
    try {
      // Errors are swallowed so the destructor never throws; databases are dropped in the order
      // they were added.
      DropDatabase(dsn);
    } catch (...) {
    }
  }
}

std::string TDatabaseCleanup::Add(const std::string& dsn) {
  // Returning the dsn lets creation and registration be written as one expression, such as
  // cleanup.Add(fbtest::CreateSender()).
  dsns_.push_back(dsn);
  return dsn;
}

}  // namespace fbtest

}  // namespace tervik
