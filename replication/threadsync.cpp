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
// While connected the worker looks this often for receivers with work and no
// executor; the look's query also finds a dead sender server, which sends no
// event and which the attachment does not notice by itself.
constexpr int64_t kLookIntervalMs = 5000;
constexpr uint32_t kRetryStepMs = 250;

int64_t RetryDelayMs() {
  const int32_t interval = Config().RetryInterval;
  return interval >= 1 ? static_cast<int64_t>(interval) * 1000 : 10000;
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
  SenderDB->SetLoginQueuedHandler(
      [this] { Context.SetWorkerStatus(kWorkerName, stWarning, LoginQueuedText("sender")); });
  SenderWatch = Watch(*SenderDB, "sender", "");
  AddLiveWorker(this);
  StartCallWatch();
}

TDBWorkerThread::~TDBWorkerThread() {
  {
    std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
    AppLogger->LogFmt(llDebug, "TDBWorkerThread.Destroy: Terminating %d executor threads.",
                      {static_cast<int64_t>(ExecutorCount())});
  }
  // Asks this thread and every executor to stop (TerminatedSet); the stop's
  // stages count from the first such request, which may have been the owner's.
  Terminate();
  // Executors stop between rows and this thread between steps; the call
  // watch cancels a database call that holds either up, then closes its
  // attachment. An executor is never left behind while it runs: a call that
  // even a closed attachment does not end holds this wait until the
  // service's stop limit ends the process.
  while ((Started() && !Finished()) || ExecutorsLeft() > 0) {
    if (!CallWatch) WatchCalls();
    platform::Sleep(50);
  }
  WaitFor();
  ReapExecutors();
  AppLogger->Log(llDebug, "TDBWorkerThread.Destroy: All executor threads have terminated.");

  {
    // The watch still reaches these calls: a sender that stopped answering
    // would hold the cancel of the registration, or the detach.
    std::lock_guard<platform::TCriticalSection> guard(SenderLock);
    Events->UnRegisterEvents();
    // A delivery may be waiting for a drainer that is this very thread; the
    // alerter runs the queue itself until its delivery thread has finished.
    Events.reset();
    SenderTransaction->RollbackQuietly();
    if (SenderDB->Connected()) DisconnectQuietly(SenderDB.get());
  }
  EndCallWatch();
  RemoveLiveWorker(this);
  Unwatch(SenderWatch);
  SenderTransaction.reset();
  SenderDB.reset();
}

void TDBWorkerThread::TerminatedSet() {
  // The stages count from the first request to stop; the owner may wait on
  // other things (the API thread) before it destroys this worker.
  int64_t notYet = 0;
  StopStart.compare_exchange_strong(notYet, platform::SteadyTickCount());
  WakeEvent.SetEvent();
  PurgeAbort = true;
  PurgeLock.WakeWaiters();
  CloseCallAttachments();
  std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
  for (auto* list : {&Executors, &AbandonedExecutors})
    for (auto& executor : *list) {
      if (executor->Unregistered) continue;
      executor->Terminate();
      executor->Wake();
    }
}

int TDBWorkerThread::ExecutorsLeft() {
  std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
  int left = 0;
  for (auto* list : {&Executors, &AbandonedExecutors})
    left += static_cast<int>(
        std::count_if(list->begin(), list->end(), [](const auto& executor) { return !executor->Unregistered; }));
  return left;
}

bool TDBWorkerThread::StopHeldUp() {
  return (Started() && !Finished()) || SenderCalls > 0 || ExecutorsLeft() > 0;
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

      int64_t lastLook = platform::SteadyTickCount();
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
        if (!Terminated() && (LookSoon || platform::SteadyTickCount() - lastLook >= kLookIntervalMs)) {
          LookSoon = false;
          lastLook = platform::SteadyTickCount();
          if (!LookForWork()) {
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
      // A call that a stop cancelled, or a login it abandoned, is no failure.
      if (!Terminated()) {
        AppLogger->Log(llError, "Database connection error: " + ErrorText(e));
        Context.SetWorkerStatus(kWorkerName, stError, ErrorText(e));
      }
      DropSenderConnection();
    }

    if (!Terminated()) {
      const uint32_t delay = static_cast<uint32_t>(RetryDelayMs());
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
  // A new change may be what a failed statement was waiting for.
  for (auto& [id, mark] : Marks) mark.StatementFailed = false;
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

std::vector<int32_t> TDBWorkerThread::ReadPendingReceivers() {
  std::vector<int32_t> pending;
  std::lock_guard<platform::TCriticalSection> guard(SenderLock);
  TFbTransaction transaction(*SenderDB, kIgnoreLimboParams);
  TFbQuery query(*SenderDB, transaction);
  query.SetSQL("SELECT d.id FROM rpl_databases d WHERE EXISTS (SELECT 1 FROM rpl_log l WHERE l.id > d.last_id)");
  query.ReadRows([&](const TFbQuery& row) { pending.push_back(row.Field(0).AsInteger()); });
  return pending;
}

void TDBWorkerThread::CheckPendingReceivers() {
  if (GetReceivers().empty()) return;
  const std::vector<int32_t> pending = ReadPendingReceivers();
  ReapExecutors();
  for (const TDBReceiver& receiver : GetReceivers()) {
    if (Terminated()) return;
    if (std::find(pending.begin(), pending.end(), receiver.ID) != pending.end()) {
      AppLogger->LogFmt(llInfo, "Receiver %s has pending RPL_LOG records. Starting executor.",
                        {receiver.Alias});
      WakeOrStartExecutor(receiver);
    } else if (!HasExecutor(receiver.ID)) {
      // A process that died between the two phases of a commit may have left
      // the receiver's part in limbo with nothing else to replay; an executor
      // of an earlier connection finishes its own.
      StartExecutor(receiver, TReceiverExecutorThread::TMode::ResolveLimbo);
    }
  }
}

bool TDBWorkerThread::LookForWork() {
  ReapExecutors();
  std::vector<int32_t> pending;
  try {
    pending = ReadPendingReceivers();
  } catch (const std::exception& e) {
    AppLogger->Log(llWarn, "Look for receivers with pending work failed: " + ErrorText(e));
    return SenderDB->Connected();
  }
  for (const TDBReceiver& receiver : GetReceivers()) {
    if (Terminated()) break;
    if (HasExecutor(receiver.ID) || !MayTry(receiver.ID)) continue;
    const TReceiverMark& mark = Mark(receiver.ID);
    const bool hasWork = std::find(pending.begin(), pending.end(), receiver.ID) != pending.end();
    // A change held in limbo by a running transaction would only be met
    // again: until that one ends the look resolves, quietly.
    if (hasWork && !mark.StatementFailed && !mark.LimboHeld) {
      AppLogger->LogFmt(llInfo, "Receiver %s has pending RPL_LOG records. Starting executor.",
                        {receiver.Alias});
      StartExecutor(receiver, TReceiverExecutorThread::TMode::Replay);
    } else if (mark.LimboLeft) {
      StartExecutor(receiver, TReceiverExecutorThread::TMode::ResolveLimbo);
    }
  }
  return true;
}

void TDBWorkerThread::WakeOrStartExecutor(const TDBReceiver& receiver) {
  bool ending = false;
  {
    std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
    for (auto& executor : Executors) {
      if (executor->ReceiverID() != receiver.ID || executor->Unregistered) continue;
      if (!executor->ResolvesOnly() && !executor->Terminated() && !executor->Ending()) {
        executor->Wake();
        return;
      }
      ending = true;
    }
  }
  // One executor per receiver: the one that is ending finishes first (it only
  // closes its connections), so that its recorded progress and its status
  // entry are settled before the new one starts. The worker does not wait for
  // it: the start is taken up again once it has left the list.
  if (ending) {
    if (std::find(PendingRestarts.begin(), PendingRestarts.end(), receiver.ID) == PendingRestarts.end())
      PendingRestarts.push_back(receiver.ID);
    return;
  }
  // A receiver whose start failed is tried again by the look once its pause is over.
  if (!MayTry(receiver.ID)) return;
  StartExecutor(receiver, TReceiverExecutorThread::TMode::Replay);
}

void TDBWorkerThread::StartExecutor(const TDBReceiver& receiver, TReceiverExecutorThread::TMode mode) {
  if (Terminated()) return;
  // The entry as it is now: its LastID follows the ended executor's progress.
  TDBReceiver current = receiver;
  {
    std::lock_guard<platform::TCriticalSection> guard(ReceiversLock);
    if (TDBReceiver* found = FindReceiver(receiver.ID)) current = *found;
  }
  TTervikConfig& config = Config();
  // A receiver that could not be started is tried with a single attempt.
  const int attempts = Mark(receiver.ID).StartFailed ? 1 : 5;
  RegisterExecutor(std::make_unique<TReceiverExecutorThread>(current, *this, config.DSN, config.User,
                                                             config.Password, Context, mode, attempts));
}

bool TDBWorkerThread::HasExecutor(int32_t receiverID) {
  std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
  return std::any_of(Executors.begin(), Executors.end(), [&](const auto& executor) {
    return executor->ReceiverID() == receiverID && !executor->Unregistered;
  });
}

bool TDBWorkerThread::MayTry(int32_t receiverID) {
  const TReceiverMark& mark = Mark(receiverID);
  return !mark.StartFailed || platform::SteadyTickCount() >= mark.NextTry;
}

TDBWorkerThread::TReceiverMark& TDBWorkerThread::Mark(int32_t receiverID) {
  for (auto& [id, mark] : Marks)
    if (id == receiverID) return mark;
  Marks.emplace_back(receiverID, TReceiverMark{});
  return Marks.back().second;
}

void TDBWorkerThread::RegisterExecutor(std::unique_ptr<TReceiverExecutorThread> executor) {
  std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
  TReceiverExecutorThread& started = *executor;
  Executors.push_back(std::move(executor));
  if (!started.ResolvesOnly()) IncExecCalls(started.ReceiverID());
  // A stop that came after the check in StartExecutor has missed this one.
  if (Terminated()) started.Terminate();
  try {
    started.Start();
  } catch (const std::exception& e) {
    // Never ran, so it will not leave the list by itself; its destructor
    // closes what it opened. A failed start of the receiver like any other:
    // tried again after the pause, while the worker and the others go on.
    started.Unregistered = true;
    started.StartFailed = true;
    if (started.ResolvesOnly())
      AppLogger->LogFmt(llWarn, "Limbo check for receiver %s could not run: %s", {started.Alias(), ErrorText(e)});
    else
      AppLogger->LogFmt(llWarn, "Executor for receiver %s could not start: %s", {started.Alias(), ErrorText(e)});
  } catch (...) {
    started.Unregistered = true;
    throw;
  }
}

void TDBWorkerThread::ReapExecutors() {
  std::vector<std::unique_ptr<TReceiverExecutorThread>> done, abandoned;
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
    for (auto it = AbandonedExecutors.begin(); it != AbandonedExecutors.end();) {
      TReceiverExecutorThread& executor = **it;
      // A resolver given up on is tried again by the look.
      if (!executor.AbandonSeen && executor.ResolvesOnly()) Mark(executor.ReceiverID()).LimboLeft = true;
      executor.AbandonSeen = true;
      if (executor.Unregistered) {
        abandoned.push_back(std::move(*it));
        it = AbandonedExecutors.erase(it);
      } else {
        ++it;
      }
    }
  }
  // What an abandoned executor did is not the receiver's state any more.
  for (auto& executor : abandoned) executor->WaitFor();
  for (auto& executor : done) {
    executor->WaitFor();
    TReceiverMark& mark = Mark(executor->ReceiverID());
    if (!executor->ResolvesOnly()) mark.StatementFailed = executor->StatementFailed;
    if (executor->LimboResolved) mark.LimboLeft = false;
    if (executor->LimboLeft) mark.LimboLeft = true;
    if (executor->LimboChecked) {
      // The transaction that held its part has ended: the part is finished
      // (or nothing is left of it), so the replay may start at once.
      if (mark.LimboHeld && !executor->LimboHeld) {
        mark.LimboWait = false;
        LookSoon = true;
      }
      mark.LimboHeld = executor->LimboHeld;
    }
    if (executor->HeldInLimbo > 0) {
      // Passes once the part is resolved, as a lock conflict passes: each
      // look tries the resolution again.
      mark.LimboLeft = true;
      if (!mark.LimboWait)
        AppLogger->LogFmt(
            llWarn, "Change ID=%d for receiver %s is held in limbo by a running attachment; waiting for it to end.",
            {executor->HeldInLimbo.load(), executor->Alias()});
      mark.LimboWait = true;
    } else if (!executor->ResolvesOnly() && executor->Connected() && !executor->StartFailed) {
      mark.LimboWait = false;
    }
    if (executor->StartFailed && !executor->Terminated()) {
      mark.StartFailed = true;
      mark.NextTry = platform::SteadyTickCount() + RetryDelayMs();
    } else if (executor->Connected()) {
      mark.StartFailed = false;
    }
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
  // Counted while it waits and while it runs: a stop that it holds up
  // cancels the sender's call.
  struct TCounted {
    std::atomic<int>& Calls;
    explicit TCounted(std::atomic<int>& calls) : Calls(calls) { ++Calls; }
    ~TCounted() { --Calls; }
  } counted(SenderCalls);
  std::lock_guard<platform::TCriticalSection> guard(SenderLock);
  // A call that came after the stop closed the attachments finds it closed.
  if (StopAborted) SenderDB->Abort();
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
      if (executor->ReceiverID() != receiver.ID || executor->Unregistered || executor->ResolvesOnly()) continue;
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
  return static_cast<int>(std::count_if(Executors.begin(), Executors.end(), [](const auto& executor) {
    return !executor->Unregistered && !executor->ResolvesOnly();
  }));
}

}  // namespace tervik
