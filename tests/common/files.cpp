#include "common/files.h"

#include "platform/folders.h"

std::string FileText(const std::string& path) {
  std::string text;
  return platform::ReadFileText(path, text) ? text : "<missing>";
}
