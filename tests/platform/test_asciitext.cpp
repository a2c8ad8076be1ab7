/*
 * Checks the ASCII-only text helpers. Trimming drops bytes up to 0x20 at either end and keeps
 * UTF-8 bytes, and case folding and comparison touch only ASCII letters.
 */
#include "platform/asciitext.h"

#include <gtest/gtest.h>

#include <string>

using namespace platform;

namespace {

TEST(AsciiText, TrimRemovesBlanksAndControlBytesOnly) {
  struct TCase {
    std::string Text, Left, Right, Both;
  };
  // Control bytes inside the text stay; only those at a trimmed end go.
  const TCase cases[] = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {"\x01" "a b\x1f ", "a b\x1f ", "\x01" "a b", "a b"},
      // UTF-8 bytes are above 0x20 and stay, a no-break space among them.
      {" \xC2\xA0x\xC2\xA0 ", "\xC2\xA0x\xC2\xA0 ", " \xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimLeft(c.Text), c.Left) << c.Text;
    EXPECT_EQ(TrimRight(c.Text), c.Right) << c.Text;
    EXPECT_EQ(Trim(c.Text), c.Both) << c.Text;
  }
}

TEST(AsciiText, LetterCaseOfAsciiLettersOnly) {
  EXPECT_TRUE(AsciiSameText("Content-Type", "content-TYPE"));
  // Texts of different lengths never match, even when one is a prefix of the other.
  EXPECT_FALSE(AsciiSameText("abc", "abcd"));
  EXPECT_FALSE(AsciiSameText("\xD0\x90", "\xD0\xB0"));  // Cyrillic А and а differ
  EXPECT_EQ(AsciiLowerCase("UK-UA \xD0\x90"), "uk-ua \xD0\x90");
}

}  // namespace
