#include "platform/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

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

constexpr int kPollStepMs = 100;  // how quickly a waiting connection notices Stop
constexpr size_t kLingerMaxBytes = 16 * 1024 * 1024;
constexpr int kLingerMs = 2000;
constexpr int kRefuseWaitMs = 100;

std::string ErrorBody(const std::string& text) {
  return "{\"error\":\"" + text + "\"}";
}

const char* StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

void SetCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string AddressText(const sockaddr_storage& addr, int& port) {
  char text[INET6_ADDRSTRLEN] = {0};
  port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    port = ntohs(in6->sin6_port);
  }
  return text;
}

// Reads and throws away what the client still sends, for at most timeoutMs,
// so that closing the socket does not reset the connection before the client
// has read our answer.
void DrainInput(int fd, int timeoutMs, size_t maxBytes, const std::atomic<bool>* stopping) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::array<char, 16384> buffer;
  size_t total = 0;
  while (total < maxBytes) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (stopping && stopping->load()) break;
    pollfd pfd{fd, POLLIN, 0};
    int rc = poll(&pfd, 1, static_cast<int>(std::min<long>(left.count(), kPollStepMs)));
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      break;
    }
    total += static_cast<size_t>(n);
  }
}

void SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

std::string RawErrorResponse(int status, const std::string& text) {
  std::string body = ErrorBody(text);
  return "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class TConnectionStream;
// The connection served by this thread; the library's callbacks have no
// other way to reach it, and every connection has a thread of its own.
thread_local TConnectionStream* currentConnection = nullptr;
// Set while the accept thread runs a connection it refuses.
thread_local bool refuseCurrentConnection = false;

}  // namespace

// Counts the connection threads, so that Stop can wait for them. Shared with
// each thread, so that a thread's last steps never touch a freed server.
struct TConnectionCounter {
  std::mutex lock;  // guards active
  std::condition_variable idle;
  size_t active = 0;

  bool TryAcquire(size_t max) {
    std::lock_guard<std::mutex> guard(lock);
    if (active >= max) return false;
    ++active;
    return true;
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock);
    --active;
    idle.notify_all();  // under the lock: the waiter may free the server right after
  }
  void WaitIdle() {
    std::unique_lock<std::mutex> guard(lock);
    idle.wait(guard, [this] { return active == 0; });
  }
  size_t Active() {
    std::lock_guard<std::mutex> guard(lock);
    return active;
  }
};

class TLibServer;

struct THttpServer::TCore {
  THttpRequestHandler handler;
  THttpServerLimits limits;
  THttpBodyLimit bodyLimit;
  std::atomic<bool> stopping{false};
  std::shared_ptr<TConnectionCounter> counter = std::make_shared<TConnectionCounter>();
  std::unique_ptr<TLibServer> server;
  pthread_t acceptThread{};
  bool acceptThreadRunning = false;

  size_t BodyLimitFor(const std::string& method, const std::string& rawPath) const {
    return bodyLimit ? bodyLimit(method, rawPath) : limits.MaxBodyBytes;
  }
};

namespace {

// The socket of one connection as the library's stream. It counts the bytes
// of each request's line and headers (the library limits single lines only),
// waits in short steps so that a stopping server ends idle connections at
// once, and remembers why a request was refused.
class TConnectionStream : public httplib::Stream {
 public:
  TConnectionStream(int fd, THttpServer::TCore& core) : fd_(fd), core_(core) {}

  void StartRequest() {
    inHeader_ = true;
    headerBytes_ = 0;
    tail_ = 0;
    headerLimitHit_ = false;
    wrote_ = false;
  }

  // Waits for the first byte of the next request on a kept-alive connection.
  bool WaitForRequest(unsigned seconds) { return off_ < len_ || WaitFor(POLLIN, seconds); }

  bool is_readable() const override { return WaitFor(POLLIN, core_.limits.ReadTimeoutSeconds); }
  // An answer still goes out while the server stops.
  bool is_writable() const override { return WaitFor(POLLOUT, core_.limits.WriteTimeoutSeconds); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (off_ >= len_) {
      if (!is_readable()) return -1;
      ssize_t n;
      do {
        n = recv(fd_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t count = std::min(size, len_ - off_);
    if (inHeader_) {
      // Deliver header bytes up to the blank line only, counting them.
      for (size_t i = 0; i < count; ++i) {
        tail_ = (tail_ << 8) | static_cast<unsigned char>(buffer_[off_ + i]);
        if (++headerBytes_ > core_.limits.MaxHeaderBytes) {
          headerLimitHit_ = true;
          closeAfterResponse_ = true;
          return -1;
        }
        if (tail_ == 0x0D0A0D0Au) {
          inHeader_ = false;
          count = i + 1;
          break;
        }
      }
    }
    std::memcpy(ptr, buffer_.data() + off_, count);
    off_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n > 0) wrote_ = true;
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = AddressText(addr, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = AddressText(addr, port);
  }

  socket_t socket() const override { return fd_; }

  bool HeaderLimitHit() const { return headerLimitHit_; }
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

 private:
  // Waits in short steps so that Stop is noticed within one step.
  bool WaitFor(short events, unsigned seconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      if (events == POLLIN && core_.stopping.load()) return false;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) return false;
      pollfd pfd{fd_, events, 0};
      int rc = poll(&pfd, 1, static_cast<int>(std::min<long>(left, kPollStepMs)));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
  }

  int fd_;
  THttpServer::TCore& core_;
  std::array<char, 4096> buffer_{};
  size_t off_ = 0;
  size_t len_ = 0;
  bool inHeader_ = true;
  size_t headerBytes_ = 0;
  uint32_t tail_ = 0;
  bool headerLimitHit_ = false;
  bool wrote_ = false;
  bool closeAfterResponse_ = false;
  bool unreadInput_ = false;
};

// Runs every accepted connection on a thread of its own with the standard
// stack; beyond the connection limit, or when no thread can be started, the
// connection is answered 503 on the accepting thread and closed.
class TThreadPerConnectionQueue : public httplib::TaskQueue {
 public:
  TThreadPerConnectionQueue(std::shared_ptr<TConnectionCounter> counter, size_t maxConnections)
      : counter_(std::move(counter)), max_(maxConnections) {}

  void enqueue(std::function<void()> fn) override {
    if (counter_->TryAcquire(max_)) {
      try {
        auto counter = counter_;
        StartDetachedThread([counter, fn] {
          struct TRelease {
            TConnectionCounter& c;
            ~TRelease() { c.Release(); }
          } release{*counter};
          fn();
        });
        return;
      } catch (...) {
        counter_->Release();
      }
    }
    refuseCurrentConnection = true;
    fn();
    refuseCurrentConnection = false;
  }

  // The accept loop has ended: wait for every connection thread.
  void shutdown() override { counter_->WaitIdle(); }

 private:
  std::shared_ptr<TConnectionCounter> counter_;
  size_t max_;
};

}  // namespace

class TLibServer : public httplib::Server {
 public:
  explicit TLibServer(THttpServer::TCore& core) : core_(core) {}

  void AdoptListeningSocket(int fd) { svr_sock_ = fd; }
  // Closes the listening socket; a waiting accept returns and the accept
  // loop ends.
  void CloseListeningSocket() {
    int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    SetCloseOnExec(sock);
    if (refuseCurrentConnection) {
      Refuse(sock);
      return false;
    }
    bool result = false;
    {
      TConnectionStream stream(sock, core_);
      currentConnection = &stream;
      const unsigned maxRequests = std::max(1u, core_.limits.MaxRequestsPerConnection);
      for (unsigned count = 1; count <= maxRequests && !core_.stopping.load(); ++count) {
        if (!stream.WaitForRequest(count == 1 ? core_.limits.ReadTimeoutSeconds
                                              : core_.limits.KeepAliveSeconds))
          break;
        stream.StartRequest();
        bool closed = false;
        bool last = count == maxRequests || core_.stopping.load();
        result = process_request(stream, last, closed, nullptr);
        if (!result && stream.HeaderLimitHit() && !stream.Wrote()) {
          // The limit struck inside the request line, before the library
          // could answer anything.
          SendAll(sock, RawErrorResponse(431, StatusText(431)));
        }
        if (!result || closed || stream.CloseAfterResponse()) break;
      }
      currentConnection = nullptr;
      if (stream.UnreadInput() || stream.HeaderLimitHit()) {
        ::shutdown(sock, SHUT_WR);
        DrainInput(sock, kLingerMs, kLingerMaxBytes, &core_.stopping);
      }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return result;
  }

  void Refuse(int sock) {
    // Take the request (when it has arrived) before answering, so that the
    // close does not reset the connection under the client's feet.
    DrainInput(sock, kRefuseWaitMs, 64 * 1024, nullptr);
    SendAll(sock, RawErrorResponse(503, "Too many connections"));
    ::shutdown(sock, SHUT_WR);
    ::close(sock);
  }

  THttpServer::TCore& core_;
};

namespace {

bool ExpectsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

void SetError(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(ErrorBody(text), "application/json");
}

void FillRequest(const httplib::Request& req, THttpRequest& out) {
  out.Method = req.method;
  out.Target = req.target;
  auto q = req.target.find('?');
  out.RawPath = req.target.substr(0, q);
  out.Query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  out.Path = httplib::detail::decode_url(out.RawPath, false);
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

// Reads the body through the library's content reader, keeping multipart
// parts in the order they arrived. False when the body is refused; the
// answer is set then.
bool ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, THttpRequest& out,
              httplib::Response& res, THttpServer::TCore& core) {
  const size_t limit = core.BodyLimitFor(out.Method, out.RawPath);
  size_t total = 0;
  bool tooLarge = false;
  auto count = [&](size_t n) {
    total += n;
    if (total > limit) tooLarge = true;
    return !tooLarge;
  };
  bool ok;
  if (out.Multipart) {
    ok = reader(
        [&](const httplib::MultipartFormData& part) {
          out.Parts.push_back(THttpFormPart{part.name, part.filename, part.content_type, std::string()});
          return true;
        },
        [&](const char* data, size_t n) {
          if (!count(n) || out.Parts.empty()) return false;
          out.Parts.back().Content.append(data, n);
          return true;
        });
  } else {
    ok = reader([&](const char* data, size_t n) {
      if (!count(n)) return false;
      out.Body.append(data, n);
      return true;
    });
  }
  (void)req;
  if (ok) return true;
  if (currentConnection) currentConnection->SetCloseAfterResponse(true);
  if (tooLarge)
    SetError(res, 413, StatusText(413));
  else
    SetError(res, 400, StatusText(400));
  return false;
}

void Dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
              THttpServer::TCore& core) {
  THttpRequest request;
  FillRequest(req, request);
  if (reader && !ReadBody(req, *reader, request, res, core)) return;
  THttpResponse response;
  try {
    core.handler(request, response);
  } catch (...) {
    // The request callback answers its own failures; this is the last guard.
    SetError(res, 500, "Internal server error");
    return;
  }
  res.status = response.Status;
  for (const auto& [name, value] : response.Headers) {
    if (TCaseInsensitiveLess less; !less(name, "Content-Type") && !less("Content-Type", name)) continue;
    res.set_header(name, value);
  }
  if (!response.Body.empty() || !response.ContentType.empty())
    res.set_content(response.Body, response.ContentType.empty() ? "text/plain" : response.ContentType);
}

}  // namespace

THttpServer::THttpServer(THttpRequestHandler handler) : handler_(std::move(handler)) {}

THttpServer::~THttpServer() {
  Stop();
}

void THttpServer::SetLimits(const THttpServerLimits& limits) {
  limits_ = limits;
}

void THttpServer::SetBodyLimit(THttpBodyLimit bodyLimit) {
  bodyLimit_ = std::move(bodyLimit);
}

size_t THttpServer::ActiveConnections() const {
  std::shared_ptr<TCore> core;
  {
    std::lock_guard<std::mutex> guard(coreLock_);
    core = core_;
  }
  return core ? core->counter->Active() : 0;
}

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
  int family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr) == 1) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    addrLen = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, address.c_str(), &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr) == 1) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    addrLen = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    errorText = "invalid listening address '" + address + "'";
    return false;
  }
  const std::string where = (family == AF_INET6 ? "[" + address + "]" : address) + ":" + std::to_string(port);

  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    errorText = std::string("cannot create a socket: ") + strerror(errno);
    return false;
  }
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  // Accepted sockets inherit it: an answer goes out as header and body writes,
  // and without it the second waits for the client's delayed acknowledgement.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
    errorText = "cannot bind to " + where + ": " + strerror(errno);
    ::close(fd);
    return false;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    errorText = "cannot listen on " + where + ": " + strerror(errno);
    ::close(fd);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof(bound);
  int boundPort = port;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) == 0) AddressText(bound, boundPort);

  auto core = std::make_shared<TCore>();
  core->handler = handler_;
  core->limits = limits_;
  core->bodyLimit = bodyLimit_;
  core->server = std::make_unique<TLibServer>(*core);
  TLibServer& server = *core->server;
  TCore* rawCore = core.get();

  auto counter = core->counter;
  const size_t maxConnections = std::max<size_t>(1, limits_.MaxConnections);
  // The library owns and deletes the queue it gets from this factory.
  server.new_task_queue = [counter, maxConnections] {
    return new TThreadPerConnectionQueue(counter, maxConnections);
  };
  server.set_read_timeout(static_cast<time_t>(limits_.ReadTimeoutSeconds), 0);
  server.set_write_timeout(static_cast<time_t>(limits_.WriteTimeoutSeconds), 0);
  server.set_keep_alive_timeout(static_cast<time_t>(limits_.KeepAliveSeconds));
  server.set_keep_alive_max_count(std::max(1u, limits_.MaxRequestsPerConnection));

  server.set_pre_routing_handler([rawCore](const httplib::Request& req, httplib::Response& res) {
    const std::string& method = req.method;
    const bool knownMethod =
        method == "GET" || method == "HEAD" || method == "OPTIONS" || ExpectsBody(method);
    const bool hasLength = req.has_header("Content-Length");
    const bool chunked = req.has_header("Transfer-Encoding");
    if (!knownMethod) {
      if (currentConnection) currentConnection->SetCloseAfterResponse(hasLength || chunked);
      SetError(res, 405, StatusText(405));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (ExpectsBody(method) && !hasLength && !chunked) {
      // A request with neither a length nor chunks has an empty body
      // ("curl -X POST" sends one); the library would wait for the
      // connection to close instead.
      const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
    } else if (ExpectsBody(method) && hasLength) {
      auto rawPath = req.target.substr(0, req.target.find('?'));
      uint64_t length = 0;
      try {
        length = std::stoull(req.get_header_value("Content-Length"));
      } catch (...) {
        length = UINT64_MAX;
      }
      if (length > rawCore->BodyLimitFor(method, rawPath)) {
        if (currentConnection) currentConnection->SetCloseAfterResponse(true);
        SetError(res, 413, StatusText(413));
        return httplib::Server::HandlerResponse::Handled;
      }
    } else if (!ExpectsBody(method) &&
               ((hasLength && req.get_header_value("Content-Length") != "0") || chunked)) {
      // The library reads no body for these methods: what follows is no request.
      if (currentConnection) currentConnection->SetCloseAfterResponse(true);
    }
    // Routing below goes through the library's std::regex, whose recursion
    // grows with the subject; the catch-all routes need no path, so an empty
    // one keeps that cheap. The raw target stays as it came.
    const_cast<httplib::Request&>(req).path.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_expect_100_continue_handler([rawCore](const httplib::Request& req, httplib::Response& res) {
    auto rawPath = req.target.substr(0, req.target.find('?'));
    uint64_t length = 0;
    try {
      length = std::stoull(req.get_header_value("Content-Length"));
    } catch (...) {
    }
    if (length > rawCore->BodyLimitFor(req.method, rawPath)) {
      if (currentConnection) currentConnection->SetCloseAfterResponse(true);
      SetError(res, 413, StatusText(413));
      return 413;
    }
    return 100;
  });
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        // An answer of the library's own (a request it could not read).
        if (currentConnection) {
          if (currentConnection->HeaderLimitHit()) res.status = 431;
          currentConnection->SetCloseAfterResponse(false);
        }
        res.set_content(ErrorBody(StatusText(res.status)), "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    SetError(res, 500, "Internal server error");
  });

  const std::string anyPath = ".*";
  server.Get(anyPath, [rawCore](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res, nullptr, *rawCore);
  });
  server.Options(anyPath, [rawCore](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res, nullptr, *rawCore);
  });
  auto withBody = [rawCore](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) { Dispatch(req, res, &reader, *rawCore); };
  server.Post(anyPath, withBody);
  server.Put(anyPath, withBody);
  server.Patch(anyPath, withBody);
  server.Delete(anyPath, withBody);

  server.AdoptListeningSocket(fd);
  try {
    core->acceptThread = StartDetachedThread([rawCore] { rawCore->server->listen_after_bind(); }, false);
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
  if (core->acceptThreadRunning) {
    // The accept loop ends and then waits for every connection thread.
    pthread_join(core->acceptThread, nullptr);
    core->acceptThreadRunning = false;
  }
  listening_ = false;
  port_ = 0;
}

}  // namespace platform
