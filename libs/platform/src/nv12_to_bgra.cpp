/*
 * Turns NV12 rows into BGRA pixels, scaling them when the target size differs from the input, and
 * paints black around the target rectangle. The constructor prepares the taps and scratch rows
 * once; `run` then walks the output from top to bottom and hands each picture row either straight
 * to a colour kernel or to `scaleRow`, which scales luma and chroma first. The arithmetic goes
 * through a table of kernel functions, so the converter is the same for scalar and SIMD sets.
 * Between the two rows of a pair it keeps one piece of state, the last scaled chroma row.
 */
#include "nv12_to_bgra.hpp"

#include <cstddef>
#include <cstring>

namespace kestova::platform::detail {

// The taps are packed in units of the tap builder's `kWeightBits`, while the kernels round and
// shift by `kScaleWeightBits`; a difference would scale every sample by a power of two.
static_assert(kScaleWeightBits == kWeightBits, "the taps come from the shared tap builder");

// ---- Scalar kernels -----------------------------------------------------------------------------

namespace {

// The cast sign-extends, as 16-bit SIMD lanes do. It changes nothing for valid weights: the
// largest, 2^14 = 16384, is below 32768.
inline std::int32_t lowWeight(std::uint32_t weights) {
  return static_cast<std::int16_t>(weights & 0xFFFF);
}
inline std::int32_t highWeight(std::uint32_t weights) {
  return static_cast<std::int16_t>(weights >> 16);
}

// Keeps 7 fractional bits. Samples 200 and 100 with weights 12288 and 4096 (3/4 and 1/4) give
// (2867200 + 64) >> 7 = 22400, which is 175 * 128. The largest result, 255 * 128 = 32640, still
// fits the 16-bit output.
inline std::int16_t blendSample(std::int32_t a, std::int32_t b, std::int32_t w0, std::int32_t w1) {
  constexpr int kShift = kScaleWeightBits - kScaleRowBits;
  return static_cast<std::int16_t>((a * w0 + b * w1 + (1 << (kShift - 1))) >> kShift);
}

// Takes away the weight bits and the row bits in one shift of 21, so the horizontal step rounds
// only once. With both samples at 32640 the sum is about 5.4e8, well inside 32 bits.
inline std::uint8_t stretchSample(std::int32_t p, std::int32_t q, std::uint32_t weights) {
  constexpr int kShift = kScaleWeightBits + kScaleRowBits;
  return clampToByte((p * lowWeight(weights) + q * highWeight(weights) + (1 << (kShift - 1))) >>
                     kShift);
}

}  // namespace

void convertRow420Scalar(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* bgra,
                         std::uint32_t width, const YuvCoefficients& k) {
  for (std::uint32_t x = 0; x < width; x += 2) {
    // `x` is even and serves as both pixel index and byte offset of the pair: two pixels share one
    // pair of two bytes.
    const std::uint8_t u = uv[x];
    const std::uint8_t v = uv[x + 1];
    const std::int32_t blue = chromaTerm(u, k.blueU) + k.blueBias;
    const std::int32_t green = chromaTerm(u, k.greenU) + chromaTerm(v, k.greenV) + k.greenBias;
    const std::int32_t red = chromaTerm(v, k.redV) + k.redBias;
    storePixel(bgra + std::size_t{x} * 4, lumaTerm(y[x], k), blue, green, red);
    // An odd width ends on half a pair: at width 5 the last pass reads uv[4] and uv[5] but writes
    // only pixel 4, so neither `y` nor `bgra` is touched past its end.
    if (x + 1 < width) {
      storePixel(bgra + std::size_t{x} * 4 + 4, lumaTerm(y[x + 1], k), blue, green, red);
    }
  }
}

void convertRow444Scalar(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* bgra,
                         std::uint32_t width, const YuvCoefficients& k) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint8_t u = uv[2 * x];
    const std::uint8_t v = uv[2 * x + 1];
    const std::int32_t blue = chromaTerm(u, k.blueU) + k.blueBias;
    const std::int32_t green = chromaTerm(u, k.greenU) + chromaTerm(v, k.greenV) + k.greenBias;
    const std::int32_t red = chromaTerm(v, k.redV) + k.redBias;
    storePixel(bgra + std::size_t{x} * 4, lumaTerm(y[x], k), blue, green, red);
  }
}

void blendScalar(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t weights,
                 std::uint32_t count, std::int16_t* out) {
  const std::int32_t w0 = lowWeight(weights);
  const std::int32_t w1 = highWeight(weights);
  for (std::uint32_t i = 0; i < count; ++i) {
    out[i] = blendSample(a[i], b[i], w0, w1);
  }
}

void stretchScalar(const std::int16_t* row, const std::uint32_t* offsets,
                   const std::uint32_t* weights, std::uint32_t count, std::uint8_t* out) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::int16_t* p = row + offsets[i];
    // p[1] is read even when its weight is 0, so a tap on the last sample needs the padding after
    // the row.
    out[i] = stretchSample(p[0], p[1], weights[i]);
  }
}

void stretchPairsScalar(const std::int16_t* row, const std::uint32_t* offsets,
                        const std::uint32_t* weights, std::uint32_t count, std::uint8_t* out) {
  for (std::uint32_t i = 0; i < count; ++i) {
    // Offsets count pairs, hence the doubling. U blends p[0] with p[2] and V blends p[1] with
    // p[3], so the two never mix.
    const std::int16_t* p = row + std::size_t{offsets[i]} * 2;
    out[2 * i] = stretchSample(p[0], p[2], weights[i]);
    out[2 * i + 1] = stretchSample(p[1], p[3], weights[i]);
  }
}

void narrowScalar(const std::int16_t* row, std::uint32_t count, std::uint8_t* out) {
  for (std::uint32_t i = 0; i < count; ++i) {
    out[i] = clampToByte((row[i] + (1 << (kScaleRowBits - 1))) >> kScaleRowBits);
  }
}

namespace {

// Gives the same byte as blending with weight 1 and then stretching, because that route multiplies
// both the sum and the rounding term by 128 and shifts 7 bits further. Samples 10 and 20 at
// weights 8192 and 8192 give (245760 + 8192) >> 14 = 15. `next` is the distance to the neighbour:
// 1 for luma, 2 within interleaved pairs.
inline std::uint8_t stretchByte(const std::uint8_t* p, std::ptrdiff_t next, std::uint32_t weights) {
  constexpr int kShift = kScaleWeightBits;
  const std::int32_t high = highWeight(weights);
  // The next sample is read only when it counts: the last tap of a row has nothing after it.
  const std::int32_t second = high == 0 ? 0 : p[next] * high;
  return clampToByte((p[0] * lowWeight(weights) + second + (1 << (kShift - 1))) >> kShift);
}

}  // namespace

void stretchBytesScalar(const std::uint8_t* row, const std::uint32_t* offsets,
                        const std::uint32_t* weights, std::uint32_t count, std::uint8_t* out) {
  for (std::uint32_t i = 0; i < count; ++i) {
    out[i] = stretchByte(row + offsets[i], 1, weights[i]);
  }
}

void stretchPairsBytesScalar(const std::uint8_t* row, const std::uint32_t* offsets,
                             const std::uint32_t* weights, std::uint32_t count, std::uint8_t* out) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* p = row + std::size_t{offsets[i]} * 2;
    out[2 * i] = stretchByte(p, 2, weights[i]);
    out[2 * i + 1] = stretchByte(p + 1, 2, weights[i]);
  }
}

void fillBlackScalar(std::uint8_t* bgra, std::uint32_t count) {
  static constexpr std::uint8_t kBlack[4] = {0, 0, 0, 255};
  for (std::uint32_t i = 0; i < count; ++i) {
    std::memcpy(bgra + std::size_t{i} * 4, kBlack, 4);
  }
}

const Nv12Kernels& nv12ScalarKernels() {
  // The order must follow the members of `Nv12Kernels`. Several share a signature, such as
  // `stretch` and `stretchPairs`, so a swap would compile and give wrong pictures.
  static const Nv12Kernels kernels{
      convertRow420Scalar, convertRow444Scalar, blendScalar,
      stretchScalar,       stretchPairsScalar,  narrowScalar,
      fillBlackScalar,     stretchBytesScalar,  stretchPairsBytesScalar};
  return kernels;
}

const Nv12Kernels* nv12KernelsFor(ConverterPath path) {
  switch (path) {
    case ConverterPath::scalar:
      return &nv12ScalarKernels();
    case ConverterPath::sse2:
      return nv12Sse2Kernels();
    case ConverterPath::avx2:
      return nv12Avx2Kernels();
    case ConverterPath::avx512:
      return nv12Avx512Kernels();
  }
  // Reached only by a value outside the listed paths; callers see the same null as for a path that
  // has no kernels.
  return nullptr;
}

// ---- The converter ------------------------------------------------------------------------------

namespace {

// Drops `tap.second`, since the kernels take the sample after the offset as the second one. The
// first weight is the remainder to `kWeightOne`, so each pair sums to exactly one: a second weight
// of 4096 leaves 12288.
HorizontalTaps horizontalTaps(const std::vector<Tap>& source) {
  HorizontalTaps taps;
  taps.offsets.reserve(source.size());
  taps.weights.reserve(source.size());
  for (const Tap& tap : source) {
    taps.offsets.push_back(tap.first);
    taps.weights.push_back(packWeights(kWeightOne - tap.secondWeight, tap.secondWeight));
  }
  return taps;
}

HorizontalTaps horizontalTaps(std::uint32_t in, std::uint32_t out) {
  return horizontalTaps(bilinearTaps(in, out));
}

// Keeps both row numbers, unlike the horizontal taps: `scalePlaneRow` compares them to tell
// whether a row needs blending at all.
std::vector<RowTap> rowTaps(const std::vector<Tap>& source) {
  std::vector<RowTap> taps;
  taps.reserve(source.size());
  for (const Tap& tap : source) {
    taps.push_back(
        {tap.first, tap.second, packWeights(kWeightOne - tap.secondWeight, tap.secondWeight)});
  }
  return taps;
}

}  // namespace

Nv12ToBgraConverter::Nv12ToBgraConverter(const Nv12ToBgraDesc& desc)
    : desc_(desc), coefficients_(yuvCoefficients(desc.matrix, desc.range)) {
  const std::uint32_t width = desc.target.width();
  const std::uint32_t height = desc.target.height();
  scaled_ = width != desc.inputWidth || height != desc.inputHeight;
  if (!scaled_) {
    // At 1:1 the taps and scratch rows stay empty, so `scaleRow` must not be called; `run` checks
    // `scaled_` for this.
    return;
  }
  const std::uint32_t chromaWidth = desc.inputWidth / 2;
  // Rounded up so that the last column of an odd width has its own pair: 961 pixels need 481.
  const std::uint32_t targetPairs = (width + 1) / 2;
  // True for 1920x1080 into 960x540, where the chroma plane already holds 960 pairs in each of 540
  // rows. Halving one direction only does not qualify.
  chromaPerPixel_ = width == chromaWidth && height == desc.inputHeight / 2;
  lumaColumns_ = horizontalTaps(desc.inputWidth, width);
  chromaColumns_ = horizontalTaps(halfResolutionTaps(desc.inputWidth, width));
  lumaRows_ = rowTaps(bilinearTaps(desc.inputHeight, height));
  chromaRows_ = rowTaps(halfResolutionTaps(desc.inputHeight, height));
  // The taps of equal sizes name every sample once with weight 1.
  lumaColumnsIdentity_ = width == desc.inputWidth;
  chromaColumnsIdentity_ = width == desc.inputWidth;
  // The padding is zeroed once here and stays so, because `blend` is asked for only `inputWidth`
  // values per row.
  blendedLuma_.assign(std::size_t{desc.inputWidth} + kStretchPadding, 0);
  blendedChroma_.assign(std::size_t{chromaWidth} * 2 + kStretchPadding, 0);
  lumaRow_.resize(width);
  chromaRow_.resize(std::size_t{targetPairs} * 2);
}

namespace {

// One plane's row of the target: the source row itself when it needs neither blending nor
// stretching (what blending with weight 1 and narrowing would give, byte for byte); the source
// row stretched straight from its bytes when it needs no blending (a tap on one row: what
// blending with weight 1 and stretching would give, byte for byte); else the blend of its two
// source rows, narrowed or stretched into `scaled`.
template <typename Stretch, typename StretchBytes>
const std::uint8_t* scalePlaneRow(const Nv12Kernels& kernels, const std::uint8_t* plane,
                                  std::uint32_t pitch, const RowTap& tap, std::uint32_t values,
                                  bool columnsIdentity, std::int16_t* blended, std::uint8_t* scaled,
                                  Stretch stretch, StretchBytes stretchBytes) {
  const std::uint8_t* first = plane + std::size_t{tap.first} * pitch;
  if (tap.first == tap.second) {
    if (columnsIdentity) {
      // The result points into the caller's picture, not into scratch memory, so it is good only
      // as long as that picture is.
      return first;
    }
    stretchBytes(first, scaled);
    return scaled;
  }
  kernels.blend(first, plane + std::size_t{tap.second} * pitch, tap.weights, values, blended);
  if (columnsIdentity) {
    kernels.narrow(blended, values, scaled);
  } else {
    stretch(blended, scaled);
  }
  return scaled;
}

}  // namespace

// Scales luma, then chroma, into separate buffers, so the luma row is still intact when the colour
// kernel reads both. Chroma is recomputed only when `row` enters a new pair, which makes ascending
// row order the cheap one.
void Nv12ToBgraConverter::scaleRow(const Nv12Kernels& kernels, const Nv12ConstImageView& input,
                                   std::uint32_t row, std::uint8_t* out) {
  const std::uint32_t width = desc_.target.width();
  const std::uint8_t* luma = scalePlaneRow(
      kernels, input.luma, input.lumaPitch, lumaRows_[row], desc_.inputWidth, lumaColumnsIdentity_,
      blendedLuma_.data(), lumaRow_.data(),
      [&](const std::int16_t* blended, std::uint8_t* scaled) {
        kernels.stretch(blended, lumaColumns_.offsets.data(), lumaColumns_.weights.data(), width,
                        scaled);
      },
      [&](const std::uint8_t* source, std::uint8_t* scaled) {
        kernels.stretchBytes(source, lumaColumns_.offsets.data(), lumaColumns_.weights.data(),
                             width, scaled);
      });
  if (chromaPerPixel_) {
    // The chroma plane has one row per target row here, so `row` is not halved and no chroma is
    // scaled or cached.
    kernels.convertRow444(luma, input.chroma + std::size_t{row} * input.chromaPitch, out, width,
                          coefficients_);
    return;
  }
  // Both rows of a target row pair share one chroma row. The source chroma row holds
  // inputWidth / 2 pairs, inputWidth bytes.
  const std::uint32_t chromaRow = row / 2;
  // Target rows 6 and 7 both use chroma row 3, and the second reuses it. The flag is needed
  // besides the number, since `chromaFor_` starts at 0 and would otherwise match the first row
  // before anything was scaled.
  if (!haveChroma_ || chromaFor_ != chromaRow) {
    chroma_ = scalePlaneRow(
        kernels, input.chroma, input.chromaPitch, chromaRows_[chromaRow], desc_.inputWidth,
        chromaColumnsIdentity_, blendedChroma_.data(), chromaRow_.data(),
        [&](const std::int16_t* blended, std::uint8_t* scaled) {
          kernels.stretchPairs(blended, chromaColumns_.offsets.data(),
                               chromaColumns_.weights.data(),
                               static_cast<std::uint32_t>(chromaColumns_.offsets.size()), scaled);
        },
        [&](const std::uint8_t* source, std::uint8_t* scaled) {
          kernels.stretchPairsBytes(
              source, chromaColumns_.offsets.data(), chromaColumns_.weights.data(),
              static_cast<std::uint32_t>(chromaColumns_.offsets.size()), scaled);
        });
    chromaFor_ = chromaRow;
    haveChroma_ = true;
  }
  kernels.convertRow420(luma, chroma_, out, width, coefficients_);
}

// Writes every pixel of the output, so its former content does not matter. The target rectangle
// must lie within the output, or the width of the right bar would wrap around as an unsigned
// number.
void Nv12ToBgraConverter::run(const Nv12Kernels& kernels, const Nv12ConstImageView& input,
                              const BgraMutableImageView& output) {
  const PixelRect& target = desc_.target;
  const std::uint32_t width = target.width();
  // Another picture may sit at the same address with other content: no row carries over.
  haveChroma_ = false;
  for (std::uint32_t y = 0; y < output.height; ++y) {
    std::uint8_t* row = output.data + std::size_t{y} * output.rowPitch;
    // `bottom` and `right` are exclusive: they name the first row and column after the picture.
    if (y < target.top || y >= target.bottom) {
      kernels.fillBlack(row, output.width);
      continue;
    }
    // Either bar may be empty, with a count of 0. A 1440-wide target centred in 1920 has left 240
    // and right 1680, giving 240 black pixels on each side.
    kernels.fillBlack(row, target.left);
    kernels.fillBlack(row + std::size_t{target.right} * 4, output.width - target.right);
    const std::uint32_t sourceRow = y - target.top;
    std::uint8_t* out = row + std::size_t{target.left} * 4;
    if (scaled_) {
      scaleRow(kernels, input, sourceRow, out);
    } else {
      // Needs no scratch rows: the kernel reads the source planes directly, two luma rows to each
      // chroma row.
      kernels.convertRow420(input.luma + std::size_t{sourceRow} * input.lumaPitch,
                            input.chroma + std::size_t{sourceRow / 2} * input.chromaPitch, out,
                            width, coefficients_);
    }
  }
}

}  // namespace kestova::platform::detail
