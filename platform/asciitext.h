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

// The whole text as a signed 32-bit decimal number: an optional "+" or "-",
// then digits only; anything else (also "" or a number out of range) gives def.
int DecimalIntDef(std::string_view text, int def);

// Every line (split at CR LF, CR or LF) followed by CR LF; a final line break
// does not start another line.
std::string WithCrLf(std::string_view text);

}  // namespace platform
