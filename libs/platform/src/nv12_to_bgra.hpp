#pragma once
// The NV12-to-BGRA conversion engine behind the presenter's video processor: fixed-point YCbCr to
// RGB for both matrices and both ranges, bilinear scaling into a target rectangle, and the row
// kernels in a scalar and in SIMD versions.
//
// Every kernel set computes the same integers: the SIMD versions are the scalar formulas done
// sixteen, thirty-two or sixty-four pixels at a time in 16-bit lanes, and no intermediate value
// of the scalar formulas ever leaves the 16-bit range (checked below at compile time), so nothing
// wraps or saturates in one version that does not in the other. The tests compare every byte.

#include <cstdint>
#include <vector>

#include "bgra_to_nv12.hpp"
#include "kestova/platform/shared_gpu.hpp"

namespace kestova::platform::detail {

// ---- Fixed point --------------------------------------------------------------------------------
//
// With Y' = Y - offset and C' = C - 128:
//   R = ys Y' + cr V'           (cr = cs 2 (1 - Kr))
//   G = ys Y' - cgu U' - cgv V' (cgu = cs 2 (1 - Kb) Kb / Kg, cgv = cs 2 (1 - Kr) Kr / Kg)
//   B = ys Y' + cb U'           (cb = cs 2 (1 - Kb))
// where studio range has offset 16, ys = 255/219, cs = 255/224 and full range offset 0,
// ys = cs = 1.
//
// Each channel is a sum in units of 1/32 of an output step:
//   luma term   (Y * 256 * kY) >> 16            unsigned, kY = ys * 8192
//   chroma term (C' * 256 * k) >> 16            signed (floor), k = coefficient * 8192
// so that the SIMD code takes the 16-bit high half of one multiplication per term (the bytes go
// into the high half of a 16-bit lane by unpacking, no shifts). The bias folds the luma offset,
// the rounding of the final >> 5, and half a unit per floored term. Largest magnitudes: luma
// term 9539 (studio white 255 x 1.164), chroma term 8651 (BT.709 studio blue), bias 600: every
// sum stays inside +-18,800, far from the 16-bit limits.

inline constexpr int kColourFractionBits = 5;

struct YuvCoefficients {
  std::int16_t luma = 0;      // kY (used as unsigned)
  std::int16_t blueU = 0;     // cb
  std::int16_t greenU = 0;    // -cgu
  std::int16_t greenV = 0;    // -cgv
  std::int16_t redV = 0;      // cr
  std::int16_t blueBias = 0;  // includes the luma offset and the rounding
  std::int16_t greenBias = 0;
  std::int16_t redBias = 0;
};

constexpr YuvCoefficients yuvCoefficients(YcbcrMatrix matrix, NominalRange range) {
  const bool bt709 = matrix == YcbcrMatrix::bt709;
  const double kr = bt709 ? 0.2126 : 0.299;
  const double kb = bt709 ? 0.0722 : 0.114;
  const double kg = 1.0 - kr - kb;
  const bool studio = range == NominalRange::studio;
  const double lumaScale = studio ? 255.0 / 219.0 : 1.0;
  const double chromaScale = studio ? 255.0 / 224.0 : 1.0;
  const double lumaOffset = studio ? 16.0 : 0.0;

  constexpr double kCoefficientUnit = 8192.0;  // (C' 256 k) >> 16 = C' k / 256 in 1/32 steps
  constexpr double kStep = 1 << kColourFractionBits;
  auto coefficient = [](double value) {
    return static_cast<std::int16_t>(roundToInt(value * kCoefficientUnit));
  };
  // The rounding of the final shift, less the luma offset, plus half a unit per floored term
  // (the luma term and one or two chroma terms), so the floors do not bias every pixel low.
  auto bias = [&](int flooredTerms) {
    return static_cast<std::int16_t>(
        roundToInt(kStep / 2 - lumaOffset * lumaScale * kStep + 0.5 * flooredTerms));
  };

  YuvCoefficients k;
  k.luma = coefficient(lumaScale);
  k.blueU = coefficient(chromaScale * 2 * (1 - kb));
  k.greenU = coefficient(-chromaScale * 2 * (1 - kb) * kb / kg);
  k.greenV = coefficient(-chromaScale * 2 * (1 - kr) * kr / kg);
  k.redV = coefficient(chromaScale * 2 * (1 - kr));
  k.blueBias = bias(2);
  k.greenBias = bias(3);
  k.redBias = bias(2);
  return k;
}

// Whether every partial sum of a channel stays inside the 16-bit range, for any Y, U and V: the
// luma term is at most 255 kY / 256 and a chroma term at most 128 |k| / 256.
constexpr bool sumsFitSixteenBits(const YuvCoefficients& k) {
  auto magnitude = [](std::int32_t value) { return value < 0 ? -value : value; };
  auto chroma = [&](std::int16_t coefficient) { return (128 * magnitude(coefficient)) / 256 + 1; };
  const std::int32_t luma = (255 * std::int32_t{k.luma}) / 256 + 1;
  const std::int32_t blue = chroma(k.blueU) + magnitude(k.blueBias);
  const std::int32_t green = chroma(k.greenU) + chroma(k.greenV) + magnitude(k.greenBias);
  const std::int32_t red = chroma(k.redV) + magnitude(k.redBias);
  return k.luma > 0 && luma + blue < 32768 && luma + green < 32768 && luma + red < 32768;
}

static_assert(sumsFitSixteenBits(yuvCoefficients(YcbcrMatrix::bt601, NominalRange::studio)));
static_assert(sumsFitSixteenBits(yuvCoefficients(YcbcrMatrix::bt601, NominalRange::full)));
static_assert(sumsFitSixteenBits(yuvCoefficients(YcbcrMatrix::bt709, NominalRange::studio)));
static_assert(sumsFitSixteenBits(yuvCoefficients(YcbcrMatrix::bt709, NominalRange::full)));

inline std::uint8_t clampToByte(std::int32_t value) {
  return static_cast<std::uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

inline std::int32_t lumaTerm(std::uint8_t y, const YuvCoefficients& k) {
  return static_cast<std::int32_t>((std::uint32_t{y} * 256 * static_cast<std::uint16_t>(k.luma)) >>
                                   16);
}

inline std::int32_t chromaTerm(std::uint8_t c, std::int16_t coefficient) {
  return ((std::int32_t{c} - 128) * 256 * coefficient) >> 16;  // arithmetic: floor
}

// One BGRA pixel from the luma term and the three chroma sums (biases included).
inline void storePixel(std::uint8_t* out, std::int32_t luma, std::int32_t blue, std::int32_t green,
                       std::int32_t red) {
  out[0] = clampToByte((luma + blue) >> kColourFractionBits);
  out[1] = clampToByte((luma + green) >> kColourFractionBits);
  out[2] = clampToByte((luma + red) >> kColourFractionBits);
  out[3] = 255;
}

// ---- Scaling ------------------------------------------------------------------------------------
//
// Rows are scaled vertically first, into 16-bit rows with 7 fractional bits, then horizontally
// into bytes. Weights are in units of 2^-14 and sum to exactly 2^14, so a flat colour passes both
// steps unchanged: (a 2^14 + 64) >> 7 = 128 a, then (128 a 2^14 + 2^20) >> 21 = a.

inline constexpr std::int32_t kScaleWeightBits = 14;
inline constexpr std::int32_t kScaleRowBits = 7;

// Horizontal taps as two arrays (the SIMD code loads the weights of several outputs at once):
// output i blends source samples offsets[i] and offsets[i] + 1 with the packed weights
// (first low, second high); a tap at the last sample gives the one after it a weight of 0.
// Offsets never decrease.
//
// Source rows of a stretch carry kStretchPadding samples after their last, 0 for ever: the
// sample after the last is read with weight 0, and the widest kernels load a window of
// kStretchPadding samples from a tap's first sample.
inline constexpr std::uint32_t kStretchPadding = 64;
struct HorizontalTaps {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> weights;
};

// The two source rows of a target row and their packed weights; `second` is `first` when its
// weight is 0, so no row past the last is named.
struct RowTap {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::uint32_t weights = 0;
};

struct Nv12Kernels {
  // One row of `width` pixels at full resolution, chroma shared by each pair of pixels: `uv`
  // holds (width + 1) / 2 U, V pairs.
  void (*convertRow420)(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* bgra,
                        std::uint32_t width, const YuvCoefficients& k);
  // One row of `width` pixels with a U, V pair per pixel.
  void (*convertRow444)(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* bgra,
                        std::uint32_t width, const YuvCoefficients& k);
  // Two rows of bytes blended into `count` 16-bit values: (a w0 + b w1 + 64) >> 7.
  void (*blend)(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t weights,
                std::uint32_t count, std::int16_t* out);
  // A blended row scaled horizontally into `count` bytes: (p w0 + q w1 + 2^20) >> 21.
  void (*stretch)(const std::int16_t* row, const std::uint32_t* offsets,
                  const std::uint32_t* weights, std::uint32_t count, std::uint8_t* out);
  // The same for a row of interleaved U, V pairs into `count` pairs; offsets count pairs.
  void (*stretchPairs)(const std::int16_t* row, const std::uint32_t* offsets,
                       const std::uint32_t* weights, std::uint32_t count, std::uint8_t* out);
  // A blended row at its own width into bytes: (p + 64) >> 7, which is what `stretch` gives for
  // a tap of weight 1 on one sample.
  void (*narrow)(const std::int16_t* row, std::uint32_t count, std::uint8_t* out);
  // `count` opaque black pixels.
  void (*fillBlack)(std::uint8_t* bgra, std::uint32_t count);
  // A row of bytes (a source row that needs no blending) scaled horizontally into `count` bytes:
  // (p w0 + q w1 + 2^13) >> 14, which is what blending it with weight 1 and stretching gives. The
  // sample after a tap is read only when its weight is not 0, so the row needs no padding.
  void (*stretchBytes)(const std::uint8_t* row, const std::uint32_t* offsets,
                       const std::uint32_t* weights, std::uint32_t count, std::uint8_t* out);
  // The same for a row of interleaved U, V pairs into `count` pairs; offsets count pairs.
  void (*stretchPairsBytes)(const std::uint8_t* row, const std::uint32_t* offsets,
                            const std::uint32_t* weights, std::uint32_t count, std::uint8_t* out);
};

const Nv12Kernels& nv12ScalarKernels();
// The SIMD kernel sets; null when this build or this CPU has none.
const Nv12Kernels* nv12Sse2Kernels();
const Nv12Kernels* nv12Avx2Kernels();
const Nv12Kernels* nv12Avx512Kernels();
// The set of a path this CPU runs, null for one it lacks.
const Nv12Kernels* nv12KernelsFor(ConverterPath path);

// The scalar kernels, also used by the SIMD ones for the columns after their last full block.
void convertRow420Scalar(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* bgra,
                         std::uint32_t width, const YuvCoefficients& k);
void convertRow444Scalar(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* bgra,
                         std::uint32_t width, const YuvCoefficients& k);
void blendScalar(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t weights,
                 std::uint32_t count, std::int16_t* out);
void stretchScalar(const std::int16_t* row, const std::uint32_t* offsets,
                   const std::uint32_t* weights, std::uint32_t count, std::uint8_t* out);
void stretchPairsScalar(const std::int16_t* row, const std::uint32_t* offsets,
                        const std::uint32_t* weights, std::uint32_t count, std::uint8_t* out);
void narrowScalar(const std::int16_t* row, std::uint32_t count, std::uint8_t* out);
void fillBlackScalar(std::uint8_t* bgra, std::uint32_t count);
void stretchBytesScalar(const std::uint8_t* row, const std::uint32_t* offsets,
                        const std::uint32_t* weights, std::uint32_t count, std::uint8_t* out);
void stretchPairsBytesScalar(const std::uint8_t* row, const std::uint32_t* offsets,
                             const std::uint32_t* weights, std::uint32_t count, std::uint8_t* out);

// Converts NV12 pictures of one input size into BGRA pictures of one output size, the source
// scaled into the target rectangle. Keeps its taps and scratch rows, so one conversion runs at a
// time. Arguments are checked by the caller.
//
// Scaled, the picture stays 4:2:0 until the conversion: the luma plane is scaled to the target
// size and the chroma plane to half of it (each chroma sample at the centre of its two target
// pixels, as in the source), and each target row pair is converted with its chroma row as at 1:1.
// That scales a quarter of the chroma samples a 4:4:4 scaling would, for the same flat colours.
// A reduction by exactly 2 both ways is the exception: there the source's chroma plane is the
// target's size and lies at the target's pixel centres, so each target pixel takes its own pair.
class Nv12ToBgraConverter {
 public:
  explicit Nv12ToBgraConverter(const Nv12ToBgraDesc& desc);

  void run(const Nv12Kernels& kernels, const Nv12ConstImageView& input,
           const BgraMutableImageView& output);

 private:
  // Target row `row` (0 = the rectangle's top) scaled from the source into `out`.
  void scaleRow(const Nv12Kernels& kernels, const Nv12ConstImageView& input, std::uint32_t row,
                std::uint8_t* out);

  Nv12ToBgraDesc desc_;
  YuvCoefficients coefficients_;
  bool scaled_ = false;
  // Scaling state, unused at 1:1.
  HorizontalTaps lumaColumns_;
  HorizontalTaps chromaColumns_;  // (width + 1) / 2 pairs
  std::vector<RowTap> lumaRows_;
  std::vector<RowTap> chromaRows_;  // (height + 1) / 2 rows
  bool lumaColumnsIdentity_ = false;
  bool chromaColumnsIdentity_ = false;
  bool chromaPerPixel_ = false;  // a reduction by exactly 2: the chroma plane as it is
  std::vector<std::int16_t> blendedLuma_;
  std::vector<std::int16_t> blendedChroma_;  // interleaved U, V
  std::vector<std::uint8_t> lumaRow_;
  std::vector<std::uint8_t> chromaRow_;   // a U, V pair per two target pixels
  const std::uint8_t* chroma_ = nullptr;  // the scaled chroma row of the current row pair
  std::uint32_t chromaFor_ = 0;           // the chroma row `chroma_` holds
  bool haveChroma_ = false;
};

}  // namespace kestova::platform::detail
