#pragma once
// Windows-1251 <-> UTF-8, through a table of our own (glibc's iconv refuses 0x98).

#include <string>
#include <string_view>

namespace platform {

// Characters with no Windows-1251 form become "?".
std::string Utf8ToCp1251(std::string_view utf8);
// The one unassigned byte (0x98) becomes U+FFFD.
std::string Cp1251ToUtf8(std::string_view cp1251);

}  // namespace platform
