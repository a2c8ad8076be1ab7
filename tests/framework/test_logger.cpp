#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <regex>
#include <set>
#include <thread>

#include "common/files.h"
#include "common/logcapture.h"
#include "framework/logger.h"
#include "platform/exceptions.h"
#include "platform/folders.h"

namespace {

std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

class LoggerTest : public ::testing::Test {
 protected:
  TTempDir dir;
  TScopedEnv programData{"ProgramData", dir.File("pd")};
  TScopedEnv localAppData{"LocalAppData", dir.File("local")};
  std::string FirstFolderLog(const std::string& name) { return dir.File("pd/Norvel/Logs/" + name); }
};

TEST_F(LoggerTest, BuffersNewest32LinesUntilOpenThenWritesBomAndCrLf) {
  TThreadSafeLogger logger(llDebug);
  for (int i = 1; i <= 40; ++i) logger.Log(llInfo, "line " + std::to_string(i));
  logger.OpenLogFile("a.log");
  logger.Log(llWarn, "after open");
  std::string content = FileText(FirstFolderLog("a.log"));
  ASSERT_EQ(0, content.compare(0, 3, "\xEF\xBB\xBF"));
  auto lines = SplitCrLf(content.substr(3));
  ASSERT_EQ(33u, lines.size());
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(" [INFO ] line " + std::to_string(i + 9), lines[i].substr(23)) << lines[i];
    EXPECT_EQ(23u, lines[i].find(" [")) << "time stamp yyyy-mm-dd hh:nn:ss.zzz";
  }
  EXPECT_EQ(" [WARN ] after open", lines[32].substr(23));
  struct stat st;
  ASSERT_EQ(0, stat(FirstFolderLog("a.log").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  ASSERT_EQ(0, stat(dir.File("pd/Norvel/Logs").c_str(), &st));
  EXPECT_EQ(0750u, st.st_mode & 0777);
}

TEST_F(LoggerTest, ExistingFileIsAppendedWithoutSecondBom) {
  {
    TThreadSafeLogger first(llDebug);
    first.OpenLogFile("b.log");
    first.Log(llInfo, "one");
  }
  TThreadSafeLogger second(llDebug);
  second.OpenLogFile("b.log");
  second.Log(llInfo, "two");
  // A second open names another file but changes nothing.
  second.OpenLogFile("other.log");
  second.Log(llInfo, "three");
  std::string content = FileText(FirstFolderLog("b.log"));
  EXPECT_EQ(std::string::npos, content.find("\xEF\xBB\xBF", 3));
  auto lines = SplitCrLf(content.substr(3));
  ASSERT_EQ(3u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("one"));
  EXPECT_NE(std::string::npos, lines[2].find("three"));
  EXPECT_FALSE(platform::FileExists(FirstFolderLog("other.log")));
}

// A copy-and-truncate rotation: the next line starts the emptied file, with
// no hole where the old content was.
TEST_F(LoggerTest, ACreatedFileIsWrittenAtItsEndAfterATruncation) {
  TThreadSafeLogger logger(llDebug);
  logger.OpenLogFile("r.log");
  logger.Log(llInfo, std::string(1000, 'x'));
  std::filesystem::resize_file(FirstFolderLog("r.log"), 0);
  logger.Log(llInfo, "after rotation");
  std::string content = FileText(FirstFolderLog("r.log"));
  EXPECT_EQ(content.substr(23), " [INFO ] after rotation\r\n") << content.size() << " bytes";
}

TEST_F(LoggerTest, LevelThresholdIsUnsignedAndUnknownLevelsAreMarked) {
  TThreadSafeLogger logger(2);
  logger.OpenLogFile("c.log");
  for (TLogLevel level : {0u, 1u, 2u, 3u}) logger.Log(level, "level " + std::to_string(level));
  logger.Log(static_cast<TLogLevel>(-1), "minus one");
  logger.SetMinLevel(0);
  logger.Log(7, "seven");
  auto lines = SplitCrLf(FileText(FirstFolderLog("c.log")).substr(3));
  std::vector<std::string> tails;
  for (const auto& line : lines) tails.push_back(line.substr(24));
  EXPECT_EQ(
      (std::vector<std::string>{"[WARN ] level 2", "[ERROR] level 3", "[?????] minus one", "[?????] seven"}),
      tails);
}

TEST_F(LoggerTest, FolderFallbackOrder) {
  // ProgramData under a regular file cannot hold a folder: the next candidate is the executable's "Logs".
  ASSERT_TRUE(platform::WriteFileAtomic(dir.File("blocker"), "x"));
  TScopedEnv blocked("ProgramData", dir.File("blocker"));
  std::string exeLogs = platform::ExeFolder() + "Logs/fallback-" + std::to_string(getpid()) + ".log";
  {
    TThreadSafeLogger logger(llDebug);
    logger.OpenLogFile("fallback-" + std::to_string(getpid()) + ".log");
    EXPECT_EQ(exeLogs, logger.FileName());
  }
  std::filesystem::remove(exeLogs);
  // The log file name is used as a bare name: folders in it are dropped.
  TScopedEnv normal("ProgramData", dir.File("pd"));
  TThreadSafeLogger logger(llDebug);
  logger.OpenLogFile("../../escape/d.log");
  EXPECT_EQ(FirstFolderLog("d.log"), logger.FileName());
}

// What another local user could put where the log goes: a log file of
// theirs, a second name of a file elsewhere, a "Logs" folder that is a link.
// None of it is written; the log goes to the next folder.
struct TPlantedLog {
  const char* Name;
  bool NeedsOtherUser;
  // Plants at logs (the first folder's, not yet made) what leads to victim
  // or is the other user's file; victim holds "kept".
  std::function<void(const std::string& logs, const std::string& name, const std::string& victim)> Plant;
};

void PrintTo(const TPlantedLog& c, std::ostream* os) {
  *os << c.Name;
}

class LoggerPlantedFile : public LoggerTest, public ::testing::WithParamInterface<TPlantedLog> {};

TEST_P(LoggerPlantedFile, IsNotWrittenAndTheNextFolderIsUsed) {
  const passwd* nobody = getpwnam("nobody");
  if (GetParam().NeedsOtherUser && (!nobody || geteuid() != 0))
    GTEST_SKIP() << "another user's file needs root";
  const std::string name = "planted-" + std::to_string(getpid()) + ".log";
  const std::string logs = dir.File("pd/Norvel/Logs");
  const std::string victim = dir.File("victim");
  ASSERT_TRUE(platform::WriteFileAtomic(victim, "kept", 0640));
  ASSERT_TRUE(platform::ForceDirectories(dir.File("pd/Norvel")));
  GetParam().Plant(logs, name, victim);
  const std::string exeLogs = platform::ExeFolder() + "Logs/" + name;
  {
    TThreadSafeLogger logger(llDebug);
    logger.OpenLogFile(name);
    logger.Log(llInfo, "a line");
    EXPECT_EQ(exeLogs, logger.FileName());
  }
  EXPECT_NE(FileText(exeLogs).find("[INFO ] a line"), std::string::npos);
  std::filesystem::remove(exeLogs);
  EXPECT_EQ(FileText(victim), "kept");
  EXPECT_EQ(FileText(victim + "-folder/" + name), "<missing>");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoggerPlantedFile,
    ::testing::Values(
        TPlantedLog{"LogsFolderALink", false,
                    [](const std::string& logs, const std::string&, const std::string& victim) {
                      const std::string target = victim + "-folder";
                      ASSERT_TRUE(platform::ForceDirectories(target));
                      ASSERT_EQ(symlink(target.c_str(), logs.c_str()), 0);
                    }},
        TPlantedLog{"SecondNameOfAFileElsewhere", false,
                    [](const std::string& logs, const std::string& name, const std::string& victim) {
                      ASSERT_TRUE(platform::ForceDirectories(logs));
                      ASSERT_EQ(link(victim.c_str(), (logs + "/" + name).c_str()), 0);
                    }},
        TPlantedLog{"AnotherUsersFile", true,
                    [](const std::string& logs, const std::string& name, const std::string& victim) {
                      ASSERT_TRUE(platform::ForceDirectories(logs));
                      ASSERT_EQ(rename(victim.c_str(), (logs + "/" + name).c_str()), 0);
                      ASSERT_EQ(symlink((logs + "/" + name).c_str(), victim.c_str()), 0);
                      ASSERT_EQ(chown((logs + "/" + name).c_str(), getpwnam("nobody")->pw_uid,
                                      static_cast<gid_t>(-1)),
                                0);
                    }}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(LoggerTest, UnsetVariablesAreSkippedAndFailureDisablesLogging) {
  TScopedEnv noProgramData("ProgramData", "");
  TScopedEnv noLocal("LocalAppData", "");
  auto folders = LogFolderCandidates();
  ASSERT_EQ(1u, folders.size());
  EXPECT_EQ(platform::ExeFolder() + "Logs", folders[0]);

  TThreadSafeLogger logger(llDebug);
  logger.Log(llInfo, "buffered");
  logger.OpenLogFile("");  // no usable name: nothing can open
  EXPECT_EQ("", logger.FileName());
  logger.Log(llInfo, "dropped");  // and nothing is kept any more
}

TEST_F(LoggerTest, ConcurrentLinesStayIntact) {
  TThreadSafeLogger logger(llDebug);
  logger.OpenLogFile("e.log");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        logger.LogFmt(llInfo, "thread %d line %d payload %s", {t, i, std::string(60, 'x')});
    });
  for (auto& thread : threads) thread.join();
  auto lines = SplitCrLf(FileText(FirstFolderLog("e.log")).substr(3));
  ASSERT_EQ(1600u, lines.size());
  const std::regex shape(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO \] thread (\d) line (\d+) payload x{60})");
  std::set<std::string> seen;
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    seen.insert(match[1].str() + "/" + match[2].str());
  }
  EXPECT_EQ(1600u, seen.size());
}

// A database error's text spans several lines; in the log it is one record
// on one line, so that a search for the record finds all of it.
TEST_F(LoggerTest, AMessageOfSeveralLinesIsWrittenAsOneLine) {
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"Failed statement ID=5 for receiver R1: Dynamic SQL Error\nSQL error code = -206\nColumn unknown\nX",
       "Failed statement ID=5 for receiver R1: Dynamic SQL Error - SQL error code = -206 - Column unknown - X"},
      {"crlf\r\nlf\ncr\rend", "crlf - lf - cr - end"},
      {"a trailing break\r\n", "a trailing break"},
      {"\nempty lines\n\r\n\rleft out\n\n", "empty lines - left out"},
      {"one line", "one line"},
  };
  TThreadSafeLogger logger(llDebug);
  // Held until the file opens, and written the same way.
  logger.Log(llError, cases[0].text);
  logger.OpenLogFile("g.log");
  for (size_t i = 1; i < std::size(cases); ++i) logger.Log(llError, cases[i].text);
  const std::string content = FileText(FirstFolderLog("g.log")).substr(3);
  const auto lines = SplitCrLf(content);
  ASSERT_EQ(lines.size(), std::size(cases)) << content;
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[i].substr(23), " [ERROR] " + cases[i].logged);
}

// A receipt is the one record read as lines: its head and a line feed, then
// each of its lines ended by CR LF as the log's lines are; what is inside a
// line stays valid UTF-8 and cannot end it.
TEST_F(LoggerTest, ARecordOfSeveralLinesKeepsItsLinesAndTheirBytesValid) {
  const struct {
    std::string lines;
    std::vector<std::string> logged;
  } cases[] = {
      {"----\r\nfirst: 1\r\n\r\n----\r\n", {"----", "first: 1", "", "----"}},
      {"lf\ncr\rno break at the end", {"lf", "cr", "no break at the end"}},
      {"\xD0\x9C\xD0", {"\xD0\x9C\xEF\xBF\xBD"}},  // cut inside a character
      {"\xC0\x80 tab\t esc\x1B", {"\xEF\xBF\xBD\xEF\xBF\xBD tab\\t esc\\x1B"}},
      {"", {}},
  };
  TThreadSafeLogger logger(llDebug);
  // Held until the file opens, and written the same way.
  logger.LogLines(llInfo, "head 0:", cases[0].lines);
  logger.OpenLogFile("r.log");
  for (size_t i = 1; i < std::size(cases); ++i)
    logger.LogLines(llInfo, "head " + std::to_string(i) + ":", cases[i].lines);
  logger.Log(llInfo, "next\nrecord");
  const std::string content = FileText(FirstFolderLog("r.log")).substr(3);
  ASSERT_EQ(content.substr(content.size() - 2), "\r\n");
  const auto lines = SplitCrLf(content);
  size_t at = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_LT(at, lines.size()) << content;
    // The head ends in a bare line feed, the receipt's first line after it.
    const auto& logged = cases[i].logged;
    EXPECT_EQ(lines[at++].substr(23),
              " [INFO ] head " + std::to_string(i) + ":" + (logged.empty() ? "" : "\n" + logged[0]));
    for (size_t k = 1; k < logged.size(); ++k) {
      ASSERT_LT(at, lines.size()) << content;
      EXPECT_EQ(lines[at++], logged[k]) << i;
    }
  }
  ASSERT_EQ(at + 1, lines.size()) << content;
  EXPECT_EQ(lines[at].substr(23), " [INFO ] next - record");
}

TEST(LogText, EscapesControlBytesAndCutsOnACharacterBoundary) {
  const std::string a255(255, 'a');
  const struct {
    std::string text;
    size_t cut;
    std::string logged;
  } cases[] = {
      {"/api/list?x=1", 256, "/api/list?x=1"},
      {"/a\r\n[ERROR] forged\t\x01\x7F", 256, "/a\\r\\n[ERROR] forged\\t\\x01\\x7F"},
      {std::string(256, 'a'), 256, std::string(256, 'a')},
      {std::string(257, 'a'), 256, std::string(256, 'a') + "..."},
      {a255 + "\xC3\xA9", 256, a255 + "..."},  // "é" would end at byte 257
      {std::string(254, 'a') + "\xC3\xA9", 256, std::string(254, 'a') + "\xC3\xA9"},
      {a255 + "\n", 256, a255 + "..."},  // nor is an escape split
      {"caf\xC3\xA9 \xFF", 256, "caf\xC3\xA9 \xFF"},
      {"4820000000016", kLogTextWhole, "4820000000016"},
      {"a\tb\x1B[c", kLogTextWhole, "a\\tb\\x1B[c"},
      {std::string(5000, 'b'), kLogTextWhole, std::string(5000, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(LogText(c.text, c.cut), c.logged) << c.text;
}

TEST_F(LoggerTest, FormatErrorReachesTheCallerAndLogsNothing) {
  TThreadSafeLogger logger(llDebug);
  logger.OpenLogFile("f.log");
  EXPECT_THROW(logger.LogFmt(llInfo, "%d", {"text"}), platform::EConvertError);
  EXPECT_EQ("\xEF\xBB\xBF", FileText(FirstFolderLog("f.log")));
}

}  // namespace
