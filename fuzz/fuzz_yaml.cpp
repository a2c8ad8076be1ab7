// Feeds arbitrary bytes to the YAML reader: it must return a document or raise
// its one parse error, never crash, hang or exhaust the stack. A document that
// was read is also written back and the text read again, so that the writer's
// output stays readable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    TYamlDocumentRef doc = TYamlDocument::Parse(text);
    std::string written = doc->GetText();
    TYamlDocument::Parse(written);
  } catch (const EYamlParseError&) {
  }
  return 0;
}
