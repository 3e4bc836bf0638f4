// SSE2, AVX2 and AVX-512 versions of the conversion kernels. Each does the scalar kernel's integer
// arithmetic on several pixels at once:
//
// - A BGRA pixel is one 32-bit lane. Masking the lane with 0x00FF00FF gives the 16-bit pair
//   (B, R); shifting each 16-bit half right by 8 gives (G, A). The multiply-adds of the pairs with
//   (kYB, kYR) and (kYG, 0), added, are the whole luma sum of the pixel, already in pixel order;
//   alpha is multiplied by 0.
// - For U and V the (B, R) and (G, A) pairs of the two rows are added, then each pixel's pairs to
//   its neighbour's in the same 2x2 block (a lane plus its pairwise swap), which puts the block's
//   sums in both lanes of the block. Multiplying them with (U, V, U, V ...) coefficients yields U
//   and V already interleaved as NV12 stores them.
// - A stretched pixel interleaves the channels of its two source pixels (B0 B1 G0 G1 ...) and
//   multiplies them with the weight pair; two stretched rows are blended the same way.
// - Lanes are narrowed with signed and unsigned saturating packs; every value is inside 0..255
//   before them, so they never clip, just as the scalar code's clamp never does.

#include <cstddef>
#include <cstring>

#include "bgra_to_nv12.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestova::platform::detail {

#if defined(__x86_64__)

namespace {

inline std::int32_t pairOf(std::int32_t low, std::int32_t high) {
  return static_cast<std::int32_t>(packWeights(low, high));
}

constexpr int kStretchShift = kWeightBits - kRowFractionBits;
constexpr int kBlendShift = kWeightBits + kRowFractionBits;

// ---- SSE2: 4 pixels per register -------------------------------------------------------------

struct Sse2Constants {
  __m128i maskBR = _mm_set1_epi32(0x00FF00FF);
  __m128i lumaBR = _mm_set1_epi32(pairOf(kYB, kYR));
  __m128i lumaGA = _mm_set1_epi32(pairOf(kYG, 0));
  __m128i lumaBias = _mm_set1_epi32(kLumaBias);
  __m128i chromaBR = _mm_set_epi32(pairOf(kVB, kVR), pairOf(kUB, kUR), pairOf(kVB, kVR),
                                   pairOf(kUB, kUR));
  __m128i chromaGA = _mm_set_epi32(pairOf(kVG, 0), pairOf(kUG, 0), pairOf(kVG, 0), pairOf(kUG, 0));
  __m128i chromaBias = _mm_set1_epi32(kChromaBias);
};

// Luma of the 4 pixels of the top and bottom registers, and U, V of their two 2x2 blocks.
inline void convertBlock4(const Sse2Constants& k, __m128i top, __m128i bottom, __m128i& lumaTop,
                          __m128i& lumaBottom, __m128i& chroma) {
  const __m128i topBR = _mm_and_si128(top, k.maskBR);
  const __m128i topGA = _mm_srli_epi16(top, 8);
  const __m128i bottomBR = _mm_and_si128(bottom, k.maskBR);
  const __m128i bottomGA = _mm_srli_epi16(bottom, 8);
  lumaTop = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(topBR, k.lumaBR),
                                                       _mm_madd_epi16(topGA, k.lumaGA)),
                                         k.lumaBias),
                           15);
  lumaBottom = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(bottomBR, k.lumaBR),
                                                          _mm_madd_epi16(bottomGA, k.lumaGA)),
                                            k.lumaBias),
                              15);
  __m128i sumBR = _mm_add_epi16(topBR, bottomBR);
  __m128i sumGA = _mm_add_epi16(topGA, bottomGA);
  sumBR = _mm_add_epi16(sumBR, _mm_shuffle_epi32(sumBR, _MM_SHUFFLE(2, 3, 0, 1)));
  sumGA = _mm_add_epi16(sumGA, _mm_shuffle_epi32(sumGA, _MM_SHUFFLE(2, 3, 0, 1)));
  chroma = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(sumBR, k.chromaBR),
                                                      _mm_madd_epi16(sumGA, k.chromaGA)),
                                        k.chromaBias),
                          17);
}

inline __m128i narrow16(__m128i a, __m128i b, __m128i c, __m128i d) {
  return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}

inline __m128i load128(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store128(std::uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

void convertRowPairSse2(const std::uint8_t* top, const std::uint8_t* bottom,
                        std::uint8_t* lumaTop, std::uint8_t* lumaBottom, std::uint8_t* chroma,
                        std::uint32_t width) {
  const Sse2Constants k;
  std::uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i yt[4];
    __m128i yb[4];
    __m128i c[4];
    // Unrolled, so the blocks stay in registers instead of going through the stack.
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      const std::size_t offset = (std::size_t{x} + 4 * i) * 4;
      convertBlock4(k, load128(top + offset), load128(bottom + offset), yt[i], yb[i], c[i]);
    }
    store128(lumaTop + x, narrow16(yt[0], yt[1], yt[2], yt[3]));
    store128(lumaBottom + x, narrow16(yb[0], yb[1], yb[2], yb[3]));
    store128(chroma + x, narrow16(c[0], c[1], c[2], c[3]));
  }
  convertRowPairScalar(top + std::size_t{x} * 4, bottom + std::size_t{x} * 4, lumaTop + x,
                       lumaBottom + x, chroma + x, width - x);
}

// One stretched pixel: the source pixels' channels interleaved (B0 B1 G0 G1 ...) and multiplied
// with the tap's weight pair.
inline __m128i stretchPixelSse2(const std::uint8_t* source, const HorizontalTap& tap,
                                __m128i zero, __m128i round) {
  std::int32_t p;
  std::int32_t q;
  std::memcpy(&p, source + tap.first, 4);
  std::memcpy(&q, source + tap.second, 4);
  const __m128i pairs =
      _mm_unpacklo_epi8(_mm_unpacklo_epi8(_mm_cvtsi32_si128(p), _mm_cvtsi32_si128(q)), zero);
  const __m128i weights = _mm_set1_epi32(static_cast<std::int32_t>(tap.weights));
  return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, weights), round), kStretchShift);
}

void stretchRowSse2(const std::uint8_t* source, const HorizontalTap* taps, std::uint32_t count,
                    std::int16_t* destination) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(1 << (kStretchShift - 1));
  std::uint32_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const __m128i a = stretchPixelSse2(source, taps[i], zero, round);
    const __m128i b = stretchPixelSse2(source, taps[i + 1], zero, round);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + std::size_t{i} * 4),
                     _mm_packs_epi32(a, b));
  }
  stretchRowScalar(source, taps + i, count - i, destination + std::size_t{i} * 4);
}

inline __m128i blend8Sse2(const std::int16_t* first, const std::int16_t* second, __m128i weights,
                          __m128i round) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second));
  const __m128i low = _mm_srai_epi32(
      _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), weights), round), kBlendShift);
  const __m128i high = _mm_srai_epi32(
      _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), weights), round), kBlendShift);
  return _mm_packs_epi32(low, high);
}

void blendRowsSse2(const std::int16_t* first, const std::int16_t* second, std::uint32_t weights,
                   std::uint32_t values, std::uint8_t* destination) {
  const __m128i w = _mm_set1_epi32(static_cast<std::int32_t>(weights));
  const __m128i round = _mm_set1_epi32(1 << (kBlendShift - 1));
  std::uint32_t i = 0;
  for (; i + 16 <= values; i += 16) {
    const __m128i a = blend8Sse2(first + i, second + i, w, round);
    const __m128i b = blend8Sse2(first + i + 8, second + i + 8, w, round);
    store128(destination + i, _mm_packus_epi16(a, b));
  }
  blendRowsScalar(first + i, second + i, weights, values - i, destination + i);
}

// ---- AVX2: 8 pixels per register --------------------------------------------------------------

struct Avx2Constants {
  __m256i maskBR;
  __m256i lumaBR;
  __m256i lumaGA;
  __m256i lumaBias;
  __m256i chromaBR;
  __m256i chromaGA;
  __m256i chromaBias;
  __m256i order;  // undoes the lane interleaving of the 256-bit packs
};

__attribute__((target("avx2"))) inline Avx2Constants avx2Constants() {
  Avx2Constants k;
  k.maskBR = _mm256_set1_epi32(0x00FF00FF);
  k.lumaBR = _mm256_set1_epi32(pairOf(kYB, kYR));
  k.lumaGA = _mm256_set1_epi32(pairOf(kYG, 0));
  k.lumaBias = _mm256_set1_epi32(kLumaBias);
  const std::int64_t chromaBR =
      (std::int64_t{pairOf(kVB, kVR)} << 32) | static_cast<std::uint32_t>(pairOf(kUB, kUR));
  const std::int64_t chromaGA =
      (std::int64_t{pairOf(kVG, 0)} << 32) | static_cast<std::uint32_t>(pairOf(kUG, 0));
  k.chromaBR = _mm256_set1_epi64x(chromaBR);
  k.chromaGA = _mm256_set1_epi64x(chromaGA);
  k.chromaBias = _mm256_set1_epi32(kChromaBias);
  k.order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  return k;
}

__attribute__((target("avx2"))) inline void convertBlock8(const Avx2Constants& k, __m256i top,
                                                          __m256i bottom, __m256i& lumaTop,
                                                          __m256i& lumaBottom, __m256i& chroma) {
  const __m256i topBR = _mm256_and_si256(top, k.maskBR);
  const __m256i topGA = _mm256_srli_epi16(top, 8);
  const __m256i bottomBR = _mm256_and_si256(bottom, k.maskBR);
  const __m256i bottomGA = _mm256_srli_epi16(bottom, 8);
  lumaTop = _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(topBR, k.lumaBR),
                                        _mm256_madd_epi16(topGA, k.lumaGA)),
                       k.lumaBias),
      15);
  lumaBottom = _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(bottomBR, k.lumaBR),
                                        _mm256_madd_epi16(bottomGA, k.lumaGA)),
                       k.lumaBias),
      15);
  __m256i sumBR = _mm256_add_epi16(topBR, bottomBR);
  __m256i sumGA = _mm256_add_epi16(topGA, bottomGA);
  sumBR = _mm256_add_epi16(sumBR, _mm256_shuffle_epi32(sumBR, _MM_SHUFFLE(2, 3, 0, 1)));
  sumGA = _mm256_add_epi16(sumGA, _mm256_shuffle_epi32(sumGA, _MM_SHUFFLE(2, 3, 0, 1)));
  chroma = _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(sumBR, k.chromaBR),
                                        _mm256_madd_epi16(sumGA, k.chromaGA)),
                       k.chromaBias),
      17);
}

// 32 values in four registers of 8 to 32 bytes in order. The packs work within 128-bit halves,
// which leaves 4-byte groups in the order 0 2 4 6 1 3 5 7; the permutation puts them back.
__attribute__((target("avx2"))) inline __m256i narrow32(const Avx2Constants& k, __m256i a,
                                                        __m256i b, __m256i c, __m256i d) {
  return _mm256_permutevar8x32_epi32(
      _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d)), k.order);
}

__attribute__((target("avx2"))) inline __m256i load256(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) inline void store256(std::uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

__attribute__((target("avx2"))) void convertRowPairAvx2(const std::uint8_t* top,
                                                        const std::uint8_t* bottom,
                                                        std::uint8_t* lumaTop,
                                                        std::uint8_t* lumaBottom,
                                                        std::uint8_t* chroma,
                                                        std::uint32_t width) {
  const Avx2Constants k = avx2Constants();
  std::uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i yt[4];
    __m256i yb[4];
    __m256i c[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      const std::size_t offset = (std::size_t{x} + 8 * i) * 4;
      convertBlock8(k, load256(top + offset), load256(bottom + offset), yt[i], yb[i], c[i]);
    }
    store256(lumaTop + x, narrow32(k, yt[0], yt[1], yt[2], yt[3]));
    store256(lumaBottom + x, narrow32(k, yb[0], yb[1], yb[2], yb[3]));
    store256(chroma + x, narrow32(k, c[0], c[1], c[2], c[3]));
  }
  // The rest (fewer than 32 pixels) in blocks of 16, then one by one.
  convertRowPairSse2(top + std::size_t{x} * 4, bottom + std::size_t{x} * 4, lumaTop + x,
                     lumaBottom + x, chroma + x, width - x);
}

__attribute__((target("avx2"))) inline __m256i blend16Avx2(const std::int16_t* first,
                                                           const std::int16_t* second,
                                                           __m256i weights, __m256i round) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second));
  const __m256i low = _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), weights), round),
      kBlendShift);
  const __m256i high = _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), weights), round),
      kBlendShift);
  return _mm256_packs_epi32(low, high);  // in order: the unpacks and the pack share halves
}

__attribute__((target("avx2"))) void blendRowsAvx2(const std::int16_t* first,
                                                   const std::int16_t* second,
                                                   std::uint32_t weights, std::uint32_t values,
                                                   std::uint8_t* destination) {
  const __m256i w = _mm256_set1_epi32(static_cast<std::int32_t>(weights));
  const __m256i round = _mm256_set1_epi32(1 << (kBlendShift - 1));
  std::uint32_t i = 0;
  for (; i + 32 <= values; i += 32) {
    const __m256i a = blend16Avx2(first + i, second + i, w, round);
    const __m256i b = blend16Avx2(first + i + 16, second + i + 16, w, round);
    // The byte pack interleaves 8-byte groups of a and b by halves: 0 2 1 3 restores the order.
    store256(destination + i,
             _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), _MM_SHUFFLE(3, 1, 2, 0)));
  }
  blendRowsSse2(first + i, second + i, weights, values - i, destination + i);
}

// ---- AVX-512 (BW): 16 pixels per register --------------------------------------------------------

#define KESTOVA_AVX512 __attribute__((target("avx512f,avx512bw")))

// GCC 12's own AVX-512 intrinsics start some results from an "undefined" register and then
// warn that it may be uninitialized (a compiler fault fixed in later releases); nothing of ours
// is read uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

struct Avx512Constants {
  __m512i maskBR;
  __m512i lumaBR;
  __m512i lumaGA;
  __m512i lumaBias;
  __m512i chromaBR;
  __m512i chromaGA;
  __m512i chromaBias;
  __m512i order;  // undoes the lane interleaving of the 512-bit packs
};

KESTOVA_AVX512 inline Avx512Constants avx512Constants() {
  Avx512Constants k;
  k.maskBR = _mm512_set1_epi32(0x00FF00FF);
  k.lumaBR = _mm512_set1_epi32(pairOf(kYB, kYR));
  k.lumaGA = _mm512_set1_epi32(pairOf(kYG, 0));
  k.lumaBias = _mm512_set1_epi32(kLumaBias);
  k.chromaBR = _mm512_set1_epi64((std::int64_t{pairOf(kVB, kVR)} << 32) |
                                 static_cast<std::uint32_t>(pairOf(kUB, kUR)));
  k.chromaGA = _mm512_set1_epi64((std::int64_t{pairOf(kVG, 0)} << 32) |
                                 static_cast<std::uint32_t>(pairOf(kUG, 0)));
  k.chromaBias = _mm512_set1_epi32(kChromaBias);
  k.order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return k;
}

KESTOVA_AVX512 inline void convertBlock16(const Avx512Constants& k, __m512i top, __m512i bottom,
                                          __m512i& lumaTop, __m512i& lumaBottom,
                                          __m512i& chroma) {
  const __m512i topBR = _mm512_and_si512(top, k.maskBR);
  const __m512i topGA = _mm512_srli_epi16(top, 8);
  const __m512i bottomBR = _mm512_and_si512(bottom, k.maskBR);
  const __m512i bottomGA = _mm512_srli_epi16(bottom, 8);
  lumaTop = _mm512_srai_epi32(
      _mm512_add_epi32(_mm512_add_epi32(_mm512_madd_epi16(topBR, k.lumaBR),
                                        _mm512_madd_epi16(topGA, k.lumaGA)),
                       k.lumaBias),
      15);
  lumaBottom = _mm512_srai_epi32(
      _mm512_add_epi32(_mm512_add_epi32(_mm512_madd_epi16(bottomBR, k.lumaBR),
                                        _mm512_madd_epi16(bottomGA, k.lumaGA)),
                       k.lumaBias),
      15);
  __m512i sumBR = _mm512_add_epi16(topBR, bottomBR);
  __m512i sumGA = _mm512_add_epi16(topGA, bottomGA);
  sumBR = _mm512_add_epi16(sumBR, _mm512_shuffle_epi32(sumBR, _MM_PERM_CDAB));
  sumGA = _mm512_add_epi16(sumGA, _mm512_shuffle_epi32(sumGA, _MM_PERM_CDAB));
  chroma = _mm512_srai_epi32(
      _mm512_add_epi32(_mm512_add_epi32(_mm512_madd_epi16(sumBR, k.chromaBR),
                                        _mm512_madd_epi16(sumGA, k.chromaGA)),
                       k.chromaBias),
      17);
}

// 64 values in four registers of 16 to 64 bytes in order. The packs work within 128-bit quarters,
// which leaves 4-byte groups in the order 0 4 8 12 1 5 9 13 ...; the permutation puts them back.
KESTOVA_AVX512 inline __m512i narrow64(const Avx512Constants& k, __m512i a, __m512i b, __m512i c,
                                       __m512i d) {
  return _mm512_permutexvar_epi32(
      k.order, _mm512_packus_epi16(_mm512_packs_epi32(a, b), _mm512_packs_epi32(c, d)));
}

KESTOVA_AVX512 void convertRowPairAvx512(const std::uint8_t* top, const std::uint8_t* bottom,
                                         std::uint8_t* lumaTop, std::uint8_t* lumaBottom,
                                         std::uint8_t* chroma, std::uint32_t width) {
  const Avx512Constants k = avx512Constants();
  std::uint32_t x = 0;
  for (; x + 64 <= width; x += 64) {
    __m512i yt[4];
    __m512i yb[4];
    __m512i c[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      const std::size_t offset = (std::size_t{x} + 16 * i) * 4;
      convertBlock16(k, _mm512_loadu_si512(top + offset), _mm512_loadu_si512(bottom + offset),
                     yt[i], yb[i], c[i]);
    }
    _mm512_storeu_si512(lumaTop + x, narrow64(k, yt[0], yt[1], yt[2], yt[3]));
    _mm512_storeu_si512(lumaBottom + x, narrow64(k, yb[0], yb[1], yb[2], yb[3]));
    _mm512_storeu_si512(chroma + x, narrow64(k, c[0], c[1], c[2], c[3]));
  }
  // The rest (fewer than 64 pixels) in blocks of 32, 16, then one by one.
  convertRowPairAvx2(top + std::size_t{x} * 4, bottom + std::size_t{x} * 4, lumaTop + x,
                     lumaBottom + x, chroma + x, width - x);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

const Kernels* sse2Kernels() {
  // Every x86-64 processor has SSE2.
  static const Kernels kernels{convertRowPairSse2, stretchRowSse2, blendRowsSse2};
  return &kernels;
}

const Kernels* avx2Kernels() {
  // Stretching gathers single pixels, where wider registers win nothing: the SSE2 row serves.
  static const Kernels kernels{convertRowPairAvx2, stretchRowSse2, blendRowsAvx2};
  return __builtin_cpu_supports("avx2") ? &kernels : nullptr;
}

const Kernels* avx512Kernels() {
  // Only the conversion gains from the width; stretching keeps the AVX2 rows.
  static const Kernels kernels{convertRowPairAvx512, stretchRowSse2, blendRowsAvx2};
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") ? &kernels
                                                                                  : nullptr;
}

#else

const Kernels* sse2Kernels() { return nullptr; }
const Kernels* avx2Kernels() { return nullptr; }
const Kernels* avx512Kernels() { return nullptr; }

#endif

}  // namespace kestova::platform::detail
