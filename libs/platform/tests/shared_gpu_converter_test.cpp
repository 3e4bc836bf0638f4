// The video processor's BGRA-to-NV12 conversion: exact colours, the 2x2 chroma mean, agreement
// with a double-precision conversion, bilinear stretching, and SIMD paths that write exactly the
// bytes of the scalar one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kestova/platform/shared_gpu.hpp"
#include "support/bgra_test_picture.hpp"
#include "support/platform_test_support.hpp"

namespace kp = kestova::platform;
using kp::test::gpuDesc;
using kp::test::makeDevice;
using kp::test::makeTexture;
using kp::test::stagingDesc;

namespace {

// Tests a processor that enlarges BGRA pictures where needed and converts them to NV12. A picture
// enters either as a memory view or as a texture; blt writes to an NV12 texture that readBackNv12
// copies into an Nv12Buffers, while convert writes straight into such buffers on a chosen CPU
// path. Expected values come from fixed colour tables, from the scalar path's bytes, or from a
// double-precision model that samples in RGB, converts, and averages chroma over 2x2 blocks.
// Several tests reuse one output texture, so the content left by an earlier blt matters to what a
// later check proves.
std::unique_ptr<kp::VideoProcessor> makeProcessor(kp::GpuDevice& device, std::uint32_t inW,
                                                  std::uint32_t inH, std::uint32_t outW = 1920,
                                                  std::uint32_t outH = 1080) {
  std::uint32_t result = 1;
  // The output size defaults to 1920x1080, which the tests using blt rely on when they create
  // their output texture.
  auto processor = device.createVideoProcessor({inW, inH, outW, outH}, &result);
  EXPECT_EQ(result, kp::kGpuOk);
  return processor;
}

using BgraInput = kestova::testing::BgraTestPicture;

// An NV12 picture in two exact-size planes with their own pitches. Bytes between rows keep a
// marker so that writes outside the picture show.
struct Nv12Buffers {
  static constexpr std::uint8_t kMarker = 0x5A;
  std::uint32_t width;
  std::uint32_t height;
  // Pitches are in bytes. They are declared before the vectors because members are initialised in
  // declaration order and the vector sizes are computed from them.
  std::uint32_t lumaPitch;
  std::uint32_t chromaPitch;
  std::vector<std::uint8_t> luma;
  std::vector<std::uint8_t> chroma;

  // The last row of each plane gets no padding, so the buffer ends with the picture's last byte.
  // For 46x6 with one extra byte, luma takes 47 * 5 + 46 = 281 bytes and chroma 47 * 2 + 46 = 140.
  // Width and height must be even and the height at least 2, otherwise h / 2 - 1 wraps around.
  Nv12Buffers(std::uint32_t w, std::uint32_t h, std::uint32_t lumaExtra = 0,
              std::uint32_t chromaExtra = 0)
      : width(w),
        height(h),
        lumaPitch(w + lumaExtra),
        chromaPitch(w + chromaExtra),
        luma(std::size_t{lumaPitch} * (h - 1) + w, kMarker),
        chroma(std::size_t{chromaPitch} * (h / 2 - 1) + w, kMarker) {}

  // Hands out pointers into the two vectors, so the view is usable only while this object lives
  // and its vectors keep their storage.
  kp::Nv12ImageView view() {
    return {luma.data(), lumaPitch, chroma.data(), chromaPitch, width, height};
  }
  std::uint8_t y(std::uint32_t x, std::uint32_t row) const {
    return luma[std::size_t{row} * lumaPitch + x];
  }
  // Takes block coordinates, half the pixel coordinates. Chroma rows hold U and V bytes in turn:
  // pixel (5, 3) belongs to block 2 in row 1, with U at chromaPitch + 4 and V one byte later.
  std::uint8_t u(std::uint32_t block, std::uint32_t row) const {
    return chroma[std::size_t{row} * chromaPitch + 2 * block];
  }
  std::uint8_t v(std::uint32_t block, std::uint32_t row) const {
    return chroma[std::size_t{row} * chromaPitch + 2 * block + 1];
  }
};

// An NV12 texture's picture read back through a staging copy, into buffers without padding.
Nv12Buffers readBackNv12(kp::GpuDevice& device, const kp::GpuTexture& texture) {
  // The output texture is made for the GPU, so its content is first copied to a staging texture of
  // the same size that the CPU may read.
  auto staging = makeTexture(
      device, stagingDesc(kp::PixelFormat::nv12, texture.width(), texture.height(),
                          kp::kCpuAccessRead));
  kp::GpuContext& context = device.immediateContext();
  EXPECT_EQ(context.copyResource(*staging, texture), kp::kGpuOk);
  kp::MappedTexture mapped;
  EXPECT_EQ(context.map(*staging, 0, kp::MapMode::read, mapped), kp::kGpuOk);
  Nv12Buffers out(texture.width(), texture.height());
  // Copied row by row because the mapped pitch is the device's choice and can exceed the width,
  // while the destination has no gaps.
  for (std::uint32_t row = 0; row < texture.height(); ++row) {
    std::copy_n(mapped.data + std::size_t{row} * mapped.rowPitch, texture.width(),
                out.luma.begin() + std::size_t{row} * texture.width());
  }
  for (std::uint32_t row = 0; row < texture.height() / 2; ++row) {
    // The chroma plane follows the luma rows in the same mapping and with the same pitch: at
    // 1920x1080 it starts at byte 1080 * rowPitch and has 540 rows.
    std::copy_n(mapped.data + std::size_t{texture.height() + row} * mapped.rowPitch,
                texture.width(), out.chroma.begin() + std::size_t{row} * texture.width());
  }
  // The picture has been copied out by now, so the result does not depend on the mapping or on the
  // staging texture.
  context.unmap(*staging, 0);
  return out;
}

// ---- The double-precision conversion the fixed-point one is held against ----------------------

struct PictureRgb {
  double r = 0;
  double g = 0;
  double b = 0;
};

PictureRgb rgbAt(const BgraInput& picture, std::uint32_t x, std::uint32_t y) {
  // Pixels are stored as B, G, R, A; the channels are put in RGB order here and alpha is dropped,
  // since the conversion must not depend on it.
  const std::uint8_t* p = picture.pixel(x, y);
  return {double(p[2]), double(p[1]), double(p[0])};
}

// Sample position of output index i: pixel centres aligned, clamped to the picture.
void sourcePosition(std::uint32_t i, std::uint32_t in, std::uint32_t out, std::uint32_t& first,
                    std::uint32_t& second, double& fraction) {
  // For 1280 to 1920, index 1 maps to 1.5 * 1280 / 1920 - 0.5 = 0.5, halfway between source pixels
  // 0 and 1. Index 1919 maps to about 1279.17.
  double s = (i + 0.5) * in / out - 0.5;
  // Positions beyond the outer pixel centres take the edge pixel: 1279.17 becomes 1279, where the
  // fraction is 0 and both indices are 1279. The input size must not be 0, because in - 1 is
  // unsigned.
  s = std::clamp(s, 0.0, double(in - 1));
  first = static_cast<std::uint32_t>(std::floor(s));
  fraction = s - first;
  second = std::min(first + 1, in - 1);
}

// Interpolates in RGB, first along x in two rows and then between them, and leaves the result
// unrounded. The colour conversion comes afterwards, so the model has no rounding before its final
// step. With equal input and output sizes the fractions are 0 and the source pixel comes back.
PictureRgb sampleAt(const BgraInput& picture, std::uint32_t outW, std::uint32_t outH, std::uint32_t x,
                    std::uint32_t y) {
  std::uint32_t x0, x1, y0, y1;
  double fx, fy;
  sourcePosition(x, picture.width, outW, x0, x1, fx);
  sourcePosition(y, picture.height, outH, y0, y1, fy);
  auto lerp = [](const PictureRgb& a, const PictureRgb& b, double f) {
    return PictureRgb{a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
  };
  return lerp(lerp(rgbAt(picture, x0, y0), rgbAt(picture, x1, y0), fx),
              lerp(rgbAt(picture, x0, y1), rgbAt(picture, x1, y1), fx), fy);
}

// The red and blue luma weights of BT.709. Green gets the remainder, 0.7152, so the weights add up
// to 1 and any grey has a chroma of 128.
constexpr double kKr = 0.2126;
constexpr double kKb = 0.0722;

// Maps full-range RGB to limited-range luma, 16 for black to 235 for white. Pure red gives 16 +
// 219 * 0.2126 = 62.56, which rounds to the 63 in the colour table.
double lumaRef(const PictureRgb& c) {
  return 16 + 219.0 / 255.0 * (kKr * c.r + (1 - kKr - kKb) * c.g + kKb * c.b);
}
// The divisor scales the blue difference so that the extremes land on 16 and 240. For pure blue, y
// is 18.41 and (255 - 18.41) / 1.8556 = 127.5, which gives 128 + 112 = 240; pure red gives 102.34.
double uRef(const PictureRgb& c) {
  const double y = kKr * c.r + (1 - kKr - kKb) * c.g + kKb * c.b;
  return 128 + 224.0 / 255.0 * (c.b - y) / (2 * (1 - kKb));
}
// The same scaling for the red difference, with 2 * (1 - 0.2126) = 1.5748 as the divisor. Pure red
// reaches 240 and pure blue gives 117.73, rounded to 118.
double vRef(const PictureRgb& c) {
  const double y = kKr * c.r + (1 - kKr - kKb) * c.g + kKb * c.b;
  return 128 + 224.0 / 255.0 * (c.r - y) / (2 * (1 - kKr));
}

// Largest distance of the conversion from the rounded double-precision conversion.
struct Deviation {
  long luma = 0;
  long chroma = 0;
};

// Walks the output in 2x2 blocks, comparing four luma samples and one U/V pair for each. The
// picture is sampled at the output's size, so stretched results need no separate reference. Width
// and height must be even, or x + dx and y + dy would run past the picture.
Deviation deviationFromReference(const BgraInput& picture, const Nv12Buffers& out) {
  Deviation worst;
  for (std::uint32_t y = 0; y < out.height; y += 2) {
    for (std::uint32_t x = 0; x < out.width; x += 2) {
      double u = 0;
      double v = 0;
      for (std::uint32_t dy = 0; dy < 2; ++dy) {
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          const PictureRgb c = sampleAt(picture, out.width, out.height, x + dx, y + dy);
          // Both sides are converted to long before subtracting, so a result below the reference
          // gives a negative difference and not a wrapped one.
          worst.luma = std::max(worst.luma, std::labs(long(out.y(x + dx, y + dy)) -
                                                      std::lround(lumaRef(c))));
          // Adds a quarter of each unrounded value, so the mean is rounded once, in the comparison
          // after the loops. Rounding each pixel first could move the expected byte.
          u += uRef(c) / 4;
          v += vRef(c) / 4;
        }
      }
      worst.chroma = std::max(worst.chroma, std::labs(long(out.u(x / 2, y / 2)) - std::lround(u)));
      worst.chroma = std::max(worst.chroma, std::labs(long(out.v(x / 2, y / 2)) - std::lround(v)));
    }
  }
  return worst;
}

// ---- Tests ------------------------------------------------------------------------------------

TEST(SharedGpuConverter, PrimaryColoursConvertExactlyAtEverySize) {
  struct Colour {
    const char* name;
    // The input bytes follow memory order, blue first; the second row holds the expected NV12
    // values.
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  };
  const Colour colours[] = {
      {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
      {"red", 0, 0, 255, 63, 102, 240},        {"green", 0, 255, 0, 173, 42, 26},
      {"blue", 255, 0, 0, 32, 240, 118},
  };
  struct Size {
    std::uint32_t width, height;
  };
  // Full size, the window sizes a person gives a captured window (the Core's 640x360, odd ones,
  // the smaller route's size), and a tiny odd one stretched a long way.
  const Size sizes[] = {{1920, 1080}, {1919, 1079}, {1280, 720}, {960, 540},
                        {641, 361},   {640, 360},   {7, 5}};
  auto device = makeDevice();
  kp::GpuContext& context = device->immediateContext();
  // One output serves every size and colour, which also means each blt must overwrite the whole
  // picture left by the one before.
  auto output = makeTexture(*device, gpuDesc(kp::PixelFormat::nv12, 1920, 1080));
  for (const Size& size : sizes) {
    auto processor = makeProcessor(*device, size.width, size.height);
    for (const Colour& colour : colours) {
      // Runs each colour through both overloads of blt, the memory view and the texture, which
      // must give the same bytes.
      for (const bool fromTexture : {false, true}) {
        SCOPED_TRACE(std::string(colour.name) + " " + std::to_string(size.width) + "x" +
                     std::to_string(size.height) + (fromTexture ? " texture" : " view"));
        BgraInput picture(size.width, size.height, 12);
        // A flat colour with varying alpha: the expected values are the same for every pixel only
        // if alpha stays out of the calculation.
        picture.fillColour(colour.b, colour.g, colour.r, /*randomAlpha=*/true);
        if (fromTexture) {
          auto input =
              makeTexture(*device, gpuDesc(kp::PixelFormat::bgra8, size.width, size.height));
          auto staging = makeTexture(*device, stagingDesc(kp::PixelFormat::bgra8, size.width,
                                                          size.height, kp::kCpuAccessWrite));
          kp::MappedTexture mapped;
          ASSERT_EQ(context.map(*staging, 0, kp::MapMode::write, mapped), kp::kGpuOk);
          // The picture has 12 extra bytes per row and the mapping has its own pitch, so only the
          // size.width * 4 pixel bytes of each row can be copied together.
          for (std::uint32_t row = 0; row < size.height; ++row) {
            std::copy_n(picture.pixel(0, row), size.width * 4,
                        mapped.data + std::size_t{row} * mapped.rowPitch);
          }
          context.unmap(*staging, 0);
          ASSERT_EQ(context.copyResource(*input, *staging), kp::kGpuOk);
          ASSERT_EQ(processor->blt(context, *input, *output), kp::kGpuOk);
        } else {
          ASSERT_EQ(processor->blt(context, picture.view(), *output), kp::kGpuOk);
        }
        const Nv12Buffers nv12 = readBackNv12(*device, *output);
        const auto wrongLuma = std::count_if(nv12.luma.begin(), nv12.luma.end(),
                                             [&](std::uint8_t y) { return y != colour.y; });
        EXPECT_EQ(wrongLuma, 0);
        long wrongChroma = 0;
        // The read-back planes have no padding, so stepping by two visits every U/V pair and
        // nothing else.
        for (std::size_t i = 0; i < nv12.chroma.size(); i += 2) {
          wrongChroma += nv12.chroma[i] != colour.u || nv12.chroma[i + 1] != colour.v;
        }
        EXPECT_EQ(wrongChroma, 0);
      }
    }
  }
}

TEST(SharedGpuConverter, ChromaIsTheMeanOfEach2x2Block) {
  // Two blocks whose four pixels differ: red, green over blue, black; white, grey over black, red.
  auto device = makeDevice();
  BgraInput picture(4, 2);
  // Listed row by row, four pixels to a row, so block 0 is made of entries 0, 1, 4 and 5. Red,
  // green, blue and black add up to white, which puts that block's mean U and V at 128. In block 1
  // only the red pixel has colour: U is (102.34 + 3 * 128) / 4 = 121.58 and V is (240 + 384) / 4 =
  // 156.
  const std::uint8_t bgr[8][3] = {{0, 0, 255}, {0, 255, 0}, {255, 255, 255}, {90, 90, 90},
                                  {255, 0, 0}, {0, 0, 0},   {0, 0, 0},       {0, 0, 255}};
  for (std::uint32_t i = 0; i < 8; ++i) {
    std::uint8_t* p = picture.pixel(i % 4, i / 4);
    std::copy_n(bgr[i], 3, p);
    p[3] = 0;
  }
  // Input and output have the same size, so no stretching blurs the pixels and the chroma mean is
  // tested alone.
  auto processor = makeProcessor(*device, 4, 2, 4, 2);
  for (const kp::ConverterPath path : kp::converterPathsOnThisCpu()) {
    SCOPED_TRACE(std::string(kp::converterPathName(path)));
    Nv12Buffers out(4, 2);
    ASSERT_EQ(processor->convert(picture.view(), out.view(), path), kp::kGpuOk);
    for (std::uint32_t block = 0; block < 2; ++block) {
      double u = 0;
      double v = 0;
      for (std::uint32_t dy = 0; dy < 2; ++dy) {
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          u += uRef(rgbAt(picture, 2 * block + dx, dy)) / 4;
          v += vRef(rgbAt(picture, 2 * block + dx, dy)) / 4;
        }
      }
      // Correctly rounded, not merely close: the mean is the only rounding.
      EXPECT_LE(std::fabs(out.u(block, 0) - u), 0.5 + 1e-3) << u;
      EXPECT_LE(std::fabs(out.v(block, 0) - v), 0.5 + 1e-3) << v;
    }
    // The top-left pixel alone (red) would give 102/240.
    EXPECT_NE(out.u(0, 0), 102);
  }
}

TEST(SharedGpuConverter, RandomPicturesStayWithinOneOfTheExactConversion) {
  struct Case {
    std::uint32_t width, height, extraPitch;
  };
  const Case cases[] = {
      {1920, 1080, 0},  // as captured
      {1920, 1080, 7},  // an odd pitch
      {1280, 720, 0},   // stretched by 3/2
      {1001, 563, 3},   // stretched by awkward ratios
      {1919, 1079, 0},  // stretched by almost nothing
      {3, 2, 0},        // stretched a long way
  };
  auto device = makeDevice();
  kp::GpuContext& context = device->immediateContext();
  auto output = makeTexture(*device, gpuDesc(kp::PixelFormat::nv12, 1920, 1080));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " +" +
                 std::to_string(c.extraPitch));
    BgraInput picture(c.width, c.height, c.extraPitch);
    picture.fillRandom(c.width * 31 + c.height);
    auto processor = makeProcessor(*device, c.width, c.height);
    ASSERT_EQ(processor->blt(context, picture.view(), *output), kp::kGpuOk);
    // The model works from the original picture and the size of the output, so the same call
    // handles both equal-size and stretched cases.
    const Deviation deviation = deviationFromReference(picture, readBackNv12(*device, *output));
    // Fixed-point arithmetic can land on the other side of a rounding boundary from the
    // double-precision value, so a difference of one step is accepted.
    EXPECT_LE(deviation.luma, 1);
    EXPECT_LE(deviation.chroma, 1);
  }
}

TEST(SharedGpuConverter, AlphaChangesNothing) {
  auto device = makeDevice();
  for (const kp::ConverterPath path : kp::converterPathsOnThisCpu()) {
    SCOPED_TRACE(std::string(kp::converterPathName(path)));
    // Width 96 equals the output width and is converted directly, while 64 is stretched by 3/2, so
    // alpha is tested with and without interpolation.
    for (const std::uint32_t inputWidth : {96u, 64u}) {
      BgraInput picture(inputWidth, 48);
      picture.fillRandom(5);
      // The copy keeps the random colours, and the loops below change only the fourth byte of each
      // pixel. Any difference between the outputs must therefore come from alpha.
      BgraInput opaque = picture;
      for (std::uint32_t y = 0; y < 48; ++y) {
        for (std::uint32_t x = 0; x < inputWidth; ++x) {
          opaque.pixel(x, y)[3] = 255;
        }
      }
      auto processor = makeProcessor(*device, inputWidth, 48, 96, 48);
      Nv12Buffers a(96, 48);
      Nv12Buffers b(96, 48);
      ASSERT_EQ(processor->convert(picture.view(), a.view(), path), kp::kGpuOk);
      ASSERT_EQ(processor->convert(opaque.view(), b.view(), path), kp::kGpuOk);
      EXPECT_EQ(a.luma, b.luma);
      EXPECT_EQ(a.chroma, b.chroma);
    }
  }
}

TEST(SharedGpuConverter, SimdPathsWriteExactlyTheScalarBytes) {
  struct Case {
    std::uint32_t inW, inH, outW, outH;
    std::uint32_t extraPitch, lumaExtra, chromaExtra;
  };
  // Widths are chosen for what remains after full blocks: 46 leaves 14 columns after one block of
  // 32 or two of 16, and 62 is 32 + 16 + 14.
  const Case cases[] = {
      {1920, 1080, 1920, 1080, 0, 0, 0},
      {1920, 1080, 1920, 1080, 7, 3, 5},  // odd pitches everywhere
      {46, 6, 46, 6, 1, 1, 1},            // a block of 32 or 16, then single columns
      {62, 4, 62, 4, 0, 9, 0},            // blocks of 32 and 16, then single columns
      {2, 2, 2, 2, 0, 0, 0},              // no full block at all
      {1280, 720, 1920, 1080, 0, 0, 0},   // stretched by 3/2
      {1001, 563, 1920, 1080, 3, 1, 2},   // stretched by awkward ratios, odd pitches
      {1, 1, 2, 2, 0, 0, 0},              // one pixel to a block
      {5, 3, 34, 18, 2, 0, 0},            // stretched a long way, short rows
      {1919, 1079, 1920, 1080, 0, 0, 0},  // stretched by almost nothing
      {1920, 540, 1920, 1080, 0, 0, 0},   // stretched in one direction only
      {960, 1080, 1920, 1080, 0, 0, 0},
  };
  auto device = makeDevice();
  for (const Case& c : cases) {
    auto processor = makeProcessor(*device, c.inW, c.inH, c.outW, c.outH);
    BgraInput picture(c.inW, c.inH, c.extraPitch);
    picture.fillRandom(c.inW + 7 * c.outW);
    Nv12Buffers scalar(c.outW, c.outH, c.lumaExtra, c.chromaExtra);
    ASSERT_EQ(processor->convert(picture.view(), scalar.view(), kp::ConverterPath::scalar),
              kp::kGpuOk);
    // Nothing is written between the rows.
    for (std::uint32_t row = 0; row + 1 < c.outH; ++row) {
      // The row loop stops before the last row, which has no gap in the buffer. With a pitch of
      // 1923 and 1080 rows, index 1079 * 1923 + 1920 would already be one past the end.
      for (std::uint32_t x = c.outW; x < scalar.lumaPitch; ++x) {
        ASSERT_EQ(scalar.luma[std::size_t{row} * scalar.lumaPitch + x], Nv12Buffers::kMarker);
      }
    }
    for (const kp::ConverterPath path : kp::converterPathsOnThisCpu()) {
      SCOPED_TRACE(std::string(kp::converterPathName(path)) + " " + std::to_string(c.inW) + "x" +
                   std::to_string(c.inH) + " to " + std::to_string(c.outW) + "x" +
                   std::to_string(c.outH));
      Nv12Buffers simd(c.outW, c.outH, c.lumaExtra, c.chromaExtra);
      ASSERT_EQ(processor->convert(picture.view(), simd.view(), path), kp::kGpuOk);
      // Both buffers are built with the same extra pitches, so comparing whole vectors also
      // compares the marker bytes between rows, and a SIMD write beyond the row end shows up.
      EXPECT_TRUE(simd.luma == scalar.luma);
      EXPECT_TRUE(simd.chroma == scalar.chroma);
    }
  }
}

TEST(SharedGpuConverter, ANewPictureAtTheSameAddressIsNotMixedWithTheLastOne) {
  // A capture hands over its frame buffers in turn: the same memory returns with new content,
  // and a stretch must not reuse rows it stretched from the old one (with one or two source rows,
  // every row of the new picture is one the last picture had too).
  struct Size {
    std::uint32_t width, height;
  };
  const Size sizes[] = {{1280, 720}, {640, 2}, {1, 1}};
  auto device = makeDevice();
  kp::GpuContext& context = device->immediateContext();
  auto output = makeTexture(*device, gpuDesc(kp::PixelFormat::nv12, 1920, 1080));
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    // The same processor must handle both pictures; with a new one for each, no rows from the
    // first could be carried over.
    auto processor = makeProcessor(*device, size.width, size.height);
    BgraInput picture(size.width, size.height);
    picture.fillColour(0, 0, 255);
    ASSERT_EQ(processor->blt(context, picture.view(), *output), kp::kGpuOk);
    // Refills the same object, so the second blt sees new content behind an unchanged address,
    // size and pitch.
    picture.fillColour(255, 0, 0);
    ASSERT_EQ(processor->blt(context, picture.view(), *output), kp::kGpuOk);
    const Nv12Buffers nv12 = readBackNv12(*device, *output);
    // Blue has luma 32 and red 63, so a single row kept from the first picture would lower the
    // count from 2,073,600.
    EXPECT_EQ(std::count(nv12.luma.begin(), nv12.luma.end(), 32), 1920 * 1080);
  }
}

TEST(SharedGpuConverter, ProcessorsOnlyEnlarge) {
  struct Case {
    kp::VideoProcessorDesc desc;
    std::uint32_t expected;
  };
  // Each refused entry breaks one rule. 16386x2 is even in both directions and no smaller than its
  // input, so it is the width itself that is refused.
  const Case cases[] = {
      {{1920, 1080, 1920, 1080}, kp::kGpuOk},
      {{1, 1, 1920, 1080}, kp::kGpuOk},
      {{1921, 1080, 1920, 1080}, kp::kGpuInvalidArgument},
      {{1920, 1081, 1920, 1080}, kp::kGpuInvalidArgument},
      {{0, 1080, 1920, 1080}, kp::kGpuInvalidArgument},
      {{1920, 0, 1920, 1080}, kp::kGpuInvalidArgument},
      {{2, 2, 1919, 1080}, kp::kGpuInvalidArgument},  // NV12 has whole 2x2 blocks
      {{2, 2, 1920, 1079}, kp::kGpuInvalidArgument},
      {{2, 2, 16386, 2}, kp::kGpuInvalidArgument},
  };
  auto device = makeDevice();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.desc.inputWidth) + "x" + std::to_string(c.desc.inputHeight) +
                 " to " + std::to_string(c.desc.outputWidth) + "x" +
                 std::to_string(c.desc.outputHeight));
    std::uint32_t result = 1;
    auto processor = device->createVideoProcessor(c.desc, &result);
    EXPECT_EQ(result, c.expected);
    // Ties the pointer to the result code: success must return a processor and a refusal must
    // return null.
    EXPECT_EQ(processor != nullptr, c.expected == kp::kGpuOk);
  }
}

TEST(SharedGpuConverter, BltRefusesWhatDoesNotFitAndLeavesTheOutputAlone) {
  auto device = makeDevice();
  auto other = makeDevice();
  kp::GpuContext& context = device->immediateContext();
  auto processor = makeProcessor(*device, 1280, 720);
  auto output = makeTexture(*device, gpuDesc(kp::PixelFormat::nv12, 1920, 1080));

  // An input larger than the processor's input size gives its top-left part (the source
  // rectangle): here black, from a new zero-filled texture.
  auto largerInput = makeTexture(*device, gpuDesc(kp::PixelFormat::bgra8, 1920, 1080));
  ASSERT_EQ(processor->blt(context, *largerInput, *output), kp::kGpuOk);
  Nv12Buffers nv12 = readBackNv12(*device, *output);
  EXPECT_EQ(std::count(nv12.luma.begin(), nv12.luma.end(), 16), 1920 * 1080);

  // Fills the output with red, luma 63, as a known state. The check after all the refused calls
  // compares against it, so no successful blt to this output may be added in between.
  BgraInput red(1280, 720);
  red.fillColour(0, 0, 255);
  ASSERT_EQ(processor->blt(context, red.view(), *output), kp::kGpuOk);

  // Has the format, size and device of a valid output, but cannot be bound as a render target,
  // which leaves that as the only ground for refusal.
  kp::TextureDesc unbound = gpuDesc(kp::PixelFormat::nv12, 1920, 1080);
  unbound.bindFlags = kp::kBindShaderResource;
  kp::TextureDesc stagingInput = gpuDesc(kp::PixelFormat::bgra8, 1280, 720);
  stagingInput.bindFlags = 0;
  stagingInput.usage = kp::TextureUsage::staging;
  stagingInput.cpuAccessFlags = kp::kCpuAccessWrite;
  auto input = makeTexture(*device, gpuDesc(kp::PixelFormat::bgra8, 1280, 720));
  auto smallInput = makeTexture(*device, gpuDesc(kp::PixelFormat::bgra8, 1280, 718));
  auto nv12Input = makeTexture(*device, gpuDesc(kp::PixelFormat::nv12, 1280, 720));
  auto foreignInput = makeTexture(*other, gpuDesc(kp::PixelFormat::bgra8, 1280, 720));
  auto mappedInput = makeTexture(*device, stagingInput);
  kp::MappedTexture mapped;
  // Deliberately left mapped while the cases below run, because being mapped is what this input is
  // there to test.
  ASSERT_EQ(context.map(*mappedInput, 0, kp::MapMode::write, mapped), kp::kGpuOk);
  auto bgraOutput = makeTexture(*device, gpuDesc(kp::PixelFormat::bgra8, 1920, 1080));
  auto smallOutput = makeTexture(*device, gpuDesc(kp::PixelFormat::nv12, 1280, 720));
  auto unboundOutput = makeTexture(*device, unbound);
  auto foreignOutput = makeTexture(*other, gpuDesc(kp::PixelFormat::nv12, 1920, 1080));

  // Holds plain pointers; the textures belong to the variables above, which must outlive the
  // table.
  struct TextureCase {
    const char* name;
    kp::GpuContext* context;
    const kp::GpuTexture* input;
    kp::GpuTexture* output;
  };
  // Each row pairs one unsuitable argument with otherwise valid ones, so a refusal can be put down
  // to the part named in its label.
  const TextureCase textureCases[] = {
      {"smaller input", &context, smallInput.get(), output.get()},
      {"nv12 input", &context, nv12Input.get(), output.get()},
      {"input of another device", &context, foreignInput.get(), output.get()},
      {"mapped input", &context, mappedInput.get(), output.get()},
      {"bgra output", &context, input.get(), bgraOutput.get()},
      {"output of the input size", &context, input.get(), smallOutput.get()},
      {"output that is no render target", &context, input.get(), unboundOutput.get()},
      {"output of another device", &context, input.get(), foreignOutput.get()},
      {"context of another device", &other->immediateContext(), input.get(), output.get()},
  };
  for (const TextureCase& c : textureCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(processor->blt(*c.context, *c.input, *c.output), kp::kGpuInvalidArgument);
  }
  struct ViewCase {
    const char* name;
    kp::BgraImageView view;
  };
  // The views point at the red picture's real memory but misstate one property each. A pitch of
  // 5119 is one byte less than the 1280 * 4 a row of pixels needs.
  const ViewCase viewCases[] = {
      {"no data", {nullptr, 1280, 720, 1280 * 4}},
      {"narrower", {red.bytes.data(), 1279, 720, 1280 * 4}},
      {"shorter", {red.bytes.data(), 1280, 719, 1280 * 4}},
      {"pitch below the width", {red.bytes.data(), 1280, 720, 1280 * 4 - 1}},
  };
  for (const ViewCase& c : viewCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(processor->blt(context, c.view, *output), kp::kGpuInvalidArgument);
  }
  nv12 = readBackNv12(*device, *output);
  // A refused texture case that still wrote something from its zero-filled BGRA input would leave
  // black, luma 16, in place of 63.
  EXPECT_EQ(std::count(nv12.luma.begin(), nv12.luma.end(), 63), 1920 * 1080);  // still red

  // Sized like the input instead of the 1920x1080 the processor was created for: convert must
  // check the output size and not adapt to it.
  Nv12Buffers wrongSize(1280, 720);
  EXPECT_EQ(processor->convert(red.view(), wrongSize.view(), kp::ConverterPath::scalar),
            kp::kGpuInvalidArgument);
}

}  // namespace
