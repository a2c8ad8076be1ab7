#pragma once
// Reads back what the process-wide log received while a test ran. The log is
// opened once per test process in a temporary folder.

#include <cstdint>
#include <string>
#include <vector>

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

// A fresh temporary folder, removed with its content on destruction.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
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
