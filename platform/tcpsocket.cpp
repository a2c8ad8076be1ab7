/*
 * Wraps IPv4 TCP sockets in a stream and a listener. Connect and TTcpListener::Accept both end in
 * the TTcpStream constructor, which takes over the descriptor, creates an eventfd for waking
 * readers, turns off Nagle's delay and sets the send time-out. A reader calls WaitReadable and
 * then ReadSome, which never blocks. Meanwhile another thread may call Wake to end that wait, or
 * call SendAll, which SendLock serialises. PollFor is shared by every bounded wait and keeps one
 * time limit across signal interruptions.
 */
#include "platform/tcpsocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace platform {

namespace {

// Applied by the constructor to every stream, whether connected or accepted.
constexpr int kDefaultSendTimeoutMs = 5000;

std::string ErrorText(int error) {
  return std::strerror(error);
}

// inet_pton returns 1 only for a dotted IPv4 text, so host names and IPv6 texts make this false.
bool MakeAddress(const std::string& ip, int port, sockaddr_in& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) == 1;
}

// Polls one descriptor, retrying after signals until the limit has passed.
int PollFor(pollfd* fds, nfds_t count, int timeoutMs) {
  // The deadline is fixed once, so that retries after EINTR shrink the wait instead of restarting
  // it: with a 1000 ms limit and a signal at 300 ms, the next poll waits about 700 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const int rc = ::poll(fds, count, timeoutMs);
    if (rc >= 0 || errno != EINTR) return rc;
    timeoutMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // Once the deadline has passed, a last poll with 0 only checks what is ready now.
    if (timeoutMs < 0) timeoutMs = 0;
  }
}

}  // namespace

TTcpStream::TTcpStream(TFileDescriptor socket) : Socket(std::move(socket)) {
  // The eventfd is never read, so after one Wake it stays readable and every later WaitReadable
  // reports twWoken.
  WakeFd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!WakeFd) throw ESocketError("cannot create a wake descriptor: " + ErrorText(errno));
  int yes = 1;
  // Small line-protocol writes go out at once instead of waiting to be merged.
  setsockopt(Socket.Get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  SetSendTimeout(kDefaultSendTimeoutMs);
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  // When getpeername fails or the peer is not IPv4, RemoteIP_ stays empty and RemotePort_ stays 0.
  if (getpeername(Socket.Get(), reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    RemoteIP_ = text;
    RemotePort_ = ntohs(peer.sin_port);
  }
}

TTcpStream::~TTcpStream() = default;

std::unique_ptr<TTcpStream> TTcpStream::Connect(const std::string& host, int port, int timeoutMs,
                                                const std::string& sourceIp) {
  sockaddr_in addr{};
  if (!MakeAddress(host, port, addr)) throw ESocketError("invalid address '" + host + "'");
  // The socket is non-blocking so that connect returns EINPROGRESS and the wait below can be
  // bounded by timeoutMs.
  TFileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw ESocketError("cannot create a socket: " + ErrorText(errno));
  if (!sourceIp.empty()) {
    sockaddr_in source{};
    // Port 0 lets the kernel choose the local port; only the source address is fixed.
    if (!MakeAddress(sourceIp, 0, source)) throw ESocketError("invalid address '" + sourceIp + "'");
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0)
      throw ESocketError("cannot bind to " + sourceIp + ": " + ErrorText(errno));
  }
  const std::string where = host + ":" + std::to_string(port);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS) throw ESocketError("cannot connect to " + where + ": " + ErrorText(errno));
    pollfd p{fd.Get(), POLLOUT, 0};
    if (PollFor(&p, 1, timeoutMs) <= 0) throw ESocketError("cannot connect to " + where + ": timed out");
    int error = 0;
    socklen_t len = sizeof(error);
    // After POLLOUT, SO_ERROR tells whether the connection succeeded (0) or failed, and if so why.
    getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) throw ESocketError("cannot connect to " + where + ": " + ErrorText(error));
  }
  // Blocking from here: sends wait under the send time-out, reads poll first.
  const int flags = fcntl(fd.Get(), F_GETFL);
  fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<TTcpStream>(std::move(fd));
}

std::string TTcpStream::LocalName() const {
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  // Returns "" when the local address cannot be read.
  if (getsockname(Socket.Get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return "";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

void TTcpStream::SetSendTimeout(int timeoutMs) {
  SendTimeoutMs = timeoutMs;
  timeval tv{};
  tv.tv_sec = timeoutMs / 1000;
  // The split into seconds and microseconds means 2500 ms becomes tv_sec 2, tv_usec 500000.
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  setsockopt(Socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void TTcpStream::SendAll(std::string_view data) {
  std::lock_guard<std::mutex> guard(SendLock);
  // The time-out covers the whole text, not each partial send.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SendTimeoutMs);
  while (!data.empty()) {
    // MSG_DONTWAIT keeps each call from blocking, so the wait happens in PollFor under the shared
    // deadline; MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
    const ssize_t sent = ::send(Socket.Get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{Socket.Get(), POLLOUT, 0};
      // Throws when the deadline has already passed, or when the socket is still not writable when
      // the remaining time runs out.
      if (left <= 0 || PollFor(&p, 1, static_cast<int>(left)) <= 0) throw ESocketError("send timed out");
      continue;
    }
    throw ESocketError(sent < 0 ? ErrorText(errno) : std::string("connection closed"));
  }
}

TTcpStream::TWait TTcpStream::WaitReadable(int timeoutMs) {
  pollfd fds[2] = {{Socket.Get(), POLLIN, 0}, {WakeFd.Get(), POLLIN, 0}};
  const int rc = PollFor(fds, 2, timeoutMs);
  if (rc < 0) throw ESocketError("cannot wait for data: " + ErrorText(errno));
  // Wake wins over data: when both descriptors are ready, the caller is told twWoken.
  if (fds[1].revents != 0) return TWait::twWoken;
  if (rc == 0) return TWait::twTimeout;
  return TWait::twReadable;
}

long TTcpStream::ReadSome(std::string& buffer, size_t maxBytes) {
  const size_t old = buffer.size();
  // The buffer grows first so that recv can write straight into it; the resize below trims it back
  // to what arrived.
  buffer.resize(old + maxBytes);
  ssize_t got;
  do {
    got = ::recv(Socket.Get(), buffer.data() + old, maxBytes, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  // errno is saved because the resize below may change it.
  const int error = errno;
  buffer.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
  if (got >= 0) return static_cast<long>(got);
  // -1 means nothing is there yet, which differs from 0, a closed peer.
  if (error == EAGAIN || error == EWOULDBLOCK) return -1;
  throw ESocketError(ErrorText(error));
}

void TTcpStream::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t rc = ::write(WakeFd.Get(), &one, sizeof(one));
}

void TTcpStream::Shutdown() {
  ::shutdown(Socket.Get(), SHUT_RDWR);
}

bool TTcpListener::Listen(const std::string& address, int port, std::string& errorText) {
  // A failed Listen therefore leaves the listener closed with Port() 0.
  Close();
  sockaddr_in addr{};
  if (!MakeAddress(address, port, addr)) {
    errorText = "invalid listening address '" + address + "'";
    return false;
  }
  TFileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    errorText = "cannot create a socket: " + ErrorText(errno);
    return false;
  }
  int yes = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd.Get(), SOMAXCONN) != 0) {
    errorText = ErrorText(errno);
    return false;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  // With port 0, getsockname yields the port the kernel chose; if it fails, the requested port is
  // kept.
  Port_ = getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0 ? ntohs(bound.sin_port) : port;
  Socket = std::move(fd);
  return true;
}

std::unique_ptr<TTcpStream> TTcpListener::Accept(int timeoutMs) {
  if (!Socket) return nullptr;
  pollfd p{Socket.Get(), POLLIN, 0};
  if (PollFor(&p, 1, timeoutMs) <= 0) return nullptr;
  // The accepted socket blocks (sends wait under the send time-out); the
  // listening one does not, so a connection that vanished meanwhile does not
  // hang the accept.
  TFileDescriptor fd(::accept4(Socket.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) return nullptr;
  return std::make_unique<TTcpStream>(std::move(fd));
}

void TTcpListener::Close() {
  Socket.Reset();
  Port_ = 0;
}

void PokeLocalPort(int port, int timeoutMs) {
  // Ports outside 1–65535 are ignored, so a listener that never bound (Port 0) is not poked.
  if (port < 1 || port > 65535) return;
  try {
    TTcpStream::Connect("127.0.0.1", port, timeoutMs)->Shutdown();
  } catch (const ESocketError&) {
    // Nobody listens any more: nothing to wake.
  }
}

bool IsLoopbackAddress(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // In a mapped address, bytes 12–15 hold the IPv4 address, so byte 12 is its first octet.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace platform
