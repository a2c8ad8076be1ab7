/*
 * Tests loading, writing and showing the configuration: YAML read from a conf folder under
 * ProgramData, a default file written when none exists, INI migration, round trips through
 * BuildYaml, JSON output, local address choice and password masking in the admin view. The fixture
 * points ProgramData, LOCALAPPDATA and APPDATA into a temporary directory and installs a fixed
 * address lister, so defaults derived from the host are the same in every test. Its destructor
 * clears the lister and the shared config instance, so the next Config() call creates and writes a
 * fresh file. Parameterised cases write a YAML text, load it, and compare a one-line device
 * summary plus the event-socket fields.
 */
#include "hardware/molvanconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/logcapture.h"
#include "framework/basethreadapi.h"
#include "hardware/testutil_deviceconfig.h"
#include "platform/folders.h"

namespace molvan {

namespace {

// Every line gets CRLF, the last one included, because the default file and BuildYaml output are
// compared byte for byte; an empty list gives an empty string.
std::string Crlf(std::initializer_list<std::string> lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

// Every device on one line: "name|type|subtype|id|key=value,key=value".
std::string Summary(const TMolvanConfig& config) {
  std::string text;
  for (const auto& d : config.Devices) {
    // The "; " separator goes only between devices, so a config with no devices summarises to "",
    // which the cases use to mean none.
    if (!text.empty()) text += "; ";
    text += d.Name + "|" + d.DeviceType + "|" + d.Subtype + "|" + d.ID + "|";
    // A device with no properties still ends with "|" after its ID, e.g. "a|||device_a|".
    bool first = true;
    for (const auto& [key, value] : d.Properties) {
      text += (first ? "" : ",") + key + "=" + value;
      first = false;
    }
  }
  return text;
}

class MolvanConfigTest : public ::testing::Test {
 protected:
  MolvanConfigTest() { SetAddressLister([] { return std::vector<std::string>{"127.0.0.1", "192.168.1.20"}; }); }
  ~MolvanConfigTest() override {
    SetAddressLister(nullptr);
    SetConfigInstance(nullptr);
  }
  std::string ConfDir() const { return root.Path() + "/pd/Norvel/Conf/"; }
  void Write(const std::string& name, const std::string& text) {
    // ASSERT inside a void helper only leaves Write, not the calling test.
    ASSERT_TRUE(platform::ForceDirectories(ConfDir()));
    ASSERT_TRUE(platform::WriteFileAtomic(ConfDir() + name, text, 0600));
  }
  std::unique_ptr<TMolvanConfig> Load() {
    // Create alone already applies the host-derived defaults (see the allow-list test); LoadConfig
    // then reads the file, or migrates an INI file if one is there.
    auto config = TBaseConfig::Create<TMolvanConfig>("molvan.yaml");
    config->LoadConfig();
    return config;
  }
  std::string Read(const std::string& name) {
    std::string text;
    // EXPECT instead of ASSERT because the helper returns a value; on failure the text stays
    // empty.
    EXPECT_TRUE(platform::ReadFileText(ConfDir() + name, text));
    return text;
  }

  TLogCapture log;
  // Members are built in declaration order, so root must come before the scoped variables that use
  // root.Path(); they are restored before the directory is removed.
  TTempDir root;
  TScopedEnv programData{"ProgramData", root.Path() + "/pd"};
  TScopedEnv localAppData{"LOCALAPPDATA", root.Path() + "/local"};
  TScopedEnv appData{"APPDATA", root.Path() + "/app"};
};

// The exact bytes Config() writes when no file exists, given the fixture's address lister; the
// host and whitelist lines follow from that list.
const std::string kDefaultFile = Crlf({
    "# Auto-generated minimal configuration for molvan.",
    "# Full reference with every documented option:",
    "#   C:\\Program Files\\Norvel\\Tools\\examples\\molvan.yaml.example",
    "",
    "main:",
    "  port: 4601",
    "  # whitelist accepts single IPs, IP-IP ranges, CIDR blocks, semicolon-separated",
    "  whitelist: '127.0.0.1;192.168.1.0/24'",
    "  logfile: 'molvan.log'",
    "  event_socket: true",
    "  event_socket_host: '192.168.1.20'",
    "  event_socket_port: 4651",
    "  event_socket_ping_idle: 4",
    "",
    "# The two device blocks below cover the most common installation:",
    "# a serial barcode scanner and a PRRO fiscal register. To enable, drop the",
    "# leading \"# \" on the relevant lines, adjust the values, and change",
    "# \"devices: []\" below to \"devices:\". The example file referenced at the top",
    "# of this file documents every supported device subtype and option.",
    "#   - name: 'serial_scaner'",
    "#     type: 'scaner'",
    "#     subtype: 'serial'",
    "#     device: 'COM3'",
    "#     port: 5001",
    "#   - name: 'main_prro'",
    "#     type: 'prro'",
    "#     subtype: 'eusign'",
    "#     key_path: 'C:\\Norvel\\Keys\\Key.dat'",
    "#     certs_path: 'C:\\Norvel\\Cert\\'",
    "#     key_password: 'TypeKeyPhraseHere1'",
    "devices: []",
});

// Config() hands back one shared instance, also published in ConfigInstance, and its first call
// writes the file with owner-only mode.
TEST_F(MolvanConfigTest, DefaultFileIsWrittenByteForByteForTheOwnerOnly) {
  TMolvanConfig& config = Config();
  EXPECT_EQ(&config, &Config());
  EXPECT_EQ(ConfigInstance, &config);
  EXPECT_EQ(config.Port, 4601);
  EXPECT_EQ(config.LogFile, "molvan.log");
  EXPECT_TRUE(config.EventSocket);
  EXPECT_EQ(config.EventSocketPort, 4651);
  EXPECT_EQ(config.EventSocketPingIdle, 4);
  EXPECT_TRUE(config.Devices.empty());
  EXPECT_EQ(Read("molvan.yaml"), kDefaultFile);
  struct stat st;
  ASSERT_EQ(stat((ConfDir() + "molvan.yaml").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits so only the permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What was written reads back to the same settings.
  EXPECT_EQ(Load()->BuildYaml(), kDefaultFile);
}

TEST(LocalAddress, ChoiceRuleAndSubnet) {
  struct {
    std::vector<std::string> Addresses;
    std::string Host;
    std::string Subnet;
  } cases[] = {
      {{"10.0.0.5", "192.168.1.20"}, "192.168.1.20", "192.168.1.0/24"},
      {{"127.0.0.1", "10.1.2.3"}, "10.1.2.3", "10.1.2.0/24"},
      {{}, "127.0.0.1", ""},
      {{"127.0.0.1", "127.0.1.1"}, "127.0.0.1", ""},
      {{"", " 172.16.0.9 ", "10.0.0.1"}, "172.16.0.9", "172.16.0.0/24"},
      {{"192.168.5.1", "192.168.1.20"}, "192.168.5.1", "192.168.5.0/24"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseLocalIP(c.Addresses), c.Host);
    EXPECT_EQ(LocalSubnet(c.Host), c.Subnet) << c.Host;
  }
  struct {
    std::string Address, Subnet;
  } subnets[] = {{"1.2.3", ""}, {"1.2.3.4.5", ""}, {"a.b.c.d", "a.b.c.0/24"}, {"1..3.4", "1..3.0/24"},
                 {"", ""},      {"127.5.5.5", ""}};
  for (const auto& s : subnets) EXPECT_EQ(LocalSubnet(s.Address), s.Subnet) << s.Address;
}

// Uses the real interfaces; the only check on the result is that it is non-empty and not
// 127.0.1.1.
TEST(LocalAddress, DetectedFromTheInterfacesWithoutATestList) {
  // Loopback is always up, so the host's own list is never empty.
  std::string host = DetectLocalIP();
  EXPECT_FALSE(host.empty());
  EXPECT_NE(host, "127.0.1.1");
}

TEST_F(MolvanConfigTest, DefaultAllowListFollowsTheHostAddress) {
  struct {
    std::vector<std::string> Addresses;
    std::string Host, Whitelist;
  } cases[] = {
      {{"10.0.0.5", "192.168.1.20"}, "192.168.1.20", "127.0.0.1;192.168.1.0/24"},
      {{"127.0.0.1", "10.1.2.3"}, "10.1.2.3", "127.0.0.1;10.1.2.0/24"},
      {{}, "127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    // Capturing c by reference is fine here because the lister is used only during Create within
    // this iteration.
    SetAddressLister([&c] { return c.Addresses; });
    auto config = TBaseConfig::Create<TMolvanConfig>("molvan.yaml");
    EXPECT_EQ(config->EventSocketHost, c.Host);
    EXPECT_EQ(config->Whitelist, c.Whitelist);
  }
  // A configured allow list replaces the default whole.
  Write("molvan.yaml", "main:\n  whitelist: '10.9.9.9'\n");
  EXPECT_EQ(Load()->Whitelist, "10.9.9.9");
}

// Defaults match the default file's event socket values, so a case only states what its YAML
// changes.
struct TYamlCase {
  const char* Name;
  std::string Yaml;
  std::string Devices;  // Summary
  bool EventSocket = true;
  int32_t Port = 4651;
  std::string Host = "192.168.1.20";
  int32_t PingIdle = 4;
};

// Makes failure messages print the case name rather than the struct's bytes.
void PrintTo(const TYamlCase& c, std::ostream* os) { *os << c.Name; }

class MolvanConfigYaml : public MolvanConfigTest, public ::testing::WithParamInterface<TYamlCase> {};

TEST_P(MolvanConfigYaml, Reads) {
  const TYamlCase& c = GetParam();
  Write("molvan.yaml", c.Yaml);
  auto config = Load();
  EXPECT_EQ(Summary(*config), c.Devices);
  EXPECT_EQ(config->EventSocket, c.EventSocket);
  EXPECT_EQ(config->EventSocketPort, c.Port);
  EXPECT_EQ(config->EventSocketHost, c.Host);
  EXPECT_EQ(config->EventSocketPingIdle, c.PingIdle);
}

// IDs come from the name as "device_" plus the name with ASCII letters lowered and spaces turned
// into "_" ("Front Scanner" gives "device_front_scanner"), while other letters keep their case.
// Items with an empty or missing lowercase name are dropped, plain text items are skipped, nested
// maps and lists become empty values, and unreadable or out-of-range values (99999999999 exceeds
// int32) leave the defaults in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, MolvanConfigYaml,
    ::testing::Values(
        TYamlCase{"NoDevices", "main:\n  port: 5000\n", ""},
        TYamlCase{"EmptyDevices", "devices: []\n", ""},
        TYamlCase{"DevicesNotASequence", "devices:\n  name: x\n  type: scaner\n", ""},
        TYamlCase{"EventSocketKeys",
                  "main:\n  event_socket: no\n  event_socket_host: 'pos.local'\n  event_socket_port: 4700\n"
                  "  event_socket_ping_idle: 0\n",
                  "", false, 4700, "pos.local", 0},
        TYamlCase{"BooleanWordsInCapitals", "main:\n  event_socket: NO\n", "", false},
        TYamlCase{"UnreadableValuesKeepDefaults",
                  "main:\n  event_socket: maybe\n  event_socket_port: abc\n  event_socket_host: [a]\n"
                  "  event_socket_ping_idle: 99999999999\n",
                  ""},
        TYamlCase{"DroppedAndSkippedItems",
                  "devices:\n  - name: ''\n    type: scaner\n  - type: printer\n    Name: P\n  - just text\n"
                  "  - name: ok\n",
                  "ok|||device_ok|"},
        TYamlCase{"NameGivesIdAndOtherKeysAreProperties",
                  "devices:\n  - name: 'Front Scanner'\n    type: 'SCANER'\n    subtype: Serial\n"
                  "    Name: other\n    device: /dev/ttyUSB0\n    baudrate: 9600\n    nested:\n      a: 1\n"
                  "    list: [1, 2]\n    empty: ''\n",
                  "Front Scanner|SCANER|Serial|device_front_scanner|Name=other,device=/dev/ttyUSB0,"
                  "baudrate=9600,nested=,list=,empty="},
        TYamlCase{"RepeatedEntryFieldsFirstCounts",
                  "devices:\n  - name: a\n    name: b\n    type: t1\n    type: t2\n    subtype: s\n",
                  "a|t1|s|device_a|"},
        TYamlCase{"TwoDevicesInFileOrderNonAsciiLettersKeepTheirCase",
                  "devices:\n  - name: 'Ваги Каса 1'\n    type: scales\n  - name: p\n    type: printer\n"
                  "    subtype: dummy\n",
                  "Ваги Каса 1|scales||device_Ваги_Каса_1|; p|printer|dummy|device_p|"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A duplicate key inside a device ends the load with a warning: device a and the main settings
// read before it stay, b is lost and c is never reached.
TEST_F(MolvanConfigTest, RepeatedPropertyEndsTheLoadButKeepsWhatWasRead) {
  Write("molvan.yaml",
        "main:\n  event_socket_port: 4700\ndevices:\n  - name: a\n  - name: b\n    port: 1\n    port: 2\n"
        "  - name: c\n");
  auto config = Load();
  EXPECT_EQ(Summary(*config), "a|||device_a|");
  EXPECT_EQ(config->EventSocketPort, 4700);
  EXPECT_TRUE(log.Contains("[WARN ] Error loading \"" + ConfDir() +
                           "molvan.yaml\": Duplicates not allowed in dictionary. Using defaults."));
}

// Per the expected summary, only sections named "device…" in lowercase become devices ([printer1]
// and [Device2] are not), type and subtype keys match in any case, a missing name falls back to
// the section name, and the section name becomes the ID.
TEST_F(MolvanConfigTest, IniDeviceSectionsAreMigratedAndReadBackTheSame) {
  Write("molvan.ini",
        "[main]\nport=4700\nevent_socket=0\nevent_socket_port=4800\n"
        "[device1]\nType=printer\nSUBTYPE=dummy\ndevice=/tmp/out\nFeed Lines=3\nkey:odd=it's\n"
        "[printer1]\nname=p\n[Device2]\nname=q\n"
        "[device_s]\nname=Front Scanner\ntype=scaner\n");
  auto config = Load();
  EXPECT_EQ(config->Port, 4700);
  EXPECT_FALSE(config->EventSocket);
  EXPECT_EQ(config->EventSocketPort, 4800);
  const std::string expected =
      "device1|printer|dummy|device1|device=/tmp/out,Feed Lines=3,key:odd=it's; "
      "Front Scanner|scaner||device_s|";
  EXPECT_EQ(Summary(*config), expected);
  // The INI file is removed once its contents are written as YAML.
  EXPECT_FALSE(platform::FileExists(ConfDir() + "molvan.ini"));

  std::string text = Read("molvan.yaml");
  // Values are always single-quoted with inner quotes doubled ("it's" becomes 'it''s'), and keys
  // containing a space or colon are quoted too.
  EXPECT_NE(text.find(Crlf({"devices:", "  - name: 'device1'", "    type: 'printer'", "    subtype: 'dummy'",
                            "    device: '/tmp/out'", "    'Feed Lines': '3'", "    'key:odd': 'it''s'",
                            "  - name: 'Front Scanner'", "    type: 'scaner'", "    subtype: ''"})),
            std::string::npos)
      << text;
  // Read back, only the YAML IDs differ from the INI section names.
  auto reread = Load();
  // The name now yields the ID, so "device1" becomes "device_device1" and [device_s] becomes
  // "device_front_scanner".
  EXPECT_EQ(Summary(*reread),
            "device1|printer|dummy|device_device1|device=/tmp/out,Feed Lines=3,key:odd=it's; "
            "Front Scanner|scaner||device_front_scanner|");
  EXPECT_FALSE(reread->EventSocket);
  EXPECT_EQ(reread->BuildYaml(), text);
}

// Plain keys like Key_2 stay unquoted, while keys with a space or a leading "#" are quoted; the
// apostrophe survives into the ID "device_o'brien".
TEST_F(MolvanConfigTest, BuildYamlQuotesValuesAndOddKeys) {
  auto config = TBaseConfig::Create<TMolvanConfig>("molvan.yaml");
  config->Devices.push_back(
      Device("O'Brien", "scaner", "serial", {{"device", "COM3"}, {"a b", "x"}, {"#k", ""}, {"Key_2", "'"}}));
  std::string text = config->BuildYaml();
  EXPECT_EQ(text.substr(text.find("devices:")),
            Crlf({"devices:", "  - name: 'O''Brien'", "    type: 'scaner'", "    subtype: 'serial'",
                  "    device: 'COM3'", "    'a b': 'x'", "    '#k': ''", "    Key_2: ''''"}));
  Write("molvan.yaml", text);
  EXPECT_EQ(Summary(*Load()), "O'Brien|scaner|serial|device_o'brien|device=COM3,a b=x,#k=,Key_2='");
}

TEST_F(MolvanConfigTest, ToJsonNamesDevicesByIdWithTextValues) {
  Write("molvan.yaml",
        "main:\n  port: 4601\n  whitelist: '127.0.0.1'\ndevices:\n  - name: 'Main PRRO'\n    type: prro\n"
        "    subtype: eusign\n    key_password: secret\n    port: 5001\n  - name: s\n");
  auto config = Load();
  // The main object carries port, logfile and whitelist only; each device is keyed by its ID,
  // always has name, type and subtype, and gives every property as a string, so port 5001 becomes
  // "5001".
  EXPECT_EQ(config->ToJson().ToString(),
            "{ \"main\" : { \"port\" : 4601, \"logfile\" : \"molvan.log\", \"whitelist\" : \"127.0.0.1\" }, "
            "\"device_main_prro\" : { \"name\" : \"Main PRRO\", \"type\" : \"prro\", \"subtype\" : \"eusign\", "
            "\"key_password\" : \"secret\", \"port\" : \"5001\" }, "
            "\"device_s\" : { \"name\" : \"s\", \"type\" : \"\", \"subtype\" : \"\" } }");
}

// Both names map to "device_front_scanner"; loading keeps both devices, and only ToJson rejects
// the shared key.
TEST_F(MolvanConfigTest, ToJsonRefusesTwoDevicesWithOneId) {
  Write("molvan.yaml", "devices:\n  - name: 'Front Scanner'\n  - name: 'front_scanner'\n");
  auto config = Load();
  ASSERT_EQ(config->Devices.size(), 2u);
  try {
    config->ToJson();
    FAIL() << "no error";
  } catch (const platform::EJsonError& e) {
    EXPECT_STREQ(e.what(), "Duplicate object member: \"device_front_scanner\"");
  }
}

// Every caller is an administrator, so the view itself is what is tested.
class TAdminApi : public TBaseApiThread {
 public:
  using TBaseApiThread::TBaseApiThread;

 protected:
  // Ignores the request entirely, so role checks never stand between the test and the
  // configuration view.
  bool Authorize(const platform::THttpRequest&, std::string& Role, std::string&) override {
    Role = "administrator";
    return true;
  }
};

TEST_F(MolvanConfigTest, ConfigurationViewMasksTheKeyAndProxyPasswords) {
  Write("molvan.yaml",
        "devices:\n  - name: prro\n    type: prro\n    key_password: 'TypeKeyPhraseHere1'\n"
        "    key_path: /keys/Key.dat\n    proxy_pass: 'ProxySecret2'\n");
  // Config() loads the shared instance from the file just written; the API reads its view from
  // that same instance.
  TMolvanConfig& config = Config();
  ASSERT_EQ(config.Devices.size(), 1u);
  TSharedAppContext context;
  TAdminApi api(&context);
  api.Init();
  platform::THttpRequest request;
  request.Method = "GET";
  request.Target = "/api/admin/config";
  request.RemoteIP = "127.0.0.1";
  platform::THttpResponse response;
  api.HandleRequest(request, response);
  ASSERT_EQ(response.Status, 200) << response.Body;
  // key_password and proxy_pass come back as eight asterisks, while key_path and the other fields
  // are shown as stored.
  EXPECT_NE(
      response.Body.find("\"device_prro\" : { \"name\" : \"prro\", \"type\" : \"prro\", \"subtype\" : \"\", "
                         "\"key_password\" : \"********\", \"key_path\" : \"/keys/Key.dat\", "
                         "\"proxy_pass\" : \"********\" }"),
      std::string::npos)
      << response.Body;
  // Searching the whole body, not just the device object, shows the stored passwords appear
  // nowhere in the response.
  EXPECT_EQ(response.Body.find("TypeKeyPhraseHere1"), std::string::npos);
  EXPECT_EQ(response.Body.find("ProxySecret2"), std::string::npos);
}

}  // namespace

}  // namespace molvan
