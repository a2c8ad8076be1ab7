// The sockets of libfbclient's connections (see firebird_internal.h). The
// process's connect and close come here first and go on to the C library's
// (or a sanitizer's) through the next definition in the lookup order.

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "platform/firebird_internal.h"

namespace platform {

namespace fbdetail {

namespace {

// Guards the registry and every set's list. A close takes it only while a
// socket is recorded, and never across a call that may wait.
std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}
// The recorded sockets by descriptor.
std::unordered_map<int, TFbSockets*>& Registry() {
  static std::unordered_map<int, TFbSockets*> registry;
  return registry;
}
std::atomic<int> recorded{0};
thread_local TFbSockets* currentSockets = nullptr;

// A fork while another thread holds the lock would leave the child's close
// waiting for ever.
void LockRegistry() {
  RegistryLock().lock();
}
void UnlockRegistry() {
  RegistryLock().unlock();
}
const bool forkGuard = pthread_atfork(LockRegistry, UnlockRegistry, UnlockRegistry) == 0;

ino_t InodeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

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

template <typename TFunction>
TFunction NextDefinition(const char* name) {
  return reinterpret_cast<TFunction>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Records a socket the thread connects inside a scope; false when the set
// was shut down already (its login was given up before it connected).
bool AdoptSocket(int fd) {
  TFbSockets* sockets = currentSockets;
  if (sockets == nullptr || !IsTcp(fd)) return true;
  SetTiming(fd);
  const ino_t inode = InodeOf(fd);
  std::lock_guard<std::mutex> guard(RegistryLock());
  if (sockets->shut_) return false;
  auto [it, added] = Registry().emplace(fd, sockets);
  if (!added) {
    // A descriptor the library closed behind our back: its old record goes.
    auto& old = it->second->sockets_;
    old.erase(std::remove_if(old.begin(), old.end(), [&](const auto& s) { return s.first == fd; }), old.end());
    it->second = sockets;
  } else {
    ++recorded;
  }
  sockets->sockets_.emplace_back(fd, inode);
  return true;
}

void ForgetSocket(int fd) {
  if (recorded.load() == 0) return;
  std::lock_guard<std::mutex> guard(RegistryLock());
  auto it = Registry().find(fd);
  if (it == Registry().end()) return;
  auto& list = it->second->sockets_;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& s) { return s.first == fd; }), list.end());
  Registry().erase(it);
  --recorded;
}

TFbSockets::~TFbSockets() {
  std::lock_guard<std::mutex> guard(RegistryLock());
  for (const auto& socket : sockets_) {
    auto it = Registry().find(socket.first);
    if (it != Registry().end() && it->second == this) {
      Registry().erase(it);
      --recorded;
    }
  }
}

void TFbSockets::ShutDown() {
  std::lock_guard<std::mutex> guard(RegistryLock());
  shut_ = true;
  // Under the lock no recorded descriptor can be closed and handed out
  // again; the inode tells one that was closed some other way.
  for (const auto& [fd, inode] : sockets_)
    if (InodeOf(fd) == inode) shutdown(fd, SHUT_RDWR);
}

TFbSockets::TScope::TScope(std::shared_ptr<TFbSockets> sockets)
    : sockets_(std::move(sockets)), previous_(currentSockets) {
  (void)forkGuard;
  currentSockets = sockets_.get();
}

TFbSockets::TScope::~TScope() {
  currentSockets = previous_;
}

}  // namespace fbdetail

}  // namespace platform

// The process's own definitions, found before the C library's.

extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length) {
  using TConnect = int (*)(int, const struct sockaddr*, socklen_t);
  static const TConnect next = platform::fbdetail::NextDefinition<TConnect>("connect");
  if (address != nullptr && (address->sa_family == AF_INET || address->sa_family == AF_INET6) &&
      !platform::fbdetail::AdoptSocket(fd)) {
    errno = ECONNABORTED;
    return -1;
  }
  return next(fd, address, length);
}

extern "C" int close(int fd) {
  using TClose = int (*)(int);
  static const TClose next = platform::fbdetail::NextDefinition<TClose>("close");
  platform::fbdetail::ForgetSocket(fd);
  return next(fd);
}
