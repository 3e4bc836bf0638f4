#pragma once
// Lines on the adapter's standard output and standard error.
//
// Each message goes out in one write with its line feed. A terminal is shown only well-formed
// UTF-8: any other text becomes exactly "(invalid UTF-8)" (without a line feed, since the one it
// had was part of the replaced text). Files and pipes get the bytes unchanged, so a log keeps what
// was said, byte for byte. Failures to write are ignored: there is nowhere left to report them.

#include <string>
#include <string_view>

#include "kestova/platform/console.hpp"

namespace kestova::output_ndi {

inline constexpr std::string_view kInvalidUtf8Replacement = "(invalid UTF-8)";

// The bytes a console of the given kind is handed for `text`.
std::string consoleBytes(std::string_view text, bool terminal);

void writeConsoleLine(platform::StandardStream stream, std::string_view text);
// `text` and a line feed.
void writeErrorLine(std::string_view text);
void writeOutputLine(std::string_view text);

}  // namespace kestova::output_ndi
