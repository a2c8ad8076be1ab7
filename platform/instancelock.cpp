#include "platform/instancelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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

TInstanceLockResult TInstanceLock::Acquire(const std::string& folder, const std::string& pidFile,
                                           int& holderPid, std::string& errorText) {
  holderPid = 0;
  TFileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    errorText = std::strerror(errno);
    return ilFailed;
  }
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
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
