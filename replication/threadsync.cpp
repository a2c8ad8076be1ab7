#include "replication/threadsync.h"

#include <algorithm>
#include <chrono>

#include "framework/logger.h"
#include "platform/format.h"
#include "replication/tervikconfig.h"
#include "replication/threadsync_internal.h"

namespace tervik {

using platform::EFbError;
using platform::TFbDatabase;
using platform::TFbQuery;
using platform::TFbTransaction;

namespace {

const char* const kWorkerName = "DBWorker";
// A dead sender server sends no event and the attachment does not notice by
// itself, so the worker asks while it listens.
constexpr int64_t kPingIntervalMs = 5000;
constexpr uint32_t kRetryStepMs = 250;
// A stop that a database call holds up: the call is cancelled after the
// first time, its attachment closed after the second.
constexpr uint64_t kStopCancelMs = 5000;
constexpr uint64_t kStopAbortMs = 10000;

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

using namespace syncdetail;

// ---------------------------------------------------------------- TDBWorkerThread

TDBWorkerThread::TDBWorkerThread(TSharedAppContext& context, platform::THandOverQueue& handOver)
    : TThread("DBWorker"), Context(context) {
  SenderDB = std::make_unique<TFbDatabase>();
  SenderTransaction = std::make_unique<TFbTransaction>(*SenderDB);
  Events = std::make_unique<platform::TFbEventAlerter>(
      *SenderDB, std::vector<std::string>{"replicate"},
      [this](const std::string& eventName, int count, bool& cancelAlerts) {
        OnEventAlert(eventName, count, cancelAlerts);
      },
      handOver);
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
  // A delivery may be waiting for a drainer that is this very thread; the
  // alerter runs the queue itself until its delivery thread has finished.
  Events.reset();
  SenderTransaction->RollbackQuietly();
  if (SenderDB->Connected()) DisconnectQuietly(SenderDB.get());
  SenderTransaction.reset();
  SenderDB.reset();
}

void TDBWorkerThread::TerminatedSet() {
  WakeEvent.SetEvent();
  PurgeAbort = true;
  PurgeLock.WakeWaiters();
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
        ResolveSenderLimbo();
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
  SenderTransaction->RollbackQuietly();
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

TDBReceiverList TDBWorkerThread::ReadReceiverList() {
  TDBReceiverList loaded;
  std::lock_guard<platform::TCriticalSection> guard(SenderLock);
  TFbTransaction transaction(*SenderDB, kIgnoreLimboParams);
  TFbQuery query(*SenderDB, transaction);
  query.SetSQL("SELECT id, alias, dbname, dbuser, dbpass, last_id FROM rpl_databases");
  query.ReadRows([&](const TFbQuery& row) {
    TDBReceiver receiver;
    receiver.ID = row.Field(0).AsInteger();
    receiver.Alias = row.Field(1).AsString();
    receiver.DBName = row.Field(2).AsString();
    receiver.DBUser = row.Field(3).AsString();
    receiver.DBPass = row.Field(4).AsString();
    receiver.LastID = row.Field(5).AsInteger();
    loaded.push_back(std::move(receiver));
  });
  return loaded;
}

void TDBWorkerThread::LoadReceivers() {
  // A change left in limbo that could not be resolved (its receiver is out of
  // reach) must not keep every other receiver from its replay.
  TDBReceiverList loaded = ReadReceiverList();
  std::lock_guard<platform::TCriticalSection> guard(ReceiversLock);
  // Each change commits with its last_id, so the value read is exact.
  Receivers = std::move(loaded);
}

void TDBWorkerThread::CheckPendingReceivers() {
  if (GetReceivers().empty()) return;
  std::vector<int32_t> pending;
  {
    std::lock_guard<platform::TCriticalSection> guard(SenderLock);
    TFbTransaction transaction(*SenderDB, kIgnoreLimboParams);
    TFbQuery query(*SenderDB, transaction);
    query.SetSQL("SELECT d.id FROM rpl_databases d WHERE EXISTS (SELECT 1 FROM rpl_log l WHERE l.id > d.last_id)");
    query.ReadRows([&](const TFbQuery& row) { pending.push_back(row.Field(0).AsInteger()); });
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

bool TDBWorkerThread::RunPurge(const std::function<void()>& purge) {
  if (!PurgeLock.TryEnterFor(kPurgeWaitMs, PurgeAbort)) return false;
  std::lock_guard<platform::TTimedLock> guard(PurgeLock, std::adopt_lock);
  purge();
  return true;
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

}  // namespace tervik
