// Any bytes a window, a device or a failing component may hand to the results go through the
// replacement and the quoting that summary.json uses; the result must be a JSON string that an
// independent parser reads back as exactly the replaced text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kestova/input_adapter/measurement_results.hpp"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "result text fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string replaced = poc::replaceInvalidUtf8(bytes);
  if (poc::replaceInvalidUtf8(replaced) != replaced) {
    fault("replacing twice changed the text");
  }
  if (replaced.find("\xEF\xBF\xBD") == std::string::npos &&
      bytes.find("\xEF\xBF\xBD") == std::string_view::npos && replaced != bytes) {
    fault("text changed without a replacement character");
  }
  const std::string quoted = poc::quoteJsonText(replaced);
  std::string parsed;
  try {
    parsed = nlohmann::json::parse(quoted).get<std::string>();
  } catch (const nlohmann::json::exception&) {
    fault("the quoted text is not a JSON string");
  }
  if (parsed != replaced) {
    fault("the JSON string does not read back as the replaced text");
  }
  return 0;
}
