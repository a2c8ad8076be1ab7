/*
 * Byte-wise ASCII helpers that never consult the locale; the trim functions return views into the
 * caller's text, so their results stay valid only as long as that text does.
 */
#include "platform/asciitext.h"

#include <charconv>

namespace platform {

namespace {
char Lower(char c) {
  // Bytes with the high bit set, as in UTF-8 sequences, lie outside A-Z and come back unchanged.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool IsTrimmed(char c) {
  // The unsigned cast keeps bytes from 0x80 up from reading as negative, so UTF-8 lead bytes are
  // never trimmed.
  return static_cast<unsigned char>(c) <= 0x20;
}
}  // namespace

std::string AsciiLowerCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = Lower(c);
  return result;
}

bool AsciiSameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view Trim(std::string_view text) {
  return TrimRight(TrimLeft(text));
}

int DecimalIntDef(std::string_view text, int def) {
  // from_chars takes a "-" but no "+"; one "+" is skipped first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return def;
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text stops from_chars early, so "12a" gives def; a value beyond the int range gives
  // result_out_of_range, so it also gives def.
  if (error != std::errc() || end != text.data() + text.size()) return def;
  return value;
}

std::string WithCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(start, end - start));
    out.append("\r\n");
    // A CR LF pair is consumed as one break: "a\r\nb" gives "a\r\nb\r\n", while "a\n\nb" keeps its
    // empty line as "a\r\n\r\nb\r\n".
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return out;
}

}  // namespace platform
