#pragma once
// What the database worker and the receiver executors share: the connection
// settings and the quiet end of an attachment.

#include <cstdint>
#include <exception>
#include <string>

#include "platform/firebird.h"

namespace syncdetail {

const char* const kCharSet = "WIN1251";
constexpr uint32_t kWaitStepMs = 1000;

inline std::string ErrorText(const std::exception& e) {
  return e.what();
}

inline void DisconnectQuietly(platform::TFbDatabase* database) {
  if (!database) return;
  try {
    database->Disconnect();
  } catch (...) {
  }
}

}  // namespace syncdetail
