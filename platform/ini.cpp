/*
 * Parses INI text once into an ordered list of sections, each an ordered list of key/value
 * entries. Every lookup is a linear scan of those lists that ignores ASCII case. Both the file
 * constructor and FromText end in Load, which also records which lines were decoded from
 * Windows-1251. Lookups go through FindSection and FindEntry. The typed readers fall back to their
 * default when the entry is missing or cannot be read.
 */
#include "platform/ini.h"

#include <climits>
#include <utility>

#include "platform/asciitext.h"
#include "platform/cp1251.h"
#include "platform/trustedfile.h"

namespace platform {

TIniFile::TIniFile(const std::string& fileName) : fileName_(fileName) {
  // A legacy configuration: only a file to trust.
  Load(ReadTrustedFile(fileName));
}

TIniFile TIniFile::FromText(std::string_view text, const std::string& fileName) {
  TIniFile ini;
  ini.fileName_ = fileName;
  ini.Load(std::string(text));
  return ini;
}

void TIniFile::Load(std::string content) {
  cp1251Lines_ = Cp1251LinesToUtf8(content);
  std::string_view text(content);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  TSection* current = nullptr;
  while (!text.empty()) {
    size_t end = text.find_first_of("\r\n");
    std::string_view line = Trim(text.substr(0, end));
    // A "\r\n" ending leaves an empty line before the next one, and the check below skips it. A
    // last line without an ending empties the text and ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      std::string_view name = Trim(line.substr(1, close - 1));
      current = nullptr;
      // A section header seen again reopens the first section of that name, so its later keys join
      // that section's entry list.
      for (auto& section : sections_)
        if (AsciiSameText(section.Name, name)) current = &section;
      if (!current) {
        sections_.push_back(TSection{std::string(name), {}});
        // The pointer into sections_ is only used until the next push_back, because every later
        // header reassigns current right after it.
        current = &sections_.back();
      }
      continue;
    }
    size_t eq = line.find('=');
    if (!current || eq == std::string_view::npos) continue;  // keys before any section have no home
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (key.empty()) continue;
    bool known = false;
    for (const auto& entry : current->Entries)
      if (AsciiSameText(entry.Key, key)) known = true;
    if (!known) current->Entries.push_back(TEntry{std::string(key), std::string(value)});
  }
}

const TIniFile::TSection* TIniFile::FindSection(std::string_view section) const {
  for (const auto& s : sections_)
    if (AsciiSameText(s.Name, section)) return &s;
  return nullptr;
}

const TIniFile::TEntry* TIniFile::FindEntry(std::string_view section, std::string_view key) const {
  const TSection* s = FindSection(section);
  if (!s) return nullptr;
  for (const auto& entry : s->Entries)
    if (AsciiSameText(entry.Key, key)) return &entry;
  return nullptr;
}

bool TIniFile::SectionExists(std::string_view section) const {
  return FindSection(section) != nullptr;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return FindEntry(section, key) != nullptr;
}

std::vector<std::string> TIniFile::ReadSections() const {
  std::vector<std::string> names;
  for (const auto& s : sections_) names.push_back(s.Name);
  return names;
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  if (const TSection* s = FindSection(section))
    for (const auto& entry : s->Entries) keys.push_back(entry.Key);
  return keys;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& def) const {
  const TEntry* entry = FindEntry(section, key);
  return entry ? entry->Value : def;
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  const TEntry* entry = FindEntry(section, key);
  if (!entry) return def;
  std::string_view text = entry->Value;
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return def;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return def;
    value = value * 10 + (c - '0');
    // The bound INT32_MAX + 1 lets "-2147483648" through before the sign is applied. The int64
    // total cannot overflow, because the loop stops at most one digit past that bound.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) return def;
  }
  if (negative) value = -value;
  // A positive 2147483648 passes the loop but fails here and returns the default.
  if (value < INT32_MIN || value > INT32_MAX) return def;
  return static_cast<int32_t>(value);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  const TEntry* entry = FindEntry(section, key);
  if (!entry || entry->Value.empty()) return def;
  // Only the first character counts: "0ff" gives false, while "false" gives true.
  return entry->Value.front() != '0';
}

}  // namespace platform
