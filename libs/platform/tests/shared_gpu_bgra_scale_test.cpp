// The BGRA scaling processor (a BGRA picture into a window): flat colours exact at every size,
// scaled pictures on the bilinear reference, the black surround, SIMD paths that write exactly the
// scalar bytes, and refusals.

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
using kp::test::makeDevice;

namespace {

using BgraSource = kestova::testing::BgraTestPicture;

// Checks a processor that scales a BGRA picture into a target rectangle of an output picture. The
// tests describe sizes and target through bgraScaleDesc and create the processor with
// makeProcessor, except for refused descriptions, which go straight to the device. Views of the
// source and output pictures then go to convert. Results are held against flat colours, a
// double-precision bilinear sample, the source rows themselves or the output of the scalar path.
// In the refusal test the order matters: its marker check must run before the one convert that
// succeeds.
kp::BgraScaleDesc bgraScaleDesc(std::uint32_t inW, std::uint32_t inH, std::uint32_t outW,
                                std::uint32_t outH, kp::PixelRect target) {
  kp::BgraScaleDesc desc;
  desc.inputWidth = inW;
  desc.inputHeight = inH;
  desc.outputWidth = outW;
  desc.outputHeight = outH;
  desc.target = target;
  return desc;
}

// Uses EXPECT because gtest's fatal assertions need a function returning void. A refused
// description is therefore reported and the null pointer still returned, and the tests dereference
// it unchecked, so pass only descriptions the device accepts.
std::unique_ptr<kp::BgraScaleProcessor> makeProcessor(kp::GpuDevice& device,
                                                      const kp::BgraScaleDesc& desc) {
  std::uint32_t result = 1;
  auto processor = device.createBgraScaleProcessor(desc, &result);
  EXPECT_EQ(result, kp::kGpuOk);
  EXPECT_TRUE(processor != nullptr);
  return processor;
}

// Bilinear sample of one byte channel at the target pixel's centre, as the processor maps it.
double bilinearReference(const BgraSource& p, std::uint32_t tw, std::uint32_t th, std::uint32_t x,
                         std::uint32_t y, int channel) {
  // Maps output index i to two neighbouring source indices and the weight f of the second. From 64
  // to 96, i = 1 gives 1.5 * 64 / 96 - 0.5 = 0.5, so indices 0 and 1 with f = 0.5. At i = 0 the
  // position is about -0.17 and is clamped to 0. The input size must be at least 1, because in - 1
  // is unsigned.
  auto axis = [](std::uint32_t in, std::uint32_t out, std::uint32_t i, std::uint32_t& first,
                 std::uint32_t& second, double& f) {
    const double s = std::clamp((i + 0.5) * in / out - 0.5, 0.0, double(in - 1));
    first = static_cast<std::uint32_t>(std::floor(s));
    // At the last source pixel first + 1 would lie outside the picture; the minimum makes both
    // indices equal, and f is 0 there.
    second = std::min(first + 1, in - 1);
    f = s - first;
  };
  std::uint32_t x0, x1, y0, y1;
  double fx, fy;
  axis(p.width, tw, x, x0, x1, fx);
  axis(p.height, th, y, y0, y1, fy);
  auto at = [&](std::uint32_t px, std::uint32_t py) { return double(p.pixel(px, py)[channel]); };
  // Blends along x in both rows, then along y, without rounding in between, so a measured distance
  // includes all the rounding the processor does.
  return (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
         (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
}

TEST(BgraScale, FlatColoursStayExactAtEverySize) {
  struct Case {
    std::uint32_t inW, inH, outW, outH;
  };
  const Case cases[] = {
      {1920, 1080, 640, 360},
      {1920, 1080, 641, 361},
      {1920, 1080, 960, 540},
      {1920, 1080, 1919, 1079},
      {1920, 1080, 2560, 1440},
      {1280, 720, 640, 360},
      {1280, 720, 1920, 1080},
      {3840, 2160, 641, 361},
      {3, 5, 97, 33},
      {1919, 1079, 7, 5},
      {1, 1, 13, 9},
      {640, 360, 1, 1},
  };
  // Bytes in B, G, R, A order. The alpha of 7 shows that alpha is carried over from the source,
  // while the surround has alpha 255.
  const std::uint8_t colours[][4] = {{40, 40, 40, 255}, {0, 0, 191, 255}, {191, 191, 0, 7}};
  auto device = makeDevice();
  for (const Case& c : cases) {
    const kp::PixelRect target = kp::fitRectangle(c.inW, c.inH, c.outW, c.outH);
    auto processor = makeProcessor(*device, bgraScaleDesc(c.inW, c.inH, c.outW, c.outH, target));
    for (const auto& colour : colours) {
      BgraSource input(c.inW, c.inH, 20);
      input.fill(colour[0], colour[1], colour[2], colour[3]);
      for (const kp::ConverterPath path : kp::converterPathsOnThisCpu()) {
        SCOPED_TRACE(std::string(kp::converterPathName(path)) + " " + std::to_string(c.inW) + "x" +
                     std::to_string(c.inH) + " in " + std::to_string(c.outW) + "x" +
                     std::to_string(c.outH) + " colour " + std::to_string(colour[2]) + "/" +
                     std::to_string(colour[1]) + "/" + std::to_string(colour[0]));
        BgraSource out(c.outW, c.outH, 8);
        ASSERT_EQ(processor->convert(input.view(), out.mutableView(), path), kp::kGpuOk);
        // Counts wrong pixels and asserts once per picture; a broken 2560x1440 case would
        // otherwise report up to 3,686,400 failures.
        long wrong = 0;
        for (std::uint32_t y = 0; y < c.outH; ++y) {
          for (std::uint32_t x = 0; x < c.outW; ++x) {
            const bool inside =
                x >= target.left && x < target.right && y >= target.top && y < target.bottom;
            static constexpr std::uint8_t kBlack[4] = {0, 0, 0, 255};
            wrong += !std::equal(out.pixel(x, y), out.pixel(x, y) + 4, inside ? colour : kBlack);
          }
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_TRUE(out.paddingUntouched());
      }
    }
  }
}

TEST(BgraScale, ScaledPicturesFollowTheBilinearReference) {
  struct Case {
    std::uint32_t inW, inH, tw, th;
  };
  // Covers shrinking by 3, enlarging by 3/2, uneven ratios both ways, and the last two cases,
  // which stretch only vertically or only horizontally. The target fills the output, so there is
  // no surround to leave out of the comparison.
  const Case cases[] = {{96, 54, 32, 18}, {64, 36, 96, 54}, {64, 36, 41, 23},
                        {20, 10, 97, 61}, {64, 36, 64, 71}, {64, 36, 127, 36}};
  auto device = makeDevice();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.inW) + "x" + std::to_string(c.inH) + " to " +
                 std::to_string(c.tw) + "x" + std::to_string(c.th));
    BgraSource input(c.inW, c.inH);
    input.fillRandom(c.tw * 7 + c.th);
    auto processor =
        makeProcessor(*device, bgraScaleDesc(c.inW, c.inH, c.tw, c.th, {0, 0, c.tw, c.th}));
    BgraSource out(c.tw, c.th);
    ASSERT_EQ(processor->convert(input.view(), out.mutableView()), kp::kGpuOk);
    double worst = 0;
    for (std::uint32_t y = 0; y < c.th; ++y) {
      for (std::uint32_t x = 0; x < c.tw; ++x) {
        for (int channel = 0; channel < 4; ++channel) {
          worst = std::max(worst, std::fabs(out.pixel(x, y)[channel] -
                                            bilinearReference(input, c.tw, c.th, x, y, channel)));
        }
      }
    }
    // The weights are 14-bit fractions and the horizontal pass keeps 7 bits: within a step.
    EXPECT_LE(worst, 1.0);
  }
}

TEST(BgraScale, OneToOneCopiesAndSimdPathsWriteExactlyTheScalarBytes) {
  struct Case {
    std::uint32_t inW, inH, outW, outH;
    kp::PixelRect target;
  };
  // Right and bottom edges are exclusive: {17, 9, 81, 41} is 64x32, the input's own size. The last
  // target is 960 wide and leaves 480 black columns on either side.
  const Case cases[] = {
      {64, 32, 64, 32, {0, 0, 64, 32}},          // 1:1 copies
      {64, 32, 101, 51, {17, 9, 81, 41}},        // 1:1 inside a larger output
      {1920, 1080, 640, 360, {0, 0, 640, 360}},  // down by 3
      {1280, 720, 1919, 1079, {0, 0, 1919, 1079}},
      {33, 17, 2, 2, {0, 0, 2, 2}},
      {2, 2, 97, 33, {0, 0, 97, 33}},
      {1920, 1080, 1920, 540, {480, 0, 1440, 540}},
  };
  auto device = makeDevice();
  for (const Case& c : cases) {
    BgraSource input(c.inW, c.inH, 12);
    input.fillRandom(c.inW + c.outW);
    auto processor = makeProcessor(*device, bgraScaleDesc(c.inW, c.inH, c.outW, c.outH, c.target));
    BgraSource scalar(c.outW, c.outH, 4);
    ASSERT_EQ(processor->convert(input.view(), scalar.mutableView(), kp::ConverterPath::scalar),
              kp::kGpuOk);
    // Only an unscaled target has a known exact result, so here the scalar output is tied to the
    // source bytes, alpha included. For the other cases it serves purely as the reference for the
    // remaining paths.
    if (c.target.width() == c.inW && c.target.height() == c.inH) {
      for (std::uint32_t y = 0; y < c.inH; ++y) {
        EXPECT_TRUE(std::equal(input.pixel(0, y), input.pixel(0, y) + c.inW * 4,
                               scalar.pixel(c.target.left, c.target.top + y)));
      }
    }
    for (const kp::ConverterPath path : kp::converterPathsOnThisCpu()) {
      SCOPED_TRACE(std::string(kp::converterPathName(path)) + " " + std::to_string(c.inW) + "x" +
                   std::to_string(c.inH) + " to " + std::to_string(c.target.width()) + "x" +
                   std::to_string(c.target.height()));
      BgraSource simd(c.outW, c.outH, 4);
      ASSERT_EQ(processor->convert(input.view(), simd.mutableView(), path), kp::kGpuOk);
      // Compares the whole buffers, gaps between rows included, so both pictures need the same
      // size and extra pitch. Together with the padding check on the scalar picture, this covers
      // stray writes by every path.
      EXPECT_TRUE(simd.bytes == scalar.bytes);
    }
    EXPECT_TRUE(scalar.paddingUntouched());
  }
}

TEST(BgraScale, WhatDoesNotFitIsRefusedAndNothingIsWritten) {
  auto device = makeDevice();
  struct Case {
    const char* name;
    kp::BgraScaleDesc desc;
  };
  // Each entry breaks one rule: {3, 3, 3, 8} has equal left and right edges and so no width, and
  // {0, 0, 9, 8} ends one column beyond an output 8 wide.
  const Case refused[] = {
      {"zero input", bgraScaleDesc(0, 8, 8, 8, {0, 0, 8, 8})},
      {"input too large", bgraScaleDesc(kp::kMaxTextureDimension + 1, 8, 8, 8, {0, 0, 8, 8})},
      {"zero output", bgraScaleDesc(8, 8, 8, 0, {0, 0, 8, 8})},
      {"empty target", bgraScaleDesc(8, 8, 8, 8, {3, 3, 3, 8})},
      {"target outside", bgraScaleDesc(8, 8, 8, 8, {0, 0, 9, 8})},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    std::uint32_t result = 0;
    EXPECT_EQ(device->createBgraScaleProcessor(c.desc, &result), nullptr);
    EXPECT_EQ(result, kp::kGpuInvalidArgument);
  }
  auto processor = makeProcessor(*device, bgraScaleDesc(16, 8, 32, 16, {0, 0, 32, 16}));
  BgraSource input(16, 8);
  BgraSource out(32, 16, 4);
  const kp::BgraImageView in = input.view();
  const kp::BgraMutableImageView o = out.mutableView();
  // Changes a copy, so each call below differs from a valid one in a single field. The pitches
  // used, 63 and 127, are one byte short of 16 * 4 and 32 * 4.
  auto inWith = [&](auto change) {
    kp::BgraImageView v = in;
    change(v);
    return v;
  };
  auto outWith = [&](auto change) {
    kp::BgraMutableImageView v = o;
    change(v);
    return v;
  };
  using In = kp::BgraImageView;
  using Out = kp::BgraMutableImageView;
  EXPECT_EQ(processor->convert(inWith([](In& v) { v.data = nullptr; }), o),
            kp::kGpuInvalidArgument);
  EXPECT_EQ(processor->convert(inWith([](In& v) { v.width = 15; }), o), kp::kGpuInvalidArgument);
  EXPECT_EQ(processor->convert(inWith([](In& v) { v.rowPitch = 63; }), o), kp::kGpuInvalidArgument);
  EXPECT_EQ(processor->convert(in, outWith([](Out& v) { v.height = 17; })),
            kp::kGpuInvalidArgument);
  EXPECT_EQ(processor->convert(in, outWith([](Out& v) { v.rowPitch = 127; })),
            kp::kGpuInvalidArgument);
  EXPECT_EQ(processor->convert(in, o, static_cast<kp::ConverterPath>(9)), kp::kGpuInvalidArgument);
  // One check covers all the refused calls above, since they share this output. It looks at the
  // gaps between rows as well as the pixels.
  EXPECT_TRUE(std::all_of(out.bytes.begin(), out.bytes.end(),
                          [](std::uint8_t b) { return b == BgraSource::kMarker; }));
  // The unchanged views must succeed; this shows that the refusals came from the altered fields
  // and not from a bad base setup.
  EXPECT_EQ(processor->convert(in, o), kp::kGpuOk);
}

}  // namespace
