#pragma once
// What the parts of the HTTP server share inside the platform layer: the
// server's running state, the connection stream the library reads through,
// and the raw answers sent where the library cannot answer.

#include <httplib.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/filedescriptor.h"
#include "platform/httpserver.h"

namespace platform {

// Counts threads (connections, refusals), so that Stop can wait for them.
// Shared with each thread, so that a thread's last steps never touch a freed
// server.
struct TConnectionCounter {
  std::mutex lock;  // guards active
  std::condition_variable idle;
  size_t active = 0;

  bool TryAcquire(size_t max);
  void Release();
  void WaitIdle();
  size_t Active();
};

// One connection in the table. Its thread owns it; the table only points at
// it while it is counted.
struct TConnectionEntry {
  std::string Address;
  // The caller it is counted for: its address, or for one of the till's own
  // addresses the one key they share (kLocalCallerKey).
  std::string Caller;
  bool Local = false;
  int Fd = -1;
  std::string Preread;  // bytes of the connection read before its thread started
  // The fields below are guarded by the table's lock.
  bool Idle = false;       // finished a request, no byte of the next one yet
  uint64_t IdleOrder = 0;  // when it became idle: the smallest is the oldest
  // A request's head or body is still arriving, since ReceivingSince (the
  // connection's start, or the request's first byte on a kept-alive one).
  bool Receiving = false;
  std::chrono::steady_clock::time_point ReceivingSince;
  bool Closed = false;  // closed to make room: no longer counted
};

// The caller key of the till's own addresses; no peer address reads so.
inline constexpr const char* kLocalCallerKey = "local";

// Whether the address is one of the till's own under these limits.
inline bool IsLocalCaller(const THttpServerLimits& limits, std::string_view address) {
  return limits.LocalCaller && limits.LocalCaller(address);
}

// The connections being served, against the caps on connections from one
// caller and from every caller but the till's own. A kept-alive connection
// that waits for its next request holds no thread's work, so it never causes
// a refusal: when a new connection would pass a cap, the oldest idle one is
// closed instead, from the same caller first. Failing that, the one that has
// spent longest receiving a request it has not finished sending is closed:
// a caller that trickles its heads or bodies cannot hold the room. Only
// connections whose requests are being handled can fill a cap.
class TConnectionTable {
 public:
  struct TCounts {
    size_t FromCaller = 0;
    size_t Total = 0;
  };

  // Counts the connection in, closing an idle one where a cap is reached.
  // A local entry is held to maxPerCaller only and is outside maxOthers.
  // False when no idle connection can make room; counts then tell what was
  // held.
  bool Admit(TConnectionEntry& entry, size_t maxPerCaller, size_t maxOthers, TCounts& counts);
  // The connection has answered its request and waits for the next one.
  void SetIdle(TConnectionEntry& entry);
  // A byte of the next request has come; false when the connection was
  // closed to make room meanwhile.
  bool SetBusy(TConnectionEntry& entry);
  // The request has arrived whole and is handled now; false when the
  // connection was closed to make room meanwhile.
  bool SetReceived(TConnectionEntry& entry);
  // Before the connection's socket is closed.
  void Remove(TConnectionEntry& entry);
  size_t Count() const;
  size_t CountFrom(const std::string& caller) const;
  size_t CountIdle() const;

 private:
  // All under lock_. Of that caller, or (caller null) of every caller but
  // the till's own: the connection idle longest, or the one receiving its
  // request longest.
  TConnectionEntry* OldestIdle(const std::string* caller) const;
  TConnectionEntry* SlowestReceiving(const std::string* caller) const;
  void CloseToMakeRoom(TConnectionEntry& entry);
  void Forget(TConnectionEntry& entry);

  // Guards entries_, perCaller_, others_, idleOrder_ and the entries' state.
  mutable std::mutex lock_;
  std::vector<TConnectionEntry*> entries_;
  std::map<std::string, size_t> perCaller_;
  size_t others_ = 0;  // connections of every caller but the till's own
  uint64_t idleOrder_ = 0;
};

// What one request's body holds of the bounds on bodies being received.
struct TBodyCharge {
  size_t Limit = 0;    // the request's body limit
  bool Local = false;  // the caller is the till itself
  size_t Held = 0;
  bool Large = false;  // held in the room of bodies beyond the standard limit
};

// The bytes charged for request bodies being received: against the bound
// over all connections, of which every caller but the till's own may hold a
// part only, and, for bodies allowed beyond the standard body limit, against
// a room of their own.
class TBodyBudget {
 public:
  explicit TBodyBudget(const THttpServerLimits& limits)
      : max_(limits.MaxBodyBytesInAll),
        maxOthers_(limits.MaxBodyBytesFromOthers),
        maxLarge_(limits.MaxLargeBodyBytesInAll),
        standardLimit_(limits.MaxBodyBytes) {}
  TBodyBudget(const TBodyBudget&) = delete;
  TBodyBudget& operator=(const TBodyBudget&) = delete;

  // Raises the charge to bytes; it moves to the room of its own once it
  // passes the standard limit and its request's limit does. False, with
  // nothing changed, when a bound refuses it.
  bool Raise(TBodyCharge& charge, size_t bytes);
  void Release(TBodyCharge& charge);
  size_t InUse() const;

 private:
  mutable std::mutex lock_;  // guards used_, usedOthers_ and usedLarge_
  const size_t max_;
  const size_t maxOthers_;
  const size_t maxLarge_;
  const size_t standardLimit_;
  size_t used_ = 0;        // within the standard limit, from every caller
  size_t usedOthers_ = 0;  // of them, from every caller but the till's own
  size_t usedLarge_ = 0;
};

// What one request's body holds of the budget; given back when the request
// ends (when this is destroyed or replaced).
class TBodyReservation {
 public:
  TBodyReservation() = default;
  TBodyReservation(TBodyBudget* budget, size_t requestLimit, bool local) : budget_(budget) {
    charge_.Limit = requestLimit;
    charge_.Local = local;
  }
  TBodyReservation(TBodyReservation&& other) noexcept { *this = std::move(other); }
  TBodyReservation& operator=(TBodyReservation&& other) noexcept;
  ~TBodyReservation() { Release(); }

  // Holds at least bytes in all; false when a bound refuses the rest.
  bool HoldAtLeast(size_t bytes);
  void Release();

 private:
  TBodyBudget* budget_ = nullptr;  // none: nothing is charged
  TBodyCharge charge_;
};

// Connections from addresses whose every request the header check refuses:
// one thread reads their request heads side by side (within the header
// deadline and size), has the header check answer each, sends the answer and
// closes the connection after a short wait for what the client still sends.
// At most kMaxPending wait at once; beyond them the oldest is closed.
class TRefusalPoller {
 public:
  // handOver serves a connection the header check took after all on a thread
  // of its own, with the bytes already read.
  using THandOver = std::function<void(TFileDescriptor connection, const std::string& address, std::string preread)>;
  static constexpr size_t kMaxPending = 256;

  TRefusalPoller(THttpServer::TCore& core, THandOver handOver);
  ~TRefusalPoller();
  TRefusalPoller(const TRefusalPoller&) = delete;
  TRefusalPoller& operator=(const TRefusalPoller&) = delete;

  // Starts the thread; false with the reason when it cannot.
  bool Start(std::string& errorText);
  // Takes a new connection, from the accepting thread; never waits.
  void Add(TFileDescriptor connection, const std::string& address);
  // Ends the thread once the server is stopping; connections left are closed.
  void Join();

 private:
  struct TPending;
  void Run();
  // Reads what has come; true when the connection is done with.
  bool Read(TPending& pending);
  void Answer(TPending& pending, const std::string& answer);

  THttpServer::TCore& core_;
  THandOver handOver_;
  TFileDescriptor wakeRead_;
  TFileDescriptor wakeWrite_;
  std::mutex lock_;  // guards incoming_
  std::vector<TPending> incoming_;
  pthread_t thread_{};
  std::atomic<bool> running_{false};
};

class TLibServer;

struct THttpServer::TCore {
  THttpRequestHandler handler;
  THttpServerLimits limits;
  THttpHeaderCheck headerCheck;
  THttpRefusalNotice refusalNotice;
  THttpAddressRefused addressRefused;
  std::unique_ptr<TRefusalPoller> refusalPoller;  // when addressRefused is set
  std::atomic<bool> stopping{false};
  std::shared_ptr<TConnectionCounter> counter = std::make_shared<TConnectionCounter>();
  std::shared_ptr<TConnectionCounter> refusals = std::make_shared<TConnectionCounter>();
  TConnectionTable connections;
  std::unique_ptr<TBodyBudget> bodies;
  // Connection threads at once: the connections the caps admit, and room for
  // those closed to make room that have not ended yet.
  size_t maxConnectionThreads = 0;
  std::unique_ptr<TLibServer> server;
  pthread_t acceptThread{};
  bool acceptThreadRunning = false;
};

namespace httpdetail {

constexpr int kPollStepMs = 100;  // how quickly a waiting connection notices Stop

const char* StatusText(int status);
std::string ErrorBody(const std::string& text);
// Sets the request's target and the parts taken from it: the raw path, the
// query and the decoded path.
void SetTarget(THttpRequest& request, std::string target);
// A complete answer with "Connection: close", for where the library cannot
// answer; withBody false leaves the body out (an answer to HEAD).
std::string RawResponse(const THttpResponse& response, bool withBody = true);
std::string RawErrorResponse(int status, const std::string& text);
std::string AddressText(const sockaddr_storage& addr, int& port);
void SendAll(int fd, const std::string& data);
// Reads and throws away what the client still sends, for at most timeoutMs,
// so that closing the socket does not reset the connection before the client
// has read our answer.
void DrainInput(int fd, int timeoutMs, size_t maxBytes, const std::atomic<bool>* stopping);
// Answers 503 and closes. lingering: waits a little for the client to read
// the answer (on a thread of its own); otherwise nothing waits.
void RefuseConnection(TFileDescriptor connection, bool lingering);

// The socket address of a numeric IPv4 or IPv6 address and a port; where
// names it for messages ("127.0.0.1:80", "[::1]:80").
bool ResolveListenAddress(const std::string& address, int port, sockaddr_storage& addr, socklen_t& addrLen,
                          std::string& where, std::string& errorText);
// A socket bound to the address and listening; an empty descriptor (and
// errorText) when that fails.
TFileDescriptor OpenListeningSocket(const sockaddr_storage& addr, socklen_t addrLen, const std::string& where,
                                    std::string& errorText);
// The port the socket is bound to (the one asked for when it cannot be read).
int BoundPort(const TFileDescriptor& fd, int port);

// Checks the header block of a request (request line to the blank line) for
// loose framing and drops what is ignored (Range). Returns 0, or 400 when the
// request must be refused.
int CheckHeaderBlock(std::string& block);

}  // namespace httpdetail

// The socket of one connection as the library's stream. It reads each
// request's line and headers itself, as one block within one deadline and
// one size limit, checks their framing before the library parses them, holds
// the body to a minimum rate, waits in short steps so that a stopping server
// ends idle connections at once, and remembers why a request was refused.
class TConnectionStream : public httplib::Stream {
 public:
  static constexpr size_t kBufferSize = 16384;  // also the most a connection may bring read ahead

  TConnectionStream(int fd, THttpServer::TCore& core, TConnectionEntry& entry);

  // Waits for the first byte of the next request (the first one within the
  // header deadline counted from the connection's start, later ones within
  // the keep-alive time, idle in the table meanwhile) and starts the
  // request's header deadline.
  bool BeginRequest(bool first);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  // The status to answer when the request failed in its header block (408,
  // 400, 431), 0 when it did not.
  int HeaderFailure() const { return headerFailure_; }
  // The body came slower than the minimum rate.
  bool BodyTooSlow() const { return bodyTooSlow_; }
  bool Wrote() const { return wrote_; }
  // A request whose body was left unread (or a refused one) ends the
  // connection: what follows in the stream is not a request.
  void SetCloseAfterResponse(bool unreadInput) {
    closeAfterResponse_ = true;
    if (unreadInput) unreadInput_ = true;
  }
  bool CloseAfterResponse() const { return closeAfterResponse_; }
  bool UnreadInput() const { return unreadInput_; }
  THttpServer::TCore& Core() { return core_; }
  // The request has arrived whole; false when the connection was closed to
  // make room meanwhile, and the request must not be handled.
  bool SetReceived() { return core_.connections.SetReceived(entry_); }

  // The header check's verdict on the current request.
  struct TAdmission {
    bool Done = false;
    bool Admitted = false;
    size_t BodyLimit = 0;
    std::string Caller;
    TBodyReservation Body;  // held until the request has been handled
  };
  TAdmission Admission;

 private:
  using TClock = std::chrono::steady_clock;
  // Waits in short steps until deadline, so that Stop is noticed within one step.
  bool WaitUntil(short events, TClock::time_point deadline) const;
  bool Fill(TClock::time_point deadline);
  bool ReadHeaderBlock();
  bool WaitForBody();

  int fd_;
  THttpServer::TCore& core_;
  TConnectionEntry& entry_;
  std::array<char, kBufferSize> buffer_;
  size_t off_ = 0;
  size_t len_ = 0;
  TClock::time_point connected_;
  TClock::time_point headerDeadline_;
  bool inHeader_ = false;
  bool headerReady_ = false;  // header_ holds the whole checked block
  std::string header_;  // the checked header block being handed to the library
  size_t headerOff_ = 0;
  int headerFailure_ = 0;
  TClock::time_point windowStart_;  // the body's rate is checked per window
  size_t windowBytes_ = 0;
  bool bodyTooSlow_ = false;
  bool wrote_ = false;
  bool closeAfterResponse_ = false;
  bool unreadInput_ = false;
};

// The connection served by this thread; the library's callbacks have no
// other way to reach it, and every connection has a thread of its own.
extern thread_local TConnectionStream* currentConnection;

}  // namespace platform
