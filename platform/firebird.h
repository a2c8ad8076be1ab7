#pragma once
// A thin client layer over libfbclient's C API: a database attachment, a
// transaction, a query with named parameters, an event alerter and the error
// that carries Firebird's own message.
//
// Text rule. Inside the process text is UTF-8; the attachment's character set
// is WIN1251 (lc_ctype), so the layer converts at its edge:
//  - SQL given to TFbQuery::SetSQL and text parameters set with SetString are
//    converted UTF-8 -> Windows-1251 before they are sent;
//  - TFbField::AsString converts text columns and text BLOBs Windows-1251 ->
//    UTF-8 (columns of character set OCTETS and binary BLOBs are not converted);
//  - TFbField::AsRaw, TFbParam::SetRaw and TFbQuery::SetRawSQL move the bytes
//    exactly as they are, with no conversion. A logged statement is read with
//    AsRaw and replayed with SetRawSQL, so it reaches the receiver byte for
//    byte as the sender stored it, whatever its literals contain.
//
// Threads. A database object and everything bound to it is used by one thread
// at a time; Connected(), Lost(), Cancel() and Abort() may be used from any
// thread, and so may its control (Control()), which may also outlive it.
// Event alerts arrive on libfbclient's own thread and are handed to the
// handler through a hand-over queue (platform/handover.h).
//
// Peers that stop answering. A host switched off mid-call, or a network that
// stops forwarding, sends no error: libfbclient then waits until TCP gives up
// (hours), or for ever. Each attachment shows the library call it is in and
// since when (Control()->CurrentCall), so that a watcher can tell a frozen
// peer; Abort ends such a call where libfbclient lets it, and always ends a
// login (which runs on a thread of its own, so that its caller can stop
// waiting for it). Cancel and Abort never hold their caller long: libfbclient
// may hold them behind a call that is blocked sending to a peer that stopped
// reading, so they run on a short-lived thread of their own.
//
// Lost attachments. Once an error says the attachment or its database is gone
// (or Abort was called), the attachment is lost: libfbclient may then wait
// for ever in a rollback, commit or statement release on it, so the layer
// makes no such call any more. Calls that need the server raise a lost-
// connection EFbError at once; rollbacks, cursor closes and statement
// releases only forget their handles; Disconnect closes the client side
// (fb_cancel_operation in its abort form) and then releases the attachment.
//
// Processes that use this layer block SIGTERM, SIGINT and SIGHUP in every
// thread before the first attachment: libfbclient installs its own SIGTERM
// handler, after which the process no longer stops on that signal.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/handover.h"

namespace platform {

// A failure reported by Firebird (message: the texts fb_interpret gives for
// the status vector, one per line) or by this layer (codes 0).
class EFbError : public Exception {
 public:
  explicit EFbError(const std::string& message, int sqlCode = 0, long gdsCode = 0,
                    bool connectionLost = false);
  const char* ClassName() const override { return "EFbError"; }
  // The SQLCODE (for example -204 for an unknown table); 0 when none applies.
  int SqlCode() const { return sqlCode_; }
  // The first ISC/GDS error code of the status vector (for example 335544580).
  long GdsCode() const { return gdsCode_; }
  // True when the error means the attachment is gone: a network failure,
  // a shut-down database or server.
  bool ConnectionLost() const { return connectionLost_; }
  // True when a concurrent transaction holds or has changed the record: a
  // lock conflict, an update conflict or a deadlock.
  bool UpdateConflict() const { return updateConflict_; }
  void SetUpdateConflict(bool conflict) { updateConflict_ = conflict; }
  // True when the record is held by a transaction in limbo (prepared and
  // not yet committed or rolled back): it passes once that one is resolved.
  bool RecordInLimbo() const { return recordInLimbo_; }
  void SetRecordInLimbo(bool inLimbo) { recordInLimbo_ = inLimbo; }

 private:
  int sqlCode_;
  long gdsCode_;
  bool connectionLost_;
  bool updateConflict_ = false;
  bool recordInLimbo_ = false;
};

class TFbTransaction;
class TFbQuery;
class TFbEventAlerter;
class TFbDatabase;
namespace fbdetail {
class TCallMark;
class TFbSockets;
}

// The library call an attachment is in. LoginQueued: a login waiting for
// abandoned logins of its database to end (see TFbDatabase::Connect).
enum class TFbCall { None, Login, Start, Statement, Read, Prepare, Commit, Rollback, Events, Detach, LoginQueued };
// "login", "transaction start", "statement", "read", "prepare", "commit",
// "rollback", "event registration", "detach", "queued login"; "" for None.
const char* FbCallName(TFbCall call);

// What other threads may do with an attachment. Shared with its database
// object and kept apart from it: once the attachment is gone it does nothing.
class TFbAttachmentControl : public std::enable_shared_from_this<TFbAttachmentControl> {
 public:
  // The call in flight and when it began (milliseconds of a steady clock
  // that no test replaces); TFbCall::None when there is none.
  TFbCall CurrentCall(int64_t& sinceMs) const;
  // As TFbDatabase::Cancel and Abort.
  void Cancel();
  void Abort(const std::string& reason = "");
  bool Connected() const { return connected_.load(); }
  bool Lost() const { return lost_.load(); }

  TFbAttachmentControl() = default;
  TFbAttachmentControl(const TFbAttachmentControl&) = delete;
  TFbAttachmentControl& operator=(const TFbAttachmentControl&) = delete;

 private:
  friend class TFbDatabase;
  friend class fbdetail::TCallMark;
  struct TLogin;

  void MarkLost() {
    lost_.store(true);
    connected_.store(false);
  }
  // Runs fb_cancel_operation with the option on a thread of its own, and
  // waits for it a short while. None starts while a detach runs.
  void Signal(int option);
  std::string AbortReason();
  std::shared_ptr<fbdetail::TFbSockets> Sockets();
  // Before a detach: no signal starts any more, and the running ones are
  // waited for (their sockets shut down if they take long, which ends what
  // holds them). False when one still runs at the limit: the detach would
  // free what it uses.
  bool QuietForDetach();
  void EndDetach();

  std::mutex handleLock_;  // guards handle_, which only the owning thread writes
  uint32_t handle_ = 0;
  std::atomic<bool> connected_{false};
  std::atomic<bool> lost_{false};
  std::atomic<int> callKind_{0};
  std::atomic<int64_t> callSince_{0};

  std::mutex stateLock_;           // guards the fields below; never held across a library call
  std::shared_ptr<TLogin> login_;  // the login under way
  uint64_t aborts_ = 0;            // Abort calls so far
  std::string reason_;             // given by an Abort; what the aborted calls raise
  bool signalling_[2] = {};        // a cancel's, an abort's signal thread runs
  bool detaching_ = false;         // no signal may start
  std::condition_variable signalEnded_;
  std::shared_ptr<fbdetail::TFbSockets> sockets_;  // of the attachment, or of the login under way
};

// One attachment to a database.
class TFbDatabase {
 public:
  TFbDatabase();
  // Disconnects, ignoring errors.
  ~TFbDatabase();
  TFbDatabase(const TFbDatabase&) = delete;
  TFbDatabase& operator=(const TFbDatabase&) = delete;

  // Settings applied by Connect: the connection string
  // ("localhost:/path/db.fdb"), user, password and character set.
  void SetDatabaseName(const std::string& name) { databaseName_ = name; }
  const std::string& DatabaseName() const { return databaseName_; }
  void SetUserName(const std::string& user) { userName_ = user; }
  void SetPassword(const std::string& password) { password_ = password; }
  void SetCharSet(const std::string& charSet) { charSet_ = charSet; }
  // Seconds the client waits for the server's network answer when
  // connecting; 0 (the default) leaves the client's own limit.
  void SetConnectTimeout(int seconds) { connectTimeout_ = seconds; }

  // Attaches; raises EFbError. A stale attachment is released first. The
  // login runs on a thread of its own: Cancel or Abort from another thread
  // abandons it, and Connect then raises at once (its socket is shut down,
  // so its thread ends and releases whatever it got). While a few abandoned
  // logins of the same connection string still run (kMaxAbandonedLogins),
  // a new one waits for one of them to end, calling the queued handler once
  // first; Cancel or Abort ends that wait too.
  void Connect();
  static constexpr int kMaxAbandonedLogins = 3;
  void SetLoginQueuedHandler(std::function<void()> handler) { loginQueued_ = std::move(handler); }
  // Detaches. The object is disconnected afterwards even when the server
  // reports an error, which is then raised.
  void Disconnect();
  // True while the object holds an attachment that has not been found lost;
  // it does not ask the server.
  bool Connected() const { return control_->Connected(); }
  // Asks the server whether the attachment is alive (fb_ping); raises EFbError
  // and marks the attachment lost when it is not.
  void Ping();
  // True from the error that said the attachment is gone (or Abort) until
  // Disconnect or Connect has released it.
  bool Lost() const { return control_->Lost(); }
  // From any thread: cancels the statement running on the attachment (it
  // fails with "operation was cancelled"); the attachment stays usable. A
  // login under way is abandoned. Does nothing when not attached; never raises.
  void Cancel() { control_->Cancel(); }
  // From any thread: closes the client side of the attachment, so that a
  // call blocked on it returns with an error, and marks it lost; a login
  // under way is abandoned. The calls it ends, and the later ones until the
  // attachment is released, raise reason when one is given. Does nothing
  // when not attached; never raises.
  void Abort(const std::string& reason = "") { control_->Abort(reason); }
  // For other threads, also after this object is gone.
  std::shared_ptr<TFbAttachmentControl> Control() const { return control_; }
  // Test seam: marks the attachment lost as an error saying so would.
  void SimulateLoss() { MarkLost(); }

  // Creates a database through the server ("localhost:/path/db.fdb") with the
  // given default character set; the new database is not kept attached.
  static void CreateDatabase(const std::string& databaseName, const std::string& user,
                             const std::string& password, const std::string& charSet = "WIN1251",
                             int pageSize = 8192);
  // Drops the attached database; disconnected afterwards.
  void DropDatabase();

 private:
  friend class TFbTransaction;
  friend class TFbQuery;
  friend class TFbEventAlerter;
  friend class fbdetail::TCallMark;
  // Raises EFbError for a failed call, marking the attachment lost first when
  // the error says so.
  [[noreturn]] void RaiseError(const intptr_t* status);
  // The error as it is raised: an aborted attachment's calls raise the reason
  // the abort gave.
  EFbError Raised(EFbError error);
  void MarkLost() { control_->MarkLost(); }
  uint32_t* Handle() { return &control_->handle_; }
  uint32_t HandleValue() const { return control_->handle_; }
  // Raises EFbError when there is no attachment or it is lost.
  void RequireHandle() const;
  // Detaches (after closing the client side of a lost attachment); returns
  // the failure status of the detach, or nothing.
  bool ReleaseHandle(intptr_t* status);
  void SetHandle(uint32_t handle);
  std::shared_ptr<fbdetail::TFbSockets> Sockets() { return control_->Sockets(); }

  std::string databaseName_, userName_, password_, charSet_ = "WIN1251";
  int connectTimeout_ = 0;
  std::function<void()> loginQueued_;
  std::shared_ptr<TFbAttachmentControl> control_;
};

// A transaction on one database, or on two committed together with two-phase
// commit. Parameters are a text of words separated by commas or white space,
// with or without the "isc_tpb_" prefix, for example
// "isc_tpb_concurrency,isc_tpb_nowait,isc_tpb_write" or "read_committed
// rec_version nowait"; "lock_timeout=N" sets a lock time-out. An empty text
// uses the server's defaults (concurrency, wait, write); "ignore_limbo" lets
// a read pass rows of a transaction in limbo (it sees their last committed
// versions instead of failing).
//
// Two databases. The client library prepares and then commits the databases
// in the order given, and Prepare records its standard description (both
// connection strings and both transaction ids, as gfix -list shows it) in
// each. The transaction is one unit to the lost-attachment rule: once either
// attachment is lost, no call is made on the transaction any more (it would
// reach the lost one), its handle is forgotten and the other attachment is
// marked lost too, so that its Disconnect closes it and the server ends that
// side's part. A Commit that fails after Prepare never rolls back: either
// side may have committed already, so the transaction is forgotten and both
// attachments are closed the same way, which leaves each prepared part in
// limbo for whoever resolves it (ListPrepared, Reconnect).
class TFbTransaction {
 public:
  explicit TFbTransaction(TFbDatabase& database, const std::string& params = "");
  TFbTransaction(TFbDatabase& first, TFbDatabase& second, const std::string& params = "");
  // Rolls an active transaction back, ignoring errors.
  ~TFbTransaction();
  TFbTransaction(const TFbTransaction&) = delete;
  TFbTransaction& operator=(const TFbTransaction&) = delete;

  // Raises EFbError for a word it does not know.
  void SetParams(const std::string& params);
  const std::string& Params() const { return params_; }
  // The transaction parameter block for a parameter text (empty for "").
  static std::string BuildTpb(const std::string& params);

  void StartTransaction();
  // The first phase of two-phase commit; Commit then does the second. A
  // transaction on two databases is prepared by Commit when it was not.
  void Prepare();
  bool IsPrepared() const { return prepared_; }
  void Commit();
  // The transaction is over afterwards even when the rollback failed.
  void Rollback();
  bool InTransaction() const { return handle_ != 0; }
  // Rolls an active transaction back, ignoring errors; for the ends of
  // connections, where nothing is left to report a failure to.
  void RollbackQuietly() noexcept;
  // Takes over the database's transaction in limbo with this id (a
  // transaction of one database only), so that Commit or Rollback resolves
  // it; raises EFbError when it is not in limbo.
  void Reconnect(int64_t transactionID);
  // Test seam: ends the transaction as a process that dies would: no call,
  // every attachment closed (marked lost); a prepared part stays in limbo.
  void Abandon();
  // The first (or only) database.
  TFbDatabase& Database() { return *databases_.front(); }

 private:
  friend class TFbQuery;
  uint32_t* Handle() { return &handle_; }
  void RequireActive() const;
  // True when an attachment of the transaction is lost; the transaction is
  // then forgotten and the other attachments marked lost (see above).
  bool ForgetIfLost();
  // A call said an attachment is gone (the status does not say which): one
  // attachment is marked lost; of two, both are closed, so that the server
  // ends the part on the healthy side too.
  void AttachmentGone();
  // Raises the error of a failed call, after AttachmentGone when it says so.
  [[noreturn]] void RaiseError(const intptr_t* status);
  // The error as raised: with the reason of an abort when one was given.
  EFbError Raised(EFbError error);
  // Raises the lost-connection error of a forgotten transaction.
  [[noreturn]] void RaiseLost();

  std::vector<TFbDatabase*> databases_;
  std::string params_;
  std::string tpb_;
  uint32_t handle_ = 0;
  bool prepared_ = false;
};

// A transaction prepared for two-phase commit, as the database records it in
// RDB$TRANSACTIONS: in limbo until it is committed or rolled back (the row
// then shows that, or it is gone after a commit that the library finished).
struct TFbPreparedTransaction {
  // One database named in the description: its connection string as its
  // client gave it, and the transaction's id there.
  struct TPart {
    std::string DatabaseName;
    int64_t TransactionID = 0;
  };
  enum TState { tsLimbo = 1, tsCommitted = 2, tsRolledBack = 3 };

  int64_t ID = 0;
  int State = 0;
  // The client's host as the description names it.
  std::string Host;
  // In the order the transaction named its databases; empty when the
  // description is missing or not in the library's standard form.
  std::vector<TPart> Parts;

  // Every RDB$TRANSACTIONS row of the database, read in a transaction that
  // ignores limbo; a row whose transaction ends while the list is read may be
  // left out.
  static std::vector<TFbPreparedTransaction> ListPrepared(TFbDatabase& database);
  // Reads the library's standard description into Host and Parts.
  void ParseDescription(const std::string& bytes);
};

// One unit of work on a transaction: the constructor starts it, Commit ends
// it, and a scope left without Commit (an error on the way) rolls it back,
// ignoring errors. A transaction whose attachment is known lost is only
// forgotten: no library call is made on it, since one may never return.
class TFbTransactionScope {
 public:
  explicit TFbTransactionScope(TFbTransaction& transaction);
  ~TFbTransactionScope();
  TFbTransactionScope(const TFbTransactionScope&) = delete;
  TFbTransactionScope& operator=(const TFbTransactionScope&) = delete;

  void Commit();

 private:
  TFbTransaction& transaction_;
};

// A parameter of a query; one object per distinct name, bound at every
// place the name appears.
class TFbParam {
 public:
  enum class TKind { Null, Text, Integer, Float };

  const std::string& Name() const { return name_; }
  // UTF-8 text, sent in Windows-1251. Also the way to pass dates and numbers
  // as text; the server converts to the column's type.
  void SetString(const std::string& utf8);
  // Bytes sent exactly as given.
  void SetRaw(const std::string& bytes);
  void SetInt64(int64_t value);
  void SetDouble(double value);
  void SetNull();
  TKind Kind() const { return kind_; }

 private:
  friend class TFbQuery;
  explicit TFbParam(std::string name) : name_(std::move(name)) {}

  std::string name_;
  TKind kind_ = TKind::Null;
  std::string text_;  // bytes to send
  int64_t integer_ = 0;
  double float_ = 0;
};

// One column of the current row. Values are copied at fetch, text BLOBs
// included, so a field stays readable until the next fetch.
class TFbField {
 public:
  const std::string& Name() const { return name_; }
  bool IsNull() const { return null_; }
  // Text in UTF-8 (see the text rule above); numbers as decimal text with
  // their scale ("12.340"), dates "yyyy-mm-dd", times "hh:nn:ss.ffff",
  // timestamps "yyyy-mm-dd hh:nn:ss.ffff", booleans "TRUE"/"FALSE"; "" for NULL.
  std::string AsString() const;
  // Text and BLOB bytes exactly as received; other types as AsString.
  std::string AsRaw() const;
  // Whole numbers; scaled numbers and floats are rounded; text is parsed.
  // 0 for NULL. Raises EFbError when the value is not a number.
  int64_t AsInt64() const;
  // As AsInt64, raising EFbError outside the 32-bit range.
  int32_t AsInteger() const;
  double AsDouble() const;
  // The Firebird type (SQL_LONG, SQL_VARYING, ... without the null flag).
  int SqlType() const { return type_; }

 private:
  friend class TFbQuery;
  std::string TextOf(bool convert) const;
  int64_t AsInt64Unscaled() const;

  std::string name_;
  int type_ = 0;
  int scale_ = 0;
  int subType_ = 0;
  int charSet_ = 0;
  bool null_ = true;
  std::vector<char> buffer_;  // the fetched value as the API gives it
  short indicator_ = 0;
  std::string blob_;  // the contents of a BLOB field
};

// A statement on a database and transaction. SetSQL scans the text for
// named parameters (":NAME", case-insensitive) and "?" markers outside string
// literals, quoted names and comments; SetRawSQL does not scan at all.
class TFbQuery {
 public:
  TFbQuery(TFbDatabase& database, TFbTransaction& transaction);
  ~TFbQuery();
  TFbQuery(const TFbQuery&) = delete;
  TFbQuery& operator=(const TFbQuery&) = delete;

  // UTF-8 SQL with parameters; converted to Windows-1251 when prepared.
  void SetSQL(const std::string& sqlUtf8);
  // A statement exactly as stored (bytes in the attachment's character set),
  // executed as it is: no parameter scan, no conversion.
  void SetRawSQL(const std::string& bytes);

  // Prepares the statement (ExecQuery prepares when needed). Needs an active
  // transaction.
  void Prepare();
  bool Prepared() const { return statement_ != 0; }

  size_t ParamCount() const { return params_.size(); }
  TFbParam& Param(size_t index);
  // Raises EFbError when the statement has no such parameter.
  TFbParam& ParamByName(const std::string& name);

  // Executes the statement in the transaction, which must be active. A
  // statement that returns rows is opened and its first row fetched: Eof()
  // then tells whether there was one. EXECUTE PROCEDURE with outputs yields
  // its one row the same way.
  void ExecQuery();
  bool Eof() const { return eof_; }
  // Fetches the next row; false (and Eof) at the end.
  bool Next();
  // Closes an open cursor; the statement stays prepared.
  void Close();

  int FieldCount() const { return static_cast<int>(fields_.size()); }
  const TFbField& Field(int index) const;
  // Case-insensitive; raises EFbError when there is no such column.
  const TFbField& FieldByName(const std::string& name) const;
  // Rows inserted, updated or deleted by the last execution.
  int64_t RowsAffected();

  // A whole read in a transaction of its own: starts the query's
  // transaction, executes the query (its SQL and parameters set), hands every
  // row to eachRow, closes the cursor and commits. An error from the server
  // or from eachRow rolls the transaction back and is raised.
  void ReadRows(const std::function<void(const TFbQuery&)>& eachRow);

 private:
  void ParseSQL(const std::string& sqlUtf8);
  void FreeStatement();
  void BindParams();
  void DescribeFields();
  void ReadRow();
  std::string ReadBlob(const void* blobId);
  void WriteBlob(const std::string& bytes, void* blobId);
  [[noreturn]] void RaiseError(const intptr_t* status);

  // A parameter as the server described it.
  struct TInType {
    int type;
    int subType;
    int scale;
  };

  TFbDatabase& database_;
  TFbTransaction& transaction_;
  std::string sql_;  // the text sent to the server
  bool raw_ = false;
  std::vector<TFbParam> params_;
  std::vector<size_t> markers_;  // parameter index of each "?" in order
  uint32_t statement_ = 0;
  int statementType_ = 0;
  bool cursorOpen_ = false;
  bool eof_ = true;
  std::vector<char> inDa_, outDa_;  // XSQLDA blocks
  std::vector<std::string> inBuffers_;
  std::vector<short> inIndicators_;
  std::vector<TInType> inTypes_;
  std::vector<TFbField> fields_;
};

// Listens for named database events (for example "replicate"). After
// RegisterEvents the server first reports the current counts; that baseline
// is skipped. Every later report is handed to the handler once per event that
// was posted, with the number of posts since the previous report (posts of
// one transaction arrive together when it commits; a rolled-back transaction
// posts nothing). The registration is renewed after every report.
//
// The handler runs on a thread that drains the alerter's hand-over queue,
// while the alerter's own delivery thread waits; setting cancelAlerts ends the
// registration. The destructor runs that queue itself while a delivery is
// pending, so it may run on any thread, a draining one included.
// Unregister before the database disconnects: the delivery thread renews the
// registration on that attachment.
class TFbEventAlerter {
 public:
  using TEventHandler = std::function<void(const std::string& eventName, int count, bool& cancelAlerts)>;

  TFbEventAlerter(TFbDatabase& database, std::vector<std::string> eventNames, TEventHandler handler,
                  THandOverQueue& handOver = ProcessHandOverQueue());
  ~TFbEventAlerter();
  TFbEventAlerter(const TFbEventAlerter&) = delete;
  TFbEventAlerter& operator=(const TFbEventAlerter&) = delete;

  // Registers with the server; raises EFbError. Does nothing when registered.
  void RegisterEvents();
  // Cancels the registration; never raises (a lost attachment has nothing
  // left to cancel).
  void UnRegisterEvents();
  bool Registered() const { return registered_.load(); }
  // Reports handed to the handler so far.
  uint64_t Delivered() const { return delivered_.load(); }

 private:
  class TDeliveryThread;
  friend class TDeliveryThread;
  friend void FbEventCallback(void*, unsigned short, const unsigned char*);
  friend void SimulateDroppedEventRegistrations();

  void QueueReport(uintptr_t registration, const unsigned char* updated, unsigned short length);
  // One pass of the delivery thread: takes a report, renews the registration,
  // hands the counts over. Returns false when the thread should end.
  bool DeliverNext();

  TFbDatabase& database_;
  std::vector<std::string> eventNames_;
  TEventHandler handler_;
  THandOverQueue& handOver_;

  std::mutex stateLock_;     // guards the registration below; held across the API calls that change it
  std::string eventBuffer_;  // the event parameter block with the counts last seen
  int32_t eventId_ = 0;
  uintptr_t registration_ = 0;  // the callback's key; 0 when not registered
  bool baselineSeen_ = false;
  uint64_t cancellations_ = 0;  // UnRegisterEvents calls, so a delivery can see one made meanwhile
  std::atomic<bool> registered_{false};
  std::atomic<uint64_t> delivered_{0};

  std::mutex reportLock_;  // guards reports_ and stopping_; never held across a library call
  std::condition_variable reportReady_;
  std::vector<std::pair<uintptr_t, std::string>> reports_;
  bool stopping_ = false;
  std::unique_ptr<TDeliveryThread> thread_;
};

// Library calls still running on threads that nobody waits for any more: a
// login that was abandoned, a cancel held behind a blocked send. libfbclient's
// exit handler waits for them, so a process that has any ends without it
// (ExitProcessNow).
int FbDetachedCallsRunning();
// Logins of the connection string whose callers gave up and whose threads
// still run.
int FbAbandonedLogins(const std::string& databaseName);
// Test seam: abandoned logins keep their sockets open (as when the library
// waits somewhere a shut-down socket does not reach).
void KeepAbandonedLoginSockets(bool keep);

// Test seam: ends every event registration of the process the way the server
// does when it drops one (an empty report), through the delivery threads.
void SimulateDroppedEventRegistrations();

}  // namespace platform
