// A shop's day in a few minutes: writers side by side on the sender (up to
// twenty statements per transaction, some rolled back, some held open,
// relative updates of a few hot rows) while tervik is killed and restarted,
// stopped and continued, a receiver is shut and brought back and the Firebird
// server restarts. Every receiver ends equal to the sender, with every change
// applied exactly once, and catches up by itself after the last fault. It
// restarts this checkout's test server (never another Firebird server), so
// CTest runs it alone.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/childprocess.h"
#include "common/datafolder.h"
#include "common/wait.h"
#include "platform/firebird.h"
#include "replication/testutil_firebird.h"
#include "replication/testutil_http.h"
#include "replication/testutil_threadsync.h"

namespace tervik {

namespace {

const std::string kTervik = TERVIK_PATH;
constexpr int kHotRows = 40;
constexpr int kWriters = 3;

// Every change made to R_TOVAR, one row each: a change applied twice or
// lost shows as a difference between the sender's journal and a receiver's.
void AddJournal(const std::string& dsn) {
  fbtest::RunSql(dsn,
                 "CREATE TABLE JOURNAL (ID INTEGER, OP CHAR(1), PRICE NUMERIC(15, 2));\n"
                 "SET TERM ^ ;\n"
                 "CREATE TRIGGER R_TOVAR_JOURNAL FOR R_TOVAR AFTER INSERT OR UPDATE OR DELETE AS\n"
                 "BEGIN\n"
                 "  INSERT INTO JOURNAL (ID, OP, PRICE) VALUES (\n"
                 "    CASE WHEN DELETING THEN OLD.ID ELSE NEW.ID END,\n"
                 "    CASE WHEN INSERTING THEN 'I' WHEN UPDATING THEN 'U' ELSE 'D' END,\n"
                 "    CASE WHEN DELETING THEN OLD.PRICE ELSE NEW.PRICE END);\n"
                 "END^\n"
                 "SET TERM ; ^\n");
}

Rows Journal(const std::string& dsn) {
  return fbtest::QueryRows(dsn, "SELECT ID, OP, PRICE FROM JOURNAL ORDER BY ID, OP, PRICE", fbtest::kPastLimbo);
}

Rows Tovar(const std::string& dsn) {
  return fbtest::QueryRows(dsn, "SELECT ID, CODE, NAME, PRICE FROM R_TOVAR ORDER BY ID", fbtest::kPastLimbo);
}

int InLimbo(const std::string& dsn) {
  auto db = fbtest::Connect(dsn);
  int n = 0;
  for (const auto& row : platform::TFbPreparedTransaction::ListPrepared(*db))
    n += row.State == platform::TFbPreparedTransaction::tsLimbo;
  return n;
}

// One sender session writing transactions of 1 to 20 statements until told
// to stop; a lost connection (a server restart) is made again.
class TWriter {
 public:
  TWriter(const std::string& dsn, int seed, std::atomic<int>& nextID)
      : dsn_(dsn), random_(seed), nextID_(nextID), thread_([this] { Run(); }) {}
  ~TWriter() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Committed() const { return committed_.load(); }

 private:
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  void Run() {
    std::unique_ptr<platform::TFbDatabase> db;
    while (!stop_) {
      try {
        if (!db || !db->Connected()) db = fbtest::Connect(dsn_);
        platform::TFbTransaction tr(*db, "read_committed rec_version write wait lock_timeout=3");
        tr.StartTransaction();
        const int statements = Pick(1, 20);
        for (int i = 0; i < statements; ++i) {
          const int kind = Pick(1, 20);
          std::string sql;
          if (kind <= 8) {
            const int id = nextID_++;
            inserted_.push_back(id);
            sql = "INSERT INTO R_TOVAR (ID, CODE, NAME, PRICE) VALUES (" + std::to_string(id) +
                  ", 'K', 'Товар " + std::to_string(id) + "', 1)";
          } else if (kind <= 17) {
            sql = "UPDATE R_TOVAR SET PRICE = COALESCE(PRICE, 0) + 1 WHERE ID = " +
                  std::to_string(Pick(1, kHotRows));
          } else if (!inserted_.empty()) {
            sql = "DELETE FROM R_TOVAR WHERE ID = " + std::to_string(inserted_[Pick(0, static_cast<int>(inserted_.size()) - 1)]);
          } else {
            continue;
          }
          platform::TFbQuery query(*db, tr);
          query.SetSQL(sql);
          query.ExecQuery();
        }
        const int end = Pick(1, 20);
        if (end <= 3) {
          tr.Rollback();
        } else {
          // A few stay open a while, as a cashier's unfinished receipt does.
          if (end == 4) std::this_thread::sleep_for(std::chrono::seconds(2));
          tr.Commit();
          ++committed_;
        }
      } catch (const std::exception&) {
        // A lock conflict or a lost server: the transaction is undone.
        if (db && !db->Connected()) db.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(Pick(100, 600)));
    }
  }

  std::string dsn_;
  std::mt19937 random_;
  std::atomic<int>& nextID_;
  std::vector<int> inserted_;
  std::atomic<bool> stop_{false};
  std::atomic<int> committed_{0};
  std::thread thread_;
};

class TTervik {
 public:
  explicit TTervik(const TDataFolder& folder) : folder_(folder) { Start(); }
  ~TTervik() {
    if (pid_ > 0) Kill();
  }
  void Start() {
    pid_ = Spawn({kTervik, "--run"}, folder_.Environment());
    ASSERT_GT(pid_, 0);
  }
  void Kill() {
    kill(pid_, SIGKILL);
    WaitExit(pid_);
    pid_ = -1;
  }
  void Signal(int signal) { kill(pid_, signal); }
  int Stop() {
    kill(pid_, SIGTERM);
    const int code = WaitExit(pid_);
    pid_ = -1;
    return code;
  }

 private:
  const TDataFolder& folder_;
  pid_t pid_ = -1;
};

void Pause(int seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// The last warnings and errors of the log, then its last lines.
std::string LogSummary(const std::string& log) {
  std::vector<std::string> lines, warnings;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    lines.push_back(log.substr(start, end - start));
    if (lines.back().find("[WARN") != std::string::npos || lines.back().find("[ERROR") != std::string::npos)
      warnings.push_back(lines.back());
    start = end + 1;
  }
  std::string text;
  for (const auto* list : {&warnings, &lines}) {
    for (size_t i = list->size() > 40 ? list->size() - 40 : 0; i < list->size(); ++i) text += (*list)[i] + "\n";
    text += "...\n";
  }
  return text;
}

TEST(TervikChaos, EveryReceiverEndsEqualToTheSenderWithEachChangeAppliedOnce) {
  const std::string problem = fbtest::ServerProblem();
  if (!problem.empty()) GTEST_FAIL() << problem;
  fbtest::TDatabaseCleanup cleanup;
  const std::string sender = cleanup.Add(fbtest::CreateSender());
  AddJournal(sender);
  std::vector<std::string> receivers;
  for (int i = 0; i < 3; ++i) {
    receivers.push_back(cleanup.Add(fbtest::CreateReceiver()));
    AddJournal(receivers.back());
  }
  fbtest::RegisterReceivers(sender, fbtest::ReceiverEntries(receivers));
  fbtest::InstallLogging(sender);
  AddBacklog(sender, 1, kHotRows);

  TDataFolder folder("tervik");
  const int port = httptest::FindFreePort();
  folder.WriteConfig(fbtest::TervikConfigText(port, sender, 2));
  fbtest::TServerBack serverBack;
  TTervik tervik(folder);
  std::atomic<int> nextID{kHotRows + 1};
  {
    std::vector<std::unique_ptr<TWriter>> writers;
    for (int i = 0; i < kWriters; ++i) writers.push_back(std::make_unique<TWriter>(sender, 1 + i, nextID));
    Pause(8);
    tervik.Kill();
    tervik.Start();
    Pause(6);
    tervik.Signal(SIGSTOP);
    Pause(3);
    tervik.Signal(SIGCONT);
    Pause(5);
    fbtest::ShutDownDatabase(receivers[1]);
    Pause(5);
    fbtest::BringOnline(receivers[1]);
    Pause(5);
    ASSERT_EQ(0, fbtest::FirebirdServer("stop"));
    Pause(2);
    ASSERT_EQ(0, fbtest::FirebirdServer("start"));
    Pause(8);
    tervik.Kill();
    tervik.Start();
    Pause(5);
    fbtest::ShutDownDatabase(receivers[2]);
    Pause(3);
    int committed = 0;
    for (auto& writer : writers) {
      writer->Stop();
      committed += writer->Committed();
    }
    EXPECT_GT(committed, 50);
  }
  // The last fault: a receiver back after changes it missed, once every
  // attempt the last change set off has failed, and no change after it.
  Pause(12);
  fbtest::BringOnline(receivers[2]);
  const Rows expected = Tovar(sender);
  const Rows journal = Journal(sender);
  auto inStep = [&] {
    try {
      for (const auto& dsn : receivers)
        if (Tovar(dsn) != expected || Journal(dsn) != journal) return false;
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  const bool caughtUp = WaitUntil(inStep, 30000);
  const int code = tervik.Stop();
  const std::string log = folder.LogText();
  ASSERT_TRUE(caughtUp) << [&] {
    std::string sizes = "changes: sender " + std::to_string(journal.size());
    for (const auto& dsn : receivers) sizes += ", receiver " + std::to_string(Journal(dsn).size());
    return sizes + "\n" + LogSummary(log);
  }();
  EXPECT_EQ(code, 0);
  for (const auto& dsn : receivers) {
    EXPECT_EQ(Journal(dsn), journal) << dsn;
    EXPECT_EQ(InLimbo(dsn), 0) << dsn;
  }
  EXPECT_EQ(InLimbo(sender), 0);
}

}  // namespace

}  // namespace tervik
