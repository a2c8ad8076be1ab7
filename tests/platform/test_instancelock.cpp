// The lock on a service's configuration folder: one holder per service and
// folder, the holder's process id beside it, released with its owner.

#include "platform/instancelock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/files.h"
#include "platform/folders.h"

namespace {

TEST(InstanceLock, OneHolderAtATime) {
  TTempDir folder;
  const std::string pidFile = folder.File("svc.pid");
  const std::string pid = std::to_string(getpid());
  int holder = -1;
  std::string error;
  {
    platform::TInstanceLock first;
    ASSERT_EQ(first.Acquire("svc", folder.Path(), pidFile, holder, error), platform::ilLocked) << error;
    EXPECT_TRUE(first.Held());
    std::string text;
    ASSERT_TRUE(platform::ReadFileText(pidFile, text));
    EXPECT_EQ(text, pid + "\n");

    // A file of the folder replaced atomically (a configuration saved) keeps
    // the lock: it names the folder, not a file in it.
    ASSERT_TRUE(platform::WriteFileAtomic(folder.File("svc.yaml"), "main:\n"));
    platform::TInstanceLock second;
    EXPECT_EQ(second.Acquire("svc", folder.Path() + "/", pidFile, holder, error), platform::ilHeldElsewhere);
    EXPECT_EQ(holder, getpid());
    EXPECT_FALSE(second.Held());

    // An id that cannot be read is not made up.
    ASSERT_TRUE(platform::WriteFileAtomic(pidFile, "nonsense\n"));
    EXPECT_EQ(second.Acquire("svc", folder.Path(), pidFile, holder, error), platform::ilHeldElsewhere);
    EXPECT_EQ(holder, 0);
  }
  EXPECT_FALSE(platform::FileExists(pidFile));  // removed with its lock
  platform::TInstanceLock next;
  EXPECT_EQ(next.Acquire("svc", folder.Path(), pidFile, holder, error), platform::ilLocked) << error;
}

// Both services keep their configurations in one folder under ProgramData:
// each holds its own lock there, and each still keeps out a second copy of
// itself.
TEST(InstanceLock, TwoServicesShareAFolder) {
  TTempDir folder;
  int holder = -1;
  std::string error;
  platform::TInstanceLock molvan, tervik, secondTervik;
  ASSERT_EQ(molvan.Acquire("molvan", folder.Path(), folder.File("molvan.pid"), holder, error),
            platform::ilLocked)
      << error;
  EXPECT_EQ(tervik.Acquire("tervik", folder.Path(), folder.File("tervik.pid"), holder, error),
            platform::ilLocked)
      << error;
  EXPECT_EQ(secondTervik.Acquire("tervik", folder.Path(), folder.File("tervik.pid"), holder, error),
            platform::ilHeldElsewhere);
  EXPECT_EQ(holder, getpid());
}

TEST(InstanceLock, AFolderThatCannotBeOpenedIsAFailure) {
  TTempDir folder;
  ASSERT_TRUE(platform::WriteFileAtomic(folder.File("file"), "x"));
  int holder = -1;
  std::string error;
  platform::TInstanceLock lock;
  EXPECT_EQ(lock.Acquire("svc", folder.File("missing"), folder.File("missing/svc.pid"), holder, error),
            platform::ilFailed);
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_EQ(lock.Acquire("svc", folder.File("file"), folder.File("svc.pid"), holder, error), platform::ilFailed);
  EXPECT_EQ(error, "Not a directory");
  EXPECT_FALSE(lock.Held());
}

}  // namespace
