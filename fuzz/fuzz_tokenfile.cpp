// Feeds arbitrary bytes to the token file reader: a token table, a file of
// the wrong shape, or one of its errors, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/tokens.h"
#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  TTokenDictionary tokens;
  try {
    ParseTokenFileText(text, tokens);
  } catch (const platform::EJsonError&) {
  } catch (const ETokenStoreError&) {
  }
  return 0;
}
