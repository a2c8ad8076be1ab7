// The trust test of the files that steer a service: what another local user
// could put at a configuration's or token file's name is named and not read;
// the service's own files and those of the folder's owner are read.

#include "platform/trustedfile.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>

#include "common/files.h"
#include "common/otheruser.h"
#include "platform/folders.h"

namespace {

using platform::EUntrustedFile;

// The uid of "nobody"; the cases that need another user skip without root.
uid_t OtherUid() {
  const passwd* nobody = getpwnam("nobody");
  return nobody && geteuid() == 0 ? nobody->pw_uid : 0;
}

struct TTrustCase {
  const char* Name;
  bool NeedsOtherUser;
  // Puts a file holding "content" into the folder and returns the path to read.
  std::function<std::string(const TTempDir& folder, const TTempDir& outside)> Plant;
  const char* Reason;  // "" for a file to trust
};

void PrintTo(const TTrustCase& c, std::ostream* os) {
  *os << c.Name;
}

std::string Written(const std::string& path, mode_t mode = 0600) {
  EXPECT_TRUE(platform::WriteFileAtomic(path, "content", mode));
  return path;
}

class TrustedFile : public ::testing::TestWithParam<TTrustCase> {};

TEST_P(TrustedFile, IsReadOnlyWhenNoOtherUserCanHavePutItThere) {
  const TTrustCase& c = GetParam();
  if (c.NeedsOtherUser && OtherUid() == 0) GTEST_SKIP() << "acting as another user needs root";
  TTempDir folder, outside;
  const std::string path = c.Plant(folder, outside);
  if (std::string(c.Reason).empty()) {
    EXPECT_EQ(platform::ReadTrustedFile(path), "content");
    EXPECT_NO_THROW(platform::CheckTrustedFile(path));
    return;
  }
  try {
    platform::ReadTrustedFile(path);
    ADD_FAILURE() << "read";
  } catch (const EUntrustedFile& e) {
    EXPECT_EQ(e.Text("Token file"), "Token file \"" + path + "\" is not one to trust (" + c.Reason + ")");
  }
  EXPECT_THROW(platform::CheckTrustedFile(path), EUntrustedFile);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustedFile,
    ::testing::Values(
        TTrustCase{"OwnFile", false, [](const TTempDir& d, const TTempDir&) { return Written(d.File("f")); },
                   ""},
        TTrustCase{"OwnFileOthersMayRead", false,
                   [](const TTempDir& d, const TTempDir&) { return Written(d.File("f"), 0644); }, ""},
        TTrustCase{"FileOfTheFoldersOwner", true,
                   [](const TTempDir& d, const TTempDir&) {
                     const std::string path = Written(d.File("f"));
                     EXPECT_EQ(chown(d.Path().c_str(), OtherUid(), static_cast<gid_t>(-1)), 0);
                     EXPECT_EQ(chown(path.c_str(), OtherUid(), static_cast<gid_t>(-1)), 0);
                     return path;
                   },
                   ""},
        TTrustCase{"FileOfAnotherUser", true,
                   [](const TTempDir& d, const TTempDir&) {
                     const std::string path = Written(d.File("f"));
                     EXPECT_EQ(chown(path.c_str(), OtherUid(), static_cast<gid_t>(-1)), 0);
                     return path;
                   },
                   "it belongs to neither this user nor the folder's owner"},
        TTrustCase{"TwoLinks", false,
                   [](const TTempDir& d, const TTempDir& outside) {
                     const std::string path = Written(outside.File("f"));
                     EXPECT_EQ(link(path.c_str(), d.File("f").c_str()), 0);
                     return d.File("f");
                   },
                   "it has 2 links"},
        TTrustCase{"GroupMayWrite", false,
                   [](const TTempDir& d, const TTempDir&) { return Written(d.File("f"), 0620); },
                   "its group or others may write to it"},
        TTrustCase{"OthersMayWrite", false,
                   [](const TTempDir& d, const TTempDir&) { return Written(d.File("f"), 0602); },
                   "its group or others may write to it"},
        TTrustCase{"Link", false,
                   [](const TTempDir& d, const TTempDir& outside) {
                     EXPECT_EQ(symlink(Written(outside.File("f")).c_str(), d.File("f").c_str()), 0);
                     return d.File("f");
                   },
                   "it is a symbolic link"},
        TTrustCase{"Fifo", false,
                   [](const TTempDir& d, const TTempDir&) {
                     EXPECT_EQ(mkfifo(d.File("f").c_str(), 0600), 0);
                     return d.File("f");
                   },
                   "it is not a regular file"},
        TTrustCase{"FolderALink", false,
                   [](const TTempDir& d, const TTempDir& outside) {
                     Written(outside.File("f"));
                     EXPECT_EQ(symlink(outside.Path().c_str(), d.File("Conf").c_str()), 0);
                     return d.File("Conf/f");
                   },
                   "its folder is a symbolic link"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A folder higher up may be a link (as /opt often is), and a file that is
// missing is no file to distrust: it cannot be opened.
TEST(TrustedFile, AFolderHigherUpMayBeALinkAndAMissingFileIsAnOpenError) {
  TTempDir folder, outside;
  ASSERT_EQ(mkdir(outside.File("Conf").c_str(), 0750), 0);
  Written(outside.File("Conf/f"));
  ASSERT_EQ(symlink(outside.Path().c_str(), folder.File("opt").c_str()), 0);
  EXPECT_EQ(platform::ReadTrustedFile(folder.File("opt/Conf/f")), "content");
  EXPECT_THROW(platform::ReadTrustedFile(folder.File("opt/Conf/missing")), platform::EOSError);
}

// A service that may not even read a file planted in its folder is told who
// it belongs to, not only that it cannot be opened.
TEST(TrustedFile, AFileThisUserMayNotReadIsToldForWhatItIs) {
  if (OtherUid() == 0) GTEST_SKIP() << "acting as another user needs root";
  TTempDir folder;
  const std::string path = Written(folder.File("f"));
  ASSERT_EQ(chown(folder.Path().c_str(), OtherUid(), static_cast<gid_t>(-1)), 0);
  const TOtherUser other([path] {
    try {
      platform::CheckTrustedFile(path);
    } catch (const EUntrustedFile& e) {
      if (e.Reason() == "it belongs to neither this user nor the folder's owner") return;
    } catch (...) {
    }
    _exit(1);
  });
  EXPECT_TRUE(other.Ready());
}

}  // namespace
