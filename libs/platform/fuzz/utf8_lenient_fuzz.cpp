// Window titles come from any program on the display: decoding them must never fail, and what it
// returns must be text that a strict reader accepts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kestova/platform/utf8.hpp"

namespace {

// A strict check written independently of the decoder: code point ranges, not byte tables.
bool strictlyValid(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3
                                         : (lead >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
      return false;
    }
    std::uint32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      value = (value << 6) | (next & 0x3F);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string decoded = kestova::platform::decodeUtf8Lenient(input);
  if (!strictlyValid(decoded)) {
    std::abort();
  }
  // Valid text passes unchanged, so decoding twice changes nothing.
  if (strictlyValid(input) && decoded != input) {
    std::abort();
  }
  if (kestova::platform::decodeUtf8Lenient(decoded) != decoded) {
    std::abort();
  }
  // The strict check accepts exactly the text that this independent reading accepts.
  if (kestova::platform::isValidUtf8(input) != strictlyValid(input)) {
    std::abort();
  }
  return 0;
}
