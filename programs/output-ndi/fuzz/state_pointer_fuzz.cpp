// The runtime-directory member scanner on any text: it must find the first decodable member and
// never read past the text, whatever escapes or quotes it holds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestova/output_ndi/egress_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string_view key : {"stateRelativePath", "instanceId", ""}) {
    const std::string value = kestova::output_ndi::extractJsonStringField(text, key);
    if (!key.empty() && !value.empty() && text.find(key) == std::string_view::npos) {
      __builtin_trap();  // a value without its key in the text
    }
  }
  return 0;
}
