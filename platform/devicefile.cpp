/*
 * Opens an existing device path for writing, locks it with a non-blocking flock and makes a
 * terminal raw; only when every step succeeds does the new descriptor replace Fd. WriteAll pushes
 * bytes through that non-blocking descriptor and, whenever the device takes nothing, waits in poll
 * on both the device and the eventfd WakeFd against one deadline taken from TickCount. Interrupt
 * may run on another thread: it sets Interrupted and signals WakeFd, and WriteAll checks the flag
 * before each write. WriteNewFile creates a file that must not exist and removes it again when
 * writing or closing fails.
 */
#include "platform/devicefile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/datetime.h"
#include "platform/exceptions.h"

namespace platform {

namespace {

std::string ErrnoText(int err) {
  char buffer[256];
  // GNU strerror_r returns the text, not always in buffer.
  return strerror_r(err, buffer, sizeof buffer);
}

bool MakeRawTerminal(int fd, std::string& message) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    message = "cannot read the terminal settings: " + ErrnoText(errno);
    return false;
  }
  cfmakeraw(&tio);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    message = "cannot set the terminal to raw mode: " + ErrnoText(errno);
    return false;
  }
  return true;
}

}  // namespace

// When eventfd fails, WakeFd stays invalid; WriteAll then polls the device alone and sees
// Interrupted only once that poll returns.
TDeviceFile::TDeviceFile() : WakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TDeviceFile::~TDeviceFile() { Close(); }

TDeviceOpenResult TDeviceFile::OpenForWriting(const std::string& path, std::string& message) {
  Close();
  message.clear();
  // Without O_CREAT a missing path gives ENOENT. O_NONBLOCK makes a FIFO with no reader fail at
  // once with ENXIO, and makes later writes return EAGAIN, which WriteAll turns into a poll.
  int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    message = ErrnoText(err);
    if (err == ENOENT) return TDeviceOpenResult::dorNotFound;
    // ENXIO can also come from a device node with nothing behind it, so stat tells a FIFO apart;
    // anything else is a plain failure.
    if (err == ENXIO) {
      struct stat st {};
      if (stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        message = "no process reads the FIFO";
        return TDeviceOpenResult::dorNoReader;
      }
    }
    return TDeviceOpenResult::dorFailed;
  }
  // The owner closes fd on each early return below, so a busy lock or a failed raw mode leaves
  // nothing open and the previous Fd already closed.
  TFileDescriptor owner(fd);
  // LOCK_NB turns a lock held through any other open of the file, in this process or another, into
  // EWOULDBLOCK instead of a wait.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      message = "device is busy: another writer holds it";
      return TDeviceOpenResult::dorBusy;
    }
    message = "cannot lock the device: " + ErrnoText(err);
    return TDeviceOpenResult::dorFailed;
  }
  if (isatty(fd) && !MakeRawTerminal(fd, message)) return TDeviceOpenResult::dorFailed;
  Fd = std::move(owner);
  return TDeviceOpenResult::dorOpened;
}

TDeviceWriteResult TDeviceFile::WriteAll(std::string_view bytes, uint32_t timeoutMs) {
  TDeviceWriteResult result;
  if (!Fd.Valid()) {
    result.Error = "the device is not open";
    return result;
  }
  // One deadline for all waits: with timeoutMs 30000 and two stalls of 20 s each, the second poll
  // gets only the remaining 10 s and then times out.
  const uint64_t deadline = TickCount() + timeoutMs;
  while (result.Written < bytes.size()) {
    // WakeFd is never read back, so after one Interrupt each poll returns at once and this check
    // ends the loop.
    if (Interrupted.load()) {
      result.Error = "the write was interrupted";
      return result;
    }
    ssize_t n = write(Fd.Get(), bytes.data() + result.Written, bytes.size() - result.Written);
    if (n > 0) {
      result.Written += size_t(n);
      continue;
    }
    // A write of zero bytes falls through to the wait below, as EAGAIN does.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      result.Error = ErrnoText(errno);
      return result;
    }
    // The device takes no more for now: wait until it does, the time runs out
    // or Interrupt is called.
    uint64_t now = TickCount();
    if (now >= deadline) {
      result.Error = "timed out after " + std::to_string(timeoutMs) + " ms";
      return result;
    }
    pollfd fds[2] = {{Fd.Get(), POLLOUT, 0}, {WakeFd.Get(), POLLIN, 0}};
    // now is below the deadline here, so the timeout is positive; a poll ended by EINTR or by the
    // wake descriptor goes back to the loop and its checks.
    int rc = poll(fds, WakeFd.Valid() ? 2 : 1, int(deadline - now));
    if (rc < 0 && errno != EINTR) {
      result.Error = "waiting for the device failed: " + ErrnoText(errno);
      return result;
    }
    if (rc > 0 && (fds[0].revents & POLLNVAL)) {
      result.Error = "the device reported an error";
      return result;
    }
    if (rc > 0 && (fds[0].revents & POLLERR)) {
      // poll does not say what went wrong; one more write does (EPIPE for a
      // pipe whose reader left, EIO or ENODEV for a device that went away).
      // Only once, so that a device that keeps reporting cannot spin here.
      n = write(Fd.Get(), bytes.data() + result.Written, bytes.size() - result.Written);
      // errno is taken at once, before any other call can change it.
      const int err = n < 0 ? errno : 0;
      if (n > 0) result.Written += size_t(n);
      // That last write finished the data, so the loop ends with Complete set.
      if (result.Written == bytes.size()) break;
      const bool told = err != 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR;
      result.Error = told ? ErrnoText(err) : "the device reported an error";
      return result;
    }
  }
  result.Complete = true;
  return result;
}

void TDeviceFile::Close() {
  // Closing the descriptor also releases the flock.
  Fd.Reset();
}

// The flag is stored before the eventfd is signalled, so the woken writer finds it at its next
// check.
void TDeviceFile::Interrupt() {
  Interrupted.store(true);
  if (WakeFd.Valid()) {
    uint64_t one = 1;
    // A full counter already wakes the poll, so a failed write changes nothing.
    [[maybe_unused]] ssize_t n = write(WakeFd.Get(), &one, sizeof one);
  }
}

TNewFileResult WriteNewFile(const std::string& path, std::string_view content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) return TNewFileResult::nfExists;
    throw EOSError("Cannot create file \"" + path + "\": " + ErrnoText(err));
  }
  TFileDescriptor owner(fd);
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes no bytes is reported as ENOSPC.
      int err = n < 0 ? errno : ENOSPC;
      // The descriptor is closed before the half-written file is removed.
      owner.Reset();
      unlink(path.c_str());
      throw EOSError("Cannot write file \"" + path + "\": " + ErrnoText(err));
    }
    written += size_t(n);
  }
  // A failed close is treated like a failed write: the file is removed and the error raised.
  if (!owner.Reset()) {
    int err = errno;
    unlink(path.c_str());
    throw EOSError("Cannot write file \"" + path + "\": " + ErrnoText(err));
  }
  return TNewFileResult::nfCreated;
}

}  // namespace platform
