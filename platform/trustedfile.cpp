#include "platform/trustedfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/folders.h"
#include "platform/format.h"

namespace platform {

namespace {

// Never through a link at the name, and a FIFO planted there does not hold
// the open.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

[[noreturn]] void RaiseCannotOpen(const std::string& path) {
  throw EOSError("Cannot open file \"" + path + "\". " + std::strerror(errno));
}

// The folder of a file there (folder empty when the file or its folder
// cannot be reached: errno tells why), tested by the name, so that a file
// this user may not even open is told for what it is. Raises EUntrustedFile.
TFileDescriptor TestByName(const std::string& path, struct stat& folderStat) {
  std::string reason;
  TFileDescriptor folder = OpenFolderOf(path, folderStat, reason);
  if (!folder && errno == ELOOP) throw EUntrustedFile(path, reason);
  struct stat st {};
  if (!folder || ::fstatat(folder.Get(), ExtractFileName(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    folder.Reset();
    errno = error;
    return TFileDescriptor();
  }
  reason = DistrustReason(st, folderStat);
  if (!reason.empty()) throw EUntrustedFile(path, reason);
  return folder;
}

// The file opened for reading once it has passed the test; tested again once
// open, as what is at the name may have been swapped meanwhile.
TFileDescriptor OpenTrusted(const std::string& path) {
  struct stat folderStat {};
  const TFileDescriptor folder = TestByName(path, folderStat);
  if (!folder) RaiseCannotOpen(path);
  TFileDescriptor fd(::openat(folder.Get(), ExtractFileName(path).c_str(), kReadFlags));
  if (!fd && errno == ELOOP) throw EUntrustedFile(path, "it is a symbolic link");
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0) RaiseCannotOpen(path);
  const std::string reason = DistrustReason(st, folderStat);
  if (!reason.empty()) throw EUntrustedFile(path, reason);
  return fd;
}

std::string UntrustedText(const std::string& kind, const std::string& path, const std::string& reason) {
  return Format("%s \"%s\" is not one to trust (%s)", {kind, path, reason});
}

}  // namespace

EUntrustedFile::EUntrustedFile(const std::string& path, const std::string& reason)
    : Exception(UntrustedText("File", path, reason)), path_(path), reason_(reason) {}

std::string EUntrustedFile::Text(const std::string& kind) const {
  return UntrustedText(kind, path_, reason_);
}

std::string DistrustReason(const struct stat& file, const struct stat& folder, mode_t forbidden) {
  if (S_ISLNK(file.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(file.st_mode)) return "it is not a regular file";
  if (file.st_uid != ::geteuid() && file.st_uid != folder.st_uid)
    return "it belongs to neither this user nor the folder's owner";
  if (file.st_nlink != 1) return Format("it has %d links", {file.st_nlink});
  if ((file.st_mode & forbidden) != 0) return "its group or others may write to it";
  return "";
}

TFileDescriptor OpenFolderOf(const std::string& path, struct stat& folder, std::string& reason) {
  const std::string folderPath = ExcludeTrailingPathDelimiter(ExtractFilePath(path));
  TFileDescriptor fd(
      ::open(folderPath.empty() ? "." : folderPath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd && ::fstat(fd.Get(), &folder) == 0) return fd;
  const int error = errno;
  struct stat st {};
  // O_NOFOLLOW with O_DIRECTORY answers a link with ENOTDIR.
  if (error == ENOTDIR && ::lstat(folderPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    reason = "its folder is a symbolic link";
    errno = ELOOP;
  } else {
    reason = std::strerror(error);
    errno = error;
  }
  return TFileDescriptor();
}

std::string ReadTrustedFile(const std::string& path) {
  TFileDescriptor fd = OpenTrusted(path);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseCannotOpen(path);
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

void CheckTrustedFile(const std::string& path) {
  struct stat folderStat {};
  TestByName(path, folderStat);
}

}  // namespace platform
