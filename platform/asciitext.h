#pragma once
// ASCII-only letter case for words that select behaviour (device types,
// subtypes, command names): bytes outside A-Z and a-z are left alone, so
// UTF-8 text passes through unchanged.

#include <string>
#include <string_view>

namespace platform {

std::string AsciiLowerCase(std::string_view text);
// Equal when they differ at most in the letter case of ASCII letters.
bool AsciiSameText(std::string_view a, std::string_view b);

}  // namespace platform
