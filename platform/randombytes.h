#pragma once
// Bytes from the kernel's random generator, for secrets such as access tokens.

#include <cstddef>

namespace platform {

// Fills the buffer; false (with errno set) when the generator fails.
bool RandomBytes(void* buffer, size_t size);

}  // namespace platform
