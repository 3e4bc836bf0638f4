// The video sink's drawing of a route picture into its window, at the window sizes a person meets:
// a picture of colour bars over grey patches keeps every colour (within 2 of its unscaled
// conversion) and every edge (within a pixel) whatever the source and window sizes, up and down,
// even and odd, in both formats; nothing is written outside the window's rows.

#include "kestova/video_sink/window_picture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace kestova::video_sink {
namespace {

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
  bool neutral() const { return r == g && g == b; }
};

// The top half: the eight 75 % colour bars; the bottom half: greys.
constexpr std::array<Rgb, 8> kBars = {{{191, 191, 191},
                                       {191, 191, 0},
                                       {0, 191, 191},
                                       {0, 191, 0},
                                       {191, 0, 191},
                                       {191, 0, 0},
                                       {0, 0, 191},
                                       {0, 0, 0}}};
constexpr std::array<Rgb, 4> kGreys = {
    {{16, 16, 16}, {40, 40, 40}, {128, 128, 128}, {235, 235, 235}}};

// BT.709 studio-range bytes of a colour.
void toYcbcr(const Rgb& c, std::uint8_t& y, std::uint8_t& u, std::uint8_t& v) {
  const double kr = 0.2126;
  const double kb = 0.0722;
  const double luma = kr * c.r + (1 - kr - kb) * c.g + kb * c.b;
  auto byte = [](double value) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
  };
  y = byte(16 + 219.0 / 255 * luma);
  u = byte(128 + 224.0 / 255 * (c.b - luma) / (2 * (1 - kb)));
  v = byte(128 + 224.0 / 255 * (c.r - luma) / (2 * (1 - kr)));
}

// A route picture of bars over greys, rows `padding` bytes longer than the picture.
struct SourcePicture {
  PictureFormat format;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t stride;
  std::vector<std::uint8_t> planes[2];

  SourcePicture(PictureFormat f, std::uint32_t w, std::uint32_t h, std::uint32_t padding)
      : format(f), width(w), height(h), stride((f == PictureFormat::bgra ? w * 4 : w) + padding) {
    if (format == PictureFormat::bgra) {
      planes[0].assign(std::size_t{stride} * h, 0xEE);
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          const Rgb c = colourAt(x, y);
          std::uint8_t* p = &planes[0][std::size_t{y} * stride + std::size_t{x} * 4];
          p[0] = static_cast<std::uint8_t>(c.b);
          p[1] = static_cast<std::uint8_t>(c.g);
          p[2] = static_cast<std::uint8_t>(c.r);
          p[3] = 255;
        }
      }
      return;
    }
    planes[0].assign(std::size_t{stride} * h, 0xEE);
    planes[1].assign(std::size_t{stride} * (h / 2), 0xEE);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t luma, u, v;
        toYcbcr(colourAt(x, y), luma, u, v);
        planes[0][std::size_t{y} * stride + x] = luma;
        if (x % 2 == 0 && y % 2 == 0) {
          planes[1][std::size_t{y / 2} * stride + x] = u;
          planes[1][std::size_t{y / 2} * stride + x + 1] = v;
        }
      }
    }
  }

  // Bars are width / 8 wide, greys width / 4; the bands meet at height / 2 (all even).
  std::uint32_t barWidth() const { return width / 8; }
  std::uint32_t greyWidth() const { return width / 4; }
  Rgb colourAt(std::uint32_t x, std::uint32_t y) const {
    return y < height / 2 ? kBars[x / barWidth()] : kGreys[x / greyWidth()];
  }

  PicturePlanes view() const {
    PicturePlanes p;
    p.data[0] = planes[0].data();
    p.stride[0] = stride;
    if (format == PictureFormat::nv12) {
      p.data[1] = planes[1].data();
      p.stride[1] = stride;
    }
    return p;
  }
  PictureLayout layout() const {
    PictureLayout l;
    l.format = format;
    l.width = width;
    l.height = height;
    return l;
  }
};

// A window-sized picture whose rows are 12 bytes longer, with a marker in the padding.
struct WindowBuffer {
  static constexpr std::uint8_t kMarker = 0x5A;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t pitch;
  std::vector<std::uint8_t> bytes;

  WindowBuffer(std::uint32_t w, std::uint32_t h)
      : width(w),
        height(h),
        pitch(w * 4 + 12),
        bytes(std::size_t{pitch} * (h - 1) + std::size_t{w} * 4, kMarker) {}
  platform::BgraMutableImageView view() { return {bytes.data(), width, height, pitch}; }
  Rgb at(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = &bytes[std::size_t{y} * pitch + std::size_t{x} * 4];
    return {p[2], p[1], p[0]};
  }
  bool paddingUntouched() const {
    for (std::uint32_t y = 0; y + 1 < height; ++y) {
      for (std::uint32_t x = width * 4; x < pitch; ++x) {
        if (bytes[std::size_t{y} * pitch + x] != kMarker) return false;
      }
    }
    return true;
  }
};

int distance(const Rgb& a, const Rgb& b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// The colour of every bar and grey as the unscaled conversion shows it.
struct References {
  std::array<Rgb, 8> bars;
  std::array<Rgb, 4> greys;
};

References unscaledReferences(const SourcePicture& source) {
  WindowPicture oneToOne;
  EXPECT_TRUE(oneToOne.configure(source.layout(), source.width, source.height));
  WindowBuffer window(source.width, source.height);
  EXPECT_TRUE(oneToOne.draw(source.view(), window.view()));
  References r;
  for (std::uint32_t i = 0; i < 8; ++i) {
    r.bars[i] = window.at(i * source.barWidth() + source.barWidth() / 2, source.height / 4);
    // The studio-range bytes themselves round: the unscaled colour is the bar's within 1.5.
    EXPECT_LE(distance(r.bars[i], kBars[i]), 2) << "bar " << i;
  }
  for (std::uint32_t i = 0; i < 4; ++i) {
    r.greys[i] = window.at(i * source.greyWidth() + source.greyWidth() / 2, source.height * 3 / 4);
    EXPECT_LE(distance(r.greys[i], kGreys[i]), 2) << "grey " << i;
  }
  return r;
}

// How far a target pixel must lie from the ideal place of an edge to show one side's colour, in
// target pixels times the source size `in`: one pixel ("an edge moves by at most one pixel").
// NV12 carries colour in 2x2 blocks, sampled between the pixels of each block: across an edge
// where the colour itself changes, a block of the window whose centre lies within one source
// pixel of the edge shows blended colour, so there the margin is that source pixel when it is
// wider than a window pixel (an enlargement).
std::int64_t marginTimesIn(PictureFormat format, bool lumaOnly, std::uint32_t in,
                           std::uint32_t out) {
  if (format == PictureFormat::bgra || lumaOnly) return in;
  return std::max<std::int64_t>(in, out);
}

// Checks the window picture against the source: black outside the placement; inside, every pixel
// far enough from every edge shows the unscaled colour of the area its centre maps to, within 2.
// Returns the number of wrong pixels (and reports the first few).
long checkWindow(const SourcePicture& source, const References& refs, const Rect& rect,
                 const WindowBuffer& window) {
  long wrong = 0;
  auto report = [&](std::uint32_t x, std::uint32_t y, const Rgb& got, const Rgb& want) {
    if (++wrong <= 5) {
      ADD_FAILURE() << "pixel " << x << "," << y << " is " << got.r << "/" << got.g << "/" << got.b
                    << ", expected " << want.r << "/" << want.g << "/" << want.b;
    }
  };
  const std::int64_t sw = source.width;
  const std::int64_t sh = source.height;
  const std::int64_t tw = rect.width;
  const std::int64_t th = rect.height;
  const std::int64_t bandEdge = sh / 2;  // source row where the greys start
  for (std::uint32_t y = 0; y < window.height; ++y) {
    // Rows near the band edge all, the others every fifth (the picture is the same down a band).
    const bool inside_y = y >= rect.y && y < rect.y + rect.height;
    const std::int64_t ry = std::int64_t{y} - rect.y;
    const bool nearBandEdge = std::abs(ry * sh - bandEdge * th) <= 8 * sh;
    if (inside_y && !nearBandEdge && y % 5 != 0) continue;
    for (std::uint32_t x = 0; x < window.width; ++x) {
      const Rgb got = window.at(x, y);
      if (!inside_y || x < rect.x || x >= rect.x + rect.width) {
        if (distance(got, {0, 0, 0}) != 0) report(x, y, got, {0, 0, 0});
        continue;
      }
      const std::int64_t rx = std::int64_t{x} - rect.x;
      // The source area of the pixel's centre: (r + 0.5) s / t, compared in integers.
      const std::int64_t sx2 = (2 * rx + 1) * sw;  // twice the source x, times tw
      const std::int64_t sy2 = (2 * ry + 1) * sh;
      const bool top = sy2 < 2 * bandEdge * th;
      const std::int64_t areaWidth = top ? source.barWidth() : source.greyWidth();
      const std::int64_t area = std::min<std::int64_t>(sx2 / (2 * tw) / areaWidth, top ? 7 : 3);
      const Rgb want = top ? refs.bars[area] : refs.greys[area];
      const Rgb nominal = top ? kBars[area] : kGreys[area];
      // Far enough from the vertical edges of the area (the picture's own sides are no edges).
      auto farFrom = [&](std::int64_t edge, bool lumaOnly, std::int64_t r, std::int64_t s,
                         std::int64_t t) {
        // Pixel [r, r + 1] against the ideal edge e = edge t / s: r + 1 <= e - m or r >= e + m.
        const std::int64_t m = marginTimesIn(source.format, lumaOnly, static_cast<std::uint32_t>(s),
                                             static_cast<std::uint32_t>(t));
        return (r + 1) * s <= edge * t - m || r * s >= edge * t + m;
      };
      bool far = true;
      if (area > 0) {
        const Rgb left = top ? kBars[area - 1] : kGreys[area - 1];
        far = far && farFrom(area * areaWidth, left.neutral() && nominal.neutral(), rx, sw, tw);
      }
      if (area < (top ? 7 : 3)) {
        const Rgb right = top ? kBars[area + 1] : kGreys[area + 1];
        far = far &&
              farFrom((area + 1) * areaWidth, right.neutral() && nominal.neutral(), rx, sw, tw);
      }
      // The band edge: only luma changes across it when every bar and grey that the pixel's
      // chroma block may take colour from (up to two window pixels and a source pixel either
      // side) is grey.
      bool neutralAcross = true;
      const std::int64_t reach = 2 * sw + std::max(sw, tw);  // in window pixels times sw
      for (std::int64_t from = std::max<std::int64_t>(0, rx * sw - reach),
                        to = std::min<std::int64_t>(sw * tw - 1, (rx + 1) * sw + reach),
                        column = from / tw;
           column <= to / tw; column += 1) {
        neutralAcross =
            neutralAcross && kBars[std::min<std::int64_t>(column / source.barWidth(), 7)].neutral();
      }
      far = far && farFrom(bandEdge, neutralAcross, ry, sh, th);
      if (far && distance(got, want) > 2) report(x, y, got, want);
    }
  }
  return wrong;
}

struct Size {
  std::uint32_t width;
  std::uint32_t height;
};

// The window sizes a person meets: the Core's 640x360, odd sizes, the route's own sizes, up to
// 2560x1440; a 4:3 window shows bars above and below the picture.
constexpr Size kWindows[] = {{640, 360},   {641, 361},   {960, 540},   {1280, 720},
                             {1919, 1079}, {1920, 1080}, {2560, 1440}, {640, 480}};

TEST(WindowPicture, BarsAndGreysKeepTheirColoursAndEdgesAtEveryWindowSize) {
  const Size sources[] = {{1920, 1080}, {1280, 720}, {3840, 2160}};
  for (const PictureFormat format : {PictureFormat::nv12, PictureFormat::bgra}) {
    for (const Size& s : sources) {
      // Rows of the route may be padded; the padding must never show.
      const SourcePicture source(format, s.width, s.height, s.width == 1280 ? 64 : 0);
      const References refs = unscaledReferences(source);
      for (const Size& w : kWindows) {
        SCOPED_TRACE(std::string(format == PictureFormat::nv12 ? "NV12 " : "BGRA ") +
                     std::to_string(s.width) + "x" + std::to_string(s.height) + " in " +
                     std::to_string(w.width) + "x" + std::to_string(w.height));
        WindowPicture picture;
        ASSERT_TRUE(picture.configure(source.layout(), w.width, w.height));
        const Rect expected = letterbox(s.width, s.height, 1, 1, w.width, w.height);
        EXPECT_EQ(picture.placement(), expected);
        WindowBuffer window(w.width, w.height);
        ASSERT_TRUE(picture.draw(source.view(), window.view()));
        EXPECT_EQ(checkWindow(source, refs, picture.placement(), window), 0);
        EXPECT_TRUE(window.paddingUntouched());
      }
    }
  }
}

TEST(WindowPicture, GreysStayExactlyTheUnscaledGreysAtEveryWindowSize) {
  // A flat grey of each level, scaled anywhere, is exactly what the unscaled conversion gives:
  // no tint from chroma read at the wrong place (the magenta cast a 3:1 reduction once showed).
  for (const PictureFormat format : {PictureFormat::nv12, PictureFormat::bgra}) {
    for (const int level : {16, 40, 128, 235}) {
      const std::uint32_t width = 1920;
      const std::uint32_t height = 1080;
      SourcePicture source(format, width, height, 0);
      // Overwrite with a flat grey.
      std::uint8_t y, u, v;
      toYcbcr({level, level, level}, y, u, v);
      if (format == PictureFormat::nv12) {
        std::fill(source.planes[0].begin(), source.planes[0].end(), y);
        for (std::size_t i = 0; i < source.planes[1].size(); i += 2) {
          source.planes[1][i] = u;
          source.planes[1][i + 1] = v;
        }
      } else {
        for (std::size_t i = 0; i < source.planes[0].size(); i += 4) {
          source.planes[0][i] = source.planes[0][i + 1] = source.planes[0][i + 2] =
              static_cast<std::uint8_t>(level);
        }
      }
      WindowPicture oneToOne;
      ASSERT_TRUE(oneToOne.configure(source.layout(), width, height));
      WindowBuffer unscaled(width, height);
      ASSERT_TRUE(oneToOne.draw(source.view(), unscaled.view()));
      const Rgb reference = unscaled.at(7, 7);
      EXPECT_TRUE(reference.neutral());
      for (const Size& w : {Size{640, 360}, Size{641, 361}, Size{1919, 1079}, Size{2560, 1440},
                            Size{7, 3}, Size{1, 1}}) {
        SCOPED_TRACE("grey " + std::to_string(level) + " in " + std::to_string(w.width) + "x" +
                     std::to_string(w.height));
        WindowPicture picture;
        ASSERT_TRUE(picture.configure(source.layout(), w.width, w.height));
        WindowBuffer window(w.width, w.height);
        ASSERT_TRUE(picture.draw(source.view(), window.view()));
        const Rect& r = picture.placement();
        long off = 0;
        for (std::uint32_t py = r.y; py < r.y + r.height; ++py) {
          for (std::uint32_t px = r.x; px < r.x + r.width; ++px) {
            off += distance(window.at(px, py), reference) != 0;
          }
        }
        EXPECT_EQ(off, 0);
      }
    }
  }
}

TEST(WindowPicture, WhatTheConvertersDoNotTakeIsRefused) {
  WindowPicture picture;
  PictureLayout nv12;
  nv12.width = 1920;
  nv12.height = 1080;
  struct Case {
    const char* what;
    PictureLayout layout;
    std::uint32_t windowWidth, windowHeight;
    bool accepted;
  };
  auto with = [&](auto change) {
    PictureLayout l = nv12;
    change(l);
    return l;
  };
  const Case cases[] = {
      {"the route's picture", nv12, 640, 360, true},
      {"one pixel window", nv12, 1, 1, true},
      {"largest window", nv12, kMaxPictureSide, kMaxPictureSide, true},
      {"empty window", nv12, 0, 360, false},
      {"window too wide", nv12, kMaxPictureSide + 1, 360, false},
      {"odd NV12 width", with([](PictureLayout& l) { l.width = 1919; }), 640, 360, false},
      {"odd NV12 height", with([](PictureLayout& l) { l.height = 1079; }), 640, 360, false},
      {"odd BGRA sizes", with([](PictureLayout& l) {
         l.format = PictureFormat::bgra;
         l.width = 1919;
         l.height = 1079;
       }),
       640, 360, true},
      {"empty picture", with([](PictureLayout& l) { l.width = 0; }), 640, 360, false},
      {"picture too tall", with([](PictureLayout& l) { l.height = kMaxPictureSide + 2; }), 640, 360,
       false},
      {"unknown matrix",
       with([](PictureLayout& l) { l.matrix = static_cast<platform::YcbcrMatrix>(7); }), 640, 360,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(picture.configure(c.layout, c.windowWidth, c.windowHeight), c.accepted);
    EXPECT_EQ(picture.configured(), c.accepted);
  }
  // Planes or a window that do not fit are refused and nothing is written.
  const SourcePicture source(PictureFormat::nv12, 64, 36, 0);
  ASSERT_TRUE(picture.configure(source.layout(), 32, 18));
  WindowBuffer window(32, 18);
  PicturePlanes noChroma = source.view();
  noChroma.data[1] = nullptr;
  EXPECT_FALSE(picture.draw(noChroma, window.view()));
  PicturePlanes shortRows = source.view();
  shortRows.stride[0] = 63;
  EXPECT_FALSE(picture.draw(shortRows, window.view()));
  platform::BgraMutableImageView smaller = window.view();
  smaller.width = 31;
  EXPECT_FALSE(picture.draw(source.view(), smaller));
  EXPECT_TRUE(std::all_of(window.bytes.begin(), window.bytes.end(),
                          [](std::uint8_t b) { return b == WindowBuffer::kMarker; }));
  EXPECT_TRUE(picture.draw(source.view(), window.view()));
}

}  // namespace
}  // namespace kestova::video_sink
