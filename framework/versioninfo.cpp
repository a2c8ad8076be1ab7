#include "framework/versioninfo.h"

#include <string_view>

#include "buildversion.h"
#include "platform/folders.h"

std::string AppVersion;

namespace {

// The embedded version record: a start marker, the name "FileVersion", the
// value and an end byte. Kept even though nothing refers to it in the code.
__attribute__((used)) const char kVersionRecord[] =
    "\x01NVVERSIONINFO\x02"
    "FileVersion=" BUILD_VERSION_TEXT "\x03";

std::string Marker() {
  // Built at run time so that the search text itself is not a second record in the file.
  std::string marker = "\x01NVVERSIONINF";
  marker += "O\x02";
  return marker;
}

}  // namespace

std::string ReadVersionFromFile(const std::string& path) {
  std::string content;
  if (!platform::ReadFileText(path, content)) return "Error reading version";
  std::string marker = Marker();
  auto start = content.find(marker);
  if (start == std::string::npos) return "0.0.0.0";
  auto end = content.find('\x03', start);
  if (end == std::string::npos) return "Error reading version";
  std::string_view record(content.data() + start + marker.size(), end - start - marker.size());
  constexpr std::string_view kName = "FileVersion=";
  if (record.substr(0, kName.size()) != kName) return "0.0.0.0";
  std::string value(record.substr(kName.size()));
  return value.empty() ? "0.0.0.0" : value;
}

void ReadAppVersion() {
  AppVersion = ReadVersionFromFile(platform::ExePath());
}
