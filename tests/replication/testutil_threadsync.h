#pragma once
// The fixture of the database worker tests: a sender with logging on R_TOVAR,
// receivers that count every statement applied to R_TOVAR in a table of their
// own (APPLIED), so that a statement applied twice shows, a thread that drains
// the hand-over queue as the main worker does, and a worker on the sender;
// and a sender transaction that a test leaves open.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/logcapture.h"
#include "common/wait.h"
#include "platform/datetime.h"
#include "platform/handover.h"
#include "replication/tervikconfig.h"
#include "replication/testutil_firebird.h"
#include "replication/threadsync.h"

namespace tervik {

using Rows = std::vector<std::vector<std::string>>;

// Counts every change applied to R_TOVAR on a receiver.
inline void AddAppliedCounter(const std::string& dsn) {
  fbtest::RunSql(dsn,
                 "CREATE TABLE APPLIED (N INTEGER);\n"
                 "SET TERM ^ ;\n"
                 "CREATE TRIGGER R_TOVAR_APPLIED FOR R_TOVAR AFTER INSERT OR UPDATE OR DELETE AS\n"
                 "BEGIN\n  INSERT INTO APPLIED (N) VALUES (1);\nEND^\n"
                 "SET TERM ; ^\n");
}

inline int ToInt(const std::string& text) {
  return std::stoi(text);
}

// Inserts rows first..last into the sender's R_TOVAR in one transaction: one
// logged statement per row.
inline void AddBacklog(const std::string& sender, int first, int last) {
  fbtest::RunSql(sender, "SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE I INTEGER = " + std::to_string(first) +
                             "; BEGIN WHILE (I <= " + std::to_string(last) +
                             ") DO BEGIN INSERT INTO R_TOVAR (ID, CODE, NAME) VALUES (:I, 'K', 'Товар'); "
                             "I = I + 1; END END^\nSET TERM ; ^\n");
}

// Logs, as one change, an insert of row id into R_TOVAR behind a comment
// that makes the statement about bytes long: more than the loopback's socket
// buffers hold, so that a peer that stops reading holds its send.
inline void AddLongChange(const std::string& sender, int id, size_t bytes) {
  auto db = fbtest::Connect(sender);
  platform::TFbTransaction tr(*db);
  tr.StartTransaction();
  platform::TFbQuery q(*db, tr);
  q.SetSQL("INSERT INTO RPL_LOG (RPL_SQL) VALUES (:SQL)");
  q.ParamByName("SQL").SetString("/* " + std::string(bytes, 'x') +
                                 " */ INSERT INTO R_TOVAR (ID, CODE) VALUES (" + std::to_string(id) +
                                 ", 'L')");
  q.ExecQuery();
  tr.Commit();
}

inline void PostReplicate(const std::string& sender) {
  fbtest::RunSql(sender, "SET TERM ^ ;\nEXECUTE BLOCK AS BEGIN POST_EVENT 'replicate'; END^\nSET TERM ; ^\n");
}

// Shorter limits of the call watch for one test: a peer that stops
// answering is found in seconds instead of minutes.
class TShortCallLimits {
 public:
  TShortCallLimits(uint32_t loginMs, uint32_t callMs)
      : login_(TDBWorkerThread::LoginLimitMs.exchange(loginMs)),
        call_(TDBWorkerThread::CallLimitMs.exchange(callMs)) {}
  ~TShortCallLimits() {
    TDBWorkerThread::LoginLimitMs = login_;
    TDBWorkerThread::CallLimitMs = call_;
  }
  TShortCallLimits(const TShortCallLimits&) = delete;
  TShortCallLimits& operator=(const TShortCallLimits&) = delete;

 private:
  const uint32_t login_, call_;
};

// A sender transaction of its own, left open until the test ends it.
class TSenderSession {
 public:
  explicit TSenderSession(const std::string& dsn) : db_(fbtest::Connect(dsn)), tr_(*db_), query_(*db_, tr_) {
    tr_.StartTransaction();
  }
  void Run(const std::string& sql) {
    query_.SetSQL(sql);
    query_.ExecQuery();
    query_.Close();
  }
  void Commit() { tr_.Commit(); }
  void Rollback() { tr_.Rollback(); }

 private:
  std::unique_ptr<platform::TFbDatabase> db_;
  platform::TFbTransaction tr_;
  platform::TFbQuery query_;
};

class ThreadSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem = fbtest::ServerProblem();
    if (!problem.empty()) GTEST_FAIL() << problem;
    platform::OpenSynchronize();
    // The main worker's part: drain the hand-over queue that delivers alerts.
    drainer = std::thread([this] {
      while (!stopDrain) platform::CheckSynchronize(20);
    });
    sender = cleanup.Add(fbtest::CreateSender());
    auto config = TBaseConfig::Create<TTervikConfig>("tervik.yaml");
    config->DSN = sender;
    config->User = fbtest::TestUser();
    config->Password = fbtest::TestPassword();
    config->RetryInterval = 1;
    config->IdleTimeout = 60;
    SetConfigInstance(std::move(config));
  }
  void TearDown() override {
    worker.reset();
    stopDrain = true;
    if (drainer.joinable()) drainer.join();
    platform::OpenSynchronize();
    SetConfigInstance(nullptr);
  }

  void AddReceivers(int n) {
    for (int i = 0; i < n; ++i) {
      receivers.push_back(cleanup.Add(fbtest::CreateReceiver()));
      AddAppliedCounter(receivers.back());
    }
    fbtest::RegisterReceivers(sender, fbtest::ReceiverEntries(receivers));
    fbtest::InstallLogging(sender);
  }

  // prepare sets the worker's test seams before it starts.
  void StartWorker(const std::function<void(TDBWorkerThread&)>& prepare = nullptr) {
    worker = std::make_unique<TDBWorkerThread>(context);
    if (prepare) prepare(*worker);
    worker->Start();
    ASSERT_TRUE(log.WaitFor("Subscribed to database events.", 15000));
  }

  void StopWorker() { worker.reset(); }

  TWorkerStatus Status(const std::string& name) { return context.GetWorkerStatus(name); }

  // What is committed: a change left in limbo by a stop between the two
  // phases of its commit shows once the next start has resolved it.
  Rows Tovar(const std::string& dsn) {
    return fbtest::QueryRows(dsn, "SELECT ID, CODE, NAME, PRICE, NOTE FROM R_TOVAR ORDER BY ID",
                             fbtest::kPastLimbo);
  }
  int Applied(const std::string& dsn) {
    return ToInt(fbtest::QueryValue(dsn, "SELECT COUNT(*) FROM APPLIED", fbtest::kPastLimbo));
  }
  // A read that ignores limbo skips the row while an executor's change is
  // between its prepare and its commit, so that brief window is waited out.
  int LastIdOf(int receiverID) {
    const std::string sql = "SELECT LAST_ID FROM RPL_DATABASES WHERE ID = " + std::to_string(receiverID);
    std::string value;
    WaitUntil(
        [&] {
          try {
            value = fbtest::QueryValue(sender, sql, fbtest::kPastLimbo);
            return true;
          } catch (const std::runtime_error&) {
            return false;
          }
        },
        2000);
    if (value.empty()) value = fbtest::QueryValue(sender, sql, fbtest::kPastLimbo);
    return ToInt(value);
  }
  int LogCount() { return ToInt(fbtest::QueryValue(sender, "SELECT COUNT(*) FROM RPL_LOG")); }
  int LogMax() { return ToInt(fbtest::QueryValue(sender, "SELECT COALESCE(MAX(ID), 0) FROM RPL_LOG")); }
  TDBReceiver Receiver(int id) {
    for (const auto& r : worker->GetReceivers())
      if (r.ID == id) return r;
    return TDBReceiver();
  }
  // True once every receiver holds the sender's rows and has applied exactly `statements` changes.
  bool InStep(int statements) {
    Rows expected = Tovar(sender);
    for (const auto& dsn : receivers)
      if (Tovar(dsn) != expected || Applied(dsn) != statements) return false;
    return true;
  }

  TLogCapture log;
  fbtest::TDatabaseCleanup cleanup;
  std::string sender;
  std::vector<std::string> receivers;
  TSharedAppContext context;
  std::unique_ptr<TDBWorkerThread> worker;
  std::atomic<bool> stopDrain{false};
  std::thread drainer;
};

}  // namespace tervik
