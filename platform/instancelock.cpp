#include "platform/instancelock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/folders.h"

namespace platform {

namespace {

int ReadPid(const std::string& path) {
  std::string text;
  if (!ReadFileText(path, text)) return 0;
  int pid = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  const auto result = std::from_chars(begin, end, pid);
  if (result.ec != std::errc() || result.ptr == begin || pid <= 0) return 0;
  if (result.ptr != end && *result.ptr != '\n') return 0;
  return pid;
}

}  // namespace

TInstanceLock::~TInstanceLock() {
  // Still under the lock: no new holder can have written its own id yet.
  if (!WrittenPidFile.empty()) ::unlink(WrittenPidFile.c_str());
}

TInstanceLockResult TInstanceLock::Acquire(const std::string& service, const std::string& folder,
                                           const std::string& pidFile, int& holderPid, std::string& errorText) {
  holderPid = 0;
  struct stat folderStat {};
  {
    TFileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fstat(dir.Get(), &folderStat) != 0) {
      errorText = std::strerror(errno);
      return ilFailed;
    }
  }
  // The folder's identity, not its path: "/a/b", "/a/b/" and a link to it
  // are one configuration.
  char name[sizeof(sockaddr_un::sun_path)];
  const int length = std::snprintf(name, sizeof name, "%cnorvel-instance/%.40s/%llx:%llx", '\0',
                                   service.c_str(), static_cast<unsigned long long>(folderStat.st_dev),
                                   static_cast<unsigned long long>(folderStat.st_ino));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name, static_cast<size_t>(length));
  TFileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    errorText = std::strerror(errno);
    return ilFailed;
  }
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(length))) != 0) {
    if (errno != EADDRINUSE) {
      errorText = std::strerror(errno);
      return ilFailed;
    }
    holderPid = ReadPid(pidFile);
    return ilHeldElsewhere;
  }
  Fd = std::move(fd);
  // The id is a courtesy to whoever is refused: the lock holds without it.
  if (WriteFileAtomic(pidFile, std::to_string(::getpid()) + "\n", 0644))
    WrittenPidFile = pidFile;
  else
    ::unlink(pidFile.c_str());  // an old id must not name the wrong process
  return ilLocked;
}

}  // namespace platform
