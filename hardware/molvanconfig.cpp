/*
 * Sets up, loads, writes and views the hardware service's configuration. Defaults take the
 * advertised host from the machine's addresses, and that host's /24 network is added to the
 * whitelist. YAML or legacy INI input then fills the event socket keys and rebuilds the device
 * list. The fixed keys name, type and subtype go into a device's own fields, and every other key
 * goes into its TDeviceProperties, where a repeated key raises EListError. BuildYaml and ToJson
 * write the same data back out, and BuildYaml writes the commented device template only when no
 * device is configured.
 */
#include "hardware/molvanconfig.h"

#include <mutex>

#include "platform/asciitext.h"
#include "platform/ifaddresses.h"

namespace molvan {

using platform::TJsonValue;

namespace {

std::mutex listerLock;  // guards addressLister
TAddressLister addressLister;

// substr clips at the end of the text, so a prefix longer than the text simply fails to match.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Example: "Main Scanner" becomes "device_main_scanner"; only blanks are replaced, so names that
// differ only in case, or in blank against "_", give the same ID.
std::string DeviceID(const std::string& name) {
  std::string id = name;
  for (char& c : id)
    if (c == ' ') c = '_';
  return "device_" + platform::AsciiLowerCase(id);
}

// Exact comparison: in YAML a "Name" key is kept as a property, while the INI loader matches these
// keys case-insensitively.
bool IsEntryField(std::string_view key) {
  return key == "name" || key == "type" || key == "subtype";
}

// A key of letters, digits and "_" is written bare; any other is quoted, so
// that an odd key from a migrated INI file reads back as the same key.
std::string YamlKey(const std::string& key) {
  // An empty key is never bare, so it is written quoted rather than as nothing.
  bool bare = !key.empty();
  for (char c : key)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) bare = false;
  return bare ? key : YamlQuote(key);
}

// Written by BuildYaml only when the device list is empty; every line is a comment, so the file
// reads back with no devices.
const char* const kDeviceTemplate[] = {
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
};

}  // namespace

TDeviceProperties::TDeviceProperties(std::initializer_list<TItem> items) {
  for (const auto& [key, value] : items) Add(key, value);
}

void TDeviceProperties::Add(const std::string& key, const std::string& value) {
  // A repeated key throws before anything is stored, so the first value of that key stays.
  if (Contains(key)) throw EListError("Duplicates not allowed in dictionary");
  items_.emplace_back(key, value);
}

const std::string* TDeviceProperties::Find(std::string_view key) const {
  for (const auto& item : items_)
    if (item.first == key) return &item.second;
  return nullptr;
}

void SetAddressLister(TAddressLister lister) {
  // The mutex lets a test swap the lister while DetectLocalIP copies it on another thread.
  std::lock_guard<std::mutex> guard(listerLock);
  addressLister = std::move(lister);
}

std::string ChooseLocalIP(const std::vector<std::string>& addresses) {
  std::string fallback;
  for (const auto& raw : addresses) {
    std::string address(platform::Trim(raw));
    if (address.empty()) continue;
    if (StartsWith(address, "192.168.")) return address;
    if (fallback.empty() && !StartsWith(address, "127.")) fallback = address;
  }
  return fallback.empty() ? "127.0.0.1" : fallback;
}

std::string DetectLocalIP() {
  // Copied under the lock and called outside it, so the lister never runs with the mutex held and
  // a concurrent SetAddressLister cannot replace it mid-call.
  TAddressLister lister;
  {
    std::lock_guard<std::mutex> guard(listerLock);
    lister = addressLister;
  }
  // An empty std::function tests false, so the host's interfaces are used.
  return ChooseLocalIP(lister ? lister() : platform::InterfaceIPv4Addresses());
}

std::string LocalSubnet(const std::string& address) {
  if (StartsWith(address, "127.")) return "";
  std::vector<std::string> parts(1);
  for (char c : address) {
    if (c == '.')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  if (parts.size() != 4) return "";
  return parts[0] + "." + parts[1] + "." + parts[2] + ".0/24";
}

void TMolvanConfig::SetDefaults() {
  TBaseConfig::SetDefaults();
  Port = 4601;
  LogFile = "molvan.log";
  EventSocket = true;
  EventSocketHost = DetectLocalIP();
  EventSocketPort = 4651;
  EventSocketPingIdle = 4;
  std::string subnet = LocalSubnet(EventSocketHost);
  if (!subnet.empty()) Whitelist += ";" + subnet;
}

void TMolvanConfig::LoadFromYaml(const TYamlNodeData* root) {
  TBaseConfig::LoadFromYaml(root);
  const TYamlNodeData* main = YamlFind(root, "main");
  if (main && main->Kind == nkMapping) {
    // Each key falls back to the value already held, so a missing key keeps the default.
    EventSocket = YamlAsBoolean(YamlFind(main, "event_socket"), EventSocket);
    EventSocketHost = YamlAsString(YamlFind(main, "event_socket_host"), EventSocketHost);
    EventSocketPort = YamlAsInteger(YamlFind(main, "event_socket_port"), EventSocketPort);
    EventSocketPingIdle = YamlAsInteger(YamlFind(main, "event_socket_ping_idle"), EventSocketPingIdle);
  }

  // The list is rebuilt from scratch; a missing or non-sequence "devices" node leaves it empty.
  Devices.clear();
  const TYamlNodeData* devices = YamlFind(root, "devices");
  if (!devices || devices->Kind != nkSequence) return;
  for (int32_t i = 0; i < YamlNodeCount(devices); ++i) {
    const TYamlNodeData* item = YamlSeqItemAt(devices, i);
    // Items that are not mappings are skipped, and entries with an empty name are dropped after
    // they are read.
    if (!item || item->Kind != nkMapping) continue;
    TDeviceConfig device;
    device.Name = YamlAsString(YamlFind(item, "name"), "");
    device.DeviceType = YamlAsString(YamlFind(item, "type"), "");
    device.Subtype = YamlAsString(YamlFind(item, "subtype"), "");
    device.ID = DeviceID(device.Name);
    for (int32_t k = 0; k < YamlNodeCount(item); ++k) {
      const TYamlPair* pair = YamlMapPairAt(item, k);
      if (!pair || !pair->Key) continue;
      const std::string& key = pair->Key->Value;
      // A repeated non-fixed key within one entry makes Add throw EListError and ends the load.
      if (IsEntryField(key)) continue;
      device.Properties.Add(key, YamlAsString(pair->Value, ""));
    }
    if (!device.Name.empty()) Devices.push_back(std::move(device));
  }
}

std::string TMolvanConfig::BuildYaml() const {
  std::string text = TBaseConfig::BuildYaml();
  // Every line written here ends in CR LF.
  auto line = [&text](const std::string& l) { text += l + "\r\n"; };
  line(std::string("  event_socket: ") + (EventSocket ? "true" : "false"));
  line("  event_socket_host: " + YamlQuote(EventSocketHost));
  line("  event_socket_port: " + std::to_string(EventSocketPort));
  line("  event_socket_ping_idle: " + std::to_string(EventSocketPingIdle));
  line("");
  // The template and "devices: []" read back through LoadFromYaml as an empty list.
  if (Devices.empty()) {
    for (const char* templateLine : kDeviceTemplate) line(templateLine);
    line("devices: []");
    return text;
  }
  line("devices:");
  for (const auto& device : Devices) {
    line("  - name: " + YamlQuote(device.Name));
    line("    type: " + YamlQuote(device.DeviceType));
    line("    subtype: " + YamlQuote(device.Subtype));
    // YamlKey quotes keys that are not plain, so keys migrated from INI read back unchanged.
    for (const auto& [key, value] : device.Properties) line("    " + YamlKey(key) + ": " + YamlQuote(value));
  }
  return text;
}

void TMolvanConfig::LoadFromIni(const platform::TIniFile& ini) {
  TBaseConfig::LoadFromIni(ini);
  EventSocket = ini.ReadBool("main", "event_socket", EventSocket);
  EventSocketHost = ini.ReadString("main", "event_socket_host", EventSocketHost);
  EventSocketPort = ini.ReadInteger("main", "event_socket_port", EventSocketPort);
  EventSocketPingIdle = ini.ReadInteger("main", "event_socket_ping_idle", EventSocketPingIdle);

  Devices.clear();
  for (const auto& section : ini.ReadSections()) {
    // Any section whose name begins with "device" is a device, and that section name is its ID.
    if (!StartsWith(section, "device")) continue;
    TDeviceConfig device;
    device.ID = section;
    for (const auto& key : ini.ReadSection(section)) {
      std::string value = ini.ReadString(section, key, "");
      std::string lower = platform::AsciiLowerCase(key);
      if (lower == "name")
        device.Name = value;
      else if (lower == "type")
        device.DeviceType = value;
      else if (lower == "subtype")
        device.Subtype = value;
      else
        device.Properties.Add(key, value);
    }
    // Unlike YAML, an unnamed INI device is kept and named after its section.
    if (device.Name.empty()) device.Name = section;
    Devices.push_back(std::move(device));
  }
}

TJsonValue TMolvanConfig::ToJson() const {
  TJsonValue json = TBaseConfig::ToJson();
  // The "apikey" pair is dropped from the "main" object of this view; device properties are added
  // unchanged.
  if (TJsonValue* main = json.Find("main")) main->RemovePair("apikey");
  for (const auto& device : Devices) {
    TJsonValue entry = TJsonValue::Object();
    entry.AddPair("name", TJsonValue::String(device.Name));
    entry.AddPair("type", TJsonValue::String(device.DeviceType));
    entry.AddPair("subtype", TJsonValue::String(device.Subtype));
    for (const auto& [key, value] : device.Properties) entry.AddPair(key, TJsonValue::String(value));
    json.AddPair(device.ID, std::move(entry));
  }
  return json;
}

TMolvanConfig& Config() {
  return ConfigAccessor<TMolvanConfig>("molvan.yaml");
}

}  // namespace molvan
