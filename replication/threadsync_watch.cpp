// The call watch: every database call in flight of the database worker, its
// executors and the API calls' own attachments, looked at four times a
// second. A peer that stops answering part-way (a till switched off
// mid-call) gives the client library no error for hours; a call unanswered
// past its limit is ended where the library lets it, and an executor held by
// one is given up for a new one. From a stop on, the same watch runs the
// stop's staged cancel.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "framework/logger.h"
#include "platform/format.h"
#include "replication/threadsync.h"
#include "replication/threadsync_internal.h"

namespace tervik {

using platform::TFbAttachmentControl;
using platform::TFbCall;
using platform::TFbDatabase;

namespace {

constexpr uint32_t kWatchStepMs = 250;
// A stop that a database call holds up: the call is cancelled once the stop
// is this old, and its attachment closed once it is the second age.
constexpr int64_t kStopCancelMs = 5000;
constexpr int64_t kStopAbortMs = 10000;

// A probe's logins get this long to be answered.
constexpr int64_t kProbeMs = 5000;
// The side named when a call over both databases is frozen and the probe
// cannot tell which one does not answer.
const char* const kEitherSide = "sender or receiver";

// What a frozen call raises.
std::string NoAnswerText(const char* side, int seconds) {
  return platform::Format("No answer from the %s database for %d s", {std::string(side), seconds});
}

std::mutex liveLock;  // guards liveWorkers; taken before any worker's WatchLock
std::vector<TDBWorkerThread*> liveWorkers;

}  // namespace

namespace syncdetail {

std::string LoginQueuedText(const char* side) {
  return platform::Format("Waiting for abandoned logins to the %s database to end", {std::string(side)});
}

void AddLiveWorker(TDBWorkerThread* worker) {
  std::lock_guard<std::mutex> guard(liveLock);
  liveWorkers.push_back(worker);
}

void RemoveLiveWorker(TDBWorkerThread* worker) {
  std::lock_guard<std::mutex> guard(liveLock);
  liveWorkers.erase(std::remove(liveWorkers.begin(), liveWorkers.end(), worker), liveWorkers.end());
}

}  // namespace syncdetail

using namespace syncdetail;

// A new login to a database on a thread of its own, apart from the frozen
// call: it tells whether the database answers at all. Final, so that the
// thread it starts last in its constructor sees a whole object.
class TDBWorkerThread::TAnswerProbe final : public platform::TThread {
 public:
  explicit TAnswerProbe(const TDatabaseSettings& settings) : TThread("DBWorkerProbe") {
    Configure(database_, settings);
    Start();
  }
  ~TAnswerProbe() override {
    Terminate();
    const int64_t detachLimit = platform::SteadyTickCount() + kProbeMs;
    // An abort that comes before the login has begun misses it, so it is
    // repeated until the thread ends; the detach after a login is left to
    // the database that has just answered, unless it stops answering then.
    while (!Finished()) {
      if (!loggedIn_ || platform::SteadyTickCount() > detachLimit) database_.Abort();
      platform::Sleep(20);
    }
    WaitFor();
  }
  // The login came back within the probe's time: the database answers, also
  // when it refuses the login (a network error aside).
  bool Answered() const { return answered_.load(); }

 protected:
  void Execute() override {
    try {
      database_.Connect();
      loggedIn_ = true;
      answered_ = !Terminated();
    } catch (const platform::EFbError& e) {
      answered_ = !Terminated() && !e.ConnectionLost();
    } catch (const std::exception&) {
    }
    DisconnectQuietly(&database_);
  }

 private:
  platform::TFbDatabase database_;
  std::atomic<bool> loggedIn_{false};
  std::atomic<bool> answered_{false};
};

// An executor whose call over both databases is frozen, while the probe of
// each database runs.
struct TDBWorkerThread::TSideProbe {
  uint64_t Executor = 0;
  // The frozen call's start, and how long it had waited when it was found.
  int64_t Since = 0;
  int Seconds = 0;
  int64_t Started = 0;
  std::vector<std::shared_ptr<TFbAttachmentControl>> Controls;
  std::unique_ptr<TAnswerProbe> Sender, Receiver;
};

class TDBWorkerThread::TCallWatch : public platform::TThread {
 public:
  explicit TCallWatch(TDBWorkerThread& worker) : TThread("DBWorkerWatch"), worker_(worker) {}
  ~TCallWatch() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override {
    while (!SleepFor(kWatchStepMs)) worker_.WatchCalls(&probe_);
  }

 private:
  TDBWorkerThread& worker_;
  // Touched by this thread only; its logins end with it.
  std::unique_ptr<TSideProbe> probe_;
};

void TDBWorkerThread::StartCallWatch() {
  try {
    auto watch = std::make_unique<TCallWatch>(*this);
    watch->Start();
    CallWatch = std::move(watch);
  } catch (const std::exception& e) {
    CallWatch.reset();
    AppLogger->Log(llError, "Call watch could not start: " + ErrorText(e));
  }
}

void TDBWorkerThread::EndCallWatch() {
  CallWatch.reset();
}

uint64_t TDBWorkerThread::Watch(const TFbDatabase& database, const char* side, const std::string& owner,
                                uint64_t executor, bool closeAtStop) {
  std::lock_guard<std::mutex> guard(WatchLock);
  TWatchEntry entry;
  entry.ID = ++NextWatch;
  entry.Control = database.Control();
  entry.Side = side;
  entry.Owner = owner;
  entry.Executor = executor;
  entry.CloseAtStop = closeAtStop;
  Watched.push_back(entry);
  return entry.ID;
}

void TDBWorkerThread::Unwatch(uint64_t id) {
  std::lock_guard<std::mutex> guard(WatchLock);
  Watched.erase(
      std::remove_if(Watched.begin(), Watched.end(), [&](const TWatchEntry& e) { return e.ID == id; }),
      Watched.end());
}

void TDBWorkerThread::CloseCallAttachments() {
  std::vector<std::shared_ptr<TFbAttachmentControl>> controls;
  {
    std::lock_guard<std::mutex> guard(WatchLock);
    for (const TWatchEntry& entry : Watched)
      if (entry.CloseAtStop) controls.push_back(entry.Control);
  }
  for (const auto& control : controls) control->Abort();
}

void TDBWorkerThread::WatchCalls(std::unique_ptr<TSideProbe>* probe) {
  std::vector<TWatchEntry> entries;
  {
    std::lock_guard<std::mutex> guard(WatchLock);
    entries = Watched;
  }
  const int64_t now = platform::SteadyTickCount();
  const int64_t stopStart = StopStart.load();
  std::vector<int64_t> since(entries.size(), 0);
  std::vector<TFbCall> calls(entries.size(), TFbCall::None);
  for (size_t i = 0; i < entries.size(); ++i) calls[i] = entries[i].Control->CurrentCall(since[i]);

  if (stopStart != 0) {
    // The stop's stages end a call a probe was started for.
    if (probe) probe->reset();
    // Each stage once its time has come, for every call then in flight and
    // for every call that starts later.
    const int64_t age = now - stopStart;
    if (age >= kStopCancelMs && !StopCancelled.exchange(true) && StopHeldUp())
      AppLogger->LogFmt(llWarn, "Stop held up for %d s: cancelling the database calls of %d executor(s).",
                        {kStopCancelMs / 1000, ExecutorsLeft()});
    if (age >= kStopAbortMs && !StopAborted.exchange(true) && StopHeldUp())
      AppLogger->LogFmt(llWarn,
                        "Stop still held up after %d s: closing the database connections of %d executor(s).",
                        {kStopAbortMs / 1000, ExecutorsLeft()});
    for (size_t i = 0; i < entries.size(); ++i) {
      TWatchEntry& entry = entries[i];
      if (calls[i] == TFbCall::None) continue;
      if (age >= kStopAbortMs && entry.Aborted != since[i]) {
        entry.Aborted = since[i];
        entry.Control->Abort();
      } else if (age >= kStopCancelMs && entry.Cancelled != since[i]) {
        entry.Cancelled = since[i];
        entry.Control->Cancel();
      }
    }
  } else {
    if (probe && *probe) {
      const TSideProbe& running = **probe;
      if ((running.Sender->Finished() && running.Receiver->Finished()) || now - running.Started >= kProbeMs)
        FinishSideProbe(*probe);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      TWatchEntry& entry = entries[i];
      // A login waiting for the logins given up on to end has sent nothing
      // yet; it waits as long as they run, which is bounded by them.
      if (calls[i] == TFbCall::None || calls[i] == TFbCall::LoginQueued || entry.Frozen == since[i]) continue;
      const int64_t limit = calls[i] == TFbCall::Login ? LoginLimitMs.load() : CallLimitMs.load();
      if (now - since[i] < limit) continue;
      const int seconds = static_cast<int>((now - since[i]) / 1000);
      if (entry.Executor == 0) {
        entry.Frozen = since[i];
        // The call raises this; this worker's own then takes the usual way
        // of a lost sender connection.
        entry.Control->Abort(NoAnswerText(entry.Side, seconds));
        continue;
      }
      // A call over both databases (a transaction's start, prepare or
      // commit) shows on both, whichever of them it waits for.
      bool bothSides = false;
      std::vector<std::shared_ptr<TFbAttachmentControl>> controls;
      for (size_t j = 0; j < entries.size(); ++j) {
        if (entries[j].Executor != entry.Executor) continue;
        controls.push_back(entries[j].Control);
        bothSides = bothSides || (j != i && calls[j] != TFbCall::None);
      }
      // One probe at a time: another such call waits for a later look.
      if (bothSides && probe && *probe) continue;
      for (size_t j = 0; j < entries.size(); ++j)
        if (entries[j].Executor == entry.Executor && calls[j] != TFbCall::None) entries[j].Frozen = since[j];
      if (bothSides && probe) {
        *probe = StartSideProbe(entry.Executor, since[i], seconds, controls);
        if (*probe) continue;
      }
      AbandonExecutor(entry.Executor, bothSides ? kEitherSide : entry.Side, seconds, controls);
    }
  }

  std::lock_guard<std::mutex> guard(WatchLock);
  for (const TWatchEntry& entry : entries)
    for (TWatchEntry& kept : Watched)
      if (kept.ID == entry.ID) {
        kept.Cancelled = entry.Cancelled;
        kept.Aborted = entry.Aborted;
        kept.Frozen = entry.Frozen;
      }
}

void TDBWorkerThread::AbandonExecutor(uint64_t serial, const char* side, int seconds,
                                      const std::vector<std::shared_ptr<TFbAttachmentControl>>& controls) {
  std::string alias, name;
  int32_t receiverID = 0;
  bool resolvesOnly = false;
  {
    std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
    auto it = std::find_if(Executors.begin(), Executors.end(),
                           [&](const auto& executor) { return executor->Serial == serial; });
    // Gone meanwhile, or ending by itself.
    if (it == Executors.end() || (*it)->Unregistered) return;
    TReceiverExecutorThread& executor = **it;
    {
      // After a report it is making, and before any other.
      std::lock_guard<std::mutex> report(executor.ReportLock);
      executor.Abandoned_ = true;
    }
    executor.Terminate();
    executor.Wake();
    alias = executor.Alias();
    name = executor.WorkerName();
    receiverID = executor.ReceiverID();
    resolvesOnly = executor.ResolvesOnly();
    AbandonedExecutors.push_back(std::move(*it));
    Executors.erase(it);
  }
  // Its other attachment too: the part of a change it holds there would
  // keep the new executor from moving the receiver's progress.
  const std::string reason = NoAnswerText(side, seconds);
  for (const auto& control : controls) control->Abort(reason);
  AppLogger->LogFmt(llWarn,
                    "No answer from the %s database for %d s for receiver %s. Starting a new executor.",
                    {std::string(side), seconds, alias});
  if (!resolvesOnly) {
    const std::string status = platform::Format("No answer for %d s", {seconds});
    Context.SetWorkerStatus(name, stError, status);
    SetReceiverError(receiverID, status);
  }
  // The next look starts the new one.
  WakeEvent.SetEvent();
}

std::unique_ptr<TDBWorkerThread::TSideProbe> TDBWorkerThread::StartSideProbe(
    uint64_t serial, int64_t since, int seconds,
    std::vector<std::shared_ptr<TFbAttachmentControl>> controls) {
  auto probe = std::make_unique<TSideProbe>();
  probe->Executor = serial;
  probe->Since = since;
  probe->Seconds = seconds;
  probe->Started = platform::SteadyTickCount();
  probe->Controls = std::move(controls);
  TDatabaseSettings sender, receiver;
  {
    std::lock_guard<platform::TCriticalSection> guard(ExecutorsLock);
    auto it = std::find_if(Executors.begin(), Executors.end(),
                           [&](const auto& executor) { return executor->Serial == serial; });
    if (it == Executors.end() || (*it)->Unregistered) return nullptr;
    sender = (*it)->SenderSettings;
    receiver = (*it)->ReceiverSettings;
  }
  try {
    probe->Sender = std::make_unique<TAnswerProbe>(sender);
    probe->Receiver = std::make_unique<TAnswerProbe>(receiver);
  } catch (const std::exception& e) {
    AppLogger->Log(llWarn, "Probe of the databases could not start: " + ErrorText(e));
    return nullptr;
  }
  return probe;
}

void TDBWorkerThread::FinishSideProbe(std::unique_ptr<TSideProbe>& probe) {
  const bool senderAnswers = probe->Sender->Answered(), receiverAnswers = probe->Receiver->Answered();
  const char* side = senderAnswers == receiverAnswers ? kEitherSide : senderAnswers ? "receiver" : "sender";
  // The call may have returned meanwhile: its executor then goes on.
  bool waiting = false;
  for (const auto& control : probe->Controls) {
    int64_t since = 0;
    waiting = waiting || (control->CurrentCall(since) != TFbCall::None && since == probe->Since);
  }
  const uint64_t serial = probe->Executor;
  const int seconds = probe->Seconds;
  const auto controls = probe->Controls;
  // Ends the login still waiting.
  probe.reset();
  if (waiting) AbandonExecutor(serial, side, seconds, controls);
}

void TDBWorkerThread::DescribeCalls(std::vector<std::string>& described) {
  std::lock_guard<std::mutex> guard(WatchLock);
  for (const TWatchEntry& entry : Watched) {
    int64_t since = 0;
    const TFbCall call = entry.Control->CurrentCall(since);
    if (call == TFbCall::None) continue;
    std::string text = platform::FbCallName(call);
    // An executor's calls are its own; its logins say which database.
    if (entry.Owner.empty() || call == TFbCall::Login || call == TFbCall::LoginQueued)
      text = std::string(entry.Side) + " " + text;
    if (!entry.Owner.empty()) text = entry.Owner + ": " + text;
    if (std::find(described.begin(), described.end(), text) == described.end()) described.push_back(text);
  }
}

std::string DescribeCallsInFlight() {
  std::vector<std::string> described;
  {
    std::lock_guard<std::mutex> guard(liveLock);
    for (TDBWorkerThread* worker : liveWorkers) worker->DescribeCalls(described);
  }
  if (described.empty()) return "no database call";
  std::string text;
  for (const std::string& call : described) text += (text.empty() ? "" : ", ") + call;
  return text;
}

// ---------------------------------------------------------------- TCallAttachment

TCallAttachment::TCallAttachment(TDBWorkerThread& worker, const std::string& owner) : worker_(worker) {
  watch_ = worker_.Watch(database_, "receiver", owner, 0, true);
}

TCallAttachment::~TCallAttachment() {
  // Still reachable by the stop while it detaches.
  if (worker_.Terminated()) database_.Abort();
  DisconnectQuietly(&database_);
  worker_.Unwatch(watch_);
}

void TCallAttachment::Connect() {
  database_.Connect();
  // A stop that came while it connected found nothing to close yet.
  if (worker_.Terminated()) database_.Abort();
}

}  // namespace tervik
