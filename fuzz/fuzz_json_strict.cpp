// Feeds arbitrary bytes to the strict JSON reader (request bodies): a document
// or its one parse error, never a crash, a hang or an exhausted stack. What
// it accepts, the lenient reader accepts too, and both read it the same; the
// written text reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::TJsonValue strict;
  if (!platform::TryParseJsonStrict(text, strict)) return 0;
  const std::string written = strict.ToString();
  platform::TJsonValue lenient;
  if (!platform::TryParseJson(text, lenient) || lenient.ToString() != written) __builtin_trap();
  if (platform::ParseJsonStrict(written).ToString() != written) __builtin_trap();
  return 0;
}
