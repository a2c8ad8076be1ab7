/*
 * Checks Format's printf-like placeholders over a braced list of mixed arguments, that a
 * mismatched, missing or unknown placeholder raises EConvertError with its usual text, and that
 * the decimal separator setting changes %f output.
 */
#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "platform/format.h"

using platform::Format;

namespace {

struct TFormatCase {
  std::string expected;
  std::string actual;
};

TEST(Format, Placeholders) {
  const std::vector<TFormatCase> cases = {
      {"Starting tervik version 1.0.0.0",
       Format("Starting %s version %s", {"tervik", std::string("1.0.0.0")})},
      {"-42 42 FF", Format("%d %u %x", {-42, 42u, 255})},
      {"1.50", Format("%f", {1.5})},
      {"3.142", Format("%.3f", {3.14159})},
      {"12.35", Format("%1.2f", {12.345001})},
      {"100%", Format("%d%%", {100})},
      {"[  ab][ab  ]", Format("[%4s][%-4s]", {"ab", "ab"})},
      {"007", Format("%.3d", {7})},
      {"9223372036854775807", Format("%d", {INT64_MAX})},
      {"FFFFFFFF", Format("%x", {-1})},
      {"no placeholders", Format("no placeholders", {})},
      {"extra ignored", Format("extra %s", {"ignored", 5})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.actual);
}

TEST(Format, MismatchRaisesConvertError) {
  const std::vector<std::function<void()>> bad = {
      [] { Format("%d", {"text"}); }, [] { Format("%s", {5}); }, [] { Format("%s %s", {"one"}); },
      [] { Format("%f", {5}); },      [] { Format("%q", {5}); }, [] { Format("trailing %", {}); },
  };
  for (const auto& call : bad) {
    try {
      call();
      ADD_FAILURE() << "no error raised";
    } catch (const platform::EConvertError& e) {
      EXPECT_STREQ("EConvertError", e.ClassName());
      EXPECT_NE(std::string(e.what()).find("invalid or incompatible with argument"), std::string::npos);
    }
  }
}

TEST(Format, DecimalSeparatorIsApplied) {
  platform::SetFormatDecimalSeparator(',');
  EXPECT_EQ("1,25", Format("%1.2f", {1.25}));
  // The separator is global state, so it is set back to '.' to leave later tests unaffected.
  platform::SetFormatDecimalSeparator('.');
  EXPECT_EQ("1.25", Format("%1.2f", {1.25}));
}

}  // namespace
