#pragma once
// Windows-1251 <-> UTF-8, through a table of our own (glibc's iconv refuses 0x98).

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Characters with no Windows-1251 form become "?".
std::string Utf8ToCp1251(std::string_view utf8);
// The same for text that must arrive unchanged (a signed document): false when
// the text is not valid UTF-8 or holds a character with no Windows-1251 form,
// with problem naming it ("character U+20BF at byte 12 has no Windows-1251
// form", "invalid UTF-8 at byte 3").
bool Utf8ToCp1251Exact(std::string_view utf8, std::string& cp1251, std::string& problem);
// The one unassigned byte (0x98) becomes U+FFFD.
std::string Cp1251ToUtf8(std::string_view cp1251);

// Text of a file that should hold UTF-8 but may have been saved in
// Windows-1251 (a configuration from a Windows till): every line that is not
// valid UTF-8 is taken as Windows-1251 and converted in place; valid lines and
// the line ends stay as they are. Lines end at CR LF, LF or a lone CR. Returns
// the numbers (from 1) of the lines converted, in order.
std::vector<int> Cp1251LinesToUtf8(std::string& text);

}  // namespace platform
