#include <gtest/gtest.h>

#include "common/logcapture.h"
#include "framework/versioninfo.h"
#include "platform/folders.h"

namespace {

TEST(VersionInfo, RunningExecutableCarriesTheBuildVersion) {
  ReadAppVersion();
  EXPECT_EQ("1.0.0.0", AppVersion);
}

TEST(VersionInfo, MissingEmptyAndUnreadableRecords) {
  TTempDir dir;
  // The record's marker is put together at run time: a literal copy in this
  // test executable would be found as its own version record.
  const std::string marker = std::string("xx\x01NVVERSIONINF") + "O\x02";
  struct TCase {
    std::string content;  // empty: no file at all
    const char* expected;
  };
  const std::vector<TCase> cases = {
      {"\x7f"
       "ELF no record here",
       "0.0.0.0"},
      {marker + "FileVersion=\x03yy", "0.0.0.0"},
      {marker + "FileVersion=2.3.4.5\x03yy", "2.3.4.5"},
      {marker + "FileVersion=2.3", "Error reading version"},
      {"", "Error reading version"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = dir.File("exe" + std::to_string(n++));
    if (!c.content.empty()) {
      ASSERT_TRUE(platform::WriteFileAtomic(path, c.content));
    }
    EXPECT_EQ(c.expected, ReadVersionFromFile(path)) << path;
  }
}

}  // namespace
