#pragma once
// The adapter's JSON string writer, used for control responses, the configuration file and the
// configure request. Its escapes are part of what peers and stored files see, so they are fixed:
// `"` and `\` get a backslash, 0x08 0x09 0x0A 0x0C 0x0D become \b \t \n \f \r, every other byte
// below 0x20 becomes \u00xx with lower-case hex, and all other bytes pass unchanged (the text is
// not validated here: callers repair peer text before it reaches a document).

#include <string>
#include <string_view>

namespace kestova::output_ndi {

// The text as a quoted JSON string.
std::string writeJsonString(std::string_view text);

}  // namespace kestova::output_ndi
