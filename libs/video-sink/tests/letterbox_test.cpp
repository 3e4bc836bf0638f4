/*
 * Runs letterbox() over a table of picture, pixel shape and window sizes and compares the exact
 * rectangle, rounding included. Any non-empty result must also end inside the window.
 */
#include "kestova/video_sink/letterbox.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace kestova::video_sink {
namespace {

TEST(Letterbox, PictureFitsTheWindowWithItsShapeKept) {
  struct Case {
    const char* what;
    std::uint32_t width, height, parN, parD, windowWidth, windowHeight;
    Rect expected;
  };
  // Sizes and offsets round down. For 1920x1080 in 800x300, the full height gives a width of 300 *
  // 16 / 9 = 533 and x = (800 - 533) / 2 = 133. For 720x576 with 16:11 pixels, the full width
  // gives a height of 1024 * 576 * 11 / (720 * 16) = 563 and y = 6.
  const Case cases[] = {
      {"same shape fills the window", 1920, 1080, 1, 1, 640, 360, {0, 0, 640, 360}},
      {"wide picture in a 4:3 window: bars above and below", 1920, 1080, 1, 1, 640, 480,
       {0, 60, 640, 360}},
      {"wide window: bars left and right", 1920, 1080, 1, 1, 800, 300, {133, 0, 533, 300}},
      {"smaller picture is enlarged, never shown at its own size", 320, 180, 1, 1, 1280, 720,
       {0, 0, 1280, 720}},
      {"anamorphic 720x576 with 16:11 pixels is wider than 16:9", 720, 576, 16, 11, 1024, 576,
       {0, 6, 1024, 563}},
      {"zero pixel shape counts as square", 1920, 1080, 0, 1, 640, 480, {0, 60, 640, 360}},
      {"extreme strip keeps at least one row", 32767, 1, 1, 1, 100, 100, {0, 49, 100, 1}},
      {"empty picture", 0, 1080, 1, 1, 640, 360, {}},
      {"empty window", 1920, 1080, 1, 1, 0, 360, {}},
      {"largest terms do not overflow", 4294967295u, 4294967295u, 4294967295u, 1, 640, 360,
       {0, 179, 640, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Rect rect = letterbox(c.width, c.height, c.parN, c.parD, c.windowWidth, c.windowHeight);
    EXPECT_EQ(rect.x, c.expected.x);
    EXPECT_EQ(rect.y, c.expected.y);
    EXPECT_EQ(rect.width, c.expected.width);
    EXPECT_EQ(rect.height, c.expected.height);
    if (rect.width != 0) {
      EXPECT_LE(rect.x + rect.width, c.windowWidth);
      EXPECT_LE(rect.y + rect.height, c.windowHeight);
    }
  }
}

}  // namespace
}  // namespace kestova::video_sink
