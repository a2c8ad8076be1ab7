// This process's limits.

#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

TEST(OpenFileLimit, SoftIsRaisedToHard) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 2) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  rlimit lowered = before;
  lowered.rlim_cur = before.rlim_max - 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  EXPECT_EQ(platform::RaiseOpenFileLimit(), static_cast<uint64_t>(before.rlim_max));
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  // At the hard limit already: nothing changes.
  EXPECT_EQ(platform::RaiseOpenFileLimit(), static_cast<uint64_t>(before.rlim_max));
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
