#pragma once
// Writes a picture that a test read from a window as a PNG file, so a person can look at what the
// test judged. The file is plain RGB, 8 bits a channel, in stored (uncompressed) deflate blocks:
// no image library is needed, and any viewer opens it.
//
// Header only and free of OS headers, for every test program.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kestova::testing {

namespace png_detail {

inline std::uint32_t crc32(const std::uint8_t* bytes, std::size_t length,
                           std::uint32_t crc = 0xFFFFFFFFu) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      entries[n] = c;
    }
    return entries;
  }();
  for (std::size_t i = 0; i < length; ++i) {
    crc = table[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
  }
  return crc;
}

inline void putBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline void putChunk(std::vector<std::uint8_t>& out, const char* type,
                     const std::vector<std::uint8_t>& data) {
  putBigEndian(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t typeAt = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  putBigEndian(out, crc32(out.data() + typeAt, 4 + data.size()) ^ 0xFFFFFFFFu);
}

}  // namespace png_detail

// Writes `width` x `height` pixels of 4 bytes each in B, G, R, A order (alpha ignored), rows
// `stride` bytes apart, to `path`. False when the picture is empty or smaller than its size says,
// or the file cannot be written.
inline bool writeBgraPng(const std::filesystem::path& path, std::uint32_t width,
                         std::uint32_t height, std::size_t stride,
                         const std::vector<std::uint8_t>& pixels) {
  if (width == 0 || height == 0 || stride < std::size_t{width} * 4 ||
      pixels.size() < stride * (height - 1) + std::size_t{width} * 4) {
    return false;
  }
  // Filter byte 0 (none) before every row of R, G, B.
  std::vector<std::uint8_t> raw;
  raw.reserve(std::size_t{height} * (1 + std::size_t{width} * 3));
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    const std::uint8_t* row = pixels.data() + y * stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      raw.push_back(row[x * 4 + 2]);
      raw.push_back(row[x * 4 + 1]);
      raw.push_back(row[x * 4 + 0]);
    }
  }
  // A zlib stream of stored blocks, at most 65535 bytes each, and the Adler-32 of the data.
  std::vector<std::uint8_t> zlib = {0x78, 0x01};
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t length = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + length == raw.size();
    zlib.push_back(last ? 1 : 0);
    zlib.push_back(static_cast<std::uint8_t>(length));
    zlib.push_back(static_cast<std::uint8_t>(length >> 8));
    zlib.push_back(static_cast<std::uint8_t>(~length));
    zlib.push_back(static_cast<std::uint8_t>(~length >> 8));
    for (std::size_t i = at; i < at + length; ++i) {
      a = (a + raw[i]) % 65521u;
      b = (b + a) % 65521u;
      zlib.push_back(raw[i]);
    }
    at += length;
  }
  png_detail::putBigEndian(zlib, (b << 16) | a);

  std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  png_detail::putBigEndian(header, width);
  png_detail::putBigEndian(header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter set, no interlace
  png_detail::putChunk(file, "IHDR", header);
  png_detail::putChunk(file, "IDAT", zlib);
  png_detail::putChunk(file, "IEND", {});

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace kestova::testing
