#include "platform/instancelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/folders.h"
#include "platform/trustedfile.h"

namespace platform {

namespace {

// More than any process id with its line end: a longer text is no id.
constexpr size_t kPidTextMax = 16;

// Never truncates (only the holder writes) and never waits: O_NONBLOCK keeps
// a FIFO planted at the name from holding the open.
constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The lock file, made when missing; a file made by root is given to the
// folder's owner.
TFileDescriptor OpenLockFile(int folder, uid_t folderOwner, const std::string& name) {
  TFileDescriptor fd(::openat(folder, name.c_str(), kOpenFlags));
  if (fd || errno != ENOENT) return fd;
  fd.Reset(::openat(folder, name.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600));
  if (fd) {
    if (folderOwner != ::geteuid()) (void)::fchown(fd.Get(), folderOwner, static_cast<gid_t>(-1));
    return fd;
  }
  if (errno != EEXIST) return fd;
  return TFileDescriptor(::openat(folder, name.c_str(), kOpenFlags));  // made meanwhile by another copy
}

// The holder's id from the start of the file; 0 when there is none. The file
// is known to be a regular one, so the read ends at once.
int ReadPid(int fd) {
  char text[kPidTextMax];
  ssize_t n;
  do {
    n = ::pread(fd, text, sizeof text, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  int pid = 0;
  const char* end = text + n;
  const auto result = std::from_chars(text, end, pid);
  if (result.ec != std::errc() || result.ptr == text || pid <= 0) return 0;
  if (result.ptr == end ? static_cast<size_t>(n) == sizeof text : *result.ptr != '\n') return 0;
  return pid;
}

// Written over the old id and then cut to length, never emptied first, so a
// copy refused meanwhile still finds an id. A courtesy: the lock holds
// without it.
void WritePid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
    (void)::ftruncate(fd, static_cast<off_t>(text.size()));
}

}  // namespace

TInstanceLockResult TInstanceLock::Acquire(const std::string& lockFile, int& holderPid,
                                           std::string& errorText) {
  holderPid = 0;
  const std::string folderPath = ExtractFilePath(lockFile);
  // O_PATH: a user that may only pass through the folder still reaches the file.
  TFileDescriptor folder(
      ::open(folderPath.empty() ? "." : folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat folderStat {};
  if (!folder || ::fstat(folder.Get(), &folderStat) != 0) {
    errorText = std::strerror(errno);
    return ilFailed;
  }
  const std::string untrusted =
      "\"" + lockFile +
      "\" is not a lock file to trust (a regular file with mode 0600, of this user or "
      "of the folder's owner)";
  TFileDescriptor fd = OpenLockFile(folder.Get(), folderStat.st_uid, ExtractFileName(lockFile));
  if (!fd) {
    errorText = errno == ELOOP ? untrusted : std::strerror(errno);
    return ilFailed;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    errorText = std::strerror(errno);
    return ilFailed;
  }
  // The trust test of the other files, the mode left to the checks below: a
  // second name (a hard link) could be one that others may open.
  const auto ours = [&folderStat](const struct stat& st) {
    return DistrustReason(st, folderStat, 0).empty();
  };
  if (ours(st) && (st.st_mode & 077) != 0) {
    // Left by a killed copy of an older version, which wrote it 0644: others
    // may hold it open, so it is replaced, not locked.
    fd.Reset();
    if (::unlinkat(folder.Get(), ExtractFileName(lockFile).c_str(), 0) != 0 ||
        !(fd = OpenLockFile(folder.Get(), folderStat.st_uid, ExtractFileName(lockFile))) ||
        ::fstat(fd.Get(), &st) != 0) {
      errorText = std::strerror(errno);
      return ilFailed;
    }
  }
  if (!ours(st) || (st.st_mode & 077) != 0) {
    errorText = untrusted;
    return ilFailed;
  }
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      errorText = std::strerror(errno);
      return ilFailed;
    }
    holderPid = ReadPid(fd.Get());
    return ilHeldElsewhere;
  }
  WritePid(fd.Get());
  Fd = std::move(fd);
  return ilLocked;
}

}  // namespace platform
