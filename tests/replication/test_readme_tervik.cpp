// The README's tervik.yaml examples load through the service's own
// configuration reader and give the settings they show.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/files.h"
#include "common/logcapture.h"
#include "platform/folders.h"
#include "replication/tervikconfig.h"

namespace tervik {

namespace {

// The value of "  key: value" in the example, quotes removed.
std::string Shown(const std::string& block, const std::string& key) {
  std::smatch m;
  // The key must sit on its own two-space-indented line, with a newline before and after, so "\n
  // dsn: 'localhost:norvel'\n" gives localhost:norvel; a key the block omits gives "<not shown>",
  // which no setting equals.
  if (!std::regex_search(block, m, std::regex("\n  " + key + ": '?([^'\n]*)'?\n"))) return "<not shown>";
  return m[1];
}

class ReadmeTervikTest : public ::testing::Test {
 protected:
  // Clears the configuration instance so that the next test does not see this one.
  ~ReadmeTervikTest() override { SetConfigInstance(nullptr); }

  TTempDir root;
  // ProgramData points into the temporary root, and the other two folders are emptied, so the
  // reader looks under root/pd, where the loop writes the file.
  TScopedEnv programData{"ProgramData", root.Path() + "/pd"};
  TScopedEnv localAppData{"LOCALAPPDATA", ""};
  TScopedEnv appData{"APPDATA", ""};
};

TEST_F(ReadmeTervikTest, EveryConfigurationExampleGivesTheSettingsItShows) {
  int examples = 0;
  for (const std::string& block : FencedBlocks(FileText(SOURCE_DIR "/README.md"), "yaml")) {
    // Only blocks with a top-level database section count as configuration examples.
    if (block.find("\ndatabase:") == std::string::npos) continue;
    ++examples;
    SCOPED_TRACE(block);
    const std::string dir = root.Path() + "/pd/Norvel/Conf/";
    ASSERT_TRUE(platform::ForceDirectories(dir));
    ASSERT_TRUE(platform::WriteFileAtomic(dir + "tervik.yaml", block, 0600));
    TLogCapture log;
    auto config = TBaseConfig::Create<TTervikConfig>("tervik.yaml");
    config->LoadConfig();
    EXPECT_FALSE(log.Contains("Error loading")) << "the file does not load";
    // Numbers are compared as decimal text, so every counted example must show all seven keys.
    EXPECT_EQ(std::to_string(config->Port), Shown(block, "port"));
    EXPECT_EQ(config->Whitelist, Shown(block, "whitelist"));
    EXPECT_EQ(config->DSN, Shown(block, "dsn"));
    EXPECT_EQ(config->User, Shown(block, "user"));
    EXPECT_EQ(config->Password, Shown(block, "password"));
    EXPECT_EQ(std::to_string(config->RetryInterval), Shown(block, "retryinterval"));
    EXPECT_EQ(std::to_string(config->IdleTimeout), Shown(block, "idletimeout"));
  }
  // Fails if no README block qualified, instead of passing with nothing checked.
  EXPECT_GE(examples, 1);
}

}  // namespace

}  // namespace tervik
