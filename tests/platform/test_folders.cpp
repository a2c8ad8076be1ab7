#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>


#include "common/files.h"
#include "platform/folders.h"

using namespace platform;

namespace {

TEST(Folders, EnvironmentLookupIgnoresCase) {
  setenv("NvTestVariable", "value", 1);
  EXPECT_EQ("value", GetEnvVar("NVTESTVARIABLE"));
  EXPECT_EQ("value", GetEnvVar("nvtestvariable"));
  unsetenv("NvTestVariable");
  EXPECT_EQ("", GetEnvVar("NVTESTVARIABLE"));
}

TEST(Folders, PathsAndExecutable) {
  EXPECT_EQ("a/b", JoinPath("a", "b"));
  EXPECT_EQ("a/b", JoinPath("a/", "/b"));
  EXPECT_EQ("c.log", ExtractFileName("a/b/c.log"));
  EXPECT_EQ("a/b/", ExtractFilePath("a/b/c.log"));
  EXPECT_EQ("a/tervik.yaml", ChangeFileExt("a/tervik.ini", ".yaml"));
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
  EXPECT_FALSE(ForceDirectories(file + "/sub"));
  ASSERT_TRUE(WriteFileAtomic(file, "new content", 0600));
  std::string content;
  ASSERT_TRUE(ReadFileText(file, content));
  EXPECT_EQ("new content", content);
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_FALSE(WriteFileAtomic(root + "/missing/x", "y"));
}

TEST(Folders, LockedAppendKeepsASecondWriterOut) {
  TTempDir folder;
  ASSERT_FALSE(folder.Path().empty());
  const std::string path = folder.File("app.log");
  {
    bool created = false;
    TFileDescriptor first = OpenLockedForAppend(path, 0640, created);
    ASSERT_TRUE(first);
    EXPECT_TRUE(created);
    EXPECT_TRUE(WriteAllBytes(first.Get(), "one\n"));
    bool again = true;
    EXPECT_FALSE(OpenLockedForAppend(path, 0640, again));
  }
  bool created = true;
  TFileDescriptor reopened = OpenLockedForAppend(path, 0640, created);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(created);
  EXPECT_TRUE(WriteAllBytes(reopened.Get(), "two\n"));
  std::string text;
  ASSERT_TRUE(ReadFileText(path, text));
  EXPECT_EQ("one\ntwo\n", text);
}

}  // namespace
