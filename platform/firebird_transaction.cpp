// The transactions of the Firebird layer: options, start, two-phase commit,
// rollback and the reconnection of a transaction left in limbo.

#include <ibase.h>

#include <charconv>
#include <string>

#include "platform/asciitext.h"
#include "platform/firebird.h"
#include "platform/firebird_internal.h"

namespace platform {

using namespace fbdetail;

// ---------------------------------------------------------------- TFbTransaction

TFbTransaction::TFbTransaction(TFbDatabase& database, const std::string& params) : databases_{&database} {
  SetParams(params);
}

TFbTransaction::TFbTransaction(TFbDatabase& first, TFbDatabase& second, const std::string& params)
    : databases_{&first, &second} {
  SetParams(params);
}

TFbTransaction::~TFbTransaction() {
  RollbackQuietly();
}

bool TFbTransaction::ForgetIfLost() {
  bool lost = false;
  for (TFbDatabase* database : databases_) lost = lost || database->Lost();
  if (!lost) return false;
  // The server ends the lost side's part with the attachment; the other
  // side's part ends when its attachment is closed, which no rollback may
  // do first (it would reach the lost side).
  if (handle_ != 0)
    for (TFbDatabase* database : databases_)
      if (!database->Lost()) database->Abort();
  handle_ = 0;
  prepared_ = false;
  return true;
}

void TFbTransaction::AttachmentGone() {
  if (databases_.size() == 1)
    databases_.front()->MarkLost();
  else
    for (TFbDatabase* database : databases_) database->Abort();
}

void TFbTransaction::RaiseError(const intptr_t* status) {
  EFbError error = MakeError(status);
  if (error.ConnectionLost()) AttachmentGone();
  throw Raised(error);
}

EFbError TFbTransaction::Raised(EFbError error) {
  for (TFbDatabase* database : databases_) error = database->Raised(error);
  return error;
}

void TFbTransaction::RaiseLost() {
  for (TFbDatabase* database : databases_)
    if (database->Lost()) database->RequireHandle();
  Database().RequireHandle();
  throw EFbError("Connection to the database is lost", 0, isc_conn_lost, true);
}

std::string TFbTransaction::BuildTpb(const std::string& params) {
  static const struct {
    const char* name;
    char code;
  } kWords[] = {
      {"consistency", isc_tpb_consistency},
      {"concurrency", isc_tpb_concurrency},
      {"shared", isc_tpb_shared},
      {"protected", isc_tpb_protected},
      {"exclusive", isc_tpb_exclusive},
      {"wait", isc_tpb_wait},
      {"nowait", isc_tpb_nowait},
      {"read", isc_tpb_read},
      {"write", isc_tpb_write},
      {"verb_time", isc_tpb_verb_time},
      {"commit_time", isc_tpb_commit_time},
      {"ignore_limbo", isc_tpb_ignore_limbo},
      {"read_committed", isc_tpb_read_committed},
      {"autocommit", isc_tpb_autocommit},
      {"rec_version", isc_tpb_rec_version},
      {"no_rec_version", isc_tpb_no_rec_version},
      {"restart_requests", isc_tpb_restart_requests},
      {"no_auto_undo", isc_tpb_no_auto_undo},
  };
  std::string tpb;
  size_t pos = 0;
  while (pos < params.size()) {
    size_t end = params.find_first_of(", \t\r\n", pos);
    if (end == std::string::npos) end = params.size();
    std::string word = AsciiLowerCase(params.substr(pos, end - pos));
    pos = end + 1;
    if (word.empty()) continue;
    if (word.rfind("isc_tpb_", 0) == 0) word.erase(0, 8);
    std::string value;
    size_t eq = word.find('=');
    if (eq != std::string::npos) {
      value = word.substr(eq + 1);
      word.erase(eq);
    }
    if (tpb.empty()) tpb += static_cast<char>(isc_tpb_version3);
    bool known = false;
    if (value.empty()) {
      for (const auto& w : kWords)
        if (word == w.name) {
          tpb += w.code;
          known = true;
          break;
        }
    } else if (word == "lock_timeout") {
      int32_t seconds = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (r.ec == std::errc() && r.ptr == value.data() + value.size() && seconds >= 0) {
        tpb += static_cast<char>(isc_tpb_lock_timeout);
        tpb += static_cast<char>(4);
        for (int i = 0; i < 4; ++i) tpb += static_cast<char>((seconds >> (8 * i)) & 0xFF);
        known = true;
      }
    } else if ((word == "lock_read" || word == "lock_write") && value.size() <= 255) {
      // Table names are matched as the server stores unquoted ones.
      tpb += static_cast<char>(word == "lock_read" ? isc_tpb_lock_read : isc_tpb_lock_write);
      tpb += static_cast<char>(value.size());
      tpb += AsciiUpper(value);
      known = true;
    }
    if (!known) throw EFbError("Unknown transaction parameter: " + params.substr(0, 200));
  }
  return tpb;
}

void TFbTransaction::SetParams(const std::string& params) {
  tpb_ = BuildTpb(params);
  params_ = params;
}

void TFbTransaction::RequireActive() const {
  if (handle_ == 0) throw EFbError("Transaction is not active");
}

void TFbTransaction::StartTransaction() {
  if (handle_ != 0) throw EFbError("Transaction is already active");
  for (TFbDatabase* database : databases_) database->RequireHandle();
  // isc_start_multiple's block, one entry per database, in the order given.
  struct TTransactionElement {
    uint32_t* database;
    int tpbLength;
    const char* tpb;
  };
  std::vector<TTransactionElement> elements;
  for (TFbDatabase* database : databases_)
    elements.push_back(
        {database->Handle(), static_cast<int>(tpb_.size()), tpb_.empty() ? nullptr : tpb_.data()});
  ISC_STATUS_ARRAY status;
  prepared_ = false;
  TCallMark mark(databases_, TFbCall::Start);
  if (isc_start_multiple(status, &handle_, static_cast<short>(elements.size()), elements.data())) {
    handle_ = 0;
    RaiseError(status);
  }
}

void TFbTransaction::Prepare() {
  RequireActive();
  if (ForgetIfLost()) RaiseLost();
  TCallMark mark(databases_, TFbCall::Prepare);
  ISC_STATUS_ARRAY status;
  // No message: the library writes its standard description, which gfix reads.
  if (isc_prepare_transaction(status, &handle_)) RaiseError(status);
  prepared_ = true;
}

void TFbTransaction::Commit() {
  RequireActive();
  if (ForgetIfLost()) RaiseLost();
  TCallMark mark(databases_, TFbCall::Commit);
  if (databases_.size() > 1 && !prepared_) Prepare();
  ISC_STATUS_ARRAY status;
  if (isc_commit_transaction(status, &handle_)) {
    if (!prepared_) RaiseError(status);
    // Either part may be committed already: nothing may roll it back now.
    // A reconnected transaction of one database goes back to limbo when its
    // attachment ends; the parts of two stay there once both are closed.
    EFbError error = MakeError(status);
    if (databases_.size() > 1)
      Abandon();
    else if (error.ConnectionLost())
      Database().MarkLost();
    handle_ = 0;
    prepared_ = false;
    throw Raised(error);
  }
  handle_ = 0;
  prepared_ = false;
}

void TFbTransaction::Abandon() {
  if (handle_ == 0) return;
  for (TFbDatabase* database : databases_) database->Abort();
  handle_ = 0;
  prepared_ = false;
}

void TFbTransaction::RollbackQuietly() noexcept {
  if (!InTransaction()) return;
  try {
    Rollback();
  } catch (...) {
  }
}

void TFbTransaction::Rollback() {
  RequireActive();
  if (ForgetIfLost()) return;  // the server ends the transaction with the attachment
  TCallMark mark(databases_, TFbCall::Rollback);
  ISC_STATUS_ARRAY status;
  bool failed = isc_rollback_transaction(status, &handle_) != 0;
  handle_ = 0;
  prepared_ = false;
  if (failed) {
    EFbError error = MakeError(status);
    if (error.ConnectionLost()) {
      // The server ends the transaction with the attachment.
      AttachmentGone();
      return;
    }
    throw error;
  }
}

void TFbTransaction::Reconnect(int64_t transactionID) {
  if (handle_ != 0) throw EFbError("Transaction is already active");
  if (databases_.size() != 1) throw EFbError("Only a transaction of one database can be reconnected");
  if (transactionID <= 0 || transactionID > INT32_MAX)
    throw EFbError("Invalid transaction id " + std::to_string(transactionID));
  TFbDatabase& database = Database();
  database.RequireHandle();
  // The id as the server reads it: four bytes, low byte first.
  char id[4];
  for (int i = 0; i < 4; ++i) id[i] = static_cast<char>((transactionID >> (8 * i)) & 0xFF);
  ISC_STATUS_ARRAY status;
  TCallMark mark(database, TFbCall::Statement);
  if (isc_reconnect_transaction(status, database.Handle(), &handle_, sizeof id, id)) {
    handle_ = 0;
    database.RaiseError(status);
  }
  // Already prepared: Commit is the second phase.
  prepared_ = true;
}

// ---------------------------------------------------------------- TFbTransactionScope

TFbTransactionScope::TFbTransactionScope(TFbTransaction& transaction) : transaction_(transaction) {
  transaction_.StartTransaction();
}

TFbTransactionScope::~TFbTransactionScope() {
  // Rollback forgets a transaction of a lost attachment without calling the library.
  transaction_.RollbackQuietly();
}

void TFbTransactionScope::Commit() {
  transaction_.Commit();
}

}  // namespace platform
