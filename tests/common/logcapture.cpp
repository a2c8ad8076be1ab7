/*
 * Lets tests read what the shared logger wrote. The first use opens a log file in a fresh
 * temporary ProgramData, unless a log file is already open. Each TLogCapture remembers the file
 * size at construction, so Lines sees only text written later, and Messages, Contains and WaitFor
 * all reread the file through Lines. TScopedEnv sets or unsets an environment variable and puts
 * back its old value, or its absence, on destruction.
 */
#include "common/logcapture.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "common/wait.h"
#include "framework/logger.h"
#include "platform/folders.h"

namespace {

std::string OpenTestLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A logger already writing to a file is reused as it is.
    if (!AppLogger->FileName().empty()) return;
    char folder[] = "/tmp/nvlogXXXXXX";
    if (!mkdtemp(folder)) return;
    std::string old = platform::GetEnvVar("ProgramData");
    // ProgramData points at the temporary folder only while InitLogger runs; afterwards it is
    // restored or unset as it was.
    setenv("ProgramData", folder, 1);
    InitLogger("tests.log", llDebug);
    if (old.empty())
      unsetenv("ProgramData");
    else
      setenv("ProgramData", old.c_str(), 1);
  });
  return AppLogger->FileName();
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  // Zero for an empty path or a file that cannot be stat'ed, so a capture then starts at the
  // beginning of the log.
  return (!path.empty() && stat(path.c_str(), &st) == 0) ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

TLogCapture::TLogCapture() : start_(FileSize(OpenTestLog())) {}

std::string TLogCapture::LogPath() {
  return OpenTestLog();
}

std::vector<std::string> TLogCapture::Lines() const {
  std::string content;
  std::vector<std::string> lines;
  // A file now shorter than the start offset, as after truncation, yields no lines.
  if (!platform::ReadFileText(LogPath(), content) || content.size() < start_) return lines;
  size_t pos = start_;
  while (pos < content.size()) {
    // Lines end with CRLF; for example, with start_ at 100 and "abc\r\n" there, the result is
    // "abc" and the next pos is 105.
    size_t end = content.find("\r\n", pos);
    if (end == std::string::npos) break;  // a line still being written
    lines.push_back(content.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

std::vector<std::string> TLogCapture::Messages() const {
  std::vector<std::string> messages;
  // The first 24 characters are the time stamp; shorter lines are kept whole.
  for (const auto& line : Lines()) messages.push_back(line.size() > 24 ? line.substr(24) : line);
  return messages;
}

bool TLogCapture::Contains(const std::string& fragment) const {
  for (const auto& line : Lines())
    if (line.find(fragment) != std::string::npos) return true;
  return false;
}

bool TLogCapture::WaitFor(const std::string& fragment, uint32_t timeoutMs) const {
  return WaitUntil([&] { return Contains(fragment); }, timeoutMs);
}

TScopedEnv::TScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  const char* old = getenv(name.c_str());
  had_ = old != nullptr;
  // The old value is copied now, because the pointer getenv returned may change with later setenv
  // calls.
  if (old) old_ = old;
  if (value.empty())
    unsetenv(name.c_str());
  else
    setenv(name.c_str(), value.c_str(), 1);
}

TScopedEnv::~TScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}
