/*
 * Builds a per-test folder for a service run as a child process: a bin/systemctl shell script that
 * echoes the given state for is-system-running, a data folder whose Conf and Logs folders hold the
 * service's config and log, and the environment that points the child at both. The constructor
 * writes the script first. WriteConfig must run before the child starts. LogText and WaitForLog
 * read the log back, and WaitForLog rereads the whole log on every poll.
 */
#include "common/datafolder.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/wait.h"
#include "platform/folders.h"

TDataFolder::TDataFolder(std::string service, const std::string& systemState) : service_(std::move(service)) {
  const std::string systemctl = dir_.File("bin/systemctl");
  std::filesystem::create_directories(dir_.File("bin"));
  platform::WriteFileAtomic(systemctl,
                            "#!/bin/sh\nif [ \"$1\" = is-system-running ]; then echo " + systemState + "; fi\n");
  // Makes the script executable so the child can run it as systemctl.
  chmod(systemctl.c_str(), 0755);
}

std::vector<std::string> TDataFolder::Environment() const {
  // PATH is fixed rather than inherited, so the child gets only these entries, plus ASAN_OPTIONS
  // when the test process has it.
  std::vector<std::string> env = {"ProgramData=" + dir_.File("data"), "NORVEL_SYSTEMCTL=" + dir_.File("bin/systemctl"),
                                  "NORVEL_SYSTEMD_UNIT_DIR=" + dir_.File("units"), "PATH=/usr/bin:/bin"};
  if (const char* asan = getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
  return env;
}

std::string TDataFolder::ConfigFile() const {
  return dir_.File("data/Norvel/Conf/" + service_ + ".yaml");
}

std::string TDataFolder::LogText() const {
  std::string text;
  // The read's success is not checked; callers only search the returned text.
  platform::ReadFileText(dir_.File("data/Norvel/Logs/" + service_ + ".log"), text);
  return text;
}

void TDataFolder::WriteConfig(const std::string& text) const {
  // The Conf folder is made first because the temporary folder starts with only bin in it.
  std::filesystem::create_directories(dir_.File("data/Norvel/Conf"));
  platform::WriteFileAtomic(ConfigFile(), text);
}

bool TDataFolder::WaitForLog(const std::string& text, int timeoutMs) const {
  return WaitUntil([&] { return LogText().find(text) != std::string::npos; }, static_cast<uint32_t>(timeoutMs));
}

void PrintTo(const TStopCase& c, std::ostream* os) {
  *os << c.Name;
}

std::vector<TStopCase> StopCases() {
  // The second case makes systemctl report stopping, under which the stop signal is expected to
  // run the shutdown handler.
  return {{"ServiceStop", "running", false}, {"SystemShutdown", "stopping", true}};
}
