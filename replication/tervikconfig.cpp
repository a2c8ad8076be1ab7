/*
 * Fills, reads and writes the replication service's settings. SetDefaults sets every field;
 * LoadFromYaml then overrides only the keys the file holds, while LoadFromIni sets every field
 * from the file or from its fallback. BuildYaml and ToJson write the same fields back under the
 * "database" and "remote" sections. Each method calls the base class first, so the base's settings
 * come along.
 */
#include "replication/tervikconfig.h"

namespace tervik {

namespace {

// The section's value when it is a mapping; sections of another kind are ignored whole.
const TYamlNodeData* Section(const TYamlNodeData* root, const char* name) {
  const TYamlNodeData* node = YamlFind(root, name);
  // A "database" or "remote" key that holds a scalar or a sequence yields null, so every field
  // under it keeps its value.
  return node && node->Kind == nkMapping ? node : nullptr;
}

}  // namespace

void TTervikConfig::SetDefaults() {
  // The base runs first, so the values set here win over any it shares.
  TBaseConfig::SetDefaults();
  Port = 4602;
  LogFile = "tervik.log";
  DSN = "localhost:norvel";
  User = "SYSDBA";
  // The installations this service replaces were set up with this password;
  // it stays the default, and any installation sets its own in the file.
  Password = "pinecrest";
  RetryInterval = 10;
  IdleTimeout = 60;
}

void TTervikConfig::LoadFromYaml(const TYamlNodeData* root) {
  TBaseConfig::LoadFromYaml(root);
  if (const TYamlNodeData* database = Section(root, "database")) {
    // The current value is passed as the fallback, so a missing key keeps the default or the
    // earlier value.
    DSN = YamlAsString(YamlFind(database, "dsn"), DSN);
    User = YamlAsString(YamlFind(database, "user"), User);
    Password = YamlAsString(YamlFind(database, "password"), Password);
    // Stored as read; a value below 1 is turned into 10 seconds where it is used.
    RetryInterval = YamlAsInteger(YamlFind(database, "retryinterval"), RetryInterval);
  }
  if (const TYamlNodeData* remote = Section(root, "remote"))
    IdleTimeout = YamlAsInteger(YamlFind(remote, "idletimeout"), IdleTimeout);
}

std::string TTervikConfig::BuildYaml() const {
  std::string text = TBaseConfig::BuildYaml();
  // Each line ends in CR LF, including the blank separator lines.
  auto line = [&text](const std::string& l) { text += l + "\r\n"; };
  line("");
  line("database:");
  // Quoted so that a value with YAML-special characters reads back unchanged.
  line("  dsn: " + YamlQuote(DSN));
  line("  user: " + YamlQuote(User));
  line("  password: " + YamlQuote(Password));
  line("  retryinterval: " + std::to_string(RetryInterval));
  line("");
  line("remote:");
  line("  idletimeout: " + std::to_string(IdleTimeout));
  return text;
}

void TTervikConfig::LoadFromIni(const platform::TIniFile& ini) {
  TBaseConfig::LoadFromIni(ini);
  // These fallbacks are literals with the same values SetDefaults uses, so a key missing from the
  // INI file resets its field whatever it held before.
  DSN = ini.ReadString("database", "dsn", "localhost:norvel");
  User = ini.ReadString("database", "user", "SYSDBA");
  Password = ini.ReadString("database", "password", "pinecrest");
  RetryInterval = ini.ReadInteger("database", "retryinterval", 10);
  IdleTimeout = ini.ReadInteger("remote", "idletimeout", 60);
}

platform::TJsonValue TTervikConfig::ToJson() const {
  using platform::TJsonValue;
  TJsonValue json = TBaseConfig::ToJson();
  TJsonValue database = TJsonValue::Object();
  database.AddPair("dsn", TJsonValue::String(DSN));
  database.AddPair("user", TJsonValue::String(User));
  database.AddPair("password", TJsonValue::String(Password));
  database.AddPair("retryinterval", TJsonValue::Integer(RetryInterval));
  json.AddPair("database", std::move(database));
  TJsonValue remote = TJsonValue::Object();
  remote.AddPair("idletimeout", TJsonValue::Integer(IdleTimeout));
  json.AddPair("remote", std::move(remote));
  return json;
}

TTervikConfig& Config() {
  return ConfigAccessor<TTervikConfig>("tervik.yaml");
}

}  // namespace tervik
