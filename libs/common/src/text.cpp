/*
 * Converts between UTF-16 and UTF-8 and escapes text for JSON strings. Both directions go through
 * single code points: surrogate pairs are joined and written by appendUtf8, and UTF-8 sequences
 * are taken apart and written by appendUtf16. The strict conversion throws on an unpaired
 * surrogate, while the lenient ones put U+FFFD in place of what is malformed and always give a
 * result.
 */
#include "kestova/common/text.hpp"

#include <cstdint>

#include "kestova/common/hresult.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/utf8.hpp"

namespace poc {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void appendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    // Leaves 20 bits, the upper ten for the high surrogate and the lower ten for the low one:
    // U+1F600 becomes 0xF600, hence D83D DE00. A code point above U+10FFFF would not fit.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// Converts UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD when `lenient`, else the
// conversion stops and returns false.
bool convertUtf16(std::u16string_view text, bool lenient, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // The bound is tested before the next unit is read, so a high surrogate at the very end counts
    // as unpaired. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                          (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      appendUtf8(out, cp);
      ++i;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      if (!lenient) {
        // `out` still holds the part converted so far.
        return false;
      }
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, unit);
    }
  }
  return true;
}

}  // namespace

// Encodes without checking: keeping out surrogates and values above U+10FFFF is up to the caller.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string toUtf8(std::u16string_view text) {
  std::string out;
  if (!convertUtf16(text, false, out)) {
    throw HResultError(hresultFromWin32(kestova::platform::kErrorNoUnicodeTranslation),
                       "WideCharToMultiByte(size)");
  }
  return out;
}

std::string toUtf8Lenient(std::u16string_view text) {
  std::string out;
  convertUtf16(text, true, out);
  return out;
}

std::u16string toUtf16Lenient(std::string_view bytes) {
  // Repair first (one U+FFFD per maximal ill-formed part), then every sequence is well-formed
  // and only needs its code point taken apart.
  const std::string valid = kestova::platform::decodeUtf8Lenient(bytes);
  std::u16string out;
  out.reserve(valid.size());
  std::size_t i = 0;
  while (i < valid.size()) {
    const auto lead = static_cast<std::uint8_t>(valid[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte, 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For E2 82 AC the value goes from 2 through 0x82 to 0x20AC.
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      cp = (cp << 6) | (static_cast<std::uint8_t>(valid[i + k]) & 0x3F);
    }
    appendUtf16(out, cp);
    i += length;
  }
  return out;
}

// Returns the inside of a JSON string; the caller adds the quotes.
std::string escapeJsonText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace poc
