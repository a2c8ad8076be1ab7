#include "replication/threadsync.h"

#include <algorithm>
#include <chrono>

#include "framework/logger.h"
#include "platform/format.h"
#include "platform/handover.h"
#include "replication/tervikconfig.h"

using platform::EFbError;
using platform::TFbDatabase;
using platform::TFbQuery;
using platform::TFbTransaction;

namespace {

const char* const kWorkerName = "DBWorker";
const char* const kReplayParams = "isc_tpb_concurrency,isc_tpb_nowait,isc_tpb_write";
const char* const kCharSet = "WIN1251";
constexpr int kConnectAttempts = 5;
constexpr uint32_t kConnectPauseMs = 1000;
constexpr uint32_t kWaitStepMs = 1000;
// A dead sender server sends no event and the attachment does not notice by
// itself, so the worker asks while it listens.
constexpr int64_t kPingIntervalMs = 5000;
constexpr uint32_t kRetryStepMs = 250;
// A stop that a database call holds up: the call is cancelled after the
// first time, its attachment closed after the second.
constexpr uint64_t kStopCancelMs = 5000;
constexpr uint64_t kStopAbortMs = 10000;

std::string ErrorText(const std::exception& e) {
  return e.what();
}

void RollbackQuietly(TFbTransaction* transaction) {
  if (!transaction || !transaction->InTransaction()) return;
  try {
    transaction->Rollback();
  } catch (...) {
  }
}

void DisconnectQuietly(TFbDatabase* database) {
  if (!database) return;
  try {
    database->Disconnect();
  } catch (...) {
  }
}

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------- TWakeSignal

void TWakeSignal::Set() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    set_ = true;
  }
  cv_.notify_all();
}

void TWakeSignal::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  set_ = false;
}

bool TWakeSignal::IsSet() {
  std::lock_guard<std::mutex> guard(lock_);
  return set_;
}

bool TWakeSignal::WaitFor(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(lock_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return set_; });
}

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
  WakeEvent.Set();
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
    AppLogger->Log(llInfo, "Loading initial SQL queue");
    Context.SetWorkerStatus(Name_, stOK, "Loading initial SQL queue");
    LoadQueue();
  } else {
    AppLogger->Log(llWarn, "Initial connection failed");
    Context.SetWorkerStatus(Name_, stError, "Initial connection failed");
  }
}

void TReceiverExecutorThread::Wake() {
  WakeEvent.Set();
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
  try {
    SenderTransaction->StartTransaction();
    // Reading a BLOB costs round trips of its own, so the usual short
    // statement comes inline as a string and only a long one as a BLOB.
    query.SetSQL(
        "SELECT id, "
        "CASE WHEN OCTET_LENGTH(rpl_sql) <= 4000 THEN CAST(rpl_sql AS VARCHAR(4000)) END AS short_sql, "
        "CASE WHEN OCTET_LENGTH(rpl_sql) > 4000 THEN rpl_sql END AS rpl_sql "
        "FROM rpl_log WHERE id > :LAST_ID ORDER BY id");
    query.ParamByName("LAST_ID").SetInt64(LastID);
    query.ExecQuery();
    while (!query.Eof()) {
      // The statement goes to the receiver byte for byte as the sender stored it.
      const platform::TFbField& shortSQL = query.Field(1);
      Queue.push_back(TSQLItem{query.Field(0).AsInteger(),
                               shortSQL.IsNull() ? query.Field(2).AsRaw() : shortSQL.AsRaw()});
      query.Next();
    }
    query.Close();
    SenderTransaction->Commit();
  } catch (...) {
    RollbackQuietly(SenderTransaction.get());
    throw;
  }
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
      ReceiverTransaction->StartTransaction();
      ReplicatingQuery->ExecQuery();
      ReceiverQuery->SetRawSQL(item.SQL);
      ReceiverQuery->ExecQuery();
      ReceiverQuery->Close();
      ReceiverTransaction->Commit();
      lastExecuted = item.ID;
      ++executed;
    } catch (const std::exception& e) {
      RollbackQuietly(ReceiverTransaction.get());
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
    SenderTransaction->StartTransaction();
    query.SetSQL("UPDATE rpl_databases SET last_id = :LAST_EXECUTED_ID WHERE id = :DATABASE_ID");
    query.ParamByName("LAST_EXECUTED_ID").SetInt64(LastID);
    query.ParamByName("DATABASE_ID").SetInt64(ReceiverID_);
    query.ExecQuery();
    SenderTransaction->Commit();
    {
      std::lock_guard<std::mutex> guard(ProgressLock);
      RecordedID = LastID;
    }
    DBWorker.SetReceiverRecordedID(ReceiverID_, RecordedID);
    SenderTransaction->StartTransaction();
    query.SetSQL("DELETE FROM rpl_log WHERE id <= (SELECT MIN(last_id) FROM rpl_databases)");
    query.ExecQuery();
    SenderTransaction->Commit();
  } catch (const std::exception& e) {
    AppLogger->LogFmt(llWarn, "Failed to update sender state for receiver %s: %s", {Alias_, ErrorText(e)});
    RollbackQuietly(SenderTransaction.get());
  }
}

bool TReceiverExecutorThread::CheckConnections() {
  if (!SenderDB->Connected() || !ReceiverDB->Connected()) return false;
  try {
    {
      TFbQuery query(*SenderDB, *SenderTransaction);
      SenderTransaction->StartTransaction();
      query.SetSQL("SELECT 1 FROM RDB$DATABASE");
      query.ExecQuery();
      query.Close();
      SenderTransaction->Commit();
    }
    TFbQuery query(*ReceiverDB, *ReceiverTransaction);
    ReceiverTransaction->StartTransaction();
    query.SetSQL("SELECT 1 FROM RDB$DATABASE");
    query.ExecQuery();
    query.Close();
    ReceiverTransaction->Commit();
    return true;
  } catch (const std::exception& e) {
    AppLogger->LogFmt(llWarn, "Connection check failed for receiver %s: %s", {Alias_, ErrorText(e)});
    RollbackQuietly(SenderTransaction.get());
    RollbackQuietly(ReceiverTransaction.get());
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
    if (WakeEvent.WaitFor(kWaitStepMs)) {
      idle = 0;
      WakeEvent.Reset();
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
  RollbackQuietly(ReceiverTransaction.get());
  DisconnectQuietly(ReceiverDB.get());
  RollbackQuietly(SenderTransaction.get());
  DisconnectQuietly(SenderDB.get());
}

// ---------------------------------------------------------------- TDBWorkerThread

TDBWorkerThread::TDBWorkerThread(TSharedAppContext& context) : TThread("DBWorker"), Context(context) {
  SenderDB = std::make_unique<TFbDatabase>();
  SenderTransaction = std::make_unique<TFbTransaction>(*SenderDB);
  Events = std::make_unique<platform::TFbEventAlerter>(
      *SenderDB, std::vector<std::string>{"replicate"},
      [this](const std::string& eventName, int count, bool& cancelAlerts) {
        OnEventAlert(eventName, count, cancelAlerts);
      });
}

TDBWorkerThread::~TDBWorkerThread() {
  {
    std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
    AppLogger->LogFmt(llDebug, "TDBWorkerThread.Destroy: Terminating %d executor threads.",
                      {static_cast<int64_t>(ExecutorCount())});
  }
  // Asks this thread and every executor to stop (TerminatedSet).
  Terminate();
  // Executors stop between rows and this thread between steps; a database
  // call that holds either up is cancelled, then its attachment closed.
  const int64_t start = MonotonicMs();
  bool cancelled = false, aborted = false;
  auto running = [this] {
    std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
    return (Started() && !Finished()) || Opening != nullptr || ExecutorCount() > 0;
  };
  while (running()) {
    const uint64_t elapsed = static_cast<uint64_t>(MonotonicMs() - start);
    if (!cancelled && elapsed >= kStopCancelMs) {
      cancelled = true;
      CancelStuckCalls(false);
    }
    if (!aborted && elapsed >= kStopAbortMs) {
      aborted = true;
      CancelStuckCalls(true);
    }
    platform::Sleep(50);
  }
  WaitFor();
  ReapExecutors();
  AppLogger->Log(llDebug, "TDBWorkerThread.Destroy: All executor threads have terminated.");

  std::lock_guard<platform::TCriticalSection> guard(SenderLock);
  Events->UnRegisterEvents();
  // A delivery may be waiting for a drainer that is this very thread (the
  // main worker destroys the database worker): from now on handed-over calls
  // run on their own thread, so the alerter's thread can finish.
  platform::CloseSynchronize();
  Events.reset();
  RollbackQuietly(SenderTransaction.get());
  if (SenderDB->Connected()) DisconnectQuietly(SenderDB.get());
  SenderTransaction.reset();
  SenderDB.reset();
}

void TDBWorkerThread::TerminatedSet() {
  WakeEvent.SetEvent();
  std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
  for (auto& executor : Executors) {
    if (executor->Unregistered) continue;
    executor->Terminate();
    executor->Wake();
  }
  if (Opening) Opening->Terminate();
}

void TDBWorkerThread::CancelStuckCalls(bool abort) {
  std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
  int stuck = 0;
  for (auto& executor : Executors) {
    if (executor->Unregistered) continue;
    executor->CancelCalls(abort);
    ++stuck;
  }
  if (Opening) {
    Opening->CancelCalls(abort);
    ++stuck;
  }
  // This thread's own sender calls (the receiver list, the pending check).
  if (!Finished()) {
    if (abort)
      SenderDB->Abort();
    else
      SenderDB->Cancel();
  }
  if (abort)
    AppLogger->LogFmt(llWarn,
                      "Stop still held up after %d s: closing the database connections of %d executor(s).",
                      {kStopAbortMs / 1000, stuck});
  else
    AppLogger->LogFmt(llWarn, "Stop held up for %d s: cancelling the database calls of %d executor(s).",
                      {kStopCancelMs / 1000, stuck});
}

void TDBWorkerThread::Execute() {
  while (!Terminated()) {
    try {
      if (!SenderDB->Connected()) {
        TTervikConfig& config = Config();
        Connecting = true;
        Context.SetWorkerStatus(kWorkerName, stUnknown, config.DSN);
        AppLogger->LogFmt(llInfo, "Attempting to connect to sender database %s...", {config.DSN});
        {
          std::lock_guard<platform::TCriticalSection> guard(SenderLock);
          SenderDB->SetDatabaseName(config.DSN);
          SenderDB->SetUserName(config.User);
          SenderDB->SetPassword(config.Password);
          SenderDB->SetCharSet(kCharSet);
          SenderDB->SetConnectTimeout(kConnectTimeoutSeconds);
          SenderDB->Connect();
        }
        Connecting = false;
        AppLogger->Log(llInfo, "Sender DB connected.");
        Context.SetWorkerStatus(kWorkerName, stOK, "Listening for events");
        LoadReceivers();
        {
          std::lock_guard<platform::TCriticalSection> guard(SenderLock);
          Events->RegisterEvents();
        }
        AppLogger->Log(llInfo, "Subscribed to database events.");
        CheckPendingReceivers();
      }

      int64_t lastPing = MonotonicMs();
      bool lost = false;
      while (!Terminated() && SenderDB->Connected()) {
        if (WakeEvent.WaitFor(kWaitStepMs) == platform::TWaitResult::wrSignaled) ProcessEvents();
        RestartExecutors();
        // A registration the server or a failed renewal has ended delivers
        // nothing more: as good as a lost connection.
        if (!Terminated() && SenderDB->Connected() && !Events->Registered()) {
          lost = true;
          break;
        }
        if (!Terminated() && MonotonicMs() - lastPing >= kPingIntervalMs) {
          lastPing = MonotonicMs();
          try {
            std::lock_guard<platform::TCriticalSection> guard(SenderLock);
            SenderDB->Ping();
          } catch (const std::exception&) {
            lost = true;
            break;
          }
        }
      }
      if (!Terminated()) {
        // However the connection was lost (an API route's call or the event
        // renewal may have found it first), the registration goes with it,
        // so that the next connection registers anew.
        DropSenderConnection();
        if (lost) AppLogger->Log(llWarn, "Connection to sender database lost unexpectedly.");
      }
    } catch (const std::exception& e) {
      Connecting = false;
      AppLogger->Log(llError, "Database connection error: " + ErrorText(e));
      Context.SetWorkerStatus(kWorkerName, stError, ErrorText(e));
      DropSenderConnection();
    }

    if (!Terminated()) {
      int32_t interval = Config().RetryInterval;
      uint32_t delay = interval >= 1 ? static_cast<uint32_t>(interval) * 1000 : 10000;
      Context.SetWorkerStatus(kWorkerName, stWarning,
                              platform::Format("Next attempt in %d s", {delay / 1000}));
      AppLogger->LogFmt(llWarn, "Retrying connection in %d seconds...", {delay / 1000});
      for (uint32_t slept = 0; slept < delay && !Terminated(); slept += kRetryStepMs) {
        SleepFor(kRetryStepMs);
        // Executors that end meanwhile are joined; a wake they had pending
        // is taken once connected again.
        ReapExecutors();
      }
    }
  }
  Context.RemoveWorker(kWorkerName);
}

void TDBWorkerThread::DropSenderConnection() {
  std::lock_guard<platform::TCriticalSection> guard(SenderLock);
  Events->UnRegisterEvents();
  RollbackQuietly(SenderTransaction.get());
  // A lost attachment still holds its handle; it is released here too.
  DisconnectQuietly(SenderDB.get());
}

void TDBWorkerThread::OnEventAlert(const std::string& eventName, int count, bool& cancelAlerts) {
  (void)cancelAlerts;
  {
    std::lock_guard<platform::TCriticalSection> guard(EventsLock);
    EventQueue.push_back(TEventData{eventName, count});
    Context.AddWorkerEvents(kWorkerName, count);
  }
  WakeEvent.SetEvent();
}

void TDBWorkerThread::ProcessEvents() {
  size_t n = 0;
  {
    std::lock_guard<platform::TCriticalSection> guard(EventsLock);
    n = EventQueue.size();
    EventQueue.clear();
  }
  if (n == 0) return;
  AppLogger->LogFmt(llInfo, "Processing %d DB Event(s)...", {n});
  for (const TDBReceiver& receiver : GetReceivers()) {
    if (Terminated()) return;
    WakeOrStartExecutor(receiver);
  }
}

void TDBWorkerThread::LoadReceivers() {
  TDBReceiverList loaded;
  {
    std::lock_guard<platform::TCriticalSection> guard(SenderLock);
    TFbQuery query(*SenderDB, *SenderTransaction);
    try {
      SenderTransaction->StartTransaction();
      query.SetSQL("SELECT id, alias, dbname, dbuser, dbpass, last_id FROM rpl_databases");
      query.ExecQuery();
      while (!query.Eof()) {
        TDBReceiver receiver;
        receiver.ID = query.Field(0).AsInteger();
        receiver.Alias = query.Field(1).AsString();
        receiver.DBName = query.Field(2).AsString();
        receiver.DBUser = query.Field(3).AsString();
        receiver.DBPass = query.Field(4).AsString();
        receiver.LastID = query.Field(5).AsInteger();
        receiver.RecordedID = receiver.LastID;
        loaded.push_back(std::move(receiver));
        query.Next();
      }
      query.Close();
      SenderTransaction->Commit();
    } catch (...) {
      RollbackQuietly(SenderTransaction.get());
      throw;
    }
  }
  std::lock_guard<platform::TCriticalSection> guard(ReceiversLock);
  // Rows applied on a receiver whose progress could not be written to the
  // sender are known here; reading the older value would apply them twice.
  for (TDBReceiver& receiver : loaded)
    for (const TDBReceiver& old : Receivers)
      if (old.ID == receiver.ID && old.DBName == receiver.DBName)
        receiver.LastID = std::max(receiver.LastID, old.LastID);
  Receivers = std::move(loaded);
}

void TDBWorkerThread::CheckPendingReceivers() {
  if (GetReceivers().empty()) return;
  std::vector<int32_t> pending;
  {
    std::lock_guard<platform::TCriticalSection> guard(SenderLock);
    TFbQuery query(*SenderDB, *SenderTransaction);
    try {
      SenderTransaction->StartTransaction();
      query.SetSQL(
          "SELECT d.id FROM rpl_databases d WHERE EXISTS (SELECT 1 FROM rpl_log l WHERE l.id > d.last_id)");
      query.ExecQuery();
      while (!query.Eof()) {
        pending.push_back(query.Field(0).AsInteger());
        query.Next();
      }
      query.Close();
      SenderTransaction->Commit();
    } catch (...) {
      RollbackQuietly(SenderTransaction.get());
      throw;
    }
  }
  for (const TDBReceiver& receiver : GetReceivers()) {
    if (Terminated()) return;
    if (std::find(pending.begin(), pending.end(), receiver.ID) == pending.end()) continue;
    AppLogger->LogFmt(llInfo, "Receiver %s has pending RPL_LOG records. Starting executor.",
                      {receiver.Alias});
    WakeOrStartExecutor(receiver);
  }
}

void TDBWorkerThread::WakeOrStartExecutor(const TDBReceiver& receiver) {
  TReceiverExecutorThread* ending = nullptr;
  {
    std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
    for (auto& executor : Executors) {
      if (executor->ReceiverID() != receiver.ID || executor->Unregistered) continue;
      if (!executor->Terminated() && !executor->Ending()) {
        executor->Wake();
        return;
      }
      ending = executor.get();
    }
  }
  // One executor per receiver: the one that is ending finishes first (it only
  // closes its connections), so its recorded progress and its status entry
  // are settled before the new one starts. Only this thread destroys
  // executors, so the pointer stays valid.
  // A stop does not wait here: the ending executor may be held up in a call
  // that only the stop's cancellation ends.
  if (ending)
    while (!ending->Finished()) {
      if (Terminated()) return;
      platform::Sleep(20);
    }
  ReapExecutors();
  // The entry as it is now: its LastID follows the ended executor's progress.
  TDBReceiver current = receiver;
  {
    std::lock_guard<platform::TCriticalSection> guard(ReceiversLock);
    if (TDBReceiver* found = FindReceiver(receiver.ID)) current = *found;
  }
  StartExecutor(current);
}

void TDBWorkerThread::StartExecutor(const TDBReceiver& receiver) {
  if (Terminated()) return;
  TTervikConfig& config = Config();
  auto executor = std::make_unique<TReceiverExecutorThread>(receiver, *this, config.DSN, config.User,
                                                            config.Password, Context);
  // Seen by a stop while it connects on this thread.
  {
    std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
    Opening = executor.get();
    if (Terminated()) executor->Terminate();
  }
  try {
    executor->Open();
  } catch (...) {
    std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
    Opening = nullptr;
    throw;
  }
  {
    std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
    Opening = nullptr;
  }
  // Stopped while opening: never started, its destructor closes what it opened.
  if (Terminated()) return;
  RegisterExecutor(std::move(executor));
}

void TDBWorkerThread::RegisterExecutor(std::unique_ptr<TReceiverExecutorThread> executor) {
  std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
  TReceiverExecutorThread& started = *executor;
  Executors.push_back(std::move(executor));
  IncExecCalls(started.ReceiverID());
  // A stop that came after the check in StartExecutor has missed this one.
  if (Terminated()) started.Terminate();
  try {
    started.Start();
  } catch (...) {
    // Never ran, so it will not leave the list by itself; its destructor
    // closes what it opened.
    started.Unregistered = true;
    throw;
  }
}

void TDBWorkerThread::ReapExecutors() {
  std::vector<std::unique_ptr<TReceiverExecutorThread>> done;
  {
    std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
    for (auto it = Executors.begin(); it != Executors.end();) {
      if ((*it)->Unregistered) {
        done.push_back(std::move(*it));
        it = Executors.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& executor : done) {
    executor->WaitFor();
    if (executor->RestartPending && !Terminated() &&
        std::find(PendingRestarts.begin(), PendingRestarts.end(), executor->ReceiverID()) ==
            PendingRestarts.end())
      PendingRestarts.push_back(executor->ReceiverID());
  }
}

void TDBWorkerThread::RestartExecutors() {
  ReapExecutors();
  std::vector<int32_t> receiverIDs;
  receiverIDs.swap(PendingRestarts);
  for (int32_t id : receiverIDs) {
    TDBReceiver receiver;
    {
      std::lock_guard<platform::TCriticalSection> guard(ReceiversLock);
      TDBReceiver* found = FindReceiver(id);
      if (!found) continue;
      receiver = *found;
    }
    if (Terminated()) return;
    if (BeforeRestart) BeforeRestart(id);
    WakeOrStartExecutor(receiver);
  }
}

bool TDBWorkerThread::EndExecutor(TReceiverExecutorThread& executor, bool onlyWithoutWake) {
  std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
  if (executor.Ending_) return true;
  bool wakePending = executor.WakeEvent.IsSet() && !executor.Terminated();
  if (onlyWithoutWake && wakePending) return false;
  executor.Ending_ = true;
  if (wakePending) {
    executor.RestartPending = true;
    WakeEvent.SetEvent();
  }
  return true;
}

void TDBWorkerThread::UnregisterExecutor(TReceiverExecutorThread& executor) {
  {
    std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
    executor.Unregistered = true;
  }
  // The worker joins it on its next pass.
  WakeEvent.SetEvent();
}

TDBReceiver* TDBWorkerThread::FindReceiver(int32_t receiverID) {
  for (TDBReceiver& receiver : Receivers)
    if (receiver.ID == receiverID) return &receiver;
  return nullptr;
}

void TDBWorkerThread::IncExecCalls(int32_t receiverID) {
  std::lock_guard<platform::TCriticalSection> guard(ReceiversLock);
  if (TDBReceiver* receiver = FindReceiver(receiverID)) ++receiver->ExecCalls;
}

void TDBWorkerThread::AddSQLExecuted(int32_t receiverID, int32_t n) {
  std::lock_guard<platform::TCriticalSection> guard(ReceiversLock);
  if (TDBReceiver* receiver = FindReceiver(receiverID)) receiver->SQLExecuted += n;
}

void TDBWorkerThread::SetReceiverError(int32_t receiverID, const std::string& text) {
  std::lock_guard<platform::TCriticalSection> guard(ReceiversLock);
  if (TDBReceiver* receiver = FindReceiver(receiverID)) receiver->LastError = text;
}

int32_t TDBWorkerThread::GetSQLExecuted(int32_t receiverID) {
  std::lock_guard<platform::TCriticalSection> guard(ReceiversLock);
  TDBReceiver* receiver = FindReceiver(receiverID);
  return receiver ? receiver->SQLExecuted : 0;
}

void TDBWorkerThread::SetReceiverLastID(int32_t receiverID, int32_t lastID) {
  std::lock_guard<platform::TCriticalSection> guard(ReceiversLock);
  if (TDBReceiver* receiver = FindReceiver(receiverID)) receiver->LastID = std::max(receiver->LastID, lastID);
}

void TDBWorkerThread::SetReceiverRecordedID(int32_t receiverID, int32_t recordedID) {
  std::lock_guard<platform::TCriticalSection> guard(ReceiversLock);
  if (TDBReceiver* receiver = FindReceiver(receiverID))
    receiver->RecordedID = std::max(receiver->RecordedID, recordedID);
}

void TDBWorkerThread::WithSender(const std::function<void(TFbDatabase&, TFbTransaction&)>& call) {
  std::lock_guard<platform::TCriticalSection> guard(SenderLock);
  call(*SenderDB, *SenderTransaction);
}

TDBReceiverList TDBWorkerThread::GetReceivers() {
  std::lock_guard<platform::TCriticalSection> guard(ReceiversLock);
  return Receivers;
}

std::vector<TReceiverState> TDBWorkerThread::GetReceiverStates() {
  std::lock_guard<platform::TCriticalSection> executorsGuard(ExecutorsLock);
  std::lock_guard<platform::TCriticalSection> receiversGuard(ReceiversLock);
  std::vector<TReceiverState> states;
  for (const TDBReceiver& receiver : Receivers) {
    std::string status = "disconnected";
    for (const auto& executor : Executors) {
      if (executor->ReceiverID() != receiver.ID || executor->Unregistered) continue;
      if (executor->Terminated() || executor->Ending())
        status = "disconnected";
      else
        status = executor->Connected() ? "connected" : "connecting";
      break;
    }
    states.push_back(TReceiverState{receiver, status});
  }
  return states;
}

int TDBWorkerThread::ExecutorCount() {
  std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
  return static_cast<int>(std::count_if(Executors.begin(), Executors.end(),
                                        [](const auto& executor) { return !executor->Unregistered; }));
}
