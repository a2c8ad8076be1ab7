/*
 * Fills the buffer with getrandom, looping because one call may return fewer bytes than asked, and
 * retrying after a signal interrupts it.
 */
#include "platform/randombytes.h"

#include <sys/random.h>

#include <cerrno>

namespace platform {

bool RandomBytes(void* buffer, size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(bytes + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platform
