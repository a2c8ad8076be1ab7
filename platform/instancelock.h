#pragma once
// One running copy of a service per configuration: an exclusive flock on the
// service's own lock file beside its configuration ("molvan.pid", so that the
// two services, whose configurations share one folder under ProgramData, do
// not lock each other out), held while the owner lives. The kernel drops it
// when the process ends, however it ends, so a killed copy leaves nothing
// behind.
//
// Whoever can open a file can hold its lock, read-only descriptors included,
// so the file is taken as the lock only when it is a regular file with mode
// 0600 and one name, of this user or of the folder's owner (who controls the
// configuration anyway): no one else can open it. Such a file that others
// may open (an older version wrote it 0644) is replaced by a new one. Anything
// else at that name (a link, a FIFO, a device, a file of another user) is
// neither locked, read, written nor removed. A file that root
// creates goes to the folder's owner, so that the service user's copy and a
// copy started by hand as root keep each other out. The holder writes its
// process id into the file, so that a copy refused can name the one that
// runs. The file is never removed or renamed: the next copy would lock a new
// file beside a holder of the old one.

#include <string>

#include "platform/filedescriptor.h"

namespace platform {

enum TInstanceLockResult { ilLocked, ilHeldElsewhere, ilFailed };

class TInstanceLock {
 public:
  TInstanceLock() = default;
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;

  // Locks the file (created with mode 0600 when missing) without waiting.
  // ilLocked: held from now on, with this process's id written into it.
  // ilHeldElsewhere: another owner holds it; holderPid is the id read from
  // it, 0 when none can be read. ilFailed: the file cannot be opened for
  // writing, is not one to trust, or cannot be locked; errorText says why.
  TInstanceLockResult Acquire(const std::string& lockFile, int& holderPid, std::string& errorText);
  bool Held() const { return Fd.Valid(); }

 private:
  TFileDescriptor Fd;
};

}  // namespace platform
