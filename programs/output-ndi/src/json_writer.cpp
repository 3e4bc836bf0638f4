#include "kestova/output_ndi/json_writer.hpp"

#include "kestova/common/text.hpp"

namespace kestova::output_ndi {

// The escapes are the system's one JSON string body, so the adapter's documents and the other
// programs' documents write the same text the same way.
std::string writeJsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  out += poc::escapeJsonText(text);
  out.push_back('"');
  return out;
}

}  // namespace kestova::output_ndi
