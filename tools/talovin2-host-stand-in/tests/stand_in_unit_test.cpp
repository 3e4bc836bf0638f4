// The stand-in's pure parts: the frame code on every road a picture takes, the pictures and the
// command line.
#include <gtest/gtest.h>

#include <cmath>

#include "frame_code.hpp"
#include "options.hpp"
#include "picture.hpp"

namespace kestova::host_stand_in {
namespace {

// A brightness plane in which row y starts at y * stride. The stride may be larger than the width,
// and the bytes between them are not part of the picture.
struct Luma {
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> plane;
};

// BT.709 limited range, as the capture's converter computes luma.
Luma lumaOf(const Canvas& canvas, std::size_t padding = 0) {
  Luma luma{canvas.width, canvas.height, static_cast<std::size_t>(canvas.width) + padding, {}};
  // The padding keeps the value 0, which the conversion below never gives, as its lowest result is
  // 16. A decoder that took the width for the stride would drift off the rows.
  luma.plane.assign(luma.stride * static_cast<std::size_t>(luma.height), 0);
  for (int y = 0; y < canvas.height; ++y) {
    for (int x = 0; x < canvas.width; ++x) {
      const std::uint8_t* p = canvas.pixels.data() + y * canvas.stride + x * 4;
      // Pixels are stored blue, green, red. Pure green gives 16 + 0.7152 * 219 = 172.6, stored as
      // 173.
      const double value = 16.0 + (0.2126 * p[2] + 0.7152 * p[1] + 0.0722 * p[0]) * 219.0 / 255.0;
      luma.plane[y * luma.stride + x] = static_cast<std::uint8_t>(std::lround(value));
    }
  }
  return luma;
}

// Nearest-neighbour scaling, as the runtime makes the Live route's 1280x720 picture.
Luma scaled(const Luma& source, int width, int height) {
  Luma out{width, height, static_cast<std::size_t>(width), {}};
  out.plane.resize(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    // The division rounds down, so the last row stays inside the source: from 1080 rows to 720,
    // row 719 reads row 1078. Going down from 1920 to 1280 columns, 0, 1, 2, 3 read 0, 1, 3, 4, so
    // every third source column is dropped and the code's blocks have to survive that.
    const int sy = static_cast<int>(static_cast<long long>(y) * source.height / height);
    for (int x = 0; x < width; ++x) {
      const int sx = static_cast<int>(static_cast<long long>(x) * source.width / width);
      // Reads with the source's stride but writes packed rows, so padding is not carried over.
      out.plane[y * width + x] = source.plane[sy * source.stride + sx];
    }
  }
  return out;
}

// Passes the stride along with the width, so padded and packed planes go through the same check.
std::optional<std::uint32_t> decode(const Luma& luma) {
  return decodeFrameNumberLuma(luma.plane.data(), luma.width, luma.height, luma.stride);
}

// No bits set, all bits set, both outermost bits, and a mix of the two values. Zero matters most:
// it must come back as the number 0 and not as "no number".
const std::uint32_t kNumbers[] = {0, 1, 41, 0x80000001u, 0xA5A5A5A5u, 0xFFFFFFFFu};

TEST(FrameCode, SurvivesTheCaptureAndTheLiveRoute) {
  Canvas canvas;
  canvas.resize(1920, 1080);
  for (const std::uint32_t number : kNumbers) {
    // The same canvas is used for each number, so a drawing must fully replace the code that the
    // previous one left.
    drawPattern(canvas, number);
    const Luma captured = lumaOf(canvas, 64);  // NV12 rows are padded
    // An empty result does not equal any number, so a failed decode fails here as well.
    EXPECT_EQ(decode(captured), number) << number;
    EXPECT_EQ(decode(scaled(captured, 1280, 720)), number) << number;
  }
}

TEST(FrameCode, ReadsBackFromPicturesOfOtherSizes) {
  const std::pair<int, int> sizes[] = {{1280, 720}, {1904, 1041}, {1920, 1081}, {640, 360}};
  for (const auto& [width, height] : sizes) {
    for (const std::uint32_t number : kNumbers) {
      // Seven extra bytes give each row an odd stride, so nothing may rely on aligned or packed
      // rows.
      Luma luma{width, height, static_cast<std::size_t>(width) + 7, {}};
      // The mid-grey ground is neither dark nor light, so the encoder has to write the blocks of
      // both kinds itself.
      luma.plane.assign(luma.stride * height, 128);
      encodeFrameNumberLuma(luma.plane.data(), width, height, luma.stride, number);
      EXPECT_EQ(decode(luma), number) << width << "x" << height << " " << number;
      // A window of this size captured and scaled to the canonical 1920x1080.
      EXPECT_EQ(decode(scaled(luma, 1920, 1080)), number) << width << "x" << height;
    }
  }
}

TEST(FrameCode, PlainPicturesCarryNoNumber) {
  // An all-dark picture must not pass for the number 0, nor an all-light one for 0xFFFFFFFF. The
  // values 0 and 255 lie outside the limited range and must be refused just the same.
  const std::uint8_t fills[] = {16, 235, 128, 0, 255};
  for (const std::uint8_t fill : fills) {
    Luma luma{1920, 1080, 1920, std::vector<std::uint8_t>(1920 * 1080, fill)};
    EXPECT_EQ(decode(luma), std::nullopt) << int(fill);
  }
  // A picture too small to hold the blocks.
  Luma tiny{64, 36, 64, std::vector<std::uint8_t>(64 * 36, 16)};
  EXPECT_EQ(decode(tiny), std::nullopt);
}

TEST(Pictures, SolidIsUniformAndFlashIsClipped) {
  Canvas canvas;
  canvas.resize(64, 32);
  drawSolid(canvas, {10, 20, 30});
  // The colour is given as red, green, blue but stored blue first, so 10, 20, 30 is found as 30,
  // 20, 10. The fourth byte is left unchecked.
  for (std::size_t i = 0; i < canvas.pixels.size(); i += 4) {
    ASSERT_EQ(canvas.pixels[i], 30);
    ASSERT_EQ(canvas.pixels[i + 1], 20);
    ASSERT_EQ(canvas.pixels[i + 2], 10);
  }
  // Of the 16x16 area only columns 60 to 63 and rows 30 to 31 lie on the 64x32 canvas. Unclipped,
  // it would run into the following rows and past the end of the buffer.
  drawFlash(canvas, {60, 30, 16, 16});  // reaches past the right and bottom edges
  // The last pixel is flashed, while the one in the row just above the area and the one in the
  // column just left of it keep the solid colour's blue, 30.
  EXPECT_EQ(canvas.pixels[31 * canvas.stride + 63 * 4], 255);
  EXPECT_EQ(canvas.pixels[29 * canvas.stride + 63 * 4], 30);
  EXPECT_EQ(canvas.pixels[31 * canvas.stride + 59 * 4], 30);
}

TEST(Pictures, PatternMovesFromFrameToFrame) {
  Canvas a;
  Canvas b;
  a.resize(1920, 1080);
  b.resize(1920, 1080);
  drawPattern(a, 7);
  drawPattern(b, 8);
  // Same frame code layout but other bars: every frame is a change for a capture on damage.
  EXPECT_NE(a.pixels, b.pixels);
  // The frame code alone would make the two pictures differ, so one row through the bars is
  // compared separately.
  const std::size_t barRow = 500 * a.stride;
  EXPECT_NE(std::vector<std::uint8_t>(a.pixels.begin() + barRow, a.pixels.begin() + barRow + a.stride),
            std::vector<std::uint8_t>(b.pixels.begin() + barRow, b.pixels.begin() + barRow + b.stride));
  // The default marker corner stays dark, so a flash there is the only bright thing.
  EXPECT_LT(a.pixels[0], 64);
  EXPECT_LT(a.pixels[15 * a.stride + 15 * 4], 64);
}

TEST(Options, DefaultsAreTheFullscreenWindowAt24PerSecond) {
  // With no role named, the window role is taken.
  const ParseResult parsed = parseOptions({});
  ASSERT_EQ(parsed.error, "");
  EXPECT_TRUE(parsed.options.windowRole);
  const WindowRoleOptions& w = parsed.options.window;
  EXPECT_EQ(w.title, "TALOVIN2 Fullscreen");
  EXPECT_EQ(w.width, 1920);
  EXPECT_EQ(w.height, 1080);
  EXPECT_EQ(w.x, 0);
  EXPECT_EQ(w.y, 0);
  EXPECT_EQ(w.rateNumerator, 24u);
  EXPECT_EQ(w.rateDenominator, 1u);
  EXPECT_EQ(w.picture, WindowRoleOptions::Picture::pattern);
}

TEST(Options, ReadsEveryWindowOption) {
  const ParseResult parsed = parseOptions(
      {"--window", "--display", ":7", "--title", "T\xFF", "--size", "1904x1041", "--position",
       "-5,12", "--hidden", "--rate", "60000/1001", "--solid", "1,2,3", "--flash", "0,0,16,16",
       "--flash-at", "2.5,1", "--flash-ms", "250", "--destroy-at", "9", "--resize-at",
       "3:1280x720", "--unmap-at", "4", "--map-at", "5", "--second-window", "TALOVIN2 2",
       "--transient-child", "--log", "/tmp/f.log", "--schedule-from", "/tmp/go"});
  ASSERT_EQ(parsed.error, "");
  const WindowRoleOptions& w = parsed.options.window;
  EXPECT_EQ(w.display, ":7");
  // The byte is kept as it was given, although it is not valid UTF-8; repairing titles is not the
  // parser's work.
  EXPECT_EQ(w.title, "T\xFF");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1904, 1041));
  EXPECT_EQ(std::make_pair(w.x, w.y), std::make_pair(-5, 12));
  EXPECT_TRUE(w.hidden);
  // The rate stays a fraction, since 60000/1001 has no exact decimal value.
  EXPECT_EQ(w.rateNumerator, 60000u);
  EXPECT_EQ(w.rateDenominator, 1001u);
  EXPECT_EQ(w.picture, WindowRoleOptions::Picture::solid);
  EXPECT_EQ(w.solid, (Colour{1, 2, 3}));
  EXPECT_EQ(w.flashArea, (Area{0, 0, 16, 16}));
  // Given as 2.5,1 and stored in rising order, in nanoseconds.
  EXPECT_EQ(parsed.options.schedule.flashAtNs, (std::vector<std::int64_t>{1'000'000'000, 2'500'000'000}));
  EXPECT_EQ(parsed.options.schedule.flashDurationNs, 250'000'000);
  using Kind = WindowAction::Kind;
  // The options came as destroy, resize, unmap, map; the actions are ordered by time, not by their
  // place on the command line. Only a resize carries a size, the others hold zeros.
  EXPECT_EQ(w.actions, (std::vector<WindowAction>{{Kind::resize, 3'000'000'000, 1280, 720},
                                                  {Kind::unmap, 4'000'000'000, 0, 0},
                                                  {Kind::map, 5'000'000'000, 0, 0},
                                                  {Kind::destroy, 9'000'000'000, 0, 0}}));
  EXPECT_EQ(w.secondTitle, "TALOVIN2 2");
  EXPECT_TRUE(w.transientChild);
  EXPECT_EQ(w.logPath, "/tmp/f.log");
  EXPECT_EQ(parsed.options.schedule.fromPath, "/tmp/go");
}

TEST(Options, RefusesValuesThatWouldWrapOrMeanNothing) {
  // Each entry must be refused by itself. 4294967296 is 2^32, which would become 0 in 32 bits.
  // Others have a part too many or too few, a number that is not finite, or a missing value, and a
  // flash area and its time are accepted only together.
  const std::vector<std::vector<std::string>> bad = {
      {"--size", "0x1080"},
      {"--size", "1920x"},
      {"--size", "4294967296x1080"},  // no silent 32-bit wrap
      {"--size", "40000x1080"},       // X geometry is 16-bit
      {"--size", "-1920x1080"},
      {"--position", "1,2,3"},
      {"--rate", "0"},
      {"--rate", "24/0"},
      {"--rate", "-24"},
      {"--rate", "24/1/1"},
      {"--rate", "1000"},
      {"--solid", "256,0,0"},
      {"--solid", "1,2"},
      {"--flash", "0,0,0,16"},
      {"--flash", "0,0,16,16"},  // without --flash-at
      {"--flash-at", "1"},       // without --flash
      {"--flash", "0,0,16,16", "--flash-at", "nan"},
      {"--flash", "0,0,16,16", "--flash-at", "-1"},
      {"--flash-ms", "0"},
      {"--resize-at", "1"},
      {"--resize-at", "x:1280x720"},
      {"--unmap-at", "inf"},
      {"--destroy-at", ""},
      {"--schedule-from", ""},
      {"--title"},
      {"--bogus", "1"},
      {"stray"},
  };
  for (const auto& arguments : bad) {
    // The joined arguments name the failing entry in the output, and the loop goes on to test the
    // rest.
    std::string shown;
    for (const auto& a : arguments) {
      shown += a + " ";
    }
    EXPECT_NE(parseOptions(arguments).error, "") << shown;
  }
}

TEST(Options, HelpNamesEveryOption) {
  const std::string usage = usageText();
  // Kept by hand: a new option has to be added here for its help text to be checked.
  for (const char* name :
       {"--window", "--display", "--title", "--size", "--position", "--hidden", "--rate",
        "--solid", "--still", "--flash", "--flash-at", "--flash-ms", "--resize-at", "--unmap-at",
        "--map-at", "--destroy-at", "--schedule-from", "--second-window", "--transient-child",
        "--log", "--help"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
  EXPECT_TRUE(parseOptions({"--help"}).options.help);
}

}  // namespace
}  // namespace kestova::host_stand_in
