#pragma once
// One running copy of a service per configuration: an exclusive lock on the
// pair (service, configuration folder), held while the owner lives. The
// kernel drops it when the process ends, however it ends, so a killed copy
// leaves nothing behind.
//
// The lock is a name in the abstract socket namespace made of the service's
// name and the folder's device and inode, bound by a socket the holder keeps
// open: a service user that may not create files in the folder still takes
// it, an atomic rewrite of a file inside does not lose it, and the two
// services, whose configurations share one folder under ProgramData, do not
// lock each other out (a lock on the folder itself would). The holder's
// process id goes to a small file beside the configuration when that can be
// written, so that a copy refused can name the one that runs.

#include <string>

#include "platform/filedescriptor.h"

namespace platform {

enum TInstanceLockResult { ilLocked, ilHeldElsewhere, ilFailed };

class TInstanceLock {
 public:
  TInstanceLock() = default;
  // Removes the process id file it wrote, then releases the lock.
  ~TInstanceLock();
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;

  // Locks the folder for the service without waiting. ilLocked: held from
  // now on, and this process's id written to pidFile (when it can be).
  // ilHeldElsewhere: another owner holds it; holderPid is the id read from
  // pidFile, 0 when none can be read. ilFailed: the folder cannot be opened
  // or the lock taken; errorText says why.
  TInstanceLockResult Acquire(const std::string& service, const std::string& folder, const std::string& pidFile,
                              int& holderPid, std::string& errorText);
  bool Held() const { return Fd.Valid(); }

 private:
  TFileDescriptor Fd;
  std::string WrittenPidFile;  // "" when none was written
};

}  // namespace platform
