// Window titles on any bytes: valid UTF-8 converts exactly (the way back gives the same bytes),
// anything else is the byte-wise fallback with each byte sign-extended; and any UTF-16, lone
// surrogates included, converts to text that converts back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kestova/output_window/wide_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::u16string wide = media_poc::utf8ToUtf16(text);
  if (media_poc::utf16ToUtf8(wide) != text) {
    // Not valid UTF-8: exactly one unit per byte.
    if (wide.size() != text.size()) {
      std::abort();
    }
    for (std::size_t i = 0; i < size; ++i) {
      const auto expected = static_cast<char16_t>(data[i] < 0x80 ? data[i] : 0xFF00 | data[i]);
      if (wide[i] != expected) {
        std::abort();
      }
    }
  }

  std::u16string units;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  const std::string back = media_poc::utf16ToUtf8(units);
  if (media_poc::utf16ToUtf8(media_poc::utf8ToUtf16(back)) != back) {
    std::abort();
  }
  return 0;
}
