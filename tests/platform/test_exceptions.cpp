/*
 * Checks that a platform::Exception records its class name, message, raise address and stack
 * frames, that a standard exception yields its bare type name, and how FrameText and
 * LogAddressText turn backtrace lines and addresses into log text.
 */
#include <gtest/gtest.h>

#include "platform/exceptions.h"

// Outside an anonymous namespace so that their names are in the dynamic symbol table.
DECLARE_EXCEPTION(ETestFailure, platform::Exception);
// noinline keeps RaiseIt as a frame of its own, so its name can be the innermost frame the test
// looks for.
__attribute__((noinline)) void RaiseIt() {
  throw ETestFailure("it broke");
}

namespace {

TEST(Exception, CarriesClassNameAddressAndFrames) {
  try {
    RaiseIt();
    FAIL();
  } catch (const platform::Exception& e) {
    EXPECT_STREQ("ETestFailure", e.ClassName());
    EXPECT_EQ("ETestFailure", platform::ExceptionClassName(e));
    EXPECT_EQ("it broke", e.Message());
    EXPECT_NE(nullptr, e.RaiseAddress());
    ASSERT_FALSE(e.StackFrames().empty());
    // The innermost frame is the function that raised.
    EXPECT_NE(e.StackFrames().front().find("RaiseIt"), std::string::npos) << e.StackFrames().front();
  }
}

TEST(Exception, ForeignExceptionsGetTheirTypeNameWithoutNamespace) {
  std::out_of_range error("x");
  EXPECT_EQ("out_of_range", platform::ExceptionClassName(error));
  EXPECT_EQ(18u, platform::AddressText(reinterpret_cast<void*>(0x1234)).size());
}

TEST(Exception, FramesAsTheLogsPrintThem) {
  const struct {
    std::string Frame, Text;
  } cases[] = {
      {"/opt/norvel/tervik(_Z7RaiseItv+0x1f) [0x000055d0c0de1234]", "  $000055D0C0DE1234 RaiseIt()+0x1f (tervik)"},
      {"/lib/libc.so.6(+0x29d90) [0x7f0000029d90]", "  $00007F0000029D90 (libc.so.6)"},
      {"[0x0000000000001234]", "  $0000000000001234"},
      {"no address here", "no address here"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::FrameText(c.Frame), c.Text) << c.Frame;
  EXPECT_EQ("  $0000000000001234", platform::LogAddressText(reinterpret_cast<void*>(0x1234)));
}

}  // namespace
