/*
 * Tests the tervik configuration: the default file written on first use, reading the database and
 * remote sections with fallbacks for values that are missing or unusable, doubling of a quote in
 * the password, migration of an INI file to YAML, and the order of the JSON form. Every test
 * points ProgramData, LOCALAPPDATA and APPDATA into its own temporary folder, so the files it
 * writes and reads are under that folder's pd/Norvel/Conf/. TearDown clears the global
 * configuration instance so that the next test does not see it.
 */
#include "replication/tervikconfig.h"

#include <gtest/gtest.h>

#include <string>

#include "common/logcapture.h"
#include "platform/folders.h"

namespace tervik {

namespace {

// Ends every line with CRLF, as the written YAML does; an empty element gives a blank line, which
// is how the expected text separates sections.
std::string Crlf(std::initializer_list<std::string> lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

class TervikConfigTest : public ::testing::Test {
 protected:
  // Must stay in step with the programData member, because the configuration code finds its folder
  // through that variable.
  std::string ConfDir() const { return root.Path() + "/pd/Norvel/Conf/"; }

  // ASSERT in a void helper only leaves this helper, so a failed write is reported but the test
  // goes on to Load.
  void Write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(platform::ForceDirectories(ConfDir()));
    ASSERT_TRUE(platform::WriteFileAtomic(ConfDir() + name, text, 0600));
  }
  // Builds a new object on each call, reading whatever tervik.yaml or tervik.ini is in ConfDir at
  // that moment.
  std::unique_ptr<TTervikConfig> Load() {
    auto config = TBaseConfig::Create<TTervikConfig>("tervik.yaml");
    config->LoadConfig();
    return config;
  }
  std::string Read(const std::string& name) {
    std::string text;
    EXPECT_TRUE(platform::ReadFileText(ConfDir() + name, text));
    return text;
  }
  // Config() installs a global instance; without this reset the next test would get the previous
  // test's object and its values.
  void TearDown() override { SetConfigInstance(nullptr); }

  TLogCapture log;
  // Declared before the TScopedEnv members because their initialisers call root.Path(), and
  // members are built in declaration order.
  TTempDir root;
  TScopedEnv programData{"ProgramData", root.Path() + "/pd"};
  TScopedEnv localAppData{"LOCALAPPDATA", root.Path() + "/local"};
  TScopedEnv appData{"APPDATA", root.Path() + "/app"};
};

// The values every field falls back to when its key is absent or its value is refused.
void ExpectDefaults(const TTervikConfig& c) {
  EXPECT_EQ(c.Port, 4602);
  EXPECT_EQ(c.LogFile, "tervik.log");
  EXPECT_EQ(c.Whitelist, "127.0.0.1");
  EXPECT_EQ(c.DSN, "localhost:norvel");
  EXPECT_EQ(c.User, "SYSDBA");
  EXPECT_EQ(c.Password, "pinecrest");
  EXPECT_EQ(c.RetryInterval, 10);
  EXPECT_EQ(c.IdleTimeout, 60);
}

// No file exists at the start, so Config() writes the default file that Read opens below; a second
// call must return the same object.
TEST_F(TervikConfigTest, DefaultFileHasBothSectionsAndTheAccessorReturnsOneObject) {
  TTervikConfig& config = Config();
  ExpectDefaults(config);
  EXPECT_EQ(&config, &Config());
  EXPECT_EQ(ConfigInstance, &config);
  std::string text = Read("tervik.yaml");
  EXPECT_NE(text.find(Crlf({"  logfile: 'tervik.log'", "", "database:", "  dsn: 'localhost:norvel'",
                            "  user: 'SYSDBA'", "  password: 'pinecrest'", "  retryinterval: 10", "",
                            "remote:", "  idletimeout: 60"})),
            std::string::npos)
      << text;
  // The file must end exactly with the remote section's last line: 19 is the length of "
  // idletimeout: 60" (17) plus CRLF (2).
  EXPECT_EQ(text.substr(text.size() - 19), "  idletimeout: 60\r\n");
}

struct TYamlCase {
  const char* name;
  std::string yaml;
  std::string dsn, user, password;
  int32_t retry, idle;
};

class TervikConfigYaml : public TervikConfigTest, public ::testing::WithParamInterface<TYamlCase> {};

TEST_P(TervikConfigYaml, Reads) {
  const TYamlCase& c = GetParam();
  Write("tervik.yaml", c.yaml);
  auto config = Load();
  EXPECT_EQ(config->DSN, c.dsn);
  EXPECT_EQ(config->User, c.user);
  EXPECT_EQ(config->Password, c.password);
  EXPECT_EQ(config->RetryInterval, c.retry);
  EXPECT_EQ(config->IdleTimeout, c.idle);
}

// OnlyMain shows that missing sections keep defaults. In NotANumberAndZero a word for a number and
// 99999999999, above the int32 limit of 2147483647, both fall back. ZeroIsKept shows zero is not
// taken as missing. A section given as a list is skipped while the next section is still read.
// Keys match only in lower case, and a list value for user is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, TervikConfigYaml,
    ::testing::Values(
        TYamlCase{"OnlyMain", "main:\n  port: 5000\n", "localhost:norvel", "SYSDBA", "pinecrest", 10, 60},
        TYamlCase{"All",
                  "database:\n  dsn: 'srv:/db/a.fdb'\n  user: bob\n  password: 'it''s'\n  retryinterval: 3\n"
                  "remote:\n  idletimeout: 0\n",
                  "srv:/db/a.fdb", "bob", "it's", 3, 0},
        TYamlCase{"NotANumberAndZero",
                  "database:\n  retryinterval: soon\nremote:\n  idletimeout: 99999999999\n",
                  "localhost:norvel", "SYSDBA", "pinecrest", 10, 60},
        TYamlCase{"ZeroIsKept", "database:\n  retryinterval: 0\n", "localhost:norvel", "SYSDBA", "pinecrest",
                  0, 60},
        TYamlCase{"SectionThatIsAList", "database:\n  - dsn: x\nremote:\n  idletimeout: 5\n",
                  "localhost:norvel", "SYSDBA", "pinecrest", 10, 5},
        TYamlCase{"KeysAreCaseSensitive", "Database:\n  dsn: x\ndatabase:\n  DSN: y\n  user: [a, b]\n",
                  "localhost:norvel", "SYSDBA", "pinecrest", 10, 60}),
    [](const auto& info) { return std::string(info.param.name); });

// The value is written in single quotes with the inner quote doubled, and reading it back gives
// one quote again.
TEST_F(TervikConfigTest, QuoteInPasswordIsWrittenDoubledAndReadBack) {
  auto config = TBaseConfig::Create<TTervikConfig>("tervik.yaml");
  config->Password = "it's";
  std::string text = config->BuildYaml();
  EXPECT_NE(text.find("  password: 'it''s'\r\n"), std::string::npos);
  Write("tervik.yaml", text);
  EXPECT_EQ(Load()->Password, "it's");
}

// An INI holding only dsn gives defaults for every other field; the INI file is removed and a full
// YAML file, remote section included, is written in its place.
TEST_F(TervikConfigTest, IniWithOnlyDsnIsMigratedWithDefaults) {
  Write("tervik.ini", "[database]\ndsn=server:/data/norvel.fdb\n");
  auto config = Load();
  EXPECT_EQ(config->DSN, "server:/data/norvel.fdb");
  EXPECT_EQ(config->User, "SYSDBA");
  EXPECT_EQ(config->Password, "pinecrest");
  EXPECT_EQ(config->RetryInterval, 10);
  EXPECT_EQ(config->IdleTimeout, 60);
  EXPECT_EQ(config->Port, 4602);
  EXPECT_FALSE(platform::FileExists(ConfDir() + "tervik.ini"));
  std::string text = Read("tervik.yaml");
  EXPECT_NE(text.find("  dsn: 'server:/data/norvel.fdb'\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("remote:\r\n  idletimeout: 60\r\n"), std::string::npos) << text;
}

// Each INI section maps onto the same fields as its YAML section of the same name.
TEST_F(TervikConfigTest, IniReadsEveryKey) {
  Write(
      "tervik.ini",
      "[main]\nport=5001\n[database]\ndsn=a\nuser=u\npassword=p\nretryinterval=4\n[remote]\nidletimeout=7\n");
  auto config = Load();
  EXPECT_EQ(config->Port, 5001);
  EXPECT_EQ(config->DSN, "a");
  EXPECT_EQ(config->User, "u");
  EXPECT_EQ(config->Password, "p");
  EXPECT_EQ(config->RetryInterval, 4);
  EXPECT_EQ(config->IdleTimeout, 7);
}

// Sections come in the order main, database, remote, and the non-ASCII letter in the DSN comes out
// as is, not as an escape.
TEST_F(TervikConfigTest, ToJsonAddsBothSectionsInOrder) {
  auto config = TBaseConfig::Create<TTervikConfig>("tervik.yaml");
  config->DSN = "localhost:/tmp/б.fdb";
  EXPECT_EQ(config->ToJson().ToString(),
            "{ \"main\" : { \"port\" : 4602, \"logfile\" : \"tervik.log\", \"whitelist\" : \"127.0.0.1\" }, "
            "\"database\" : { \"dsn\" : \"localhost:/tmp/б.fdb\", \"user\" : \"SYSDBA\", \"password\" : "
            "\"pinecrest\", \"retryinterval\" : 10 }, \"remote\" : { \"idletimeout\" : 60 } }");
}

}  // namespace

}  // namespace tervik
