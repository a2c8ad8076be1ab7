/*
 * Tests the base configuration: defaults and the subclass hook methods, the search for the file
 * across environment folders and the executable folder, creation of a default YAML file, one-time
 * migration of an INI file, the Windows-1251 fallback for lines that are not UTF-8, file and
 * folder modes, and the process-wide accessor. Each test points ProgramData, LOCALAPPDATA and
 * APPDATA into its own temporary folder and captures log lines, so files and messages can be
 * compared exactly. Load creates the subclass, sets its failure switches and then calls
 * LoadConfig.
 */
#include "framework/baseconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/logcapture.h"
#include "framework/tokens.h"
#include "platform/folders.h"

namespace {

// Creates the missing folders and writes atomically with mode 0644. An ASSERT failure inside this
// void helper only returns from the helper, and the calling test goes on.
void WriteText(const std::string& path, const std::string& text) {
  ASSERT_TRUE(platform::ForceDirectories(platform::ExtractFilePath(path)));
  ASSERT_TRUE(platform::WriteFileAtomic(path, text, 0644));
}

// Returns the permission bits, including setuid, setgid and sticky. A failed stat gives 0, so a
// missing file never matches an expected mode.
unsigned Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Ends every line with CR LF, the last one too, as the configuration writer does.
std::string Crlf(std::initializer_list<std::string> lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

// A service-like subclass: its own defaults and section, and switches that
// make its overrides fail after the base has read its part.
class TTestConfig : public TBaseConfig {
 public:
  using TBaseConfig::TBaseConfig;
  void SetDefaults() override {
    TBaseConfig::SetDefaults();
    Port = 4601;
    LogFile = "molvan.log";
    Extra = "x";
  }
  // The base part is read before either switch throws. This is why
  // FailureInOverrideKeepsValuesReadSoFar sees the file's port while Extra keeps its default.
  void LoadFromYaml(const TYamlNodeData* root) override {
    TBaseConfig::LoadFromYaml(root);
    if (FailYaml) throw std::runtime_error("yaml override failed");
    // Throws an int rather than a std::exception, to reach the handler that reports "Unknown
    // exception".
    if (FailYamlOddly) throw 42;
    Extra = YamlAsString(YamlFind(root, "extra"), Extra);
  }
  // The extra line follows the base text at the top level, with the same CR LF ending.
  std::string BuildYaml() const override {
    return TBaseConfig::BuildYaml() + "extra: " + YamlQuote(Extra) + "\r\n";
  }
  void LoadFromIni(const platform::TIniFile& ini) override {
    TBaseConfig::LoadFromIni(ini);
    if (FailIni) throw std::runtime_error("ini override failed");
    // Reads "extra" from the section "other", after the base has read its own part.
    Extra = ini.ReadString("other", "extra", Extra);
  }
  platform::TJsonValue ToJson() const override {
    platform::TJsonValue json = TBaseConfig::ToJson();
    // "extra" is added after the base's "main" object, as the ToJson test expects.
    json.AddPair("extra", platform::TJsonValue::String(Extra));
    return json;
  }

  std::string Extra;
  bool FailYaml = false;
  bool FailYamlOddly = false;
  bool FailIni = false;
};

class TOtherConfig : public TBaseConfig {
 public:
  using TBaseConfig::TBaseConfig;
};

// Every test gets its own data folders through the environment.
class BaseConfigTest : public ::testing::Test {
 protected:
  std::string ConfDir() const { return root.Path() + "/pd/Norvel/Conf/"; }
  std::string NorvelDir() const { return root.Path() + "/pd/Norvel/"; }
  std::string LocalDir() const { return root.Path() + "/local/Norvel/"; }
  std::string AppDir() const { return root.Path() + "/app/Norvel/"; }

  // The switches are set before LoadConfig, because the overrides read them while loading.
  std::unique_ptr<TTestConfig> Load(const std::string& name, bool failYaml = false, bool failIni = false) {
    auto config = TBaseConfig::Create<TTestConfig>(name);
    config->FailYaml = failYaml;
    config->FailIni = failIni;
    config->LoadConfig();
    return config;
  }

  // A file name of its own beside the test executable, removed afterwards.
  std::string ExeSideName(const std::string& ext) {
    // The executable folder is shared by all tests and runs, so the name carries the process id
    // and the test name to stay unique.
    std::string name = "cfgtest-" + std::to_string(getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ext;
    exeSideFiles.push_back(platform::ExeFolder() + name);
    return name;
  }
  // Also removes the .yaml and .ini siblings, because a migration turns an INI here into a YAML
  // beside it.
  void TearDown() override {
    for (const auto& path : exeSideFiles) {
      unlink(path.c_str());
      unlink(platform::ChangeFileExt(path, ".yaml").c_str());
      unlink(platform::ChangeFileExt(path, ".ini").c_str());
    }
  }

  // Members are built in order: the log capture, then the temporary root, then the environment
  // overrides that use root.Path(). They are destroyed in reverse, so the variables are restored
  // before the folder goes.
  TLogCapture log;
  TTempDir root;
  TScopedEnv programData{"ProgramData", root.Path() + "/pd"};
  TScopedEnv localAppData{"LOCALAPPDATA", root.Path() + "/local"};
  TScopedEnv appData{"APPDATA", root.Path() + "/app"};
  std::vector<std::string> exeSideFiles;
};

// Create applies the defaults without reading any file.
TEST_F(BaseConfigTest, CreateAppliesTheSubclassDefaults) {
  auto config = TBaseConfig::Create<TTestConfig>("molvan.yaml");
  EXPECT_EQ(config->FileName, "molvan.yaml");
  EXPECT_EQ(config->Port, 4601);
  EXPECT_EQ(config->Whitelist, "127.0.0.1");
  EXPECT_EQ(config->LogFile, "molvan.log");
  auto base = TBaseConfig::Create<TBaseConfig>("norvel.yaml");
  EXPECT_EQ(base->Port, 4600);
  EXPECT_EQ(base->LogFile, "norvel.log");
}

// With no file anywhere, the default is written to ConfDir(), the first search path. The file gets
// mode 0600 and both created folders 0750.
TEST_F(BaseConfigTest, DefaultFileIsCreatedByteForByte) {
  auto config = Load("molvan.yaml");
  std::string path = ConfDir() + "molvan.yaml";
  EXPECT_EQ(FileText(path),
            Crlf({"# Auto-generated minimal configuration for molvan.",
                  "# Full reference with every documented option:",
                  "#   C:\\Program Files\\Norvel\\Tools\\examples\\molvan.yaml.example", "",
                  "main:", "  port: 4601",
                  "  # whitelist accepts single IPs, IP-IP ranges, CIDR blocks, semicolon-separated",
                  "  whitelist: '127.0.0.1'", "  logfile: 'molvan.log'", "extra: 'x'"}));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(root.Path() + "/pd/Norvel/Conf"), 0750u);
  EXPECT_EQ(Mode(root.Path() + "/pd/Norvel"), 0750u);
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"[INFO ] Configuration file not found. Creating default at: \"" + path +
                                      "\""}));
  EXPECT_EQ(config->Port, 4601);

  // The next start reads the file it wrote.
  TLogCapture again;
  // The second capture, started after the first load, holds only this load's line.
  auto reread = Load("molvan.yaml");
  EXPECT_EQ(again.Messages(), (std::vector<std::string>{"[INFO ] Loading configuration from: " + path}));
  EXPECT_EQ(reread->Port, 4601);
  EXPECT_EQ(reread->Extra, "x");
}

TEST_F(BaseConfigTest, YamlIsLoaded) {
  std::string path = ConfDir() + "molvan.yaml";
  // Unquoted and double-quoted values are both accepted, with LF line endings.
  WriteText(path, "main:\n  port: 5000\n  whitelist: \"10.0.0.1;10.0.0.2\"\n  logfile: m.log\nextra: e\n");
  auto config = Load("molvan.yaml");
  EXPECT_EQ(config->Port, 5000);
  EXPECT_EQ(config->Whitelist, "10.0.0.1;10.0.0.2");
  EXPECT_EQ(config->LogFile, "m.log");
  EXPECT_EQ(config->Extra, "e");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"[INFO ] Loading configuration from: " + path}));
  EXPECT_EQ(Mode(path), 0644u);  // a file we only read is left as it is
}

struct TMainCase {
  const char* Name;
  std::string Text;
  int32_t Port;
  std::string Whitelist;
  std::string LogFile;
};

class BaseConfigMain : public BaseConfigTest, public ::testing::WithParamInterface<TMainCase> {};

// For each malformed main section only the "Loading" line is logged, with no warning, and any
// unusable value keeps its default.
TEST_P(BaseConfigMain, KeepsDefaultsSilently) {
  std::string path = ConfDir() + "norvel.yaml";
  WriteText(path, GetParam().Text);
  auto config = TBaseConfig::Create<TBaseConfig>("norvel.yaml");
  config->LoadConfig();
  EXPECT_EQ(config->Port, GetParam().Port);
  EXPECT_EQ(config->Whitelist, GetParam().Whitelist);
  EXPECT_EQ(config->LogFile, GetParam().LogFile);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"[INFO ] Loading configuration from: " + path}));
}

// Points worth noting: port 70000 is taken as written, with no TCP range check. An empty
// "whitelist:" gives "" but an empty "port:" keeps 4600. The first of two main keys wins, and
// "Main" and "Port" do not match.
INSTANTIATE_TEST_SUITE_P(
    Cases, BaseConfigMain,
    ::testing::Values(
        TMainCase{"MainIsSequence", "main:\n  - port: 1\n", 4600, "127.0.0.1", "norvel.log"},
        TMainCase{"MainIsPlain", "main: 5000\n", 4600, "127.0.0.1", "norvel.log"},
        TMainCase{"MainIsFlowSequence", "main: [port, 1]\n", 4600, "127.0.0.1", "norvel.log"},
        TMainCase{"EmptyFile", "", 4600, "127.0.0.1", "norvel.log"},
        TMainCase{"PortNotANumber", "main:\n  port: abc\n", 4600, "127.0.0.1", "norvel.log"},
        TMainCase{"PortOutOfTcpRange", "main:\n  port: 70000\n", 70000, "127.0.0.1", "norvel.log"},
        TMainCase{"ValuesAreCollections", "main:\n  whitelist: [a]\n  logfile: {a: 1}\n  port:\n", 4600,
                  "127.0.0.1", "norvel.log"},
        TMainCase{"EmptyTexts", "main:\n  whitelist:\n  logfile: ''\n", 4600, "", ""},
        TMainCase{"FirstMainWins", "main: {port: 1}\nmain: {port: 2}\n", 1, "127.0.0.1", "norvel.log"},
        TMainCase{"KeysAreCaseSensitive", "Main:\n  port: 1\nmain:\n  Port: 2\n", 4600, "127.0.0.1",
                  "norvel.log"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A parse error applies nothing from the file: port stays 4601 even though the valid port line
// comes before the bad one.
TEST_F(BaseConfigTest, ParseErrorKeepsDefaults) {
  std::string path = ConfDir() + "molvan.yaml";
  WriteText(path, "main:\n  port: 1\noops\n");
  auto config = Load("molvan.yaml");
  EXPECT_EQ(config->Port, 4601);
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"[INFO ] Loading configuration from: " + path,
                                      "[WARN ] Error loading \"" + path +
                                          "\": Expected \"key: value\" at indent 0. Using defaults."}));
}

// Although the message says "Using defaults", the port the base already read stays; only Extra
// keeps its default.
TEST_F(BaseConfigTest, FailureInOverrideKeepsValuesReadSoFar) {
  std::string path = ConfDir() + "molvan.yaml";
  WriteText(path, "main:\n  port: 5001\nextra: e\n");
  auto config = Load("molvan.yaml", /*failYaml=*/true);
  EXPECT_EQ(config->Port, 5001);
  EXPECT_EQ(config->Extra, "x");
  EXPECT_TRUE(log.Contains("[WARN ] Error loading \"" + path + "\": yaml override failed. Using defaults."));
}

TEST_F(BaseConfigTest, NonStandardExceptionInOverrideIsCaught) {
  std::string path = ConfDir() + "molvan.yaml";
  WriteText(path, "main:\n  port: 5001\n");
  auto config = TBaseConfig::Create<TTestConfig>("molvan.yaml");
  config->FailYamlOddly = true;
  config->LoadConfig();
  EXPECT_EQ(config->Port, 5001);
  EXPECT_TRUE(log.Contains("[WARN ] Error loading \"" + path + "\": Unknown exception. Using defaults."));
}

// Expected order: ProgramData's Conf folder, ProgramData's own folder, LOCALAPPDATA, APPDATA, then
// the executable folder. The loop writes from index 3 down to 0, so each new file comes earlier in
// the order and must become the one found. The shared executable folder is never written here.
TEST_F(BaseConfigTest, SearchOrderAndSkippedVariables) {
  std::string name = "order.yaml";
  std::vector<std::string> expected = {ConfDir() + name, NorvelDir() + name, LocalDir() + name,
                                       AppDir() + name, platform::ExeFolder() + name};
  EXPECT_EQ(TBaseConfig::ConfigSearchPaths(name), expected);
  EXPECT_EQ(TBaseConfig::FindConfigFile(name), "");
  for (int i = 3; i >= 0; --i) {
    WriteText(expected[i], "main: {port: " + std::to_string(i) + "}\n");
    EXPECT_EQ(TBaseConfig::FindConfigFile(name), expected[i]);
  }
  {
    // Unset and empty variables leave their candidates out, never "/Norvel/...".
    TScopedEnv noProgramData("ProgramData", "");
    TScopedEnv emptyAppData("APPDATA", "");
    // setenv leaves APPDATA present but empty, so the empty-value case is covered as well.
    setenv("APPDATA", "", 1);
    EXPECT_EQ(TBaseConfig::ConfigSearchPaths(name), (std::vector<std::string>{expected[2], expected[4]}));
    // Without ProgramData, the default folder falls back to the executable folder.
    EXPECT_EQ(TBaseConfig::DefaultConfigDir(), platform::ExeFolder());
  }
  {
    // Variable names match without regard to case.
    TScopedEnv noLocal("LOCALAPPDATA", "");
    TScopedEnv lower("localappdata", root.Path() + "/lower");
    // The lower-case variable name fills the LOCALAPPDATA position.
    EXPECT_EQ(TBaseConfig::ConfigSearchPaths(name)[2], root.Path() + "/lower/Norvel/" + name);
  }
  // Once the scopes end, the variables are back and the default folder is ConfDir() again.
  EXPECT_EQ(TBaseConfig::DefaultConfigDir(), ConfDir());
}

// The INI sits in the second search folder. Its section and key are read without regard to case
// and the quotes around its values are dropped. The YAML is written beside it, not in ConfDir(),
// and the INI is then deleted. The inner single quote is doubled in the YAML text.
TEST_F(BaseConfigTest, IniIsMigratedOnceAndDeleted) {
  std::string ini = NorvelDir() + "molvan.ini";
  WriteText(ini, "[Main]\nPort=4700\nwhitelist=\"10.0.0.1;x'y\"\nlogfile = 'mig.log'\n[other]\nextra=z\n");
  auto config = Load("molvan.yaml");
  std::string yaml = NorvelDir() + "molvan.yaml";
  EXPECT_EQ(config->Port, 4700);
  EXPECT_EQ(config->Whitelist, "10.0.0.1;x'y");
  EXPECT_EQ(config->LogFile, "mig.log");
  EXPECT_EQ(config->Extra, "z");
  EXPECT_FALSE(platform::FileExists(ini));
  EXPECT_FALSE(platform::FileExists(ConfDir() + "molvan.yaml"));
  EXPECT_EQ(FileText(yaml),
            Crlf({"# Auto-generated minimal configuration for molvan.",
                  "# Full reference with every documented option:",
                  "#   C:\\Program Files\\Norvel\\Tools\\examples\\molvan.yaml.example", "",
                  "main:", "  port: 4700",
                  "  # whitelist accepts single IPs, IP-IP ranges, CIDR blocks, semicolon-separated",
                  "  whitelist: '10.0.0.1;x''y'", "  logfile: 'mig.log'", "extra: 'z'"}));
  EXPECT_EQ(Mode(yaml), 0600u);
  // Exactly two lines are logged: no "not found" line and no loading line for the new YAML.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"[INFO ] Migrating configuration from: " + ini,
                                                      "[INFO ] Configuration migrated to: " + yaml}));
  // The next start reads the migrated file.
  auto reread = Load("molvan.yaml");
  EXPECT_EQ(reread->Port, 4700);
  EXPECT_EQ(reread->Whitelist, "10.0.0.1;x'y");
  EXPECT_EQ(reread->Extra, "z");
}

// A file saved in Windows-1251 on a Windows till: its values are read as that
// and converted, each such line is told, and a migration writes them as UTF-8.
TEST_F(BaseConfigTest, LinesThatAreNotUtf8AreReadAsWindows1251) {
  struct TCase {
    const char* Name;
    // Written stays empty in the YAML case, since reading a YAML writes no file.
    std::string File, Text, Written;  // Written: the YAML file afterwards
    std::vector<std::string> Messages;
  };
  const std::string yaml = ConfDir() + "molvan.yaml";
  const std::string ini = NorvelDir() + "molvan.ini";
  const std::string migrated = NorvelDir() + "molvan.yaml";
  const std::vector<TCase> cases = {
      {"Yaml",
       yaml,
       "main:\r\n  logfile: '\xC6\xF3\xF0\xED\xE0\xEB.log'\r\n  whitelist: '127.0.0.1'\r\nextra: "
       "Rec\xFF\xFEipts\r\n",
       "",
       {"[INFO ] Loading configuration from: " + yaml,
        "[WARN ] Line 2 of \"" + yaml + "\" is not valid UTF-8. Read as Windows-1251.",
        "[WARN ] Line 4 of \"" + yaml + "\" is not valid UTF-8. Read as Windows-1251."}},
      {"Ini",
       ini,
       "[main]\r\nlogfile=\xC6\xF3\xF0\xED\xE0\xEB.log\r\n[other]\r\nextra=Rec\xFF\xFEipts\r\n",
       "  logfile: 'Журнал.log'\r\nextra: 'Recяюipts'\r\n",
       {"[INFO ] Migrating configuration from: " + ini,
        "[WARN ] Line 2 of \"" + ini + "\" is not valid UTF-8. Read as Windows-1251.",
        "[WARN ] Line 4 of \"" + ini + "\" is not valid UTF-8. Read as Windows-1251.",
        "[INFO ] Configuration migrated to: " + migrated}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLogCapture capture;
    WriteText(c.File, c.Text);
    auto config = Load("molvan.yaml");
    EXPECT_EQ(config->LogFile, "Журнал.log");
    EXPECT_EQ(config->Extra, "Recяюipts");
    EXPECT_EQ(capture.Messages(), c.Messages);
    // Only the INI case writes a file, and its converted values must appear there as UTF-8.
    if (!c.Written.empty()) {
      const std::string text = FileText(migrated);
      EXPECT_NE(text.find(c.Written), std::string::npos) << text;
    }
    // Removes this case's source so the next case does not find it. In the INI case the migration
    // has already deleted it.
    unlink(c.File.c_str());
  }
}

// With a YAML and an INI in the same folder, the YAML is read and the INI is left byte for byte as
// it was.
TEST_F(BaseConfigTest, YamlBesideIniWins) {
  std::string ini = AppDir() + "molvan.ini";
  WriteText(ini, "[main]\nport=4700\n");
  WriteText(AppDir() + "molvan.yaml", "main:\n  port: 4800\n");
  auto config = Load("molvan.yaml");
  EXPECT_EQ(config->Port, 4800);
  EXPECT_EQ(FileText(ini), "[main]\nport=4700\n");
}

// A failed INI read keeps the values the base read, writes no YAML in either folder, and keeps the
// INI.
TEST_F(BaseConfigTest, FailedIniReadKeepsIniAndWritesNothing) {
  std::string ini = LocalDir() + "molvan.ini";
  WriteText(ini, "[main]\nport=4700\n[other]\nextra=z\n");
  auto config = Load("molvan.yaml", false, /*failIni=*/true);
  EXPECT_EQ(config->Port, 4700);  // read before the failure
  EXPECT_EQ(config->Extra, "x");
  EXPECT_TRUE(platform::FileExists(ini));
  EXPECT_FALSE(platform::FileExists(LocalDir() + "molvan.yaml"));
  EXPECT_FALSE(platform::FileExists(ConfDir() + "molvan.yaml"));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"[INFO ] Migrating configuration from: " + ini,
                                                      "[WARN ] Error reading \"" + ini +
                                                          "\": ini override failed. Using defaults."}));
}

// The folder is not taken as an existing YAML, so migration runs and then fails to save; the INI
// stays. Only the message prefix is compared, because the system error text that follows varies.
TEST_F(BaseConfigTest, FailedSaveKeepsIni) {
  std::string ini = NorvelDir() + "molvan.ini";
  WriteText(ini, "[main]\nport=4700\n");
  // A folder where the YAML file would go: not found as a file, not writable as one.
  ASSERT_TRUE(platform::ForceDirectories(NorvelDir() + "molvan.yaml"));
  auto config = Load("molvan.yaml");
  EXPECT_EQ(config->Port, 4700);
  EXPECT_TRUE(platform::FileExists(ini));
  auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 2u);
  // rfind(prefix, 0) == 0 tests that the message starts with the prefix.
  EXPECT_EQ(messages[1].rfind("[ERROR] Error saving \"" + NorvelDir() + "molvan.yaml\": ", 0), 0u)
      << messages[1];
}

// A regular file sits where ProgramData's folder should be, so the Conf folder cannot be made. The
// defaults are kept and an error is logged after the "Creating default" line.
TEST_F(BaseConfigTest, DefaultFolderThatCannotBeCreated) {
  WriteText(root.Path() + "/file", "x");
  TScopedEnv blocked("ProgramData", root.Path() + "/file/pd");
  auto config = Load("molvan.yaml");
  EXPECT_EQ(config->Port, 4601);
  std::string dir = root.Path() + "/file/pd/Norvel/Conf/";
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "[INFO ] Configuration file not found. Creating default at: \"" + dir + "molvan.yaml\"",
                "[ERROR] Could not create directory \"" + dir + "\". Using defaults."}));
}

TEST_F(BaseConfigTest, DefaultFileThatCannotBeWritten) {
  ASSERT_TRUE(platform::ForceDirectories(ConfDir() + "molvan.yaml"));
  auto config = Load("molvan.yaml");
  EXPECT_EQ(config->Port, 4601);
  auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].rfind("[ERROR] Error creating \"" + ConfDir() + "molvan.yaml\": ", 0), 0u)
      << messages[1];
}

// With ProgramData unset, the default file is created beside the executable with mode 0600.
// ExeSideName makes sure TearDown removes it.
TEST_F(BaseConfigTest, WithoutProgramDataDefaultGoesBesideExecutable) {
  TScopedEnv noProgramData("ProgramData", "");
  std::string name = ExeSideName(".yaml");
  Load(name);
  std::string path = platform::ExeFolder() + name;
  EXPECT_TRUE(platform::FileExists(path));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_TRUE(log.Contains("Configuration file not found. Creating default at: \"" + path + "\""));
}

// An INI beside the executable migrates there, and no ConfDir() is created along the way.
TEST_F(BaseConfigTest, IniBesideExecutableMigratesThere) {
  std::string iniName = ExeSideName(".ini");
  std::string ini = platform::ExeFolder() + iniName;
  WriteText(ini, "[main]\nport=4900\n");
  auto config = Load(platform::ChangeFileExt(iniName, ".yaml"));
  EXPECT_EQ(config->Port, 4900);
  EXPECT_FALSE(platform::FileExists(ini));
  EXPECT_TRUE(platform::FileExists(platform::ChangeFileExt(ini, ".yaml")));
  EXPECT_FALSE(platform::DirectoryExists(ConfDir()));
}

TEST(BaseConfig, YamlQuote) {
  struct {
    std::string In, Out;
  } cases[] = {{"", "''"},
               {"O'Brien", "'O''Brien'"},
               {"10.0.0.1;x'y", "'10.0.0.1;x''y'"},
               {"''", "''''''"},
               {"a: b # c", "'a: b # c'"}};
  // YamlQuote wraps text in single quotes and doubles each inner one; "" becomes ''. Each result
  // must parse back to the original text.
  for (const auto& c : cases) {
    EXPECT_EQ(YamlQuote(c.In), c.Out);
    // What the writers quote reads back as the same text.
    auto doc = TYamlDocument::Parse("k: " + YamlQuote(c.In));
    EXPECT_EQ(YamlAsString(YamlFind(doc->Root(), "k"), "?"), c.In);
  }
}

TEST(BaseConfig, ToJson) {
  auto config = TBaseConfig::Create<TTestConfig>("molvan.yaml");
  config->Whitelist = "a\"b";
  // The main keys come out as port, logfile, whitelist, and the double quote in the whitelist is
  // escaped.
  EXPECT_EQ(config->ToJson().ToString(),
            "{ \"main\" : { \"port\" : 4601, \"logfile\" : \"molvan.log\", \"whitelist\" : \"a\\\"b\" }, "
            "\"extra\" : \"x\" }");
}

TEST_F(BaseConfigTest, ConfigAccessorCreatesOnceAndChecksTheClass) {
  // Clearing the instance at the start and at the end keeps this test independent of others in the
  // process.
  SetConfigInstance(nullptr);
  WriteText(ConfDir() + "molvan.yaml", "main:\n  port: 5100\n");
  TTestConfig& first = ConfigAccessor<TTestConfig>("molvan.yaml");
  EXPECT_EQ(ConfigInstance, &first);
  EXPECT_EQ(first.Port, 5100);
  WriteText(ConfDir() + "molvan.yaml", "main:\n  port: 5200\n");
  TTestConfig& second = ConfigAccessor<TTestConfig>("molvan.yaml");
  EXPECT_EQ(&second, &first);
  // The rewritten file is not read again: the second call returns the object loaded the first
  // time.
  EXPECT_EQ(second.Port, 5100);  // loaded once per process
  // An instance of another class is already set, so asking for an unrelated subclass throws
  // EInvalidCast. Asking for the base class returns that same instance.
  EXPECT_THROW(ConfigAccessor<TOtherConfig>("other.yaml"), EInvalidCast);
  EXPECT_EQ(&ConfigAccessor<TBaseConfig>("x.yaml"), ConfigInstance);
  SetConfigInstance(nullptr);
  EXPECT_EQ(ConfigInstance, nullptr);
}

// The files written into the configuration folder (the configuration, made or
// migrated, and the token file): links planted at their temporary names by
// whoever may write the folder change no file outside it, whoever the service
// runs as.
struct TFolderWriter {
  const char* Name;
  // A name relative to the folder, so each case can be checked there with lstat.
  std::string File;                                  // written into ConfDir()
  std::function<void(const std::string&)> Prepare;  // given ConfDir()
  std::function<void()> Write;
  std::string Written;  // a piece of what it writes
};

// Gives gtest the case's name for failure messages instead of a byte dump of the struct.
void PrintTo(const TFolderWriter& c, std::ostream* os) {
  *os << c.Name;
}

class ConfigurationFolderWriter : public BaseConfigTest, public ::testing::WithParamInterface<TFolderWriter> {
 protected:
  void TearDown() override {
    // Restores the token file name that the TokenFile case changes.
    SetTokenFileName("tokens.json");
    BaseConfigTest::TearDown();
  }
};

// Runs the case's writer after PlantTemporaryLinks puts links to an outside file at the writer's
// temporary names. The outside file must keep its text and mode 0600. The target must end up a
// regular file, not a link, with mode 0600 and the expected content.
TEST_P(ConfigurationFolderWriter, LinksPlantedAtItsTemporaryNamesChangeNothingOutside) {
  const TFolderWriter& c = GetParam();
  TTempDir outside;
  const std::string victim = outside.File("victim");
  ASSERT_TRUE(platform::WriteFileAtomic(victim, "secret\n", 0600));
  ASSERT_TRUE(platform::ForceDirectories(ConfDir()));
  if (c.Prepare) c.Prepare(ConfDir());
  PlantTemporaryLinks(ConfDir() + c.File, victim);

  c.Write();
  EXPECT_EQ(FileText(victim), "secret\n");
  EXPECT_EQ(Mode(victim), 0600u);
  struct stat st;
  // lstat does not follow links, so a link left at the final name fails the S_ISREG check.
  ASSERT_EQ(lstat((ConfDir() + c.File).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(FileText(ConfDir() + c.File).find(c.Written), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, ConfigurationFolderWriter,
    ::testing::Values(TFolderWriter{"DefaultConfiguration", "molvan.yaml", nullptr,
                                    [] { TBaseConfig::Create<TTestConfig>("molvan.yaml")->LoadConfig(); },
                                    "port: 4601"},
                      TFolderWriter{"ConfigurationMigratedFromIni", "molvan.yaml",
                                    [](const std::string& dir) {
                                      // The INI is in the Conf folder itself, so the migrated YAML
                                      // is written there too.
                                      WriteText(dir + "molvan.ini", "[main]\nport=5000\n");
                                    },
                                    [] { TBaseConfig::Create<TTestConfig>("molvan.yaml")->LoadConfig(); },
                                    "port: 5000"},
                      TFolderWriter{"TokenFile", "writers-test.json", nullptr,
                                    [] {
                                      SetTokenFileName("writers-test.json");
                                      std::string token;
                                      // ASSERT is allowed here because the lambda returns void.
                                      ASSERT_TRUE(InitialiseAdminToken(token));
                                    },
                                    "Initial administrator token"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
