// This process's limits.

#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "common/filelimit.h"

namespace {

TEST(OpenFileLimit, SoftIsRaisedToHard) {
  TLoweredFileLimit limit;
  // A raise only shows anything when the soft limit sits below the hard one, so the test is
  // skipped otherwise.
  if (!limit.Lowered) GTEST_SKIP() << "the soft limit cannot be set below the hard one";
  const rlimit before = limit.Before;

  // RaiseOpenFileLimit returns the new soft limit, which must equal the hard limit recorded before
  // the call; getrlimit then confirms the kernel kept it.
  EXPECT_EQ(platform::RaiseOpenFileLimit(), static_cast<uint64_t>(before.rlim_max));
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  // At the hard limit already: nothing changes.
  EXPECT_EQ(platform::RaiseOpenFileLimit(), static_cast<uint64_t>(before.rlim_max));
}

}  // namespace
