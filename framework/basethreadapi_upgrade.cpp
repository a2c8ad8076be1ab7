// The self-upgrade route: an administrator uploads a new executable, which is
// checked (platform, MD5, ELF header, a trial run with "--version"), staged
// beside the running one as "<exe>_new", and a generated "upgrade.sh" swaps
// the two once this process has ended and starts the service again.

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "framework/apiupgrade.h"
#include "framework/basethreadapi.h"
#include "framework/logger.h"
#include "framework/platforminfo.h"
#include "platform/asciitext.h"
#include "platform/digest.h"
#include "platform/exceptions.h"
#include "platform/folders.h"
#include "platform/format.h"
#include "platform/process.h"
#include "platform/servicehost.h"
#include "platform/threads.h"

using platform::THttpFormPart;
using platform::THttpRequest;
using platform::THttpResponse;

namespace {

constexpr int kTrialRunLimitMs = 15000;
constexpr size_t kTrialRunOutputMax = 256;
constexpr const char* kUpgradeScriptName = "upgrade.sh";

// One upgrade at a time: a second upload would overwrite the staged
// executable and the script of the first while they are in use. Never reset
// after a successful upgrade, since the process is about to end.
std::atomic<bool> UpgradeBusy{false};

// The first uploaded file: the first part that carries a file name.
const THttpFormPart* FirstFile(const THttpRequest& request) {
  for (const auto& part : request.Parts)
    if (!part.FileName.empty()) return &part;
  return nullptr;
}

// A form field: the first part of that name that is not a file.
std::string FormField(const THttpRequest& request, const std::string& name) {
  for (const auto& part : request.Parts)
    if (part.Name == name && part.FileName.empty()) return part.Content;
  return "";
}

void Answer(THttpResponse& response, const std::string& body, int code) {
  response.Body = body;
  response.Status = code;
}

std::string ErrnoText(const std::string& what, const std::string& path) {
  return platform::Format("%s \"%s\": %s", {what, path, std::strerror(errno)});
}

void WriteScript(const std::string& path, const std::string& text) {
  if (!platform::WriteFileAtomic(path, text, 0700)) throw platform::EOSError(ErrnoText("Cannot write", path));
}

}  // namespace

// ---------------------------------------------------------------------------
// Checks and pieces, usable on their own

bool IsLinux64Executable(std::string_view content) {
  // A whole ELF64 file header, identification and machine as this build's.
  if (content.size() < 64) return false;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(content[i]); };
  if (byte(0) != 0x7F || byte(1) != 'E' || byte(2) != 'L' || byte(3) != 'F') return false;
  if (byte(4) != 2 || byte(5) != 1) return false;  // 64-bit, little-endian
  return (byte(18) | (byte(19) << 8)) == 0x3E;     // x86-64
}

bool BinaryAnswersVersion(const std::string& path) {
  std::string output, error;
  int code = -1;
  // A file just written may still be open for writing in a child that another
  // thread is forking right now; exec then fails with "Text file busy".
  for (int attempt = 0; attempt < 5; ++attempt) {
    output.clear();
    code = platform::RunProgram({path, "--version"}, &output, error, kTrialRunLimitMs, kTrialRunOutputMax);
    if (code != -1 || error != std::strerror(ETXTBSY)) break;
    platform::Sleep(100);
  }
  return code == 0 && !output.empty();
}

std::string StagedExecutablePath(const std::string& exePath) {
  return exePath + "_new";
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::string BuildUpgradeScript(const TUpgradeScriptParams& p) {
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Generated for one self-upgrade: waits until the old process has ended,\n";
  s += "# puts the new executable in its place, starts the service again and\n";
  s += "# removes itself.\n";
  s += "pid=" + std::to_string(p.Pid) + "\n";
  s += "exe=" + ShellQuote(p.ExePath) + "\n";
  s += "staged=" + ShellQuote(p.StagedPath) + "\n";
  s += "unit=" + ShellQuote(p.UnitPath) + "\n";
  s += "systemctl=" + ShellQuote(p.Systemctl) + "\n";
  s += "service=" + ShellQuote(p.ServiceName) + "\n";
  s += "\n";
  s += "# A process that has ended but not been reaped yet counts as ended.\n";
  s += "alive() {\n";
  s += "  kill -0 \"$pid\" 2>/dev/null || return 1\n";
  s += "  state=$(sed -n 's/^.*) \\(.\\).*$/\\1/p' \"/proc/$pid/stat\" 2>/dev/null)\n";
  s += "  [ \"$state\" != Z ]\n";
  s += "}\n";
  s += "\n";
  s += "sleep 5\n";
  s += "while alive; do\n";
  s += "  sleep 2\n";
  s += "done\n";
  s += "# When the move fails, the old executable is started again.\n";
  s += "mv -f \"$staged\" \"$exe\"\n";
  s += "if [ -f \"$unit\" ]; then\n";
  s += "  \"$systemctl\" start \"$service\"\n";
  if (p.StartWithoutUnit) {
    s += "else\n";
    s += "  \"$exe\" --run </dev/null >/dev/null 2>&1 &\n";
  } else {
    s += "else\n";
    s += "  # This script runs in a transient systemd unit, which ends with\n";
    s += "  # everything it started: the service is to be started by hand.\n";
    s += "  :\n";
  }
  s += "fi\n";
  s += "rm -f \"$0\"\n";
  return s;
}

std::vector<std::string> UpgradeLauncherArgv(const std::string& scriptPath, bool underSystemd) {
  // systemd ends every process of a service's control group when the service
  // stops, a new session or not; a transient unit of its own lets the script
  // outlive the service.
  if (underSystemd) return {"systemd-run", "--quiet", "--collect", "/bin/sh", scriptPath};
  return {"/bin/sh", scriptPath};
}

bool UpgradeStartsWithoutUnit(bool underSystemd, const std::string& unitPath) {
  if (!underSystemd || platform::FileExists(unitPath)) return true;
  AppLogger->LogFmt(llWarn, "Upgrade: no service unit at %s; start the service by hand after the upgrade",
                    {unitPath});
  return false;
}

// ---------------------------------------------------------------------------
// The route

void TBaseApiThread::HandleUpgrade(const TRouteParams&, const std::string& AUserRole,
                                   const THttpRequest& ARequest, THttpResponse& AResponse) {
  // It replaces the service's own executable: administrators only.
  if (AUserRole != "administrator") {
    SendJson(AResponse, "{\"error\":\"Forbidden\"}", 403);
    return;
  }
  bool expected = false;
  if (UpgradeRequested.load() || !UpgradeBusy.compare_exchange_strong(expected, true)) {
    AppLogger->Log(llWarn, "Upgrade request refused: another upgrade is in progress");
    SendJson(AResponse, "{\"error\":\"Upgrade already in progress\"}", 409);
    return;
  }
  bool started = false;
  try {
    started = PerformUpgrade(ARequest, AResponse);
  } catch (...) {
    UpgradeBusy = false;
    throw;
  }
  if (!started) {
    UpgradeBusy = false;
    return;
  }
  AppLogger->Log(llInfo, "Upgrade request successful, application will shut down shortly.");
  UpgradeRequested = true;
}

bool TBaseApiThread::PerformUpgrade(const THttpRequest& ARequest, THttpResponse& AResponse) {
  AResponse.ContentType = "application/json";
  AppLogger->Log(llInfo, "Starting upgrade process");
  const std::string platformId = PlatformString();

  const THttpFormPart* file = FirstFile(ARequest);
  if (!file) {
    Answer(AResponse, "{\"error\":\"No file uploaded\"}", 422);
    return false;
  }
  const std::string clientPlatform = FormField(ARequest, "platform");
  if (clientPlatform.empty()) {
    Answer(AResponse, "{\"error\":\"Platform not specified\"}", 422);
    return false;
  }
  if (!platform::AsciiSameText(clientPlatform, platformId)) {
    AppLogger->LogFmt(llWarn, "Platform mismatch. Client: %s, Server: %s", {clientPlatform, platformId});
    Answer(AResponse,
           "{\"error\":\"Platform mismatch\",\"expected\":\"" + platform::JsonEscape(platformId) + "\"}",
           422);
    return false;
  }
  const std::string md5 = FormField(ARequest, "md5");
  if (md5.empty()) {
    AppLogger->Log(llWarn, "Upgrade request: MD5 hash missing");
    Answer(AResponse, "{\"error\":\"MD5 hash missing\"}", 422);
    return false;
  }
  std::string digest;
  try {
    digest = platform::Md5Hex(file->Content);
  } catch (const std::exception& e) {
    AppLogger->LogFmt(llError, "Failed to calculate MD5: %s", {e.what()});
    Answer(AResponse, "{\"error\":\"Failed to process binary\"}", 500);
    return false;
  }
  if (!platform::AsciiSameText(md5, digest)) {
    AppLogger->LogFmt(llError, "MD5 mismatch. Expected: %s, Got: %s", {md5, digest});
    Answer(AResponse, "{\"error\":\"MD5 mismatch\"}", 422);
    return false;
  }
  if (!IsLinux64Executable(file->Content)) {
    AppLogger->LogFmt(llError, "Binary header mismatch. Expected platform: %s", {platformId});
    Answer(AResponse, "{\"error\":\"Binary is not for platform " + platform::JsonEscape(platformId) + "\"}",
           422);
    return false;
  }

  const std::string exePath = UpgradeExePath();
  const std::string stagedPath = StagedExecutablePath(exePath);
  try {
    platform::WriteExecutableFile(stagedPath, file->Content);
  } catch (const std::exception& e) {
    AppLogger->LogFmt(llError, "Failed to save new binary: %s", {e.what()});
    Answer(AResponse, "{\"error\":\"Failed to save binary\"}", 500);
    return false;
  }
  if (!BinaryAnswersVersion(stagedPath)) {
    AppLogger->LogFmt(llError, "New binary failed --version check: %s", {stagedPath});
    platform::DeleteFile(stagedPath);
    Answer(AResponse, "{\"error\":\"Binary failed version check\"}", 422);
    return false;
  }

  // From here on a failure raises: the dispatcher answers it with 500.
  const std::string folder = platform::ExtractFilePath(exePath);
  const std::string scriptPath = folder + kUpgradeScriptName;
  TUpgradeScriptParams params;
  params.Pid = platform::CurrentProcessId();
  params.ExePath = exePath;
  params.StagedPath = stagedPath;
  params.ServiceName = platform::ExtractFileName(exePath);
  params.UnitPath = platform::ServiceUnitPath(params.ServiceName);
  params.Systemctl = platform::SystemctlProgram();
  const bool underSystemd = !platform::GetEnvVar("INVOCATION_ID").empty();
  params.StartWithoutUnit = UpgradeStartsWithoutUnit(underSystemd, params.UnitPath);
  WriteScript(scriptPath, BuildUpgradeScript(params));
  AppLogger->LogFmt(llInfo, "Upgrade binary prepared. Batch file: %s", {scriptPath});

  Answer(AResponse, "{\"status\":\"ok\", \"message\":\"Upgrade initiated\"}", 201);

  std::string error;
  if (underSystemd) {
    if (platform::RunProgram(UpgradeLauncherArgv(scriptPath, true), nullptr, error, kTrialRunLimitMs) != 0)
      throw platform::EOSError("Cannot start the upgrade script " + scriptPath + ": " +
                               (error.empty() ? "systemd-run failed" : error));
  } else if (platform::StartDetachedProgram(UpgradeLauncherArgv(scriptPath, false), folder, error) < 0) {
    throw platform::EOSError("Cannot start the upgrade script " + scriptPath + ": " + error);
  }
  return true;
}

std::string TBaseApiThread::UpgradeExePath() const {
  return platform::ExePath();
}

void TBaseApiThread::UpgradeFinished() {
  // The same ordered stop as a stop signal; the script waits for this
  // process to end before it replaces the executable.
  platform::RequestServiceStop();
}
