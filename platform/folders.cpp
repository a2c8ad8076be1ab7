#include "platform/folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/asciitext.h"
#include "platform/exceptions.h"
#include "platform/filedescriptor.h"
#include "platform/randombytes.h"
#include "platform/trustedfile.h"

extern char** environ;

namespace platform {

std::string GetEnvVar(const std::string& name) {
  if (name.empty()) return "";
  if (const char* exact = getenv(name.c_str())) return exact;
  for (char** env = environ; env && *env; ++env) {
    const char* entry = *env;
    const char* eq = strchr(entry, '=');
    if (!eq) continue;
    if (AsciiSameText(std::string_view(entry, eq - entry), name))
      return eq + 1;
  }
  return "";
}

std::string ExePath() {
  char buffer[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n <= 0) return "";
  return std::string(buffer, n);
}

std::string ExeFolder() {
  return ExtractFilePath(ExePath());
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool ForceDirectories(const std::string& path, mode_t mode) {
  std::string folder = ExcludeTrailingPathDelimiter(path);
  if (folder.empty()) return false;
  if (DirectoryExists(folder)) return true;
  auto slash = folder.rfind('/');
  if (slash != std::string::npos && slash > 0 && !ForceDirectories(folder.substr(0, slash), mode))
    return false;
  if (mkdir(folder.c_str(), mode) == 0) return true;
  return errno == EEXIST && DirectoryExists(folder);
}

std::string IncludeTrailingPathDelimiter(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path;
  return path + "/";
}

std::string ExcludeTrailingPathDelimiter(const std::string& path) {
  std::string result = path;
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  size_t start = 0;
  while (start < name.size() && name[start] == '/') ++start;
  return IncludeTrailingPathDelimiter(folder) + name.substr(start);
}

std::string ExtractFileName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExtractFilePath(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ext;
  return path.substr(0, dot) + ext;
}

bool ReadFileText(const std::string& path, std::string& content) {
  TFileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string result;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd.Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    result.append(buffer, n);
  }
  content = std::move(result);
  return true;
}

namespace {

std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " \"" + path + "\": " + std::strerror(errno);
}

// Removes a half-written file unless dismissed.
class TRemoveOnFailure {
 public:
  explicit TRemoveOnFailure(const std::string& path) : path_(path) {}
  ~TRemoveOnFailure() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  void Dismiss() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

void WriteExecutableFile(const std::string& path, const std::string& content) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) throw EOSError(ErrnoText("Cannot remove", path));
  TFileDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0750));
  if (!fd) throw EOSError(ErrnoText("Cannot create", path));
  TRemoveOnFailure remove(path);
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = write(fd.Get(), content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EOSError(ErrnoText("Cannot write", path));
    written += static_cast<size_t>(n);
  }
  // The mode given to open is cut by the umask; the trial run needs the
  // execute bit whatever the umask is.
  if (fchmod(fd.Get(), 0750) != 0 || fsync(fd.Get()) != 0) throw EOSError(ErrnoText("Cannot finish", path));
  remove.Dismiss();
}

bool DeleteFile(const std::string& path) {
  return unlink(path.c_str()) == 0;
}

bool MoveFile(const std::string& from, const std::string& to, mode_t mode) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  std::string content;
  if (!ReadFileText(from, content) || !WriteFileAtomic(to, content, mode)) return false;
  unlink(from.c_str());
  return true;
}

TFileDescriptor OpenLockedForAppend(const std::string& path, mode_t mode, bool& created) {
  created = true;
  struct stat folderStat {};
  std::string reason;
  const TFileDescriptor folder = OpenFolderOf(path, folderStat, reason);
  if (!folder) return TFileDescriptor();
  const std::string name = ExtractFileName(path);
  // Appending in both cases: a copy-and-truncate rotation must find the next
  // line at the file's new end, not at our old offset behind a hole.
  TFileDescriptor fd(
      openat(folder.Get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd && errno == EEXIST) {
    created = false;
    // Only a file to trust: never through a link, and a FIFO planted there
    // neither holds the open nor takes the lines.
    fd.Reset(openat(folder.Get(), name.c_str(),
                    O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (fd && (fstat(fd.Get(), &st) != 0 || !DistrustReason(st, folderStat).empty()))
      return TFileDescriptor();
  }
  if (!fd || flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return TFileDescriptor();
  if (!created) lseek(fd.Get(), 0, SEEK_END);
  return fd;
}

bool WriteAllBytes(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool StdOutIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

namespace {

// Tries for a free temporary name: names taken one after another are no
// accident, and the next is drawn at random, so a run of planted names ends
// here with EEXIST instead of going on for ever.
constexpr int kTemporaryNameTries = 16;

// A new file beside path, under a name of its own (path + ".tmp<PID>.<n>"),
// with the given mode from the start. Only ever created, never opened:
// whatever stands at a name already, a link planted to redirect the write
// included, is left alone and another name tried.
TFileDescriptor CreateTemporaryBeside(const std::string& path, mode_t mode, std::string& temp) {
  // Unique per call, so that two threads saving the same file never share a temporary.
  static std::atomic<unsigned> counter{0};
  unsigned number = counter++;
  for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
    temp = path + ".tmp" + std::to_string(getpid()) + "." + std::to_string(number);
    TFileDescriptor fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) {
      // The mode given to open is cut by the umask: set it whole.
      fchmod(fd.Get(), mode);
      return fd;
    }
    if (errno != EEXIST) return fd;
    if (!RandomBytes(&number, sizeof number)) number = counter++;
  }
  errno = EEXIST;
  return TFileDescriptor();
}

}  // namespace

bool WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode) {
  std::string temp;
  TFileDescriptor fd = CreateTemporaryBeside(path, mode, temp);
  if (!fd) return false;
  bool ok = WriteAllBytes(fd.Get(), content);
  if (ok && fsync(fd.Get()) != 0) ok = false;
  // A failed close may mean the content never reached the disk.
  if (!fd.Reset()) ok = false;
  if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    const int error = errno;
    unlink(temp.c_str());
    errno = error;
  }
  return ok;
}

}  // namespace platform
