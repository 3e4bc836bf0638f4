// The present surface of own windows against real X servers: what the screen shows after
// presents, stretches and exposes, with and without MIT-SHM, what happens while the server has
// not finished a put, and what is left behind when the window, the surface or the server goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/x11_window.hpp"
#include "support/window_loop_test_support.hpp"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "../src/x11_display.hpp"

namespace kestova::platform {
namespace {

using testing::XvfbServer;
using test::dispatchUntilTrue;
using test::openLoop;
using test::spec;

using Colour = std::array<int, 3>;  // blue, green, red

std::string text(const Colour& colour) {
  return "(" + std::to_string(colour[0]) + "," + std::to_string(colour[1]) + "," +
         std::to_string(colour[2]) + ")";
}

void fill(const BgraMutableImageView& view, const Colour& colour) {
  for (std::uint32_t y = 0; y < view.height; ++y) {
    std::uint8_t* row = view.data + static_cast<std::size_t>(y) * view.rowPitch;
    for (std::uint32_t x = 0; x < view.width; ++x) {
      row[x * 4 + 0] = static_cast<std::uint8_t>(colour[0]);
      row[x * 4 + 1] = static_cast<std::uint8_t>(colour[1]);
      row[x * 4 + 2] = static_cast<std::uint8_t>(colour[2]);
      row[x * 4 + 3] = 255;
    }
  }
}

// A test pattern of 4 x 4 flat blocks, each of its own colour.
constexpr std::uint32_t kGrid = 4;

Colour blockColour(std::uint32_t column, std::uint32_t row, int variant) {
  return {static_cast<int>(column * 60 + 20), static_cast<int>(row * 60 + 20),
          variant == 0 ? static_cast<int>((column + row) * 30 + 10)
                       : 250 - static_cast<int>(column * 20)};
}

void drawGrid(const BgraMutableImageView& view, int variant = 0) {
  for (std::uint32_t y = 0; y < view.height; ++y) {
    std::uint8_t* row = view.data + static_cast<std::size_t>(y) * view.rowPitch;
    for (std::uint32_t x = 0; x < view.width; ++x) {
      const Colour colour = blockColour(x * kGrid / view.width, y * kGrid / view.height, variant);
      row[x * 4 + 0] = static_cast<std::uint8_t>(colour[0]);
      row[x * 4 + 1] = static_cast<std::uint8_t>(colour[1]);
      row[x * 4 + 2] = static_cast<std::uint8_t>(colour[2]);
      row[x * 4 + 3] = 255;
    }
  }
}

Colour pixelAt(const BgraImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.pixels.data() + y * image.stride + x * 4;
  return {p[0], p[1], p[2]};
}

bool near(const Colour& got, const Colour& want, int tolerance) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(got[i] - want[i]) > tolerance) {
      return false;
    }
  }
  return true;
}

// Empty when `shown` is the grid pattern stretched over its whole size: every block's corners
// (a few pixels inside, clear of the blend at the edges) and centre carry the block's colour.
// Otherwise the first difference.
std::string gridMismatch(const BgraImage& shown, int variant = 0, int tolerance = 0) {
  for (std::uint32_t row = 0; row < kGrid; ++row) {
    for (std::uint32_t column = 0; column < kGrid; ++column) {
      const std::uint32_t left = column * shown.width / kGrid;
      const std::uint32_t right = (column + 1) * shown.width / kGrid;
      const std::uint32_t top = row * shown.height / kGrid;
      const std::uint32_t bottom = (row + 1) * shown.height / kGrid;
      const std::pair<std::uint32_t, std::uint32_t> points[] = {
          {left + 3, top + 3},
          {right - 4, bottom - 4},
          {left + 3, bottom - 4},
          {right - 4, top + 3},
          {(left + right) / 2, (top + bottom) / 2}};
      const Colour want = blockColour(column, row, variant);
      for (const auto& [x, y] : points) {
        const Colour got = pixelAt(shown, x, y);
        if (!near(got, want, tolerance)) {
          return "at " + std::to_string(x) + "," + std::to_string(y) + " of " +
                 std::to_string(shown.width) + "x" + std::to_string(shown.height) + ": " +
                 text(got) + " instead of " + text(want);
        }
      }
    }
  }
  return {};
}

// Dispatches until the window shows a picture for which `mismatch` is empty; the last mismatch
// otherwise.
template <class Mismatch>
std::string dispatchUntilShown(WindowLoop& loop, const std::string& display, std::uint64_t window,
                               Mismatch mismatch) {
  std::string last = "never read";
  dispatchUntilTrue(loop, [&] {
    const auto shown = readWindowPixels(display, window);
    last = shown ? mismatch(*shown) : std::string("not readable");
    return last.empty();
  });
  return last;
}

// SysV segments this process created that still exist, with their permission bits (the
// "marked for removal" flag among them).
struct Segment {
  long id = 0;
  unsigned perms = 0;
};
std::vector<Segment> ownSegments() {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);
  std::istringstream header(line);
  std::vector<std::string> names;
  for (std::string name; header >> name;) {
    names.push_back(name);
  }
  const auto column = [&](const std::string& name) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
  };
  const std::size_t idColumn = column("shmid");
  const std::size_t permsColumn = column("perms");
  const std::size_t creatorColumn = column("cpid");
  std::vector<Segment> segments;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::vector<std::string> values;
    for (std::string value; fields >> value;) {
      values.push_back(value);
    }
    if (values.size() != names.size() ||
        std::stol(values[creatorColumn]) != static_cast<long>(currentProcessId())) {
      continue;
    }
    segments.push_back({std::stol(values[idColumn]),
                        static_cast<unsigned>(std::stoul(values[permsColumn], nullptr, 8))});
  }
  return segments;
}

constexpr unsigned kMarkedForRemoval = 01000;  // SHM_DEST as /proc shows it

// A window of `windowWidth` x `windowHeight` at the top-left corner with a surface of
// `width` x `height`.
struct SurfaceWindow {
  std::unique_ptr<WindowLoop> loop;
  std::unique_ptr<OwnWindow> window;
  std::unique_ptr<PresentSurface> surface;

  SurfaceWindow(const std::string& display, std::uint32_t windowWidth, std::uint32_t windowHeight,
                std::uint32_t width, std::uint32_t height, WindowHandlers handlers = {}) {
    loop = openLoop(display);
    if (!loop) {
      return;
    }
    window = loop->createWindow(spec("surface", windowWidth, windowHeight), std::move(handlers));
    if (!window || !dispatchUntilTrue(*loop, [&] { return window->mapped(); })) {
      window.reset();
      return;
    }
    surface = window->createPresentSurface(width, height);
  }
  bool ready() const { return loop && window && surface; }
};

TEST(X11PresentSurface, ShowsEachPictureAtEveryDepthWithAndWithoutSharedMemory) {
  struct Case {
    int depth;
    bool sharedMemory;
  };
  for (const Case c : {Case{24, true}, Case{16, true}, Case{24, false}}) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + (c.sharedMemory ? " MIT-SHM" : " plain"));
    XvfbServer::Options options;
    options.width = 640;
    options.height = 480;
    options.depth = c.depth;
    options.sharedMemory = c.sharedMemory;
    XvfbServer server(options);
    ASSERT_TRUE(server.running()) << server.error();
    // 16-bit colour keeps 5 or 6 bits per channel.
    const int tolerance = c.depth == 24 ? 0 : 8;
    // The surface's own size, and a larger window that gets the picture stretched.
    for (const auto& [windowWidth, windowHeight] : {std::pair{320u, 180u}, std::pair{480u, 270u}}) {
      SCOPED_TRACE("window " + std::to_string(windowWidth));
      SurfaceWindow target(server.display(), windowWidth, windowHeight, 320, 180);
      ASSERT_TRUE(target.ready());
      PresentSurface& surface = *target.surface;
      EXPECT_EQ(surface.sharedMemory(), c.sharedMemory);
      EXPECT_EQ(surface.width(), 320u);
      EXPECT_EQ(surface.height(), 180u);
      for (int variant = 0; variant < 4; ++variant) {
        const BgraMutableImageView back = surface.backBuffer();
        ASSERT_NE(back.data, nullptr);
        ASSERT_EQ(back.width, 320u);
        ASSERT_EQ(back.height, 180u);
        ASSERT_GE(back.rowPitch, 320u * 4);
        drawGrid(back, variant % 2);
        // Without MIT-SHM a put leaves nothing outstanding: the pixels went with the request.
        const auto result = surface.present(variant % 2 == 0);
        if (c.sharedMemory) {
          ASSERT_NE(result, PresentSurface::Result::failed);
          if (result == PresentSurface::Result::stillDrawing) {
            ASSERT_EQ(surface.present(true), PresentSurface::Result::ok);
          }
        } else {
          ASSERT_EQ(result, PresentSurface::Result::ok);
        }
        EXPECT_EQ(dispatchUntilShown(*target.loop, server.display(), target.window->id(),
                                     [&](const BgraImage& shown) {
                                       return gridMismatch(shown, variant % 2, tolerance);
                                     }),
                  "");
      }
    }
  }
}

TEST(X11PresentSurface, StretchesToTheWindowsCurrentSize) {
  // MIT-SHM on the shared server; the plain path on one without it.
  XvfbServer::Options plainOptions;
  plainOptions.sharedMemory = false;
  XvfbServer plain(plainOptions);
  ASSERT_TRUE(plain.running()) << plain.error();
  struct Case {
    std::uint32_t windowWidth;
    std::uint32_t windowHeight;
  };
  for (const std::string& display : {testing::sharedXvfb().display(), plain.display()}) {
    for (const Case c :
         {Case{1920, 1080}, Case{1920, 540}, Case{960, 540}, Case{480, 270}, Case{1000, 700}}) {
      SCOPED_TRACE(std::to_string(c.windowWidth) + "x" + std::to_string(c.windowHeight) + " on " +
                   display);
      SurfaceWindow target(display, c.windowWidth, c.windowHeight, 960, 540);
      ASSERT_TRUE(target.ready());
      drawGrid(target.surface->backBuffer());
      ASSERT_EQ(target.surface->present(true), PresentSurface::Result::ok);
      EXPECT_EQ(
          dispatchUntilShown(*target.loop, display, target.window->id(),
                             [&](const BgraImage& shown) {
                               if (shown.width != c.windowWidth || shown.height != c.windowHeight) {
                                 return std::string("window size ") + std::to_string(shown.width);
                               }
                               return gridMismatch(shown);
                             }),
          "");
    }
  }
}

TEST(X11PresentSurface, StretchedFlatPicturesKeepTheirExactColour) {
  // A blend of equal neighbours must give the same colour back, at every ratio and both ways.
  SurfaceWindow target(testing::sharedXvfb().display(), 333, 127, 160, 90);
  ASSERT_TRUE(target.ready());
  for (const Colour& colour : {Colour{1, 254, 128}, Colour{255, 255, 255}, Colour{0, 0, 0}}) {
    fill(target.surface->backBuffer(), colour);
    ASSERT_EQ(target.surface->present(true), PresentSurface::Result::ok);
    EXPECT_EQ(dispatchUntilShown(*target.loop, testing::sharedXvfb().display(), target.window->id(),
                                 [&](const BgraImage& shown) {
                                   for (std::uint32_t y = 0; y < shown.height; ++y) {
                                     for (std::uint32_t x = 0; x < shown.width; ++x) {
                                       if (pixelAt(shown, x, y) != colour) {
                                         return "at " + std::to_string(x) + "," +
                                                std::to_string(y) + ": " +
                                                text(pixelAt(shown, x, y));
                                       }
                                     }
                                   }
                                   return std::string();
                                 }),
              "")
        << text(colour);
  }
}

TEST(X11PresentSurface, TheStretchIsABilinearResampleWithPixelCentresAligned) {
  // Noise makes every misplaced tap or weight visible. The reference samples source position
  // (x + 0.5) * source / target - 0.5, clamped at the edges, in double precision; the surface
  // works in 1/256 steps, so each channel may differ by a little.
  constexpr std::uint32_t kWidth = 160;
  constexpr std::uint32_t kHeight = 90;
  std::vector<std::uint8_t> noise(kWidth * kHeight * 4);
  std::uint32_t seed = 12345;
  for (auto& value : noise) {
    seed = seed * 1664525u + 1013904223u;
    value = static_cast<std::uint8_t>(seed >> 24);
  }
  const auto reference = [&](std::uint32_t targetWidth, std::uint32_t targetHeight, std::uint32_t x,
                             std::uint32_t y, int channel) {
    const auto axis = [](std::uint32_t d, std::uint32_t source, std::uint32_t target) {
      const double position =
          std::clamp((d + 0.5) * source / target - 0.5, 0.0, static_cast<double>(source - 1));
      const auto first = static_cast<std::uint32_t>(position);
      return std::tuple{first, std::min(first + 1, source - 1), position - first};
    };
    const auto [x0, x1, fx] = axis(x, kWidth, targetWidth);
    const auto [y0, y1, fy] = axis(y, kHeight, targetHeight);
    const auto at = [&](std::uint32_t sx, std::uint32_t sy) {
      return static_cast<double>(noise[(sy * kWidth + sx) * 4 + channel]);
    };
    const double top = at(x0, y0) * (1 - fx) + at(x1, y0) * fx;
    const double bottom = at(x0, y1) * (1 - fx) + at(x1, y1) * fx;
    return top * (1 - fy) + bottom * fy;
  };
  const std::string display = testing::sharedXvfb().display();
  for (const auto& size :
       {std::pair{320u, 180u}, std::pair{333u, 127u}, std::pair{96u, 50u}, std::pair{160u, 270u}}) {
    const std::uint32_t width = size.first;  // lambdas below capture these
    const std::uint32_t height = size.second;
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    SurfaceWindow target(display, width, height, kWidth, kHeight);
    ASSERT_TRUE(target.ready());
    const BgraMutableImageView back = target.surface->backBuffer();
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      std::memcpy(back.data + y * back.rowPitch, noise.data() + y * kWidth * 4, kWidth * 4);
    }
    ASSERT_EQ(target.surface->present(true), PresentSurface::Result::ok);
    EXPECT_EQ(dispatchUntilShown(*target.loop, display, target.window->id(),
                                 [&](const BgraImage& shown) {
                                   for (std::uint32_t y = 0; y < shown.height; ++y) {
                                     for (std::uint32_t x = 0; x < shown.width; ++x) {
                                       const Colour got = pixelAt(shown, x, y);
                                       for (int c = 0; c < 3; ++c) {
                                         const double want = reference(width, height, x, y, c);
                                         if (std::abs(got[c] - want) > 2.0) {
                                           return "at " + std::to_string(x) + "," +
                                                  std::to_string(y) + " channel " +
                                                  std::to_string(c) + ": " +
                                                  std::to_string(got[c]) + " instead of " +
                                                  std::to_string(want);
                                         }
                                       }
                                     }
                                   }
                                   return std::string();
                                 }),
              "");
  }
}

// A plain X window of another client, in one colour, over the top-left corner of the screen.
class Cover {
 public:
  Cover(const std::string& display, unsigned width, unsigned height)
      : connection_(x11::openDisplay(display)) {
    Display* d = connection_.get();
    if (d == nullptr) {
      return;
    }
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x00FF00;  // green on a 24-bit screen
    window_ =
        XCreateWindow(d, DefaultRootWindow(d), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(d, window_);
    XSync(d, False);
  }
  ~Cover() { remove(); }
  void remove() {
    if (window_ != 0) {
      XDestroyWindow(connection_.get(), window_);
      XSync(connection_.get(), False);
      window_ = 0;
    }
  }

 private:
  x11::DisplayPtr connection_;
  Window window_ = 0;
};

const Colour kGreen{0, 255, 0};

std::string uniform(const BgraImage& shown, const Colour& colour) {
  for (std::uint32_t y = 0; y < shown.height; ++y) {
    for (std::uint32_t x = 0; x < shown.width; ++x) {
      if (pixelAt(shown, x, y) != colour) {
        return "at " + std::to_string(x) + "," + std::to_string(y) + ": " +
               text(pixelAt(shown, x, y)) + " instead of " + text(colour);
      }
    }
  }
  return {};
}

TEST(X11PresentSurface, ExposedAreasShowTheLastPictureOrBlackBeforeAny) {
  const std::string display = testing::sharedXvfb().display();
  SurfaceWindow target(display, 320, 180, 320, 180);
  ASSERT_TRUE(target.ready());
  const auto id = target.window->id();
  WindowLoop& loop = *target.loop;
  EXPECT_FALSE(target.surface->repaint()) << "nothing presented yet";

  // Before any present the window shows black where it was covered. The server leaves the
  // uncovered area as it was (the cover's green) until the window draws it.
  Cover first(display, 200, 100);
  first.remove();
  const auto stale = readWindowPixels(display, id);
  ASSERT_TRUE(stale);
  ASSERT_EQ(pixelAt(*stale, 10, 10), kGreen) << "the server repainted by itself: nothing to test";
  EXPECT_EQ(dispatchUntilShown(loop, display, id,
                               [](const BgraImage& shown) {
                                 return uniform(shown, {0, 0, 0});
                               }),
            "");

  drawGrid(target.surface->backBuffer());
  ASSERT_EQ(target.surface->present(true), PresentSurface::Result::ok);
  EXPECT_EQ(
      dispatchUntilShown(loop, display, id, [](const BgraImage& s) { return gridMismatch(s); }),
      "");
  // The next picture is being drawn into the back buffer, never shown: exposes show the last
  // presented one.
  fill(target.surface->backBuffer(), {1, 2, 3});
  Cover second(display, 250, 150);
  second.remove();
  EXPECT_EQ(
      dispatchUntilShown(loop, display, id, [](const BgraImage& s) { return gridMismatch(s); }),
      "");

  // A resize stretches the last picture to the new size at once, growing or shrinking.
  for (const auto& size : {std::pair{640u, 360u}, std::pair{200u, 150u}}) {
    const std::uint32_t width = size.first;  // lambdas below capture these
    const std::uint32_t height = size.second;
    ASSERT_TRUE(target.window->resize(width, height));
    EXPECT_EQ(dispatchUntilShown(loop, display, id,
                                 [&](const BgraImage& shown) {
                                   if (shown.width != width || shown.height != height) {
                                     return std::string("not resized yet");
                                   }
                                   return gridMismatch(shown);
                                 }),
              "")
        << width << "x" << height;
  }
  EXPECT_TRUE(target.surface->repaint());
}

TEST(X11PresentSurface, AWindowWithAPaintHandlerDrawsItsExposesItself) {
  // Exposes and resizes are the handler's to draw; only presents reach the screen.
  const std::string display = testing::sharedXvfb().display();
  int paints = 0;
  bool resized = false;
  WindowHandlers handlers;
  handlers.paint = [&] { ++paints; };
  handlers.resized = [&](std::uint32_t, std::uint32_t) { resized = true; };
  SurfaceWindow target(display, 320, 180, 320, 180, handlers);
  ASSERT_TRUE(target.ready());
  const auto id = target.window->id();
  drawGrid(target.surface->backBuffer());
  ASSERT_EQ(target.surface->present(true), PresentSurface::Result::ok);
  EXPECT_EQ(dispatchUntilShown(*target.loop, display, id,
                               [](const BgraImage& s) { return gridMismatch(s); }),
            "");
  const int before = paints;
  Cover cover(display, 100, 100);
  cover.remove();
  ASSERT_TRUE(dispatchUntilTrue(*target.loop, [&] { return paints > before; }));
  auto shown = readWindowPixels(display, id);
  ASSERT_TRUE(shown);
  EXPECT_EQ(pixelAt(*shown, 10, 10), kGreen) << "the surface drew over the handler's area";

  // The picture keeps its old scale where it still lies (block 1,1 of the 320x180 grid).
  ASSERT_TRUE(target.window->resize(640, 360));
  ASSERT_TRUE(dispatchUntilTrue(*target.loop, [&] { return resized; }));
  shown = readWindowPixels(display, id);
  ASSERT_TRUE(shown);
  EXPECT_EQ(pixelAt(*shown, 120, 70), blockColour(1, 1, 0))
      << "the surface stretched its picture over the handler's window";
  // A present stretches to the new size.
  drawGrid(target.surface->backBuffer());
  ASSERT_EQ(target.surface->present(true), PresentSurface::Result::ok);
  EXPECT_EQ(dispatchUntilShown(*target.loop, display, id,
                               [](const BgraImage& s) { return gridMismatch(s); }),
            "");
}

TEST(X11PresentSurface, AlternatingPresentsNeverShowAHalfWrittenPicture) {
  // Each frame is one flat colour written pixel by pixel into the back buffer. Another client
  // reads the window while holding the server, so the surface's puts pile up unprocessed between
  // its reads. Every picture it sees must be a single frame's colour, and frames never go back: a
  // mixture, or an older frame after a newer one, means a frame was written into an image the
  // server had not finished with.
  const std::string display = testing::sharedXvfb().display();
  for (const std::uint32_t surfaceWidth : {640u, 320u}) {
    SCOPED_TRACE(surfaceWidth == 640 ? "same size" : "stretched");
    SurfaceWindow target(display, 640, 360, surfaceWidth, surfaceWidth * 9 / 16);
    ASSERT_TRUE(target.ready());
    ASSERT_TRUE(target.surface->sharedMemory());
    const auto id = static_cast<Window>(target.window->id());
    constexpr int kFrames = 120;
    const auto frameColour = [](int frame) {
      return Colour{frame * 2 % 256, (frame * 7 + 40) % 256, 255 - frame};
    };
    const auto frameOf = [&](const Colour& colour) {
      for (int frame = 0; frame < kFrames; ++frame) {
        if (frameColour(frame) == colour) {
          return frame;
        }
      }
      return -1;
    };

    auto readerConnection = x11::openDisplay(display);
    ASSERT_TRUE(readerConnection);
    std::atomic<bool> stop{false};
    std::string torn;
    std::atomic<int> reads{0};
    std::thread reader([&] {
      Display* r = readerConnection.get();
      int lastFrame = -1;
      while (!stop.load() && torn.empty()) {
        XGrabServer(r);
        XImage* image = XGetImage(r, id, 0, 0, 640, 360, AllPlanes, ZPixmap);
        XUngrabServer(r);
        XFlush(r);
        if (image == nullptr) {
          torn = "the window could not be read";
          break;
        }
        ++reads;
        const auto pixel = [&](int x, int y) {
          const unsigned long value = XGetPixel(image, x, y);
          return Colour{static_cast<int>(value & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                        static_cast<int>((value >> 16) & 0xFF)};
        };
        const Colour first = pixel(0, 0);
        const int frame = frameOf(first);
        for (int y = 0; y < 360 && torn.empty(); ++y) {
          for (int x = 0; x < 640; ++x) {
            if (pixel(x, y) != first) {
              torn = "a mixture after frame " + std::to_string(lastFrame) + ": " + text(first) +
                     " and " + text(pixel(x, y)) + " at " + std::to_string(x) + "," +
                     std::to_string(y);
              break;
            }
          }
        }
        XDestroyImage(image);
        if (frame >= 0) {
          if (frame < lastFrame) {
            torn = "frame " + std::to_string(frame) + " after " + std::to_string(lastFrame);
          }
          lastFrame = frame;
        }
      }
    });

    // Stops the reader on every way out, failed assertions included; `torn` is the reader's
    // until then.
    struct Joiner {
      std::atomic<bool>& stop;
      std::thread& thread;
      void join() {
        stop = true;
        if (thread.joinable()) {
          thread.join();
        }
      }
      ~Joiner() { join(); }
    } joiner{stop, reader};
    // The reader is running before the first frame.
    ASSERT_TRUE(dispatchUntilTrue(*target.loop, [&] { return reads.load() > 0; }));
    std::set<const std::uint8_t*> images;
    const std::uint8_t* shownImage = nullptr;
    int busy = 0;
    for (int frame = 0; frame < kFrames; ++frame) {
      const BgraMutableImageView back = target.surface->backBuffer();
      ASSERT_NE(back.data, shownImage) << "the back buffer is the picture on its way to the server";
      images.insert(back.data);
      fill(back, frameColour(frame));
      // A busy surface is retried after the loop has had its events: completions reach the
      // surface through the loop as well as through present().
      PresentSurface::Result result = target.surface->present(false);
      for (int attempt = 0; result == PresentSurface::Result::stillDrawing && attempt < 5000;
           ++attempt) {
        ++busy;
        target.loop->dispatchUntil(nowNs() + 2'000'000);
        result = target.surface->present(false);
      }
      ASSERT_EQ(result, PresentSurface::Result::ok) << "frame " << frame;
      shownImage = back.data;
    }
    EXPECT_EQ(dispatchUntilShown(
                  *target.loop, display, id,
                  [&](const BgraImage& shown) { return uniform(shown, frameColour(kFrames - 1)); }),
              "");
    joiner.join();
    EXPECT_EQ(torn, "");
    EXPECT_EQ(images.size(), 2u) << "two images take turns";
    EXPECT_GT(reads.load(), 0);
    RecordProperty(surfaceWidth == 640 ? "busySameSize" : "busyStretched", busy);
  }
}

TEST(X11PresentSurface, StillDrawingUntilTheServerHasReadThePreviousPicture) {
  // Another client grabs the server, so the surface's puts wait unprocessed: the second present
  // finds the first unfinished, and a waiting present gives up after its bound. Events that come
  // meanwhile stay with the loop, in their order.
  const std::string display = testing::sharedXvfb().display();
  std::vector<std::string> events;
  WindowHandlers handlers;
  handlers.closeRequested = [&] { events.push_back("close"); };
  handlers.resized = [&](std::uint32_t w, std::uint32_t h) {
    events.push_back("resized " + std::to_string(w) + "x" + std::to_string(h));
  };
  SurfaceWindow target(display, 320, 180, 320, 180, handlers);
  ASSERT_TRUE(target.ready());
  PresentSurface& surface = *target.surface;
  const auto id = static_cast<Window>(target.window->id());

  auto grabber = x11::openDisplay(display);
  ASSERT_TRUE(grabber);
  Display* g = grabber.get();
  const auto sendClose = [&] {
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = id;
    message.xclient.message_type = XInternAtom(g, "WM_PROTOCOLS", False);
    message.xclient.format = 32;
    message.xclient.data.l[0] = static_cast<long>(XInternAtom(g, "WM_DELETE_WINDOW", False));
    XSendEvent(g, id, False, NoEventMask, &message);
    XSync(g, False);
  };
  XGrabServer(g);
  XSync(g, False);

  drawGrid(surface.backBuffer(), 0);
  ASSERT_EQ(surface.present(false), PresentSurface::Result::ok) << "nothing was outstanding";
  const std::uint8_t* back = surface.backBuffer().data;
  drawGrid(surface.backBuffer(), 1);
  EXPECT_EQ(surface.present(false), PresentSurface::Result::stillDrawing);
  sendClose();
  XResizeWindow(g, id, 400, 200);
  XSync(g, False);
  const std::int64_t start = nowNs();
  EXPECT_EQ(surface.present(true), PresentSurface::Result::failed);
  const std::int64_t waitedMs = (nowNs() - start) / 1'000'000;
  EXPECT_GE(waitedMs, 1000);
  EXPECT_LT(waitedMs, 10000);
  EXPECT_EQ(surface.backBuffer().data, back) << "a present that put nothing does not swap";

  XUngrabServer(g);
  XSync(g, False);
  sendClose();
  EXPECT_EQ(surface.present(true), PresentSurface::Result::ok);
  ASSERT_TRUE(dispatchUntilTrue(*target.loop, [&] { return events.size() >= 3; }));
  EXPECT_EQ(events, (std::vector<std::string>{"close", "resized 400x200", "close"}));
  // The resize was handled after the present: the picture is stretched to the new size then.
  EXPECT_EQ(dispatchUntilShown(*target.loop, display, id,
                               [](const BgraImage& s) {
                                 return s.width == 400 ? gridMismatch(s, 1) : "old size";
                               }),
            "");
}

TEST(X11PresentSurface, LeavesNoSegmentBehind) {
  const std::string display = testing::sharedXvfb().display();
  const std::size_t baseline = ownSegments().size();

  // Surface first, then window; a stretched picture adds a third segment.
  {
    SurfaceWindow target(display, 640, 360, 320, 180);
    ASSERT_TRUE(target.ready());
    drawGrid(target.surface->backBuffer());
    ASSERT_EQ(target.surface->present(true), PresentSurface::Result::ok);
    const auto segments = ownSegments();
    EXPECT_EQ(segments.size(), baseline + 3);
    for (const Segment& segment : segments) {
      // Marked for removal while in use: a program killed now leaves none behind.
      EXPECT_NE(segment.perms & kMarkedForRemoval, 0u) << segment.id;
    }
    target.surface.reset();
    EXPECT_EQ(ownSegments().size(), baseline);
    target.window.reset();
  }
  // Window first: the surface lets its segments go with the window, and still may be destroyed.
  {
    SurfaceWindow target(display, 320, 180, 320, 180);
    ASSERT_TRUE(target.ready());
    ASSERT_EQ(target.surface->present(true), PresentSurface::Result::ok);
    EXPECT_EQ(ownSegments().size(), baseline + 2);
    target.window.reset();
    EXPECT_EQ(ownSegments().size(), baseline);
    target.surface.reset();
  }
  // The window destroyed while a put is unfinished (the server held by another client), then
  // the completion of that put arriving for a window that is gone.
  {
    SurfaceWindow target(display, 320, 180, 320, 180);
    ASSERT_TRUE(target.ready());
    auto grabber = x11::openDisplay(display);
    ASSERT_TRUE(grabber);
    XGrabServer(grabber.get());
    XSync(grabber.get(), False);
    ASSERT_EQ(target.surface->present(false), PresentSurface::Result::ok);
    ASSERT_EQ(target.surface->present(false), PresentSurface::Result::stillDrawing);
    XUngrabServer(grabber.get());
    XSync(grabber.get(), False);
    target.window->destroy();
    EXPECT_EQ(ownSegments().size(), baseline);
    EXPECT_EQ(target.surface->present(false), PresentSurface::Result::failed);
    target.loop->dispatchUntil(nowNs() + 100'000'000);
  }
  // Without MIT-SHM there are no segments at all.
  {
    XvfbServer::Options options;
    options.width = 640;
    options.height = 480;
    options.sharedMemory = false;
    XvfbServer plain(options);
    ASSERT_TRUE(plain.running()) << plain.error();
    SurfaceWindow target(plain.display(), 320, 180, 160, 90);
    ASSERT_TRUE(target.ready());
    EXPECT_FALSE(target.surface->sharedMemory());
    ASSERT_EQ(target.surface->present(false), PresentSurface::Result::ok);
    EXPECT_EQ(ownSegments().size(), baseline);
  }
}

TEST(X11PresentSurface, FailsOnceItsWindowIsGone) {
  const std::string display = testing::sharedXvfb().display();
  const std::size_t baseline = ownSegments().size();
  struct Case {
    const char* how;
    void (*end)(SurfaceWindow&, const std::string& display);
  };
  const Case cases[] = {
      {"destroyed by its owner", [](SurfaceWindow& t, const std::string&) { t.window->destroy(); }},
      {"its owner object dropped", [](SurfaceWindow& t, const std::string&) { t.window.reset(); }},
      {"replaced by a newer surface",
       [](SurfaceWindow& t, const std::string&) {
         auto newer = t.window->createPresentSurface(64, 64);
         ASSERT_TRUE(newer);
         EXPECT_EQ(newer->present(true), PresentSurface::Result::ok);
         t.window.reset();  // the newer surface goes with the window
       }},
      {"destroyed by another client",
       [](SurfaceWindow& t, const std::string& display) {
         auto other = x11::openDisplay(display);
         ASSERT_TRUE(other);
         XDestroyWindow(other.get(), static_cast<Window>(t.window->id()));
         XSync(other.get(), False);
         ASSERT_TRUE(dispatchUntilTrue(*t.loop, [&] { return !t.window->alive(); }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    SurfaceWindow target(display, 320, 180, 160, 90);
    ASSERT_TRUE(target.ready());
    drawGrid(target.surface->backBuffer());
    ASSERT_EQ(target.surface->present(false), PresentSurface::Result::ok);
    c.end(target, display);
    PresentSurface& surface = *target.surface;
    EXPECT_EQ(surface.present(false), PresentSurface::Result::failed);
    EXPECT_EQ(surface.present(true), PresentSurface::Result::failed);
    EXPECT_FALSE(surface.repaint());
    const BgraMutableImageView back = surface.backBuffer();
    EXPECT_EQ(back.data, nullptr);
    EXPECT_EQ(back.width, 0u);
    EXPECT_EQ(surface.width(), 160u);
    EXPECT_EQ(ownSegments().size(), baseline);
  }
  // A window that is gone makes no surface.
  SurfaceWindow target(display, 320, 180, 160, 90);
  ASSERT_TRUE(target.ready());
  target.window->destroy();
  EXPECT_EQ(target.window->createPresentSurface(160, 90), nullptr);
}

TEST(X11PresentSurface, RefusesSizesItCannotMake) {
  SurfaceWindow target(testing::sharedXvfb().display(), 320, 180, 1, 1);
  ASSERT_TRUE(target.ready());
  for (const auto& [width, height] :
       {std::pair{0u, 90u}, std::pair{160u, 0u}, std::pair{16385u, 90u}, std::pair{160u, 70000u}}) {
    EXPECT_EQ(target.window->createPresentSurface(width, height), nullptr)
        << width << "x" << height;
  }
  // A refused size leaves the window's surface in place.
  EXPECT_EQ(target.surface->present(true), PresentSurface::Result::ok);
}

TEST(X11PresentSurface, ALostServerFailsEveryCallAndFreesTheSegments) {
  const std::size_t baseline = ownSegments().size();
  XvfbServer::Options options;
  options.width = 640;
  options.height = 480;
  auto server = std::make_unique<XvfbServer>(options);
  ASSERT_TRUE(server->running()) << server->error();
  SurfaceWindow target(server->display(), 320, 180, 160, 90);
  ASSERT_TRUE(target.ready());
  drawGrid(target.surface->backBuffer());
  ASSERT_EQ(target.surface->present(true), PresentSurface::Result::ok);
  EXPECT_EQ(ownSegments().size(), baseline + 3);

  server.reset();  // the X server ends with a put outstanding
  PresentSurface& surface = *target.surface;
  EXPECT_EQ(surface.present(true), PresentSurface::Result::failed);
  EXPECT_EQ(surface.present(false), PresentSurface::Result::failed);
  EXPECT_FALSE(surface.repaint());
  EXPECT_EQ(surface.backBuffer().data, nullptr);
  EXPECT_EQ(ownSegments().size(), baseline);
  EXPECT_EQ(target.window->createPresentSurface(160, 90), nullptr);
  target.window.reset();
  target.surface.reset();
}

}  // namespace
}  // namespace kestova::platform
