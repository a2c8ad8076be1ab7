// Feeds arbitrary bytes to the lenient JSON reader: it must return a document
// or raise its one parse error, never crash, hang or exhaust the stack. A
// document that was read is written back, and the strict reader must read
// that text to the same document: what the services write, they read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const std::string written = platform::ParseJson(text).ToString();
    if (platform::ParseJsonStrict(written).ToString() != written) __builtin_trap();
  } catch (const platform::EJsonError&) {
  }
  return 0;
}
