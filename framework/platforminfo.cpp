/*
 * Builds the platform identity from two fixed constants, as the text "linux-x86_64" and as a JSON
 * object with "os" and "arch" members.
 */
#include "framework/platforminfo.h"

namespace {
constexpr const char* kPlatformOS = "linux";
constexpr const char* kPlatformArch = "x86_64";
}  // namespace

std::string PlatformString() {
  return std::string(kPlatformOS) + "-" + kPlatformArch;
}

platform::TJsonValue PlatformJSON() {
  platform::TJsonValue result = platform::TJsonValue::Object();
  result.AddPair("os", platform::TJsonValue::String(kPlatformOS));
  result.AddPair("arch", platform::TJsonValue::String(kPlatformArch));
  return result;
}
