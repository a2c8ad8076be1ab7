#pragma once
// Message digests.

#include <string>
#include <string_view>

namespace platform {

// The MD5 digest as 32 lower-case hex digits. Raises EOSError when the
// crypto library cannot compute it.
std::string Md5Hex(std::string_view content);

}  // namespace platform
