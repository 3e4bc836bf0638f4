// The presenter's video processor, NV12 to BGRA: where the picture lands (fit rectangle), colours
// of both matrices and both ranges against a double-precision conversion, bilinear scaling that
// keeps flat colours exact, the black surround, SIMD paths that write exactly the scalar bytes,
// and refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kestova/platform/shared_gpu.hpp"
#include "support/bgra_test_picture.hpp"
#include "support/platform_test_support.hpp"

namespace kp = kestova::platform;
using kp::test::makeDevice;

namespace {

// An NV12 picture in two planes with their own pitches, each buffer ending right after its last
// sample, so that a read past the picture is a heap overflow the sanitizers report.
struct Nv12Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t lumaPitch = 0;
  std::uint32_t chromaPitch = 0;
  std::vector<std::uint8_t> luma;
  std::vector<std::uint8_t> chroma;

  Nv12Picture(std::uint32_t w, std::uint32_t h, std::uint32_t lumaExtra = 0,
              std::uint32_t chromaExtra = 0)
      : width(w),
        height(h),
        lumaPitch(w + lumaExtra),
        chromaPitch(w + chromaExtra),
        luma(std::size_t{lumaPitch} * (h - 1) + w, 0xA5),
        chroma(std::size_t{chromaPitch} * (h / 2 - 1) + w, 0xA5) {}

  std::uint8_t& y(std::uint32_t x, std::uint32_t row) {
    return luma[std::size_t{row} * lumaPitch + x];
  }
  // U and V of the 2x2 block with top-left pixel (2 bx, 2 by).
  std::uint8_t& u(std::uint32_t bx, std::uint32_t by) {
    return chroma[std::size_t{by} * chromaPitch + 2 * bx];
  }
  std::uint8_t& v(std::uint32_t bx, std::uint32_t by) {
    return chroma[std::size_t{by} * chromaPitch + 2 * bx + 1];
  }
  std::uint8_t y(std::uint32_t x, std::uint32_t row) const {
    return luma[std::size_t{row} * lumaPitch + x];
  }
  std::uint8_t u(std::uint32_t bx, std::uint32_t by) const {
    return chroma[std::size_t{by} * chromaPitch + 2 * bx];
  }
  std::uint8_t v(std::uint32_t bx, std::uint32_t by) const {
    return chroma[std::size_t{by} * chromaPitch + 2 * bx + 1];
  }

  kp::Nv12ConstImageView view() const {
    return {luma.data(), lumaPitch, chroma.data(), chromaPitch, width, height};
  }

  void fill(std::uint8_t yValue, std::uint8_t uValue, std::uint8_t vValue) {
    for (std::uint32_t row = 0; row < height; ++row) {
      for (std::uint32_t x = 0; x < width; ++x) {
        y(x, row) = yValue;
      }
    }
    for (std::uint32_t by = 0; by < height / 2; ++by) {
      for (std::uint32_t bx = 0; bx < width / 2; ++bx) {
        u(bx, by) = uValue;
        v(bx, by) = vValue;
      }
    }
  }

  // Every byte of the picture random, the padding between rows left alone.
  void fillRandom(std::uint32_t seed) {
    std::mt19937 random(seed);
    for (std::uint32_t row = 0; row < height; ++row) {
      for (std::uint32_t x = 0; x < width; ++x) {
        y(x, row) = static_cast<std::uint8_t>(random());
      }
    }
    for (std::uint32_t by = 0; by < height / 2; ++by) {
      for (std::uint32_t x = 0; x < width; ++x) {
        chroma[std::size_t{by} * chromaPitch + x] = static_cast<std::uint8_t>(random());
      }
    }
  }
};

using BgraPicture = kestova::testing::BgraTestPicture;

kp::Nv12ToBgraDesc descFor(std::uint32_t inW, std::uint32_t inH, std::uint32_t outW,
                           std::uint32_t outH, kp::PixelRect target,
                           kp::YcbcrMatrix matrix = kp::YcbcrMatrix::bt709,
                           kp::NominalRange range = kp::NominalRange::studio) {
  kp::Nv12ToBgraDesc desc;
  desc.inputWidth = inW;
  desc.inputHeight = inH;
  desc.outputWidth = outW;
  desc.outputHeight = outH;
  desc.target = target;
  desc.matrix = matrix;
  desc.range = range;
  return desc;
}

// The processor for a source shown whole in an output of the same size (1:1) or another size.
kp::Nv12ToBgraDesc wholeOutput(std::uint32_t inW, std::uint32_t inH, std::uint32_t outW,
                               std::uint32_t outH, kp::YcbcrMatrix matrix = kp::YcbcrMatrix::bt709,
                               kp::NominalRange range = kp::NominalRange::studio) {
  return descFor(inW, inH, outW, outH, {0, 0, outW, outH}, matrix, range);
}

std::unique_ptr<kp::Nv12ToBgraProcessor> makeProcessor(kp::GpuDevice& device,
                                                       const kp::Nv12ToBgraDesc& desc) {
  std::uint32_t result = 1;
  auto processor = device.createNv12ToBgraProcessor(desc, &result);
  EXPECT_EQ(result, kp::kGpuOk);
  EXPECT_TRUE(processor != nullptr);
  return processor;
}

struct ColourSpace {
  kp::YcbcrMatrix matrix;
  kp::NominalRange range;
  const char* name;
};
const ColourSpace kColourSpaces[] = {
    {kp::YcbcrMatrix::bt601, kp::NominalRange::studio, "BT.601 studio"},
    {kp::YcbcrMatrix::bt601, kp::NominalRange::full, "BT.601 full"},
    {kp::YcbcrMatrix::bt709, kp::NominalRange::studio, "BT.709 studio"},
    {kp::YcbcrMatrix::bt709, kp::NominalRange::full, "BT.709 full"},
};

// ---- The double-precision conversion the fixed-point one is held against ----------------------

struct Rgb {
  double r = 0;
  double g = 0;
  double b = 0;
};

struct Matrix {
  double kr;
  double kb;
  bool studio;
};

Matrix matrixOf(const ColourSpace& space) {
  const bool bt709 = space.matrix == kp::YcbcrMatrix::bt709;
  return {bt709 ? 0.2126 : 0.299, bt709 ? 0.0722 : 0.114, space.range == kp::NominalRange::studio};
}

// R'G'B' (0-255, unrounded, unclamped) of a Y'CbCr triple.
Rgb toRgb(const Matrix& m, double y, double u, double v) {
  const double kg = 1 - m.kr - m.kb;
  const double luma = m.studio ? (y - 16) * 255 / 219 : y;
  const double cb = (u - 128) * (m.studio ? 255.0 / 224 : 1.0);
  const double cr = (v - 128) * (m.studio ? 255.0 / 224 : 1.0);
  return {luma + 2 * (1 - m.kr) * cr,
          luma - 2 * (1 - m.kb) * m.kb / kg * cb - 2 * (1 - m.kr) * m.kr / kg * cr,
          luma + 2 * (1 - m.kb) * cb};
}

// Y'CbCr bytes of an R'G'B' colour (0-255).
void toYcbcr(const Matrix& m, double r, double g, double b, std::uint8_t& y, std::uint8_t& u,
             std::uint8_t& v) {
  const double luma = m.kr * r + (1 - m.kr - m.kb) * g + m.kb * b;
  const double cb = (b - luma) / (2 * (1 - m.kb));
  const double cr = (r - luma) / (2 * (1 - m.kr));
  const double yScale = m.studio ? 219.0 / 255 : 1.0;
  const double cScale = m.studio ? 224.0 / 255 : 1.0;
  auto toByte = [](double value) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
  };
  y = toByte((m.studio ? 16 : 0) + yScale * luma);
  u = toByte(128 + cScale * cb);
  v = toByte(128 + cScale * cr);
}

// Distance of a BGRA pixel from the clamped reference colour, the largest over the channels.
double distance(const std::uint8_t* pixel, const Rgb& reference) {
  auto clamp = [](double value) { return std::clamp(value, 0.0, 255.0); };
  return std::max({std::fabs(pixel[2] - clamp(reference.r)),
                   std::fabs(pixel[1] - clamp(reference.g)),
                   std::fabs(pixel[0] - clamp(reference.b))});
}

// Bilinear sample of a plane of `in` samples at the source position `s` (sample centres at
// integers), clamped at the edges.
double planeSampleAt(std::uint32_t in, double s, const std::function<double(std::uint32_t)>& at) {
  s = std::clamp(s, 0.0, double(in - 1));
  const auto first = static_cast<std::uint32_t>(std::floor(s));
  const std::uint32_t second = std::min(first + 1, in - 1);
  const double f = s - first;
  return at(first) * (1 - f) + at(second) * f;
}

// The reference colour of target pixel (x, y) of a source scaled to tw x th: the luma plane
// sampled at the pixel's centre, each chroma plane at the centre of the pixel's 2x2 block of the
// target (the source's chroma samples at the centres of their blocks), then converted. Reduced by
// exactly 2, the chroma samples lie at the target's pixel centres: each pixel takes its own.
Rgb scaledReference(const Nv12Picture& p, const Matrix& m, std::uint32_t tw, std::uint32_t th,
                    std::uint32_t x, std::uint32_t y) {
  // Luma: the centre x + 0.5 maps to (x + 0.5) in / out - 0.5 in sample units.
  const double lumaX = (x + 0.5) * p.width / tw - 0.5;
  const double lumaY = (y + 0.5) * p.height / th - 0.5;
  // Chroma: the block's centre 2 (x / 2) + 1 maps to half of it in the source, less half a sample.
  const bool perPixel = 2 * tw == p.width && 2 * th == p.height;
  const double blockX = perPixel ? x + 0.5 : 2.0 * (x / 2) + 1;
  const double blockY = perPixel ? y + 0.5 : 2.0 * (y / 2) + 1;
  const double chromaX = blockX * p.width / tw / 2 - 0.5;
  const double chromaY = blockY * p.height / th / 2 - 0.5;
  auto bilinear = [&](std::uint32_t inW, std::uint32_t inH, double sx, double sy, auto sample) {
    return planeSampleAt(inH, sy, [&](std::uint32_t row) {
      return planeSampleAt(inW, sx, [&](std::uint32_t column) { return sample(column, row); });
    });
  };
  const double luma = bilinear(p.width, p.height, lumaX, lumaY,
                               [&](std::uint32_t c, std::uint32_t r) { return double(p.y(c, r)); });
  const double u = bilinear(p.width / 2, p.height / 2, chromaX, chromaY,
                            [&](std::uint32_t c, std::uint32_t r) { return double(p.u(c, r)); });
  const double v = bilinear(p.width / 2, p.height / 2, chromaX, chromaY,
                            [&](std::uint32_t c, std::uint32_t r) { return double(p.v(c, r)); });
  return toRgb(m, luma, u, v);
}

// ---- Fit rectangle ------------------------------------------------------------------------------

TEST(Nv12ToBgraFit, TheSourceKeepsItsAspectRatioCentredInTheClientArea) {
  struct Case {
    const char* name;
    std::uint32_t sw, sh, cw, ch;
    kp::PixelRect expected;
  };
  const Case cases[] = {
      {"relatively wider client: pillarbox", 1920, 1080, 1920, 540, {480, 0, 1440, 540}},
      {"relatively taller client: letterbox", 1920, 1080, 960, 1080, {0, 270, 960, 810}},
      {"equal ratio, smaller", 1920, 1080, 1280, 720, {0, 0, 1280, 720}},
      {"equal ratio, same size", 1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
      {"4:3 source in 16:9", 1440, 1080, 1920, 1080, {240, 0, 1680, 1080}},
      {"a hair wider: pillarbox, margin truncated", 1920, 1080, 1921, 1080, {0, 0, 1920, 1080}},
      {"letterbox, size and margin truncated", 1920, 1080, 1000, 1000, {0, 219, 1000, 781}},
      {"odd margin, pillarbox", 1000, 1000, 1921, 1000, {460, 0, 1460, 1000}},
      {"extreme: a line in a tall client", 16384, 2, 1, 16384, {0, 8191, 1, 8192}},
      {"extreme: a column in a wide client", 2, 16384, 16384, 1, {8191, 0, 8192, 1}},
      {"one pixel client", 1920, 1080, 1, 1, {0, 0, 1, 1}},
      {"largest textures", 16384, 16382, 16383, 16384, {0, 1, 16383, 16382}},
      {"products beyond 32 bits", 100000, 70000, 90000, 80000, {0, 8500, 90000, 71500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kp::PixelRect got = kp::fitRectangle(c.sw, c.sh, c.cw, c.ch);
    EXPECT_EQ(got.left, c.expected.left);
    EXPECT_EQ(got.top, c.expected.top);
    EXPECT_EQ(got.right, c.expected.right);
    EXPECT_EQ(got.bottom, c.expected.bottom);
    EXPECT_GE(got.width(), 1u);
    EXPECT_GE(got.height(), 1u);
    EXPECT_LE(got.right, c.cw);
    EXPECT_LE(got.bottom, c.ch);
  }
  // A zero size fits nothing: the empty rectangle, which no processor accepts.
  EXPECT_EQ(kp::fitRectangle(0, 1080, 1920, 1080), kp::PixelRect{});
  EXPECT_EQ(kp::fitRectangle(1920, 1080, 1920, 0), kp::PixelRect{});
}

// ---- Colours ------------------------------------------------------------------------------------

TEST(Nv12ToBgraColour, ColourBarsOfEveryMatrixAndRangeAreWithinOneOfTheReference) {
  // 75 % bars: white, yellow, cyan, green, magenta, red, blue, black, each 16 pixels wide.
  const double bars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                             {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
  constexpr std::uint32_t kBar = 16;
  auto device = makeDevice();
  for (const ColourSpace& space : kColourSpaces) {
    SCOPED_TRACE(space.name);
    const Matrix m = matrixOf(space);
    Nv12Picture picture(8 * kBar, 4, 6, 2);
    std::uint8_t ycbcr[8][3];
    for (std::uint32_t bar = 0; bar < 8; ++bar) {
      toYcbcr(m, bars[bar][0], bars[bar][1], bars[bar][2], ycbcr[bar][0], ycbcr[bar][1],
              ycbcr[bar][2]);
      for (std::uint32_t row = 0; row < picture.height; ++row) {
        for (std::uint32_t x = bar * kBar; x < (bar + 1) * kBar; ++x) {
          picture.y(x, row) = ycbcr[bar][0];
          if (x % 2 == 0 && row % 2 == 0) {
            picture.u(x / 2, row / 2) = ycbcr[bar][1];
            picture.v(x / 2, row / 2) = ycbcr[bar][2];
          }
        }
      }
    }
    // Shown 1:1, and scaled (every pixel of a bar's middle is the bar's colour there too).
    for (const std::uint32_t outWidth : {8 * kBar, 8 * kBar * 3}) {
      auto processor = makeProcessor(*device, wholeOutput(picture.width, picture.height, outWidth,
                                                          4, space.matrix, space.range));
      for (const kp::ConverterPath path : kp::converterPathsOnThisCpu()) {
        SCOPED_TRACE(std::string(kp::converterPathName(path)) + " width " +
                     std::to_string(outWidth));
        BgraPicture out(outWidth, 4);
        ASSERT_EQ(processor->convert(picture.view(), out.mutableView(), path), kp::kGpuOk);
        const std::uint32_t scale = outWidth / picture.width;
        for (std::uint32_t bar = 0; bar < 8; ++bar) {
          const Rgb reference = toRgb(m, ycbcr[bar][0], ycbcr[bar][1], ycbcr[bar][2]);
          // The original bar colour is within the rounding of the Y'CbCr bytes.
          EXPECT_NEAR(reference.r, bars[bar][0], 1.5);
          EXPECT_NEAR(reference.g, bars[bar][1], 1.5);
          EXPECT_NEAR(reference.b, bars[bar][2], 1.5);
          for (std::uint32_t row = 0; row < 4; ++row) {
            for (std::uint32_t x = (bar * kBar + 2) * scale; x < ((bar + 1) * kBar - 2) * scale;
                 ++x) {
              ASSERT_LE(distance(out.pixel(x, row), reference), 1.0)
                  << "bar " << bar << " at " << x << "," << row;
              ASSERT_EQ(out.pixel(x, row)[3], 255);
            }
          }
        }
      }
    }
  }
}

TEST(Nv12ToBgraColour, EveryLumaValueAcrossTheChromaPlaneIsWithinOneOfTheReference) {
  // All 256 luma values with chroma every 5 steps (0 and 255, the studio limits 16, 235 and
  // 240 and the neutral 128 among them), out-of-range values that clamp included.
  std::vector<std::uint8_t> chromaValues;
  for (int c = 0; c <= 255; c += 5) {
    chromaValues.push_back(static_cast<std::uint8_t>(c));
  }
  chromaValues.push_back(16);
  chromaValues.push_back(128);
  const auto n = static_cast<std::uint32_t>(chromaValues.size());
  // Each 2x2 block carries one U, V pair and four luma values; 64 blocks cover the 256 values.
  Nv12Picture picture(2 * n * 64, 2 * n);
  for (std::uint32_t by = 0; by < n; ++by) {
    for (std::uint32_t bx = 0; bx < n * 64; ++bx) {
      picture.u(bx, by) = chromaValues[bx / 64];
      picture.v(bx, by) = chromaValues[by];
      for (std::uint32_t k = 0; k < 4; ++k) {
        picture.y(2 * bx + k % 2, 2 * by + k / 2) = static_cast<std::uint8_t>((bx % 64) * 4 + k);
      }
    }
  }
  auto device = makeDevice();
  for (const ColourSpace& space : kColourSpaces) {
    SCOPED_TRACE(space.name);
    const Matrix m = matrixOf(space);
    auto processor =
        makeProcessor(*device, wholeOutput(picture.width, picture.height, picture.width,
                                           picture.height, space.matrix, space.range));
    BgraPicture out(picture.width, picture.height);
    ASSERT_EQ(processor->convert(picture.view(), out.mutableView()), kp::kGpuOk);
    double worst = 0;
    for (std::uint32_t row = 0; row < picture.height; ++row) {
      for (std::uint32_t x = 0; x < picture.width; ++x) {
        const Rgb reference =
            toRgb(m, picture.y(x, row), picture.u(x / 2, row / 2), picture.v(x / 2, row / 2));
        worst = std::max(worst, distance(out.pixel(x, row), reference));
      }
    }
    EXPECT_LT(worst, 1.0);
  }
}

TEST(Nv12ToBgraColour, ProcessorsKeepTheMatrixAndRangeTheyWereGiven) {
  auto device = makeDevice();
  for (const ColourSpace& space : kColourSpaces) {
    SCOPED_TRACE(space.name);
    auto processor =
        makeProcessor(*device, wholeOutput(1920, 1080, 1920, 1080, space.matrix, space.range));
    EXPECT_EQ(processor->matrix(), space.matrix);
    EXPECT_EQ(processor->range(), space.range);
    EXPECT_EQ(processor->device(), device.get());
  }
  // Both video processors together take and give both formats.
  for (const kp::PixelFormat format : {kp::PixelFormat::nv12, kp::PixelFormat::bgra8}) {
    EXPECT_TRUE(device->videoProcessorFormatSupport(format).input);
    EXPECT_TRUE(device->videoProcessorFormatSupport(format).output);
  }
}

// ---- Scaling and the surround -------------------------------------------------------------------

TEST(Nv12ToBgraScale, FlatColoursStayExactUpAndDownAndAtOddSizes) {
  struct Colour {
    std::uint8_t y, u, v;
  };
  // Grey, a saturated colour, studio black, and values whose red clamps.
  const Colour colours[] = {{126, 128, 128}, {82, 90, 240}, {16, 128, 128}, {250, 20, 250}};
  struct Case {
    std::uint32_t inW, inH, outW, outH;
    kp::PixelRect target;
  };
  const Case cases[] = {
      {640, 360, 320, 180, {0, 0, 320, 180}},    // down by 2
      {640, 360, 641, 361, {0, 0, 641, 361}},    // up by a hair, odd sizes
      {64, 36, 301, 163, {3, 2, 298, 161}},      // up a long way, odd, off the corner
      {640, 360, 7, 5, {0, 0, 7, 5}},            // down a long way, odd
      {2, 2, 33, 17, {0, 0, 33, 17}},            // one block stretched
      {640, 360, 640, 180, {160, 0, 480, 180}},  // the pillarbox
      {640, 360, 640, 361, {0, 0, 640, 361}},    // one direction only
      {640, 360, 639, 360, {0, 0, 639, 360}},
  };
  auto device = makeDevice();
  for (const Colour& colour : colours) {
    // The colour as the 1:1 conversion gives it.
    Nv12Picture reference(2, 2);
    reference.fill(colour.y, colour.u, colour.v);
    auto oneToOne = makeProcessor(*device, wholeOutput(2, 2, 2, 2));
    BgraPicture expected(2, 2);
    ASSERT_EQ(oneToOne->convert(reference.view(), expected.mutableView()), kp::kGpuOk);
    for (const Case& c : cases) {
      auto processor = makeProcessor(*device, descFor(c.inW, c.inH, c.outW, c.outH, c.target));
      Nv12Picture picture(c.inW, c.inH, 3, 1);
      picture.fill(colour.y, colour.u, colour.v);
      for (const kp::ConverterPath path : kp::converterPathsOnThisCpu()) {
        SCOPED_TRACE(std::string(kp::converterPathName(path)) + " " + std::to_string(c.inW) + "x" +
                     std::to_string(c.inH) + " to " + std::to_string(c.target.width()) + "x" +
                     std::to_string(c.target.height()) + " colour " + std::to_string(colour.y) +
                     "/" + std::to_string(colour.u) + "/" + std::to_string(colour.v));
        BgraPicture out(c.outW, c.outH, 8);
        ASSERT_EQ(processor->convert(picture.view(), out.mutableView(), path), kp::kGpuOk);
        long wrong = 0;
        for (std::uint32_t row = c.target.top; row < c.target.bottom; ++row) {
          for (std::uint32_t x = c.target.left; x < c.target.right; ++x) {
            wrong += !std::equal(expected.pixel(0, 0), expected.pixel(0, 0) + 4, out.pixel(x, row));
          }
        }
        EXPECT_EQ(wrong, 0);
      }
    }
  }
}

TEST(Nv12ToBgraScale, FlatColoursStayExactAtTheSizesOfTheProgramsWindows) {
  // The route's picture sizes into the window sizes a person gives the Program Thru window (the
  // presenter fits the picture as below): a 3:1 reduction, odd sizes, and enlargements.
  struct Size {
    std::uint32_t width, height;
  };
  const Size sources[] = {{1920, 1080}, {1280, 720}, {3840, 2160}};
  const Size windows[] = {{640, 360},   {641, 361},   {960, 540},  {1280, 720},
                          {1919, 1079}, {1920, 1080}, {2560, 1440}};
  struct Colour {
    std::uint8_t y, u, v;
  };
  const Colour colours[] = {{52, 128, 128}, {82, 90, 240}};  // grey 40 and a saturated red
  auto device = makeDevice();
  for (const Colour& colour : colours) {
    Nv12Picture reference(2, 2);
    reference.fill(colour.y, colour.u, colour.v);
    auto oneToOne = makeProcessor(*device, wholeOutput(2, 2, 2, 2));
    BgraPicture expected(2, 2);
    ASSERT_EQ(oneToOne->convert(reference.view(), expected.mutableView()), kp::kGpuOk);
    for (const Size& source : sources) {
      Nv12Picture picture(source.width, source.height, 64, 64);
      picture.fill(colour.y, colour.u, colour.v);
      for (const Size& window : windows) {
        SCOPED_TRACE(std::to_string(source.width) + "x" + std::to_string(source.height) + " in " +
                     std::to_string(window.width) + "x" + std::to_string(window.height) +
                     " colour " + std::to_string(colour.y) + "/" + std::to_string(colour.u) + "/" +
                     std::to_string(colour.v));
        const kp::PixelRect target =
            kp::fitRectangle(source.width, source.height, window.width, window.height);
        auto processor = makeProcessor(
            *device, descFor(source.width, source.height, window.width, window.height, target));
        BgraPicture out(window.width, window.height, 8);
        ASSERT_EQ(processor->convert(picture.view(), out.mutableView()), kp::kGpuOk);
        long wrong = 0;
        for (std::uint32_t row = target.top; row < target.bottom; ++row) {
          for (std::uint32_t x = target.left; x < target.right; ++x) {
            wrong += !std::equal(expected.pixel(0, 0), expected.pixel(0, 0) + 4, out.pixel(x, row));
          }
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_TRUE(out.paddingUntouched());
      }
    }
  }
}

TEST(Nv12ToBgraScale, ScaledPicturesFollowTheBilinearReference) {
  // Random pictures, so a sample taken half a pixel off (edges not clamped, centres not aligned,
  // chroma sited wrongly or taken from the wrong row of a pair) is far from the reference. The
  // conversion rounds luma and chroma to bytes after interpolating them, which moves a colour by up
  // to about 2.3.
  struct Case {
    std::uint32_t inW, inH, tw, th;
  };
  const Case cases[] = {
      {64, 36, 32, 18},  // down by 2
      {64, 36, 96, 54},  // up by 3/2
      {64, 36, 41, 23},  // awkward ratios
      {20, 10, 97, 61},  // up a long way
      {64, 36, 64, 71},  // one direction only
      {64, 36, 127, 36},
  };
  auto device = makeDevice();
  for (const ColourSpace& space : kColourSpaces) {
    const Matrix m = matrixOf(space);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(space.name) + " " + std::to_string(c.inW) + "x" +
                   std::to_string(c.inH) + " to " + std::to_string(c.tw) + "x" +
                   std::to_string(c.th));
      Nv12Picture picture(c.inW, c.inH);
      picture.fillRandom(c.tw * 7 + c.th);
      // Chroma near neutral keeps the colours inside 0-255, where clamping hides nothing.
      for (std::uint8_t& value : picture.chroma) {
        value = static_cast<std::uint8_t>(128 + (value % 61) - 30);
      }
      for (std::uint8_t& value : picture.luma) {
        value = static_cast<std::uint8_t>(40 + value % 170);
      }
      auto processor =
          makeProcessor(*device, wholeOutput(c.inW, c.inH, c.tw, c.th, space.matrix, space.range));
      BgraPicture out(c.tw, c.th);
      ASSERT_EQ(processor->convert(picture.view(), out.mutableView()), kp::kGpuOk);
      double worst = 0;
      for (std::uint32_t y = 0; y < c.th; ++y) {
        for (std::uint32_t x = 0; x < c.tw; ++x) {
          worst = std::max(
              worst, distance(out.pixel(x, y), scaledReference(picture, m, c.tw, c.th, x, y)));
        }
      }
      EXPECT_LE(worst, 2.5);
    }
  }
}

TEST(Nv12ToBgraScale, EverythingAroundTheTargetIsOpaqueBlackAndPaddingIsLeftAlone) {
  struct Case {
    const char* name;
    std::uint32_t inW, inH, outW, outH;
    kp::PixelRect target;
  };
  const Case cases[] = {
      {"pillarbox", 1920, 1080, 1920, 540, kp::fitRectangle(1920, 1080, 1920, 540)},
      {"letterbox", 1920, 1080, 960, 1080, kp::fitRectangle(1920, 1080, 960, 1080)},
      {"1:1 in a larger output", 64, 32, 101, 51, {17, 9, 81, 41}},
      {"a single pixel", 64, 32, 9, 7, {4, 3, 5, 4}},
      {"the whole output", 64, 32, 64, 32, {0, 0, 64, 32}},
  };
  auto device = makeDevice();
  for (const Case& c : cases) {
    Nv12Picture picture(c.inW, c.inH, 5, 9);
    picture.fillRandom(c.outW);
    auto processor = makeProcessor(*device, descFor(c.inW, c.inH, c.outW, c.outH, c.target));
    for (const kp::ConverterPath path : kp::converterPathsOnThisCpu()) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(kp::converterPathName(path)));
      BgraPicture out(c.outW, c.outH, 12);
      ASSERT_EQ(processor->convert(picture.view(), out.mutableView(), path), kp::kGpuOk);
      long notBlack = 0;
      long notOpaque = 0;
      for (std::uint32_t y = 0; y < c.outH; ++y) {
        for (std::uint32_t x = 0; x < c.outW; ++x) {
          const std::uint8_t* p = out.pixel(x, y);
          const bool inside =
              x >= c.target.left && x < c.target.right && y >= c.target.top && y < c.target.bottom;
          notOpaque += p[3] != 255;
          notBlack += !inside && (p[0] != 0 || p[1] != 0 || p[2] != 0);
        }
      }
      EXPECT_EQ(notBlack, 0);
      EXPECT_EQ(notOpaque, 0);
      EXPECT_TRUE(out.paddingUntouched());
    }
  }
}

// ---- SIMD paths ---------------------------------------------------------------------------------

TEST(Nv12ToBgraPaths, SimdPathsWriteExactlyTheScalarBytes) {
  struct Case {
    std::uint32_t inW, inH, outW, outH;
    kp::PixelRect target;
    std::uint32_t lumaExtra, chromaExtra, outExtra;
  };
  const Case cases[] = {
      {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}, 0, 0, 0},
      {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}, 3, 5, 7},  // odd pitches everywhere
      {2, 2, 2, 2, {0, 0, 2, 2}, 0, 0, 0},                    // no full block at all
      {126, 4, 126, 4, {0, 0, 126, 4}, 1, 1, 1},  // blocks of 64, 32, 16, then single pixels
      {30, 6, 31, 6, {1, 0, 31, 6}, 0, 0, 0},     // 1:1 off the left edge
      {1920, 1080, 960, 540, {0, 0, 960, 540}, 0, 0, 0},      // down by 2
      {1920, 1080, 640, 360, {0, 0, 640, 360}, 3, 1, 4},      // down by 3: rows need no blend
      {96, 54, 31, 18, {0, 0, 31, 18}, 0, 0, 0},              // down by 3 one way, odd
      {1920, 1080, 1280, 720, {0, 0, 1280, 720}, 2, 6, 4},    // down by 3/2
      {1280, 720, 1920, 1080, {0, 0, 1920, 1080}, 0, 0, 0},   // up by 3/2
      {960, 540, 1920, 1080, {0, 0, 1920, 1080}, 0, 0, 0},    // up by 2
      {1000, 562, 1919, 1079, {0, 0, 1919, 1079}, 1, 3, 5},   // awkward ratios, odd sizes
      {1920, 1080, 1920, 540, {480, 0, 1440, 540}, 0, 0, 0},  // pillarbox
      {1920, 1080, 1920, 1081, {0, 0, 1920, 1081}, 0, 0, 0},  // one direction only
      {1920, 1080, 1917, 1080, {0, 0, 1917, 1080}, 0, 0, 0},
      {2, 2, 97, 33, {0, 0, 97, 33}, 0, 0, 0},    // one block a long way
      {1920, 1080, 3, 3, {0, 0, 3, 3}, 0, 0, 0},  // a long way down
      // Down by about 4 and by about 8, where the widest kernels' sample windows are just
      // wide enough for some blocks of outputs and too narrow for others.
      {1000, 562, 241, 135, {0, 0, 241, 135}, 0, 0, 0},
      {2000, 562, 241, 70, {0, 0, 241, 70}, 0, 0, 0},
  };
  auto device = makeDevice();
  for (const ColourSpace& space : kColourSpaces) {
    for (const Case& c : cases) {
      // The large cases once; the colour spaces differ only in constants.
      const bool main =
          space.matrix == kp::YcbcrMatrix::bt709 && space.range == kp::NominalRange::studio;
      if (!main && c.inW * c.inH > 100000) {
        continue;
      }
      auto processor = makeProcessor(
          *device, descFor(c.inW, c.inH, c.outW, c.outH, c.target, space.matrix, space.range));
      Nv12Picture picture(c.inW, c.inH, c.lumaExtra, c.chromaExtra);
      picture.fillRandom(c.inW + 7 * c.outW + 13 * static_cast<std::uint32_t>(space.matrix));
      BgraPicture scalar(c.outW, c.outH, c.outExtra);
      ASSERT_EQ(processor->convert(picture.view(), scalar.mutableView(), kp::ConverterPath::scalar),
                kp::kGpuOk);
      for (const kp::ConverterPath path : kp::converterPathsOnThisCpu()) {
        SCOPED_TRACE(std::string(space.name) + " " + std::string(kp::converterPathName(path)) +
                     " " + std::to_string(c.inW) + "x" + std::to_string(c.inH) + " to " +
                     std::to_string(c.target.width()) + "x" + std::to_string(c.target.height()));
        BgraPicture simd(c.outW, c.outH, c.outExtra);
        ASSERT_EQ(processor->convert(picture.view(), simd.mutableView(), path), kp::kGpuOk);
        EXPECT_TRUE(simd.bytes == scalar.bytes);
      }
      EXPECT_TRUE(scalar.paddingUntouched());
    }
  }
}

// ---- Refusals -----------------------------------------------------------------------------------

TEST(Nv12ToBgraRefusals, InvalidDescriptorsAreRefused) {
  const kp::Nv12ToBgraDesc good = wholeOutput(1920, 1080, 1920, 1080);
  auto with = [&](auto change) {
    kp::Nv12ToBgraDesc desc = good;
    change(desc);
    return desc;
  };
  using Desc = kp::Nv12ToBgraDesc;
  struct Case {
    const char* name;
    kp::Nv12ToBgraDesc desc;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"valid", good, kp::kGpuOk},
      {"smallest", wholeOutput(2, 2, 1, 1), kp::kGpuOk},
      {"largest", wholeOutput(16384, 16384, 16384, 16384), kp::kGpuOk},
      {"zero input width", with([](Desc& d) { d.inputWidth = 0; }), kp::kGpuInvalidArgument},
      {"zero input height", with([](Desc& d) { d.inputHeight = 0; }), kp::kGpuInvalidArgument},
      {"odd input width", with([](Desc& d) { d.inputWidth = 1919; }), kp::kGpuInvalidArgument},
      {"odd input height", with([](Desc& d) { d.inputHeight = 1079; }), kp::kGpuInvalidArgument},
      {"input too wide", with([](Desc& d) { d.inputWidth = 16386; }), kp::kGpuInvalidArgument},
      {"zero output width", with([](Desc& d) { d.outputWidth = 0; }), kp::kGpuInvalidArgument},
      {"zero output height", with([](Desc& d) { d.outputHeight = 0; }), kp::kGpuInvalidArgument},
      {"output too tall", with([](Desc& d) {
         d.outputHeight = 16385;
         d.target.bottom = 16385;
       }),
       kp::kGpuInvalidArgument},
      {"empty target", with([](Desc& d) {
         d.target = {5, 5, 5, 9};
       }),
       kp::kGpuInvalidArgument},
      {"flat target", with([](Desc& d) {
         d.target = {5, 5, 9, 5};
       }),
       kp::kGpuInvalidArgument},
      {"reversed target", with([](Desc& d) {
         d.target = {9, 5, 5, 9};
       }),
       kp::kGpuInvalidArgument},
      {"target past the right", with([](Desc& d) { d.target.right = 1921; }),
       kp::kGpuInvalidArgument},
      {"target past the bottom", with([](Desc& d) { d.target.bottom = 1081; }),
       kp::kGpuInvalidArgument},
      {"fit of a zero size", with([](Desc& d) { d.target = kp::fitRectangle(0, 1, 1920, 1080); }),
       kp::kGpuInvalidArgument},
      {"unknown matrix", with([](Desc& d) { d.matrix = static_cast<kp::YcbcrMatrix>(2); }),
       kp::kGpuInvalidArgument},
      {"unknown range", with([](Desc& d) { d.range = static_cast<kp::NominalRange>(0); }),
       kp::kGpuInvalidArgument},
      {"unknown range above", with([](Desc& d) { d.range = static_cast<kp::NominalRange>(3); }),
       kp::kGpuInvalidArgument},
  };
  auto device = makeDevice();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t result = 1;
    auto processor = device->createNv12ToBgraProcessor(c.desc, &result);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(processor != nullptr, c.expected == kp::kGpuOk);
    EXPECT_TRUE(device->createNv12ToBgraProcessor(c.desc) != nullptr || c.expected != kp::kGpuOk);
  }
}

TEST(Nv12ToBgraRefusals, ViewsThatDoNotFitAreRefusedAndNothingIsWritten) {
  auto device = makeDevice();
  auto processor = makeProcessor(*device, wholeOutput(64, 32, 96, 48));
  Nv12Picture picture(64, 32, 4, 4);
  picture.fillRandom(3);
  const kp::Nv12ConstImageView in = picture.view();
  BgraPicture out(96, 48, 4);
  const kp::BgraMutableImageView o = out.mutableView();
  auto inWith = [&](auto change) {
    kp::Nv12ConstImageView view = in;
    change(view);
    return view;
  };
  auto outWith = [&](auto change) {
    kp::BgraMutableImageView view = o;
    change(view);
    return view;
  };
  using In = kp::Nv12ConstImageView;
  using Out = kp::BgraMutableImageView;
  struct Case {
    const char* name;
    kp::Nv12ConstImageView input;
    kp::BgraMutableImageView output;
  };
  const Case cases[] = {
      {"no luma", inWith([](In& v) { v.luma = nullptr; }), o},
      {"no chroma", inWith([](In& v) { v.chroma = nullptr; }), o},
      {"input narrower", inWith([](In& v) { v.width = 62; }), o},
      {"input wider", inWith([](In& v) { v.width = 66; }), o},
      {"input shorter", inWith([](In& v) { v.height = 30; }), o},
      {"luma pitch below the width", inWith([](In& v) { v.lumaPitch = 63; }), o},
      {"chroma pitch below the width", inWith([](In& v) { v.chromaPitch = 63; }), o},
      {"no output", in, outWith([](Out& v) { v.data = nullptr; })},
      {"output narrower", in, outWith([](Out& v) { v.width = 95; })},
      {"output taller", in, outWith([](Out& v) { v.height = 49; })},
      {"output pitch below the width", in, outWith([](Out& v) { v.rowPitch = 96 * 4 - 1; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(processor->convert(c.input, c.output), kp::kGpuInvalidArgument);
    EXPECT_EQ(processor->convert(c.input, c.output, kp::ConverterPath::scalar),
              kp::kGpuInvalidArgument);
  }
  EXPECT_TRUE(std::all_of(out.bytes.begin(), out.bytes.end(),
                          [](std::uint8_t b) { return b == BgraPicture::kMarker; }));

  // A path that is no path, and paths this CPU lacks.
  EXPECT_EQ(processor->convert(in, o, static_cast<kp::ConverterPath>(9)), kp::kGpuInvalidArgument);
  const auto available = kp::converterPathsOnThisCpu();
  for (const kp::ConverterPath path :
       {kp::ConverterPath::sse2, kp::ConverterPath::avx2, kp::ConverterPath::avx512}) {
    if (std::find(available.begin(), available.end(), path) == available.end()) {
      EXPECT_EQ(processor->convert(in, o, path), kp::kGpuNotImplemented);
    }
  }
  EXPECT_TRUE(std::all_of(out.bytes.begin(), out.bytes.end(),
                          [](std::uint8_t b) { return b == BgraPicture::kMarker; }));
  EXPECT_EQ(processor->convert(in, o), kp::kGpuOk);
}

}  // namespace
