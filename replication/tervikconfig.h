#pragma once
// The replication service's configuration: the "main" settings of the base,
// plus "database" (how to reach the sender database and how long to pause
// between connection attempts) and "remote" (how long an idle receiver
// executor lives).

#include <cstdint>
#include <string>

#include "framework/baseconfig.h"

namespace tervik {

class TTervikConfig : public TBaseConfig {
 public:
  using TBaseConfig::TBaseConfig;

  void SetDefaults() override;
  void LoadFromYaml(const TYamlNodeData* root) override;
  std::string BuildYaml() const override;
  void LoadFromIni(const platform::TIniFile& ini) override;
  platform::TJsonValue ToJson() const override;

  std::string DSN;
  std::string User;
  std::string Password;
  // Seconds between sender connection attempts; below 1 means 10.
  int32_t RetryInterval = 10;
  // Seconds an executor waits for new work before it ends.
  int32_t IdleTimeout = 60;
};

// The process's configuration object, created from "tervik.yaml" on first use.
TTervikConfig& Config();

}  // namespace tervik
