// The lock of one service on its configuration: an exclusive flock on the
// service's own file beside the configuration, with the holder's process id
// in it, released with its owner and never removed. Only a file that no other
// user can open is taken for the lock; nothing else found at its name is
// locked, read, written or removed.

#include "platform/instancelock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/files.h"
#include "platform/folders.h"

namespace {

struct stat LinkStat(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// Rewrites the file in place, as whoever can open it could.
void Overwrite(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

const passwd* Nobody() {
  return geteuid() == 0 ? getpwnam("nobody") : nullptr;
}

TEST(InstanceLock, OneHolderAtATimeAndTheFileStays) {
  TTempDir folder;
  const std::string lockFile = folder.File("svc.pid");
  const std::string pid = std::to_string(getpid());
  int holder = -1;
  std::string error;
  {
    platform::TInstanceLock first;
    ASSERT_EQ(first.Acquire(lockFile, holder, error), platform::ilLocked) << error;
    EXPECT_TRUE(first.Held());
    EXPECT_EQ(FileText(lockFile), pid + "\n");
    EXPECT_EQ(LinkStat(lockFile).st_mode & 07777, 0600u);

    // A file of the folder replaced atomically (a configuration saved) keeps
    // the lock.
    ASSERT_TRUE(platform::WriteFileAtomic(folder.File("svc.yaml"), "main:\n"));
    platform::TInstanceLock second;
    EXPECT_EQ(second.Acquire(folder.Path() + "//svc.pid", holder, error), platform::ilHeldElsewhere);
    EXPECT_EQ(holder, getpid());
    EXPECT_FALSE(second.Held());

    // An id that cannot be read is not made up, and the copy refused writes
    // nothing.
    for (const std::string text : {"nonsense\n", "", "12345678901234567890\n", "0\n", "-5\n", "77x\n"}) {
      Overwrite(lockFile, text);
      EXPECT_EQ(second.Acquire(lockFile, holder, error), platform::ilHeldElsewhere) << text;
      EXPECT_EQ(holder, 0) << text;
      EXPECT_EQ(FileText(lockFile), text);
    }

    // Only the start of the file is read: a file grown to 1 GiB still gives
    // the id at once.
    Overwrite(lockFile, pid + "\n");
    ASSERT_EQ(truncate(lockFile.c_str(), 1 << 30), 0);
    EXPECT_EQ(second.Acquire(lockFile, holder, error), platform::ilHeldElsewhere);
    EXPECT_EQ(holder, getpid());
    EXPECT_EQ(LinkStat(lockFile).st_size, 1 << 30);
  }
  // Released with its owner, and never removed: the next holder writes its id
  // over whatever was there.
  ASSERT_TRUE(platform::FileExists(lockFile));
  platform::TInstanceLock next;
  ASSERT_EQ(next.Acquire(lockFile, holder, error), platform::ilLocked) << error;
  EXPECT_EQ(FileText(lockFile), pid + "\n");
}

// Both services keep their configurations in one folder under ProgramData:
// each holds its own file there, and each still keeps out a second copy of
// itself.
TEST(InstanceLock, TwoServicesShareAFolder) {
  TTempDir folder;
  int holder = -1;
  std::string error;
  platform::TInstanceLock molvan, tervik, secondTervik;
  ASSERT_EQ(molvan.Acquire(folder.File("molvan.pid"), holder, error), platform::ilLocked) << error;
  EXPECT_EQ(tervik.Acquire(folder.File("tervik.pid"), holder, error), platform::ilLocked) << error;
  EXPECT_EQ(secondTervik.Acquire(folder.File("tervik.pid"), holder, error), platform::ilHeldElsewhere);
  EXPECT_EQ(holder, getpid());
}

TEST(InstanceLock, AFolderThatCannotBeOpenedIsAFailure) {
  TTempDir folder;
  ASSERT_TRUE(platform::WriteFileAtomic(folder.File("file"), "x"));
  int holder = -1;
  std::string error;
  platform::TInstanceLock lock;
  EXPECT_EQ(lock.Acquire(folder.File("missing/svc.pid"), holder, error), platform::ilFailed);
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_EQ(lock.Acquire(folder.File("file/svc.pid"), holder, error), platform::ilFailed);
  EXPECT_EQ(error, "Not a directory");
  EXPECT_FALSE(lock.Held());
}

// What may stand at the lock file's name that is not a lock no one else can
// open: each is left as it was, with what it leads to, and the answer comes at
// once (a FIFO does not hold the open, a link to /dev/zero is never read).
struct TPlanted {
  const char* Name;
  // Puts the thing at lockFile; outside is a folder beside the configuration's.
  std::function<void(const std::string& lockFile, const std::string& outside)> Plant;
  bool NeedsRoot;
};

void PrintTo(const TPlanted& c, std::ostream* os) {
  *os << c.Name;
}

class InstanceLockPlanted : public ::testing::TestWithParam<TPlanted> {};

TEST_P(InstanceLockPlanted, IsNeitherLockedNorChanged) {
  const TPlanted& c = GetParam();
  if (c.NeedsRoot && !Nobody()) GTEST_SKIP() << "acting as another user needs root";
  TTempDir folder, outside;
  const std::string lockFile = folder.File("svc.pid");
  const std::string victim = outside.File("victim");
  ASSERT_TRUE(platform::WriteFileAtomic(victim, "4242\n", 0600));
  c.Plant(lockFile, outside.Path());
  const struct stat before = LinkStat(lockFile);
  // Read here only what is a regular file itself: a FIFO or /dev/zero never ends a read.
  const std::string textBefore = S_ISREG(before.st_mode) ? FileText(lockFile) : "";

  int holder = -1;
  std::string error;
  platform::TInstanceLock lock;
  EXPECT_EQ(lock.Acquire(lockFile, holder, error), platform::ilFailed);
  EXPECT_FALSE(lock.Held());
  EXPECT_EQ(holder, 0);
  EXPECT_FALSE(error.empty());

  const struct stat after = LinkStat(lockFile);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  if (S_ISREG(after.st_mode)) {
    EXPECT_EQ(FileText(lockFile), textBefore);
  }
  EXPECT_EQ(FileText(victim), "4242\n");
  EXPECT_EQ(LinkStat(victim).st_mode & 07777, 0600u);
  EXPECT_FALSE(platform::PathExists(outside.File("missing")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstanceLockPlanted,
    ::testing::Values(
        TPlanted{"LinkToAFileOutside",
                 [](const std::string& lockFile, const std::string& outside) {
                   ASSERT_EQ(symlink((outside + "/victim").c_str(), lockFile.c_str()), 0);
                 },
                 false},
        TPlanted{"LinkToNothing",
                 [](const std::string& lockFile, const std::string& outside) {
                   ASSERT_EQ(symlink((outside + "/missing").c_str(), lockFile.c_str()), 0);
                 },
                 false},
        TPlanted{"LinkToDevZero",
                 [](const std::string& lockFile, const std::string&) {
                   ASSERT_EQ(symlink("/dev/zero", lockFile.c_str()), 0);
                 },
                 false},
        TPlanted{"Fifo",
                 [](const std::string& lockFile, const std::string&) {
                   ASSERT_EQ(mkfifo(lockFile.c_str(), 0600), 0);
                 },
                 false},
        TPlanted{"Folder",
                 [](const std::string& lockFile, const std::string&) {
                   ASSERT_EQ(mkdir(lockFile.c_str(), 0700), 0);
                 },
                 false},
        TPlanted{"SecondNameOfAFileOutside",
                 [](const std::string& lockFile, const std::string& outside) {
                   ASSERT_EQ(link((outside + "/victim").c_str(), lockFile.c_str()), 0);
                 },
                 false},
        TPlanted{"FileOfAnotherUser",
                 [](const std::string& lockFile, const std::string&) {
                   ASSERT_TRUE(platform::WriteFileAtomic(lockFile, "4242\n", 0600));
                   ASSERT_EQ(chown(lockFile.c_str(), Nobody()->pw_uid, Nobody()->pw_gid), 0);
                 },
                 true}),
    [](const auto& info) { return std::string(info.param.Name); });

// A killed copy of an older version left its id file readable by all, and
// anyone may have it open (and so hold its lock): a new file takes its place.
TEST(InstanceLock, AnOlderVersionsFileThatOthersMayOpenIsReplaced) {
  TTempDir folder;
  const std::string lockFile = folder.File("svc.pid");
  ASSERT_TRUE(platform::WriteFileAtomic(lockFile, "4242\n", 0644));
  platform::TFileDescriptor other(open(lockFile.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(other.Valid());
  ASSERT_EQ(flock(other.Get(), LOCK_EX | LOCK_NB), 0);
  int holder = -1;
  std::string error;
  platform::TInstanceLock lock;
  ASSERT_EQ(lock.Acquire(lockFile, holder, error), platform::ilLocked) << error;
  const struct stat st = LinkStat(lockFile);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(FileText(lockFile), std::to_string(getpid()) + "\n");
  platform::TInstanceLock second;
  EXPECT_EQ(second.Acquire(lockFile, holder, error), platform::ilHeldElsewhere);
  EXPECT_EQ(holder, getpid());
}

// The folder's owner controls the configuration: a file of theirs is taken,
// and a file that root makes there is given to them, so that the service
// user's copy and a copy started by hand as root keep each other out.
TEST(InstanceLock, AFileOfTheFoldersOwnerIsTakenAndRootGivesThemTheFileItMakes) {
  const passwd* nobody = Nobody();
  if (!nobody) GTEST_SKIP() << "acting as another user needs root";
  TTempDir folder;
  ASSERT_EQ(chown(folder.Path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const std::string lockFile = folder.File("svc.pid");
  int holder = -1;
  std::string error;
  platform::TInstanceLock root;
  ASSERT_EQ(root.Acquire(lockFile, holder, error), platform::ilLocked) << error;
  const struct stat st = LinkStat(lockFile);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  platform::TInstanceLock second;
  EXPECT_EQ(second.Acquire(lockFile, holder, error), platform::ilHeldElsewhere);
  EXPECT_EQ(holder, getpid());
}

}  // namespace
