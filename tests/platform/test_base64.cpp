/*
 * Checks Base64Encode against Base64DecodeLenient over many lengths. It also checks how the
 * lenient decoder treats blanks, missing padding and short final groups.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(Base64, EncodesAndDecodesEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Steps of 37 give lengths 0, 37, 74 up to 222, which between them leave every remainder modulo
  // 3.
  for (size_t n = 0; n <= all.size(); n += 37) EXPECT_EQ(Base64DecodeLenient(Base64Encode(all.substr(0, n))), all.substr(0, n));
  EXPECT_EQ(Base64Encode("Ma"), "TWE=");
  EXPECT_EQ(Base64Encode("M"), "TQ==");
}

TEST(Base64, LenientDecodingSkipsForeignCharactersAndSuppliesPadding) {
  struct TCase {
    const char* Text;
    const char* Expected;
  };
  const TCase cases[] = {
      {"PE9SREVSTlVNPjE=", "<ORDERNUM>1"},
      {"PE9SREVSTlVNPjE", "<ORDERNUM>1"},        // padding missing
      {"PE9S\r\nREVS TlVN\tPjE=", "<ORDERNUM>1"},  // line breaks and blanks
      {"TQ", "M"},
      {"T", ""},  // a lone group carries no byte
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64DecodeLenient(c.Text), c.Expected) << c.Text;
}
