// SSE2, AVX2 and AVX-512 versions of the NV12-to-BGRA kernels. Each does the scalar kernel's
// integer arithmetic on several pixels at once:
//
// - A byte unpacked with a zero byte below it is the 16-bit value 256 b, and a chroma byte with
//   its top bit flipped, unpacked the same way, is the signed 256 (C - 128): the operands of the
//   scalar terms, with no shift. The unsigned and signed high-half multiplications are the
//   scalar terms' ">> 16" exactly.
// - At full resolution the chroma sums are computed once per pair of pixels (the U, V bytes of a
//   pair sit in one 16-bit lane) and then duplicated to both pixels.
// - B, G and R are narrowed with unsigned saturating packs, the scalar clamp; they are
//   interleaved with 255 into BGRA by unpacks, which work within 128-bit quarters of the wider
//   registers, so the AVX2 and AVX-512 versions reorder the quarters before storing.
// - Scaling blends pairs of samples with 16-bit weight pairs in one multiply-add, as the scalar
//   formulas do in 32 bits; no sum leaves the 32-bit range.

#include <cstddef>
#include <cstring>

#include "nv12_to_bgra.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestova::platform::detail {

#if defined(__x86_64__)

namespace {

constexpr int kBlendShift = kScaleWeightBits - kScaleRowBits;
constexpr int kStretchShift = kScaleWeightBits + kScaleRowBits;

// ---- SSE2: 16 pixels per step ---------------------------------------------------------------

struct Sse2Coefficients {
  __m128i luma, blueU, greenU, greenV, redV, blueBias, greenBias, redBias;
  __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  __m128i highBytes = _mm_set1_epi16(static_cast<short>(0xFF00));
  __m128i alpha = _mm_set1_epi8(static_cast<char>(0xFF));

  explicit Sse2Coefficients(const YuvCoefficients& k)
      : luma(_mm_set1_epi16(k.luma)),
        blueU(_mm_set1_epi16(k.blueU)),
        greenU(_mm_set1_epi16(k.greenU)),
        greenV(_mm_set1_epi16(k.greenV)),
        redV(_mm_set1_epi16(k.redV)),
        blueBias(_mm_set1_epi16(k.blueBias)),
        greenBias(_mm_set1_epi16(k.greenBias)),
        redBias(_mm_set1_epi16(k.redBias)) {}
};

// The chroma sums (biases included) of 8 pixels or pairs, from 256 (U - 128) and 256 (V - 128).
struct Sse2Sums {
  __m128i blue, green, red;
};

inline Sse2Sums sse2Sums(const Sse2Coefficients& k, __m128i u, __m128i v) {
  return {_mm_add_epi16(_mm_mulhi_epi16(u, k.blueU), k.blueBias),
          _mm_add_epi16(_mm_add_epi16(_mm_mulhi_epi16(u, k.greenU), _mm_mulhi_epi16(v, k.greenV)),
                        k.greenBias),
          _mm_add_epi16(_mm_mulhi_epi16(v, k.redV), k.redBias)};
}

inline __m128i load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store128(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// One channel of 16 pixels: (luma term + sum) >> 5, clamped to bytes.
inline __m128i sse2Channel(__m128i lumaLow, __m128i lumaHigh, __m128i sumLow, __m128i sumHigh) {
  return _mm_packus_epi16(_mm_srai_epi16(_mm_add_epi16(lumaLow, sumLow), kColourFractionBits),
                          _mm_srai_epi16(_mm_add_epi16(lumaHigh, sumHigh), kColourFractionBits));
}

// 16 BGRA pixels from 16 luma bytes and the chroma sums of pixels 0-7 and 8-15.
inline void sse2Store16(const Sse2Coefficients& k, std::uint8_t* out, __m128i y,
                        const Sse2Sums& low, const Sse2Sums& high) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lumaLow = _mm_mulhi_epu16(_mm_unpacklo_epi8(zero, y), k.luma);
  const __m128i lumaHigh = _mm_mulhi_epu16(_mm_unpackhi_epi8(zero, y), k.luma);
  const __m128i b = sse2Channel(lumaLow, lumaHigh, low.blue, high.blue);
  const __m128i g = sse2Channel(lumaLow, lumaHigh, low.green, high.green);
  const __m128i r = sse2Channel(lumaLow, lumaHigh, low.red, high.red);
  const __m128i bg0 = _mm_unpacklo_epi8(b, g);
  const __m128i bg1 = _mm_unpackhi_epi8(b, g);
  const __m128i ra0 = _mm_unpacklo_epi8(r, k.alpha);
  const __m128i ra1 = _mm_unpackhi_epi8(r, k.alpha);
  store128(out, _mm_unpacklo_epi16(bg0, ra0));
  store128(out + 16, _mm_unpackhi_epi16(bg0, ra0));
  store128(out + 32, _mm_unpacklo_epi16(bg1, ra1));
  store128(out + 48, _mm_unpackhi_epi16(bg1, ra1));
}

void convertRow420Sse2(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* bgra,
                       std::uint32_t width, const YuvCoefficients& coefficients) {
  const Sse2Coefficients k(coefficients);
  std::uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i flipped = _mm_xor_si128(load128(uv + x), k.flip);
    const Sse2Sums pairs =
        sse2Sums(k, _mm_slli_epi16(flipped, 8), _mm_and_si128(flipped, k.highBytes));
    const Sse2Sums low{_mm_unpacklo_epi16(pairs.blue, pairs.blue),
                       _mm_unpacklo_epi16(pairs.green, pairs.green),
                       _mm_unpacklo_epi16(pairs.red, pairs.red)};
    const Sse2Sums high{_mm_unpackhi_epi16(pairs.blue, pairs.blue),
                        _mm_unpackhi_epi16(pairs.green, pairs.green),
                        _mm_unpackhi_epi16(pairs.red, pairs.red)};
    sse2Store16(k, bgra + std::size_t{x} * 4, load128(y + x), low, high);
  }
  convertRow420Scalar(y + x, uv + x, bgra + std::size_t{x} * 4, width - x, coefficients);
}

void convertRow444Sse2(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* bgra,
                       std::uint32_t width, const YuvCoefficients& coefficients) {
  const Sse2Coefficients k(coefficients);
  std::uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i low = _mm_xor_si128(load128(uv + 2 * x), k.flip);
    const __m128i high = _mm_xor_si128(load128(uv + 2 * x + 16), k.flip);
    sse2Store16(k, bgra + std::size_t{x} * 4, load128(y + x),
                sse2Sums(k, _mm_slli_epi16(low, 8), _mm_and_si128(low, k.highBytes)),
                sse2Sums(k, _mm_slli_epi16(high, 8), _mm_and_si128(high, k.highBytes)));
  }
  convertRow444Scalar(y + x, uv + 2 * x, bgra + std::size_t{x} * 4, width - x, coefficients);
}

// Four blended samples from four (a, b) pairs of 16-bit lanes.
inline __m128i sse2Blend4(__m128i pairs, __m128i weights, __m128i round) {
  return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, weights), round), kBlendShift);
}

// 16 blended samples of two byte rows: the 32-bit results of samples 0-3, 4-7, 8-11, 12-15.
inline void sse2Blend16(const std::uint8_t* a, const std::uint8_t* b, __m128i weights,
                        __m128i round, __m128i (&out)[4]) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_unpacklo_epi8(load128(a), load128(b));
  const __m128i high = _mm_unpackhi_epi8(load128(a), load128(b));
  out[0] = sse2Blend4(_mm_unpacklo_epi8(low, zero), weights, round);
  out[1] = sse2Blend4(_mm_unpackhi_epi8(low, zero), weights, round);
  out[2] = sse2Blend4(_mm_unpacklo_epi8(high, zero), weights, round);
  out[3] = sse2Blend4(_mm_unpackhi_epi8(high, zero), weights, round);
}

void blendSse2(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t weights,
               std::uint32_t count, std::int16_t* out) {
  const __m128i w = _mm_set1_epi32(static_cast<std::int32_t>(weights));
  const __m128i round = _mm_set1_epi32(1 << (kBlendShift - 1));
  std::uint32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m128i r[4];
    sse2Blend16(a + i, b + i, w, round, r);
    store128(out + i, _mm_packs_epi32(r[0], r[1]));
    store128(out + i + 8, _mm_packs_epi32(r[2], r[3]));
  }
  blendScalar(a + i, b + i, weights, count - i, out + i);
}

// The two samples at `offset` and the next, as one 32-bit lane.
inline __m128i samplePair(const std::int16_t* row, std::uint32_t offset) {
  std::int32_t pair;
  std::memcpy(&pair, row + offset, sizeof pair);
  return _mm_cvtsi32_si128(pair);
}

// Four stretched samples (32-bit) of outputs i .. i + 3.
inline __m128i sse2Stretch4(const std::int16_t* row, const std::uint32_t* offsets,
                            const std::uint32_t* weights, __m128i round) {
  const __m128i pairs = _mm_unpacklo_epi64(
      _mm_unpacklo_epi32(samplePair(row, offsets[0]), samplePair(row, offsets[1])),
      _mm_unpacklo_epi32(samplePair(row, offsets[2]), samplePair(row, offsets[3])));
  return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, load128(weights)), round),
                        kStretchShift);
}

void stretchSse2(const std::int16_t* row, const std::uint32_t* offsets,
                 const std::uint32_t* weights, std::uint32_t count, std::uint8_t* out) {
  const __m128i round = _mm_set1_epi32(1 << (kStretchShift - 1));
  std::uint32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i low = _mm_packs_epi32(sse2Stretch4(row, offsets + i, weights + i, round),
                                        sse2Stretch4(row, offsets + i + 4, weights + i + 4, round));
    const __m128i high =
        _mm_packs_epi32(sse2Stretch4(row, offsets + i + 8, weights + i + 8, round),
                        sse2Stretch4(row, offsets + i + 12, weights + i + 12, round));
    store128(out + i, _mm_packus_epi16(low, high));
  }
  stretchScalar(row, offsets + i, weights + i, count - i, out + i);
}

// Two stretched pairs (U, V of outputs i and i + 1 as four 32-bit values): each output's
// U0 V0 U1 V1 put in the order U0 U1 V0 V1 and multiplied with its weight pair twice.
inline __m128i sse2StretchPairs2(const std::int16_t* row, const std::uint32_t* offsets,
                                 const std::uint32_t* weights, __m128i round) {
  const __m128i first = _mm_shufflelo_epi16(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + std::size_t{offsets[0]} * 2)),
      _MM_SHUFFLE(3, 1, 2, 0));
  const __m128i second = _mm_shufflelo_epi16(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + std::size_t{offsets[1]} * 2)),
      _MM_SHUFFLE(3, 1, 2, 0));
  const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(weights));
  return _mm_srai_epi32(
      _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi64(first, second), _mm_unpacklo_epi32(w, w)),
                    round),
      kStretchShift);
}

void stretchPairsSse2(const std::int16_t* row, const std::uint32_t* offsets,
                      const std::uint32_t* weights, std::uint32_t count, std::uint8_t* out) {
  const __m128i round = _mm_set1_epi32(1 << (kStretchShift - 1));
  std::uint32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i low =
        _mm_packs_epi32(sse2StretchPairs2(row, offsets + i, weights + i, round),
                        sse2StretchPairs2(row, offsets + i + 2, weights + i + 2, round));
    const __m128i high =
        _mm_packs_epi32(sse2StretchPairs2(row, offsets + i + 4, weights + i + 4, round),
                        sse2StretchPairs2(row, offsets + i + 6, weights + i + 6, round));
    store128(out + 2 * i, _mm_packus_epi16(low, high));
  }
  stretchPairsScalar(row, offsets + i, weights + i, count - i, out + 2 * i);
}

// Taps at the end of a row that may stand on its last sample: the same sample as the last tap
// and no weight on the next one. They go to the scalar kernel, which never reads past them; the
// block kernels read the next sample of every tap.
inline std::uint32_t tapsBeforeTheLastSample(const std::uint32_t* offsets,
                                             const std::uint32_t* weights, std::uint32_t count) {
  std::uint32_t n = count;
  while (n > 0 && offsets[n - 1] == offsets[count - 1] && (weights[n - 1] >> 16) == 0) {
    --n;
  }
  return n;
}

inline std::uint16_t loadPair(const std::uint8_t* p) {
  std::uint16_t pair;
  std::memcpy(&pair, p, sizeof pair);
  return pair;
}

// Four stretched bytes (32-bit) of outputs i .. i + 3: each output's sample and the next, widened
// to 16 bits side by side, times its weight pair.
inline __m128i sse2StretchBytes4(const std::uint8_t* row, const std::uint32_t* offsets,
                                 const std::uint32_t* weights, __m128i round) {
  const __m128i pairs =
      _mm_unpacklo_epi8(_mm_setr_epi16(static_cast<short>(loadPair(row + offsets[0])),
                                       static_cast<short>(loadPair(row + offsets[1])),
                                       static_cast<short>(loadPair(row + offsets[2])),
                                       static_cast<short>(loadPair(row + offsets[3])), 0, 0, 0, 0),
                        _mm_setzero_si128());
  return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, load128(weights)), round),
                        kScaleWeightBits);
}

void stretchBytesSse2(const std::uint8_t* row, const std::uint32_t* offsets,
                      const std::uint32_t* weights, std::uint32_t count, std::uint8_t* out) {
  const __m128i round = _mm_set1_epi32(1 << (kScaleWeightBits - 1));
  const std::uint32_t blocks = tapsBeforeTheLastSample(offsets, weights, count);
  std::uint32_t i = 0;
  for (; i + 16 <= blocks; i += 16) {
    const __m128i low =
        _mm_packs_epi32(sse2StretchBytes4(row, offsets + i, weights + i, round),
                        sse2StretchBytes4(row, offsets + i + 4, weights + i + 4, round));
    const __m128i high =
        _mm_packs_epi32(sse2StretchBytes4(row, offsets + i + 8, weights + i + 8, round),
                        sse2StretchBytes4(row, offsets + i + 12, weights + i + 12, round));
    store128(out + i, _mm_packus_epi16(low, high));
  }
  stretchBytesScalar(row, offsets + i, weights + i, count - i, out + i);
}

// Two stretched pairs (U, V of outputs i and i + 1 as four 32-bit values): each output's
// U0 V0 U1 V1 widened and put in the order U0 U1 V0 V1, times its weight pair twice.
inline __m128i sse2StretchPairsBytes2(const std::uint8_t* row, const std::uint32_t* offsets,
                                      const std::uint32_t* weights, __m128i round) {
  std::uint32_t first;
  std::uint32_t second;
  std::memcpy(&first, row + std::size_t{offsets[0]} * 2, sizeof first);
  std::memcpy(&second, row + std::size_t{offsets[1]} * 2, sizeof second);
  const __m128i words =
      _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(first)),
                                           _mm_cvtsi32_si128(static_cast<int>(second))),
                        _mm_setzero_si128());
  const __m128i ordered = _mm_shufflehi_epi16(_mm_shufflelo_epi16(words, _MM_SHUFFLE(3, 1, 2, 0)),
                                              _MM_SHUFFLE(3, 1, 2, 0));
  const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(weights));
  return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(ordered, _mm_unpacklo_epi32(w, w)), round),
                        kScaleWeightBits);
}

void stretchPairsBytesSse2(const std::uint8_t* row, const std::uint32_t* offsets,
                           const std::uint32_t* weights, std::uint32_t count, std::uint8_t* out) {
  const __m128i round = _mm_set1_epi32(1 << (kScaleWeightBits - 1));
  const std::uint32_t blocks = tapsBeforeTheLastSample(offsets, weights, count);
  std::uint32_t i = 0;
  for (; i + 8 <= blocks; i += 8) {
    const __m128i low =
        _mm_packs_epi32(sse2StretchPairsBytes2(row, offsets + i, weights + i, round),
                        sse2StretchPairsBytes2(row, offsets + i + 2, weights + i + 2, round));
    const __m128i high =
        _mm_packs_epi32(sse2StretchPairsBytes2(row, offsets + i + 4, weights + i + 4, round),
                        sse2StretchPairsBytes2(row, offsets + i + 6, weights + i + 6, round));
    store128(out + 2 * i, _mm_packus_epi16(low, high));
  }
  stretchPairsBytesScalar(row, offsets + i, weights + i, count - i, out + 2 * i);
}

void narrowSse2(const std::int16_t* row, std::uint32_t count, std::uint8_t* out) {
  const __m128i round = _mm_set1_epi16(1 << (kScaleRowBits - 1));
  std::uint32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i low = _mm_srai_epi16(_mm_add_epi16(load128(row + i), round), kScaleRowBits);
    const __m128i high =
        _mm_srai_epi16(_mm_add_epi16(load128(row + i + 8), round), kScaleRowBits);
    store128(out + i, _mm_packus_epi16(low, high));
  }
  narrowScalar(row + i, count - i, out + i);
}

void fillBlackSse2(std::uint8_t* bgra, std::uint32_t count) {
  const __m128i black = _mm_set1_epi32(static_cast<std::int32_t>(0xFF000000u));
  std::uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    store128(bgra + std::size_t{i} * 4, black);
  }
  fillBlackScalar(bgra + std::size_t{i} * 4, count - i);
}

// ---- AVX2: 32 pixels per step -----------------------------------------------------------------

#define KESTOVA_AVX2 __attribute__((target("avx2")))

struct Avx2Coefficients {
  __m256i luma, blueU, greenU, greenV, redV, blueBias, greenBias, redBias;
  __m256i flip, highBytes, alpha;
};

KESTOVA_AVX2 inline Avx2Coefficients avx2Coefficients(const YuvCoefficients& k) {
  Avx2Coefficients c;
  c.luma = _mm256_set1_epi16(k.luma);
  c.blueU = _mm256_set1_epi16(k.blueU);
  c.greenU = _mm256_set1_epi16(k.greenU);
  c.greenV = _mm256_set1_epi16(k.greenV);
  c.redV = _mm256_set1_epi16(k.redV);
  c.blueBias = _mm256_set1_epi16(k.blueBias);
  c.greenBias = _mm256_set1_epi16(k.greenBias);
  c.redBias = _mm256_set1_epi16(k.redBias);
  c.flip = _mm256_set1_epi8(static_cast<char>(0x80));
  c.highBytes = _mm256_set1_epi16(static_cast<short>(0xFF00));
  c.alpha = _mm256_set1_epi8(static_cast<char>(0xFF));
  return c;
}

struct Avx2Sums {
  __m256i blue, green, red;
};

KESTOVA_AVX2 inline Avx2Sums avx2Sums(const Avx2Coefficients& k, __m256i u, __m256i v) {
  return {_mm256_add_epi16(_mm256_mulhi_epi16(u, k.blueU), k.blueBias),
          _mm256_add_epi16(
              _mm256_add_epi16(_mm256_mulhi_epi16(u, k.greenU), _mm256_mulhi_epi16(v, k.greenV)),
              k.greenBias),
          _mm256_add_epi16(_mm256_mulhi_epi16(v, k.redV), k.redBias)};
}

KESTOVA_AVX2 inline __m256i load256(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
KESTOVA_AVX2 inline void store256(void* p, __m256i v) {
  _mm256_storeu_si256(static_cast<__m256i*>(p), v);
}

KESTOVA_AVX2 inline __m256i avx2Channel(__m256i lumaLow, __m256i lumaHigh, __m256i sumLow,
                                        __m256i sumHigh) {
  return _mm256_packus_epi16(
      _mm256_srai_epi16(_mm256_add_epi16(lumaLow, sumLow), kColourFractionBits),
      _mm256_srai_epi16(_mm256_add_epi16(lumaHigh, sumHigh), kColourFractionBits));
}

// 32 BGRA pixels from 32 luma bytes. Every step works within the 128-bit halves, so `low` and
// `high` hold the sums of pixels 0-7 and 8-15 in the first half and of 16-23 and 24-31 in the
// second, and the four results hold pixels (0-3, 16-19), (4-7, 20-23), (8-11, 24-27) and
// (12-15, 28-31).
KESTOVA_AVX2 inline void avx2Store32(const Avx2Coefficients& k, std::uint8_t* out, __m256i y,
                                     const Avx2Sums& low, const Avx2Sums& high) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lumaLow = _mm256_mulhi_epu16(_mm256_unpacklo_epi8(zero, y), k.luma);
  const __m256i lumaHigh = _mm256_mulhi_epu16(_mm256_unpackhi_epi8(zero, y), k.luma);
  const __m256i b = avx2Channel(lumaLow, lumaHigh, low.blue, high.blue);
  const __m256i g = avx2Channel(lumaLow, lumaHigh, low.green, high.green);
  const __m256i r = avx2Channel(lumaLow, lumaHigh, low.red, high.red);
  const __m256i bg0 = _mm256_unpacklo_epi8(b, g);
  const __m256i bg1 = _mm256_unpackhi_epi8(b, g);
  const __m256i ra0 = _mm256_unpacklo_epi8(r, k.alpha);
  const __m256i ra1 = _mm256_unpackhi_epi8(r, k.alpha);
  const __m256i p0 = _mm256_unpacklo_epi16(bg0, ra0);
  const __m256i p1 = _mm256_unpackhi_epi16(bg0, ra0);
  const __m256i p2 = _mm256_unpacklo_epi16(bg1, ra1);
  const __m256i p3 = _mm256_unpackhi_epi16(bg1, ra1);
  store256(out, _mm256_permute2x128_si256(p0, p1, 0x20));
  store256(out + 32, _mm256_permute2x128_si256(p2, p3, 0x20));
  store256(out + 64, _mm256_permute2x128_si256(p0, p1, 0x31));
  store256(out + 96, _mm256_permute2x128_si256(p2, p3, 0x31));
}

KESTOVA_AVX2 void convertRow420Avx2(const std::uint8_t* y, const std::uint8_t* uv,
                                    std::uint8_t* bgra, std::uint32_t width,
                                    const YuvCoefficients& coefficients) {
  const Avx2Coefficients k = avx2Coefficients(coefficients);
  std::uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    // Pairs 0-7 (pixels 0-15) in the first half, 8-15 (pixels 16-31) in the second: the halves
    // of the luma register.
    const __m256i flipped = _mm256_xor_si256(load256(uv + x), k.flip);
    const Avx2Sums pairs =
        avx2Sums(k, _mm256_slli_epi16(flipped, 8), _mm256_and_si256(flipped, k.highBytes));
    const Avx2Sums low{_mm256_unpacklo_epi16(pairs.blue, pairs.blue),
                       _mm256_unpacklo_epi16(pairs.green, pairs.green),
                       _mm256_unpacklo_epi16(pairs.red, pairs.red)};
    const Avx2Sums high{_mm256_unpackhi_epi16(pairs.blue, pairs.blue),
                        _mm256_unpackhi_epi16(pairs.green, pairs.green),
                        _mm256_unpackhi_epi16(pairs.red, pairs.red)};
    avx2Store32(k, bgra + std::size_t{x} * 4, load256(y + x), low, high);
  }
  convertRow420Sse2(y + x, uv + x, bgra + std::size_t{x} * 4, width - x, coefficients);
}

KESTOVA_AVX2 void convertRow444Avx2(const std::uint8_t* y, const std::uint8_t* uv,
                                    std::uint8_t* bgra, std::uint32_t width,
                                    const YuvCoefficients& coefficients) {
  const Avx2Coefficients k = avx2Coefficients(coefficients);
  std::uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    // Pairs 0-15 and 16-31 regrouped by halves into (0-7 | 16-23) and (8-15 | 24-31), the order
    // of the sums the store takes.
    const __m256i first = load256(uv + 2 * x);
    const __m256i second = load256(uv + 2 * x + 32);
    const __m256i low =
        _mm256_xor_si256(_mm256_permute2x128_si256(first, second, 0x20), k.flip);
    const __m256i high =
        _mm256_xor_si256(_mm256_permute2x128_si256(first, second, 0x31), k.flip);
    avx2Store32(k, bgra + std::size_t{x} * 4, load256(y + x),
                avx2Sums(k, _mm256_slli_epi16(low, 8), _mm256_and_si256(low, k.highBytes)),
                avx2Sums(k, _mm256_slli_epi16(high, 8), _mm256_and_si256(high, k.highBytes)));
  }
  convertRow444Sse2(y + x, uv + 2 * x, bgra + std::size_t{x} * 4, width - x, coefficients);
}

KESTOVA_AVX2 inline __m256i avx2Blend8(__m256i pairs, __m256i weights, __m256i round) {
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pairs, weights), round),
                           kBlendShift);
}

// 32 blended samples of two byte rows as 16-bit values, in order: samples 0-15 and 16-31.
KESTOVA_AVX2 inline void avx2Blend32(const std::uint8_t* a, const std::uint8_t* b,
                                     __m256i weights, __m256i round, __m256i& first,
                                     __m256i& second) {
  // The bytes of a and b interleaved, widened to 16 bits: samples (0-3 | 16-19), (4-7 | 20-23),
  // (8-11 | 24-27), (12-15 | 28-31) as (a, b) pairs.
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ra = load256(a);
  const __m256i rb = load256(b);
  const __m256i low = _mm256_unpacklo_epi8(ra, rb);
  const __m256i high = _mm256_unpackhi_epi8(ra, rb);
  const __m256i s0 = avx2Blend8(_mm256_unpacklo_epi8(low, zero), weights, round);
  const __m256i s1 = avx2Blend8(_mm256_unpackhi_epi8(low, zero), weights, round);
  const __m256i s2 = avx2Blend8(_mm256_unpacklo_epi8(high, zero), weights, round);
  const __m256i s3 = avx2Blend8(_mm256_unpackhi_epi8(high, zero), weights, round);
  // Packs: (0-3, 4-7 | 16-19, 20-23) and (8-11, 12-15 | 24-27, 28-31).
  const __m256i p0 = _mm256_packs_epi32(s0, s1);
  const __m256i p1 = _mm256_packs_epi32(s2, s3);
  first = _mm256_permute2x128_si256(p0, p1, 0x20);
  second = _mm256_permute2x128_si256(p0, p1, 0x31);
}

KESTOVA_AVX2 void blendAvx2(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t weights,
                            std::uint32_t count, std::int16_t* out) {
  const __m256i w = _mm256_set1_epi32(static_cast<std::int32_t>(weights));
  const __m256i round = _mm256_set1_epi32(1 << (kBlendShift - 1));
  std::uint32_t i = 0;
  for (; i + 32 <= count; i += 32) {
    __m256i first;
    __m256i second;
    avx2Blend32(a + i, b + i, w, round, first, second);
    store256(out + i, first);
    store256(out + i + 16, second);
  }
  blendSse2(a + i, b + i, weights, count - i, out + i);
}

KESTOVA_AVX2 void narrowAvx2(const std::int16_t* row, std::uint32_t count, std::uint8_t* out) {
  const __m256i round = _mm256_set1_epi16(1 << (kScaleRowBits - 1));
  std::uint32_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256i low =
        _mm256_srai_epi16(_mm256_add_epi16(load256(row + i), round), kScaleRowBits);
    const __m256i high =
        _mm256_srai_epi16(_mm256_add_epi16(load256(row + i + 16), round), kScaleRowBits);
    store256(out + i,
             _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), _MM_SHUFFLE(3, 1, 2, 0)));
  }
  narrowSse2(row + i, count - i, out + i);
}

KESTOVA_AVX2 void fillBlackAvx2(std::uint8_t* bgra, std::uint32_t count) {
  const __m256i black = _mm256_set1_epi32(static_cast<std::int32_t>(0xFF000000u));
  std::uint32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    store256(bgra + std::size_t{i} * 4, black);
  }
  fillBlackSse2(bgra + std::size_t{i} * 4, count - i);
}

// ---- AVX-512 (BW): 64 pixels per step ------------------------------------------------------------

#define KESTOVA_AVX512 __attribute__((target("avx512f,avx512bw")))

// GCC 12's own AVX-512 intrinsics start some results from an "undefined" register and then
// warn that it may be uninitialized (a compiler fault fixed in later releases); nothing of ours
// is read uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

struct Avx512Coefficients {
  __m512i luma, blueU, greenU, greenV, redV, blueBias, greenBias, redBias;
  __m512i flip, highBytes, alpha;
};

KESTOVA_AVX512 inline Avx512Coefficients avx512Coefficients(const YuvCoefficients& k) {
  Avx512Coefficients c;
  c.luma = _mm512_set1_epi16(k.luma);
  c.blueU = _mm512_set1_epi16(k.blueU);
  c.greenU = _mm512_set1_epi16(k.greenU);
  c.greenV = _mm512_set1_epi16(k.greenV);
  c.redV = _mm512_set1_epi16(k.redV);
  c.blueBias = _mm512_set1_epi16(k.blueBias);
  c.greenBias = _mm512_set1_epi16(k.greenBias);
  c.redBias = _mm512_set1_epi16(k.redBias);
  c.flip = _mm512_set1_epi8(static_cast<char>(0x80));
  c.highBytes = _mm512_set1_epi16(static_cast<short>(0xFF00));
  c.alpha = _mm512_set1_epi8(static_cast<char>(0xFF));
  return c;
}

struct Avx512Sums {
  __m512i blue, green, red;
};

KESTOVA_AVX512 inline Avx512Sums avx512Sums(const Avx512Coefficients& k, __m512i u, __m512i v) {
  return {_mm512_add_epi16(_mm512_mulhi_epi16(u, k.blueU), k.blueBias),
          _mm512_add_epi16(
              _mm512_add_epi16(_mm512_mulhi_epi16(u, k.greenU), _mm512_mulhi_epi16(v, k.greenV)),
              k.greenBias),
          _mm512_add_epi16(_mm512_mulhi_epi16(v, k.redV), k.redBias)};
}

KESTOVA_AVX512 inline __m512i avx512Channel(__m512i lumaLow, __m512i lumaHigh, __m512i sumLow,
                                            __m512i sumHigh) {
  return _mm512_packus_epi16(
      _mm512_srai_epi16(_mm512_add_epi16(lumaLow, sumLow), kColourFractionBits),
      _mm512_srai_epi16(_mm512_add_epi16(lumaHigh, sumHigh), kColourFractionBits));
}

// 64 BGRA pixels from 64 luma bytes; as the AVX2 version, per 128-bit quarter. Result k holds
// pixels 4k..4k+3 of each quarter's 16, so the quarters are transposed before the stores.
KESTOVA_AVX512 inline void avx512Store64(const Avx512Coefficients& k, std::uint8_t* out,
                                         __m512i y, const Avx512Sums& low,
                                         const Avx512Sums& high) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i lumaLow = _mm512_mulhi_epu16(_mm512_unpacklo_epi8(zero, y), k.luma);
  const __m512i lumaHigh = _mm512_mulhi_epu16(_mm512_unpackhi_epi8(zero, y), k.luma);
  const __m512i b = avx512Channel(lumaLow, lumaHigh, low.blue, high.blue);
  const __m512i g = avx512Channel(lumaLow, lumaHigh, low.green, high.green);
  const __m512i r = avx512Channel(lumaLow, lumaHigh, low.red, high.red);
  const __m512i bg0 = _mm512_unpacklo_epi8(b, g);
  const __m512i bg1 = _mm512_unpackhi_epi8(b, g);
  const __m512i ra0 = _mm512_unpacklo_epi8(r, k.alpha);
  const __m512i ra1 = _mm512_unpackhi_epi8(r, k.alpha);
  const __m512i p0 = _mm512_unpacklo_epi16(bg0, ra0);
  const __m512i p1 = _mm512_unpackhi_epi16(bg0, ra0);
  const __m512i p2 = _mm512_unpacklo_epi16(bg1, ra1);
  const __m512i p3 = _mm512_unpackhi_epi16(bg1, ra1);
  const __m512i t0 = _mm512_shuffle_i64x2(p0, p1, _MM_SHUFFLE(1, 0, 1, 0));
  const __m512i t1 = _mm512_shuffle_i64x2(p2, p3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m512i t2 = _mm512_shuffle_i64x2(p0, p1, _MM_SHUFFLE(3, 2, 3, 2));
  const __m512i t3 = _mm512_shuffle_i64x2(p2, p3, _MM_SHUFFLE(3, 2, 3, 2));
  _mm512_storeu_si512(out, _mm512_shuffle_i64x2(t0, t1, _MM_SHUFFLE(2, 0, 2, 0)));
  _mm512_storeu_si512(out + 64, _mm512_shuffle_i64x2(t0, t1, _MM_SHUFFLE(3, 1, 3, 1)));
  _mm512_storeu_si512(out + 128, _mm512_shuffle_i64x2(t2, t3, _MM_SHUFFLE(2, 0, 2, 0)));
  _mm512_storeu_si512(out + 192, _mm512_shuffle_i64x2(t2, t3, _MM_SHUFFLE(3, 1, 3, 1)));
}

KESTOVA_AVX512 void convertRow420Avx512(const std::uint8_t* y, const std::uint8_t* uv,
                                        std::uint8_t* bgra, std::uint32_t width,
                                        const YuvCoefficients& coefficients) {
  const Avx512Coefficients k = avx512Coefficients(coefficients);
  std::uint32_t x = 0;
  for (; x + 64 <= width; x += 64) {
    const __m512i flipped = _mm512_xor_si512(_mm512_loadu_si512(uv + x), k.flip);
    const Avx512Sums pairs =
        avx512Sums(k, _mm512_slli_epi16(flipped, 8), _mm512_and_si512(flipped, k.highBytes));
    const Avx512Sums low{_mm512_unpacklo_epi16(pairs.blue, pairs.blue),
                         _mm512_unpacklo_epi16(pairs.green, pairs.green),
                         _mm512_unpacklo_epi16(pairs.red, pairs.red)};
    const Avx512Sums high{_mm512_unpackhi_epi16(pairs.blue, pairs.blue),
                          _mm512_unpackhi_epi16(pairs.green, pairs.green),
                          _mm512_unpackhi_epi16(pairs.red, pairs.red)};
    avx512Store64(k, bgra + std::size_t{x} * 4, _mm512_loadu_si512(y + x), low, high);
  }
  convertRow420Avx2(y + x, uv + x, bgra + std::size_t{x} * 4, width - x, coefficients);
}

KESTOVA_AVX512 void convertRow444Avx512(const std::uint8_t* y, const std::uint8_t* uv,
                                        std::uint8_t* bgra, std::uint32_t width,
                                        const YuvCoefficients& coefficients) {
  const Avx512Coefficients k = avx512Coefficients(coefficients);
  std::uint32_t x = 0;
  for (; x + 64 <= width; x += 64) {
    // Pairs 0-31 and 32-63 regrouped by quarters into (0-7 | 16-23 | 32-39 | 48-55) and
    // (8-15 | 24-31 | 40-47 | 56-63), the order of the sums the store takes.
    const __m512i first = _mm512_loadu_si512(uv + 2 * x);
    const __m512i second = _mm512_loadu_si512(uv + 2 * x + 64);
    const __m512i low = _mm512_xor_si512(
        _mm512_shuffle_i64x2(first, second, _MM_SHUFFLE(2, 0, 2, 0)), k.flip);
    const __m512i high = _mm512_xor_si512(
        _mm512_shuffle_i64x2(first, second, _MM_SHUFFLE(3, 1, 3, 1)), k.flip);
    avx512Store64(k, bgra + std::size_t{x} * 4, _mm512_loadu_si512(y + x),
                  avx512Sums(k, _mm512_slli_epi16(low, 8), _mm512_and_si512(low, k.highBytes)),
                  avx512Sums(k, _mm512_slli_epi16(high, 8), _mm512_and_si512(high, k.highBytes)));
  }
  convertRow444Avx2(y + x, uv + 2 * x, bgra + std::size_t{x} * 4, width - x, coefficients);
}

// 64 blended samples of two byte rows. As in the AVX2 version the packs leave the samples in
// 8-sample groups (0-7 | 16-23 | 32-39 | 48-55) and (8-15 | 24-31 | 40-47 | 56-63); a
// two-register permutation of 64-bit lanes restores the order.
KESTOVA_AVX512 void blendAvx512(const std::uint8_t* a, const std::uint8_t* b,
                                std::uint32_t weights, std::uint32_t count, std::int16_t* out) {
  const __m512i w = _mm512_set1_epi32(static_cast<std::int32_t>(weights));
  const __m512i round = _mm512_set1_epi32(1 << (kBlendShift - 1));
  const __m512i zero = _mm512_setzero_si512();
  const __m512i firstOrder = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
  const __m512i secondOrder = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
  auto blend16 = [&](__m512i pairs) KESTOVA_AVX512 {
    return _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(pairs, w), round), kBlendShift);
  };
  std::uint32_t i = 0;
  for (; i + 64 <= count; i += 64) {
    const __m512i ra = _mm512_loadu_si512(a + i);
    const __m512i rb = _mm512_loadu_si512(b + i);
    const __m512i low = _mm512_unpacklo_epi8(ra, rb);
    const __m512i high = _mm512_unpackhi_epi8(ra, rb);
    const __m512i p0 = _mm512_packs_epi32(blend16(_mm512_unpacklo_epi8(low, zero)),
                                          blend16(_mm512_unpackhi_epi8(low, zero)));
    const __m512i p1 = _mm512_packs_epi32(blend16(_mm512_unpacklo_epi8(high, zero)),
                                          blend16(_mm512_unpackhi_epi8(high, zero)));
    _mm512_storeu_si512(out + i, _mm512_permutex2var_epi64(p0, firstOrder, p1));
    _mm512_storeu_si512(out + i + 32, _mm512_permutex2var_epi64(p0, secondOrder, p1));
  }
  blendAvx2(a + i, b + i, weights, count - i, out + i);
}

// Sixteen stretched samples at a time from a window of 64 source samples that starts at the
// first tap's sample (offsets never decrease, and the row's padding makes the window readable):
// one two-register permutation puts every output's sample pair side by side, then one
// multiply-add blends them. A block whose samples spread wider (a reduction by about 4 or more)
// takes the SSE2 way.
KESTOVA_AVX512 void stretchAvx512(const std::int16_t* row, const std::uint32_t* offsets,
                                  const std::uint32_t* weights, std::uint32_t count,
                                  std::uint8_t* out) {
  const __m512i round = _mm512_set1_epi32(1 << (kStretchShift - 1));
  const __m512i nextSample = _mm512_set1_epi32(0x10000);
  std::uint32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const std::uint32_t start = offsets[i];
    if (offsets[i + 15] - start + 1 >= kStretchPadding) {
      stretchSse2(row, offsets + i, weights + i, 16, out + i);
      continue;
    }
    // Per output the 16-bit indices (first, first + 1) within the window.
    const __m512i local =
        _mm512_sub_epi32(_mm512_loadu_si512(offsets + i), _mm512_set1_epi32(static_cast<int>(start)));
    const __m512i index =
        _mm512_add_epi32(_mm512_or_si512(local, _mm512_slli_epi32(local, 16)), nextSample);
    const __m512i pairs = _mm512_permutex2var_epi16(_mm512_loadu_si512(row + start), index,
                                                    _mm512_loadu_si512(row + start + 32));
    const __m512i sums = _mm512_srai_epi32(
        _mm512_add_epi32(_mm512_madd_epi16(pairs, _mm512_loadu_si512(weights + i)), round),
        kStretchShift);
    store128(out + i, _mm512_cvtusepi32_epi8(sums));
  }
  stretchSse2(row, offsets + i, weights + i, count - i, out + i);
}

// Eight stretched pairs at a time, from a window of 64 samples (32 pairs) that starts at the
// first tap's pair: per output the index pairs (U0, U1) and (V0, V1) within the window, and its
// weight pair for both.
KESTOVA_AVX512 void stretchPairsAvx512(const std::int16_t* row, const std::uint32_t* offsets,
                                       const std::uint32_t* weights, std::uint32_t count,
                                       std::uint8_t* out) {
  const __m512i round = _mm512_set1_epi32(1 << (kStretchShift - 1));
  const __m512i nextPair = _mm512_set1_epi64(0x20000);
  const __m512i toV = _mm512_set1_epi64(0x10001);
  std::uint32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const std::uint32_t start = offsets[i];
    if ((offsets[i + 7] - start) * 2 + 3 >= kStretchPadding) {
      stretchPairsSse2(row, offsets + i, weights + i, 8, out + 2 * i);
      continue;
    }
    // 64-bit lane j: (2 l, 2 l + 2) for U in the low half, (2 l + 1, 2 l + 3) for V above it.
    const __m512i local = _mm512_slli_epi64(
        _mm512_cvtepu32_epi64(_mm256_sub_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + i)),
            _mm256_set1_epi32(static_cast<int>(start)))),
        1);
    const __m512i uIndex =
        _mm512_add_epi64(_mm512_or_si512(local, _mm512_slli_epi64(local, 16)), nextPair);
    const __m512i index = _mm512_or_si512(
        uIndex, _mm512_slli_epi64(_mm512_add_epi64(uIndex, toV), 32));
    const __m512i w = _mm512_cvtepu32_epi64(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + i)));
    const std::int16_t* window = row + std::size_t{start} * 2;
    const __m512i pairs = _mm512_permutex2var_epi16(_mm512_loadu_si512(window), index,
                                                    _mm512_loadu_si512(window + 32));
    const __m512i sums = _mm512_srai_epi32(
        _mm512_add_epi32(
            _mm512_madd_epi16(pairs, _mm512_or_si512(w, _mm512_slli_epi64(w, 32))), round),
        kStretchShift);
    store128(out + 2 * i, _mm512_cvtusepi32_epi8(sums));
  }
  stretchPairsSse2(row, offsets + i, weights + i, count - i, out + 2 * i);
}

KESTOVA_AVX512 void fillBlackAvx512(std::uint8_t* bgra, std::uint32_t count) {
  const __m512i black = _mm512_set1_epi32(static_cast<std::int32_t>(0xFF000000u));
  std::uint32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    _mm512_storeu_si512(bgra + std::size_t{i} * 4, black);
  }
  fillBlackAvx2(bgra + std::size_t{i} * 4, count - i);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

const Nv12Kernels* nv12Sse2Kernels() {
  // Every x86-64 processor has SSE2.
  static const Nv12Kernels kernels{convertRow420Sse2, convertRow444Sse2, blendSse2,
                                   stretchSse2,       stretchPairsSse2,  narrowSse2,
                                   fillBlackSse2,     stretchBytesSse2,  stretchPairsBytesSse2};
  return &kernels;
}

const Nv12Kernels* nv12Avx2Kernels() {
  // Stretching gathers single sample pairs, where wider registers win nothing (the gather
  // instruction is slower than single loads): the SSE2 versions serve.
  static const Nv12Kernels kernels{convertRow420Avx2, convertRow444Avx2, blendAvx2,
                                   stretchSse2,       stretchPairsSse2,  narrowAvx2,
                                   fillBlackAvx2,     stretchBytesSse2,  stretchPairsBytesSse2};
  return __builtin_cpu_supports("avx2") ? &kernels : nullptr;
}

const Nv12Kernels* nv12Avx512Kernels() {
  // Narrowing is a small part of a stretch: the AVX2 one serves.
  static const Nv12Kernels kernels{convertRow420Avx512, convertRow444Avx512, blendAvx512,
                                   stretchAvx512,       stretchPairsAvx512,  narrowAvx2,
                                   fillBlackAvx512,     stretchBytesSse2,    stretchPairsBytesSse2};
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") ? &kernels
                                                                                  : nullptr;
}

#else

const Nv12Kernels* nv12Sse2Kernels() { return nullptr; }
const Nv12Kernels* nv12Avx2Kernels() { return nullptr; }
const Nv12Kernels* nv12Avx512Kernels() { return nullptr; }

#endif

}  // namespace kestova::platform::detail
