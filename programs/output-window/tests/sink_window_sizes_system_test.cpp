// What a person sees in the output window at the window sizes people give it: a route of colour
// bars over greys plays into the real window on a private Xvfb while the window is resized from
// the Core's 640x360 through odd, fractional, equal and enlarging sizes; at each size a
// screenshot of the window shows every bar and grey in its place and colour. The 1920x1080 High
// Quality route (the program monitor's) and the 1280x720 Live route, each in NV12 and in BGRA.
// The screenshots at 640x360 are saved as PNG files in the test's working folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/x11_window.hpp"
#include "png_file.hpp"
#include "route_server.hpp"

namespace media_poc {
namespace {

using Json = nlohmann::ordered_json;
using kestova::testing::ChildProcess;
using kestova::testing::eventually;
using kestova::testing::TempDir;
namespace platform = kestova::platform;

struct Size {
  std::uint32_t width;
  std::uint32_t height;
};

// The Core's size first, then odd, fractional, equal and enlarging ones.
constexpr Size kWindowSizes[] = {{640, 360},   {641, 361},   {960, 540},  {1280, 720},
                                 {1919, 1079}, {1920, 1080}, {2560, 1440}};

// The window of process `pid`, once it is there.
std::uint64_t viewableWindowOf(const std::string& display, int pid) {
  std::uint64_t id = 0;
  eventually(
      [&] {
        for (const platform::TopLevelWindow& w : platform::listTopLevelWindows(display).windows) {
          if (static_cast<int>(w.processId) == pid && w.viewable) {
            id = w.id;
            return true;
          }
        }
        return false;
      },
      30000, 50);
  return id;
}

bool hasClientSize(const std::string& display, std::uint64_t id, const Size& size) {
  for (const platform::TopLevelWindow& w : platform::listTopLevelWindows(display).windows) {
    if (w.id == id) {
      return w.clientWidth == size.width && w.clientHeight == size.height;
    }
  }
  return false;
}

// Every bar and grey of the picture at its place in a window of the picture's shape (the route's
// pictures are 16:9 like every size above, so the picture fills the window): the centre of each
// area, a few pixels around it, within 3 of the colour (the unscaled conversion rounds it by up to
// 1.5; scaling keeps it within 2 of that). Empty when all match, else what differed first.
std::string differences(const platform::BgraImage& image, const Size& size) {
  if (image.width != size.width || image.height != size.height) {
    return "the screenshot is " + std::to_string(image.width) + "x" + std::to_string(image.height);
  }
  auto check = [&](double fx, double fy, int r, int g, int b) -> std::string {
    for (int dy = -2; dy <= 2; ++dy) {
      for (int dx = -2; dx <= 2; ++dx) {
        const auto x = static_cast<std::uint32_t>(fx * size.width) + dx;
        const auto y = static_cast<std::uint32_t>(fy * size.height) + dy;
        const std::uint8_t* p = image.pixels.data() + y * image.stride + std::size_t{x} * 4;
        if (std::abs(p[2] - r) > 3 || std::abs(p[1] - g) > 3 || std::abs(p[0] - b) > 3) {
          std::ostringstream text;
          text << "pixel " << x << "," << y << " is " << int(p[2]) << "/" << int(p[1]) << "/"
               << int(p[0]) << ", expected " << r << "/" << g << "/" << b;
          return text.str();
        }
      }
    }
    return {};
  };
  for (int bar = 0; bar < 8; ++bar) {
    const auto* c = testing::BarsAndGreys::kBars[bar];
    if (auto wrong = check((bar + 0.5) / 8, 0.25, c[0], c[1], c[2]); !wrong.empty()) {
      return "bar " + std::to_string(bar) + ": " + wrong;
    }
  }
  for (int grey = 0; grey < 4; ++grey) {
    const int level = testing::BarsAndGreys::kGreys[grey];
    if (auto wrong = check((grey + 0.5) / 4, 0.75, level, level, level); !wrong.empty()) {
      return "grey " + std::to_string(level) + ": " + wrong;
    }
  }
  return {};
}

struct RouteCase {
  const char* profile;
  Size picture;
  const char* pixelFormat;
};

void PrintTo(const RouteCase& c, std::ostream* out) {
  *out << c.profile << " " << c.pixelFormat << " " << c.picture.width << "x" << c.picture.height;
}

class SinkWindowSizes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(SinkWindowSizes, TheRoutesPictureShowsExactlyAtEveryWindowSize) {
  const RouteCase& c = GetParam();
  // A screen that holds the largest window whole (a screenshot reads what is on the screen).
  kestova::testing::XvfbServer::Options screen;
  screen.width = 2600;
  screen.height = 1500;
  kestova::testing::XvfbServer xvfb(screen);
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  TempDir dir;
  testing::ScriptedRouteServer server;
  server.play(
      testing::RouteScript()
          .barrier(1, "active", c.profile, c.picture.width, c.picture.height, c.pixelFormat)
          .paceFrom()
          .streamUntilReleased(
              testing::barsAndGreysPicture(c.picture.width, c.picture.height, c.pixelFormat), true)
          .eof());
  // The options the Core gives its windows (audio to the "fake" output: no sound server here).
  ChildProcess sink("kestova-output-window",
                    {"--endpoint", server.endpoint(), "--name", "w1", "--profile", c.profile,
                     "--audio-output", "fake", "--diagnostics", "--summary-path", dir / "s.json"},
                    dir.path(), "sink", {{"DISPLAY", xvfb.display()}});
  ASSERT_TRUE(sink.started());
  const std::uint64_t window = viewableWindowOf(xvfb.display(), sink.pid());
  ASSERT_NE(window, 0u) << sink.standardError();

  for (const Size& size : kWindowSizes) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.pixelFormat + " " +
                 std::to_string(c.picture.width) + "x" + std::to_string(c.picture.height) + " in " +
                 std::to_string(size.width) + "x" + std::to_string(size.height));
    ASSERT_TRUE(platform::requestWindowResize(xvfb.display(), window, size.width, size.height));
    ASSERT_TRUE(eventually([&] { return hasClientSize(xvfb.display(), window, size); }, 20000, 20));
    // The pictures keep coming; the window shows them at its new size within a generous bound.
    std::optional<platform::BgraImage> shown;
    std::string wrong = "no screenshot";
    eventually(
        [&] {
          shown = platform::readWindowPixels(xvfb.display(), window);
          wrong = shown ? differences(*shown, size) : "no screenshot";
          return wrong.empty();
        },
        30000, 100);
    if (shown && size.width == 640 && size.height == 360) {
      const std::string png = std::string("sink-") + c.profile + "-" + c.pixelFormat + "-" +
                              std::to_string(c.picture.width) + "x" +
                              std::to_string(c.picture.height) + "-in-640x360.png";
      EXPECT_TRUE(kestova::testing::writeBgraPng(png, shown->width, shown->height, shown->stride,
                                                 shown->pixels));
      std::cout << "window picture: " << png << "\n";
    }
    EXPECT_EQ(wrong, "") << sink.standardError();
  }

  server.release();
  const std::optional<int> code = sink.waitForExit(60000);
  ASSERT_TRUE(code.has_value()) << sink.hangReport();
  EXPECT_EQ(*code, 0) << sink.standardError();
  const Json summary = Json::parse(kestova::testing::readText(dir / "s.json"));
  EXPECT_EQ(summary["exitReason"], "eof");
  EXPECT_EQ(summary["playbackError"], "");
  EXPECT_GT(summary["videoSinkPresentFrames"].get<std::uint64_t>(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Routes, SinkWindowSizes,
                         ::testing::Values(RouteCase{"high-quality", {1920, 1080}, "NV12"},
                                           RouteCase{"high-quality", {1920, 1080}, "BGRA8"},
                                           RouteCase{"live", {1280, 720}, "NV12"},
                                           RouteCase{"live", {1280, 720}, "BGRA8"}),
                         [](const ::testing::TestParamInfo<RouteCase>& info) {
                           std::string name =
                               std::string(info.param.profile) + "_" + info.param.pixelFormat;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace media_poc
