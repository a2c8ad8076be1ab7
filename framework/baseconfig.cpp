#include "framework/baseconfig.h"

#include <cerrno>
#include <cstring>

#include "framework/logger.h"
#include "platform/folders.h"
#include "platform/trustedfile.h"

namespace {

// Owns the configuration object until process end and clears the public
// pointer with it, so that nothing reads a freed object during shutdown.
struct TConfigHolder {
  std::unique_ptr<TBaseConfig> Config;
  ~TConfigHolder() { ConfigInstance = nullptr; }
} configHolder;

// Configuration files hold passwords: owner-only, and never half written.
void WriteConfigFile(const std::string& path, const std::string& text) {
  if (!platform::WriteFileAtomic(path, text, 0600))
    throw platform::EOSError("Cannot create file \"" + path + "\". " + std::strerror(errno));
}

// The message of the exception being handled; a bad configuration never stops
// the service, whatever an override throws.
std::string CurrentErrorText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception";
  }
}

// A file saved on a Windows till is read as Windows-1251 line by line; each
// such line is told, so that the file can be saved again as UTF-8.
void LogCp1251Lines(const std::string& path, const std::vector<int>& lines) {
  for (int line : lines)
    AppLogger->LogFmt(llWarn, "Line %d of \"%s\" is not valid UTF-8. Read as Windows-1251.", {line, path});
}

}  // namespace

TBaseConfig* ConfigInstance = nullptr;

void SetConfigInstance(std::unique_ptr<TBaseConfig> config) {
  configHolder.Config = std::move(config);
  ConfigInstance = configHolder.Config.get();
}

TBaseConfig::TBaseConfig(std::string fileName) : FileName(std::move(fileName)) {}

TBaseConfig::~TBaseConfig() = default;

void TBaseConfig::SetDefaults() {
  Port = 4600;
  Whitelist = "127.0.0.1";
  LogFile = "norvel.log";
}

void TBaseConfig::LoadFromYaml(const TYamlNodeData* root) {
  const TYamlNodeData* main = YamlFind(root, "main");
  if (!main || main->Kind != nkMapping) return;
  Port = YamlAsInteger(YamlFind(main, "port"), Port);
  Whitelist = YamlAsString(YamlFind(main, "whitelist"), Whitelist);
  LogFile = YamlAsString(YamlFind(main, "logfile"), LogFile);
}

std::string TBaseConfig::BuildYaml() const {
  std::string base = platform::ChangeFileExt(FileName, "");
  std::string text;
  auto line = [&text](const std::string& l) { text += l + "\r\n"; };
  line("# Auto-generated minimal configuration for " + base + ".");
  line("# Full reference with every documented option:");
  line("#   C:\\Program Files\\Norvel\\Tools\\examples\\" + base + ".yaml.example");
  line("");
  line("main:");
  line("  port: " + std::to_string(Port));
  line("  # whitelist accepts single IPs, IP-IP ranges, CIDR blocks, semicolon-separated");
  line("  whitelist: " + YamlQuote(Whitelist));
  line("  logfile: " + YamlQuote(LogFile));
  return text;
}

void TBaseConfig::LoadFromIni(const platform::TIniFile& ini) {
  Port = ini.ReadInteger("main", "port", Port);
  Whitelist = ini.ReadString("main", "whitelist", Whitelist);
  LogFile = ini.ReadString("main", "logfile", LogFile);
}

platform::TJsonValue TBaseConfig::ToJson() const {
  platform::TJsonValue main = platform::TJsonValue::Object();
  main.AddPair("port", platform::TJsonValue::Integer(Port));
  main.AddPair("logfile", platform::TJsonValue::String(LogFile));
  main.AddPair("whitelist", platform::TJsonValue::String(Whitelist));
  platform::TJsonValue result = platform::TJsonValue::Object();
  result.AddPair("main", std::move(main));
  return result;
}

std::string TBaseConfig::DefaultConfigDir() {
  std::string programData = platform::GetEnvVar("ProgramData");
  if (!programData.empty())
    return platform::IncludeTrailingPathDelimiter(platform::JoinPath(programData, "Norvel/Conf"));
  return platform::ExeFolder();
}

std::vector<std::string> TBaseConfig::ConfigSearchPaths(const std::string& name) {
  std::vector<std::string> paths;
  // An unset variable must not turn into a folder at the filesystem root.
  auto add = [&](const std::string& variable, const std::string& folder) {
    std::string value = platform::GetEnvVar(variable);
    if (!value.empty()) paths.push_back(platform::JoinPath(platform::JoinPath(value, folder), name));
  };
  add("ProgramData", "Norvel/Conf");
  add("ProgramData", "Norvel");
  add("LOCALAPPDATA", "Norvel");
  add("APPDATA", "Norvel");
  std::string exeFolder = platform::ExeFolder();
  if (!exeFolder.empty()) paths.push_back(platform::JoinPath(exeFolder, name));
  return paths;
}

std::string TBaseConfig::FindConfigFile(const std::string& name) {
  for (const auto& path : ConfigSearchPaths(name))
    if (platform::FileExists(path)) return path;
  return "";
}

void TBaseConfig::LoadConfig() {
  std::string path = FindConfigFile(FileName);
  if (!path.empty()) {
    FilePath = path;
    AppLogger->LogFmt(llInfo, "Loading configuration from: %s", {path});
    try {
      std::vector<int> cp1251Lines;
      TYamlDocumentRef doc = TYamlDocument::LoadFromFile(path, &cp1251Lines);
      LogCp1251Lines(path, cp1251Lines);
      LoadFromYaml(doc->Root());
    } catch (const platform::EUntrustedFile&) {
      throw;
    } catch (...) {
      AppLogger->LogFmt(llWarn, "Error loading \"%s\": %s. Using defaults.", {path, CurrentErrorText()});
    }
    return;
  }

  std::string iniPath = FindConfigFile(platform::ChangeFileExt(FileName, ".ini"));
  if (!iniPath.empty()) {
    FilePath = platform::ChangeFileExt(iniPath, ".yaml");
    AppLogger->LogFmt(llInfo, "Migrating configuration from: %s", {iniPath});
    try {
      platform::TIniFile ini(iniPath);
      LogCp1251Lines(iniPath, ini.Cp1251Lines());
      LoadFromIni(ini);
    } catch (const platform::EUntrustedFile&) {
      throw;
    } catch (...) {
      AppLogger->LogFmt(llWarn, "Error reading \"%s\": %s. Using defaults.", {iniPath, CurrentErrorText()});
      // Settings not all read: a YAML file written now would lose the rest of
      // them for good, so the INI file stays and the next start tries again.
      return;
    }
    const std::string& newPath = FilePath;
    try {
      WriteConfigFile(newPath, BuildYaml());
    } catch (...) {
      AppLogger->LogFmt(llError, "Error saving \"%s\": %s", {newPath, CurrentErrorText()});
      return;
    }
    platform::DeleteFile(iniPath);  // a failed deletion is ignored
    AppLogger->LogFmt(llInfo, "Configuration migrated to: %s", {newPath});
    return;
  }

  std::string dir = DefaultConfigDir();
  path = dir + FileName;
  FilePath = path;
  AppLogger->LogFmt(llInfo, "Configuration file not found. Creating default at: \"%s\"", {path});
  if (!platform::ForceDirectories(dir, 0750)) {
    AppLogger->LogFmt(llError, "Could not create directory \"%s\". Using defaults.", {dir});
    return;
  }
  try {
    WriteConfigFile(path, BuildYaml());
  } catch (...) {
    AppLogger->LogFmt(llError, "Error creating \"%s\": %s", {path, CurrentErrorText()});
  }
}

std::string YamlQuote(const std::string& text) {
  std::string result = "'";
  for (char c : text) {
    result += c;
    if (c == '\'') result += '\'';
  }
  return result + "'";
}
