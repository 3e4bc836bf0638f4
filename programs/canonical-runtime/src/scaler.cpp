#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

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

using RowScaler = void (*)(const std::uint8_t* source, std::uint8_t* destination);

#if defined(__x86_64__)
// The same rows with byte shuffles: 16 output bytes from the 24 source bytes they come from, read
// as two overlapping 16-byte loads (bytes 0-15 and 8-23); a shuffle index with its top bit set
// yields 0, so the two halves combine with an OR. The last loads of a row end at its last byte.
__attribute__((target("ssse3"))) void shuffleRow(const std::uint8_t* source,
                                                 std::uint8_t* destination, __m128i fromFirst,
                                                 __m128i fromSecond) {
  for (int g = 0; g < 1280 / 16; ++g) {
    const std::uint8_t* s = source + 24 * g;
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + 16 * g),
                     _mm_or_si128(_mm_shuffle_epi8(first, fromFirst),
                                  _mm_shuffle_epi8(second, fromSecond)));
  }
}

// Luma: output x takes source x x 3 / 2, that is 0, 1, 3, 4, ... 21, 22 for the first 16.
__attribute__((target("ssse3"))) void scaleLumaRowShuffled(const std::uint8_t* source,
                                                           std::uint8_t* destination) {
  shuffleRow(source, destination,
             _mm_setr_epi8(0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15, -1, -1, -1, -1, -1),
             _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 8, 10, 11, 13, 14));
}

// Chroma: output pairs 2j and 2j+1 take source pairs 3j and 3j+1, the four bytes at 6j.
__attribute__((target("ssse3"))) void scaleChromaRowShuffled(const std::uint8_t* source,
                                                             std::uint8_t* destination) {
  shuffleRow(source, destination,
             _mm_setr_epi8(0, 1, 2, 3, 6, 7, 8, 9, 12, 13, 14, 15, -1, -1, -1, -1),
             _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 10, 11, 12, 13));
}
#endif

struct RowScalers {
  RowScaler luma;
  RowScaler chroma;
};

// The byte-shuffle rows run at about three times the speed of the word-wise ones; every x86-64
// processor of the last fifteen years has them, the word-wise rows serve the others.
RowScalers chooseRowScalers() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("ssse3")) {
    return {scaleLumaRowShuffled, scaleChromaRowShuffled};
  }
#endif
  return {scaleLumaRow, scaleChromaRow};
}

void scaleWith(const RowScalers& rows, const std::uint8_t* source, std::uint8_t* destination) {
  constexpr std::size_t kSourceLuma = 1920u * 1080u;
  constexpr std::size_t kOutputLuma = 1280u * 720u;
  for (std::uint32_t y = 0; y < 720; ++y) {
    rows.luma(source + std::size_t{y * 1080 / 720} * 1920, destination + std::size_t{y} * 1280);
  }
  for (std::uint32_t cy = 0; cy < 360; ++cy) {
    rows.chroma(source + kSourceLuma + std::size_t{cy * 540 / 360} * 1920,
                destination + kOutputLuma + std::size_t{cy} * 1280);
  }
}

}  // namespace

void scaleCanonicalToLive(const std::uint8_t* source, std::uint8_t* destination) {
  static const RowScalers rows = chooseRowScalers();
  scaleWith(rows, source, destination);
}

void scaleCanonicalToLiveWordwise(const std::uint8_t* source, std::uint8_t* destination) {
  scaleWith({scaleLumaRow, scaleChromaRow}, source, destination);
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
