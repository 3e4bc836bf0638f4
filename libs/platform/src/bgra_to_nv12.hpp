#pragma once
// The BGRA-to-NV12 conversion engine behind the video processor: fixed-point BT.709 limited-range
// arithmetic, bilinear stretching, and the row kernels in a scalar and in SIMD versions.
//
// Every kernel set computes the same integers: the SIMD versions are the scalar formulas done
// eight or sixteen at a time, with no other rounding and no saturation that the scalar code
// would not do, so their bytes are equal (the tests compare every byte).

#include <cstdint>
#include <memory>
#include <vector>

#include "kestova/platform/shared_gpu.hpp"

namespace kestova::platform::detail {

// ---- Fixed point --------------------------------------------------------------------------------
//
// Y = 16 + 219/255 (0.2126 R + 0.7152 G + 0.0722 B), with coefficients in units of 2^-15.
// U and V are computed from the sums of the four pixels of a 2x2 block (each sum at most 1020), so
// their shift is 15 + 2 and the mean's rounding is the conversion's only rounding. The U and V
// coefficients sum to exactly 0, so every grey (R = G = B, white and black too) gets 128/128.

constexpr std::int32_t roundToInt(double value) {
  return value < 0 ? -static_cast<std::int32_t>(-value + 0.5)
                   : static_cast<std::int32_t>(value + 0.5);
}

inline constexpr double kLumaScale = 219.0 / 255.0 * 32768.0;
inline constexpr double kChromaScale = 224.0 / 255.0 * 32768.0;
inline constexpr double kKr = 0.2126;
inline constexpr double kKb = 0.0722;
inline constexpr double kKg = 1.0 - kKr - kKb;

inline constexpr std::int32_t kYR = roundToInt(kKr * kLumaScale);
inline constexpr std::int32_t kYG = roundToInt(kKg * kLumaScale);
inline constexpr std::int32_t kYB = roundToInt(kKb * kLumaScale);
inline constexpr std::int32_t kLumaBias = (16 << 15) + (1 << 14);

// U = (B - Y') / (2 (1 - Kb)), V = (R - Y') / (2 (1 - Kr)), scaled by 224/255.
inline constexpr std::int32_t kUR = roundToInt(-kKr / (2 * (1 - kKb)) * kChromaScale);
inline constexpr std::int32_t kUB = roundToInt(0.5 * kChromaScale);
inline constexpr std::int32_t kUG = -(kUR + kUB);
inline constexpr std::int32_t kVB = roundToInt(-kKb / (2 * (1 - kKr)) * kChromaScale);
inline constexpr std::int32_t kVR = roundToInt(0.5 * kChromaScale);
inline constexpr std::int32_t kVG = -(kVR + kVB);
inline constexpr std::int32_t kChromaBias = (128 << 17) + (1 << 16);

// Every coefficient must fit a signed 16-bit lane of a multiply-add.
static_assert(kYG < 32768 && kUB < 32768 && kVR < 32768 && kUG > -32768 && kVG > -32768);

inline std::uint8_t clampByte(std::int32_t value) {
  return static_cast<std::uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

inline std::uint8_t lumaOf(std::int32_t b, std::int32_t g, std::int32_t r) {
  return clampByte((kYB * b + kYG * g + kYR * r + kLumaBias) >> 15);
}

// Bilinear weights are in units of 2^-14 (kWeightOne in all); a stretched row keeps 7 fractional
// bits, so a pair of rows blends in 32-bit lanes without overflow: 32640 x 16384 < 2^31.
inline constexpr std::int32_t kWeightBits = 14;
inline constexpr std::int32_t kWeightOne = 1 << kWeightBits;
inline constexpr std::int32_t kRowFractionBits = 7;

// Two weights packed as the 16-bit lanes of one 32-bit word: `first` low, `second` high.
inline std::uint32_t packWeights(std::int32_t first, std::int32_t second) {
  return static_cast<std::uint32_t>(first & 0xFFFF) | (static_cast<std::uint32_t>(second) << 16);
}

// One output pixel of a stretched row: the byte offsets of the two source pixels and their
// packed weights.
struct HorizontalTap {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::uint32_t weights = 0;
};

// One output row of a stretched picture: its two source row numbers and their packed weights.
struct VerticalTap {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::uint32_t weights = 0;
};

struct Kernels {
  // Two BGRA rows of `width` pixels (even) to two Y rows and one UV row.
  void (*convertRowPair)(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* lumaTop,
                         std::uint8_t* lumaBottom, std::uint8_t* chroma, std::uint32_t width);
  // A BGRA row stretched to `count` pixels: 4 values per pixel with 7 fractional bits.
  void (*stretchRow)(const std::uint8_t* source, const HorizontalTap* taps, std::uint32_t count,
                     std::int16_t* destination);
  // Two stretched rows blended with packed weights into `values` bytes (4 per pixel).
  void (*blendRows)(const std::int16_t* first, const std::int16_t* second, std::uint32_t weights,
                    std::uint32_t values, std::uint8_t* destination);
};

const Kernels& scalarKernels();
// The SIMD kernel sets; null when this build has none for the CPU family.
const Kernels* sse2Kernels();
const Kernels* avx2Kernels();
const Kernels* avx512Kernels();
// The set of a path this CPU runs, null for one it lacks.
const Kernels* kernelsFor(ConverterPath path);

// The scalar kernels, also used by the SIMD ones for the columns after their last full block.
void convertRowPairScalar(const std::uint8_t* top, const std::uint8_t* bottom,
                          std::uint8_t* lumaTop, std::uint8_t* lumaBottom, std::uint8_t* chroma,
                          std::uint32_t width);
void stretchRowScalar(const std::uint8_t* source, const HorizontalTap* taps, std::uint32_t count,
                      std::int16_t* destination);
void blendRowsScalar(const std::int16_t* first, const std::int16_t* second, std::uint32_t weights,
                     std::uint32_t values, std::uint8_t* destination);

// The taps that scale `in` samples to `out` (either way): output sample x takes the source
// position (x + 0.5) in / out - 0.5, clamped to [0, in - 1], computed in integers.
struct Tap {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::int32_t secondWeight = 0;  // of kWeightOne
};
std::vector<Tap> bilinearTaps(std::uint32_t in, std::uint32_t out);
// The taps of a half-resolution plane (4:2:0 chroma) of a picture that scales `in` pixels to
// `out`: (out + 1) / 2 samples, each at the centre of its two target pixels, taken from
// in / 2 source samples sited at the centres of their two source pixels. Target sample j takes
// the source position ((2j + 1) in - out) / (2 out), clamped to [0, in / 2 - 1]; for an even
// `out` these are bilinearTaps(in / 2, out / 2). `in` is at least 2.
std::vector<Tap> halfResolutionTaps(std::uint32_t in, std::uint32_t out);

// A stretch's horizontal and vertical taps, and its stretched source rows: a cache of two rows
// (rows go downwards, and consecutive output rows share their source rows).
class BgraStretch {
 public:
  BgraStretch(std::uint32_t inputWidth, std::uint32_t inputHeight, std::uint32_t outputWidth,
              std::uint32_t outputHeight);

  const VerticalTap& vertical(std::uint32_t row) const { return vertical_[row]; }
  // Forgets the cached rows: another picture may sit at the same address with other content.
  void forget();
  // The stretched source row `row`. A miss never evicts `keep`, the other row in use.
  const std::int16_t* row(const Kernels& kernels, const BgraImageView& input, std::uint32_t row,
                          std::uint32_t keep);

 private:
  std::uint32_t outputWidth_;
  std::vector<HorizontalTap> horizontal_;
  std::vector<VerticalTap> vertical_;
  std::vector<std::int16_t> stretched_[2];
  std::uint32_t stretchedSource_[2];
};

// Converts pictures of one input size to one output size. Keeps the taps and the scratch rows of
// a stretch, so one conversion runs at a time. Arguments are checked by the caller.
class BgraToNv12Converter {
 public:
  BgraToNv12Converter(std::uint32_t inputWidth, std::uint32_t inputHeight,
                      std::uint32_t outputWidth, std::uint32_t outputHeight);

  void run(const Kernels& kernels, const BgraImageView& input, const Nv12ImageView& output);

 private:
  std::uint32_t outputWidth_;
  std::uint32_t outputHeight_;
  std::unique_ptr<BgraStretch> stretch_;  // null at 1:1
  std::vector<std::uint8_t> blended_[2];
};

// Scales BGRA pictures of one input size into the target rectangle of BGRA pictures of one output
// size, opaque black around it. Keeps its taps and scratch rows, so one conversion runs at a
// time. Arguments are checked by the caller.
class BgraScaleConverter {
 public:
  explicit BgraScaleConverter(const BgraScaleDesc& desc);

  void run(const Kernels& kernels, const BgraImageView& input, const BgraMutableImageView& output);

 private:
  BgraScaleDesc desc_;
  std::unique_ptr<BgraStretch> stretch_;  // null at 1:1
};

}  // namespace kestova::platform::detail
