/*
 * Converts text between UTF-8 and UTF-16 without reporting failure to the caller. The way in first
 * decodes the whole input strictly; if one sequence is refused, it drops that attempt and widens
 * every byte of the input instead, so a result never mixes the two forms. The way out joins
 * surrogate pairs and writes U+FFFD for a lone surrogate. Text that was widened does not come back
 * as its first bytes: 0x80 becomes 0xFF80 and then three bytes.
 */
#include "kestova/output_window/wide_text.hpp"

#include <cstdint>
#include <optional>

namespace media_poc {
namespace {

// Decodes strictly; none at the first sequence a strict decoder refuses.
std::optional<std::u16string> decodeStrict(std::string_view text) {
  std::u16string out;
  // The byte count is an upper bound on the units: one to three bytes give one unit, and four
  // bytes give two.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::uint32_t value = 0;
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      value = lead & 0x1Fu;
      length = 2;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      value = lead & 0x0Fu;
      length = 3;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      value = lead & 0x07u;
      length = 4;
      minimum = 0x10000;
    } else {
      return std::nullopt;  // a stray continuation byte, C0, C1 or F5..FF
    }
    // i is below the size here, so the subtraction cannot wrap, and the loop below can read all
    // length bytes.
    if (text.size() - i < length) {
      return std::nullopt;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) {
        return std::nullopt;
      }
      value = (value << 6) | (next & 0x3Fu);
    }
    // The minimum refuses overlong forms: E0 80 80 decodes to 0, below 0x800. F4 90 80 80 gives
    // 0x110000, past the last code point, and ED A0 80 gives the surrogate 0xD800.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return std::nullopt;
    }
    if (value >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits give 0xD83D and whose lower ten give 0xDE00.
      value -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FFu)));
    } else {
      out.push_back(static_cast<char16_t>(value));
    }
    i += length;
  }
  return out;
}

// Does no checking of its own: the caller must pass a code point up to 0x10FFFF that is not a
// surrogate.
void appendUtf8(std::string& out, std::uint32_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
  } else if (value < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (value >> 6)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else if (value < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (value >> 12)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (value >> 18)));
    out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  }
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view text) {
  if (std::optional<std::u16string> strict = decodeStrict(text)) {
    return std::move(*strict);
  }
  std::u16string out;
  out.reserve(text.size());
  for (const char byte : text) {
    // The byte as a signed 8-bit value, widened: 0x80..0xFF become 0xFF80..0xFFFF.
    out.push_back(static_cast<char16_t>(static_cast<std::int16_t>(static_cast<std::int8_t>(byte))));
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t unit = text[i];
    // The length test comes before text[i + 1] is read, so a high surrogate at the very end falls
    // through to U+FFFD.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00u));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      appendUtf8(out, 0xFFFD);
    } else {
      appendUtf8(out, unit);
    }
  }
  return out;
}

}  // namespace media_poc
