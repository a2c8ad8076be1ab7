#pragma once
// What the database worker and the receiver executors share: the connection
// settings and the quiet end of an attachment.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "framework/logger.h"
#include "platform/firebird.h"
#include "platform/threads.h"
#include "replication/threadsync.h"

namespace tervik {

class TDBWorkerThread;

namespace syncdetail {

const char* const kCharSet = "WIN1251";
constexpr uint32_t kWaitStepMs = 1000;

// The workers alive in this process, for DescribeCallsInFlight.
void AddLiveWorker(TDBWorkerThread* worker);
void RemoveLiveWorker(TDBWorkerThread* worker);

// The status of a worker or executor whose login to a database waits for
// the logins given up on there to end; side "sender" or "receiver".
std::string LoginQueuedText(const char* side);

inline std::string ErrorText(const std::exception& e) {
  return e.what();
}

// Sets a database up as the executors connect to theirs.
inline void Configure(platform::TFbDatabase& database, const TDatabaseSettings& settings) {
  database.SetDatabaseName(settings.Name);
  database.SetUserName(settings.User);
  database.SetPassword(settings.Password);
  database.SetCharSet(kCharSet);
  database.SetConnectTimeout(kConnectTimeoutSeconds);
}

inline void DisconnectQuietly(platform::TFbDatabase* database) {
  if (!database) return;
  try {
    database->Disconnect();
  } catch (...) {
  }
}

// A read that passes rows a transaction in limbo has changed (it sees their
// last committed versions) instead of failing on them.
const char* const kIgnoreLimboParams = "read_committed rec_version read nowait ignore_limbo";

// The rows in limbo among a database's prepared transactions that are
// replayed changes between this sender and this receiver: the sender's parts
// or the receiver's.
std::vector<platform::TFbPreparedTransaction> ReplayLimbo(
    const std::vector<platform::TFbPreparedTransaction>& rows, const std::string& senderDsn,
    const std::string& receiverName, bool senderSide);
// The parts a resolution did not finish.
struct TLimboLeft {
  // Could not be resolved (each one logged).
  int Failed = 0;
  // Prepared by a transaction that still runs: a client between the two
  // phases of its commit, or one gone whose attachment the server keeps
  // until keepalive finds it gone. Not to be touched until it has ended.
  int Held = 0;
};
// Where a resolution's lines go: its executor's report.
using TLogLines = std::function<void(TLogLevel level, const std::string& text)>;
// Resolves the replayed changes in limbo between the two attached databases:
// the sender's parts, and the receiver's too when receiverSide. One line to
// log for each; a part that cannot be resolved is logged and left. The sender
// is used under senderLock. Raises when the prepared transactions cannot be
// read; returns the parts left unresolved.
TLimboLeft ResolveReplayLimbo(platform::TFbDatabase& sender, platform::TFbDatabase& receiver,
                              const std::string& alias, bool receiverSide,
                              platform::TCriticalSection& senderLock, const TLogLines& log);

}  // namespace syncdetail

}  // namespace tervik
