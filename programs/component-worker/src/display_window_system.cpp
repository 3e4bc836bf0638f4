// Window control's window system on the X display named by DISPLAY.

#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include "kestova/component_worker/window_control.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/x11_window.hpp"

namespace kestova::component_worker {

namespace {

// Passes window control's requests on to a ForeignWindows connection. Any method that needs the
// display reaches it through windows(), so the first such call opens it and can throw.
class DisplayWindowSystem final : public WindowSystem {
 public:
  std::optional<std::uint64_t> findProcessWindow(std::uint32_t processId) override {
    return windows().firstWindowOfProcess(processId);
  }
  bool windowExists(std::uint64_t window) override { return windows().exists(window); }
  std::string ownerImagePath(std::uint64_t window) override {
    const std::uint32_t owner = windows().ownerProcess(window);
    // Zero means no known owner. A number above the largest pid_t would turn negative in the cast
    // below: 4294967295 would become -1. Both give an empty path, which isOutputWindowImage
    // answers with false.
    if (owner == 0 || owner > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
      return {};
    }
    // Another user's process cannot be read (and so is not taken for the output window).
    return platform::processImagePath(static_cast<pid_t>(owner));
  }
  bool setTitle(std::uint64_t window, const std::string& title) override {
    return windows().setTitle(window, title);
  }
  std::optional<WorkAreaRect> primaryWorkArea() override {
    const auto area = windows().primaryWorkArea();
    if (!area) return std::nullopt;
    return WorkAreaRect{area->left, area->top, area->right, area->bottom};
  }
  bool moveResize(std::uint64_t window, int x, int y, std::uint32_t width,
                  std::uint32_t height) override {
    return windows().moveResize(window, x, y, width, height);
  }
  void show(std::uint64_t window) override { windows().show(window); }
  void hide(std::uint64_t window) override { windows().hide(window); }
  bool requestClose(std::uint64_t window) override { return windows().requestClose(window); }
  // Ten milliseconds between searches keeps the wait for a new window from spinning. It does not
  // touch the display.
  void pause() override { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

 private:
  // Opened on first use, so that argument errors are reported even without a display.
  platform::ForeignWindows& windows() {
    // A failed open leaves windows_ null, so a later call would try again; after a success the
    // same connection serves every call.
    if (!windows_) {
      windows_ = platform::ForeignWindows::open({});
      if (!windows_) {
        throw std::runtime_error("cannot open the X display");
      }
    }
    return *windows_;
  }
  std::unique_ptr<platform::ForeignWindows> windows_;
};

}  // namespace

// Succeeds even when no display can be reached; that error comes from the first method that needs
// one.
std::unique_ptr<WindowSystem> openDisplayWindowSystem() {
  return std::make_unique<DisplayWindowSystem>();
}

}  // namespace kestova::component_worker
