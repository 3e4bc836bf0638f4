/*
 * Turns BGRA pictures into NV12, or into scaled BGRA inside a black frame, working a row at a
 * time. Source positions and weights are worked out once, at construction, as taps. Each run then
 * stretches the needed source rows horizontally into 16-bit values, blends two of them vertically
 * back to bytes, and for NV12 passes pairs of finished rows to the colour conversion. Both
 * converters share the two-row cache of BgraStretch, which must be forgotten at the start of each
 * picture. The kernel set arrives with each run, so a converter holds nothing tied to one
 * instruction set.
 */
#include "bgra_to_nv12.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <limits>

namespace kestova::platform {

namespace detail {

// Each step reads and writes two columns, so an odd width would run one pixel past the rows. A
// width of 0 does nothing, which the SIMD versions rely on when no columns are left over.
void convertRowPairScalar(const std::uint8_t* top, const std::uint8_t* bottom,
                          std::uint8_t* lumaTop, std::uint8_t* lumaBottom, std::uint8_t* chroma,
                          std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; x += 2) {
    const std::uint8_t* a = top + std::size_t{x} * 4;
    const std::uint8_t* b = bottom + std::size_t{x} * 4;
    lumaTop[x] = lumaOf(a[0], a[1], a[2]);
    lumaTop[x + 1] = lumaOf(a[4], a[5], a[6]);
    lumaBottom[x] = lumaOf(b[0], b[1], b[2]);
    lumaBottom[x + 1] = lumaOf(b[4], b[5], b[6]);
    // For a pure blue block sumB is 1020 and the other sums are 0: U is (14392 * 1020 +
    // kChromaBias) >> 17 = 240, and V, with kVB = -1320, is 118.
    const std::int32_t sumB = a[0] + a[4] + b[0] + b[4];
    const std::int32_t sumG = a[1] + a[5] + b[1] + b[5];
    const std::int32_t sumR = a[2] + a[6] + b[2] + b[6];
    chroma[x] = clampByte((kUB * sumB + kUG * sumG + kUR * sumR + kChromaBias) >> 17);
    chroma[x + 1] = clampByte((kVB * sumB + kVG * sumG + kVR * sumR + kChromaBias) >> 17);
  }
}

namespace {

// The cast reads the lane as signed 16 bits, as the SIMD multiply-add does; the largest weight,
// 16384, still fits.
inline std::int32_t lowWeight(std::uint32_t weights) {
  return static_cast<std::int16_t>(weights & 0xFFFF);
}
inline std::int32_t highWeight(std::uint32_t weights) {
  return static_cast<std::int16_t>(weights >> 16);
}

}  // namespace

// Tap offsets are already in bytes, so they are added to the row pointer unscaled. The largest
// result is 255 * 128 = 32640, which fits the 16-bit destination.
void stretchRowScalar(const std::uint8_t* source, const HorizontalTap* taps, std::uint32_t count,
                      std::int16_t* destination) {
  // Half of the 7 bits shifted out, 64. Channels 100 and 200 with weights 12288 and 4096 give
  // (2048000 + 64) >> 7 = 16000, which is 125 with 7 fractional bits.
  constexpr std::int32_t kRound = 1 << (kWeightBits - kRowFractionBits - 1);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* p = source + taps[i].first;
    const std::uint8_t* q = source + taps[i].second;
    const std::int32_t w0 = lowWeight(taps[i].weights);
    const std::int32_t w1 = highWeight(taps[i].weights);
    for (int c = 0; c < 4; ++c) {
      destination[std::size_t{i} * 4 + c] = static_cast<std::int16_t>(
          (p[c] * w0 + q[c] * w1 + kRound) >> (kWeightBits - kRowFractionBits));
    }
  }
}

// Removes the weight bits and the row's fractional bits in one shift of 21, rounding to nearest:
// 16000 in both rows comes back as 125.
void blendRowsScalar(const std::int16_t* first, const std::int16_t* second, std::uint32_t weights,
                     std::uint32_t values, std::uint8_t* destination) {
  constexpr int kShift = kWeightBits + kRowFractionBits;
  const std::int32_t w0 = lowWeight(weights);
  const std::int32_t w1 = highWeight(weights);
  for (std::uint32_t i = 0; i < values; ++i) {
    destination[i] = clampByte((first[i] * w0 + second[i] * w1 + (1 << (kShift - 1))) >> kShift);
  }
}

const Kernels& scalarKernels() {
  static const Kernels kernels{convertRowPairScalar, stretchRowScalar, blendRowsScalar};
  return kernels;
}

namespace {

// Only the first `count` entries mean anything; the rest are value-initialized filler that must
// not be compared with a path.
struct PathTable {
  std::array<ConverterPath, 4> paths{};
  std::size_t count = 0;
};

// SIMD code is chosen once, by what the running CPU has (and its system enables: the check
// includes the saved-register support for AVX).
const PathTable& pathTable() {
  static const PathTable table = [] {
    PathTable t;
    // Scalar goes in unconditionally, so the table is never empty, and the four possible appends
    // just fill the array.
    t.paths[t.count++] = ConverterPath::scalar;
    if (sse2Kernels() != nullptr) {
      t.paths[t.count++] = ConverterPath::sse2;
    }
    if (avx2Kernels() != nullptr) {
      t.paths[t.count++] = ConverterPath::avx2;
    }
    if (avx512Kernels() != nullptr) {
      t.paths[t.count++] = ConverterPath::avx512;
    }
    return t;
  }();
  return table;
}

}  // namespace

const Kernels* kernelsFor(ConverterPath path) {
  for (std::size_t i = 0; i < pathTable().count; ++i) {
    if (pathTable().paths[i] == path) {
      switch (path) {
        case ConverterPath::scalar:
          return &scalarKernels();
        case ConverterPath::sse2:
          return sse2Kernels();
        case ConverterPath::avx2:
          return avx2Kernels();
        case ConverterPath::avx512:
          return avx512Kernels();
      }
    }
  }
  return nullptr;
}

namespace {

// Taps for `count` target samples whose source positions are (numerator(x)) / denominator with
// numerator(x) = (2x + 1) in - out, clamped to [0, samples - 1].
std::vector<Tap> positionTaps(std::uint32_t in, std::uint32_t out, std::uint32_t samples,
                              std::uint32_t count) {
  std::vector<Tap> taps(count);
  // Exact in 64-bit integers: every factor is below 2^32 and the sums below 2^63.
  const std::int64_t denominator = 2 * std::int64_t{out};
  for (std::uint32_t x = 0; x < count; ++x) {
    // For in = 4 and out = 8 the denominator is 16. x = 0 gives -4 and keeps the zeroed tap, which
    // is the lower clamp; x = 1 gives 4, a quarter of the way from sample 0 to 1, weight 4096; x =
    // 7 gives 52, index 3, the upper clamp.
    const std::int64_t numerator = (2 * std::int64_t{x} + 1) * in - out;
    Tap tap;
    if (numerator > 0) {
      const std::int64_t index = numerator / denominator;
      if (index >= std::int64_t{samples} - 1) {
        tap.first = samples - 1;
      } else {
        tap.first = static_cast<std::uint32_t>(index);
        const std::int64_t remainder = numerator % denominator;
        // Rounds remainder / denominator to the nearest weight step; numerator and divisor are
        // doubled so that the added half stays an integer.
        tap.secondWeight = static_cast<std::int32_t>((remainder * 2 * kWeightOne + denominator) /
                                                     (2 * denominator));
      }
    }
    // A weight that rounds to a whole step takes the next sample alone.
    if (tap.secondWeight == kWeightOne) {
      // Stays in range, because a nonzero weight is only set when the index is below samples - 1.
      // It takes a denominator of at least 32768 to round this far up.
      ++tap.first;
      tap.secondWeight = 0;
    }
    // A tap that takes nothing from the next sample names the same one twice, so the last
    // column or row is never read past and no second row is stretched for nothing.
    tap.second = tap.secondWeight == 0 ? tap.first : tap.first + 1;
    taps[x] = tap;
  }
  return taps;
}

}  // namespace

std::vector<Tap> bilinearTaps(std::uint32_t in, std::uint32_t out) {
  // Source position of output x: ((2x + 1) in - out) / (2 out).
  return positionTaps(in, out, in, out);
}

std::vector<Tap> halfResolutionTaps(std::uint32_t in, std::uint32_t out) {
  // The full sizes go in, not their halves, so an odd `out` keeps its true scale: 8 to 5 gives
  // three samples at 0.3, 1.9 and 3.5, the last clamped to 3.
  return positionTaps(in, out, in / 2, out / 2 + out % 2);
}

BgraStretch::BgraStretch(std::uint32_t inputWidth, std::uint32_t inputHeight,
                         std::uint32_t outputWidth, std::uint32_t outputHeight)
    : outputWidth_(outputWidth) {
  for (const Tap& tap : bilinearTaps(inputWidth, outputWidth)) {
    // Horizontal taps become byte offsets, four bytes a pixel, while the vertical ones below stay
    // row numbers.
    horizontal_.push_back({tap.first * 4, tap.second * 4,
                           packWeights(kWeightOne - tap.secondWeight, tap.secondWeight)});
  }
  for (const Tap& tap : bilinearTaps(inputHeight, outputHeight)) {
    vertical_.push_back(
        {tap.first, tap.second, packWeights(kWeightOne - tap.secondWeight, tap.secondWeight)});
  }
  for (std::vector<std::int16_t>& row : stretched_) {
    row.resize(std::size_t{outputWidth} * 4);
  }
  forget();
}

void BgraStretch::forget() {
  // The largest 32-bit value marks an empty slot; row numbers in the taps end at the input height
  // minus 1, so none can match it.
  stretchedSource_[0] = stretchedSource_[1] = std::numeric_limits<std::uint32_t>::max();
}

// The returned pointer stays good until a later miss refills its slot. Callers therefore fetch a
// tap's two rows with each naming the other as `keep`; when both are the same row, the second call
// is a hit. Slots are matched by row number alone, not by picture.
const std::int16_t* BgraStretch::row(const Kernels& kernels, const BgraImageView& input,
                                     std::uint32_t row, std::uint32_t keep) {
  for (int i = 0; i < 2; ++i) {
    if (stretchedSource_[i] == row) {
      return stretched_[i].data();
    }
  }
  // With rows 0 and 1 cached, the tap (1, 2) hits row 1, then puts row 2 over row 0. A jump to (5,
  // 6) next finds rows 2 and 1 and replaces 1 first.
  int slot = 0;
  if (stretchedSource_[0] == keep) {
    slot = 1;
  } else if (stretchedSource_[1] != keep && stretchedSource_[1] < stretchedSource_[0]) {
    slot = 1;  // the older row of the two: rows are visited downwards
  }
  kernels.stretchRow(input.data + std::size_t{row} * input.rowPitch, horizontal_.data(),
                     outputWidth_, stretched_[slot].data());
  stretchedSource_[slot] = row;
  return stretched_[slot].data();
}

BgraToNv12Converter::BgraToNv12Converter(std::uint32_t inputWidth, std::uint32_t inputHeight,
                                         std::uint32_t outputWidth, std::uint32_t outputHeight)
    : outputWidth_(outputWidth), outputHeight_(outputHeight) {
  if (inputWidth == outputWidth && inputHeight == outputHeight) {
    return;
  }
  // When only one dimension differs, the other one's taps land exactly on each sample with weight
  // 0, so that direction passes its values through unchanged.
  stretch_ = std::make_unique<BgraStretch>(inputWidth, inputHeight, outputWidth, outputHeight);
  for (std::vector<std::uint8_t>& row : blended_) {
    row.resize(std::size_t{outputWidth} * 4);
  }
}

void BgraToNv12Converter::run(const Kernels& kernels, const BgraImageView& input,
                              const Nv12ImageView& output) {
  const std::size_t inPitch = input.rowPitch;
  if (!stretch_) {
    // Every pass writes two luma rows and one chroma row, so the output height has to be even.
    for (std::uint32_t y = 0; y < outputHeight_; y += 2) {
      kernels.convertRowPair(input.data + y * inPitch, input.data + (y + 1) * inPitch,
                             output.luma + std::size_t{y} * output.lumaPitch,
                             output.luma + std::size_t{y + 1} * output.lumaPitch,
                             output.chroma + std::size_t{y / 2} * output.chromaPitch, outputWidth_);
    }
    return;
  }
  stretch_->forget();
  const std::uint32_t values = outputWidth_ * 4;
  for (std::uint32_t y = 0; y < outputHeight_; y += 2) {
    for (std::uint32_t half = 0; half < 2; ++half) {
      // Both output rows are blended before the conversion, since each chroma sample needs pixels
      // from the two of them.
      const VerticalTap& tap = stretch_->vertical(y + half);
      const std::int16_t* first = stretch_->row(kernels, input, tap.first, tap.second);
      const std::int16_t* second = stretch_->row(kernels, input, tap.second, tap.first);
      kernels.blendRows(first, second, tap.weights, values, blended_[half].data());
    }
    kernels.convertRowPair(blended_[0].data(), blended_[1].data(),
                           output.luma + std::size_t{y} * output.lumaPitch,
                           output.luma + std::size_t{y + 1} * output.lumaPitch,
                           output.chroma + std::size_t{y / 2} * output.chromaPitch, outputWidth_);
  }
}

namespace {

void fillOpaqueBlack(std::uint8_t* bgra, std::uint32_t count) {
  static constexpr std::uint8_t kBlack[4] = {0, 0, 0, 255};
  for (std::uint32_t i = 0; i < count; ++i) {
    std::memcpy(bgra + std::size_t{i} * 4, kBlack, 4);
  }
}

}  // namespace

BgraScaleConverter::BgraScaleConverter(const BgraScaleDesc& desc) : desc_(desc) {
  // It is the target rectangle, not the whole output picture, that decides between copying and
  // stretching.
  if (desc.target.width() != desc.inputWidth || desc.target.height() != desc.inputHeight) {
    stretch_ = std::make_unique<BgraStretch>(desc.inputWidth, desc.inputHeight, desc.target.width(),
                                             desc.target.height());
  }
}

void BgraScaleConverter::run(const Kernels& kernels, const BgraImageView& input,
                             const BgraMutableImageView& output) {
  const PixelRect& target = desc_.target;
  const std::uint32_t width = target.width();
  if (stretch_) {
    stretch_->forget();
  }
  for (std::uint32_t y = 0; y < output.height; ++y) {
    std::uint8_t* row = output.data + std::size_t{y} * output.rowPitch;
    if (y < target.top || y >= target.bottom) {
      fillOpaqueBlack(row, output.width);
      continue;
    }
    fillOpaqueBlack(row, target.left);
    // The subtraction is unsigned, so target.right must not exceed output.width. `right` is
    // exclusive: a target from 240 to 1680 in a row of 1920 leaves 240 black pixels on each side.
    fillOpaqueBlack(row + std::size_t{target.right} * 4, output.width - target.right);
    const std::uint32_t sourceRow = y - target.top;
    std::uint8_t* out = row + std::size_t{target.left} * 4;
    if (!stretch_) {
      // The copy carries the source alpha along; only the surround is forced opaque.
      std::memcpy(out, input.data + std::size_t{sourceRow} * input.rowPitch,
                  std::size_t{width} * 4);
      continue;
    }
    const VerticalTap& tap = stretch_->vertical(sourceRow);
    const std::int16_t* first = stretch_->row(kernels, input, tap.first, tap.second);
    const std::int16_t* second = stretch_->row(kernels, input, tap.second, tap.first);
    // The blended bytes are already BGRA, so they go straight into the output row with no scratch
    // row between.
    kernels.blendRows(first, second, tap.weights, width * 4, out);
  }
}

}  // namespace detail

}  // namespace kestova::platform
