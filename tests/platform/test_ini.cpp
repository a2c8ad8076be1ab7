/*
 * Tests the INI reader on text and on a file. Section and key names match without regard to case,
 * and the first of a repeated key wins. Values are trimmed and lose one pair of matching quotes,
 * and integer and boolean reads give the default for anything they cannot take. Lines that are not
 * UTF-8 are converted, and their numbers are reported.
 */
#include "platform/ini.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "common/files.h"
#include "platform/folders.h"

namespace {

// One text mixes CRLF and LF endings, a key before any section, comments, a line without '=',
// repeated keys, and a section repeated in other case and spacing.
const char* const kText =
    "\xEF\xBB\xBF; legacy settings\r\n"
    "top=ignored\r\n"
    "[Main]\r\n"
    "  Port = 4602  \r\n"
    "whitelist=\"127.0.0.1; 10.0.0.1\"\r\n"
    "logfile='tervik.log'\r\n"
    "quote=\"\r\n"
    "mixed=\"a'\r\n"
    "empty=\r\n"
    "eq=a=b\r\n"
    "# comment=1\r\n"
    "no equals sign\r\n"
    "port=1\r\n"
    "[database]\n"
    "retryinterval=+30\n"
    "idletimeout=0x10\n"
    "big=99999999999\n"
    "neg=-12\n"
    "on=yes\n"
    "off=0\n"
    "offword=false\n"
    "[ MAIN ]\n"
    "extra=1\n"
    "port=2\n";

TEST(IniFile, ReadsStrings) {
  auto ini = platform::TIniFile::FromText(kText);
  struct {
    const char* Section;
    const char* Key;
    std::string Expected;
  } cases[] = {
      {"main", "port", "4602"},  // trimmed, names without case, first of a repeat
      {"MAIN", "PORT", "4602"},
      {"main", "whitelist", "127.0.0.1; 10.0.0.1"},
      {"main", "logfile", "tervik.log"},
      {"main", "quote", "\""},    // one character keeps its quote
      {"main", "mixed", "\"a'"},  // different quote characters stay
      {"main", "empty", ""},
      {"main", "eq", "a=b"},  // split at the first "="
      {"main", "# comment", "<def>"},
      {"main", "no equals sign", "<def>"},
      {"main", "extra", "1"},  // a repeated section adds to the first
      {"", "top", "<def>"},
      {"other", "port", "<def>"},
  };
  // Each lookup passes "<def>" as the default, so an expected "<def>" shows the key was never
  // stored, while "" for empty shows a stored empty value.
  for (const auto& c : cases) EXPECT_EQ(ini.ReadString(c.Section, c.Key, "<def>"), c.Expected) << c.Key;
  EXPECT_TRUE(ini.SectionExists("Database"));
  // Section names keep the spelling of their first appearance, and the repeated "[ MAIN ]" adds no
  // entry.
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Main", "database"}));
  EXPECT_FALSE(ini.SectionExists("other"));
  EXPECT_TRUE(ini.ValueExists("main", "Empty"));
  // Keys come back in file order with their own case; the second port adds nothing, and extra from
  // the repeated section joins at the end.
  EXPECT_EQ(ini.ReadSection("main"), (std::vector<std::string>{"Port", "whitelist", "logfile", "quote",
                                                               "mixed", "empty", "eq", "extra"}));
}

TEST(IniFile, ReadsIntegersAndBooleans) {
  auto ini = platform::TIniFile::FromText(kText);
  EXPECT_EQ(ini.ReadInteger("main", "port", 1), 4602);
  EXPECT_EQ(ini.ReadInteger("database", "retryinterval", 1), 30);
  EXPECT_EQ(ini.ReadInteger("database", "neg", 1), -12);
  // Hexadecimal, a value past int range, and non-numeric text all give the default rather than a
  // partial number.
  EXPECT_EQ(ini.ReadInteger("database", "idletimeout", 7), 7);
  EXPECT_EQ(ini.ReadInteger("database", "big", 7), 7);
  EXPECT_EQ(ini.ReadInteger("main", "whitelist", 7), 7);
  EXPECT_EQ(ini.ReadInteger("main", "empty", 7), 7);
  EXPECT_EQ(ini.ReadInteger("main", "missing", 7), 7);
  EXPECT_TRUE(ini.ReadBool("database", "on", false));
  EXPECT_FALSE(ini.ReadBool("database", "off", true));
  EXPECT_TRUE(ini.ReadBool("database", "offword", false));  // only a leading "0" means false
  EXPECT_TRUE(ini.ReadBool("main", "empty", true));
  EXPECT_FALSE(ini.ReadBool("main", "empty", false));
  EXPECT_TRUE(ini.ReadBool("main", "missing", true));
}

TEST(IniFile, ReadsFileAndReportsUnreadable) {
  TTempDir folder;
  ASSERT_FALSE(folder.Path().empty());
  std::string path = folder.File("a.ini");
  ASSERT_TRUE(platform::WriteFileAtomic(path, "[main]\nport=7\n"));
  platform::TIniFile ini(path);
  EXPECT_EQ(ini.FileName(), path);
  EXPECT_EQ(ini.ReadInteger("main", "port", 0), 7);
  unlink(path.c_str());
  // Once the file is removed, constructing from its path throws instead of giving an empty reader.
  EXPECT_THROW(platform::TIniFile{path}, platform::EOSError);
}

// A legacy file from a Windows till is saved in Windows-1251: its values are
// read as UTF-8 text, and the lines so read are told.
TEST(IniFile, LinesThatAreNotUtf8AreReadAsWindows1251) {
  auto ini =
      platform::TIniFile::FromText("[main]\r\nname=Rec\xFF\xFEipts\r\nutf=Весы\r\nru='\xC2\xE5\xF1\xFB'\r\n");
  EXPECT_EQ(ini.ReadString("main", "name", ""), "Recяюipts");
  EXPECT_EQ(ini.ReadString("main", "utf", ""), "Весы");
  EXPECT_EQ(ini.ReadString("main", "ru", ""), "Весы");
  // Line numbers count from one: the name line and the quoted ru line are the two read as
  // Windows-1251, and kText has none.
  EXPECT_EQ(ini.Cp1251Lines(), (std::vector<int>{2, 4}));
  EXPECT_TRUE(platform::TIniFile::FromText(kText).Cp1251Lines().empty());
}

}  // namespace
