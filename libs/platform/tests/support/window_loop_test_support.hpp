#pragma once
// Helpers shared by the system tests of own windows (`x11_window`, the present surface): opening
// a message loop on a test server, a window spec, and dispatching until a state holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/x11_window.hpp"

namespace kestova::platform::test {

// A loop on `display`; a failure to open is a test failure that shows the error code.
inline std::unique_ptr<WindowLoop> openLoop(const std::string& display) {
  std::uint32_t code = 0;
  auto loop = WindowLoop::open(display, &code);
  EXPECT_NE(loop, nullptr) << "code " << code;
  return loop;
}

inline WindowSpec spec(std::string title, std::uint32_t width = 640, std::uint32_t height = 480) {
  WindowSpec result;
  result.title = std::move(title);
  result.width = width;
  result.height = height;
  return result;
}

// Dispatches until the condition holds; generous bound for loaded machines. A lost connection
// ends the wait with the condition's last answer.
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

}  // namespace kestova::platform::test
