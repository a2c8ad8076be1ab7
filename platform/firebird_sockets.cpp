// The sockets of libfbclient's connections (see firebird_internal.h). The
// process's connect comes here first and goes on to the C library's (or a
// sanitizer's) through the next definition in the lookup order.

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/firebird_internal.h"

namespace platform {

namespace fbdetail {

namespace {

thread_local TFbSockets* currentSockets = nullptr;

bool IsTcp(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

void SetTiming(int fd) {
  const int on = 1, idle = kKeepAliveIdleSeconds, interval = kKeepAliveIntervalSeconds,
            probes = kKeepAliveProbes;
  const unsigned userTimeout = kUserTimeoutMs;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  // Data the peer does not acknowledge ends the connection as well.
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

}  // namespace

bool TFbSockets::Adopt(int fd) {
  TFbSockets* sockets = currentSockets;
  if (sockets == nullptr || !IsTcp(fd)) return true;
  SetTiming(fd);
  TFileDescriptor duplicate(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  std::lock_guard<std::mutex> guard(sockets->lock_);
  if (sockets->shut_) return false;
  // Without a descriptor to spare the socket is only unreachable.
  if (duplicate) sockets->duplicates_.push_back(std::move(duplicate));
  return true;
}

void TFbSockets::ShutDown() {
  std::lock_guard<std::mutex> guard(lock_);
  shut_ = true;
  for (const TFileDescriptor& duplicate : duplicates_) shutdown(duplicate.Get(), SHUT_RDWR);
}

void TFbSockets::Release() {
  std::vector<TFileDescriptor> released;
  std::lock_guard<std::mutex> guard(lock_);
  released.swap(duplicates_);
}

TFbSockets::TScope::TScope(std::shared_ptr<TFbSockets> sockets)
    : sockets_(std::move(sockets)), previous_(currentSockets) {
  currentSockets = sockets_.get();
}

TFbSockets::TScope::~TScope() {
  currentSockets = previous_;
}

}  // namespace fbdetail

}  // namespace platform

// The process's own definition, found before the C library's.
extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length) {
  using TConnect = int (*)(int, const struct sockaddr*, socklen_t);
  static const TConnect next = reinterpret_cast<TConnect>(dlsym(RTLD_NEXT, "connect"));
  if (address != nullptr && (address->sa_family == AF_INET || address->sa_family == AF_INET6) &&
      !platform::fbdetail::TFbSockets::Adopt(fd)) {
    errno = ECONNABORTED;
    return -1;
  }
  return next(fd, address, length);
}
