// The present surface of own windows against real X servers: what the screen shows after
// presents, stretches and exposes, with and without MIT-SHM, and what is left behind when the
// window, the surface or the server goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/x11_window.hpp"

namespace kestova::platform {
namespace {

using testing::XvfbServer;

using Colour = std::array<int, 3>;  // blue, green, red

std::unique_ptr<WindowLoop> openLoop(const std::string& display) {
  std::uint32_t code = 0;
  auto loop = WindowLoop::open(display, &code);
  EXPECT_NE(loop, nullptr) << "code " << code;
  return loop;
}

WindowSpec spec(std::string title, std::uint32_t width, std::uint32_t height) {
  WindowSpec result;
  result.title = std::move(title);
  result.width = width;
  result.height = height;
  return result;
}

// Dispatches until the condition holds; generous bound for loaded machines.
template <class Condition>
bool dispatchUntilTrue(WindowLoop& loop, Condition condition, std::int64_t timeoutMs = 10000) {
  const std::int64_t deadline = nowNs() + timeoutMs * 1'000'000;
  while (!condition()) {
    if (nowNs() >= deadline) {
      return false;
    }
    const auto result = loop.dispatchUntil(std::min(deadline, nowNs() + 20'000'000));
    if (result == WindowLoop::Dispatch::connectionLost) {
      return condition();
    }
  }
  return true;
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

Colour pixelAt(const BgraImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.pixels.data() + y * image.stride + x * 4;
  return {p[0], p[1], p[2]};
}

TEST(X11PresentSurface, ShowsTheBackBufferAndSwaps) {
  const std::string display = testing::sharedXvfb().display();
  auto loop = openLoop(display);
  ASSERT_TRUE(loop);
  auto window = loop->createWindow(spec("surface", 320, 180));
  ASSERT_TRUE(window);
  ASSERT_TRUE(dispatchUntilTrue(*loop, [&] { return window->mapped(); }));
  auto surface = window->createPresentSurface(320, 180);
  ASSERT_TRUE(surface);
  EXPECT_TRUE(surface->sharedMemory());
  const Colour colours[] = {{0x20, 0x80, 0xF0}, {0xF0, 0x10, 0x30}, {0, 0, 0}, {255, 255, 255}};
  for (const Colour& colour : colours) {
    fill(surface->backBuffer(), colour);
    ASSERT_EQ(surface->present(true), PresentSurface::Result::ok);
    ASSERT_TRUE(dispatchUntilTrue(*loop, [&] {
      const auto shown = readWindowPixels(display, window->id());
      return shown && pixelAt(*shown, 0, 0) == colour && pixelAt(*shown, 319, 179) == colour;
    })) << [&] {
      const auto shown = readWindowPixels(display, window->id());
      if (!shown) return std::string("none");
      auto c = pixelAt(*shown, 0, 0);
      return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
    }();
  }
}

}  // namespace
}  // namespace kestova::platform
