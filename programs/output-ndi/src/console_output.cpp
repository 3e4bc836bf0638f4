/*
 * Turns text into one write to a standard stream, adding the line end for whole lines, and swaps
 * in a fixed replacement when the stream is a terminal and the text is not valid UTF-8.
 */
#include "kestova/output_ndi/console_output.hpp"

#include "kestova/platform/utf8.hpp"

namespace kestova::output_ndi {

std::string consoleBytes(std::string_view text, bool terminal) {
  if (terminal && !platform::isValidUtf8(text)) {
    return std::string(kInvalidUtf8Replacement);
  }
  // Redirected output keeps its bytes as they are, even invalid ones.
  return std::string(text);
}

void writeConsoleLine(platform::StandardStream stream, std::string_view text) {
  if (text.empty()) {
    return;
  }
  platform::writeStandardStream(stream, consoleBytes(text, platform::isTerminal(stream)));
}

void writeErrorLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  writeConsoleLine(platform::StandardStream::error, line);
}

void writeOutputLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  writeConsoleLine(platform::StandardStream::output, line);
}

}  // namespace kestova::output_ndi
