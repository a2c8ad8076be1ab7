#pragma once
// Output devices named by a path (a USB printer port, a serial port, a FIFO or
// a plain file) and the new files a text printer writes.
//
// A device is opened for writing only when its path already exists: nothing is
// created and nothing is truncated. It is held exclusively (an advisory
// flock), so a second writer, in this process or another, is told the device
// is busy instead of interleaving its bytes. A FIFO without a reader fails at
// once rather than waiting for one. A terminal is switched to raw mode, since
// the line discipline would otherwise turn LF into CR LF inside image data.
//
// A failure names the system's reason: a device that reports an error while
// a write waits for it is written once more to learn it ("Broken pipe" for a
// FIFO whose reader left).
//
// Writes never block for ever: each waits in poll, at most the given time in
// all, and Interrupt (from any thread) ends a wait at once, so a stalled
// printer cannot hold up a stop.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/filedescriptor.h"

namespace platform {

enum class TDeviceOpenResult {
  dorOpened,
  dorNotFound,  // the path does not exist (it is not created)
  dorBusy,      // another writer holds the device
  dorNoReader,  // a FIFO that no process reads
  dorFailed,    // any other failure; see the message
};

struct TDeviceWriteResult {
  size_t Written = 0;  // bytes that reached the device
  bool Complete = false;
  std::string Error;  // the reason when not complete
};

constexpr uint32_t kDeviceWriteTimeoutMs = 30000;

class TDeviceFile {
 public:
  TDeviceFile();
  ~TDeviceFile();
  TDeviceFile(const TDeviceFile&) = delete;
  TDeviceFile& operator=(const TDeviceFile&) = delete;

  // Opens the device; on failure message holds the reason ("device is busy",
  // the system's text). A file already open is closed first.
  TDeviceOpenResult OpenForWriting(const std::string& path, std::string& message);
  bool IsOpen() const { return Fd.Valid(); }
  // Writes all bytes, waiting in total at most timeoutMs for the device to
  // take them.
  TDeviceWriteResult WriteAll(std::string_view bytes, uint32_t timeoutMs = kDeviceWriteTimeoutMs);
  // Releases the lock and the descriptor.
  void Close();
  // Thread-safe: ends a running WriteAll and makes later ones fail at once.
  void Interrupt();

 private:
  TFileDescriptor Fd;
  TFileDescriptor WakeFd;  // an eventfd that Interrupt signals
  std::atomic<bool> Interrupted{false};
};

enum class TNewFileResult { nfCreated, nfExists };

// Creates a new file that must not exist yet (a symbolic link in its place
// counts as existing and is not followed) and writes content to it. Raises
// EOSError when the file cannot be created or written; a partly written file
// is removed again.
TNewFileResult WriteNewFile(const std::string& path, std::string_view content, mode_t mode = 0640);

}  // namespace platform
