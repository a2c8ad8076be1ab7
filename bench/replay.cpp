// Replay benchmark on the checkout's Firebird test server
// (scripts/firebird-test-server start):
//  (a) N logged statements replayed directly through libfbclient: each in a
//      transaction of its own on the receiver with the set_replicating_now
//      call, the statement and the commit (a direct single-database commit);
//  (d) the same with the executor's pattern: each in one transaction over
//      the sender and the receiver with last_id's compare-and-set on the
//      sender, committed in two phases; its ratio to (a) has a floor of 0.15;
//  (b) the same N statements written to RPL_LOG in one transaction and
//      replayed by the database worker and its executor;
//  (c) commit-to-applied latency of single-row commits to a live executor.
// Usage: bench_replay [N] [latency rounds]

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "framework/logger.h"
#include "platform/datetime.h"
#include "platform/firebird.h"
#include "platform/handover.h"
#include "platform/threads.h"
#include "replication/tervikconfig.h"
#include "replication/testutil_firebird.h"
#include "replication/threadsync.h"

using namespace tervik;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Statements as the sender's logging trigger writes them.
std::vector<std::string> MakeStatements(int n, int firstId) {
  std::vector<std::string> statements;
  for (int i = 0; i < n; ++i)
    statements.push_back(
        "INSERT INTO \"R_TOVAR\" (\"ID\", \"CODE\", \"NAME\", \"PRICE\", \"NOTE\") VALUES ('" +
        std::to_string(firstId + i) + "', 'K" + std::to_string(i) + "', 'Товар " + std::to_string(i) +
        "', '12.50', NULL)");
  return statements;
}

// Statements are applied in order, so the last one's row tells that all are there.
bool RowExists(platform::TFbTransaction& tr, platform::TFbQuery& query, int id) {
  tr.StartTransaction();
  query.ParamByName("ID").SetInt64(id);
  query.ExecQuery();
  bool found = !query.Eof();
  query.Close();
  tr.Commit();
  return found;
}

// (a): the executor's pattern without the engine around it.
double DirectRate(const std::string& receiverDsn, const std::vector<std::string>& statements) {
  auto db = fbtest::Connect(receiverDsn);
  platform::TFbTransaction tr(*db, "isc_tpb_concurrency,isc_tpb_nowait,isc_tpb_write");
  platform::TFbQuery replicating(*db, tr);
  replicating.SetSQL("EXECUTE PROCEDURE set_replicating_now('1')");
  platform::TFbQuery statement(*db, tr);
  auto start = Clock::now();
  for (const auto& sql : statements) {
    tr.StartTransaction();
    replicating.ExecQuery();
    statement.SetSQL(sql);
    statement.ExecQuery();
    tr.Commit();
  }
  return statements.size() / SecondsSince(start);
}

// (d): the executor's pattern without the engine around it.
double TwoPhaseRate(const std::string& senderDsn, const std::string& receiverDsn,
                    const std::vector<std::string>& statements) {
  auto sender = fbtest::Connect(senderDsn);
  auto receiver = fbtest::Connect(receiverDsn);
  platform::TFbTransaction tr(*sender, *receiver, "isc_tpb_concurrency,isc_tpb_nowait,isc_tpb_write");
  platform::TFbQuery progress(*sender, tr);
  progress.SetSQL("UPDATE rpl_databases SET last_id = :ID WHERE id = 1 AND last_id = :PREVIOUS");
  platform::TFbQuery replicating(*receiver, tr);
  replicating.SetSQL("EXECUTE PROCEDURE set_replicating_now('1')");
  platform::TFbQuery statement(*receiver, tr);
  auto start = Clock::now();
  int id = 0;
  for (const auto& sql : statements) {
    tr.StartTransaction();
    progress.ParamByName("ID").SetInt64(id + 1);
    progress.ParamByName("PREVIOUS").SetInt64(id);
    progress.ExecQuery();
    replicating.ExecQuery();
    statement.SetSQL(sql);
    statement.ExecQuery();
    tr.Prepare();
    tr.Commit();
    ++id;
  }
  return statements.size() / SecondsSince(start);
}

constexpr double kTwoPhaseFloor = 0.15;

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  std::string problem = fbtest::ServerProblem();
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  // BENCH_LOG=1 writes the service's log lines (ProgramData's Norvel/Logs).
  if (std::getenv("BENCH_LOG")) InitLogger("bench_replay.log", llDebug);
  fbtest::TDatabaseCleanup cleanup;
  std::string sender = cleanup.Add(fbtest::CreateSender());
  std::string direct = cleanup.Add(fbtest::CreateReceiver());
  std::string direct2 = cleanup.Add(fbtest::CreateReceiver());
  std::string replayed = cleanup.Add(fbtest::CreateReceiver());
  fbtest::RegisterReceivers(sender, {{1, "replayed", replayed, 0}});
  fbtest::InstallLogging(sender);
  std::vector<std::string> statements = MakeStatements(n, 1);

  double rateA = DirectRate(direct, statements);
  std::printf("(a) direct replay:  %d statements, %.0f statements/s\n", n, rateA);
  {
    std::string twoPhaseSender = cleanup.Add(fbtest::CreateSender());
    std::string twoPhaseReceiver = cleanup.Add(fbtest::CreateReceiver());
    fbtest::RegisterReceivers(twoPhaseSender, {{1, "twophase", twoPhaseReceiver, 0}});
    double rateD = TwoPhaseRate(twoPhaseSender, twoPhaseReceiver, statements);
    std::printf("(d) two-phase replay: %d statements, %.0f statements/s\n", n, rateD);
    std::printf("    ratio (d)/(a):  %.2f (floor %.2f%s)\n", rateD / rateA, kTwoPhaseFloor,
                rateD / rateA < kTwoPhaseFloor ? ", BELOW THE FLOOR" : "");
  }

  auto config = TBaseConfig::Create<TTervikConfig>("tervik.yaml");
  config->DSN = sender;
  config->User = fbtest::TestUser();
  config->Password = fbtest::TestPassword();
  config->RetryInterval = 1;
  config->IdleTimeout = 600;
  SetConfigInstance(std::move(config));

  // The main worker's idle pass: waits on the hand-over queue's work signal.
  std::atomic<bool> stop{false};
  std::thread drainer([&] {
    while (!stop) platform::CheckSynchronize(110);
  });
  TSharedAppContext context;
  auto worker = std::make_unique<TDBWorkerThread>(context);
  worker->Start();
  while (context.GetWorkerStatus("DBWorker").StatusMessage != "Listening for events") platform::Sleep(10);
  platform::Sleep(200);  // the alerter's baseline report

  auto receiver = fbtest::Connect(replayed);
  platform::TFbTransaction readTr(*receiver, "read_committed rec_version nowait");
  platform::TFbQuery lookup(*receiver, readTr);
  lookup.SetSQL("SELECT 1 FROM R_TOVAR WHERE ID = :ID");

  // (b): all N in RPL_LOG in one transaction, then the engine replays them.
  {
    auto db = fbtest::Connect(sender);
    platform::TFbTransaction tr(*db);
    platform::TFbQuery insert(*db, tr);
    tr.StartTransaction();
    insert.SetSQL("INSERT INTO RPL_LOG (RPL_SQL) VALUES (:SQL)");
    for (const auto& sql : statements) {
      insert.ParamByName("SQL").SetString(sql);
      insert.ExecQuery();
    }
    auto start = Clock::now();
    tr.Commit();
    while (!RowExists(readTr, lookup, n)) platform::Sleep(5);
    double rateB = n / SecondsSince(start);
    std::printf("(b) engine replay:  %d statements, %.0f statements/s\n", n, rateB);
    // The server's pace drifts while a run goes on: (a) again after (b), and
    // the ratio against the mean of both.
    double rateA2 = DirectRate(direct2, statements);
    std::printf("(a) direct replay again: %.0f statements/s\n", rateA2);
    const double ratioB = rateB / ((rateA + rateA2) / 2);
    std::printf("    ratio (b)/(a):  %.2f (floor %.2f%s)\n", ratioB, kTwoPhaseFloor,
                ratioB < kTwoPhaseFloor ? ", BELOW THE FLOOR" : "");
  }

  // (c): one row per commit; the time until the receiver holds it.
  {
    auto db = fbtest::Connect(sender);
    platform::TFbTransaction tr(*db);
    platform::TFbQuery insert(*db, tr);
    insert.SetSQL("INSERT INTO R_TOVAR (ID, CODE, NAME) VALUES (:ID, 'L', 'Затримка')");
    std::vector<double> latencies;
    for (int i = 0; i < rounds; ++i) {
      tr.StartTransaction();
      insert.ParamByName("ID").SetInt64(1000000 + i);
      insert.ExecQuery();
      auto start = Clock::now();
      tr.Commit();
      while (!RowExists(readTr, lookup, 1000000 + i)) std::this_thread::yield();
      latencies.push_back(SecondsSince(start) * 1000);
    }
    // The first rounds warm up the statement caches of both servers' connections.
    std::vector<double> warm(latencies.begin() + std::min<size_t>(10, latencies.size() / 2), latencies.end());
    std::sort(latencies.begin(), latencies.end());
    std::sort(warm.begin(), warm.end());
    auto pct = [](const std::vector<double>& v, double p) {
      return v[std::min(v.size() - 1, size_t(p * v.size()))];
    };
    std::printf("(c) latency over %d commits: p50 %.1f ms, p95 %.1f ms; warm p50 %.1f ms, p95 %.1f ms\n",
                rounds, pct(latencies, 0.50), pct(latencies, 0.95), pct(warm, 0.50), pct(warm, 0.95));
  }

  receiver.reset();
  worker.reset();
  stop = true;
  drainer.join();
  return 0;
}
