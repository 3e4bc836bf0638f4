#include "kestova/media/helpers.hpp"

#include <array>

#include "kestova/platform/file_io.hpp"

namespace kestova::media {

namespace {

// Eight tables, so that the checksum of a picture (megabytes, once per frame in the runtime's
// first-sample records and in every peer that checks what it receives) takes eight bytes a step.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcTables makeCrcTables() {
  CrcTables tables{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 1u) != 0 ? (value >> 1) ^ 0xEDB88320u : value >> 1;
    }
    tables[0][i] = value;
  }
  for (std::uint32_t i = 0; i < 256; ++i) {
    for (std::size_t t = 1; t < 8; ++t) {
      tables[t][i] = (tables[t - 1][i] >> 8) ^ tables[0][tables[t - 1][i] & 0xFFu];
    }
  }
  return tables;
}

constexpr CrcTables kCrcTables = makeCrcTables();

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";

bool isContinuation(unsigned char byte) { return (byte & 0xC0u) == 0x80u; }

// Length of the well-formed UTF-8 sequence starting at text[i] (2..4), or the length of its
// longest ill-formed prefix as a negative number (-1..-3), which is replaced by one U+FFFD.
int utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;        // no overlong forms
    if (lead == 0xED) high = 0x9F;       // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;        // no overlong forms
    if (lead == 0xF4) high = 0x8F;       // nothing above U+10FFFF
  } else {
    return -1;                           // 0x80..0xC1, 0xF5..0xFF never start a sequence
  }
  int taken = 1;
  for (; taken < length; ++taken) {
    if (i + static_cast<std::size_t>(taken) >= text.size()) {
      return -taken;
    }
    const auto byte = static_cast<unsigned char>(text[i + static_cast<std::size_t>(taken)]);
    const bool inRange = taken == 1 ? (byte >= low && byte <= high) : isContinuation(byte);
    if (!inRange) {
      return -taken;
    }
  }
  return length;
}

}  // namespace

std::uint32_t crc32(const void* bytes, std::size_t length) {
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  const CrcTables& t = kCrcTables;
  std::uint32_t crc = 0xFFFFFFFFu;
  for (; length >= 8; in += 8, length -= 8) {
    const std::uint32_t low =
        crc ^ (static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
               static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24);
    crc = t[7][low & 0xFFu] ^ t[6][(low >> 8) & 0xFFu] ^ t[5][(low >> 16) & 0xFFu] ^
          t[4][low >> 24] ^ t[3][in[4]] ^ t[2][in[5]] ^ t[1][in[6]] ^ t[0][in[7]];
  }
  for (; length > 0; ++in, --length) {
    crc = t[0][(crc ^ *in) & 0xFFu] ^ (crc >> 8);
  }
  return ~crc;
}

std::string escapeJsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == '"') {
        out += "\\\"";
      } else if (byte == '\\') {
        out += "\\\\";
      } else if (byte == '\n') {
        out += "\\n";
      } else if (byte < 0x20) {
        out += "\\u00";
        out += kHexDigits[byte >> 4];
        out += kHexDigits[byte & 0x0F];
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    const int length = utf8SequenceLength(text, i);
    if (length > 0) {
      out.append(text.substr(i, static_cast<std::size_t>(length)));
      i += static_cast<std::size_t>(length);
    } else {
      out += kReplacementCharacter;
      i += static_cast<std::size_t>(-length);
    }
  }
  return out;
}

void writeTextFile(const std::string& path, std::string_view text) {
  if (path.empty()) {
    return;
  }
  platform::replaceFileAtomically(path, text);
}

}  // namespace kestova::media
