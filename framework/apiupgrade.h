#pragma once
// The pieces of the self-upgrade route (basethreadapi_upgrade.cpp), usable on
// their own: the checks of an uploaded executable and the script that swaps
// it in once the process has ended.

#include <string>
#include <string_view>
#include <vector>

// True for an ELF64, little-endian, x86-64 file header: what this build runs.
bool IsLinux64Executable(std::string_view content);
// The trial run: "<path> --version" exits with 0 and prints something within
// 15 s (its output is read while it runs).
bool BinaryAnswersVersion(const std::string& path);
// "<exe>_new": where an upload is staged beside the running executable.
std::string StagedExecutablePath(const std::string& exePath);
// The text between single quotes for sh ("it's" -> 'it'\''s').
std::string ShellQuote(const std::string& text);
struct TUpgradeScriptParams {
  long Pid = 0;             // the process that must end before the swap
  std::string ExePath;      // the running executable
  std::string StagedPath;   // the checked upload
  std::string ServiceName;  // systemctl start NAME when the unit is installed
  std::string UnitPath;
  std::string Systemctl;
  // Without the unit: start the executable itself. Not under systemd, where
  // the script runs in a transient unit that ends, with everything it
  // started, when the script does.
  bool StartWithoutUnit = true;
};
// "upgrade.sh": waits 5 s, then until the process has ended (every 2 s),
// replaces the executable by the staged one, starts the service again (its
// unit when installed, else the executable with "--run" when StartWithoutUnit)
// and deletes itself.
std::string BuildUpgradeScript(const TUpgradeScriptParams& params);
// The command that starts the script: "/bin/sh script" in a new session, or
// through systemd-run when the service runs as a systemd unit.
std::vector<std::string> UpgradeLauncherArgv(const std::string& scriptPath, bool underSystemd);
// Whether the script may start the executable itself when the unit is
// missing. Under systemd without the unit it may not: logs WARN "Upgrade: no
// service unit at %s; start the service by hand after the upgrade".
bool UpgradeStartsWithoutUnit(bool underSystemd, const std::string& unitPath);
