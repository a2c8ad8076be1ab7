#include <gtest/gtest.h>

#include "platform/exceptions.h"

// Outside an anonymous namespace so that their names are in the dynamic symbol table.
DECLARE_EXCEPTION(ETestFailure, platform::Exception);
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

}  // namespace
