// Replayed changes left in limbo. Each change is committed on the receiver
// together with its last_id update on the sender (two-phase commit, sender
// first); a process that dies between the two phases leaves each prepared part
// in limbo, where nothing can read its rows. They are resolved before anything
// reads them: a part is committed when its partner is in limbo or committed,
// rolled back when its partner was rolled back or never prepared.

#include <algorithm>
#include <set>

#include "framework/logger.h"
#include "platform/format.h"
#include "platform/process.h"
#include "replication/threadsync.h"
#include "replication/threadsync_internal.h"

namespace tervik {

using platform::EFbError;
using platform::TFbDatabase;
using platform::TFbPreparedTransaction;
using platform::TFbQuery;
using platform::TFbTransaction;

namespace syncdetail {

namespace {

// The sender's transactions that are running now: a prepared transaction of a
// live process shows in limbo until its commit, and is not ours to resolve.
std::set<int64_t> RunningTransactions(TFbDatabase& sender) {
  TFbTransaction transaction(sender, "read_committed rec_version read nowait");
  TFbQuery query(sender, transaction);
  query.SetSQL("SELECT MON$TRANSACTION_ID FROM MON$TRANSACTIONS");
  std::set<int64_t> running;
  query.ReadRows([&](const TFbQuery& row) { running.insert(row.Field(0).AsInt64()); });
  return running;
}

// The host the client library names in a description it writes here.
const std::string& ThisHost() {
  static const std::string host = platform::NodeName();
  return host;
}

const TFbPreparedTransaction* FindRow(const std::vector<TFbPreparedTransaction>& rows, int64_t id) {
  for (const auto& row : rows)
    if (row.ID == id) return &row;
  return nullptr;
}

std::string StatePhrase(const TFbPreparedTransaction* row) {
  if (!row) return "is not recorded there";
  switch (row->State) {
    case TFbPreparedTransaction::tsLimbo:
      return "is in limbo";
    case TFbPreparedTransaction::tsCommitted:
      return "is committed";
    case TFbPreparedTransaction::tsRolledBack:
      return "is rolled back";
    default:
      return platform::Format("has state %d", {row->State});
  }
}

void LogCannotResolve(const TLogLines& log, const TFbPreparedTransaction& limbo, const char* kind,
                      const std::string& alias, const std::string& message) {
  log(llWarn, platform::Format("Cannot resolve limbo transaction %d in %s DB for receiver %s: %s",
                               {limbo.ID, kind, alias, message}));
}

// Takes the part in limbo over on one of our own attachments and ends it.
void FinishLimbo(TFbDatabase& database, int64_t id, bool commit) {
  TFbTransaction transaction(database);
  transaction.Reconnect(id);
  if (commit)
    transaction.Commit();
  else
    transaction.Rollback();
}

}  // namespace

std::vector<TFbPreparedTransaction> ReplayLimbo(const std::vector<TFbPreparedTransaction>& rows,
                                                const std::string& senderDsn, const std::string& receiverName,
                                                bool senderSide) {
  std::vector<TFbPreparedTransaction> limbo;
  for (const auto& row : rows) {
    // Ours only when the description names exactly this sender and this
    // receiver, sender first, and this database's part is the row itself,
    // and the client that wrote it ran on this computer: another till whose
    // sender is named alike may feed the same receiver.
    if (row.State != TFbPreparedTransaction::tsLimbo || row.Parts.size() != 2) continue;
    if (row.Host != ThisHost()) continue;
    if (row.Parts[0].DatabaseName != senderDsn || row.Parts[1].DatabaseName != receiverName) continue;
    if (row.Parts[senderSide ? 0 : 1].TransactionID != row.ID) continue;
    limbo.push_back(row);
  }
  return limbo;
}

TLimboLeft ResolveReplayLimbo(TFbDatabase& sender, TFbDatabase& receiver, const std::string& alias,
                              bool receiverSide, platform::TCriticalSection& senderLock,
                              const TLogLines& log) {
  const std::string senderDsn = sender.DatabaseName();
  const std::string receiverName = receiver.DatabaseName();
  std::vector<TFbPreparedTransaction> senderRows;
  {
    std::lock_guard<platform::TCriticalSection> guard(senderLock);
    senderRows = TFbPreparedTransaction::ListPrepared(sender);
  }
  std::vector<TFbPreparedTransaction> receiverRows = TFbPreparedTransaction::ListPrepared(receiver);
  const auto senderLimbo = ReplayLimbo(senderRows, senderDsn, receiverName, true);
  const auto receiverLimbo = receiverSide ? ReplayLimbo(receiverRows, senderDsn, receiverName, false)
                                          : std::vector<TFbPreparedTransaction>{};

  TLimboLeft left;
  if (senderLimbo.empty() && receiverLimbo.empty()) return left;
  std::set<int64_t> running;
  {
    std::lock_guard<platform::TCriticalSection> guard(senderLock);
    running = RunningTransactions(sender);
  }

  // The sender's parts first, so that a receiver's part sees its partner's outcome.
  for (const auto& limbo : senderLimbo) {
    if (running.count(limbo.ID)) {
      ++left.Held;
      continue;
    }
    const int64_t partnerID = limbo.Parts[1].TransactionID;
    const TFbPreparedTransaction* partner = FindRow(receiverRows, partnerID);
    // No row on the receiver: it never prepared (a prepared part keeps its row
    // until the library commits it, which it does only after the sender's).
    const bool commit = partner && (partner->State == TFbPreparedTransaction::tsLimbo ||
                                    partner->State == TFbPreparedTransaction::tsCommitted);
    try {
      if (partner && !commit && partner->State != TFbPreparedTransaction::tsRolledBack)
        throw EFbError("Receiver transaction " + std::to_string(partnerID) + " " + StatePhrase(partner));
      std::lock_guard<platform::TCriticalSection> guard(senderLock);
      FinishLimbo(sender, limbo.ID, commit);
    } catch (const std::exception& e) {
      LogCannotResolve(log, limbo, "Sender", alias, ErrorText(e));
      ++left.Failed;
      continue;
    }
    log(llInfo,
        platform::Format(
            "Limbo transaction %d in Sender DB for receiver %s %s: Receiver transaction %d %s.",
            {limbo.ID, alias, commit ? "committed" : "rolled back", partnerID, StatePhrase(partner)}));
    // What the receiver's part below sees of it.
    for (auto& row : senderRows)
      if (row.ID == limbo.ID)
        row.State = commit ? TFbPreparedTransaction::tsCommitted : TFbPreparedTransaction::tsRolledBack;
  }

  for (const auto& limbo : receiverLimbo) {
    const int64_t partnerID = limbo.Parts[0].TransactionID;
    if (running.count(partnerID)) {
      ++left.Held;
      continue;
    }
    const TFbPreparedTransaction* partner = FindRow(senderRows, partnerID);
    // No row on the sender: the library committed it there, which it does
    // only after both parts are prepared.
    const bool commit = !partner || partner->State == TFbPreparedTransaction::tsLimbo ||
                        partner->State == TFbPreparedTransaction::tsCommitted;
    try {
      if (!commit && partner->State != TFbPreparedTransaction::tsRolledBack)
        throw EFbError("Sender transaction " + std::to_string(partnerID) + " " + StatePhrase(partner));
      FinishLimbo(receiver, limbo.ID, commit);
    } catch (const std::exception& e) {
      LogCannotResolve(log, limbo, "Receiver", alias, ErrorText(e));
      ++left.Failed;
      continue;
    }
    log(llInfo,
        platform::Format(
            "Limbo transaction %d in Receiver DB for receiver %s %s: Sender transaction %d %s.",
            {limbo.ID, alias, commit ? "committed" : "rolled back", partnerID, StatePhrase(partner)}));
  }
  return left;
}

}  // namespace syncdetail

using namespace syncdetail;

void TReceiverExecutorThread::ResolveLimbo() {
  // The executor's own sender connection; the lock only fits the shared helper.
  platform::TCriticalSection senderLock;
  const TLimboLeft left =
      ResolveReplayLimbo(*SenderDB, *ReceiverDB, Alias_, true, senderLock,
                         [this](TLogLevel level, const std::string& text) { Report.Log(level, text); });
  // A part that a running transaction holds is left too: the worker's looks
  // try again until that transaction has ended.
  LimboHeld = left.Held > 0;
  LimboLeft = left.Failed > 0 || left.Held > 0;
  LimboResolved = !LimboLeft;
  LimboChecked = true;
}

void TReceiverExecutorThread::ResolveOnlyBody() {
  // One attempt each: the worker tries again at a later look.
  try {
    SenderDB->Connect();
    if (Terminated()) return;
    ReceiverDB->Connect();
    Connected_ = true;
    if (Terminated()) return;
    ResolveLimbo();
  } catch (const std::exception& e) {
    StartFailed = true;
    if (!Terminated())
      Report.LogFmt(llWarn, "Limbo check for receiver %s could not run: %s", {Alias_, ErrorText(e)});
  }
}

}  // namespace tervik
