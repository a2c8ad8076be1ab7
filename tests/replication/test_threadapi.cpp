// The replication API over real HTTP against real Firebird databases: every
// route's body, the receivers while an executor runs and after it ends, the
// initialisation of replication, and the commodity history check; plus the
// edit distance and the amount text as tables.

#include "replication/threadapi.h"

#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/listening.h"
#include "common/logcapture.h"
#include "common/wait.h"
#include "framework/logger.h"
#include "framework/tokens.h"
#include "platform/firebird.h"
#include "platform/format.h"
#include "platform/handover.h"
#include "platform/json.h"
#include "platform/regex.h"
#include "replication/tervikconfig.h"
#include "replication/testutil_firebird.h"
#include "replication/testutil_http.h"
#include "replication/testutil_silentserver.h"
#include "replication/testutil_threadsync.h"

namespace tervik {

using platform::JsonEscape;
using platform::TJsonValue;

namespace {

// Replication through a real database is slow under the sanitizers.
constexpr uint32_t kReplWaitMs = 30000;

// The database worker and the API thread of the service on a free port, with
// the token store in a temporary folder, an administrator and a worker token.
class TReplService {
 public:
  // ProgramData points at the temporary folder and the other two variables are emptied, so
  // configuration and tokens live only there. The configuration and both tokens are set up before
  // the worker and API threads start. RetryInterval 1 makes reconnection quick, and idleTimeout
  // lets a test end an executor within seconds.
  explicit TReplService(const std::string& senderDsn, int idleTimeout = 60)
      : programData_("ProgramData", dir_.Path()), localAppData_("LOCALAPPDATA", ""), appData_("APPDATA", "") {
    // Set before CreateToken so that the tokens go into this file in the temporary folder.
    SetTokenFileName("tervik.json");
    auto config = TBaseConfig::Create<TTervikConfig>("tervik.yaml");
    config->Port = httptest::FindFreePort();
    config->DSN = senderDsn;
    config->User = fbtest::TestUser();
    config->Password = fbtest::TestPassword();
    config->RetryInterval = 1;
    config->IdleTimeout = idleTimeout;
    port_ = config->Port;
    SetConfigInstance(std::move(config));
    // CreateToken fills AdminKey and WorkerKey, which Get and Post send later; the two roles let a
    // test check who may initialise.
    CreateToken(AdminKey, "administrator", "test administrator", 0);
    CreateToken(WorkerKey, "worker", "test worker", 0);

    // Opened before the threads that hand work over; the destructor closes it only once the API
    // thread has stopped.
    platform::OpenSynchronize();
    context_ = std::make_unique<TSharedAppContext>();
    worker_ = std::make_unique<TDBWorkerThread>(*context_);
    worker_->Start();
    api_ = std::make_unique<THttpServerThread>(worker_.get(), context_.get());
    api_->Init();
    api_->Start();
    // Without this wait the first request could reach the port before the server listens.
    WaitUntilListening(*api_, kReplWaitMs);
  }
  // The API stops first so that no new request reaches the worker; the configuration instance is
  // cleared last, after both threads are gone.
  ~TReplService() {
    api_->StopServer();
    api_->WaitFor();
    api_.reset();
    // Nothing drains the hand-over queue any more.
    platform::CloseSynchronize();
    worker_->Terminate();
    worker_->WaitFor();
    worker_.reset();
    context_.reset();
    SetConfigInstance(nullptr);
  }

  // An empty key means the worker token; Post has no default because the initialise route behaves
  // differently for each role.
  httptest::TReply Get(const std::string& target, const std::string& key = "") {
    return httptest::Call(port_, "GET", target, key.empty() ? WorkerKey : key);
  }
  httptest::TReply Post(const std::string& target, const std::string& key) {
    return httptest::Call(port_, "POST", target, key);
  }
  bool WaitConnected() {
    // The body begins with "{ ", so the status member sits at offset 2; this is true only when
    // status is the first member and its value is connected.
    return WaitUntil([this] { return Get("/api/repl/status").Body.find("\"status\" : \"connected\"") == 2; }, kReplWaitMs);
  }
  // "connected" comes as soon as the sender is; its receiver list a moment
  // later, once the sender's limbo transactions are resolved.
  bool WaitReceivers() {
    return WaitConnected() && WaitUntil([this] { return Get("/api/repl/receivers").Body != "[]"; }, kReplWaitMs);
  }
  int Port() const { return port_; }
  TDBWorkerThread& Worker() { return *worker_; }

  std::string AdminKey, WorkerKey;

 private:
  TTempDir dir_;
  TScopedEnv programData_, localAppData_, appData_;
  int port_ = 0;
  std::unique_ptr<TSharedAppContext> context_;
  std::unique_ptr<TDBWorkerThread> worker_;
  std::unique_ptr<THttpServerThread> api_;
};

// Skips, rather than fails, when no usable Firebird server is found.
class ReplApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = fbtest::ServerProblem();
    if (!problem.empty()) GTEST_SKIP() << problem;
  }
  fbtest::TDatabaseCleanup cleanup;
};

// Builds one receiver in the spaced form the receivers route returns, with the DSN escaped as JSON
// so that paths match byte for byte.
std::string ReceiverItem(int id, const std::string& dsn, int lastID, const std::string& status, int execCalls,
                         int sqlExecuted) {
  return platform::Format(
      "{ \"id\" : %d, \"dbName\" : \"%s\", \"lastID\" : %d, \"status\" : \"%s\", \"execCalls\" : %d, "
      "\"sqlExecuted\" : %d }",
      {id, JsonEscape(dsn), lastID, status, execCalls, sqlExecuted});
}

TEST_F(ReplApiTest, EveryRouteAnswersWithItsBody) {
  const std::string sender = cleanup.Add(fbtest::CreateSender());
  const std::string r1 = cleanup.Add(fbtest::CreateReceiver());
  const std::string r2 = cleanup.Add(fbtest::CreateReceiver());
  fbtest::RegisterReceivers(sender, fbtest::ReceiverEntries({r1, r2}));
  TReplService service(sender);
  ASSERT_TRUE(service.WaitReceivers()) << service.Get("/api/repl/status").Body;

  struct TCase {
    const char* Method;
    const char* Target;
    bool Admin;
    int Status;
    std::string Body;
  };
  // 2147483647 is the largest int32 and is accepted, while 2147483648 and the 11-digit id overflow
  // and get 400. A non-numeric id does not match the route at all, so it gets 404. The worker
  // token on initialise gets 403. Both receivers show zero counts and disconnected, since no
  // change has been sent to them yet.
  const std::vector<TCase> cases = {
      {"GET", "/api/repl/receiver/5", false, 200, "{\"id\":5,\"receiver\":null}"},
      {"GET", "/api/repl/receiver/2147483647", false, 200, "{\"id\":2147483647,\"receiver\":null}"},
      {"GET", "/api/repl/receiver/2147483648", false, 400, "{\"error\":\"Invalid ID parameter\"}"},
      {"GET", "/api/repl/check/12345678901", false, 400, "{\"error\":\"Invalid ID parameter\"}"},
      {"GET", "/api/repl/check/abc", false, 404, "{\"error\":\"Unknown endpoint\"}"},
      {"GET", "/api/repl/check_all", false, 200, "{\"status\":\"to be implemented\"}"},
      {"POST", "/api/repl/initialize", false, 403, "{\"error\":\"Forbidden\"}"},
      {"GET", "/api/repl/receivers", false, 200,
       "[" + ReceiverItem(1, r1, 0, "disconnected", 0, 0) + ", " +
           ReceiverItem(2, r2, 0, "disconnected", 0, 0) + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Target);
    const auto reply =
        httptest::Call(service.Port(), c.Method, c.Target, c.Admin ? service.AdminKey : service.WorkerKey);
    EXPECT_EQ(reply.Status, c.Status);
    EXPECT_EQ(reply.Body, c.Body);
    // A 404 reply is not required to be JSON, so its header is not checked.
    if (c.Status != 404) {
      EXPECT_NE(reply.Head.find("Content-Type: application/json"), std::string::npos) << reply.Head;
    }
  }

  const auto status = service.Get("/api/repl/status");
  EXPECT_EQ(status.Status, 200);
  // Both timestamps vary from run to run, so only their form is checked.
  const platform::TRegex statusForm(
      "\\{ \"status\" : \"connected\", \"currentTimestamp\" : \"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\", "
      "\"startupTimestamp\" : \"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\" \\}");
  EXPECT_TRUE(statusForm.FullMatch(status.Body)) << status.Body;

  // The route table: the framework's, the token routes, then this service's.
  const TJsonValue list = platform::ParseJson(service.Get("/api/list").Body);
  std::vector<std::string> routes;
  // The list is compared in order, so a new route changes the expected list below.
  for (const auto& item : list.Items())
    routes.push_back(item.Find("method")->AsString() + " " + item.Find("endpoint")->AsString());
  const std::vector<std::string> expectedRoutes = {"GET /api/list",
                                                   "GET /api/status",
                                                   "GET /api/openapi.json",
                                                   "POST /api/admin/upgrade",
                                                   "GET /api/admin/config",
                                                   "GET /api/admin/initialise",
                                                   "GET /api/admin/tokens",
                                                   "POST /api/admin/tokens",
                                                   "DELETE /api/admin/token/{token}",
                                                   "GET /api/repl/check/{id}",
                                                   "GET /api/repl/check_all",
                                                   "GET /api/repl/status",
                                                   "POST /api/repl/initialize",
                                                   "GET /api/repl/receivers",
                                                   "GET /api/repl/receiver/{id}"};
  EXPECT_EQ(routes, expectedRoutes);
  // Item(5) is the sixth route, GET /api/admin/initialise, and Item(9) is GET
  // /api/repl/check/{id}.
  EXPECT_EQ(list.Item(5).Find("description")->AsString(),
            "Initialise the token database (one-time operation)");
  EXPECT_EQ(list.Item(9).Find("description")->AsString(), "Check a commodity sales history differences");

  // The status document's workers carry no device members.
  const std::string statusDoc = service.Get("/api/status").Body;
  EXPECT_NE(statusDoc.find("\"workerName\" : \"DBWorker\""), std::string::npos) << statusDoc;
  EXPECT_EQ(statusDoc.find("\"device"), std::string::npos) << statusDoc;

  const TJsonValue openApi = platform::ParseJson(service.Get("/api/openapi.json").Body);
  std::vector<std::string> schemas;
  for (const auto& [name, value] : openApi.Find("components")->Find("schemas")->Members())
    schemas.push_back(name);
  // Only schema names and their order are checked, not their bodies.
  EXPECT_EQ(schemas, (std::vector<std::string>{"ErrorResponse", "OkResponse", "WorkerStatus",
                                               "StatusResponse", "UpgradeForm", "TokenInfo", "TokenList",
                                               "TokenRequest", "TokenCreated", "InitResponse"}));
  const TJsonValue* init = openApi.Find("paths")->Find("/api/repl/initialize")->Find("post");
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->Find("responses")->Find("200")->Find("content")->ToString(),
            "{ \"application/json\" : { \"schema\" : { \"$ref\" : \"#/components/schemas/OkResponse\" } } }");
}

// An idle time-out of 2 s lets the executor end within the wait below.
TEST_F(ReplApiTest, ReceiversShowTheirExecutorWhileItRunsAndAfterItEnds) {
  const std::string sender = cleanup.Add(fbtest::CreateSender());
  const std::string r1 = cleanup.Add(fbtest::CreateReceiver());
  fbtest::RegisterReceivers(sender, fbtest::ReceiverEntries({r1}));
  fbtest::InstallLogging(sender);
  TReplService service(sender, /*idleTimeout=*/2);
  ASSERT_TRUE(service.WaitReceivers());

  // One insert gives lastID 1 and one call with one statement; the receiver shows connected only
  // while its executor runs.
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE, NAME) VALUES (1, 'A-1', 'Хліб')");
  const std::string running = "[" + ReceiverItem(1, r1, 1, "connected", 1, 1) + "]";
  std::string body;
  // The body is captured inside the lambda so that a failure shows the last answer, not the first.
  EXPECT_TRUE(WaitUntil([&] { return (body = service.Get("/api/repl/receivers").Body) == running; }, kReplWaitMs)) << body;
  // The idle time-out ends the executor.
  const std::string ended = "[" + ReceiverItem(1, r1, 1, "disconnected", 1, 1) + "]";
  EXPECT_TRUE(WaitUntil([&] { return (body = service.Get("/api/repl/receivers").Body) == ended; }, kReplWaitMs)) << body;

  // A statement the receiver refuses: the executor stops there and the
  // receiver shows the failure as its last member.
  fbtest::RunSql(sender, "INSERT INTO RPL_LOG (RPL_SQL) VALUES ('INSERT INTO NO_SUCH_TABLE VALUES (1)')");
  // The refused statement is RPL_LOG row 2: a second call is counted, but sqlExecuted stays at 1,
  // and lastError names the ID and the missing table.
  const platform::TRegex failed(
      "\\[\\{ \"id\" : 1, .*\"status\" : \"disconnected\", \"execCalls\" : 2, "
      "\"sqlExecuted\" : 1, \"lastError\" : \"ID=2: [^\"]*NO_SUCH_TABLE.*\" \\}\\]");
  EXPECT_TRUE(WaitUntil([&] { return failed.FullMatch(body = service.Get("/api/repl/receivers").Body); }, kReplWaitMs))
      << body;
}

// QueryValue returns text, so counts are compared as strings such as "36".
std::string RowCount(const std::string& dsn, const std::string& table) {
  return fbtest::QueryValue(dsn, "SELECT COUNT(*) FROM " + table);
}

TEST_F(ReplApiTest, InitialisesAFreshSenderOnceAndOnlyForAdministrators) {
  const std::string sender = cleanup.Add(fbtest::CreateSender());
  TReplService service(sender);
  ASSERT_TRUE(service.WaitConnected());

  auto reply = service.Post("/api/repl/initialize", service.WorkerKey);
  EXPECT_EQ(reply.Status, 403);
  // A refused request leaves RPL_TABLES empty.
  EXPECT_EQ(RowCount(sender, "RPL_TABLES"), "0");

  reply = service.Post("/api/repl/initialize", service.AdminKey);
  EXPECT_EQ(reply.Status, 201);
  EXPECT_EQ(reply.Body, "{\"status\":\"ok\", \"message\":\"Replication initialised\"}");
  // 36 tables are registered; the four sampled rows show that only out_check is marked as a
  // document header.
  EXPECT_EQ(RowCount(sender, "RPL_TABLES"), "36");
  const auto rows =
      fbtest::QueryRows(sender,
                        "SELECT TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER FROM RPL_TABLES WHERE TABLE_NAME IN "
                        "('cr_group_tags', 'out_check', 'r_tovar', 'tag_values') ORDER BY TABLE_NAME");
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"cr_group_tags", "1", "0"},
                                                         {"out_check", "1", "1"},
                                                         {"r_tovar", "1", "0"},
                                                         {"tag_values", "1", "0"}}));
  // RPL_INSTALL ran: the existing seeded table now logs its changes.
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE) VALUES (5, 'X')");
  // One insert into R_TOVAR produces exactly one RPL_LOG row.
  EXPECT_EQ(RowCount(sender, "RPL_LOG"), "1");

  // A second initialisation still answers 201, but with a warning body, and registers nothing
  // more.
  reply = service.Post("/api/repl/initialize", service.AdminKey);
  EXPECT_EQ(reply.Status, 201);
  EXPECT_EQ(reply.Body, "{\"status\": \"warning\", \"message\": \"Replication is already initialized\"}");
  EXPECT_EQ(RowCount(sender, "RPL_TABLES"), "36");
}

// Runs one statement exactly as written (a procedure body holds ":name"
// references and ";" that must reach the server untouched).
void RunRawStatement(const std::string& dsn, const std::string& sql) {
  auto db = fbtest::Connect(dsn);
  platform::TFbTransaction tr(*db);
  tr.StartTransaction();
  platform::TFbQuery q(*db, tr);
  q.SetRawSQL(sql);
  q.ExecQuery();
  tr.Commit();
}

// The stored source of RPL_INSTALL is kept first, then the procedure is replaced by one that
// divides by zero.
TEST_F(ReplApiTest, AFailedInstallationLeavesTheSenderAsItWasSoThatARetryInstalls) {
  const std::string sender = cleanup.Add(fbtest::CreateSender());
  const std::string source = fbtest::QueryValue(
      sender, "SELECT RDB$PROCEDURE_SOURCE FROM RDB$PROCEDURES WHERE RDB$PROCEDURE_NAME = 'RPL_INSTALL'");
  RunRawStatement(
      sender, "CREATE OR ALTER PROCEDURE RPL_INSTALL AS DECLARE VARIABLE X INTEGER; BEGIN X = 1 / 0; END");
  TReplService service(sender);
  ASSERT_TRUE(service.WaitConnected());
  // Created after the service connects, so it holds what the initialisation logs.
  TLogCapture log;

  auto reply = service.Post("/api/repl/initialize", service.AdminKey);
  EXPECT_EQ(reply.Status, 500);
  // rfind with position 0 is a prefix test: the message starts with the exception class name.
  EXPECT_EQ(reply.Body.rfind("{\"status\":\"error\", \"message\": \"EFbError - ", 0), 0u) << reply.Body;
  EXPECT_NE(reply.Body.find("divide by zero"), std::string::npos) << reply.Body;
  // The failed install leaves no registered tables behind.
  EXPECT_EQ(RowCount(sender, "RPL_TABLES"), "0");
  EXPECT_TRUE(log.Contains("[ERROR] Error on replication init. EFbError: "));

  // RDB$PROCEDURE_SOURCE holds only the body, so the header is put in front of it to restore the
  // original procedure.
  RunRawStatement(sender, "CREATE OR ALTER PROCEDURE RPL_INSTALL AS " + source);
  reply = service.Post("/api/repl/initialize", service.AdminKey);
  EXPECT_EQ(reply.Status, 201);
  EXPECT_EQ(reply.Body, "{\"status\":\"ok\", \"message\":\"Replication initialised\"}");
  EXPECT_EQ(RowCount(sender, "RPL_TABLES"), "36");
}

// The sender file does not exist, so the service never connects. Initialisation and the check both
// answer 500, but their bodies differ in form. The receiver list stays empty and the status is not
// connected.
TEST_F(ReplApiTest, WithoutASenderConnectionInitialisationAndCheckAnswer500) {
  TReplService service(fbtest::Dsn(fbtest::TestDir() + "/no-such-sender.fdb"));
  auto reply = service.Post("/api/repl/initialize", service.AdminKey);
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.Body,
            "{\"status\":\"error\", \"message\": \"EFbError - Sender database is not connected\"}");
  reply = service.Get("/api/repl/check/1");
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.Body,
            "{\"error\":\"Internal server error\", \"message\":\"Sender database is not connected\"}");
  EXPECT_EQ(service.Get("/api/repl/receivers").Body, "[]");
  EXPECT_EQ(service.Get("/api/repl/status").Body.find("{ \"status\" : \"connected\""), std::string::npos);
}

// One m_tovar row and its text in the history document.
struct TMove {
  int ID;
  std::string Date;
  std::string Amount;  // as stored
  int PosID;
  std::string Shown;  // the amount as the history shows it
};

// DOC_ID is 100 plus PosID and RCV_STORAGE is NULL; RowText must build the same values.
std::string InsertSql(int tovarId, const TMove& m) {
  return platform::Format(
      "INSERT INTO M_TOVAR (ID, TOVAR_ID, TOVAR_CODE, DATE_OP, AMOUNT, POS_ID, DOC_ID, DOC_TYPE, "
      "SND_STORAGE, "
      "RCV_STORAGE) VALUES (%d, %d, 'A-%d', '%s', %s, %d, %d, 'out_check', 'Склад 1', NULL)",
      {m.ID, tovarId, tovarId, m.Date, m.Amount, m.PosID, 100 + m.PosID});
}

// NULL RCV_STORAGE appears as an empty string, and the amount is the Shown form, not the stored
// one.
std::string RowText(int tovarId, const TMove& m) {
  return platform::Format(
      "{ \"tovar_id\" : %d, \"tovar_code\" : \"A-%d\", \"date_op\" : \"%s\", \"amount\" : \"%s\", \"pos_id\" "
      ": %d, "
      "\"doc_id\" : %d, \"doc_type\" : \"out_check\", \"snd_storage\" : \"Склад 1\", \"rcv_storage\" : \"\" "
      "}",
      {tovarId, tovarId, m.Date, m.Shown, m.PosID, 100 + m.PosID});
}

// The check reports length and distance as quoted strings, not as numbers.
std::string ReceiverResult(const std::string& dsn, int length, int distance, const std::string& operations) {
  return platform::Format(
      "{ \"receiver_name\" : \"%s\", \"length\" : \"%d\", \"distance\" : \"%d\", \"operations\" : \"%s\" }",
      {JsonEscape(dsn), length, distance, JsonEscape(operations)});
}

// Sender history m1 m2 m3. The shorter receiver lacks m3, giving distance 1 and "delete m3". The
// changed receiver has m2b for m2 and an extra m4, giving distance 2. The script turns the
// sender's list into each receiver's list.
TEST_F(ReplApiTest, HistoryCheckReportsEachReceiversDistanceAndEditScript) {
  const std::string sender = cleanup.Add(fbtest::CreateSender());
  const std::string same = cleanup.Add(fbtest::CreateReceiver());
  const std::string shorter = cleanup.Add(fbtest::CreateReceiver());
  const std::string changed = cleanup.Add(fbtest::CreateReceiver());
  fbtest::RegisterReceivers(sender, fbtest::ReceiverEntries({same, shorter, changed}));

  // The shown amounts drop trailing zeros and a leading zero: "0.250" is shown as ".25".
  const TMove m1{1, "2024-01-01", "1.500", 1, "1.5"};
  const TMove m2{2, "2024-01-02", "0.250", 2, ".25"};
  const TMove m2b{2, "2024-01-02", "0.5", 2, ".5"};
  const TMove m3{3, "2024-01-03", "3", 3, "3"};
  const TMove m4{4, "2024-01-04", "-12.125", 4, "-12.125"};
  for (const auto* m : {&m1, &m2, &m3}) {
    fbtest::RunSql(sender, InsertSql(7, *m));
    fbtest::RunSql(same, InsertSql(7, *m));
  }
  for (const auto* m : {&m1, &m2}) fbtest::RunSql(shorter, InsertSql(7, *m));
  for (const auto* m : {&m1, &m2b, &m3, &m4}) fbtest::RunSql(changed, InsertSql(7, *m));
  // Another commodity's rows are not part of the history.
  fbtest::RunSql(changed, InsertSql(8, TMove{9, "2024-01-01", "1", 9, "1"}));

  TReplService service(sender);
  ASSERT_TRUE(service.WaitReceivers());
  // Started after the service is up, so it captures only this check's debug lines.
  TLogCapture log;
  auto reply = service.Get("/api/repl/check/7");
  EXPECT_EQ(reply.Status, 200);
  const std::string expected =
      "{ \"status\" : \"ok\", \"sender_length\" : \"3\", \"receivers\" : [" + ReceiverResult(same, 3, 0, "") +
      ", " + ReceiverResult(shorter, 2, 1, "delete " + RowText(7, m3)) + ", " +
      ReceiverResult(changed, 4, 2,
                     "replace " + RowText(7, m2) + " -> " + RowText(7, m2b) + "; insert " + RowText(7, m4)) +
      "] }";
  EXPECT_EQ(reply.Body, expected);
  EXPECT_TRUE(log.Contains("[DEBUG] Received data from " + changed));
  EXPECT_TRUE(log.Contains("[DEBUG] Calculated Levenstein distance is 2"));
  EXPECT_TRUE(log.Contains("[DEBUG] Processed all receivers"));

  // No rows anywhere.
  reply = service.Get("/api/repl/check/999");
  // Empty histories on every side give length 0 and distance 0 for every receiver, not an error.
  EXPECT_EQ(reply.Body, "{ \"status\" : \"ok\", \"sender_length\" : \"0\", \"receivers\" : [" +
                            ReceiverResult(same, 0, 0, "") + ", " + ReceiverResult(shorter, 0, 0, "") + ", " +
                            ReceiverResult(changed, 0, 0, "") + "] }");

  // A comparison whose matrix would pass 25 million cells is refused.
  const std::string bulk =
      "EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < 5000) DO BEGIN "
      "INSERT INTO M_TOVAR (ID, TOVAR_ID, DATE_OP, AMOUNT) VALUES (1000 + :I, 11, '2024-02-01', :I); "
      "I = I + 1; END END";
  // 5000 rows on the sender and on the changed receiver need 5001 × 5001 = 25,010,001 cells, just
  // above the 25 million limit, so the check answers 500 instead of comparing.
  RunRawStatement(sender, bulk);
  RunRawStatement(changed, bulk);
  reply = service.Get("/api/repl/check/11");
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(
      reply.Body.rfind("{\"error\":\"Internal server error\", \"message\":\"History comparison refused", 0),
      0u)
      << reply.Body;
}

// One receiver that cannot be reached fails the whole check with 500, and the message names the
// missing file.
TEST_F(ReplApiTest, HistoryCheckFailsWhenAReceiverCannotBeReached) {
  const std::string sender = cleanup.Add(fbtest::CreateSender());
  const std::string missing = fbtest::Dsn(fbtest::TestDir() + "/no-such-receiver.fdb");
  fbtest::RegisterReceivers(sender, fbtest::ReceiverEntries({missing}));
  TReplService service(sender);
  ASSERT_TRUE(service.WaitReceivers());
  const auto reply = service.Get("/api/repl/check/7");
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.Body.rfind("{\"error\":\"Internal server error\", \"message\":\"", 0), 0u) << reply.Body;
  EXPECT_NE(reply.Body.find("no-such-receiver.fdb"), std::string::npos) << reply.Body;
}

TEST_F(ReplApiTest, HistoryCheckGivesUpOnAReceiverThatDoesNotAnswer) {
  const std::string sender = cleanup.Add(fbtest::CreateSender());
  // The silent server accepts a connection but never answers; its port goes into the receiver DSN
  // in host/port:path form.
  TSilentServer silent;
  fbtest::RegisterReceivers(
      sender, {{1, "silent", "127.0.0.1/" + std::to_string(silent.Port()) + ":/data/silent.fdb", 0}});
  TReplService service(sender);
  ASSERT_TRUE(service.WaitReceivers());
  // The connect time-out (10 s) ends the request well before the client's
  // own 60 s limit, which would leave Status 0.
  const auto reply = service.Get("/api/repl/check/7");
  // Before the service stops: its server waits for a request still running.
  silent.Stop();
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.Body.rfind("{\"error\":\"Internal server error\", \"message\":\"", 0), 0u) << reply.Body;
}

// A receiver host that answers a login's first exchange and then nothing:
// the check answers at the login limit with the reason, and its thread is
// free for the next request.
TEST_F(ReplApiTest, HistoryCheckOfAReceiverWhoseLoginFreezesAnswersAtTheLoginLimit) {
  // The first limit, 2000 ms, is the one the answer reports as "2 s".
  const TShortCallLimits limits(2000, 120000);
  const std::string sender = cleanup.Add(fbtest::CreateSender());
  const std::string receiver = cleanup.Add(fbtest::CreateReceiver());
  // The relay forwards to the receiver's real port, and DsnThrough points the registered DSN at
  // the relay so that the test can hold traffic.
  TTcpRelay relay(DsnPort(receiver));
  fbtest::RegisterReceivers(sender, {{1, "relayed", DsnThrough(relay, receiver), 0}});
  TReplService service(sender);
  ASSERT_TRUE(service.WaitReceivers());
  // The limbo check at the connection has come and gone.
  ASSERT_TRUE(WaitUntil([&] { return relay.Accepted() == 1 && relay.Ended() == 1; }, kReplWaitMs));
  relay.FreezeAtClientTurn(2, 1);

  const auto start = std::chrono::steady_clock::now();
  const auto reply = service.Get("/api/repl/check/7");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(relay.Frozen(), 1);
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.Body, "{\"error\":\"Internal server error\", \"message\":\"No answer from the receiver "
                        "database for 2 s\"}");
  // The answer must come soon after the 2 s limit, well before the longer connect time-out.
  EXPECT_LT(waited, std::chrono::seconds(6));
  // The next login passes.
  const auto next = service.Get("/api/repl/check/7");
  // Stopped only after the second check, which needs the relay to reach the receiver.
  relay.Stop();
  EXPECT_EQ(next.Status, 200) << next.Body;
}

// A held sender connection keeps two checks waiting in their places while a third has none.
TEST_F(ReplApiTest, AtMostTwoHistoryChecksRunAtOnce) {
  const std::string sender = cleanup.Add(fbtest::CreateSender());
  TReplService service(sender);
  ASSERT_TRUE(service.WaitConnected());
  TLogCapture log;
  // The sender connection held elsewhere: every check that gets a place waits for it.
  std::atomic<bool> holding{false}, release{false};
  // Holds the sender inside WithSender until release is set; the 60 s bound ends the hold even if
  // the test fails before setting it.
  std::thread holder([&] {
    service.Worker().WithSender([&](platform::TFbDatabase&, platform::TFbTransaction&) {
      holding = true;
      WaitUntil([&] { return release.load(); }, 60000);
    });
  });
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }, kReplWaitMs));

  const auto before = std::chrono::steady_clock::now();
  // Each check thread writes only its own slot, and all threads are joined before the slots are
  // read.
  httptest::TReply replies[3];
  std::chrono::steady_clock::duration took[3];
  std::atomic<int> answered{0};
  std::vector<std::thread> checks;
  for (int i = 0; i < 3; ++i)
    checks.emplace_back([&, i] {
      replies[i] = service.Get("/api/repl/check/" + std::to_string(i + 1));
      took[i] = std::chrono::steady_clock::now() - before;
      ++answered;
    });
  // The one without a place gives up after its wait; the other two still wait for the sender.
  EXPECT_TRUE(WaitUntil([&] { return answered.load() == 1; }, 20000));
  // Released only after the refused check has answered, so the other two finish with 200.
  release = true;
  holder.join();
  for (auto& check : checks) check.join();

  int ok = 0, busy = 0;
  for (int i = 0; i < 3; ++i) {
    if (replies[i].Status == 200) ++ok;
    if (replies[i].Status != 503) continue;
    ++busy;
    EXPECT_EQ(replies[i].Body, "{\"error\":\"Too many history checks at once, try again later\"}");
    // The refused check answered only after at least 9 s: it waits for a place before giving up.
    EXPECT_GE(took[i], std::chrono::seconds(9));
  }
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(busy, 1);
  EXPECT_TRUE(log.Contains("refused: 2 checks are running"));
  // The places are free again.
  EXPECT_EQ(service.Get("/api/repl/check/4").Status, 200);
}

struct TDistanceCase {
  std::vector<std::string> A, B;
  int32_t Distance;
  std::string Operations;
};

// Names each parameter by its two lists in gtest output.
void PrintTo(const TDistanceCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.A) << " to " << ::testing::PrintToString(c.B);
}

class HistoryDistanceTable : public ::testing::TestWithParam<TDistanceCase> {};

TEST_P(HistoryDistanceTable, GivesTheDistanceAndTheScriptWithItsTieBreak) {
  const auto& c = GetParam();
  // Preset so the test shows the function replaces the text, with "" when the lists are equal.
  std::string operations = "stale";
  EXPECT_EQ(HistoryTextDistance(c.A, c.B, operations), c.Distance);
  EXPECT_EQ(operations, c.Operations);
}

// Each case pins both the cost and the exact script, so any change to tie-breaking changes the
// expected text.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryDistanceTable,
    ::testing::Values(TDistanceCase{{}, {}, 0, ""}, TDistanceCase{{"x", "y"}, {"x", "y"}, 0, ""},
                      TDistanceCase{{"x", "y"}, {"x"}, 1, "delete y"},
                      TDistanceCase{{"x"}, {"x", "y"}, 1, "insert y"},
                      TDistanceCase{{"x"}, {"z"}, 1, "replace x -> z"},
                      TDistanceCase{{"x", "y"}, {"y", "z"}, 2, "delete x; insert z"},
                      TDistanceCase{{"x", "y", "z"}, {"x", "z"}, 1, "delete y"},
                      // Both ways cost 2; a deletion is taken first from the end.
                      TDistanceCase{{"a", "b"}, {"b", "a"}, 2, "insert b; delete b"},
                      TDistanceCase{{"x"}, {}, 1, "delete x"}, TDistanceCase{{}, {"y"}, 1, "insert y"},
                      TDistanceCase{{"a", "b", "c"}, {"c", "b", "a"}, 2, "replace a -> c; replace c -> a"}));

TEST(HistoryDistanceLimit, RefusesAMatrixOfMoreThan25MillionCells) {
  std::string operations;
  // 5000 lines on each side need 5001 × 5001 = 25,010,001 cells, which is above the limit. With
  // 4999 against 4 lines, 5000 × 5 = 25,000 cells are allowed: 4 replacements plus 4995 deletions
  // give 4999.
  const std::vector<std::string> many(5000, "x");  // 5001 x 5001 cells
  EXPECT_THROW(HistoryTextDistance(many, many, operations), EHistoryCheckError);
  const std::vector<std::string> few(4, "y");
  EXPECT_EQ(HistoryTextDistance(std::vector<std::string>(4999, "x"), few, operations), 4999);
}

struct TAmountCase {
  const char* Stored;
  const char* Shown;
};

void PrintTo(const TAmountCase& c, std::ostream* os) {
  *os << c.Stored;
}

class HistoryAmountTable : public ::testing::TestWithParam<TAmountCase> {};

TEST_P(HistoryAmountTable, FormatsLikeHashDotHashHashHash) {
  EXPECT_EQ(FormatHistoryAmount(GetParam().Stored), GetParam().Shown);
}

// Amounts are rounded to three decimals, and trailing zeros and a leading zero are dropped. Zero
// shows as empty, so 0.0004 gives "" while 0.0005 rounds up to ".001" and 9.9996 to "10".
INSTANTIATE_TEST_SUITE_P(Cases, HistoryAmountTable,
                         ::testing::Values(TAmountCase{"12.340", "12.34"}, TAmountCase{"0.500", ".5"},
                                           TAmountCase{"3.000", "3"}, TAmountCase{"100", "100"},
                                           TAmountCase{"0.000", ""}, TAmountCase{"-0.250", "-.25"},
                                           TAmountCase{"-2.5", "-2.5"}, TAmountCase{"0.0004", ""},
                                           TAmountCase{"0.0005", ".001"}, TAmountCase{"9.9996", "10"},
                                           TAmountCase{"1234567.891", "1234567.891"},
                                           TAmountCase{"0012.3000", "12.3"}));

TEST(HistoryAmount, UsesTheRegionalDecimalSeparator) {
  // The separator is global; it is set back to '.' at the end, and EXPECT does not stop the test
  // early, so the reset still runs after a mismatch.
  platform::SetFormatDecimalSeparator(',');
  EXPECT_EQ(FormatHistoryAmount("12.340"), "12,34");
  platform::SetFormatDecimalSeparator('.');
}

}  // namespace

}  // namespace tervik
