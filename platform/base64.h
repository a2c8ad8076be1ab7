#pragma once
// Base64 (RFC 4648 alphabet, "=" padding).

#include <string>
#include <string_view>

namespace platform {

std::string Base64Encode(std::string_view data);

// Lenient decoding as clients send it: characters outside the alphabet (line
// breaks, blanks, stray "=") are skipped and missing "=" padding is supplied,
// so it never fails; a lone sixth bit group at the end carries no byte and is
// dropped.
std::string Base64DecodeLenient(std::string_view text);

}  // namespace platform
