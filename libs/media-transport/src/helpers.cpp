#include "kestova/media/helpers.hpp"

#include <array>

#include "kestova/platform/file_io.hpp"
#include "kestova/platform/utf8.hpp"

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
  // Broken UTF-8 is repaired first, so the document stays valid whatever bytes it was given.
  const std::string valid = platform::decodeUtf8Lenient(text);
  std::string out;
  out.reserve(valid.size() + 8);
  for (const char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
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
      out += c;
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
