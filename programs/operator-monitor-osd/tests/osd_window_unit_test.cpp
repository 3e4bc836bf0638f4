// Where the panel goes and what it draws, without a display.
#include <gtest/gtest.h>

#include <string>

#include "kestova/operator_monitor_osd/osd_window.hpp"

namespace kestova::osd {
namespace {

// Exercises the panel's geometry, text layout, colours and blink phase as functions of plain
// values, so no window or font is needed. The placement tests start from the target built here,
// which is visible, with known geometry and a default origin of 100, 50, and vary its size or one
// flag at a time. The paint tests fill a `DisplayState`, pass their own text-measuring function
// and read back the positioned runs.
platform::TargetWindowState target(std::uint32_t width, std::uint32_t height, int x = 100,
                                   int y = 50) {
  platform::TargetWindowState state;
  state.exists = true;
  state.viewable = true;
  state.geometryKnown = true;
  state.originX = x;
  state.originY = y;
  state.clientWidth = width;
  state.clientHeight = height;
  return state;
}

TEST(OsdPlacement, SizeTable) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    Placement expected;
  };
  // The panel sits 12 pixels inside the target, so the origin 100, 50 gives 112, 62. Its size is
  // the client size less 24, at most 520 by 132, and it is shown from 300 by 116 up. For example
  // 324 - 24 = 300 is just enough, and 544 by 156 is the smallest target with the full panel.
  const Case cases[] = {
      {600, 200, {true, 112, 62, 520, 132}},
      {323, 200, {}},  // the panel would be 299 wide
      {324, 200, {true, 112, 62, 300, 132}},
      {600, 139, {}},  // 115 high
      {600, 140, {true, 112, 62, 520, 116}},
      {324, 140, {true, 112, 62, 300, 116}},
      {544, 156, {true, 112, 62, 520, 132}},
      {5000, 3000, {true, 112, 62, 520, 132}},
      {10, 10, {}},  // smaller than the insets: no wrap to a huge size
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    // The whole placement is compared, so a size that is refused must also leave position and size
    // at their defaults.
    EXPECT_EQ(computePlacement(true, target(c.width, c.height)), c.expected)
        << c.width << "x" << c.height;
  }
}

TEST(OsdPlacement, HiddenUnlessEnabledViewableAndNotMinimised) {
  EXPECT_FALSE(computePlacement(false, target(600, 200)).show);
  auto gone = target(600, 200);
  gone.exists = false;
  auto unmapped = target(600, 200);
  unmapped.viewable = false;
  auto minimised = target(600, 200);
  minimised.minimised = true;
  auto unknown = target(600, 200);
  unknown.geometryKnown = false;
  // Each of these states differs in one flag from a target that the size table shows as visible,
  // so that flag alone must hide the panel.
  for (const auto& state : {gone, unmapped, minimised, unknown}) {
    EXPECT_FALSE(computePlacement(true, state).show);
  }
  // Negative origins (a target partly off the left or top of the screen) are kept as they are.
  EXPECT_EQ(computePlacement(true, target(600, 200, -30, -40)),
            (Placement{true, -18, -28, 520, 132}));
}

TEST(OsdPaint, RemainColours) {
  struct Case {
    RemainColor color;
    std::uint8_t r, g, b;
  };
  // The last case makes the enum from the raw number 7 and expects orange's components for it.
  const Case cases[] = {{RemainColor::green, 0, 255, 80},
                        {RemainColor::orange, 255, 166, 0},
                        {RemainColor::red, 255, 64, 64},
                        {RemainColor::white, 255, 255, 255},
                        {static_cast<RemainColor>(7), 255, 166, 0}};
  for (const Case& c : cases) {
    const platform::Rgb rgb = remainRgb(c.color);
    EXPECT_EQ(rgb.red, c.r);
    EXPECT_EQ(rgb.green, c.g);
    EXPECT_EQ(rgb.blue, c.b);
  }
}

TEST(OsdPaint, LinesFollowEachOtherAtMeasuredWidths) {
  DisplayState state;
  state.remain = "00:01:30";
  state.duration = "00:05:00";
  state.startMode = "AUTO";
  state.endMode = "LOOP";
  state.remainColor = RemainColor::red;
  // Ten pixels per byte, a 14-pixel ascent.
  const auto measure = [](std::string_view text) { return static_cast<int>(text.size()) * 10; };
  const auto runs = layoutPanelText(state, true, 14, measure);
  // An assertion that stops the test, since the lines below index the runs. Blinking is on, but
  // neither flag is set, so there is no sixth run.
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[0].text, "REMAIN : ");
  EXPECT_EQ(runs[0].x, 10);
  EXPECT_EQ(runs[0].y, 8 + 14);
  EXPECT_EQ(runs[1].text, "00:01:30");
  // "REMAIN : " has 9 bytes, so it measures 90 and the next run starts at 10 + 90. The 8 bytes of
  // the time add 80 for the run after it.
  EXPECT_EQ(runs[1].x, 10 + 90);
  EXPECT_EQ(runs[1].colour.green, 64);
  EXPECT_EQ(runs[2].text, "  ( DUR : 00:05:00 )");
  EXPECT_EQ(runs[2].x, 10 + 90 + 80);
  EXPECT_EQ(runs[3].text, "START MODE : AUTO");
  EXPECT_EQ(runs[3].y, 39 + 14);
  EXPECT_EQ(runs[4].text, "ENDMODE : LOOP");
  EXPECT_EQ(runs[4].y, 70 + 14);
  for (const auto& run : runs) {
    EXPECT_EQ(run.font, kPanelFont);
  }
}

TEST(OsdPaint, FlagLine) {
  struct Case {
    bool ftb;
    bool dsk;
    bool blinkOn;
    const char* text;  // "" when no line is drawn
  };
  const Case cases[] = {
      {false, false, true, ""}, {true, false, true, "FTB"},   {false, true, true, "DSK"},
      {true, true, true, "FTB   DSK"}, {true, true, false, ""},
  };
  for (const Case& c : cases) {
    DisplayState state;
    state.ftbActive = c.ftb;
    state.dskActive = c.dsk;
    // The flag line starts at the left margin whatever the other runs measure, so a width of 0
    // will do.
    const auto runs = layoutPanelText(state, c.blinkOn, 14, [](std::string_view) { return 0; });
    // The panel has five runs without flags, so the flag line can only be the sixth.
    const std::string drawn = runs.size() == 6 ? runs[5].text : "";
    EXPECT_EQ(drawn, c.text) << c.ftb << c.dsk << c.blinkOn;
    if (runs.size() == 6) {
      EXPECT_EQ(runs[5].x, 10);
      EXPECT_EQ(runs[5].y, 101 + 14);
      EXPECT_EQ(runs[5].colour.red, 255);
      EXPECT_EQ(runs[5].colour.green, 48);
    }
  }
}

TEST(OsdPaint, BlinkPhaseAlternatesEvery500Ms) {
  EXPECT_TRUE(blinkPhaseOn(0));
  // The argument counts nanoseconds, and the even half-seconds are on: 499'999'999 is still in the
  // first, 500'000'000 opens the second.
  EXPECT_TRUE(blinkPhaseOn(499'999'999));
  EXPECT_FALSE(blinkPhaseOn(500'000'000));
  EXPECT_FALSE(blinkPhaseOn(999'999'999));
  EXPECT_TRUE(blinkPhaseOn(1'000'000'000));
}

}  // namespace
}  // namespace kestova::osd
