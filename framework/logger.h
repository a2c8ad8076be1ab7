#pragma once
// The process-wide, thread-safe, append-only text log.

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/filedescriptor.h"
#include "platform/format.h"
#include "platform/threads.h"

using TLogLevel = uint32_t;
constexpr TLogLevel llDebug = 0;
constexpr TLogLevel llInfo = 1;
constexpr TLogLevel llWarn = 2;
constexpr TLogLevel llError = 3;

class TThreadSafeLogger {
 public:
  explicit TThreadSafeLogger(TLogLevel minLevel);
  ~TThreadSafeLogger();

  void Log(TLogLevel level, const std::string& text);
  // Formats first; a formatting error reaches the caller and nothing is logged.
  void LogFmt(TLogLevel level, std::string_view format, std::initializer_list<platform::TFormatArg> args);

  // Opens the log file in the first usable log folder; a second call after a
  // successful one changes nothing.
  void OpenLogFile(const std::string& fileName);
  void SetMinLevel(TLogLevel level);
  TLogLevel MinLevel() const;
  // The path of the open log file, "" while none is open.
  std::string FileName() const;

  static std::string LevelName(TLogLevel level);

 private:
  bool TryCreateLogFile(const std::string& dir, const std::string& name);
  void WriteLine(const std::string& line);
  void WriteToFile(const std::string& line);
  static bool IsConsoleOutput();

  mutable platform::TCriticalSection Lock;  // guards the fields below
  platform::TFileDescriptor Stream;
  bool Opened = false;
  std::atomic<TLogLevel> MinLevel_;
  std::unique_ptr<std::deque<std::string>> Pending;
  std::string Path;
};

// The one instance, alive from process start to process end.
extern TThreadSafeLogger* AppLogger;

void InitLogger(const std::string& fileName, TLogLevel level);

// The candidate log folders in the order they are tried: ProgramData's
// Norvel/Logs, "Logs" beside the executable, LocalAppData's Norvel/Logs.
// Candidates from unset or empty variables are left out.
std::deque<std::string> LogFolderCandidates();
