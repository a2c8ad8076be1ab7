#pragma once
// ASCII-only text helpers for words that select behaviour (device types,
// subtypes, command names, header names): letter case changes only A-Z and
// a-z, and trimming removes only bytes up to 0x20, so UTF-8 text passes
// through unchanged.

#include <string>
#include <string_view>

namespace platform {

std::string AsciiLowerCase(std::string_view text);
// Equal when they differ at most in the letter case of ASCII letters.
bool AsciiSameText(std::string_view a, std::string_view b);

// Without the blanks and control bytes (0x00-0x20) at the start, the end or both.
std::string_view TrimLeft(std::string_view text);
std::string_view TrimRight(std::string_view text);
std::string_view Trim(std::string_view text);

}  // namespace platform
