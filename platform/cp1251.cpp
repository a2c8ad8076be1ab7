/*
 * Converts between UTF-8 and Windows-1251 through one 128-entry table for the high bytes and a
 * reverse copy sorted at compile time for binary search. A strict UTF-8 reader turns each
 * ill-formed sequence into U+FFFD. The lenient encoder writes "?" for that and for any unmappable
 * character, while the exact encoder stops and names the problem. The line-wise repair decides for
 * each line whether its bytes are already UTF-8.
 */
#include "platform/cp1251.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "platform/json.h"

namespace platform {

namespace {

// U+FFFD serves both as the marker of the table's hole and as the result of broken UTF-8.
constexpr char32_t kUnassigned = 0xFFFD;

// Unicode of the bytes 0x80..0xFF; 0x98 has no character.
constexpr std::array<char32_t, 128> kHighHalf = {
    0x0402,      0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC,      0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    kUnassigned, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0,      0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401,      0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0,      0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451,      0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
    0x0410,      0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // C0
    0x0418,      0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // C8
    0x0420,      0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // D0
    0x0428,      0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // D8
    0x0430,      0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // E0
    0x0438,      0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // E8
    0x0440,      0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // F0
    0x0448,      0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // F8
};

using TReverseEntry = std::pair<char32_t, unsigned char>;

// The assigned high bytes sorted by code point, for the way back.
constexpr std::array<TReverseEntry, 127> MakeReverse() {
  // Pairs sort by code point first; the encoders' lower_bound depends on this order.
  std::array<TReverseEntry, 127> reverse{};
  size_t n = 0;
  for (size_t i = 0; i < kHighHalf.size(); ++i) {
    if (kHighHalf[i] != kUnassigned) reverse[n++] = {kHighHalf[i], static_cast<unsigned char>(0x80 + i)};
  }
  std::sort(reverse.begin(), reverse.end());
  return reverse;
}

constexpr std::array<TReverseEntry, 127> kReverse = MakeReverse();

void AppendUtf8(std::string& out, char32_t cp) {
  // Below 0x800 a code point takes two bytes; U+0410, for example, gives 0xD0 0x90.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // Every character of the table lies in the Basic Multilingual Plane.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads one character at text[pos], advancing pos. An ill-formed sequence
// gives kUnassigned and consumes its longest valid beginning (at least one
// byte), so that one broken character becomes one replacement.
char32_t NextCodePoint(std::string_view text, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos++);
  if (lead < 0x80) return lead;
  size_t length;
  char32_t cp;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // Leads 0xC0, 0xC1 and 0xF5-0xFF, and stray continuation bytes 0x80-0xBF, reach the final branch
  // and consume only themselves.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return kUnassigned;
  }
  // A missing or out-of-range continuation byte is not consumed, so the next call starts at it:
  // "\xE2\x82A" gives one U+FFFD for two bytes, then "A".
  for (size_t k = 1; k < length; ++k) {
    if (pos >= text.size()) return kUnassigned;
    unsigned char c = byte(pos);
    if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return kUnassigned;
    cp = (cp << 6) | (c & 0x3F);
    ++pos;
  }
  return cp;
}

}  // namespace

std::string Utf8ToCp1251(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp = NextCodePoint(utf8, pos);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
      continue;
    }
    // Searching for {cp, 0} lands on cp's entry if there is one, since every stored byte is at
    // least 0x80 and sorts after 0.
    auto it = std::lower_bound(kReverse.begin(), kReverse.end(), TReverseEntry{cp, 0});
    out += (it != kReverse.end() && it->first == cp) ? static_cast<char>(it->second) : '?';
  }
  return out;
}

bool Utf8ToCp1251Exact(std::string_view utf8, std::string& cp1251, std::string& problem) {
  std::string out;
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    size_t start = pos;
    char32_t cp = NextCodePoint(utf8, pos);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
      continue;
    }
    // The replacement character itself is valid input; only a broken
    // sequence yields it without its own three bytes.
    if (cp == kUnassigned && utf8.substr(start, pos - start) != "\xEF\xBF\xBD") {
      // start is the zero-based offset of the broken sequence's first byte.
      problem = "invalid UTF-8 at byte " + std::to_string(start);
      return false;
    }
    auto it = std::lower_bound(kReverse.begin(), kReverse.end(), TReverseEntry{cp, 0});
    if (it == kReverse.end() || it->first != cp) {
      char code[16];
      snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
      problem = std::string("character ") + code + " at byte " + std::to_string(start) + " has no Windows-1251 form";
      return false;
    }
    out += static_cast<char>(it->second);
  }
  // cp1251 is written only on success; on false the caller's string is left as it was.
  cp1251 = std::move(out);
  return true;
}

std::string Cp1251ToUtf8(std::string_view cp1251) {
  std::string out;
  out.reserve(cp1251.size() * 2);
  for (char c : cp1251) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // b - 0x80 indexes the table; 0x98 yields U+FFFD, which becomes three UTF-8 bytes.
      AppendUtf8(out, kHighHalf[b - 0x80]);
    }
  }
  return out;
}

std::vector<int> Cp1251LinesToUtf8(std::string& text) {
  std::vector<int> converted;
  // When the whole text is valid UTF-8, it is left untouched and the list is empty, so nothing is
  // copied.
  if (IsValidUtf8(text)) return converted;
  std::string out;
  out.reserve(text.size() * 2);
  const std::string_view all(text);
  size_t pos = 0;
  for (int number = 1; pos < all.size(); ++number) {
    size_t end = all.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = all.substr(pos, end - pos);
    if (IsValidUtf8(line)) {
      out.append(line);
    } else {
      out += Cp1251ToUtf8(line);
      converted.push_back(number);
    }
    size_t next = end;
    // CR LF is copied as one two-byte break; a final break ends the loop without counting a
    // further empty line.
    if (next < all.size())
      next += (all[next] == '\r' && next + 1 < all.size() && all[next + 1] == '\n') ? 2 : 1;
    out.append(all.substr(end, next - end));
    pos = next;
  }
  text = std::move(out);
  return converted;
}

}  // namespace platform
