#pragma once
// A data folder (ProgramData) for a service run as a child process, with a
// stand-in for systemctl that reports the given system state, so that a stop
// signal is taken for a service stop or for the system going down.

#include <ostream>
#include <string>
#include <vector>

#include "common/logcapture.h"

class TDataFolder {
 public:
  explicit TDataFolder(std::string service, const std::string& systemState = "running");
  // The child's whole environment.
  std::vector<std::string> Environment() const;
  std::string DataDir() const { return dir_.File("data"); }
  // A file of the folder around the data folder ("units/<service>.service").
  std::string File(const std::string& name) const { return dir_.File(name); }
  // "<data>/Norvel/Conf/<service>.yaml" and the service's log file.
  std::string ConfigFile() const;
  std::string LogText() const;
  void WriteConfig(const std::string& text) const;
  // Waits up to timeoutMs for the text in the log.
  bool WaitForLog(const std::string& text, int timeoutMs = 30000) const;

 private:
  TTempDir dir_;
  std::string service_;
};

// One case of a service's stop test: a stop signal taken for a service stop
// or, while the system goes down, for a shutdown.
struct TStopCase {
  const char* Name;
  const char* SystemState;  // what systemctl is-system-running answers
  bool Shutdown;            // the shutdown handler runs instead of stop
};
void PrintTo(const TStopCase& c, std::ostream* os);
// The service stop and the system shutdown.
std::vector<TStopCase> StopCases();
