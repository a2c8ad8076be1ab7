#pragma once
// The replication engine: the database worker keeps one connection to the
// sender database, listens for its event "replicate" and, for every receiver
// database listed in the sender, wakes or starts a receiver executor that
// replays the change log (RPL_LOG) there, one statement per transaction: each
// one commits together with its last_id in the sender (two-phase commit), so
// that after a crash at any instant every change is applied exactly once.
//
// Locks, in the order they may be taken (the context's lock and the logger's
// come after all of them):
//   SenderLock     the worker's sender connection, its transaction and the
//                  event registration (also taken by the API routes)
//   ExecutorsLock  the executor lists and every executor's end-of-life flags
//   ReportLock     one executor's reports: its log lines, status entry and the
//                  receiver's lastError (held around each)
//   EventsLock     the queue of alerts
//   ReceiversLock  the receiver list and its counters
// PurgeLock stands apart: an executor holds it only around its own purge
// statement and takes no other lock meanwhile. So does WatchLock, held only
// while the list of watched attachments is changed or copied; the call watch
// holds no lock while it cancels or aborts a call, since a call that a peer
// holds up may hold the library's own locks.
//
// The call watch. A peer that stops answering part-way (a till switched off
// mid-call) gives the client library no error for hours. A thread of the
// worker watches every database call in flight: a login unanswered for
// LoginLimitMs or another call for CallLimitMs is a frozen peer. An
// executor's call is aborted and the executor abandoned (it leaves the list
// and, should its call ever return, ends without recording anything, and
// without a word: all it reports goes through its TReport, which the watch
// silences; its changes commit with their progress, so a new executor
// neither loses nor repeats one); another call's attachment is aborted, and
// the call raises "No answer from the %s database for %d s". A call over
// both of an executor's databases (a transaction's start, prepare or commit)
// shows on both: before the executor is given up, a new login to each tells
// which one does not answer. The same watch runs a stop's stages.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/appcontext.h"
#include "framework/logger.h"
#include "platform/datetime.h"
#include "platform/exceptions.h"
#include "platform/firebird.h"
#include "platform/handover.h"
#include "platform/json.h"
#include "platform/threads.h"

namespace tervik {

// One receiver database as RPL_DATABASES lists it, with its counters.
struct TDBReceiver {
  int32_t ID = 0;
  std::string Alias;
  std::string DBName;
  std::string DBUser;
  std::string DBPass;
  // The last RPL_LOG row applied there: as loaded, then as its executors
  // record their progress.
  int32_t LastID = 0;
  // Executors started for it since the list was loaded.
  int32_t ExecCalls = 0;
  // Statements its executors applied since then.
  int32_t SQLExecuted = 0;
  // "ID=%d: %s" of the last failed statement; empty until one fails.
  std::string LastError;
};

using TDBReceiverList = std::vector<TDBReceiver>;

// How an executor reaches one of its databases.
struct TDatabaseSettings {
  std::string Name;
  std::string User;
  std::string Password;
};

// One alert waiting to be processed.
struct TEventData {
  std::string EventName;
  int32_t Count = 0;
};

// One logged statement waiting to be applied, its text as the sender stored it.
struct TSQLItem {
  int32_t ID = 0;
  std::string SQL;
};

// A receiver as the API routes show it: the entry with its counters, and the
// state of its executor: "connected", "connecting" or "disconnected".
struct TReceiverState {
  TDBReceiver Receiver;
  std::string ExecutorStatus;
};

class TDBWorkerThread;

// Whatever is still waiting on a database call in this process, for a stop
// that gives up: "sender login", "executor for receiver R2: statement", ...
// joined by ", "; "no database call" when there is none.
std::string DescribeCallsInFlight();

// A database host that accepts and never answers fails a connection attempt
// after this time instead of holding its thread (and a stop) indefinitely.
constexpr int kConnectTimeoutSeconds = 10;
// How long an executor waits for another executor's purge to end.
constexpr uint32_t kPurgeWaitMs = 5000;

// Replays the change log on one receiver database with connections of its own.
// Built on the database worker's thread and started at once: it connects and
// loads its first queue on its own thread, so that a receiver that is slow or
// out of reach never holds the worker up. Owned by the worker, which destroys
// it after its body has ended.
class TReceiverExecutorThread : public platform::TThread {
 public:
  // What the thread does: replay, or only finish the receiver's replayed
  // changes left in limbo and end.
  enum class TMode { Replay, ResolveLimbo };

  TReceiverExecutorThread(const TDBReceiver& receiver, TDBWorkerThread& dbWorker,
                          const std::string& senderDsn, const std::string& senderUser,
                          const std::string& senderPassword, TSharedAppContext& context,
                          TMode mode = TMode::Replay, int connectAttempts = 5);
  ~TReceiverExecutorThread() override;

  // Connects to both databases (connectAttempts each, ended early by a stop
  // request) and loads the first queue; raises when the queue cannot be read,
  // and when a single attempt to connect fails.
  void Open();
  // Asks for a new look at the change log.
  void Wake();

  int32_t ReceiverID() const { return ReceiverID_; }
  const std::string& Alias() const { return Alias_; }
  const std::string& WorkerName() const { return Name_; }
  // Both connections were made when it was opened.
  bool Connected() const { return Connected_.load(); }
  bool ResolvesOnly() const { return Mode_ == TMode::ResolveLimbo; }
  // The body has decided to end (it is not woken any more).
  bool Ending() const { return Ending_.load(); }

 protected:
  void Execute() override;

 private:
  friend class TDBWorkerThread;

  // Everything the executor tells anyone goes through here: its log lines,
  // its status entry and the receiver's lastError. Silent once the executor
  // is abandoned, when a new one reports under the same name: whatever its
  // late call returns is not the receiver's state any more.
  class TReport {
   public:
    TReport(TSharedAppContext& context, TReceiverExecutorThread& owner) : context_(context), owner_(owner) {}
    void Log(TLogLevel level, const std::string& text);
    void LogFmt(TLogLevel level, std::string_view format, std::initializer_list<platform::TFormatArg> args);
    void SetWorkerStatus(TStatus status, const std::string& message);
    void SetWorkerDetails(const std::string& details);
    void RemoveWorker();
    void SetReceiverError(const std::string& text);

   private:
    TSharedAppContext& context_;
    TReceiverExecutorThread& owner_;
  };

  // A run of change-log ids missing between LastID + 1 and the highest id
  // read: taken from the sequence by a transaction that may still commit
  // them, or by one that rolled back.
  struct TLogGap {
    int32_t First = 0;
    int32_t Last = 0;
    // When a look first found it open; the wait limit counts from here.
    uint64_t FirstLook = 0;
    // The sender transaction of that look: only a transaction older than it
    // can still write a missing id, so later ones never hold the gap.
    int64_t Bound = 0;
    // The first look that found it unfillable; by the monitoring rule a
    // fillable look since starts the count afresh.
    std::optional<uint64_t> UnfillableSince;
    // Decided by the last look: no transaction can still write it, or it
    // waited out the limit (then the seconds it waited).
    bool PassOver = false;
    int32_t WaitedSeconds = 0;
  };
  // The rows applied by one call of ApplyRows.
  struct TApplyResult {
    int32_t Executed = 0;
    bool Failed = false;
    bool Interrupted = false;
    int32_t FailedID = 0;
    std::string FailedMessage;
    // The executor must end without a failed statement: a commit left in
    // limbo, progress moved on by another executor, a lost connection, or
    // the test seam.
    bool Ended = false;
    // The failure was a lock or update conflict, which passes by itself.
    bool Conflict = false;
  };

  void Body();
  // Open, with every failure of the start logged as that; false when the
  // executor cannot go on.
  bool OpenLogged();
  // The body of a thread that only resolves the receiver's parts in limbo.
  void ResolveOnlyBody();
  bool ConnectDatabase(platform::TFbDatabase& database, const std::string& kind);
  // Resolves the replayed changes for this receiver that a process left in
  // limbo, on both sides, before anything reads their rows; records whether
  // any of them is left.
  void ResolveLimbo();
  // The statement of a lost connection, and the executor's end on it.
  void ConnectionLost(TApplyResult& result, int32_t id, const std::string& side, const std::string& message);
  // LastID as RPL_DATABASES holds it now.
  void ReadLastID();
  // Whether the sender user sees every attachment's transactions; logs the
  // WARN of the weaker rule when it does not.
  bool ReadSenderRights();
  void LoadQueue();
  // Reads the change log above LastID into the queue (cleared first) with
  // the query's transaction active.
  void ReadQueue(platform::TFbQuery& query);
  bool ExecuteBatch();
  // Applies the queued rows in id order up to the first gap that is not
  // passed over; records the progress when any was applied or passed over.
  // The first row applied in a batch announces the batch (logged once).
  TApplyResult ApplyRows(bool& announced);
  // What a look read of the sender in its own transaction.
  struct TGapLook {
    int64_t Transaction = 0;
    // The oldest open transaction that may still write a change: the oldest
    // writer of the change log, or by the weaker rule the oldest active
    // transaction; INT64_MAX when there is none.
    int64_t OldestWriter = INT64_MAX;
  };
  // A look: reads the change log again in a new snapshot, then asks the
  // sender which transactions that can still write a missing id are open;
  // passes over the gaps that may be passed.
  void LookAtGaps();
  // Reads, in the look's transaction, its own id and the oldest open
  // transaction that may still write a change.
  TGapLook ReadGapLook(platform::TFbQuery& query);
  // Works out the gaps of the queue just read from those of the last look;
  // each gap may still fill while a writer older than its bound is open.
  void UpdateGaps(const TGapLook& look, uint64_t now);
  // In the replay transaction: last_id := id where it is still previous;
  // false when another executor has moved it on.
  bool MoveProgress(int32_t previous, int32_t id);
  // Purges the change-log rows that every receiver has applied.
  void RecordProgress();
  bool CheckConnections();
  // Leaves the worker: closes the connections, removes the status entry
  // unless a failed statement is shown there, then leaves the list.
  void Finish();
  void CloseConnections();

  TReport Report;
  // Kept for a probe of which database answers when a call over both is frozen.
  const TDatabaseSettings SenderSettings, ReceiverSettings;
  std::string Name_;
  int32_t ReceiverID_;
  // Tells executors apart for the call watch (addresses are reused).
  const uint64_t Serial;
  // What RPL_DATABASES holds for this receiver: every change up to it is
  // applied (or passed over) and none after it.
  int32_t LastID;
  // Its entry keeps a failure (a failed statement or a lost connection).
  bool BatchFailed = false;
  std::string Alias_;
  TDBWorkerThread& DBWorker;
  std::unique_ptr<platform::TFbDatabase> SenderDB;
  std::unique_ptr<platform::TFbTransaction> SenderTransaction;
  std::unique_ptr<platform::TFbDatabase> ReceiverDB;
  std::unique_ptr<platform::TFbTransaction> ReceiverTransaction;
  // One change and its progress: over the sender and the receiver, the
  // sender named first, so that it is prepared and committed first.
  std::unique_ptr<platform::TFbTransaction> ReplayTransaction;
  std::unique_ptr<platform::TFbQuery> ReceiverQuery;
  // "EXECUTE PROCEDURE set_replicating_now('1')", prepared once.
  std::unique_ptr<platform::TFbQuery> ReplicatingQuery;
  // The compare-and-set of last_id in the sender, prepared once.
  std::unique_ptr<platform::TFbQuery> ProgressQuery;
  std::vector<TSQLItem> Queue;
  // The gaps the last look left open, in id order; empty when not holding.
  std::vector<TLogGap> Gaps;
  // The sender user sees every attachment (SYSDBA, the owner, RDB$ADMIN).
  bool MonitorsAll = true;
  const TMode Mode_;
  const int ConnectAttempts_;
  std::atomic<bool> Connected_{false};
  // The first queue until a row of it has been applied or has failed; a
  // hold at a gap on it and its re-reads still count as that batch.
  bool InitialBatch = true;
  // Of the last ExecuteBatch: it was on the first queue; it ended the
  // executor without a failed statement (its own line is logged).
  bool LastBatchInitial = true;
  bool BatchEnded = false;
  platform::TEvent WakeEvent{true};  // manual reset: the executor clears it once it takes the work

  // How it ended, read by the worker once it has left the list.
  // The start failed: no connection, or an error while opening.
  std::atomic<bool> StartFailed{false};
  // The last batch stopped at a statement of its own (not a conflict).
  std::atomic<bool> StatementFailed{false};
  // A replayed change is left prepared (in limbo) by this executor, or a
  // part found in limbo could not be resolved.
  std::atomic<bool> LimboLeft{false};
  // Its resolution at the start ran and left nothing in limbo.
  std::atomic<bool> LimboResolved{false};
  // Its resolution ran (LimboChecked) and found a part prepared by a
  // transaction that still runs (LimboHeld; LimboLeft is set too).
  std::atomic<bool> LimboChecked{false};
  std::atomic<bool> LimboHeld{false};
  // The change whose replay met a record held in limbo; 0 when none did.
  std::atomic<int32_t> HeldInLimbo{0};

  // Set under the worker's ExecutorsLock.
  std::atomic<bool> Ending_{false};
  std::atomic<bool> RestartPending{false};  // a wake arrived that the body did not take
  std::atomic<bool> Unregistered{false};
  bool finished_ = false;  // Finish has run
  // Set under ReportLock, which its reports hold, by the call watch.
  std::atomic<bool> Abandoned_{false};
  std::mutex ReportLock;
  // Its attachments in the worker's call watch.
  uint64_t SenderWatch = 0, ReceiverWatch = 0;
  // Seen abandoned by the worker's thread.
  bool AbandonSeen = false;
};

// The database worker. Construct, then Start; destruction stops the thread
// and then every executor. The sender's event alerts reach the worker
// through handOver, which the owner drains (the main worker drains the
// process's queue). From a stop (Terminate) on, the call watch runs its
// staged cancel beside whatever waits for the calls: every database call in
// flight (an executor's, this thread's, or an API route's) is cancelled once
// the stop is 5 s old, and its attachment closed once it is 10 s old, calls
// that start later included. The destructor waits for every executor, also
// an abandoned one: a call that even a closed attachment does not end is
// left to the service's own stop limit, which ends the process.
class TDBWorkerThread : public platform::TThread {
 public:
  explicit TDBWorkerThread(TSharedAppContext& context,
                           platform::THandOverQueue& handOver = platform::ProcessHandOverQueue());
  ~TDBWorkerThread() override;

  // How long a call may go unanswered before its peer counts as frozen:
  // a login, and any other call (a statement, commit, prepare or read).
  // Test seams.
  inline static std::atomic<uint32_t> LoginLimitMs{30000};
  inline static std::atomic<uint32_t> CallLimitMs{120000};

  // --- for the executors
  void UnregisterExecutor(TReceiverExecutorThread& executor);
  void IncExecCalls(int32_t receiverID);
  void AddSQLExecuted(int32_t receiverID, int32_t n);
  void SetReceiverError(int32_t receiverID, const std::string& text);
  int32_t GetSQLExecuted(int32_t receiverID);
  // The receiver's LastID follows what its executors applied, so that a later
  // executor starts where the last one stopped.
  void SetReceiverLastID(int32_t receiverID, int32_t lastID);
  // Marks the executor as ending unless (when onlyWithoutWake) a wake is
  // pending for it; an executor that ends with a wake pending is replaced.
  bool EndExecutor(TReceiverExecutorThread& executor, bool onlyWithoutWake);
  // Runs an executor's purge of RPL_LOG once no other purge runs: purges side
  // by side delete the same rows and all but one fail on the conflict. A
  // purge whose turn does not come within kPurgeWaitMs, or before a stop, is
  // left out (the next one takes its rows); false then.
  bool RunPurge(const std::function<void()>& purge);
  // Puts an attachment under the call watch until Unwatch: side "sender" or
  // "receiver", owner as the log names it ("executor for receiver R2"), the
  // executor's serial when it is one's.
  uint64_t Watch(const platform::TFbDatabase& database, const char* side, const std::string& owner,
                 uint64_t executor = 0, bool closeAtStop = false);
  void Unwatch(uint64_t id);

  // --- for the API routes
  // Runs the call with the worker's sender connection and transaction while
  // holding the sender lock; the call checks Connected() itself.
  void WithSender(const std::function<void(platform::TFbDatabase&, platform::TFbTransaction&)>& call);
  bool IsConnecting() const { return Connecting.load(); }
  bool IsSenderConnected() const { return SenderDB->Connected(); }
  TDBReceiverList GetReceivers();
  // The receivers in list order with the state of each one's first executor.
  std::vector<TReceiverState> GetReceiverStates();
  // Executors that exist and have not left the list.
  int ExecutorCount();
  friend class TCallAttachment;
  friend std::string DescribeCallsInFlight();

  // Test seam: runs on the worker's thread before it restarts the executor
  // of a receiver whose last executor ended with a wake pending. Set before Start.
  std::function<void(int32_t receiverID)> BeforeRestart;
  // Test seams, set before Start: runs on an executor's thread between a
  // look's read of the change log and its check of the open transactions;
  // and makes the executors check by the oldest active transaction, as for
  // a sender user who sees only its own attachments.
  std::function<void(int32_t receiverID)> BetweenLookSteps;
  bool OldestActiveRule = false;
  // Test seam, set before Start: runs on an executor's thread when both parts
  // of a replayed change are prepared; false ends the executor there as a
  // process that dies at that instant would (both parts left in limbo).
  std::function<bool(int32_t receiverID, int32_t id)> BetweenCommitPhases;
  // Test seam, set before Start: runs on an executor's thread while it opens,
  // once both databases are connected; what it raises fails the start as a
  // database error there would.
  std::function<void(int32_t receiverID)> WhileOpening;

 protected:
  void Execute() override;
  // A stop asks the executors to stop at once, not after this thread ends.
  void TerminatedSet() override;

 private:
  // What the worker keeps about a receiver between its executors.
  struct TReceiverMark {
    // Its last batch stopped at a statement of its own: not started again
    // by a look until the next event.
    bool StatementFailed = false;
    // An executor left one of its changes in limbo: each look resolves it.
    bool LimboLeft = false;
    // The last resolution found one of its changes prepared by a transaction
    // that still runs: until that one ends, a look only resolves.
    bool LimboHeld = false;
    // A replay met a record held in limbo and said so: once per wait.
    bool LimboWait = false;
    // Its last start failed: the next one makes a single connection attempt,
    // not before NextTry (monotonic ms).
    bool StartFailed = false;
    int64_t NextTry = 0;
  };

  void OnEventAlert(const std::string& eventName, int count, bool& cancelAlerts);
  void ProcessEvents();
  // RPL_DATABASES as committed, passing rows of changes in limbo.
  TDBReceiverList ReadReceiverList();
  void LoadReceivers();
  // The receivers whose last_id is below a change-log id, read past limbo.
  std::vector<int32_t> ReadPendingReceivers();
  // At a connection: starts an executor for every receiver with work, and
  // resolves the parts in limbo on every other one that has no executor.
  void CheckPendingReceivers();
  // Every 5 s while connected: starts what CheckPendingReceivers would for
  // receivers with work and no executor, and resolves the parts an executor
  // left in limbo. False when the sender connection was found lost.
  bool LookForWork();
  // Wakes the receiver's live executor, or starts one (once an ending one is
  // gone: until then the start waits among the pending restarts).
  void WakeOrStartExecutor(const TDBReceiver& receiver);
  void StartExecutor(const TDBReceiver& receiver, TReceiverExecutorThread::TMode mode);
  // Any executor of the receiver still in the list, ending or not.
  bool HasExecutor(int32_t receiverID);
  // True when the receiver may be started now (no failed start being waited out).
  bool MayTry(int32_t receiverID);
  // Enters a new executor in the list, counts it for its receiver and starts it.
  void RegisterExecutor(std::unique_ptr<TReceiverExecutorThread> executor);
  // Joins and destroys executors that have left the list; the receivers
  // whose executor ended with a wake pending are kept for RestartExecutors,
  // whichever caller reaped them.
  void ReapExecutors();
  void RestartExecutors();
  // An attachment the call watch looks after, with what it did to its calls
  // (each remembered by the call's start).
  struct TWatchEntry {
    uint64_t ID = 0;
    std::shared_ptr<platform::TFbAttachmentControl> Control;
    const char* Side = "";
    // "executor for receiver R2", "history check"; empty for this worker's own.
    std::string Owner;
    // The executor's serial; 0 for an attachment of no executor.
    uint64_t Executor = 0;
    // An API call's own attachment, closed as soon as a stop begins.
    bool CloseAtStop = false;
    int64_t Cancelled = 0, Aborted = 0, Frozen = 0;
  };
  // The thread that watches the calls in flight and runs a stop's stages.
  class TCallWatch;
  void StartCallWatch();
  void EndCallWatch();
  // Closes the API calls' own attachments (a stop has begun).
  void CloseCallAttachments();
  // A new login to each database of an executor whose call over both is
  // frozen: the one that does not answer is named (the call watch's own).
  class TAnswerProbe;
  struct TSideProbe;
  // One look at the calls in flight: the stop's stages once a stop has
  // begun, else the frozen peers. probe is the call watch's running side
  // probe; without it (no call watch) the side of a call over both
  // databases is not told.
  void WatchCalls(std::unique_ptr<TSideProbe>* probe = nullptr);
  // Starts the probe of the executor's two databases; null when the
  // executor has gone meanwhile or no thread could be made for it.
  std::unique_ptr<TSideProbe> StartSideProbe(
      uint64_t serial, int64_t since, int seconds,
      std::vector<std::shared_ptr<platform::TFbAttachmentControl>> controls);
  // Names the side from the probe's answers and gives the executor up
  // unless its call has returned meanwhile.
  void FinishSideProbe(std::unique_ptr<TSideProbe>& probe);
  // The call's peer has not answered for seconds: the executor leaves the
  // list and both its attachments are closed.
  void AbandonExecutor(uint64_t serial, const char* side, int seconds,
                       const std::vector<std::shared_ptr<platform::TFbAttachmentControl>>& controls);
  // The calls in flight, described (DescribeCallsInFlight).
  void DescribeCalls(std::vector<std::string>& calls);
  bool StopHeldUp();
  int ExecutorsLeft();
  void DropSenderConnection();
  TDBReceiver* FindReceiver(int32_t receiverID);

  TSharedAppContext& Context;
  platform::TCriticalSection SenderLock;  // guards SenderDB, SenderTransaction and Events
  std::unique_ptr<platform::TFbDatabase> SenderDB;
  std::unique_ptr<platform::TFbTransaction> SenderTransaction;
  std::unique_ptr<platform::TFbEventAlerter> Events;
  platform::TCriticalSection ReceiversLock;  // guards Receivers and their counters
  TDBReceiverList Receivers;
  std::atomic<bool> Connecting{false};
  platform::TCriticalSection ExecutorsLock;  // guards Executors and AbandonedExecutors
  std::vector<std::unique_ptr<TReceiverExecutorThread>> Executors;
  // Given up on by the call watch, until their threads end; never woken or
  // shown, and no start waits for them.
  std::vector<std::unique_ptr<TReceiverExecutorThread>> AbandonedExecutors;
  // Receivers whose executor ended with a wake pending; worker thread only.
  std::vector<int32_t> PendingRestarts;
  // The next pass of the worker looks at once; worker thread only.
  bool LookSoon = false;
  // By receiver ID; worker thread only.
  std::vector<std::pair<int32_t, TReceiverMark>> Marks;
  TReceiverMark& Mark(int32_t receiverID);
  platform::TEvent WakeEvent{false, false};
  platform::TCriticalSection EventsLock;  // guards EventQueue
  std::vector<TEventData> EventQueue;
  platform::TTimedLock PurgeLock;       // held by the one executor purging RPL_LOG
  std::atomic<bool> PurgeAbort{false};  // set at a stop: no purge waits its turn any longer
  std::mutex WatchLock;                 // guards Watched and NextWatch
  std::vector<TWatchEntry> Watched;
  uint64_t NextWatch = 0;
  // API calls using the sender or waiting for it.
  std::atomic<int> SenderCalls{0};
  // The stop: when it began (monotonic ms), the stages it has passed.
  std::atomic<int64_t> StopStart{0};
  std::atomic<bool> StopCancelled{false};
  std::atomic<bool> StopAborted{false};
  uint64_t SenderWatch = 0;
  // Runs from construction to the end of the destructor; absent when it
  // could not start (the destructor then runs the stop's stages itself).
  std::unique_ptr<platform::TThread> CallWatch;
};

// An API call's own attachment (to a receiver), which the worker's stop
// closes at once: the API server's stop waits for its calls, and a read has
// nothing to finish, so a database that stopped answering cannot hold it.
class TCallAttachment {
 public:
  // owner names the call in the log ("history check").
  TCallAttachment(TDBWorkerThread& worker, const std::string& owner);
  ~TCallAttachment();
  TCallAttachment(const TCallAttachment&) = delete;
  TCallAttachment& operator=(const TCallAttachment&) = delete;
  // Set its name, user, password and character set before Connect.
  platform::TFbDatabase& Database() { return database_; }
  void Connect();

 private:
  TDBWorkerThread& worker_;
  platform::TFbDatabase database_;
  uint64_t watch_ = 0;
};

// --- The worker's operations behind the replication API routes
// (threadsync_routes.cpp, threadsync_history.cpp). They run on API
// connection threads; the sender is used under the worker's sender lock.

// {"status", "currentTimestamp", "startupTimestamp"} as JSON text.
std::string GetReplicationStatus(TDBWorkerThread& worker, platform::TDateTime startupTime);
// The receivers with their counters and executor states as a JSON array.
std::string GetReceiversJson(TDBWorkerThread& worker);
// Seeds RPL_TABLES and runs RPL_INSTALL in the sender; returns the body and
// sets the HTTP status code. Never raises.
std::string InitializeReplication(TDBWorkerThread& worker, int& code);

// The history check of one commodity as JSON text; raises on any database
// error and for a comparison larger than kMaxHistoryCells.
std::string CheckCommodityHistory(TDBWorkerThread& worker, int32_t TovarID);
DECLARE_EXCEPTION(EHistoryCheckError, platform::Exception);
// Each check may hold a matrix of kMaxHistoryCells, so only this many run at
// once; a further one waits up to kHistoryCheckWaitMs for a place, then
// CheckCommodityHistory raises EHistoryChecksBusy.
constexpr int kMaxHistoryChecks = 2;
constexpr uint32_t kHistoryCheckWaitMs = 10000;
DECLARE_EXCEPTION(EHistoryChecksBusy, platform::Exception);
// The largest edit-distance matrix one comparison may build (about 100 MB).
constexpr uint64_t kMaxHistoryCells = 25000000;
// m_tovar rows of one commodity as a JSON array of history rows.
platform::TJsonValue GetCommodityHistory(platform::TFbDatabase& Database,
                                         platform::TFbTransaction& Transaction, int32_t TovarID);
// The amount as "#.###": at most three decimals, no insignificant zeros, the
// regional decimal separator ("12.340" -> "12.34", "0.500" -> ".5", "0" -> "").
std::string FormatHistoryAmount(const std::string& decimalText);
// The edit distance between two histories (rows compared by their JSON text)
// and the edit script from the sender's rows to the receiver's.
int32_t HistoryDistance(const platform::TJsonValue& SenderRows, const platform::TJsonValue& ReceiverRows,
                        std::string& Operations);
// The same over row texts.
int32_t HistoryTextDistance(const std::vector<std::string>& A, const std::vector<std::string>& B,
                            std::string& Operations);

}  // namespace tervik
