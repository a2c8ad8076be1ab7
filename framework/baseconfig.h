#pragma once
// The configuration base of both services and the one configuration object of
// the process.
//
// A service derives its own class, overrides the five virtual operations (each
// override calls the base first) and creates its object through
// TBaseConfig::Create<T>, so that the subclass's SetDefaults is the one that
// runs. LoadConfig then finds the YAML file in the data folders and reads it,
// or migrates a legacy INI file of the same base name once, or writes a
// commented default file. A missing or malformed file leaves the defaults
// overlaid with whatever was read; only a file that is not one to trust (see
// platform/trustedfile.h), which another local user could have put there,
// stops the service.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/yaml.h"
#include "platform/exceptions.h"
#include "platform/ini.h"
#include "platform/json.h"

DECLARE_EXCEPTION(EInvalidCast, platform::Exception);

class TBaseConfig {
 public:
  // Creates the object and applies the defaults of the most derived class.
  template <typename TConfig, typename... TArgs>
  static std::unique_ptr<TConfig> Create(TArgs&&... args) {
    auto config = std::make_unique<TConfig>(std::forward<TArgs>(args)...);
    config->SetDefaults();
    return config;
  }

  // Stores the bare file name ("tervik.yaml"). The fields hold the base
  // defaults; use Create so that a subclass's defaults apply as well.
  explicit TBaseConfig(std::string fileName);
  virtual ~TBaseConfig();
  TBaseConfig(const TBaseConfig&) = delete;
  TBaseConfig& operator=(const TBaseConfig&) = delete;

  virtual void SetDefaults();
  // Reads the "main" mapping of the document's root.
  virtual void LoadFromYaml(const TYamlNodeData* root);
  // The complete text of a new configuration file, lines ended by CR LF; an
  // override appends its own sections.
  virtual std::string BuildYaml() const;
  // Reads section [main] of a legacy INI file.
  virtual void LoadFromIni(const platform::TIniFile& ini);
  // A new JSON object describing the settings.
  virtual platform::TJsonValue ToJson() const;

  // Load, migrate or create; never raises for a missing or bad file. Raises
  // platform::EUntrustedFile, reading nothing of it, for a file found that
  // is not one to trust (the legacy INI file included, which then stays).
  void LoadConfig();

  // Where a new configuration file is created (with a trailing "/").
  static std::string DefaultConfigDir();
  // The candidate paths of a file name in search order; candidates from unset
  // or empty variables are left out.
  static std::vector<std::string> ConfigSearchPaths(const std::string& name);
  // The first candidate that exists as a file, or "".
  static std::string FindConfigFile(const std::string& name);

  std::string FileName;
  // The file in effect after LoadConfig: the one read, migrated to or created
  // (or meant to be created); "" before LoadConfig.
  std::string FilePath;
  int32_t Port = 4600;
  std::string LogFile = "norvel.log";
  std::string Whitelist = "127.0.0.1";
};

// The text in single quotes, inner single quotes doubled: O'Brien -> 'O''Brien'.
std::string YamlQuote(const std::string& text);

// The one configuration object of the process, null until a service's Config
// accessor creates it. Assign only through SetConfigInstance, which owns it.
extern TBaseConfig* ConfigInstance;

// Replaces (and frees) the current object; null clears it. Meant for the
// accessor below and for tests.
void SetConfigInstance(std::unique_ptr<TBaseConfig> config);

// The body of a service's Config accessor: on the first call creates the
// service's class with its file name, makes it ConfigInstance before loading
// it, and loads it; later calls return the same object. Raises EInvalidCast
// when ConfigInstance holds an object of another class. Takes no lock: the
// first call happens before any thread starts.
template <typename TConfig>
TConfig& ConfigAccessor(const std::string& fileName) {
  if (!ConfigInstance) {
    auto config = TBaseConfig::Create<TConfig>(fileName);
    TConfig& result = *config;
    SetConfigInstance(std::move(config));
    result.LoadConfig();
    return result;
  }
  auto* typed = dynamic_cast<TConfig*>(ConfigInstance);
  if (!typed) throw EInvalidCast("Invalid class typecast");
  return *typed;
}
