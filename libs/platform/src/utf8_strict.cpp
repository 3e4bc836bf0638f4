/*
 * Walks the bytes one sequence at a time and stops at the first ill-formed one; empty input is
 * valid.
 */
#include "kestova/platform/utf8.hpp"
#include "utf8_sequence.hpp"

namespace kestova::platform {

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const utf8::SequenceStart start = utf8::readSequenceStart(bytes, i);
    // A stray continuation byte gives good 1 against length 0, so it fails here too.
    if (start.good != start.length) {
      return false;
    }
    i += start.length;
  }
  return true;
}

}  // namespace kestova::platform
