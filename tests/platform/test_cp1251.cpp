/*
 * Tests the Windows-1251 conversions in both directions. They cover a lenient UTF-8 conversion
 * that turns what it cannot map or read into question marks, an exact one that reports the first
 * problem with its byte offset, and a per-line conversion for text that mixes both encodings.
 * glibc's iconv serves as an independent reference for the high bytes.
 */
#include "platform/cp1251.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

using platform::Cp1251ToUtf8;
using platform::Utf8ToCp1251;

namespace {

// glibc's own converter, as an independent reference for every byte it knows.
std::string IconvCp1251ToUtf8(unsigned char byte) {
  // Opens a converter on each call. An unavailable converter or a byte it cannot convert gives an
  // empty string, which the caller treats as having no reference.
  iconv_t cd = iconv_open("UTF-8", "CP1251");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "";
  char in[1] = {static_cast<char>(byte)};
  char out[8] = {};
  char* inPtr = in;
  char* outPtr = out;
  size_t inLeft = 1, outLeft = sizeof out;
  size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return "";
  return std::string(out, outPtr);
}

TEST(Cp1251, EveryAssignedHighByteRoundTrips) {
  int assigned = 0;
  for (int b = 0x80; b <= 0xFF; ++b) {
    // Skipped because this byte converts to the replacement character and cannot round-trip (see
    // the later test), leaving 127 of the 128 high bytes.
    if (b == 0x98) continue;
    std::string byte(1, static_cast<char>(b));
    std::string utf8 = Cp1251ToUtf8(byte);
    // Every other high byte must widen to a UTF-8 sequence of at least two bytes.
    EXPECT_GE(utf8.size(), 2u) << std::hex << b;
    EXPECT_EQ(Utf8ToCp1251(utf8), byte) << std::hex << b;
    std::string reference = IconvCp1251ToUtf8(static_cast<unsigned char>(b));
    if (!reference.empty()) {
      EXPECT_EQ(utf8, reference) << std::hex << b;
    }
    ++assigned;
  }
  EXPECT_EQ(assigned, 127);
}

TEST(Cp1251, CyrillicBothWays) {
  const std::string utf8 = "Привіт, Ґанок, ЁЇЄІ ґїєіё №€";
  const std::string cp1251 =
      "\xCF\xF0\xE8\xE2\xB3\xF2, \xA5\xE0\xED\xEE\xEA, \xA8\xAF\xAA\xB2 \xB4\xBF\xBA\xB3\xB8 \xB9\x88";
  EXPECT_EQ(Utf8ToCp1251(utf8), cp1251);
  EXPECT_EQ(Cp1251ToUtf8(cp1251), utf8);
}

TEST(Cp1251, AsciiAndZeroBytesPass) {
  // The explicit length keeps the embedded zero byte inside the string.
  const std::string ascii("a\0Z~\x7f\n", 6);
  EXPECT_EQ(Utf8ToCp1251(ascii), ascii);
  EXPECT_EQ(Cp1251ToUtf8(ascii), ascii);
}

TEST(Cp1251, UnassignedByteBecomesReplacementCharacter) {
  EXPECT_EQ(Cp1251ToUtf8("a\x98z"), "a\xEF\xBF\xBDz");
  // The replacement character has no Windows-1251 form, so it becomes "?" like any unmapped
  // character.
  EXPECT_EQ(Utf8ToCp1251("a\xEF\xBF\xBDz"), "a?z");
}

TEST(Cp1251, UnmappedAndBrokenInputBecomesQuestionMarks) {
  struct TCase {
    const char* name;
    std::string utf8;
    std::string expected;
  };
  // A sequence cut short by a non-continuation byte or by the end gives one "?", and the next byte
  // is read afresh. Overlong forms, surrogates and code points above U+10FFFF give one "?" per
  // byte. A valid but unmapped character, such as the four-byte emoji, gives a single "?".
  const std::vector<TCase> cases = {
      {"latin with accent", "caf\xC3\xA9", "caf?"},
      {"greek", "\xCE\xB1-\xCE\xB2", "?-?"},
      {"emoji", "x\xF0\x9F\x98\x80y", "x?y"},
      {"chinese", "\xE4\xB8\xAD", "?"},
      {"lone continuation bytes",
       "a\x80\xBF"
       "b",
       "a??b"},
      {"truncated sequence",
       "\xE2\x82"
       "A",
       "?A"},
      {"truncated at end", "\xD0", "?"},
      {"overlong slash", "\xC0\xAF", "??"},
      {"overlong three-byte", "\xE0\x80\xAF", "???"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"invalid lead bytes", "\xF8\xFF", "??"},
      {"broken then Cyrillic", "\xD0\xD0\x96", "?\xC6"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Utf8ToCp1251(c.utf8), c.expected) << c.name;
  }
}

}  // namespace

TEST(Cp1251, ExactConversionRefusesWhatItCannotKeep) {
  struct TCase {
    std::string Utf8;
    bool Ok;
    std::string Result;  // the Windows-1251 text, or the problem
  };
  // The reported offset is that of the sequence's first byte: after "a", U+20BF starts at byte 1.
  const std::vector<TCase> cases = {
      {"Чек №5 – ґ", true, "\xD7\xE5\xEA \xB9\x35 \x96 \xB4"},
      {"", true, ""},
      {"a\xE2\x82\xBF", false, "character U+20BF at byte 1 has no Windows-1251 form"},  // bitcoin sign
      {"\xEF\xBF\xBD", false, "character U+FFFD at byte 0 has no Windows-1251 form"},
      {"ab\xC3", false, "invalid UTF-8 at byte 2"},
      {"\xC0\xAF", false, "invalid UTF-8 at byte 0"},  // overlong
  };
  for (const auto& c : cases) {
    // out starts with known text, so a failed conversion can be shown to leave it unchanged.
    std::string out = "untouched", problem;
    bool ok = platform::Utf8ToCp1251Exact(c.Utf8, out, problem);
    EXPECT_EQ(ok, c.Ok) << c.Result;
    EXPECT_EQ(ok ? out : problem, c.Result);
    if (!ok) {
      EXPECT_EQ(out, "untouched");
    }
  }
}

// A file saved in Windows-1251 on one line and in UTF-8 on the others: only the
// line that is not UTF-8 is converted, and every line end stays as it was.
TEST(Cp1251, LinesThatAreNotUtf8AreConverted) {
  struct TCase {
    const char* name;
    std::string text, converted;
    std::vector<int> lines;
  };
  const std::vector<TCase> cases = {
      {"all UTF-8", "a: Весы\r\nb: 1\n", "a: Весы\r\nb: 1\n", {}},
      {"one line of each",
       "a: Весы\r\nname: Rec\xFF\xFEipts\r\nc: \xC2\xE5\xF1\xFB",
       "a: Весы\r\nname: Recяюipts\r\nc: Весы",
       {2, 3}},
      {"lone CR and LF ends", "\xC0\rx\n\n\xE0\n", "А\rx\n\nа\n", {1, 4}},
      {"CR LF counts once", "x\r\n\r\n\xCF", "x\r\n\r\nП", {3}},
  };
  for (const TCase& c : cases) {
    std::string text = c.text;
    // The return value lists the converted lines, and the text itself is changed in place.
    EXPECT_EQ(platform::Cp1251LinesToUtf8(text), c.lines) << c.name;
    EXPECT_EQ(text, c.converted) << c.name;
  }
}
