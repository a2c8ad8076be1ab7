#include "framework/logger.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/datetime.h"
#include "platform/folders.h"
#include "platform/json.h"

namespace {

constexpr size_t kMaxPending = 32;
// Refusal lines: this many per address and minute are written, the rest
// counted and summed up when the minute is over.
constexpr int kRefusalLinesPerMinute = 100;
constexpr double kRefusalWindowSeconds = 60;
// Addresses counted by name within a minute; a flood from more is counted
// together, in bounded memory.
constexpr size_t kRefusalAddressesCounted = 4096;

std::unique_ptr<TThreadSafeLogger> loggerHolder = std::make_unique<TThreadSafeLogger>(llDebug);

// An exception that escapes a thread body ends that thread only; it is logged.
struct TThreadErrorsToLog {
  TThreadErrorsToLog() {
    platform::SetThreadErrorHandler([](const std::string& threadName, const std::string& message) {
      if (AppLogger) AppLogger->Log(llError, "Unhandled exception in thread " + threadName + ": " + message);
    });
  }
} threadErrorsToLog;

// The length of the UTF-8 character that starts at text[i]; 0 when the bytes
// there are no well-formed character.
size_t Utf8CharLength(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  return length;
}

// A record is one line of the log, so that a search for it finds all of it:
// the lines of a message of several (a database error, a receipt) are joined
// with " - ". CR LF, LF and CR each end a line; empty lines are left out, so
// a message ending in a line break gets no trailing " - ".
std::string OneLine(const std::string& text) {
  if (text.find_first_of("\r\n") == std::string::npos) return text;
  std::string result;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      if (!result.empty()) result += " - ";
      result.append(text, start, end - start);
    }
    start = end + 1;
  }
  return result;
}

// One line inside a record of several: as LogText shows it, and each byte
// that is not part of a well-formed character (a receipt line cut inside a
// character) as U+FFFD.
std::string InnerLine(std::string_view line) {
  return platform::ToValidUtf8(LogText(line));
}

}  // namespace

TThreadSafeLogger* AppLogger = loggerHolder.get();

TThreadSafeLogger::TThreadSafeLogger(TLogLevel minLevel)
    : MinLevel_(minLevel), Pending(std::make_unique<std::deque<std::string>>()) {}

TThreadSafeLogger::~TThreadSafeLogger() {
  std::lock_guard<platform::TCriticalSection> guard(Lock);
  Stream.Reset();
}

std::string TThreadSafeLogger::LevelName(TLogLevel level) {
  switch (level) {
    case llDebug:
      return "DEBUG";
    case llInfo:
      return "INFO ";
    case llWarn:
      return "WARN ";
    case llError:
      return "ERROR";
    default:
      return "?????";
  }
}

void TThreadSafeLogger::Log(TLogLevel level, const std::string& text) {
  if (MinLevel_.load() > level) return;
  Put(platform::DateTimeToTextMs(platform::Now()) + " [" + LevelName(level) + "] " + OneLine(text));
}

void TThreadSafeLogger::LogLines(TLogLevel level, const std::string& head, std::string_view lines) {
  if (MinLevel_.load() > level) return;
  std::string record =
      platform::DateTimeToTextMs(platform::Now()) + " [" + LevelName(level) + "] " + OneLine(head);
  // The head ends in a bare line feed and the text's own lines in CR LF, so
  // the record holds the rendered text just as it was printed.
  const char* lineEnd = "\n";
  for (size_t start = 0; start < lines.size();) {
    size_t end = lines.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = lines.size();
    record += lineEnd + InnerLine(lines.substr(start, end - start));
    lineEnd = "\r\n";
    if (end + 1 < lines.size() && lines[end] == '\r' && lines[end + 1] == '\n') ++end;
    start = end + 1;
  }
  Put(std::move(record));
}

void TThreadSafeLogger::Put(std::string line) {
  std::lock_guard<platform::TCriticalSection> guard(Lock);
  if (Opened) {
    WriteLine(line);
  } else if (Pending) {
    if (Pending->size() >= kMaxPending) Pending->pop_front();
    Pending->push_back(std::move(line));
  }
}

void TThreadSafeLogger::LogFmt(TLogLevel level, std::string_view format,
                               std::initializer_list<platform::TFormatArg> args) {
  Log(level, platform::Format(format, args));
}

void TThreadSafeLogger::SetMinLevel(TLogLevel level) {
  MinLevel_ = level;
}

TLogLevel TThreadSafeLogger::MinLevel() const {
  return MinLevel_.load();
}

std::string TThreadSafeLogger::FileName() const {
  std::lock_guard<platform::TCriticalSection> guard(Lock);
  return Path;
}

std::deque<std::string> LogFolderCandidates() {
  std::deque<std::string> folders;
  std::string programData = platform::GetEnvVar("ProgramData");
  if (!programData.empty()) folders.push_back(platform::JoinPath(programData, "Norvel/Logs"));
  std::string exeFolder = platform::ExeFolder();
  if (!exeFolder.empty()) folders.push_back(platform::JoinPath(exeFolder, "Logs"));
  std::string localAppData = platform::GetEnvVar("LocalAppData");
  if (!localAppData.empty()) folders.push_back(platform::JoinPath(localAppData, "Norvel/Logs"));
  return folders;
}

void TThreadSafeLogger::OpenLogFile(const std::string& fileName) {
  std::lock_guard<platform::TCriticalSection> guard(Lock);
  if (Opened) return;
  // Only a bare file name: a setting must not place the log outside the log folders.
  std::string name = platform::ExtractFileName(fileName);
  bool ok = false;
  if (!name.empty() && name != "." && name != "..") {
    for (const auto& folder : LogFolderCandidates()) {
      if (TryCreateLogFile(folder, name)) {
        ok = true;
        break;
      }
    }
  }
  if (ok) {
    Opened = true;
    if (Pending) {
      for (const auto& line : *Pending) WriteLine(line);
    }
  }
  Pending.reset();
  if (!ok) std::fputs("Logger disabled: cannot create log file in any of the attempted paths.\n", stderr);
}

bool TThreadSafeLogger::TryCreateLogFile(const std::string& dir, const std::string& name) {
  if (!platform::ForceDirectories(dir, 0750)) return false;
  std::string path = platform::JoinPath(dir, name);
  bool created = false;
  // Another process writing this file keeps us out of it.
  platform::TFileDescriptor fd = platform::OpenLockedForAppend(path, 0640, created);
  if (!fd) return false;
  if (created && !platform::WriteAllBytes(fd.Get(), "\xEF\xBB\xBF")) return false;
  Stream = std::move(fd);
  Path = path;
  return true;
}

void TThreadSafeLogger::KeepForThisThread() {
  // Never released: the lock is recursive, so this thread still writes.
  Lock.Enter();
}

void TThreadSafeLogger::WriteLine(const std::string& line) {
  WriteToFile(line);
  if (IsConsoleOutput()) {
    std::string echo = line + "\n";
    platform::WriteAllBytes(platform::kStdOut, echo);
  }
}

void TThreadSafeLogger::WriteToFile(const std::string& line) {
  if (!Stream) return;
  platform::WriteAllBytes(Stream.Get(), line + "\r\n");
}

bool TThreadSafeLogger::IsConsoleOutput() {
  // A terminal only: a service's journal or a redirected output gets no echo.
  return platform::StdOutIsTerminal();
}

void InitLogger(const std::string& fileName, TLogLevel level) {
  AppLogger->SetMinLevel(level);
  AppLogger->OpenLogFile(fileName);
}

std::string LogText(std::string_view text, size_t maxBytes) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::string unit;
    size_t length = 1;
    if (c == '\r') {
      unit = "\\r";
    } else if (c == '\n') {
      unit = "\\n";
    } else if (c == '\t') {
      unit = "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      unit = hex;
    } else {
      // A whole character, or a stray byte on its own.
      length = std::max<size_t>(1, Utf8CharLength(text, i));
      unit.assign(text.substr(i, length));
    }
    if (unit.size() > maxBytes - out.size()) {
      out += "...";
      break;
    }
    out += unit;
    i += length;
  }
  return out;
}

TRefusalLog::TRefusalLog(std::string summaryFormat, int32_t linesInAll)
    : SummaryFormat(std::move(summaryFormat)), LinesInAll(linesInAll) {}

bool TRefusalLog::Logged(const std::string& address) {
  std::lock_guard<platform::TCriticalSection> guard(Lock);
  const platform::TDateTime now = platform::Now();
  if (MinuteStart != 0 && (now - MinuteStart) * 86400.0 >= kRefusalWindowSeconds) Summarise();
  if (MinuteStart == 0) MinuteStart = now;
  auto it = Entries.find(address);
  if (it == Entries.end()) {
    if (Entries.size() >= kRefusalAddressesCounted) {
      ++OthersMore;
      return false;
    }
    it = Entries.emplace(address, TRefusedLogEntry()).first;
  }
  if (it->second.Written < kRefusalLinesPerMinute && (LinesInAll == 0 || Written < LinesInAll)) {
    ++it->second.Written;
    ++Written;
    return true;
  }
  ++it->second.More;
  return false;
}

void TRefusalLog::Flush(bool all) {
  std::lock_guard<platform::TCriticalSection> guard(Lock);
  if (MinuteStart == 0) return;
  if (!all && (platform::Now() - MinuteStart) * 86400.0 < kRefusalWindowSeconds) return;
  Summarise();
}

void TRefusalLog::Summarise() {
  std::vector<std::pair<int64_t, const std::string*>> counted;
  for (const auto& [address, entry] : Entries)
    if (entry.More > 0) counted.emplace_back(entry.More, &address);
  const size_t byName = LinesInAll == 0 ? counted.size() : std::min(counted.size(), kSummedByName);
  // The most refused first, and in address order among equals.
  std::partial_sort(counted.begin(), counted.begin() + static_cast<std::ptrdiff_t>(byName), counted.end(),
                    [](const auto& a, const auto& b) {
                      return a.first != b.first ? a.first > b.first : *a.second < *b.second;
                    });
  int64_t others = OthersMore;
  for (size_t i = 0; i < counted.size(); ++i) {
    if (i < byName)
      AppLogger->LogFmt(llWarn, SummaryFormat, {counted[i].first, *counted[i].second});
    else
      others += counted[i].first;
  }
  if (others > 0) AppLogger->LogFmt(llWarn, SummaryFormat, {others, "other addresses"});
  Entries.clear();
  OthersMore = 0;
  Written = 0;
  MinuteStart = 0;
}
