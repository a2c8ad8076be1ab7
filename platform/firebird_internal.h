#pragma once
// What the parts of the Firebird layer share inside the platform layer: the
// reading of a status vector for a lost connection, the identifier tests of
// the parameter and transaction-option parsers, and the sockets of an
// attachment.

#include <ibase.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "platform/filedescriptor.h"
#include "platform/firebird.h"

namespace platform {

namespace fbdetail {

// Shows the attachments' call in flight for as long as it is in scope. Only
// the outermost call of a thread is shown (a commit that prepares first is a
// commit); a call of another thread on the same attachment (an event
// renewal) is not shown.
class TCallMark {
 public:
  TCallMark(TFbDatabase& database, TFbCall call) { Mark(database.control_.get(), call); }
  template <typename TDatabases>
  TCallMark(const TDatabases& databases, TFbCall call) {
    for (TFbDatabase* database : databases) Mark(database->control_.get(), call);
  }
  ~TCallMark() {
    for (int i = 0; i < count_; ++i) {
      marked_[i]->callSince_.store(0);
      marked_[i]->callKind_.store(static_cast<int>(TFbCall::None));
    }
  }
  TCallMark(const TCallMark&) = delete;
  TCallMark& operator=(const TCallMark&) = delete;

 private:
  void Mark(TFbAttachmentControl* control, TFbCall call) {
    if (count_ == 2 || control->callSince_.load() != 0) return;
    control->callKind_.store(static_cast<int>(call));
    control->callSince_.store(SteadyTickCount());
    marked_[count_++] = control;
  }

  TFbAttachmentControl* marked_[2] = {};
  int count_ = 0;
};

inline bool IsLostCode(ISC_STATUS code) {
  switch (code) {
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_lost_db_connection:
    case isc_conn_lost:
    case isc_att_shutdown:
    case isc_shutdown:
      return true;
    default:
      return false;
  }
}

// Walks the status vector: pairs of argument kind and value, except the
// counted strings, which take three entries.
inline bool StatusHasCode(const ISC_STATUS* status, bool (*wanted)(ISC_STATUS code)) {
  for (const ISC_STATUS* p = status; *p != isc_arg_end; p += *p == isc_arg_cstring ? 3 : 2)
    if (*p == isc_arg_gds && wanted(p[1])) return true;
  return false;
}

inline bool StatusSaysLost(const ISC_STATUS* status) {
  return StatusHasCode(status, IsLostCode);
}

inline bool StatusSaysConflict(const ISC_STATUS* status) {
  return StatusHasCode(status, [](ISC_STATUS code) {
    return code == isc_update_conflict || code == isc_lock_conflict || code == isc_deadlock;
  });
}

inline bool StatusSaysInLimbo(const ISC_STATUS* status) {
  return StatusHasCode(status, [](ISC_STATUS code) { return code == isc_rec_in_limbo; });
}

// The error a status vector tells of, its texts read as UTF-8.
EFbError MakeError(const ISC_STATUS* status);

inline bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
inline bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
inline bool IsIdentStart(char c) {
  return IsAsciiLetter(c) || c == '_';
}
inline bool IsIdentChar(char c) {
  return IsIdentStart(c) || IsAsciiDigit(c) || c == '$';
}

inline std::string AsciiUpper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// ---------------------------------------------------------------- sockets
//
// The TCP connections libfbclient opens on our behalf, reachable from our
// own threads. The library keeps its sockets to itself: a call blocked
// sending to a peer that stopped reading, or reading from one that stopped
// answering, returns only when TCP gives up (hours with the system's
// keep-alive timing, never while the peer's kernel still answers). The
// process's own connect stands in front of the C library's, and a
// connection made while a thread is inside a login or an event registration
// for one of our attachments joins that attachment's set:
//  - it gets keep-alive timing and a user time-out under which a connection
//    to a host that is gone ends within about two minutes;
//  - the set keeps a duplicate of its descriptor, so that closing the
//    attachment can shut the socket down, which ends a send or a read
//    blocked on it at once and frees an abandoned login's thread. The
//    duplicate is ours: a descriptor number the library closes and the
//    process hands out again is never touched. It keeps the socket open
//    until the attachment is released (Release) or the set is gone.

// The sockets of one attachment (or of one login until it is installed).
class TFbSockets {
 public:
  TFbSockets() = default;
  TFbSockets(const TFbSockets&) = delete;
  TFbSockets& operator=(const TFbSockets&) = delete;

  // Shuts every socket of the set down, and any that joins it later: what
  // waits on one returns with an error, and the peer sees the end.
  void ShutDown();
  // The library has let go of the sockets: their duplicates are closed.
  void Release();

  // While in scope, the TCP connections this thread opens join the set.
  class TScope {
   public:
    explicit TScope(std::shared_ptr<TFbSockets> sockets);
    ~TScope();
    TScope(const TScope&) = delete;
    TScope& operator=(const TScope&) = delete;

   private:
    std::shared_ptr<TFbSockets> sockets_;
    TFbSockets* previous_;
  };

  // Takes a socket the calling thread connects inside a scope; false when
  // the set was shut down already (its login was given up before it
  // connected), and the connect is then refused.
  static bool Adopt(int fd);

 private:
  std::mutex lock_;  // guards the fields below; never held across a call that may wait
  std::vector<TFileDescriptor> duplicates_;
  bool shut_ = false;
};

// The socket timing set on every connection of an attachment.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;
constexpr unsigned kUserTimeoutMs = 120000;

}  // namespace fbdetail

}  // namespace platform
