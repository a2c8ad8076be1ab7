#include "platform/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/asciitext.h"
#include "platform/filedescriptor.h"
#include "platform/httpserver_internal.h"
#include "platform/threads.h"

namespace platform {

bool TCaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

std::string THttpRequest::Header(const std::string& name) const {
  auto it = Headers.find(name);
  return it == Headers.end() ? std::string() : it->second;
}

bool THttpRequest::HasHeader(const std::string& name) const {
  return Headers.find(name) != Headers.end();
}

const THttpFormPart* THttpRequest::FindPart(const std::string& name) const {
  for (const auto& part : Parts)
    if (part.Name == name) return &part;
  return nullptr;
}

void THttpResponse::SetHeader(const std::string& name, const std::string& value) {
  TCaseInsensitiveLess less;
  for (auto& header : Headers) {
    if (!less(header.first, name) && !less(name, header.first)) {
      header.second = value;
      return;
    }
  }
  Headers.emplace_back(name, value);
}

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && i + 2 < text.size() ? HexDigitValue(text[i + 1]) : -1;
    const int low = high >= 0 ? HexDigitValue(text[i + 2]) : -1;
    if (low < 0) {
      out += text[i];
      continue;
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

namespace httpdetail {

void SetTarget(THttpRequest& request, std::string target) {
  const size_t query = target.find('?');
  request.RawPath = target.substr(0, query);
  request.Query = query == std::string::npos ? std::string() : target.substr(query + 1);
  request.Path = httplib::detail::decode_url(request.RawPath, false);
  request.Target = std::move(target);
}

}  // namespace httpdetail

namespace {

using namespace httpdetail;

constexpr size_t kLingerMaxBytes = 16 * 1024 * 1024;
constexpr int kLingerMs = 2000;
// Refusals that may linger side by side; beyond them a refused connection is
// closed at once.
constexpr size_t kMaxLingeringRefusals = 64;
// Connections closed to make room whose threads may not have ended yet.
constexpr size_t kLeavingConnections = 64;

void SetCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The library hands every accepted connection to this queue. Its task runs
// at once on the accepting thread: the server then knows the peer's address
// and decides there whether the connection gets a thread of its own or a
// refusal, so the accepting thread never waits for a client.
class TAcceptedConnectionQueue : public httplib::TaskQueue {
 public:
  TAcceptedConnectionQueue(std::shared_ptr<TConnectionCounter> counter, std::shared_ptr<TConnectionCounter> refusals)
      : counter_(std::move(counter)), refusals_(std::move(refusals)) {}

  void enqueue(std::function<void()> fn) override { fn(); }

  // The accept loop has ended: wait for every connection and refusal thread.
  void shutdown() override {
    counter_->WaitIdle();
    refusals_->WaitIdle();
  }

 private:
  std::shared_ptr<TConnectionCounter> counter_;
  std::shared_ptr<TConnectionCounter> refusals_;
};

// Runs body on a detached thread that gives its place in counter back when
// it ends. The place must be taken already; it is given back here when no
// thread starts (false).
bool StartCounted(const std::shared_ptr<TConnectionCounter>& counter, std::function<void()> body) {
  try {
    StartDetachedThread([counter, body = std::move(body)] {
      struct TRelease {
        TConnectionCounter& c;
        ~TRelease() { c.Release(); }
      } release{*counter};
      body();
    });
    return true;
  } catch (...) {
    counter->Release();
    return false;
  }
}

// The same with the place taken here, up to max at once.
bool RunCounted(const std::shared_ptr<TConnectionCounter>& counter, size_t max, std::function<void()> body) {
  return counter->TryAcquire(max) && StartCounted(counter, std::move(body));
}

std::string PeerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t peerLen = sizeof(peer);
  int port = 0;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) return std::string();
  return AddressText(peer, port);
}

// Tells of a refusal; telling must not stop the server.
void NoticeRefusal(THttpServer::TCore& core, const THttpRefusal& refusal) {
  if (!core.refusalNotice) return;
  try {
    core.refusalNotice(refusal);
  } catch (...) {
  }
}

}  // namespace

class TLibServer : public httplib::Server {
 public:
  explicit TLibServer(THttpServer::TCore& core) : core_(core) {}

  void AdoptListeningSocket(int fd) { svr_sock_ = fd; }

  // Counts a new connection in and starts its thread, or refuses it at a cap;
  // preread: its bytes already read. True when its thread runs.
  bool StartConnection(TFileDescriptor socket, const std::string& address, std::string preread) {
    const int sock = socket.Get();
    auto connection = std::make_shared<TFileDescriptor>(std::move(socket));
    auto entry = std::make_shared<TConnectionEntry>();
    entry->Address = address;
    entry->Local = IsLocalCaller(core_.limits, entry->Address);
    entry->Caller = entry->Local ? kLocalCallerKey : entry->Address;
    entry->Fd = sock;
    entry->Preread = std::move(preread);
    TConnectionTable::TCounts counts;
    // A thread's place first, so that one that cannot start costs no
    // connection closed to make room.
    if (!core_.counter->TryAcquire(core_.maxConnectionThreads)) {
      counts = {core_.connections.CountFrom(entry->Caller), core_.connections.Count()};
      Refuse(std::move(*connection), *entry, counts);
      return false;
    }
    if (!core_.connections.Admit(*entry, core_.limits.MaxConnectionsPerAddress, core_.limits.MaxConnections,
                                 counts)) {
      core_.counter->Release();
      Refuse(std::move(*connection), *entry, counts);
      return false;
    }
    const bool started = StartCounted(core_.counter, [this, connection, entry] {
      TFileDescriptor own(std::move(*connection));
      Serve(own.Get(), *entry);
    });
    if (!started) {
      core_.connections.Remove(*entry);
      RefuseConnection(std::move(*connection), false);
    }
    return started;
  }
  // Closes the listening socket; a waiting accept returns and the accept
  // loop ends.
  void CloseListeningSocket() {
    TFileDescriptor listening(svr_sock_.exchange(INVALID_SOCKET));
    if (listening) ::shutdown(listening.Get(), SHUT_RDWR);
  }

 private:
  // On the accepting thread.
  bool process_and_close_socket(socket_t sock) override {
    TFileDescriptor connection(sock);
    SetCloseOnExec(sock);
    const std::string address = PeerAddress(sock);
    if (core_.refusalPoller && AddressRefused(address)) {
      core_.refusalPoller->Add(std::move(connection), address);
      return false;
    }
    return StartConnection(std::move(connection), address, std::string());
  }

  bool AddressRefused(const std::string& address) {
    try {
      return core_.addressRefused(address);
    } catch (...) {
      return false;  // the header check decides then
    }
  }

  // A connection over a cap: answered 503 on a thread of its own, or at once
  // when too many refusals are under way.
  void Refuse(TFileDescriptor connection, const TConnectionEntry& entry,
              const TConnectionTable::TCounts& counts) {
    THttpRefusal refusal;
    refusal.Address = entry.Address;
    refusal.Local = entry.Local;
    refusal.FromAddress = counts.FromCaller;
    refusal.Total = counts.Total;
    NoticeRefusal(core_, refusal);
    auto lingering = std::make_shared<TFileDescriptor>(std::move(connection));
    if (RunCounted(core_.refusals, kMaxLingeringRefusals,
                   [lingering] { RefuseConnection(std::move(*lingering), true); }))
      return;
    RefuseConnection(std::move(*lingering), false);
  }

  // On the connection's own thread; the socket is closed by the caller after
  // this returns, and so only after the entry has left the table.
  void Serve(int sock, TConnectionEntry& entry) {
    struct TTableSlot {
      TConnectionTable& table;
      TConnectionEntry& entry;
      ~TTableSlot() { table.Remove(entry); }
    } slot{core_.connections, entry};

    {
      TConnectionStream stream(sock, core_, entry);
      currentConnection = &stream;
      const unsigned maxRequests = std::max(1u, core_.limits.MaxRequestsPerConnection);
      for (unsigned count = 1; count <= maxRequests && !core_.stopping.load(); ++count) {
        if (!stream.BeginRequest(count == 1)) break;
        bool closed = false;
        bool last = count == maxRequests || core_.stopping.load();
        const bool result = process_request(stream, last, closed, nullptr);
        if (!result && stream.HeaderFailure() != 0 && !stream.Wrote()) {
          // The header block failed before the library could read a byte of
          // it, so the library answered nothing.
          SendAll(sock, RawErrorResponse(stream.HeaderFailure(), StatusText(stream.HeaderFailure())));
        }
        if (!result || closed || stream.CloseAfterResponse()) break;
      }
      currentConnection = nullptr;
      // A client too slow to send its headers in time gets no lingering: the
      // connection it holds is what it was after.
      if (stream.UnreadInput() || (stream.HeaderFailure() != 0 && stream.HeaderFailure() != 408)) {
        ::shutdown(sock, SHUT_WR);
        DrainInput(sock, kLingerMs, kLingerMaxBytes, &core_.stopping);
      }
    }
    ::shutdown(sock, SHUT_RDWR);
  }

  THttpServer::TCore& core_;
};

namespace {

bool ExpectsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// The connection ends after this answer, and the answer says so: the
// library writes "Connection: close" for a request that asked for it.
// unreadInput: what follows in the stream is not a request.
void CloseAfterResponse(const httplib::Request& req, bool unreadInput) {
  if (currentConnection) currentConnection->SetCloseAfterResponse(unreadInput);
  auto& headers = const_cast<httplib::Request&>(req).headers;
  headers.erase("Connection");
  headers.emplace("Connection", "close");
}

void SetError(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(ErrorBody(text), "application/json");
}

void FillRequest(const httplib::Request& req, THttpRequest& out) {
  out.Method = req.method;
  SetTarget(out, req.target);
  out.Version = req.version;
  for (const auto& [name, value] : req.headers) {
    // The library adds these pseudo headers for itself.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
      continue;
    out.Headers.emplace(name, value);
  }
  out.RemoteIP = req.remote_addr;
  out.RemotePort = req.remote_port;
  out.Multipart = req.is_multipart_form_data();
}

void ApplyResponse(const THttpResponse& response, httplib::Response& res) {
  res.status = response.Status;
  for (const auto& [name, value] : response.Headers) {
    if (AsciiSameText(name, "Content-Type")) continue;
    res.set_header(name, value);
  }
  if (!response.Body.empty() || !response.ContentType.empty())
    res.set_content(response.Body, response.ContentType.empty() ? "text/plain" : response.ContentType);
}

// A body of unknown length grows by doubling up to this.
constexpr size_t kBodyStep = 64 * 1024;

// The bytes a string holds within itself, on no heap.
const size_t kInlineCapacity = std::string().capacity();

// The body's announced length; false when it announces none. The header
// block's check has refused a length that is not plain digits.
bool AnnouncedLength(const httplib::Request& req, uint64_t& length) {
  if (!req.has_header("Content-Length")) return false;
  try {
    length = std::stoull(req.get_header_value("Content-Length"));
  } catch (...) {
    length = UINT64_MAX;
  }
  return true;
}

// A body that would pass the bound on bodies being received: 503, and the
// refusal told. Its bytes are never read.
void RefuseBody(const httplib::Request& req, httplib::Response& res, THttpServer::TCore& core) {
  CloseAfterResponse(req, true);
  SetError(res, 503, "Server busy");
  THttpRefusal refusal;
  refusal.Kind = THttpRefusal::TKind::Bodies;
  refusal.Address = req.remote_addr;
  refusal.Local = IsLocalCaller(core.limits, refusal.Address);
  refusal.BodyBytes = core.bodies->InUse();
  NoticeRefusal(core, refusal);
}

// Runs the header check once per request, before any body byte is read, and
// charges an announced body to the bound on bodies being received. False
// when the request is refused; the answer is set then, and a body the client
// may still send is never read.
bool Admit(const httplib::Request& req, httplib::Response& res, THttpServer::TCore& core) {
  TConnectionStream::TAdmission local;
  TConnectionStream::TAdmission& admission = currentConnection ? currentConnection->Admission : local;
  if (admission.Done) return admission.Admitted;
  admission.Done = true;
  admission.BodyLimit = core.limits.MaxBodyBytes;
  if (core.headerCheck) {
    THttpRequest request;
    FillRequest(req, request);
    THttpResponse refusal;
    bool admitted = false;
    try {
      admitted = core.headerCheck(request, refusal, admission.BodyLimit);
    } catch (...) {
      refusal = THttpResponse();
      refusal.Status = 500;
      refusal.ContentType = "application/json";
      refusal.Body = ErrorBody("Internal server error");
    }
    admission.Caller = request.Caller;
    if (!admitted) {
      ApplyResponse(refusal, res);
      CloseAfterResponse(req, req.has_header("Content-Length") || req.has_header("Transfer-Encoding"));
      return false;
    }
  }
  // A body announced beyond the limit, or beyond the room left for bodies
  // being received, is refused before it is sent.
  uint64_t length = 0;
  const bool announced = AnnouncedLength(req, length);
  if (announced && length > admission.BodyLimit) {
    CloseAfterResponse(req, true);
    SetError(res, 413, StatusText(413));
    return false;
  }
  admission.Body =
      TBodyReservation(core.bodies.get(), admission.BodyLimit, IsLocalCaller(core.limits, req.remote_addr));
  if (announced && !admission.Body.HoldAtLeast(static_cast<size_t>(length))) {
    RefuseBody(req, res, core);
    return false;
  }
  admission.Admitted = true;
  return true;
}

// Reads the body through the library's content reader, keeping multipart
// parts in the order they arrived. The memory the body fills is charged to
// reservation before it is taken. False when the body is refused; the
// answer is set then.
bool ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, THttpRequest& out,
              httplib::Response& res, size_t limit, TBodyReservation& reservation, THttpServer::TCore& core) {
  uint64_t length = 0;
  const bool announced = AnnouncedLength(req, length);
  // The most the body can bring.
  const size_t most = announced ? static_cast<size_t>(std::min<uint64_t>(length, limit)) : limit;
  size_t total = 0;
  bool tooLarge = false;
  bool busy = false;
  auto count = [&](size_t n) {
    total += n;
    if (total > limit) tooLarge = true;
    return !tooLarge;
  };
  size_t charged = 0;  // bytes the body's strings and parts hold
  auto charge = [&](size_t more) {
    charged += more;
    busy = !reservation.HoldAtLeast(charged);
    return !busy;
  };
  // Room in text for n more bytes, already counted: a body of announced
  // length takes all it can still bring at once; the others double up to
  // kBodyStep and then take all they can still bring. Buffers a string grows
  // out of stay with the allocator, while pages reserved are only resident
  // once written.
  auto grow = [&](std::string& text, size_t n, bool whole) {
    const size_t need = text.size() + n;
    if (need <= text.capacity()) return true;
    const size_t ceiling = need + (most - std::min(most, total));
    const size_t target = whole || need > kBodyStep
                              ? ceiling
                              : std::min(ceiling, std::clamp(2 * text.capacity(), need, kBodyStep));
    // What a string holds within itself was charged with its part.
    const size_t had = text.capacity() > kInlineCapacity ? text.capacity() : 0;
    if (!charge(target - had)) return false;
    // Reserved afresh, a string takes exactly what it is given; its own
    // growth may double it.
    std::string grown;
    grown.reserve(target);
    grown.append(text);
    text.swap(grown);
    charged += text.capacity() - target;
    return true;
  };
  bool ok;
  if (out.Multipart) {
    ok = reader(
        [&](const httplib::MultipartFormData& part) {
          if (out.Parts.size() == out.Parts.capacity()) {
            const size_t more = std::max<size_t>(1, out.Parts.capacity());
            if (!charge(more * sizeof(THttpFormPart))) return false;
            out.Parts.reserve(out.Parts.capacity() + more);
          }
          if (!charge(part.name.size() + part.filename.size() + part.content_type.size())) return false;
          out.Parts.push_back(THttpFormPart{part.name, part.filename, part.content_type, std::string()});
          return true;
        },
        [&](const char* data, size_t n) {
          if (!count(n) || out.Parts.empty() || !grow(out.Parts.back().Content, n, false)) return false;
          out.Parts.back().Content.append(data, n);
          return true;
        });
  } else {
    ok = reader([&](const char* data, size_t n) {
      if (!count(n) || !grow(out.Body, n, announced)) return false;
      out.Body.append(data, n);
      return true;
    });
  }
  if (ok) return true;
  CloseAfterResponse(req, true);
  if (tooLarge)
    SetError(res, 413, StatusText(413));
  else if (busy)
    RefuseBody(req, res, core);
  else if (currentConnection && currentConnection->BodyTooSlow())
    SetError(res, 408, StatusText(408));
  else
    SetError(res, 400, StatusText(400));
  return false;
}

void Dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
              THttpServer::TCore& core) {
  if (!Admit(req, res, core)) return;
  TBodyReservation localBody(core.bodies.get(), core.limits.MaxBodyBytes, false);
  TBodyReservation& body = currentConnection ? currentConnection->Admission.Body : localBody;
  // Given back once the request, declared after it, has gone with its body.
  struct TGiveBack {
    TBodyReservation& reservation;
    ~TGiveBack() { reservation.Release(); }
  } giveBack{body};
  THttpRequest request;
  FillRequest(req, request);
  size_t limit = core.limits.MaxBodyBytes;
  if (currentConnection) {
    request.Admitted = currentConnection->Admission.Admitted;
    request.Caller = currentConnection->Admission.Caller;
    limit = currentConnection->Admission.BodyLimit;
  }
  if (reader && !ReadBody(req, *reader, request, res, limit, body, core)) return;
  if (currentConnection && !currentConnection->SetReceived()) {
    CloseAfterResponse(req, false);
    return;
  }
  THttpResponse response;
  try {
    core.handler(request, response);
  } catch (...) {
    // The request callback answers its own failures; this is the last guard.
    SetError(res, 500, "Internal server error");
    return;
  }
  ApplyResponse(response, res);
}

}  // namespace

THttpServer::THttpServer(THttpRequestHandler handler) : handler_(std::move(handler)) {}

THttpServer::~THttpServer() {
  Stop();
}

void THttpServer::SetLimits(const THttpServerLimits& limits) {
  limits_ = limits;
}

void THttpServer::SetHeaderCheck(THttpHeaderCheck check) {
  headerCheck_ = std::move(check);
}

void THttpServer::SetRefusalNotice(THttpRefusalNotice notice) {
  refusalNotice_ = std::move(notice);
}

void THttpServer::SetAddressRefused(THttpAddressRefused check) {
  addressRefused_ = std::move(check);
}

std::shared_ptr<THttpServer::TCore> THttpServer::CurrentCore() const {
  std::lock_guard<std::mutex> guard(coreLock_);
  return core_;
}

size_t THttpServer::ActiveConnections() const {
  auto core = CurrentCore();
  return core ? core->connections.Count() : 0;
}

size_t THttpServer::ActiveConnectionsFrom(const std::string& address) const {
  auto core = CurrentCore();
  if (!core) return 0;
  return core->connections.CountFrom(IsLocalCaller(core->limits, address) ? kLocalCallerKey : address);
}

size_t THttpServer::IdleConnections() const {
  auto core = CurrentCore();
  return core ? core->connections.CountIdle() : 0;
}

size_t THttpServer::ConnectionThreads() const {
  auto core = CurrentCore();
  return core ? core->counter->Active() + core->refusals->Active() : 0;
}

size_t THttpServer::BodyBytesInUse() const {
  auto core = CurrentCore();
  return core ? core->bodies->InUse() : 0;
}

namespace {

// The library's connection threads and time limits.
void ConfigureLibrary(TLibServer& server, THttpServer::TCore& core) {
  auto counter = core.counter;
  auto refusals = core.refusals;
  // The library owns and deletes the queue it gets from this factory.
  server.new_task_queue = [counter, refusals] { return new TAcceptedConnectionQueue(counter, refusals); };
  const THttpServerLimits& limits = core.limits;
  server.set_read_timeout(static_cast<time_t>(limits.ReadTimeoutSeconds), 0);
  server.set_write_timeout(static_cast<time_t>(limits.WriteTimeoutSeconds), 0);
  server.set_keep_alive_timeout(static_cast<time_t>(limits.KeepAliveSeconds));
  server.set_keep_alive_max_count(std::max(1u, limits.MaxRequestsPerConnection));
}

// Every request goes through the header check and then to the handler,
// whatever its path; what the library answers itself gets a JSON body.
void InstallHandlers(TLibServer& server, THttpServer::TCore* core) {
  server.set_pre_routing_handler([core](const httplib::Request& req, httplib::Response& res) {
    const std::string& method = req.method;
    const bool knownMethod =
        method == "GET" || method == "HEAD" || method == "OPTIONS" || ExpectsBody(method);
    const bool hasLength = req.has_header("Content-Length");
    const bool chunked = req.has_header("Transfer-Encoding");
    if (!knownMethod) {
      CloseAfterResponse(req, hasLength || chunked);
      SetError(res, 405, StatusText(405));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (ExpectsBody(method) && !hasLength && !chunked) {
      // A request with neither a length nor chunks has an empty body
      // ("curl -X POST" sends one); the library would wait for the
      // connection to close instead.
      const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
    }
    if (!Admit(req, res, *core)) return httplib::Server::HandlerResponse::Handled;
    if (!ExpectsBody(method) && ((hasLength && req.get_header_value("Content-Length") != "0") || chunked)) {
      // The library reads no body for these methods: what follows is no request.
      CloseAfterResponse(req, true);
    }
    // Routing below goes through the library's std::regex, whose recursion
    // grows with the subject; the catch-all routes need no path, so an empty
    // one keeps that cheap. The raw target stays as it came.
    const_cast<httplib::Request&>(req).path.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The client waits for our word before it sends the body: the header
  // check decides it.
  server.set_expect_100_continue_handler([core](const httplib::Request& req, httplib::Response& res) {
    return Admit(req, res, *core) ? 100 : res.status;
  });
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        // An answer of the library's own (a request it could not read).
        CloseAfterResponse(req, false);
        res.set_content(ErrorBody(StatusText(res.status)), "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    SetError(res, 500, "Internal server error");
  });

  const std::string anyPath = ".*";
  server.Get(anyPath, [core](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res, nullptr, *core);
  });
  server.Options(anyPath, [core](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res, nullptr, *core);
  });
  auto withBody = [core](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) { Dispatch(req, res, &reader, *core); };
  server.Post(anyPath, withBody);
  server.Put(anyPath, withBody);
  server.Patch(anyPath, withBody);
  server.Delete(anyPath, withBody);
}

}  // namespace

bool THttpServer::Listen(int port, std::string& errorText, const std::string& address) {
  errorText.clear();
  if (listening_.load()) {
    errorText = "the server is already listening";
    return false;
  }
  Stop();  // leaves no earlier run behind
  if (port < 0 || port > 65535) {
    errorText = "port " + std::to_string(port) + " is outside 1..65535";
    return false;
  }
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  std::string where;
  if (!ResolveListenAddress(address, port, addr, addrLen, where, errorText)) return false;
  TFileDescriptor fd = OpenListeningSocket(addr, addrLen, where, errorText);
  if (!fd) return false;
  const int boundPort = BoundPort(fd, port);

  auto core = std::make_shared<TCore>();
  core->handler = handler_;
  core->limits = limits_;
  core->headerCheck = headerCheck_;
  core->refusalNotice = refusalNotice_;
  core->addressRefused = addressRefused_;
  core->bodies = std::make_unique<TBodyBudget>(limits_);
  core->maxConnectionThreads =
      limits_.MaxConnections + limits_.MaxConnectionsPerAddress + kLeavingConnections;
  core->server = std::make_unique<TLibServer>(*core);
  TLibServer& server = *core->server;
  TCore* rawCore = core.get();
  ConfigureLibrary(server, *core);
  InstallHandlers(server, rawCore);
  if (core->addressRefused) {
    core->refusalPoller = std::make_unique<TRefusalPoller>(
        *core, [&server](TFileDescriptor connection, const std::string& address, std::string preread) {
          server.StartConnection(std::move(connection), address, std::move(preread));
        });
    if (!core->refusalPoller->Start(errorText)) return false;
  }

  // From here the server closes it (CloseListeningSocket).
  server.AdoptListeningSocket(fd.Release());
  try {
    core->acceptThread = StartJoinableThread([rawCore] { rawCore->server->listen_after_bind(); });
  } catch (const std::exception& e) {
    server.CloseListeningSocket();
    errorText = std::string("cannot start the accepting thread: ") + e.what();
    return false;
  }
  core->acceptThreadRunning = true;
  {
    std::lock_guard<std::mutex> guard(coreLock_);
    core_ = std::move(core);
  }
  port_ = boundPort;
  listening_ = true;
  return true;
}

void THttpServer::Stop() {
  std::shared_ptr<TCore> core;
  {
    std::lock_guard<std::mutex> guard(coreLock_);
    core = std::move(core_);
  }
  if (!core) return;
  core->stopping = true;
  core->server->CloseListeningSocket();
  // Before the accept loop's end, which waits for the connection threads
  // the refusing thread may still hand connections to.
  if (core->refusalPoller) core->refusalPoller->Join();
  if (core->acceptThreadRunning) {
    // The accept loop ends and then waits for every connection thread.
    pthread_join(core->acceptThread, nullptr);
    core->acceptThreadRunning = false;
  }
  listening_ = false;
  port_ = 0;
}

}  // namespace platform
