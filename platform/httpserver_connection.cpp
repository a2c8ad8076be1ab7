// One connection of the HTTP server: the listening socket, the stream the
// library reads through, the header block's deadline and framing check, the
// body's minimum rate and the refusal of connections over a limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/asciitext.h"
#include "platform/httpserver_internal.h"

namespace platform {

thread_local TConnectionStream* currentConnection = nullptr;

bool TConnectionCounter::TryAcquire(size_t max) {
  std::lock_guard<std::mutex> guard(lock);
  if (active >= max) return false;
  ++active;
  return true;
}

void TConnectionCounter::Release() {
  std::lock_guard<std::mutex> guard(lock);
  --active;
  idle.notify_all();  // under the lock: the waiter may free the server right after
}

void TConnectionCounter::WaitIdle() {
  std::unique_lock<std::mutex> guard(lock);
  idle.wait(guard, [this] { return active == 0; });
}

size_t TConnectionCounter::Active() {
  std::lock_guard<std::mutex> guard(lock);
  return active;
}

bool TConnectionTable::Admit(TConnectionEntry& entry, size_t maxPerCaller, size_t maxOthers,
                             TCounts& counts) {
  maxPerCaller = std::max<size_t>(1, maxPerCaller);
  maxOthers = std::max<size_t>(1, maxOthers);
  std::lock_guard<std::mutex> guard(lock_);
  auto from = [&] {
    auto it = perCaller_.find(entry.Caller);
    return it == perCaller_.end() ? size_t{0} : it->second;
  };
  // Under the caller's cap only its own connections make room; under the
  // cap of the others its own first, then any of theirs. Idle ones go first,
  // then the slowest to send their requests.
  auto makeRoom = [&](bool anyCaller) {
    TConnectionEntry* victim = OldestIdle(&entry.Caller);
    if (!victim && anyCaller) victim = OldestIdle(nullptr);
    if (!victim) victim = SlowestReceiving(&entry.Caller);
    if (!victim && anyCaller) victim = SlowestReceiving(nullptr);
    if (victim) CloseToMakeRoom(*victim);
    return victim != nullptr;
  };
  if ((from() >= maxPerCaller && !makeRoom(false)) ||
      (!entry.Local && others_ >= maxOthers && !makeRoom(true))) {
    counts = {from(), entries_.size()};
    return false;
  }
  entry.Idle = false;
  entry.Receiving = true;
  entry.ReceivingSince = std::chrono::steady_clock::now();
  entry.Closed = false;
  entries_.push_back(&entry);
  ++perCaller_[entry.Caller];
  if (!entry.Local) ++others_;
  return true;
}

void TConnectionTable::SetIdle(TConnectionEntry& entry) {
  std::lock_guard<std::mutex> guard(lock_);
  entry.Receiving = false;
  if (entry.Closed) return;
  entry.Idle = true;
  entry.IdleOrder = ++idleOrder_;
}

bool TConnectionTable::SetBusy(TConnectionEntry& entry) {
  std::lock_guard<std::mutex> guard(lock_);
  entry.Idle = false;
  entry.Receiving = true;
  entry.ReceivingSince = std::chrono::steady_clock::now();
  return !entry.Closed;
}

bool TConnectionTable::SetReceived(TConnectionEntry& entry) {
  std::lock_guard<std::mutex> guard(lock_);
  entry.Receiving = false;
  return !entry.Closed;
}

void TConnectionTable::Remove(TConnectionEntry& entry) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!entry.Closed) Forget(entry);
}

size_t TConnectionTable::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

size_t TConnectionTable::CountFrom(const std::string& caller) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = perCaller_.find(caller);
  return it == perCaller_.end() ? 0 : it->second;
}

size_t TConnectionTable::CountIdle() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [](auto* e) { return e->Idle; }));
}

namespace {

// The first of entries that passes keep and that no other passing one comes
// before.
template <typename TKeep, typename TBefore>
TConnectionEntry* FirstOf(const std::vector<TConnectionEntry*>& entries, const std::string* caller, TKeep keep,
                          TBefore before) {
  TConnectionEntry* first = nullptr;
  for (TConnectionEntry* candidate : entries) {
    if (!keep(*candidate)) continue;
    if (caller ? candidate->Caller != *caller : candidate->Local) continue;
    if (!first || before(*candidate, *first)) first = candidate;
  }
  return first;
}

}  // namespace

TConnectionEntry* TConnectionTable::OldestIdle(const std::string* caller) const {
  return FirstOf(
      entries_, caller, [](const TConnectionEntry& e) { return e.Idle; },
      [](const TConnectionEntry& a, const TConnectionEntry& b) { return a.IdleOrder < b.IdleOrder; });
}

TConnectionEntry* TConnectionTable::SlowestReceiving(const std::string* caller) const {
  return FirstOf(
      entries_, caller, [](const TConnectionEntry& e) { return e.Receiving && !e.Idle; },
      [](const TConnectionEntry& a, const TConnectionEntry& b) { return a.ReceivingSince < b.ReceivingSince; });
}

// The connection's thread sees the socket end and leaves; its socket stays
// open until that thread removes the entry, so the descriptor is still ours.
void TConnectionTable::CloseToMakeRoom(TConnectionEntry& entry) {
  Forget(entry);
  entry.Closed = true;
  ::shutdown(entry.Fd, SHUT_RDWR);
}

void TConnectionTable::Forget(TConnectionEntry& entry) {
  entries_.erase(std::remove(entries_.begin(), entries_.end(), &entry), entries_.end());
  auto it = perCaller_.find(entry.Caller);
  if (it != perCaller_.end() && --it->second == 0) perCaller_.erase(it);
  if (!entry.Local) --others_;
}

namespace {

// Whether more fits beside used under max.
bool Fits(size_t used, size_t max, size_t more) {
  return more <= max && used <= max - more;
}

}  // namespace

bool TBodyBudget::Raise(TBodyCharge& charge, size_t bytes) {
  if (bytes <= charge.Held) return true;
  std::lock_guard<std::mutex> guard(lock_);
  if (!charge.Large && bytes > standardLimit_ && charge.Limit > standardLimit_) {
    // Beyond the standard limit: the whole charge moves to the room of its own.
    if (!Fits(usedLarge_, maxLarge_, bytes)) return false;
    used_ -= charge.Held;
    if (!charge.Local) usedOthers_ -= charge.Held;
    usedLarge_ += bytes;
    charge.Held = bytes;
    charge.Large = true;
    return true;
  }
  const size_t more = bytes - charge.Held;
  if (charge.Large) {
    if (!Fits(usedLarge_, maxLarge_, more)) return false;
    usedLarge_ += more;
  } else {
    if (!Fits(used_, max_, more) || (!charge.Local && !Fits(usedOthers_, maxOthers_, more))) return false;
    used_ += more;
    if (!charge.Local) usedOthers_ += more;
  }
  charge.Held = bytes;
  return true;
}

void TBodyBudget::Release(TBodyCharge& charge) {
  std::lock_guard<std::mutex> guard(lock_);
  if (charge.Large) {
    usedLarge_ -= charge.Held;
  } else {
    used_ -= charge.Held;
    if (!charge.Local) usedOthers_ -= charge.Held;
  }
  charge.Held = 0;
  charge.Large = false;
}

size_t TBodyBudget::InUse() const {
  std::lock_guard<std::mutex> guard(lock_);
  return used_ + usedLarge_;
}

TBodyReservation& TBodyReservation::operator=(TBodyReservation&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    charge_ = std::exchange(other.charge_, TBodyCharge());
  }
  return *this;
}

bool TBodyReservation::HoldAtLeast(size_t bytes) {
  return !budget_ || budget_->Raise(charge_, bytes);
}

void TBodyReservation::Release() {
  if (budget_ && charge_.Held != 0) budget_->Release(charge_);
}

namespace httpdetail {

namespace {

constexpr int kRefuseWaitMs = 100;

// HTTP's optional white space around a value is blanks and tabs only; any
// other byte belongs to the value.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A Content-Length value: decimal digits only, small enough to count.
bool ReadLength(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

const char* StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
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

std::string ErrorBody(const std::string& text) {
  return "{\"error\":\"" + text + "\"}";
}

std::string RawResponse(const THttpResponse& response, bool withBody) {
  std::string text = "HTTP/1.1 " + std::to_string(response.Status) + " " + StatusText(response.Status) + "\r\n";
  for (const auto& [name, value] : response.Headers) {
    // These three are the server's own.
    if (AsciiSameText(name, "Content-Type") || AsciiSameText(name, "Content-Length") ||
        AsciiSameText(name, "Connection"))
      continue;
    text += name + ": " + value + "\r\n";
  }
  if (!response.ContentType.empty() || !response.Body.empty())
    text += "Content-Type: " + (response.ContentType.empty() ? std::string("text/plain") : response.ContentType) +
            "\r\n";
  text += "Content-Length: " + std::to_string(response.Body.size()) + "\r\nConnection: close\r\n\r\n";
  if (withBody) text += response.Body;
  return text;
}

std::string RawErrorResponse(int status, const std::string& text) {
  THttpResponse response;
  response.Status = status;
  response.ContentType = "application/json";
  response.Body = ErrorBody(text);
  return RawResponse(response);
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

void SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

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

void RefuseConnection(TFileDescriptor connection, bool lingering) {
  const int fd = connection.Get();
  const std::string answer = RawErrorResponse(503, "Too many connections");
  if (lingering) {
    // Take the request (when it has arrived) before answering, so that the
    // close does not reset the connection under the client's feet.
    DrainInput(fd, kRefuseWaitMs, 64 * 1024, nullptr);
    SendAll(fd, answer);
    ::shutdown(fd, SHUT_WR);
    DrainInput(fd, kRefuseWaitMs, 64 * 1024, nullptr);
  } else {
    // On the accepting thread: nothing here may wait.
    std::array<char, 4096> buffer;
    while (recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
    }
    (void)send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  }
}

int CheckHeaderBlock(std::string& block) {
  std::string out;
  out.reserve(block.size());
  size_t pos = 0;
  bool requestLine = true;
  bool haveLength = false;
  bool chunked = false;
  uint64_t length = 0;
  for (;;) {
    const size_t end = block.find("\r\n", pos);
    if (end == std::string::npos) return 400;
    const std::string_view line(block.data() + pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    // A NUL, or a CR or LF that ends no line, would make us and a proxy in
    // front of us disagree on where the header ends.
    if (line.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return 400;
    if (requestLine) {
      requestLine = false;
      out.append(line).append("\r\n");
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;
    const std::string_view name = line.substr(0, colon);
    // Folded lines and blanks before the colon are refused rather than guessed at.
    if (name.find_first_of(" \t") != std::string_view::npos) return 400;
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (AsciiSameText(name, "Content-Length")) {
      uint64_t value64 = 0;
      if (!ReadLength(value, value64)) return 400;
      if (haveLength) {
        if (value64 != length) return 400;
        continue;  // the same length twice: once is enough
      }
      haveLength = true;
      length = value64;
    } else if (AsciiSameText(name, "Transfer-Encoding")) {
      // Only chunked is understood; anything else would leave the body's end open.
      if (chunked || !AsciiSameText(value, "chunked")) return 400;
      chunked = true;
    } else if (AsciiSameText(name, "Range")) {
      // Every answer is whole: a part of a JSON text is no JSON text.
      continue;
    }
    out.append(line).append("\r\n");
  }
  if (requestLine || pos != block.size()) return 400;
  if (haveLength && chunked) return 400;
  out.append("\r\n");
  block = std::move(out);
  return 0;
}

// The socket address of a numeric IPv4 or IPv6 address and a port; where
// names it for messages ("127.0.0.1:80", "[::1]:80").
bool ResolveListenAddress(const std::string& address, int port, sockaddr_storage& addr, socklen_t& addrLen,
                          std::string& where, std::string& errorText) {
  addr = {};
  if (inet_pton(AF_INET, address.c_str(), &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr) == 1) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    addrLen = sizeof(sockaddr_in);
    where = address + ":" + std::to_string(port);
    return true;
  }
  if (inet_pton(AF_INET6, address.c_str(), &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr) == 1) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    addrLen = sizeof(sockaddr_in6);
    where = "[" + address + "]:" + std::to_string(port);
    return true;
  }
  errorText = "invalid listening address '" + address + "'";
  return false;
}

// A socket bound to the address and listening; an empty descriptor (and
// errorText) when that fails.
TFileDescriptor OpenListeningSocket(const sockaddr_storage& addr, socklen_t addrLen, const std::string& where,
                                    std::string& errorText) {
  TFileDescriptor fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    errorText = std::string("cannot create a socket: ") + strerror(errno);
    return fd;
  }
  int yes = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  // Accepted sockets inherit it: an answer goes out as header and body writes,
  // and without it the second waits for the client's delayed acknowledgement.
  setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0) {
    errorText = "cannot bind to " + where + ": " + strerror(errno);
    return TFileDescriptor();
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    errorText = "cannot listen on " + where + ": " + strerror(errno);
    return TFileDescriptor();
  }
  return fd;
}

// The port the socket is bound to (the one asked for when it cannot be read).
int BoundPort(const TFileDescriptor& fd, int port) {
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof(bound);
  if (getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLen) == 0) AddressText(bound, port);
  return port;
}

}  // namespace httpdetail

using namespace httpdetail;

TConnectionStream::TConnectionStream(int fd, THttpServer::TCore& core, TConnectionEntry& entry)
    : fd_(fd), core_(core), entry_(entry), connected_(TClock::now()) {
  // What was read before the thread started is read first.
  len_ = std::min(entry.Preread.size(), buffer_.size());
  std::memcpy(buffer_.data(), entry.Preread.data(), len_);
  entry.Preread.clear();
}

bool TConnectionStream::BeginRequest(bool first) {
  inHeader_ = true;
  headerReady_ = false;
  header_.clear();
  headerOff_ = 0;
  headerFailure_ = 0;
  bodyTooSlow_ = false;
  wrote_ = false;
  Admission = TAdmission();
  const auto headerTime = std::chrono::seconds(core_.limits.HeaderDeadlineSeconds);
  if (first) {
    headerDeadline_ = connected_ + headerTime;
    return off_ < len_ || WaitUntil(POLLIN, headerDeadline_);
  }
  if (off_ >= len_) {
    // Nothing of the next request yet: idle, and so the first to be closed
    // when a new connection needs the room.
    core_.connections.SetIdle(entry_);
    const bool arrived = WaitUntil(POLLIN, TClock::now() + std::chrono::seconds(core_.limits.KeepAliveSeconds));
    if (!core_.connections.SetBusy(entry_) || !arrived) return false;
  }
  headerDeadline_ = TClock::now() + headerTime;
  return true;
}

bool TConnectionStream::WaitUntil(short events, TClock::time_point deadline) const {
  for (;;) {
    if (events == POLLIN && core_.stopping.load()) return false;
    // Rounded up: the callers take a false answer as "the deadline has passed".
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{fd_, events, 0};
    int rc = poll(&pfd, 1, static_cast<int>(std::min<long>(left, kPollStepMs)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

bool TConnectionStream::is_readable() const {
  return off_ < len_ ||
         WaitUntil(POLLIN, TClock::now() + std::chrono::seconds(core_.limits.ReadTimeoutSeconds));
}

// An answer still goes out while the server stops.
bool TConnectionStream::is_writable() const {
  return WaitUntil(POLLOUT, TClock::now() + std::chrono::seconds(core_.limits.WriteTimeoutSeconds));
}

// Reads what the socket has into the buffer, waiting until deadline.
bool TConnectionStream::Fill(TClock::time_point deadline) {
  if (!WaitUntil(POLLIN, deadline)) return false;
  ssize_t n;
  do {
    n = recv(fd_, buffer_.data(), buffer_.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  off_ = 0;
  len_ = static_cast<size_t>(n);
  return true;
}

// The request line and headers, up to the blank line, within the deadline
// and the size limit; the bytes after them stay in the buffer for the body.
bool TConnectionStream::ReadHeaderBlock() {
  for (;;) {
    if (off_ >= len_ && !Fill(headerDeadline_)) {
      // Some bytes and then too long a silence: say so. A client that sent
      // nothing, or went away, gets no answer.
      if (!header_.empty() && TClock::now() >= headerDeadline_ && !core_.stopping.load())
        headerFailure_ = 408;
      return false;
    }
    while (off_ < len_) {
      header_ += buffer_[off_++];
      if (header_.size() > core_.limits.MaxHeaderBytes) {
        headerFailure_ = 431;
        return false;
      }
      if (header_.size() >= 4 && header_.compare(header_.size() - 4, 4, "\r\n\r\n") == 0) {
        headerFailure_ = CheckHeaderBlock(header_);
        return headerFailure_ == 0;
      }
    }
  }
}

// The body must come at a minimum rate: in every window of the configured
// length at least that many bytes, so that a trickle cannot hold a
// connection (and the memory of its body) for ever.
bool TConnectionStream::WaitForBody() {
  const auto window = std::chrono::seconds(std::max(1u, core_.limits.BodyRateWindowSeconds));
  const size_t needed = core_.limits.MinBodyBytesPerSecond * std::max(1u, core_.limits.BodyRateWindowSeconds);
  const auto now = TClock::now();
  while (now >= windowStart_ + window) {
    if (windowBytes_ < needed) {
      bodyTooSlow_ = true;
      return false;
    }
    windowStart_ += window;
    windowBytes_ = 0;
  }
  auto deadline = windowStart_ + (windowBytes_ >= needed ? 2 * window : window);
  deadline = std::min(deadline, now + std::chrono::seconds(core_.limits.ReadTimeoutSeconds));
  if (Fill(deadline)) return true;
  if (TClock::now() >= windowStart_ + window && windowBytes_ < needed) bodyTooSlow_ = true;
  return false;
}

ssize_t TConnectionStream::read(char* ptr, size_t size) {
  if (size == 0) return 0;
  if (inHeader_) {
    if (!headerReady_) {
      if (headerFailure_ != 0 || !ReadHeaderBlock()) {
        if (headerFailure_ != 0) closeAfterResponse_ = true;
        return -1;
      }
      headerReady_ = true;
    }
    const size_t count = std::min(size, header_.size() - headerOff_);
    std::memcpy(ptr, header_.data() + headerOff_, count);
    headerOff_ += count;
    if (headerOff_ == header_.size()) {
      inHeader_ = false;
      windowStart_ = TClock::now();
      windowBytes_ = 0;
    }
    return static_cast<ssize_t>(count);
  }
  if (off_ >= len_ && !WaitForBody()) return -1;
  const size_t count = std::min(size, len_ - off_);
  std::memcpy(ptr, buffer_.data() + off_, count);
  off_ += count;
  windowBytes_ += count;
  return static_cast<ssize_t>(count);
}

ssize_t TConnectionStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  ssize_t n;
  do {
    n = send(fd_, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n > 0) wrote_ = true;
  return n;
}

void TConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = AddressText(addr, port);
}

void TConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = AddressText(addr, port);
}

}  // namespace platform
