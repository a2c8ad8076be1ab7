/*
 * Checks TFileDescriptor ownership: a move leaves the source invalid, the descriptor stays open
 * while an owner holds it and closes when the last owner leaves scope, Reset closes the old
 * descriptor, and Release hands one over without closing it.
 */
#include "platform/filedescriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace {

// F_GETFD fails with EBADF on a closed descriptor, which makes this an open-or-closed probe.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptor, ClosesOnceWhenTheLastOwnerEnds) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The write end is closed at once so that only the read end's lifetime is followed.
  close(fds[1]);
  {
    platform::TFileDescriptor first(fds[0]);
    platform::TFileDescriptor second(std::move(first));
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(second.Get(), fds[0]);
    platform::TFileDescriptor third;
    third = std::move(second);
    EXPECT_TRUE(IsOpen(fds[0]));
  }
  EXPECT_FALSE(IsOpen(fds[0]));
}

TEST(FileDescriptor, ResetClosesTheOldAndReleaseHandsOver) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  platform::TFileDescriptor owner(fds[0]);
  owner.Reset(fds[1]);
  EXPECT_FALSE(IsOpen(fds[0]));
  int released = owner.Release();
  EXPECT_EQ(released, fds[1]);
  EXPECT_FALSE(owner.Valid());
  EXPECT_TRUE(IsOpen(fds[1]));
  close(released);
}

}  // namespace
