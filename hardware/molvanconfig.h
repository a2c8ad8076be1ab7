#pragma once
// The hardware service's configuration: the "main" settings of the base plus
// the event socket keys, and the list of configured devices ("devices" in
// YAML, [device*] sections in a legacy INI file). The list is the input of the
// device factory; every device worker keeps a copy of its record.
//
// After loading nothing changes the configuration, so every thread reads it
// without a lock.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/baseconfig.h"

namespace molvan {

DECLARE_EXCEPTION(EListError, platform::Exception);

// A device's own keys and their texts, in file order. Keys are exact
// (case-sensitive) and unique.
class TDeviceProperties {
 public:
  using TItem = std::pair<std::string, std::string>;

  TDeviceProperties() = default;
  // Raises EListError on a repeated key, as Add does.
  TDeviceProperties(std::initializer_list<TItem> items);

  // Raises EListError "Duplicates not allowed in dictionary" when the key is
  // already there.
  void Add(const std::string& key, const std::string& value);
  // The value of exactly that key, or null.
  const std::string* Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  size_t Count() const { return items_.size(); }
  std::vector<TItem>::const_iterator begin() const { return items_.begin(); }
  std::vector<TItem>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<TItem> items_;
};

// One configured device.
struct TDeviceConfig {
  // The key under which its worker is registered and found (exact); never
  // empty in a loaded list.
  std::string Name;
  std::string DeviceType;  // "type": "scaner", "printer", "prro", "scales"
  std::string Subtype;     // "subtype": "serial", "hid", "devfile", "dummy", "escpos", "eusign", "redirect"
  // YAML: "device_" plus the name, blanks as "_", ASCII lower case; INI: the
  // section name. The member name of the device in the configuration view.
  std::string ID;
  // Every other key of the entry.
  TDeviceProperties Properties;
};

class TMolvanConfig : public TBaseConfig {
 public:
  using TBaseConfig::TBaseConfig;

  void SetDefaults() override;
  void LoadFromYaml(const TYamlNodeData* root) override;
  std::string BuildYaml() const override;
  void LoadFromIni(const platform::TIniFile& ini) override;
  platform::TJsonValue ToJson() const override;

  std::vector<TDeviceConfig> Devices;  // file order
  bool EventSocket = true;
  std::string EventSocketHost;  // default: DetectLocalIP
  int32_t EventSocketPort = 4651;
  int32_t EventSocketPingIdle = 4;  // seconds
};

// The process's configuration object, created from "molvan.yaml" on first use.
TMolvanConfig& Config();

// The address the event socket advertises by default: ChooseLocalIP of the
// host's interface addresses.
std::string DetectLocalIP();
// The first address starting with "192.168.", else the first that does not
// start with "127.", else "127.0.0.1". Items are trimmed; empty ones skipped.
std::string ChooseLocalIP(const std::vector<std::string>& addresses);
// The /24 network of an address ("192.168.1.0/24"); empty for a loopback
// address ("127.") or a text that is not four dot-separated parts.
std::string LocalSubnet(const std::string& address);

// Where DetectLocalIP takes the address list from; tests put a fixed list
// here, and an empty function restores the host's interfaces.
using TAddressLister = std::function<std::vector<std::string>()>;
void SetAddressLister(TAddressLister lister);

}  // namespace molvan
