/*
 * Tests the folder helpers: case-insensitive environment lookup, path string functions, directory
 * creation with a mode, atomic file replacement and locked append opening. A parameterized suite
 * plants symlinks or FIFOs at names an atomic write may use for its temporary file, then checks
 * that the write still ends in a fresh regular file with the asked mode while a file outside keeps
 * its content and mode. Each test makes its own TTempDir folders.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/files.h"
#include "platform/folders.h"

using namespace platform;

namespace {

TEST(Folders, EnvironmentLookupIgnoresCase) {
  setenv("NvTestVariable", "value", 1);
  EXPECT_EQ("value", GetEnvVar("NVTESTVARIABLE"));
  EXPECT_EQ("value", GetEnvVar("nvtestvariable"));
  unsetenv("NvTestVariable");
  // After unsetenv the lookup gives an empty string, so a missing variable and an empty one look
  // the same.
  EXPECT_EQ("", GetEnvVar("NVTESTVARIABLE"));
}

TEST(Folders, PathsAndExecutable) {
  EXPECT_EQ("a/b", JoinPath("a", "b"));
  // Joining keeps a single separator when both sides bring one.
  EXPECT_EQ("a/b", JoinPath("a/", "/b"));
  EXPECT_EQ("c.log", ExtractFileName("a/b/c.log"));
  EXPECT_EQ("a/b/", ExtractFilePath("a/b/c.log"));
  EXPECT_EQ("a/tervik.yaml", ChangeFileExt("a/tervik.ini", ".yaml"));
  // A dot in a folder name is not an extension: the new extension is added to the last part.
  EXPECT_EQ("a.b/x.yaml", ChangeFileExt("a.b/x", ".yaml"));
  EXPECT_EQ('/', ExeFolder().back());
  EXPECT_TRUE(FileExists(ExePath()));
}

TEST(Folders, CreateWithParentsAndWriteAtomically) {
  TTempDir folder;
  const std::string& root = folder.Path();
  ASSERT_FALSE(root.empty());
  std::string deep = root + "/one/two/three";
  EXPECT_TRUE(ForceDirectories(deep, 0750));
  struct stat st;
  ASSERT_EQ(0, stat(deep.c_str(), &st));
  EXPECT_EQ(0750u, st.st_mode & 0777);
  // A folder under a regular file cannot be made.
  std::string file = root + "/file";
  ASSERT_TRUE(WriteFileAtomic(file, "old", 0600));
  // Creation fails where a part of the path is a regular file.
  EXPECT_FALSE(ForceDirectories(file + "/sub"));
  ASSERT_TRUE(WriteFileAtomic(file, "new content", 0600));
  std::string content;
  ASSERT_TRUE(ReadFileText(file, content));
  EXPECT_EQ("new content", content);
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // Unlike ForceDirectories, the atomic write makes no missing parent folders.
  EXPECT_FALSE(WriteFileAtomic(root + "/missing/x", "y"));
}

// Whatever stands at the temporary names of an atomic write (links planted
// there by whoever may write the folder, to make a write of root's land on
// another file) is left alone: the write goes to a new file of its own, and
// nothing outside the folder is written, created or given another mode.
struct TPlantedAtTemporaryNames {
  const char* Name;
  std::function<void(const std::string& path, const std::string& outside)> Plant;
};

void PrintTo(const TPlantedAtTemporaryNames& c, std::ostream* os) {
  *os << c.Name;
}

class FoldersPlanted : public ::testing::TestWithParam<TPlantedAtTemporaryNames> {};

TEST_P(FoldersPlanted, AnAtomicWriteChangesNothingOutsideItsFolder) {
  TTempDir folder, outside;
  const std::string path = folder.File("svc.json");
  const std::string victim = outside.File("victim");
  ASSERT_TRUE(WriteFileAtomic(victim, "secret\n", 0600));
  GetParam().Plant(path, outside.Path());
  // Counting the planted entries lets the later check prove that exactly one entry was added.
  const size_t planted = std::distance(std::filesystem::directory_iterator(folder.Path()), {});
  ASSERT_GT(planted, 0u);

  ASSERT_TRUE(WriteFileAtomic(path, "new content", 0640));
  std::string content;
  ASSERT_TRUE(ReadFileText(path, content));
  EXPECT_EQ(content, "new content");
  struct stat st;
  // lstat, so a symlink left at the final name would show up as not regular.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Exactly one more entry: the temporary file was renamed onto the final name and no planted
  // entry was removed or added.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), planted + 1);

  ASSERT_TRUE(ReadFileText(victim, content));
  EXPECT_EQ(content, "secret\n");
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The dangling link's target must not have been created through it.
  EXPECT_FALSE(PathExists(outside.File("missing")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FoldersPlanted,
    ::testing::Values(
        TPlantedAtTemporaryNames{"LinksToAFileOutside",
                                 [](const std::string& path, const std::string& outside) {
                                   PlantTemporaryLinks(path, outside + "/victim");
                                 }},
        TPlantedAtTemporaryNames{"LinksToNothing",
                                 [](const std::string& path, const std::string& outside) {
                                   PlantTemporaryLinks(path, outside + "/missing");
                                 }},
        TPlantedAtTemporaryNames{"Fifos",
                                 [](const std::string& path, const std::string&) {
                                   // The test plants FIFOs at names of the form path.tmp<pid>.<n>
                                   // for 2048 counter values, so an atomic write that opened one
                                   // of them instead of a new file would block.
                                   const std::string prefix = path + ".tmp" + std::to_string(getpid()) + ".";
                                   for (int n = 0; n < 2048; ++n)
                                     mkfifo((prefix + std::to_string(n)).c_str(), 0600);
                                 }}),
    [](const auto& info) { return std::string(info.param.Name); });

// Whoever could plant a name where the log goes gains nothing: the lines
// never reach a file outside, and a FIFO does not hold the open.
TEST(Folders, LockedAppendOpensNoLinkOrFifo) {
  TTempDir folder, outside;
  const std::string victim = outside.File("victim");
  ASSERT_TRUE(WriteFileAtomic(victim, "kept\n", 0600));
  ASSERT_EQ(symlink(victim.c_str(), folder.File("link.log").c_str()), 0);
  ASSERT_EQ(mkfifo(folder.File("fifo.log").c_str(), 0600), 0);
  for (const char* name : {"link.log", "fifo.log"}) {
    bool created = true;
    // A symlink or a FIFO at the log name makes the open fail, so nothing is written through it.
    EXPECT_FALSE(OpenLockedForAppend(folder.File(name), 0640, created)) << name;
  }
  std::string text;
  ASSERT_TRUE(ReadFileText(victim, text));
  EXPECT_EQ(text, "kept\n");
}

TEST(Folders, LockedAppendKeepsASecondWriterOut) {
  TTempDir folder;
  ASSERT_FALSE(folder.Path().empty());
  const std::string path = folder.File("app.log");
  {
    bool created = false;
    // created comes back true when the open made the file.
    TFileDescriptor first = OpenLockedForAppend(path, 0640, created);
    ASSERT_TRUE(first);
    EXPECT_TRUE(created);
    EXPECT_TRUE(WriteAllBytes(first.Get(), "one\n"));
    bool again = true;
    // A second open of the same log is refused while the first descriptor lives, even from the
    // same process.
    EXPECT_FALSE(OpenLockedForAppend(path, 0640, again));
  }
  bool created = true;
  // Once the first owner's scope ends the lock is gone; the reopen reports created false and
  // appends after "one\n".
  TFileDescriptor reopened = OpenLockedForAppend(path, 0640, created);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(created);
  EXPECT_TRUE(WriteAllBytes(reopened.Get(), "two\n"));
  std::string text;
  ASSERT_TRUE(ReadFileText(path, text));
  EXPECT_EQ("one\ntwo\n", text);
}

}  // namespace
