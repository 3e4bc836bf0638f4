#include <bit>
#include <cstring>

#include "kestova/canonical/output_clock.hpp"

namespace kestova::canonical {

static_assert(std::endian::native == std::endian::little,
              "the scaler packs bytes little-endian first");

namespace {

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

inline void store64(std::uint8_t* p, std::uint64_t value) { std::memcpy(p, &value, sizeof value); }

// Bytes 0, 1, 3 and 4 of a word: the luma samples that columns 4i..4i+3 take from source columns
// 6i..6i+5 (x x 3 / 2 rounds down to 0, 1, 3, 4).
inline std::uint64_t pickLuma(std::uint64_t word) {
  return (word & 0xFFFFull) | ((word >> 8) & 0xFFFF0000ull);
}

// One luma row: 1920 source bytes to 1280 output bytes, 12 source bytes for every 8 output bytes.
void scaleLumaRow(const std::uint8_t* source, std::uint8_t* destination) {
  constexpr int kGroups = 1280 / 8;
  // Every group but the last may load 8 bytes from its second half without leaving the row.
  for (int g = 0; g < kGroups - 1; ++g) {
    const std::uint8_t* s = source + 12 * g;
    store64(destination + 8 * g, pickLuma(load64(s)) | (pickLuma(load64(s + 6)) << 32));
  }
  for (int x = 8 * (kGroups - 1); x < 1280; ++x) {
    destination[x] = source[x * 1920 / 1280];
  }
}

// One chroma row: 960 U,V pairs to 640. Output pairs 2j and 2j+1 take source pairs 3j and 3j+1,
// that is the four bytes at 6j.
void scaleChromaRow(const std::uint8_t* source, std::uint8_t* destination) {
  constexpr int kGroups = 1280 / 8;
  for (int g = 0; g < kGroups; ++g) {
    const std::uint8_t* s = source + 12 * g;
    store64(destination + 8 * g, std::uint64_t{load32(s)} | (std::uint64_t{load32(s + 6)} << 32));
  }
}

}  // namespace

void scaleCanonicalToLive(const std::uint8_t* source, std::uint8_t* destination) {
  constexpr std::size_t kSourceLuma = 1920u * 1080u;
  constexpr std::size_t kOutputLuma = 1280u * 720u;
  for (std::uint32_t y = 0; y < 720; ++y) {
    scaleLumaRow(source + std::size_t{y * 1080 / 720} * 1920, destination + std::size_t{y} * 1280);
  }
  for (std::uint32_t cy = 0; cy < 360; ++cy) {
    scaleChromaRow(source + kSourceLuma + std::size_t{cy * 540 / 360} * 1920,
                   destination + kOutputLuma + std::size_t{cy} * 1280);
  }
}

std::vector<std::uint8_t> scaleCanonicalToLive(const std::vector<std::uint8_t>& source) {
  std::vector<std::uint8_t> output(kLivePictureBytes);
  scaleCanonicalToLive(source.data(), output.data());
  return output;
}

std::vector<std::uint8_t> makeBlackNv12Frame(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t luma = std::uint64_t{width} * height;
  std::vector<std::uint8_t> frame(luma * 3 / 2, 128);
  std::memset(frame.data(), 16, luma);
  return frame;
}

}  // namespace kestova::canonical
