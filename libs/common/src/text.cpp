#include "kestova/common/text.hpp"

#include <cstdint>

#include "kestova/common/hresult.hpp"
#include "kestova/platform/errors.hpp"

namespace poc {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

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

void appendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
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
    if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                          (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      appendUtf8(out, cp);
      ++i;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      if (!lenient) {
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
  std::u16string out;
  out.reserve(bytes.size());
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = at(i);
    if (lead < 0x80) {
      out += static_cast<char16_t>(lead);
      ++i;
      continue;
    }
    // Length of the sequence and the range its second byte must fall in; the others are 80..BF.
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
      if (lead == 0xE0) {
        low = 0xA0;  // shorter forms are overlong
      } else if (lead == 0xED) {
        high = 0x9F;  // D800..DFFF are surrogates, not characters
      }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
      if (lead == 0xF0) {
        low = 0x90;  // overlong
      } else if (lead == 0xF4) {
        high = 0x8F;  // above U+10FFFF
      }
    } else {
      // A continuation byte without a lead, C0/C1 (always overlong) or F5..FF.
      out += static_cast<char16_t>(kReplacement);
      ++i;
      continue;
    }
    std::size_t taken = 1;
    bool complete = true;
    for (; taken < length; ++taken) {
      if (i + taken >= bytes.size()) {
        complete = false;
        break;
      }
      const std::uint8_t b = at(i + taken);
      const std::uint8_t lo = taken == 1 ? low : 0x80;
      const std::uint8_t hi = taken == 1 ? high : 0xBF;
      if (b < lo || b > hi) {
        complete = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    if (complete) {
      appendUtf16(out, cp);
    } else {
      // The bytes taken so far are the maximal start of a valid sequence: one replacement for
      // them, and decoding resumes at the byte that broke the sequence.
      out += static_cast<char16_t>(kReplacement);
    }
    i += taken;
  }
  return out;
}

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
