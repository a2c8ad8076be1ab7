#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "framework/logger.h"
#include "platform/cp1251.h"
#include "platform/format.h"
#include "replication/tervikconfig.h"
#include "replication/threadsync.h"
#include "replication/threadsync_internal.h"

namespace tervik {

using platform::TFbDatabase;
using platform::TFbQuery;
using platform::TFbTransaction;
using platform::TFbTransactionScope;

namespace {

const char* const kReplayParams = "isc_tpb_concurrency,isc_tpb_nowait,isc_tpb_write";
const char* const kPurgeParams = "read_committed rec_version write nowait ignore_limbo";
constexpr uint32_t kConnectPauseMs = 1000;

// Reading a BLOB costs round trips of its own, so the usual short statement
// comes inline as a string and only a long one as a BLOB.
const char* const kQueueSQL =
    "SELECT id, "
    "CASE WHEN OCTET_LENGTH(rpl_sql) <= 4000 THEN CAST(rpl_sql AS VARCHAR(4000)) END AS short_sql, "
    "CASE WHEN OCTET_LENGTH(rpl_sql) > 4000 THEN rpl_sql END AS rpl_sql "
    "FROM rpl_log WHERE id > :LAST_ID ORDER BY id";
// Only these users see the transactions of other attachments.
const char* const kRightsSQL =
    "SELECT CURRENT_USER, CASE WHEN CURRENT_USER = 'SYSDBA' OR CURRENT_ROLE = 'RDB$ADMIN' OR EXISTS "
    "(SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'RDB$DATABASE' AND RDB$OWNER_NAME = CURRENT_USER) "
    "THEN 1 ELSE 0 END FROM RDB$DATABASE";
// An id missing below a row the look's snapshot sees was taken before that
// row's transaction committed, so by a transaction older than the look's
// (ids are given at start; COMMIT RETAINING gives a new one, also earlier).
// It can still arrive only while such a transaction that has inserted into
// the change log is open. MON$STATE is not asked: an open transaction with
// no statement running shows as idle.
const char* const kLogWriterOpenSQL =
    "SELECT CURRENT_TRANSACTION, (SELECT MIN(t.MON$TRANSACTION_ID) FROM MON$TRANSACTIONS t "
    "JOIN MON$TABLE_STATS s ON s.MON$STAT_ID = t.MON$STAT_ID "
    "JOIN MON$RECORD_STATS r ON r.MON$STAT_ID = s.MON$RECORD_STAT_ID "
    "WHERE s.MON$TABLE_NAME = 'RPL_LOG' AND r.MON$RECORD_INSERTS > 0) FROM RDB$DATABASE";
// Without the rights to see them, any older open transaction may be the writer.
const char* const kOlderOpenSQL = "SELECT CURRENT_TRANSACTION, MON$OLDEST_ACTIVE FROM MON$DATABASE";
// One look has two races: a writer may commit between its read and its
// check, and an id may be taken from the sequence before its insert is
// counted. Looks this far apart that both find a gap unfillable close both.
constexpr uint64_t kGapLookSpanMs = 1000;
// A transaction left open for hours must not stop replication for hours.
constexpr uint64_t kGapWaitLimitMs = 600000;

std::atomic<uint64_t> lastSerial{0};

uint64_t Elapsed(uint64_t now, uint64_t since) {
  return now > since ? now - since : 0;
}

// The receivers (by sender and receiver id) whose weaker gap rule has been
// logged: the rule is checked at every start, said once per process.
bool FirstWeakRuleNotice(const std::string& senderDsn, int32_t receiverID) {
  static std::mutex lock;
  static std::set<std::pair<std::string, int32_t>> logged;
  std::lock_guard<std::mutex> guard(lock);
  return logged.insert({senderDsn, receiverID}).second;
}

}  // namespace

using namespace syncdetail;

// ---------------------------------------------------------------- TReceiverExecutorThread

TReceiverExecutorThread::TReceiverExecutorThread(const TDBReceiver& receiver, TDBWorkerThread& dbWorker,
                                                 const std::string& senderDsn, const std::string& senderUser,
                                                 const std::string& senderPassword,
                                                 TSharedAppContext& context, TMode mode, int connectAttempts)
    : TThread(platform::Format("Executor-%d (%s)", {receiver.ID, receiver.Alias})),
      Report(context, *this),
      SenderSettings{senderDsn, senderUser, senderPassword},
      ReceiverSettings{receiver.DBName, receiver.DBUser, receiver.DBPass},
      Name_(Name()),
      ReceiverID_(receiver.ID),
      Serial(++lastSerial),
      LastID(receiver.LastID),
      Alias_(receiver.Alias),
      DBWorker(dbWorker),
      Mode_(mode),
      ConnectAttempts_(connectAttempts < 1 ? 1 : connectAttempts) {
  SenderDB = std::make_unique<TFbDatabase>();
  Configure(*SenderDB, SenderSettings);
  SenderTransaction = std::make_unique<TFbTransaction>(*SenderDB, kReplayParams);
  ReceiverDB = std::make_unique<TFbDatabase>();
  Configure(*ReceiverDB, ReceiverSettings);
  ReceiverTransaction = std::make_unique<TFbTransaction>(*ReceiverDB, kReplayParams);
  ReplayTransaction = std::make_unique<TFbTransaction>(*SenderDB, *ReceiverDB, kReplayParams);
  ReceiverQuery = std::make_unique<TFbQuery>(*ReceiverDB, *ReplayTransaction);
  ReplicatingQuery = std::make_unique<TFbQuery>(*ReceiverDB, *ReplayTransaction);
  ReplicatingQuery->SetSQL("EXECUTE PROCEDURE set_replicating_now('1')");
  ProgressQuery = std::make_unique<TFbQuery>(*SenderDB, *ReplayTransaction);
  ProgressQuery->SetSQL(
      "UPDATE rpl_databases SET last_id = :ID WHERE id = :RECEIVER AND last_id = :PREVIOUS");
  SenderDB->SetLoginQueuedHandler(
      [this] { Report.SetWorkerStatus(stWarning, LoginQueuedText("sender")); });
  ReceiverDB->SetLoginQueuedHandler(
      [this] { Report.SetWorkerStatus(stWarning, LoginQueuedText("receiver")); });
  const std::string owner = "executor for receiver " + Alias_;
  SenderWatch = DBWorker.Watch(*SenderDB, "sender", owner, Serial);
  ReceiverWatch = DBWorker.Watch(*ReceiverDB, "receiver", owner, Serial);
}

TReceiverExecutorThread::~TReceiverExecutorThread() {
  Terminate();
  WakeEvent.SetEvent();
  WaitFor();
  // Never started: the entry goes, as for any executor that did not stop at
  // a failed statement.
  if (!finished_) {
    if (!BatchFailed && !ResolvesOnly()) Report.RemoveWorker();
    CloseConnections();
  }
  DBWorker.Unwatch(SenderWatch);
  DBWorker.Unwatch(ReceiverWatch);
}

// The abandoning call watch sets the flag under the same lock, after a report
// under way and before any later one.
void TReceiverExecutorThread::TReport::Log(TLogLevel level, const std::string& text) {
  std::lock_guard<std::mutex> guard(owner_.ReportLock);
  if (!owner_.Abandoned_) AppLogger->Log(level, text);
}

void TReceiverExecutorThread::TReport::LogFmt(TLogLevel level, std::string_view format,
                                              std::initializer_list<platform::TFormatArg> args) {
  std::lock_guard<std::mutex> guard(owner_.ReportLock);
  if (!owner_.Abandoned_) AppLogger->LogFmt(level, format, args);
}

void TReceiverExecutorThread::TReport::SetWorkerStatus(TStatus status, const std::string& message) {
  std::lock_guard<std::mutex> guard(owner_.ReportLock);
  if (!owner_.Abandoned_) context_.SetWorkerStatus(owner_.Name_, status, message);
}

void TReceiverExecutorThread::TReport::SetWorkerDetails(const std::string& details) {
  std::lock_guard<std::mutex> guard(owner_.ReportLock);
  if (!owner_.Abandoned_) context_.SetWorkerDetails(owner_.Name_, details);
}

void TReceiverExecutorThread::TReport::RemoveWorker() {
  std::lock_guard<std::mutex> guard(owner_.ReportLock);
  if (!owner_.Abandoned_) context_.RemoveWorker(owner_.Name_);
}

void TReceiverExecutorThread::TReport::SetReceiverError(const std::string& text) {
  std::lock_guard<std::mutex> guard(owner_.ReportLock);
  if (!owner_.Abandoned_) owner_.DBWorker.SetReceiverError(owner_.ReceiverID_, text);
}

void TReceiverExecutorThread::Open() {
  Connected_ = ConnectDatabase(*SenderDB, "Sender") && ConnectDatabase(*ReceiverDB, "Receiver");
  // A stop, or the call watch giving up on a frozen peer, ends the start
  // between its steps.
  if (Terminated()) return;
  if (Connected_) {
    ResolveLimbo();
    if (Terminated()) return;
    if (DBWorker.WhileOpening) DBWorker.WhileOpening(ReceiverID_);
    ReadLastID();
    MonitorsAll = ReadSenderRights();
    if (Terminated()) return;
    Report.Log(llInfo, "Loading initial SQL queue");
    Report.SetWorkerStatus(stOK, "Loading initial SQL queue");
    LoadQueue();
  } else {
    Report.Log(llWarn, "Initial connection failed");
    Report.SetWorkerStatus(stError, "Initial connection failed");
  }
}

void TReceiverExecutorThread::Wake() {
  WakeEvent.SetEvent();
}

bool TReceiverExecutorThread::OpenLogged() {
  try {
    Open();
    // Ended by a stop: no start, and no failure either.
    return !Terminated();
  } catch (const std::exception& e) {
    StartFailed = true;
    // A stop that cancelled the start is no failure of the receiver.
    if (!Terminated())
      Report.LogFmt(llWarn, "Executor for receiver %s could not start: %s", {Alias_, ErrorText(e)});
    return false;
  }
}

bool TReceiverExecutorThread::ConnectDatabase(TFbDatabase& database, const std::string& kind) {
  Report.SetWorkerStatus(stUnknown, kind + " DB: " + database.DatabaseName());
  for (int attempt = 1; attempt <= ConnectAttempts_; ++attempt) {
    // A stop ends the attempts; the executor then ends as one that could not connect.
    if (Terminated()) return false;
    try {
      database.Connect();
      Report.LogFmt(llInfo, "Executor thread connected to %s DB (%s).", {kind, database.DatabaseName()});
      return true;
    } catch (const std::exception& e) {
      // A login that a stop abandoned.
      if (Terminated()) return false;
      // A retry of a database that was out of reach: one attempt, whose
      // failure is the start's one line.
      if (ConnectAttempts_ == 1) throw;
      Report.LogFmt(llWarn, "Executor connection attempt %d to %s DB failed: %s",
                    {attempt, kind, ErrorText(e)});
      Report.SetWorkerStatus(stWarning, ErrorText(e));
      SleepFor(kConnectPauseMs);
    }
  }
  Report.SetWorkerStatus(stError, "Connection failed to " + kind);
  Report.LogFmt(llWarn, "Executor failed to connect to %s DB after %d attempts.", {kind, ConnectAttempts_});
  return false;
}

void TReceiverExecutorThread::ReadLastID() {
  // The list's value may be behind: a commit left in limbo, or another
  // process's executor, moved it on.
  TFbTransaction transaction(*SenderDB, kIgnoreLimboParams);
  TFbQuery query(*SenderDB, transaction);
  query.SetSQL("SELECT last_id FROM rpl_databases WHERE id = :RECEIVER");
  query.ParamByName("RECEIVER").SetInt64(ReceiverID_);
  query.ReadRows([&](const TFbQuery& row) { LastID = row.Field(0).AsInteger(); });
  DBWorker.SetReceiverLastID(ReceiverID_, LastID);
}

bool TReceiverExecutorThread::ReadSenderRights() {
  TFbQuery query(*SenderDB, *SenderTransaction);
  query.SetSQL(kRightsSQL);
  std::string user;
  bool all = false;
  query.ReadRows([&](const TFbQuery& row) {
    user = row.Field(0).AsString();
    all = row.Field(1).AsInteger() == 1;
  });
  if (DBWorker.OldestActiveRule) all = false;
  if (!all && FirstWeakRuleNotice(SenderDB->DatabaseName(), ReceiverID_))
    Report.LogFmt(llWarn,
                  "Sender user %s sees only its own transactions: gaps for receiver %s are held while any "
                  "older transaction is open.",
                  {user, Alias_});
  return all;
}

void TReceiverExecutorThread::LoadQueue() {
  TFbQuery query(*SenderDB, *SenderTransaction);
  TFbTransactionScope transaction(*SenderTransaction);
  ReadQueue(query);
  transaction.Commit();
}

void TReceiverExecutorThread::ReadQueue(TFbQuery& query) {
  // Rows still queued from an earlier read would otherwise be queued twice.
  Queue.clear();
  query.SetSQL(kQueueSQL);
  query.ParamByName("LAST_ID").SetInt64(LastID);
  for (query.ExecQuery(); !query.Eof(); query.Next()) {
    // The statement goes to the receiver byte for byte as the sender stored it.
    const platform::TFbField& shortSQL = query.Field(1);
    Queue.push_back(
        TSQLItem{query.Field(0).AsInteger(), shortSQL.IsNull() ? query.Field(2).AsRaw() : shortSQL.AsRaw()});
  }
  query.Close();
}

bool TReceiverExecutorThread::ExecuteBatch() {
  BatchEnded = false;
  LastBatchInitial = InitialBatch;
  if (!Connected_) return false;
  const bool wasHolding = !Gaps.empty();
  if (Queue.empty()) {
    InitialBatch = false;
    Gaps.clear();
    // A hold's re-read says nothing unless it applies something.
    if (!wasHolding)
      Report.LogFmt(llInfo, "Executor thread for receiver %s: No new SQL statements to execute.", {Alias_});
    return true;
  }
  bool announced = false;
  TApplyResult result = ApplyRows(announced);
  // Rows are left above a gap: whether it can still fill decides the rest.
  if (!result.Failed && !result.Interrupted && !result.Ended && !Queue.empty()) {
    LookAtGaps();
    const int32_t executedBefore = result.Executed;
    result = ApplyRows(announced);
    result.Executed += executedBefore;
  }
  if (announced || result.Failed) InitialBatch = false;

  if (result.Failed) {
    BatchFailed = true;
    StatementFailed = !result.Conflict;
    Report.SetReceiverError(platform::Format("ID=%d: %s", {result.FailedID, result.FailedMessage}));
    Report.SetWorkerStatus(stError,
                           platform::Format("Failed at ID=%d: %s", {result.FailedID, result.FailedMessage}));
    Report.SetWorkerDetails(platform::Format("{\"sqlExecuted\":%d}", {DBWorker.GetSQLExecuted(ReceiverID_)}));
    Report.LogFmt(llWarn, "Batch for receiver %s stopped: %d executed, failed at ID=%d.",
                  {Alias_, result.Executed, result.FailedID});
    return false;
  }
  if (result.Ended) {
    BatchEnded = true;
    return false;
  }
  // Nothing could be applied: the executor holds at the first gap.
  if (!announced) return true;
  if (result.Interrupted) {
    Queue.clear();
    Report.LogFmt(llInfo, "Batch for receiver %s interrupted by a stop request: %d statements.",
                  {Alias_, result.Executed});
    Report.SetWorkerStatus(stOK, platform::Format("%d SQL statements executed", {result.Executed}));
    return true;
  }
  Report.LogFmt(llInfo, "Batch execution for receiver %s completed: %d statements.",
                {Alias_, result.Executed});
  Report.SetWorkerStatus(stOK, platform::Format("%d SQL statements executed", {result.Executed}));
  return true;
}

TReceiverExecutorThread::TApplyResult TReceiverExecutorThread::ApplyRows(bool& announced) {
  TApplyResult result;
  // Every id up to here is applied or passed over.
  int32_t position = LastID;
  // What RPL_DATABASES holds: a gap passed over is recorded with the change
  // after it.
  int32_t recorded = LastID;
  for (const TSQLItem& item : Queue) {
    if (item.ID != position + 1) {
      // The first gap; the last look may have found that it can be passed over.
      if (Gaps.empty() || !Gaps.front().PassOver || Gaps.front().First != position + 1 ||
          Gaps.front().Last != item.ID - 1)
        break;
      const TLogGap& gap = Gaps.front();
      if (gap.WaitedSeconds == 0) {
        if (gap.First == gap.Last)
          Report.LogFmt(llDebug, "Passing over ID=%d for receiver %s: no transaction can still write it.",
                        {gap.First, Alias_});
        else
          Report.LogFmt(llDebug,
                        "Passing over ID=%d to %d for receiver %s: no transaction can still write them.",
                        {gap.First, gap.Last, Alias_});
      } else if (gap.First == gap.Last) {
        Report.LogFmt(llWarn, "Passing over ID=%d for receiver %s after %d s: it may still arrive",
                      {gap.First, Alias_, gap.WaitedSeconds});
      } else {
        Report.LogFmt(llWarn, "Passing over ID=%d to %d for receiver %s after %d s: they may still arrive",
                      {gap.First, gap.Last, Alias_, gap.WaitedSeconds});
      }
      position = gap.Last;
      Gaps.erase(Gaps.begin());
    }
    if (!announced) {
      announced = true;
      Report.SetWorkerStatus(stOK, platform::Format("%d SQL statements", {Queue.size()}));
      Report.LogFmt(llInfo, "Processing %d items from the queue for receiver %s.", {Queue.size(), Alias_});
    }
    // A stop request is honoured between statements; what was applied is recorded below.
    if (Terminated()) {
      result.Interrupted = true;
      break;
    }
    bool prepared = false;
    // Which database a lost connection was found on: the layer marks that
    // attachment lost at once, and the other one only when the transaction
    // is ended.
    std::string lostSide;
    try {
      TFbTransactionScope transaction(*ReplayTransaction);
      try {
        // First the progress, so that a change another executor has applied
        // meanwhile never reaches the receiver a second time.
        if (!MoveProgress(recorded, item.ID)) {
          result.Ended = true;
          Report.LogFmt(
              llWarn,
              "Progress of receiver %s was moved on by another executor: ID=%d rolled back. Terminating.",
              {Alias_, item.ID});
          break;
        }
        ReplicatingQuery->ExecQuery();
        ReceiverQuery->SetRawSQL(item.SQL);
        ReceiverQuery->ExecQuery();
        ReceiverQuery->Close();
        ReplayTransaction->Prepare();
      } catch (const platform::EFbError& e) {
        if (e.ConnectionLost()) lostSide = SenderDB->Lost() && !ReceiverDB->Lost() ? "sender" : "receiver";
        throw;
      }
      prepared = true;
      if (DBWorker.BetweenCommitPhases && !DBWorker.BetweenCommitPhases(ReceiverID_, item.ID)) {
        ReplayTransaction->Abandon();
        LimboLeft = true;
        result.Ended = true;
        break;
      }
      transaction.Commit();
      position = recorded = item.ID;
      ++result.Executed;
    } catch (const std::exception& e) {
      // Both parts are prepared and either may have committed: only a
      // resolution (the worker's, or the next start's) can finish it, never
      // a rollback here.
      if (prepared) {
        LimboLeft = true;
        result.Ended = true;
        Report.LogFmt(llWarn, "Commit of ID=%d for receiver %s left in limbo: %s",
                      {item.ID, Alias_, ErrorText(e)});
        break;
      }
      // Cancelled by a stop that this statement held up: not the
      // statement's fault, so it is not shown as a failure.
      if (Terminated()) {
        result.Interrupted = true;
        break;
      }
      const auto* error = dynamic_cast<const platform::EFbError*>(&e);
      // Lost at the transaction's start, which goes to both databases.
      if (lostSide.empty() && error && error->ConnectionLost())
        lostSide = SenderDB->Lost() && !ReceiverDB->Lost() ? "sender" : "receiver";
      if (!lostSide.empty()) {
        ConnectionLost(result, item.ID, lostSide, ErrorText(e));
        break;
      }
      // A record held by a prepared transaction passes once that one is
      // resolved, as a lock conflict passes: the worker's looks try the
      // resolution again and start the next executor after it.
      if (error && error->RecordInLimbo()) {
        HeldInLimbo = item.ID;
        LimboLeft = true;
        result.Ended = true;
        break;
      }
      result.Failed = true;
      result.Conflict = error && error->UpdateConflict();
      result.FailedID = item.ID;
      result.FailedMessage = ErrorText(e);
      Report.LogFmt(llWarn, "Failed statement ID=%d for receiver %s: %s",
                    {result.FailedID, Alias_, result.FailedMessage});
      // The statement's text is Windows-1251, as the sender stored it.
      Report.LogFmt(llWarn, "Failing SQL: %s", {platform::Cp1251ToUtf8(item.SQL)});
      break;
    }
  }

  // A gap passed over with no change applied after it is looked at again.
  const bool moved = recorded > LastID;
  LastID = recorded;
  if (moved) {
    RecordProgress();
    if (result.Executed > 0) DBWorker.AddSQLExecuted(ReceiverID_, result.Executed);
    // The next executor for this receiver starts here.
    DBWorker.SetReceiverLastID(ReceiverID_, LastID);
    Queue.erase(Queue.begin(), std::find_if(Queue.begin(), Queue.end(),
                                            [this](const TSQLItem& item) { return item.ID > LastID; }));
    // Gaps filled since the last look are behind us now.
    Gaps.erase(Gaps.begin(), std::find_if(Gaps.begin(), Gaps.end(),
                                          [this](const TLogGap& gap) { return gap.First > LastID; }));
  }
  return result;
}

void TReceiverExecutorThread::ConnectionLost(TApplyResult& result, int32_t id, const std::string& side,
                                             const std::string& message) {
  result.Ended = true;
  // Shown until the next executor replaces the entry, as a failed batch is;
  // the worker's look starts that one once the database answers again.
  BatchFailed = true;
  const std::string status = platform::Format("Connection lost at ID=%d", {id});
  Report.LogFmt(llWarn, "Connection to the %s database lost at ID=%d for receiver %s: %s",
                {side, id, Alias_, message});
  Report.SetReceiverError(status);
  Report.SetWorkerStatus(stError, status);
  Report.SetWorkerDetails(platform::Format("{\"sqlExecuted\":%d}", {DBWorker.GetSQLExecuted(ReceiverID_)}));
}

bool TReceiverExecutorThread::MoveProgress(int32_t previous, int32_t id) {
  ProgressQuery->ParamByName("ID").SetInt64(id);
  ProgressQuery->ParamByName("RECEIVER").SetInt64(ReceiverID_);
  ProgressQuery->ParamByName("PREVIOUS").SetInt64(previous);
  try {
    ProgressQuery->ExecQuery();
  } catch (const platform::EFbError& e) {
    // Held or changed by another executor's transaction.
    if (e.UpdateConflict()) return false;
    throw;
  }
  return ProgressQuery->RowsAffected() == 1;
}

void TReceiverExecutorThread::LookAtGaps() {
  TFbQuery query(*SenderDB, *SenderTransaction);
  TGapLook look;
  {
    // A new snapshot: the check below must see no less than this read.
    TFbTransactionScope transaction(*SenderTransaction);
    ReadQueue(query);
    if (DBWorker.BetweenLookSteps) DBWorker.BetweenLookSteps(ReceiverID_);
    const bool gap =
        !Queue.empty() && static_cast<int64_t>(Queue.back().ID) - LastID > static_cast<int64_t>(Queue.size());
    if (gap) look = ReadGapLook(query);
    transaction.Commit();
  }
  UpdateGaps(look, platform::TickCount());
}

TReceiverExecutorThread::TGapLook TReceiverExecutorThread::ReadGapLook(TFbQuery& query) {
  // One reading per look, whatever the number of gaps: each is compared with
  // its own bound.
  query.SetSQL(MonitorsAll ? kLogWriterOpenSQL : kOlderOpenSQL);
  TGapLook look;
  query.ExecQuery();
  if (!query.Eof()) {
    look.Transaction = query.Field(0).AsInt64();
    if (!query.Field(1).IsNull()) look.OldestWriter = query.Field(1).AsInt64();
  }
  query.Close();
  return look;
}

void TReceiverExecutorThread::UpdateGaps(const TGapLook& look, uint64_t now) {
  std::vector<TLogGap> found;
  int32_t expected = LastID + 1;
  for (const TSQLItem& item : Queue) {
    if (item.ID > expected) {
      TLogGap gap;
      gap.First = expected;
      gap.Last = item.ID - 1;
      // Ids only ever arrive, so a gap still open is one an earlier look
      // found, or a part of one: its ids were taken before that look.
      auto earlier = std::find_if(Gaps.begin(), Gaps.end(), [&](const TLogGap& old) {
        return old.First <= gap.First && gap.First <= old.Last;
      });
      const bool seen = earlier != Gaps.end();
      gap.FirstLook = seen ? earlier->FirstLook : now;
      gap.Bound = seen ? earlier->Bound : look.Transaction;
      const bool mayFill = look.OldestWriter < gap.Bound;
      std::optional<uint64_t> unfillableSince = seen ? earlier->UnfillableSince : std::nullopt;
      if (!mayFill)
        gap.UnfillableSince = unfillableSince.value_or(now);
      else if (!MonitorsAll)
        // No older transaction at all was open at an unfillable look, so it
        // is sure by itself; the executors' own short transactions often
        // make a look in between fillable, which starts nothing afresh.
        gap.UnfillableSince = unfillableSince;
      found.push_back(gap);
    }
    expected = item.ID + 1;
  }
  // In id order: a gap held keeps every row above it waiting anyway.
  for (TLogGap& gap : found) {
    if (gap.UnfillableSince && Elapsed(now, *gap.UnfillableSince) >= kGapLookSpanMs) {
      gap.PassOver = true;
    } else if (Elapsed(now, gap.FirstLook) >= kGapWaitLimitMs) {
      gap.PassOver = true;
      gap.WaitedSeconds = static_cast<int32_t>(Elapsed(now, gap.FirstLook) / 1000);
    } else {
      break;
    }
  }
  Gaps = std::move(found);
}

void TReceiverExecutorThread::RecordProgress() {
  // Another receiver's change between its two phases holds that receiver's
  // row in limbo; the row's committed last_id, the lower, bounds the purge.
  std::optional<std::string> failure;
  DBWorker.RunPurge([&] {
    TFbTransaction purge(*SenderDB, kPurgeParams);
    TFbQuery query(*SenderDB, purge);
    try {
      TFbTransactionScope transaction(purge);
      query.SetSQL("DELETE FROM rpl_log WHERE id <= (SELECT MIN(last_id) FROM rpl_databases)");
      query.ExecQuery();
      transaction.Commit();
    } catch (const std::exception& e) {
      failure = ErrorText(e);
    }
  });
  // Reported once the purge lock is free: the report takes a lock of its own.
  if (failure) Report.LogFmt(llWarn, "Failed to update sender state for receiver %s: %s", {Alias_, *failure});
}

bool TReceiverExecutorThread::CheckConnections() {
  if (!SenderDB->Connected() || !ReceiverDB->Connected()) return false;
  try {
    // A read that reaches the server is the check.
    for (auto [database, transaction] : {std::pair{SenderDB.get(), SenderTransaction.get()},
                                         std::pair{ReceiverDB.get(), ReceiverTransaction.get()}}) {
      TFbQuery query(*database, *transaction);
      query.SetSQL("SELECT 1 FROM RDB$DATABASE");
      query.ReadRows([](const TFbQuery&) {});
    }
    return true;
  } catch (const std::exception& e) {
    Report.LogFmt(llWarn, "Connection check failed for receiver %s: %s", {Alias_, ErrorText(e)});
    return false;
  }
}

void TReceiverExecutorThread::Execute() {
  try {
    if (ResolvesOnly())
      ResolveOnlyBody();
    else
      Body();
  } catch (const std::exception& e) {
    // A read of the change log that failed (a lost sender connection): the
    // executor ends, its entry showing why until the worker's look starts
    // the next one. A stop that cancelled the read is no failure.
    if (!Terminated()) {
      BatchFailed = true;
      Report.LogFmt(llWarn, "Executor for receiver %s stopped on an error: %s", {Alias_, ErrorText(e)});
      Report.SetWorkerStatus(stError, ErrorText(e));
    }
  } catch (...) {
    Finish();
    throw;
  }
  Finish();
}

void TReceiverExecutorThread::Body() {
  if (!OpenLogged()) return;
  Report.LogFmt(llInfo, "Executor thread for receiver %s started.", {Alias_});
  const uint32_t idleLimit = static_cast<uint32_t>(static_cast<int64_t>(Config().IdleTimeout) * 1000);
  if (!Connected_) {
    StartFailed = true;
    Report.LogFmt(llWarn, "Executor for receiver %s not connected on start. Terminating.", {Alias_});
    Report.SetWorkerStatus(stError, "Not connected on start");
    return;
  }
  // An end without a failed statement has logged its own line already.
  auto batchFailed = [this] {
    if (BatchEnded) return;
    if (LastBatchInitial)
      Report.LogFmt(llWarn, "Initial batch execution failed for receiver %s. Terminating.", {Alias_});
    else
      Report.LogFmt(llWarn, "Batch execution failed for receiver %s. Terminating.", {Alias_});
  };
  if (!ExecuteBatch()) {
    batchFailed();
    return;
  }
  uint32_t idle = 0;
  while (!Terminated()) {
    if (!Gaps.empty())
      Report.SetWorkerStatus(
          stOK, platform::Format(
                    "Waiting for ID=%d (%d s)",
                    {Gaps.front().First, Elapsed(platform::TickCount(), Gaps.front().FirstLook) / 1000}));
    else
      Report.SetWorkerStatus(
          stOK, platform::Format("Timeout in %d s", {static_cast<uint32_t>(idleLimit - idle) / 1000}));
    const bool woken = WakeEvent.WaitFor(kWaitStepMs) == platform::TWaitResult::wrSignaled;
    if (woken) {
      WakeEvent.ResetEvent();
      if (Terminated()) break;
      Report.LogFmt(llDebug, "Executor for receiver %s woken up for new work.", {Alias_});
    }
    // Held at a gap: look again every second, however long it takes.
    if (woken || !Gaps.empty()) {
      idle = 0;
      LoadQueue();
      if (!ExecuteBatch()) {
        batchFailed();
        // Still on the first queue (held at a gap since the start): it ends
        // as a failed first batch does.
        if (LastBatchInitial) return;
        break;
      }
      continue;
    }
    idle += kWaitStepMs;
    if (idle >= idleLimit) {
      // A wake that came in meanwhile is taken instead of ending on it.
      if (!DBWorker.EndExecutor(*this, true)) continue;
      Report.LogFmt(llInfo, "Executor for receiver %s idle timeout after %d ms. Terminating.",
                    {Alias_, idleLimit});
      Report.SetWorkerStatus(stError, "Idle timeout");
      break;
    }
    if (!CheckConnections()) {
      Report.LogFmt(llWarn, "Connection check failed for receiver %s during idle. Terminating.", {Alias_});
      Report.SetWorkerStatus(stError, "Connection check failed");
      break;
    }
  }
  Report.LogFmt(llInfo, "Executor thread for receiver %s stopped.", {Alias_});
}

void TReceiverExecutorThread::Finish() {
  if (finished_) return;
  finished_ = true;
  DBWorker.EndExecutor(*this, false);
  CloseConnections();
  if (!BatchFailed && !ResolvesOnly()) Report.RemoveWorker();
  DBWorker.UnregisterExecutor(*this);
}

void TReceiverExecutorThread::CloseConnections() {
  Queue.clear();
  ReplicatingQuery.reset();
  ReceiverQuery.reset();
  ProgressQuery.reset();
  // A lost attachment is released too (the layer makes no blocking call on it).
  ReplayTransaction->RollbackQuietly();
  ReceiverTransaction->RollbackQuietly();
  DisconnectQuietly(ReceiverDB.get());
  SenderTransaction->RollbackQuietly();
  DisconnectQuietly(SenderDB.get());
}

}  // namespace tervik
