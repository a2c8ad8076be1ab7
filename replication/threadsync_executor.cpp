#include <algorithm>
#include <chrono>

#include "framework/logger.h"
#include "platform/format.h"
#include "replication/tervikconfig.h"
#include "replication/threadsync.h"
#include "replication/threadsync_internal.h"

using platform::TFbDatabase;
using platform::TFbQuery;
using platform::TFbTransaction;
using platform::TFbTransactionScope;

namespace {

const char* const kReplayParams = "isc_tpb_concurrency,isc_tpb_nowait,isc_tpb_write";
constexpr int kConnectAttempts = 5;
constexpr uint32_t kConnectPauseMs = 1000;

}  // namespace

using namespace syncdetail;

// ---------------------------------------------------------------- TReceiverExecutorThread

TReceiverExecutorThread::TReceiverExecutorThread(const TDBReceiver& receiver, TDBWorkerThread& dbWorker,
                                                 const std::string& senderDsn, const std::string& senderUser,
                                                 const std::string& senderPassword,
                                                 TSharedAppContext& context)
    : TThread("Executor"),
      Context(context),
      Name_(platform::Format("Executor-%d (%s)", {receiver.ID, receiver.Alias})),
      ReceiverID_(receiver.ID),
      LastID(receiver.LastID),
      RecordedID(std::min(receiver.RecordedID, receiver.LastID)),
      Alias_(receiver.Alias),
      DBWorker(dbWorker) {
  SenderDB = std::make_unique<TFbDatabase>();
  SenderDB->SetDatabaseName(senderDsn);
  SenderDB->SetUserName(senderUser);
  SenderDB->SetPassword(senderPassword);
  SenderDB->SetCharSet(kCharSet);
  SenderDB->SetConnectTimeout(kConnectTimeoutSeconds);
  SenderTransaction = std::make_unique<TFbTransaction>(*SenderDB, kReplayParams);
  ReceiverDB = std::make_unique<TFbDatabase>();
  ReceiverDB->SetDatabaseName(receiver.DBName);
  ReceiverDB->SetUserName(receiver.DBUser);
  ReceiverDB->SetPassword(receiver.DBPass);
  ReceiverDB->SetCharSet(kCharSet);
  ReceiverDB->SetConnectTimeout(kConnectTimeoutSeconds);
  ReceiverTransaction = std::make_unique<TFbTransaction>(*ReceiverDB, kReplayParams);
  ReceiverQuery = std::make_unique<TFbQuery>(*ReceiverDB, *ReceiverTransaction);
  ReplicatingQuery = std::make_unique<TFbQuery>(*ReceiverDB, *ReceiverTransaction);
  ReplicatingQuery->SetSQL("EXECUTE PROCEDURE set_replicating_now('1')");
}

TReceiverExecutorThread::~TReceiverExecutorThread() {
  Terminate();
  WakeEvent.SetEvent();
  WaitFor();
  // Opened but never started (its first queue could not be read): the entry
  // goes, as for any executor that did not stop at a failed statement.
  if (!finished_) {
    if (!BatchFailed) Context.RemoveWorker(Name_);
    CloseConnections();
  }
}

void TReceiverExecutorThread::Open() {
  Connected_ = ConnectDatabase(*SenderDB, "Sender") && ConnectDatabase(*ReceiverDB, "Receiver");
  if (Connected_) {
    ResolveLimbo();
    AppLogger->Log(llInfo, "Loading initial SQL queue");
    Context.SetWorkerStatus(Name_, stOK, "Loading initial SQL queue");
    LoadQueue();
  } else {
    AppLogger->Log(llWarn, "Initial connection failed");
    Context.SetWorkerStatus(Name_, stError, "Initial connection failed");
  }
}

void TReceiverExecutorThread::Wake() {
  WakeEvent.SetEvent();
}

void TReceiverExecutorThread::CancelCalls(bool abort) {
  if (abort)
    ReceiverDB->Abort();
  else
    ReceiverDB->Cancel();
  std::lock_guard<std::mutex> guard(ProgressLock);
  if (Applying || LastID > RecordedID) return;
  if (abort)
    SenderDB->Abort();
  else
    SenderDB->Cancel();
}

bool TReceiverExecutorThread::ConnectDatabase(TFbDatabase& database, const std::string& kind) {
  Context.SetWorkerStatus(Name_, stUnknown, kind + " DB: " + database.DatabaseName());
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    // A stop ends the attempts; the executor then ends as one that could not connect.
    if (Terminated()) return false;
    try {
      database.Connect();
      AppLogger->LogFmt(llInfo, "Executor thread connected to %s DB (%s).", {kind, database.DatabaseName()});
      return true;
    } catch (const std::exception& e) {
      AppLogger->LogFmt(llWarn, "Executor connection attempt %d to %s DB failed: %s",
                        {attempt, kind, ErrorText(e)});
      Context.SetWorkerStatus(Name_, stWarning, ErrorText(e));
      SleepFor(kConnectPauseMs);
    }
  }
  Context.SetWorkerStatus(Name_, stError, "Connection failed to " + kind);
  AppLogger->LogFmt(llWarn, "Executor failed to connect to %s DB after 5 attempts.", {kind});
  return false;
}

void TReceiverExecutorThread::LoadQueue() {
  TFbQuery query(*SenderDB, *SenderTransaction);
  // Reading a BLOB costs round trips of its own, so the usual short
  // statement comes inline as a string and only a long one as a BLOB.
  query.SetSQL(
      "SELECT id, "
      "CASE WHEN OCTET_LENGTH(rpl_sql) <= 4000 THEN CAST(rpl_sql AS VARCHAR(4000)) END AS short_sql, "
      "CASE WHEN OCTET_LENGTH(rpl_sql) > 4000 THEN rpl_sql END AS rpl_sql "
      "FROM rpl_log WHERE id > :LAST_ID ORDER BY id");
  query.ParamByName("LAST_ID").SetInt64(LastID);
  query.ReadRows([&](const TFbQuery& row) {
    // The statement goes to the receiver byte for byte as the sender stored it.
    const platform::TFbField& shortSQL = row.Field(1);
    Queue.push_back(
        TSQLItem{row.Field(0).AsInteger(), shortSQL.IsNull() ? row.Field(2).AsRaw() : shortSQL.AsRaw()});
  });
}

bool TReceiverExecutorThread::ExecuteBatch() {
  if (!Connected_) return false;
  // A position an earlier executor applied but could not write is written
  // now, whether or not there is anything new.
  RecordProgress();
  if (Queue.empty()) {
    AppLogger->LogFmt(llInfo, "Executor thread for receiver %s: No new SQL statements to execute.", {Alias_});
    return true;
  }
  Context.SetWorkerStatus(Name_, stOK, platform::Format("%d SQL statements", {Queue.size()}));
  AppLogger->LogFmt(llInfo, "Processing %d items from the queue for receiver %s.", {Queue.size(), Alias_});

  {
    std::lock_guard<std::mutex> guard(ProgressLock);
    Applying = true;
  }
  int32_t lastExecuted = 0;
  int32_t executed = 0;
  bool failed = false;
  bool interrupted = false;
  int32_t failedID = 0;
  std::string failedSQL, failedMessage;
  for (const TSQLItem& item : Queue) {
    // A stop request is honoured between statements; what was applied is recorded below.
    if (Terminated()) {
      interrupted = true;
      break;
    }
    try {
      TFbTransactionScope transaction(*ReceiverTransaction);
      ReplicatingQuery->ExecQuery();
      ReceiverQuery->SetRawSQL(item.SQL);
      ReceiverQuery->ExecQuery();
      ReceiverQuery->Close();
      transaction.Commit();
      lastExecuted = item.ID;
      ++executed;
    } catch (const std::exception& e) {
      // Cancelled by a stop that this statement held up: not the
      // statement's fault, so it is not shown as a failure.
      if (Terminated()) {
        interrupted = true;
        break;
      }
      failed = true;
      failedID = item.ID;
      failedSQL = item.SQL;
      failedMessage = ErrorText(e);
      AppLogger->LogFmt(llWarn, "Failed statement ID=%d for receiver %s: %s",
                        {failedID, Alias_, failedMessage});
      AppLogger->LogFmt(llWarn, "Failing SQL: %s", {failedSQL});
      break;
    }
  }

  {
    std::lock_guard<std::mutex> guard(ProgressLock);
    if (lastExecuted > 0) LastID = lastExecuted;
    Applying = false;
  }
  if (lastExecuted > 0) {
    RecordProgress();
    DBWorker.AddSQLExecuted(ReceiverID_, executed);
    // Also when the sender was not updated: these rows are applied, and the
    // next executor for this receiver must not apply them again.
    DBWorker.SetReceiverLastID(ReceiverID_, LastID);
    Queue.erase(Queue.begin(), Queue.begin() + executed);
  }

  if (failed) {
    BatchFailed = true;
    DBWorker.SetReceiverError(ReceiverID_, platform::Format("ID=%d: %s", {failedID, failedMessage}));
    Context.SetWorkerStatus(Name_, stError,
                            platform::Format("Failed at ID=%d: %s", {failedID, failedMessage}));
    Context.SetWorkerDetails(
        Name_, platform::Format("{\"sqlExecuted\":%d}", {DBWorker.GetSQLExecuted(ReceiverID_)}));
    AppLogger->LogFmt(llWarn, "Batch for receiver %s stopped: %d executed, failed at ID=%d.",
                      {Alias_, executed, failedID});
    return false;
  }
  if (interrupted) {
    Queue.clear();
    AppLogger->LogFmt(llInfo, "Batch for receiver %s interrupted by a stop request: %d statements.",
                      {Alias_, executed});
    Context.SetWorkerStatus(Name_, stOK, platform::Format("%d SQL statements executed", {executed}));
    return true;
  }
  AppLogger->LogFmt(llInfo, "Batch execution for receiver %s completed: %d statements.", {Alias_, executed});
  Context.SetWorkerStatus(Name_, stOK, platform::Format("%d SQL statements executed", {executed}));
  return true;
}

void TReceiverExecutorThread::RecordProgress() {
  if (LastID <= RecordedID) return;
  TFbQuery query(*SenderDB, *SenderTransaction);
  try {
    {
      TFbTransactionScope transaction(*SenderTransaction);
      query.SetSQL("UPDATE rpl_databases SET last_id = :LAST_EXECUTED_ID WHERE id = :DATABASE_ID");
      query.ParamByName("LAST_EXECUTED_ID").SetInt64(LastID);
      query.ParamByName("DATABASE_ID").SetInt64(ReceiverID_);
      query.ExecQuery();
      transaction.Commit();
    }
    {
      std::lock_guard<std::mutex> guard(ProgressLock);
      RecordedID = LastID;
    }
    DBWorker.SetReceiverRecordedID(ReceiverID_, RecordedID);
    TFbTransactionScope transaction(*SenderTransaction);
    query.SetSQL("DELETE FROM rpl_log WHERE id <= (SELECT MIN(last_id) FROM rpl_databases)");
    query.ExecQuery();
    transaction.Commit();
  } catch (const std::exception& e) {
    AppLogger->LogFmt(llWarn, "Failed to update sender state for receiver %s: %s", {Alias_, ErrorText(e)});
  }
}

bool TReceiverExecutorThread::CheckConnections() {
  if (!SenderDB->Connected() || !ReceiverDB->Connected()) return false;
  try {
    // A read that reaches the server is the check.
    for (auto [database, transaction] :
         {std::pair{SenderDB.get(), SenderTransaction.get()}, std::pair{ReceiverDB.get(), ReceiverTransaction.get()}}) {
      TFbQuery query(*database, *transaction);
      query.SetSQL("SELECT 1 FROM RDB$DATABASE");
      query.ReadRows([](const TFbQuery&) {});
    }
    return true;
  } catch (const std::exception& e) {
    AppLogger->LogFmt(llWarn, "Connection check failed for receiver %s: %s", {Alias_, ErrorText(e)});
    return false;
  }
}

void TReceiverExecutorThread::Execute() {
  try {
    Body();
  } catch (...) {
    Finish();
    throw;
  }
  Finish();
}

void TReceiverExecutorThread::Body() {
  AppLogger->LogFmt(llInfo, "Executor thread for receiver %s started.", {Alias_});
  const uint32_t idleLimit = static_cast<uint32_t>(static_cast<int64_t>(Config().IdleTimeout) * 1000);
  if (!Connected_) {
    AppLogger->LogFmt(llWarn, "Executor for receiver %s not connected on start. Terminating.", {Alias_});
    Context.SetWorkerStatus(Name_, stError, "Not connected on start");
    return;
  }
  if (!ExecuteBatch()) {
    AppLogger->LogFmt(llWarn, "Initial batch execution failed for receiver %s. Terminating.", {Alias_});
    return;
  }
  uint32_t idle = 0;
  while (!Terminated()) {
    Context.SetWorkerStatus(
        Name_, stOK, platform::Format("Timeout in %d s", {static_cast<uint32_t>(idleLimit - idle) / 1000}));
    if (WakeEvent.WaitFor(kWaitStepMs) == platform::TWaitResult::wrSignaled) {
      idle = 0;
      WakeEvent.ResetEvent();
      if (Terminated()) break;
      AppLogger->LogFmt(llDebug, "Executor for receiver %s woken up for new work.", {Alias_});
      LoadQueue();
      if (!ExecuteBatch()) {
        AppLogger->LogFmt(llWarn, "Batch execution failed for receiver %s. Terminating.", {Alias_});
        break;
      }
      continue;
    }
    idle += kWaitStepMs;
    if (idle >= idleLimit) {
      // A wake that came in meanwhile is taken instead of ending on it.
      if (!DBWorker.EndExecutor(*this, true)) continue;
      AppLogger->LogFmt(llInfo, "Executor for receiver %s idle timeout after %d ms. Terminating.",
                        {Alias_, idleLimit});
      Context.SetWorkerStatus(Name_, stError, "Idle timeout");
      break;
    }
    if (!CheckConnections()) {
      AppLogger->LogFmt(llWarn, "Connection check failed for receiver %s during idle. Terminating.",
                        {Alias_});
      Context.SetWorkerStatus(Name_, stError, "Connection check failed");
      break;
    }
  }
  AppLogger->LogFmt(llInfo, "Executor thread for receiver %s stopped.", {Alias_});
}

void TReceiverExecutorThread::Finish() {
  if (finished_) return;
  finished_ = true;
  DBWorker.EndExecutor(*this, false);
  // A stop request can leave applied rows unrecorded when the sender could
  // not be updated; one more try before the connections go.
  if (Connected_ && SenderDB->Connected()) RecordProgress();
  CloseConnections();
  if (!BatchFailed) Context.RemoveWorker(Name_);
  DBWorker.UnregisterExecutor(*this);
}

void TReceiverExecutorThread::CloseConnections() {
  Queue.clear();
  ReplicatingQuery.reset();
  ReceiverQuery.reset();
  // A lost attachment is released too (the layer makes no blocking call on it).
  ReceiverTransaction->RollbackQuietly();
  DisconnectQuietly(ReceiverDB.get());
  SenderTransaction->RollbackQuietly();
  DisconnectQuietly(SenderDB.get());
}
