#pragma once
// What the parts of the Firebird layer share inside the platform layer: the
// reading of a status vector for a lost connection and the identifier tests
// of the parameter and transaction-option parsers.

#include <ibase.h>

#include <string>

#include "platform/datetime.h"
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

}  // namespace fbdetail

}  // namespace platform
