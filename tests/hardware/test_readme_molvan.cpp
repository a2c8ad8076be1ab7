// The README's molvan examples, as a shop's IT person copies them: each YAML
// block of molvan.yaml loads through the service's own configuration reader
// and gives exactly the devices it lists, each one a device the factory
// makes, with only properties its kind reads and values those properties
// take; each job document renders on both printers; the log rotation
// example, run against a running molvan, leaves it writing at the start of
// the emptied log.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/childprocess.h"
#include "common/datafolder.h"
#include "common/files.h"
#include "common/logcapture.h"
#include "common/rawhttp.h"
#include "hardware/deviceprinter.h"
#include "hardware/molvanconfig.h"
#include "hardware/threadmain.h"
#include "platform/folders.h"
#include "platform/json.h"

namespace molvan {

namespace {

const std::string kReadme = SOURCE_DIR "/README.md";

const std::set<std::string> kSerialKeys = {"baudrate", "bits", "parity", "stopbits", "softflow", "hardflow"};

// The properties each worker class reads.
std::set<std::string> KnownKeys(const std::string& workerClass) {
  static const std::map<std::string, std::set<std::string>> keys = {
      {"TEscposPrinterThread", {"device", "width", "codepage", "softrender", "feed_lines"}},
      {"TDummyPrinterThread", {"target_dir", "width"}},
      {"THidScannerThread", {"vendor_id", "product_id"}},
      {"TPrroWorkerThread",
       {"key_path", "key_password", "certs_path", "lib_path", "timeout_ms", "http_retries",
        "http_retry_delay_ms", "proxy_address", "proxy_port", "proxy_user", "proxy_pass"}},
      {"TRedirectDeviceThread", {"redirect_url", "redirect_name"}},
  };
  std::set<std::string> result;
  if (workerClass == "TSerialScannerThread" || workerClass == "TScalesWorkerThread") {
    result = kSerialKeys;
    result.insert("device");
    if (workerClass == "TScalesWorkerThread") result.insert({"model", "timeout"});
    return result;
  }
  auto it = keys.find(workerClass);
  return it == keys.end() ? result : it->second;
}

// Why a property's value would not be taken as written; "" when it would.
std::string ValueProblem(const std::string& key, const std::string& value) {
  static const std::set<std::string> numbers = {
      "width",     "feed_lines", "codepage",   "baudrate",     "bits",
      "stopbits",  "timeout",    "timeout_ms", "http_retries", "http_retry_delay_ms",
      "proxy_port"};
  static const std::set<std::string> words = {"softrender", "softflow", "hardflow"};
  if (numbers.count(key) && !std::regex_match(value, std::regex("[0-9]+"))) return "not a decimal number";
  if (words.count(key) && value != "true" && value != "false") return "not true or false";
  if ((key == "vendor_id" || key == "product_id") && !std::regex_match(value, std::regex("[0-9a-fA-F]{1,4}")))
    return "not a hexadecimal USB id";
  if (key == "model" && value != "VTA16" && value != "DigiDS") return "not a known scale model";
  if (key == "parity" && !std::regex_match(value, std::regex("[NOEMSnoems]"))) return "not N, O, E, M or S";
  if (key == "stopbits" && value != "1" && value != "2") return "not 1 or 2";
  return "";
}

// The names of the entries an example lists, as written ("- name: '...'");
// an entry that starts with another key counts as "<no name>".
std::vector<std::string> ListedNames(const std::string& block) {
  std::vector<std::string> names;
  const std::regex line("^\\s*- (name: '([^']*)'|.*)$");
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find('\n', start);
    if (end == std::string::npos) end = block.size();
    std::smatch m;
    const std::string text = block.substr(start, end - start);
    if (std::regex_match(text, m, line)) names.push_back(m[2].matched ? m[2].str() : "<no name>");
    start = end + 1;
  }
  return names;
}

class ReadmeMolvanTest : public ::testing::Test {
 protected:
  ~ReadmeMolvanTest() override { SetConfigInstance(nullptr); }

  std::unique_ptr<TMolvanConfig> Load(const std::string& text) {
    const std::string dir = root.Path() + "/pd/Norvel/Conf/";
    EXPECT_TRUE(platform::ForceDirectories(dir));
    EXPECT_TRUE(platform::WriteFileAtomic(dir + "molvan.yaml", text, 0600));
    auto config = TBaseConfig::Create<TMolvanConfig>("molvan.yaml");
    config->LoadConfig();
    return config;
  }

  TTempDir root;
  TScopedEnv programData{"ProgramData", root.Path() + "/pd"};
  TScopedEnv localAppData{"LOCALAPPDATA", ""};
  TScopedEnv appData{"APPDATA", ""};
};

TEST_F(ReadmeMolvanTest, EveryConfigurationExampleGivesTheDevicesItLists) {
  const std::string readme = FileText(kReadme);
  int molvanBlocks = 0;
  for (const std::string& block : FencedBlocks(readme, "yaml")) {
    // tervik's examples are the replication tests' to check.
    if (block.find("\ndatabase:") != std::string::npos) continue;
    ++molvanBlocks;
    SCOPED_TRACE(block);
    TLogCapture log;
    const auto config = Load(block);
    EXPECT_FALSE(log.Contains("Error loading")) << "the file does not load";

    std::vector<std::string> loaded;
    for (const TDeviceConfig& device : config->Devices) {
      loaded.push_back(device.Name);
      const std::string workerClass = DeviceWorkerClassFor(device.DeviceType, device.Subtype);
      EXPECT_NE(workerClass, "") << device.Name << ": no device of type " << device.DeviceType << "/"
                                 << device.Subtype;
      const std::set<std::string> known = KnownKeys(workerClass);
      for (const auto& [key, value] : device.Properties) {
        EXPECT_TRUE(known.count(key))
            << device.Name << ": " << workerClass << " does not read \"" << key << "\"";
        EXPECT_EQ(ValueProblem(key, value), "") << device.Name << ": " << key << ": '" << value << "'";
      }
    }
    const std::vector<std::string> listed = ListedNames(block);
    EXPECT_FALSE(listed.empty()) << "an example without devices";
    EXPECT_EQ(loaded, listed);
  }
  // The printers, the scanners, the scales, the registrar, the redirect and
  // the whole file.
  EXPECT_GE(molvanBlocks, 6);
}

TEST_F(ReadmeMolvanTest, EveryJobDocumentRendersOnBothPrinters) {
  const std::vector<std::string> jobs = FencedBlocks(FileText(kReadme), "json");
  ASSERT_FALSE(jobs.empty());
  for (const std::string& job : jobs) {
    SCOPED_TRACE(job);
    // Strict JSON, so that the example also works with a strict client.
    const platform::TJsonValue document = platform::ParseJsonStrict(job);
    std::string text;
    ASSERT_NO_THROW(text = RenderText(job, 40));
    const platform::TJsonValue* content = document.Find("content");
    ASSERT_TRUE(content && content->IsArray() && content->Count() > 0) << "a job without items";
    for (const auto& item : content->Items())
      EXPECT_NE(text.find(item.Find("name")->AsString()), std::string::npos) << text;
    const platform::TJsonValue* header = document.Find("header");
    if (header && header->Find("rro_orgname")) {
      EXPECT_NE(text.find(header->Find("rro_orgname")->AsString()), std::string::npos) << text;
    }

    TLogCapture log;
    const std::string bytes = RenderEscPos(job, TEscposSettings(), "README");
    EXPECT_FALSE(log.Contains("ESC/POS format error")) << "the ESC/POS printer refuses it";
    EXPECT_NE(bytes.find(content->Items()[0].Find("name")->AsString()), std::string::npos);
  }
}

TEST(ReadmeLogRotation, TheExampleLeavesTheServiceWritingAtTheStartOfTheEmptiedLog) {
  const std::string logrotate = "/usr/sbin/logrotate";
  ASSERT_TRUE(std::filesystem::exists(logrotate)) << "logrotate is not installed: run scripts/setup";
  std::string example;
  for (const std::string& block : FencedBlocks(FileText(kReadme), "conf"))
    if (block.find("copytruncate") != std::string::npos) example = block;
  ASSERT_NE(example.find('{'), std::string::npos) << "no logrotate example in the README";

  TDataFolder folder("molvan");
  const int port = FindFreePort();
  folder.WriteConfig("main:\n  port: " + std::to_string(port) +
                     "\n  whitelist: '127.0.0.1'\n  logfile: 'molvan.log'\n  event_socket: false\n");
  const pid_t pid = Spawn({MOLVAN_PATH, "--run"}, folder.Environment());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(folder.WaitForLog("HTTP server active on port " + std::to_string(port))) << folder.LogText();

  // The example's rules for this service's log, with a state file of the test's own.
  const std::string log = folder.DataDir() + "/Norvel/Logs/molvan.log";
  const std::string config = folder.File("logrotate.conf");
  ASSERT_TRUE(platform::WriteFileAtomic(config, log + " " + example.substr(example.find('{')), 0644));
  const TProgramRun run = RunToExit({logrotate, "-f", "-s", folder.File("logrotate.state"), config},
                                    {"PATH=/usr/sbin:/usr/bin:/bin"});
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_NE(FileText(log + ".1").find("HTTP server active on port"), std::string::npos)
      << "the old lines were not kept";

  // A refused request writes a line, at the start of the emptied file.
  EXPECT_EQ(RawExchange(port, RequestText("GET", "/api/status", "")).Status, 401);
  ASSERT_TRUE(folder.WaitForLog("/api/status")) << folder.LogText();
  const std::string text = folder.LogText();
  EXPECT_EQ(text.find("HTTP server active on port"), std::string::npos) << "the log was not emptied";
  EXPECT_EQ(text.rfind("20", 0), 0u) << "the service wrote at its old offset: " << text.substr(0, 40);
  EXPECT_EQ(text.find('\0'), std::string::npos);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid), 0);
}

}  // namespace

}  // namespace molvan
