#pragma once
// The process-wide, thread-safe, append-only text log.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/datetime.h"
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

  // One record, one line: a text of several lines is written with its lines
  // joined by " - " (see OneLine in logger.cpp).
  void Log(TLogLevel level, const std::string& text);
  // One record of several lines, for a text meant to be read as lines (a
  // receipt): the head as Log writes it, then every line of lines (split at
  // CR LF, CR or LF; a final line break starts no other line), each ended by
  // CR LF as the log's lines are, without a time stamp. Control bytes inside
  // a line are escaped as LogText does and bytes that are no well-formed UTF-8
  // become U+FFFD. The record is written at once, so no other line gets
  // between its lines.
  void LogLines(TLogLevel level, const std::string& head, std::string_view lines);
  // Formats first; a formatting error reaches the caller and nothing is logged.
  void LogFmt(TLogLevel level, std::string_view format, std::initializer_list<platform::TFormatArg> args);

  // Opens the log file in the first usable log folder; a second call after a
  // successful one changes nothing.
  void OpenLogFile(const std::string& fileName);
  // For a process about to end without its destructors: from here on only
  // the calling thread writes, so that its next lines are the file's last
  // (every line is written to the file as it is logged; nothing is held
  // back to flush).
  void KeepForThisThread();
  void SetMinLevel(TLogLevel level);
  TLogLevel MinLevel() const;
  // The path of the open log file, "" while none is open.
  std::string FileName() const;

  static std::string LevelName(TLogLevel level);

 private:
  // Writes a composed record, or holds it while no file is open.
  void Put(std::string line);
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

// Outside text (a caller's URL, a device's code, a peer's answer) as a log
// line shows it: control bytes as escapes ("\r", "\n", "\t", "\x1B"), so
// that no outsider can start a line of its own; cut at maxBytes on a
// character boundary and marked "..." when longer.
constexpr size_t kLogTextWhole = SIZE_MAX;
std::string LogText(std::string_view text, size_t maxBytes = kLogTextWhole);

// Refusal lines from one address within the minute: the lines written and
// the ones only counted.
struct TRefusedLogEntry {
  int32_t Written = 0;
  int64_t More = 0;
};

// Keeps refusal lines (requests, connections) from flooding the log. Within
// a minute (from the first refusal on) the first 100 refusals from one
// address are written, and with linesInAll no more than that many from every
// address together; the rest are only counted and summed up when the minute
// is over, in one WARN line per address. With linesInAll only the
// kSummedByName addresses with the most get a line of their own, the others
// share one ("N more refused requests from other addresses"), so that the
// lines of a minute stay within linesInAll + kSummedByName + 1 however many
// addresses a flood comes from.
class TRefusalLog {
 public:
  static constexpr size_t kSummedByName = 7;
  // summaryFormat takes the count and the address ("%d more refused requests
  // from %s"); linesInAll 0: no bound over all addresses.
  explicit TRefusalLog(std::string summaryFormat, int32_t linesInAll = 0);
  // True when the line for a refusal from that address is to be written,
  // false when it is only counted.
  bool Logged(const std::string& address);
  // Writes the summary lines once the minute is over (all: at once) and
  // starts a new one. Call it regularly and at the end.
  void Flush(bool all = false);

 private:
  void Summarise();  // under Lock

  const std::string SummaryFormat;
  const int32_t LinesInAll;
  platform::TCriticalSection Lock;  // guards the fields below
  platform::TDateTime MinuteStart = 0;  // 0: no refusal counted yet
  int32_t Written = 0;
  std::map<std::string, TRefusedLogEntry> Entries;  // by remote address
  int64_t OthersMore = 0;  // counted from addresses beyond those Entries may hold
};
