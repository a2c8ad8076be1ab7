#include "platform/filedescriptor.h"

#include <unistd.h>

namespace platform {

bool TFileDescriptor::Reset(int fd) noexcept {
  int old = Fd;
  Fd = fd;
  // A failed close still releases the descriptor on Linux; retrying could
  // close a number another thread has just been given.
  return old < 0 || ::close(old) == 0;
}

}  // namespace platform
