#pragma once
// The embedded HTTP/1.1 server: one thread per connection, a header check
// that runs before any body byte is read, one request callback for every
// method and path, and the standard limits (request header size and
// deadline, body size and rate, connections at once and per address; an
// idle kept-alive connection, and then the slowest one still sending its
// request, is closed before a new one is refused; the till's own addresses
// share one room) and a bound on the memory of bodies being received at once.
// Requests refused by a limit, and requests with loose framing (conflicting
// lengths, an unknown transfer coding, stray CR or NUL in a header), get an
// error answer and the server goes on. Range headers are ignored.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tcpsocket.h"

namespace platform {

// Orders header names ignoring ASCII case, so that lookups are case-insensitive.
struct TCaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using THttpHeaders = std::multimap<std::string, std::string, TCaseInsensitiveLess>;

// One part of a multipart/form-data body.
struct THttpFormPart {
  std::string Name;
  std::string FileName;
  std::string ContentType;
  std::string Content;
};

struct THttpRequest {
  std::string Method;   // as received ("GET"); the server refuses unknown methods itself
  std::string Target;   // the raw request target, query included, not decoded
  std::string RawPath;  // Target before its first "?", not decoded
  std::string Query;    // Target after its first "?" ("" when there is none), not decoded
  std::string Path;     // RawPath percent-decoded
  std::string Version;  // "HTTP/1.1"
  THttpHeaders Headers;
  std::string RemoteIP;
  int RemotePort = 0;
  // The body as received; empty for a multipart body, whose parts are in Parts
  // in the order they arrived.
  std::string Body;
  std::vector<THttpFormPart> Parts;
  bool Multipart = false;
  // Set by the header check for the request callback: whether it took the
  // request, and what it learnt of the caller.
  bool Admitted = false;
  std::string Caller;

  // The first value of a header, "" when absent; the name ignores case.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The first part with this field name, nullptr when there is none.
  const THttpFormPart* FindPart(const std::string& name) const;
};

struct THttpResponse {
  int Status = 200;
  std::string ContentType;  // "" lets the server pick "text/plain" for a non-empty body
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;  // extra headers, in order

  void SetHeader(const std::string& name, const std::string& value);
};

using THttpRequestHandler = std::function<void(const THttpRequest&, THttpResponse&)>;
// Runs on the request line and headers, before any byte of the body is read.
// Returns true to take the request: bodyLimit (preset to the default limit)
// then caps its body, and request.Caller is handed on to the request
// callback. Returns false to refuse it: response holds the answer, and the
// connection is closed without the body being read.
using THttpHeaderCheck =
    std::function<bool(THttpRequest& request, THttpResponse& response, size_t& bodyLimit)>;

// A connection refused because a cap on connections was reached, or a
// request body refused because the bound on bodies being received was.
struct THttpRefusal {
  enum class TKind { Connections, Bodies };
  TKind Kind = TKind::Connections;
  std::string Address;
  // The address is one of the till's own (see LocalCaller): FromAddress then
  // counts the connections of all of them.
  bool Local = false;
  size_t FromAddress = 0;  // connections held then by that caller
  size_t Total = 0;        // connections held then in all
  size_t BodyBytes = 0;    // Bodies: bytes of bodies being received then
};
// Told of every such refusal, on the accepting thread or the connection's:
// it must not wait.
using THttpRefusalNotice = std::function<void(const THttpRefusal& refusal)>;
// Told the peer address of every new connection, on the accepting thread (it
// must not wait): true when the header check refuses every request from that
// address (one off the allow list). Such connections get no thread of their
// own: one thread reads their request heads side by side, has the header
// check answer each, and closes it. So a flood of them neither starts a
// thread per connection nor delays the connections of any other caller.
using THttpAddressRefused = std::function<bool(const std::string& address)>;

struct THttpServerLimits {
  size_t MaxHeaderBytes = 16 * 1024;  // request line and headers together
  size_t MaxBodyBytes = 1024 * 1024;  // default body limit
  // The whole request line and headers must arrive within this time (408
  // after it), counted from the connection's start or, on a kept-alive
  // connection, from the request's first byte. Whatever the deadlines, a
  // connection still sending its request (head or body) is closed when a new
  // one needs its room and no idle one can make it: the one sending longest.
  unsigned HeaderDeadlineSeconds = 10;
  // The body must arrive at this rate averaged over each window (408 when it
  // does not): 1 KiB/s still carries a 256 MiB upload over a slow link.
  size_t MinBodyBytesPerSecond = 1024;
  unsigned BodyRateWindowSeconds = 10;
  unsigned ReadTimeoutSeconds = 30;   // longest wait for the next bytes of a body
  unsigned WriteTimeoutSeconds = 30;  // longest wait for the client to take answer bytes
  unsigned KeepAliveSeconds = 5;      // idle time before a kept-alive connection is closed
  unsigned MaxRequestsPerConnection = 100;
  // Connections served at once from every caller but the till's own, and
  // from one caller; a new one beyond either is answered 503 unless an idle
  // kept-alive connection can be closed to make room.
  size_t MaxConnections = 512;
  size_t MaxConnectionsPerAddress = 256;
  // The till's own addresses: together they are one caller, held to
  // MaxConnectionsPerAddress, and they are not counted in MaxConnections. So
  // the till's programs keep their room however many callers from the
  // shop's network fill theirs, and however many loopback addresses they
  // use, they never hold more. Empty: every address is a caller of its own.
  std::function<bool(std::string_view address)> LocalCaller = IsLoopbackAddress;
  // Memory for the bodies of requests being received at once, over all
  // connections; it is charged before it is taken (a body's announced length
  // before a byte of it is read), and a body that would pass the bound is
  // answered 503 {"error":"Server busy"}. Of it, every caller but the till's
  // own may hold MaxBodyBytesFromOthers, so that the till's programs keep
  // room for theirs. Bodies the header check allowed beyond MaxBodyBytes (an
  // upload) are charged to a room of their own, so that an upload still fits
  // while the others fill theirs.
  size_t MaxBodyBytesInAll = 64 * 1024 * 1024;
  size_t MaxBodyBytesFromOthers = 48 * 1024 * 1024;
  size_t MaxLargeBodyBytesInAll = 256 * 1024 * 1024;
};

// Percent-decodes text once: "%" and two hexadecimal digits become that
// byte; a "%" without them stays as it is, and "+" stays "+".
std::string PercentDecode(std::string_view text);

class THttpServer {
 public:
  static constexpr const char* kAnyAddress = "0.0.0.0";

  explicit THttpServer(THttpRequestHandler handler);
  ~THttpServer();  // stops the server
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // All four take effect at the next Listen.
  void SetLimits(const THttpServerLimits& limits);
  void SetHeaderCheck(THttpHeaderCheck check);
  void SetRefusalNotice(THttpRefusalNotice notice);
  void SetAddressRefused(THttpAddressRefused check);
  const THttpServerLimits& Limits() const { return limits_; }

  // Binds address:port (port 0: any free port) with SO_REUSEADDR and starts
  // accepting on a thread of its own; returns once the socket listens. On
  // failure returns false with the reason in errorText ("cannot bind to
  // 0.0.0.0:4600: Address already in use").
  bool Listen(int port, std::string& errorText, const std::string& address = kAnyAddress);
  // The port actually bound (the chosen one for port 0); 0 while not listening.
  int Port() const { return port_.load(); }
  bool Listening() const { return listening_.load(); }
  // Stops accepting, ends idle connections and waits until every running
  // request handler has returned. Safe to call twice and without Listen.
  void Stop();
  // Connections counted against the caps right now (idle ones included);
  // of them, those of the caller an address belongs to (for one of the
  // till's own addresses: those of all of them).
  size_t ActiveConnections() const;
  size_t ActiveConnectionsFrom(const std::string& address) const;
  // Of them, the kept-alive ones waiting for their next request.
  size_t IdleConnections() const;
  // Threads serving or refusing connections right now.
  size_t ConnectionThreads() const;
  // Bytes charged to the bounds on bodies being received right now.
  size_t BodyBytesInUse() const;

  struct TCore;

 private:
  std::shared_ptr<TCore> CurrentCore() const;

  THttpRequestHandler handler_;
  THttpServerLimits limits_;
  THttpHeaderCheck headerCheck_;
  THttpRefusalNotice refusalNotice_;
  THttpAddressRefused addressRefused_;
  mutable std::mutex coreLock_;  // guards core_
  std::shared_ptr<TCore> core_;
  std::atomic<int> port_{0};
  std::atomic<bool> listening_{false};
};

}  // namespace platform
