#pragma once
// Reads back what the process-wide log received while a test ran. The log is
// opened once per test process in a temporary folder.

#include <cstdint>
#include <string>
#include <vector>

#include "common/files.h"  // TTempDir, used with the log by most tests

class TLogCapture {
 public:
  TLogCapture();

  // Whole lines written since construction (time stamp included).
  std::vector<std::string> Lines() const;
  // The same lines without their time stamp: "[INFO ] Starting app".
  std::vector<std::string> Messages() const;
  bool Contains(const std::string& fragment) const;
  // Waits up to timeoutMs for a line containing the fragment.
  bool WaitFor(const std::string& fragment, uint32_t timeoutMs = 5000) const;

  static std::string LogPath();

 private:
  uint64_t start_;
};

// Sets an environment variable for the lifetime of the object, then restores it.
class TScopedEnv {
 public:
  TScopedEnv(const std::string& name, const std::string& value);  // empty value unsets
  ~TScopedEnv();

 private:
  std::string name_;
  bool had_;
  std::string old_;
};
