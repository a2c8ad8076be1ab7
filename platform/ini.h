#pragma once
// A small reader of legacy INI files ("[section]" lines and "key=value" lines).
//
// Section and key names match without regard to ASCII letter case. A value is
// the text after the first "=" of its line; key and value are trimmed of
// surrounding blanks, and a value of at least two characters enclosed in the
// same quote character (double or single) loses those quotes. Lines starting
// with ";" or "#" are comments; other lines without "=" are ignored; of a key
// repeated within a section (or within a section that appears twice) the first
// counts. Integers are decimal only. A line that is not valid UTF-8 (a file
// saved on a Windows till) is read as Windows-1251.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exceptions.h"

namespace platform {

class TIniFile {
 public:
  // Reads the whole file; raises EUntrustedFile when it is not a file to
  // trust (see trustedfile.h) and EOSError when it cannot be read. A UTF-8
  // byte-order mark at the start is skipped.
  explicit TIniFile(const std::string& fileName);
  // Reads from text instead of a file.
  static TIniFile FromText(std::string_view text, const std::string& fileName = "");

  const std::string& FileName() const { return fileName_; }
  // The numbers (from 1) of the lines read as Windows-1251, in order.
  const std::vector<int>& Cp1251Lines() const { return cp1251Lines_; }

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  // The section names in file order (first spelling of each).
  std::vector<std::string> ReadSections() const;
  // The keys of a section in file order (first spelling of each).
  std::vector<std::string> ReadSection(std::string_view section) const;

  // The default when the key is missing.
  std::string ReadString(std::string_view section, std::string_view key, const std::string& def) const;
  // The whole value as a signed 32-bit decimal number (optional sign), else the default.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  // The default for a missing or empty value, false when it starts with "0", else true.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

 private:
  struct TEntry {
    std::string Key;
    std::string Value;
  };
  struct TSection {
    std::string Name;
    std::vector<TEntry> Entries;
  };

  TIniFile() = default;
  void Load(std::string text);
  const TSection* FindSection(std::string_view section) const;
  const TEntry* FindEntry(std::string_view section, std::string_view key) const;

  std::string fileName_;
  std::vector<TSection> sections_;
  std::vector<int> cp1251Lines_;
};

}  // namespace platform
