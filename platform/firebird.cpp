#include "platform/firebird.h"

#include <ibase.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>

#include "platform/cp1251.h"
#include "platform/firebird_internal.h"
#include "platform/threads.h"

// The header keeps libfbclient's types out of sight; these are the sizes it relies on.
static_assert(sizeof(FB_API_HANDLE) == sizeof(uint32_t), "API handles are 32-bit on this platform");
static_assert(sizeof(ISC_STATUS) == sizeof(intptr_t), "status vector entries are pointer-sized");
static_assert(sizeof(ISC_LONG) == sizeof(int32_t), "event ids are 32-bit");

namespace platform {

namespace fbdetail {

EFbError MakeError(const ISC_STATUS* status) {
  std::string message;
  char buffer[1024];
  const ISC_STATUS* p = status;
  while (fb_interpret(buffer, sizeof buffer, &p) > 0) {
    if (!message.empty()) message += "\n";
    message += buffer;
  }
  if (message.empty()) message = "Unknown Firebird error";
  // Messages come in the attachment's character set.
  EFbError error(Cp1251ToUtf8(message), static_cast<int>(isc_sqlcode(status)), static_cast<long>(status[1]),
                 StatusSaysLost(status));
  error.SetUpdateConflict(StatusSaysConflict(status));
  error.SetRecordInLimbo(StatusSaysInLimbo(status));
  return error;
}

}  // namespace fbdetail

namespace {

using namespace fbdetail;

[[noreturn]] void RaiseStatus(const ISC_STATUS* status) {
  throw MakeError(status);
}

void AddDpbText(std::string& dpb, char code, const std::string& value) {
  if (value.size() > 255) throw EFbError("Connection parameter is longer than 255 bytes");
  dpb += code;
  dpb += static_cast<char>(value.size());
  dpb += value;
}

std::string SqlQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

// ---------------------------------------------------------------- EFbError

EFbError::EFbError(const std::string& message, int sqlCode, long gdsCode, bool connectionLost)
    : Exception(message), sqlCode_(sqlCode), gdsCode_(gdsCode), connectionLost_(connectionLost) {}

// ---------------------------------------------------------------- TFbAttachmentControl

const char* FbCallName(TFbCall call) {
  // In the order of TFbCall.
  static const char* const kNames[] = {
      "",        "login",  "transaction start", "statement",          "read",
      "prepare", "commit", "rollback",          "event registration", "detach", "queued login"};
  const auto index = static_cast<size_t>(call);
  return index < sizeof kNames / sizeof kNames[0] ? kNames[index] : "";
}

namespace {

// Logins whose callers gave up and whose threads still run, by connection
// string.
std::mutex abandonedLock;  // guards abandonedLogins; taken after a login's lock
std::condition_variable abandonedEnded;
std::map<std::string, int> abandonedLogins;
std::atomic<bool> keepAbandonedSockets{false};

void WakeQueuedLogins() {
  { std::lock_guard<std::mutex> guard(abandonedLock); }
  abandonedEnded.notify_all();
}

}  // namespace

// A login under way: what its thread hands back, or that nobody waits any more.
struct TFbAttachmentControl::TLogin {
  std::mutex lock;  // guards the fields below
  std::condition_variable ended;
  bool finished = false;
  bool abandoned = false;
  bool running = false;  // its thread was started
  bool counted = false;  // among abandonedLogins
  std::string name;      // the connection string it is counted under
  uint32_t handle = 0;
  // A copy of its own for each thread: the login's thread may outlive the
  // error its caller raises.
  std::optional<EFbError> error;
  std::atomic<bool> givenUp{false};  // by Cancel or Abort
  std::shared_ptr<TFbSockets> sockets = std::make_shared<TFbSockets>();

  // Its caller waits no more; its thread releases what it gets, and its
  // socket is shut down, so that its call returns.
  void Abandon() {
    bool unfinished;
    {
      std::lock_guard<std::mutex> guard(lock);
      abandoned = true;
      unfinished = !finished;
      // Counted here, not when its caller wakes: a new login started
      // meanwhile would find the place still free. One whose thread is
      // not under way yet its caller counts.
      if (unfinished && running) Count();
    }
    givenUp = true;
    ended.notify_all();
    WakeQueuedLogins();
    if (unfinished && !keepAbandonedSockets.load()) sockets->ShutDown();
  }

  // Under lock; once, until its thread ends.
  void Count() {
    if (counted) return;
    counted = true;
    std::lock_guard<std::mutex> guard(abandonedLock);
    ++abandonedLogins[name];
  }
};

namespace {

// How long Cancel and Abort wait for their signal thread; one that
// libfbclient holds longer goes on by itself.
constexpr uint32_t kSignalWaitMs = 200;
// How long a detach waits for a signal that still runs once the sockets it
// may wait on are shut down.
constexpr uint32_t kDetachWaitMs = 2000;

// Logins and signals running on threads of their own.
std::atomic<int> helperCalls{0};

// Counts a helper thread's library call while it runs.
struct THelperCall {
  THelperCall() { ++helperCalls; }
  ~THelperCall() { --helperCalls; }
  THelperCall(const THelperCall&) = delete;
  THelperCall& operator=(const THelperCall&) = delete;
};

// Frees an attachment that nobody will use, without waiting on its peer.
void DropAttachment(uint32_t& handle) {
  ISC_STATUS_ARRAY ignored;
  fb_cancel_operation(ignored, &handle, fb_cancel_abort);
  isc_detach_database(ignored, &handle);
}

}  // namespace

int FbDetachedCallsRunning() {
  return helperCalls.load();
}

int FbAbandonedLogins(const std::string& databaseName) {
  std::lock_guard<std::mutex> guard(abandonedLock);
  auto it = abandonedLogins.find(databaseName);
  return it == abandonedLogins.end() ? 0 : it->second;
}

void KeepAbandonedLoginSockets(bool keep) {
  keepAbandonedSockets = keep;
}

TFbCall TFbAttachmentControl::CurrentCall(int64_t& sinceMs) const {
  sinceMs = callSince_.load();
  if (sinceMs == 0) return TFbCall::None;
  return static_cast<TFbCall>(callKind_.load());
}

void TFbAttachmentControl::Cancel() {
  std::shared_ptr<TLogin> login;
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    login = login_;
  }
  // A login has nothing to cancel but itself.
  if (login) login->Abandon();
  Signal(fb_cancel_raise);
}

void TFbAttachmentControl::Abort(const std::string& reason) {
  std::shared_ptr<TLogin> login;
  std::shared_ptr<TFbSockets> sockets;
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    ++aborts_;
    if (!reason.empty()) reason_ = reason;
    login = login_;
    sockets = sockets_;
    MarkLost();
  }
  // The library's own close of the connection does not reach a call blocked
  // sending on it; a shut-down socket does. A login's are its own to shut.
  if (login)
    login->Abandon();
  else if (sockets)
    sockets->ShutDown();
  Signal(fb_cancel_abort);
}

std::string TFbAttachmentControl::AbortReason() {
  std::lock_guard<std::mutex> guard(stateLock_);
  return reason_;
}

std::shared_ptr<TFbSockets> TFbAttachmentControl::Sockets() {
  std::lock_guard<std::mutex> guard(stateLock_);
  return sockets_;
}

bool TFbAttachmentControl::QuietForDetach() {
  std::unique_lock<std::mutex> lock(stateLock_);
  detaching_ = true;
  auto quiet = [&] { return !signalling_[0] && !signalling_[1]; };
  if (signalEnded_.wait_for(lock, std::chrono::milliseconds(kSignalWaitMs), quiet)) return true;
  // A cancel held behind a call that is blocked on the connection.
  std::shared_ptr<TFbSockets> sockets = sockets_;
  lock.unlock();
  if (sockets) sockets->ShutDown();
  lock.lock();
  return signalEnded_.wait_for(lock, std::chrono::milliseconds(kDetachWaitMs), quiet);
}

void TFbAttachmentControl::EndDetach() {
  std::lock_guard<std::mutex> guard(stateLock_);
  detaching_ = false;
}

void TFbAttachmentControl::Signal(int option) {
  // One of each kind at a time: a cancel is sent on the attachment's own
  // connection, so libfbclient holds it behind a call that is blocked
  // sending, while an abort only closes the connection and still gets
  // through. None starts during a detach, which waits for the running ones:
  // the detach frees what they use inside the library.
  const int kind = option == fb_cancel_abort ? 1 : 0;
  uint32_t handle = 0;
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (detaching_ || signalling_[kind]) return;
    {
      std::lock_guard<std::mutex> handleGuard(handleLock_);
      handle = handle_;
    }
    if (handle == 0) return;
    signalling_[kind] = true;
  }
  auto done = std::make_shared<TEvent>(true, false);
  auto signal = [self = shared_from_this(), handle, option, kind, done] {
    const THelperCall counted;
    uint32_t target = handle;
    ISC_STATUS_ARRAY status;
    fb_cancel_operation(status, &target, static_cast<unsigned short>(option));
    {
      std::lock_guard<std::mutex> guard(self->stateLock_);
      self->signalling_[kind] = false;
    }
    self->signalEnded_.notify_all();
    done->SetEvent();
  };
  try {
    StartDetachedThread(signal);
  } catch (...) {
    // No thread to spare: the signal runs here.
    signal();
  }
  done->WaitFor(kSignalWaitMs);
}

// ---------------------------------------------------------------- TFbDatabase

TFbDatabase::TFbDatabase() : control_(std::make_shared<TFbAttachmentControl>()) {}

TFbDatabase::~TFbDatabase() {
  try {
    Disconnect();
  } catch (...) {
  }
}

EFbError TFbDatabase::Raised(EFbError error) {
  if (!Lost()) return error;
  const std::string reason = control_->AbortReason();
  if (reason.empty()) return error;
  return EFbError(reason, error.SqlCode(), isc_conn_lost, true);
}

void TFbDatabase::RaiseError(const intptr_t* status) {
  EFbError error = MakeError(status);
  if (error.ConnectionLost()) MarkLost();
  throw Raised(error);
}

void TFbDatabase::RequireHandle() const {
  if (control_->handle_ == 0) throw EFbError("Database is not connected");
  if (Lost()) {
    const std::string reason = control_->AbortReason();
    throw EFbError(reason.empty() ? "Connection to the database is lost" : reason, 0, isc_conn_lost, true);
  }
}

void TFbDatabase::SetHandle(uint32_t handle) {
  std::lock_guard<std::mutex> guard(control_->handleLock_);
  control_->handle_ = handle;
}

bool TFbDatabase::ReleaseHandle(intptr_t* status) {
  uint32_t handle = HandleValue();
  control_->connected_.store(false);
  if (handle == 0) {
    control_->lost_.store(false);
    return false;
  }
  TCallMark mark(*this, TFbCall::Detach);
  if (!control_->QuietForDetach()) {
    // A cancel still inside the library: the attachment is left to it
    // rather than freed under the cancel; its sockets are shut down.
    SetHandle(0);
    control_->EndDetach();
    if (auto sockets = control_->Sockets()) sockets->Release();
    control_->lost_.store(false);
    return false;
  }
  // A lost attachment may hold a connection on which the detach would wait
  // for ever; once its client side is closed, the detach only frees it.
  if (Lost()) {
    ISC_STATUS_ARRAY ignored;
    fb_cancel_operation(ignored, &handle, fb_cancel_abort);
  }
  // The handle stays reachable by Abort while the detach waits on the server
  // (its sockets are; no signal starts now).
  bool failed = isc_detach_database(status, &handle) != 0;
  SetHandle(0);
  control_->EndDetach();
  if (auto sockets = control_->Sockets()) sockets->Release();
  if (failed && Lost()) {
    // Freed all the same; the server side is gone.
    failed = false;
  }
  control_->lost_.store(false);
  return failed;
}

void TFbDatabase::Connect() {
  if (HandleValue() != 0) {
    ISC_STATUS_ARRAY status;
    ReleaseHandle(status);
  }
  std::string dpb(1, static_cast<char>(isc_dpb_version1));
  if (!userName_.empty()) AddDpbText(dpb, isc_dpb_user_name, userName_);
  if (!password_.empty()) AddDpbText(dpb, isc_dpb_password, password_);
  if (!charSet_.empty()) AddDpbText(dpb, isc_dpb_lc_ctype, charSet_);
  if (connectTimeout_ > 0) {
    // A numeric item: its length, then the value with the low byte first.
    dpb += static_cast<char>(isc_dpb_connect_timeout);
    dpb += static_cast<char>(4);
    for (int shift = 0; shift < 32; shift += 8) dpb += static_cast<char>((connectTimeout_ >> shift) & 0xFF);
  }
  if (databaseName_.size() > 32767) throw EFbError("Database name is too long");

  auto login = std::make_shared<TFbAttachmentControl::TLogin>();
  login->name = databaseName_;
  uint64_t aborts = 0;
  {
    std::lock_guard<std::mutex> guard(control_->stateLock_);
    control_->login_ = login;
    control_->sockets_ = login->sockets;
    control_->reason_.clear();
    aborts = control_->aborts_;
  }
  struct TUnregister {
    TFbAttachmentControl& control;
    ~TUnregister() {
      std::lock_guard<std::mutex> guard(control.stateLock_);
      control.login_.reset();
    }
  } unregister{*control_};
  {
    // Each abandoned login holds a thread and a socket until its call
    // returns: a peer that hangs for good would have them pile up.
    std::optional<TCallMark> queued;
    std::unique_lock<std::mutex> lock(abandonedLock);
    auto full = [&] {
      auto it = abandonedLogins.find(databaseName_);
      return it != abandonedLogins.end() && it->second >= kMaxAbandonedLogins;
    };
    while (full() && !login->givenUp) {
      if (!queued) {
        queued.emplace(*this, TFbCall::LoginQueued);
        if (loginQueued_) {
          lock.unlock();
          loginQueued_();
          lock.lock();
          continue;
        }
      }
      abandonedEnded.wait_for(lock, std::chrono::milliseconds(250));
    }
  }
  TCallMark mark(*this, TFbCall::Login);
  // A host that answers the first exchange and then nothing would hold the
  // library's call without limit: the call gets a thread of its own, which
  // owns what it gets once nobody waits for it.
  const bool started = !login->givenUp;
  if (started) {
    StartDetachedThread([login, name = databaseName_, dpb] {
      const THelperCall counted;
      ISC_STATUS_ARRAY status;
      uint32_t handle = 0;
      std::optional<EFbError> error;
      {
        const TFbSockets::TScope sockets(login->sockets);
        if (isc_attach_database(status, static_cast<short>(name.size()), name.data(), &handle,
                                static_cast<short>(dpb.size()), dpb.data())) {
          // Read here: the status vector's texts belong to this thread.
          error.emplace(MakeError(status));
          handle = 0;
        }
      }
      bool abandoned, wasCounted;
      {
        std::lock_guard<std::mutex> guard(login->lock);
        abandoned = login->abandoned;
        wasCounted = login->counted;
        login->finished = true;
        login->handle = abandoned ? 0 : handle;
        login->error = error;
      }
      login->ended.notify_all();
      if (abandoned && handle != 0) DropAttachment(handle);
      // What the library let go of, our duplicates let go of too.
      if (abandoned || handle == 0) login->sockets->Release();
      if (wasCounted) {
        {
          std::lock_guard<std::mutex> guard(abandonedLock);
          if (--abandonedLogins[name] <= 0) abandonedLogins.erase(name);
        }
        abandonedEnded.notify_all();
      }
    });
    std::lock_guard<std::mutex> guard(login->lock);
    login->running = true;
  }
  uint32_t handle = 0;
  std::optional<EFbError> error;
  bool finished = false;
  {
    std::unique_lock<std::mutex> lock(login->lock);
    login->ended.wait(lock, [&] { return login->finished || login->abandoned; });
    // What a finished login got is ours; an unfinished one's is its thread's.
    finished = login->finished;
    if (finished) {
      handle = login->handle;
      error = login->error;
    } else if (started) {
      // Counted until its thread ends.
      login->Count();
    }
    login->abandoned = true;
  }
  // Installed only when no Abort came since the login began; one that comes
  // later finds the handle.
  std::string reason;
  {
    std::lock_guard<std::mutex> guard(control_->stateLock_);
    const bool aborted = control_->aborts_ != aborts;
    if (finished && !aborted) {
      if (!error) {
        SetHandle(handle);
        control_->lost_.store(false);
        control_->connected_.store(true);
        return;
      }
    } else {
      reason = control_->reason_.empty() ? "Login abandoned" : control_->reason_;
    }
  }
  if (reason.empty()) throw EFbError(*error);
  if (handle != 0) {
    DropAttachment(handle);
    login->sockets->Release();
  }
  throw EFbError(reason, 0, isc_conn_lost, true);
}

void TFbDatabase::Disconnect() {
  ISC_STATUS_ARRAY status;
  // A lost attachment is what Disconnect asks for; anything else is reported.
  if (ReleaseHandle(status) && !StatusSaysLost(status)) RaiseStatus(status);
}

void TFbDatabase::Ping() {
  RequireHandle();
  TCallMark mark(*this, TFbCall::Read);
  ISC_STATUS_ARRAY status;
  if (fb_ping(status, Handle())) {
    MarkLost();
    throw Raised(MakeError(status));
  }
}

void TFbDatabase::CreateDatabase(const std::string& databaseName, const std::string& user,
                                 const std::string& password, const std::string& charSet, int pageSize) {
  if (charSet.empty() || !std::all_of(charSet.begin(), charSet.end(), IsIdentChar))
    throw EFbError("Invalid character set name: " + charSet);
  std::string sql = "CREATE DATABASE " + SqlQuote(databaseName) + " USER " + SqlQuote(user) + " PASSWORD " +
                    SqlQuote(password) + " PAGE_SIZE " + std::to_string(pageSize) +
                    " DEFAULT CHARACTER SET " + charSet;
  if (sql.size() > 65535) throw EFbError("Database name is too long");
  ISC_STATUS_ARRAY status;
  uint32_t db = 0, tr = 0;
  if (isc_dsql_execute_immediate(status, &db, &tr, static_cast<unsigned short>(sql.size()), sql.data(),
                                 SQL_DIALECT_V6, nullptr))
    RaiseStatus(status);
  if (db != 0) isc_detach_database(status, &db);
}

void TFbDatabase::DropDatabase() {
  RequireHandle();
  ISC_STATUS_ARRAY status;
  uint32_t handle = HandleValue();
  if (isc_drop_database(status, &handle)) RaiseError(status);
  SetHandle(0);
  control_->connected_.store(false);
  if (auto sockets = control_->Sockets()) sockets->Release();
}

}  // namespace platform
