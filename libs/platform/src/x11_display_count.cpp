// The display count of `x11_window`: one short-lived connection per call.
#include <cstdint>
#include <string>

#include "kestova/platform/x11_window.hpp"
#include "x11_display.hpp"

// Xlib and its extensions last: their macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>

namespace kestova::platform {

namespace {

// Active RandR monitors of one X screen; a server without RandR 1.5 (no monitor objects) shows
// that screen on one display.
std::uint32_t monitorsOfScreen(Display* display, int screen, bool haveMonitors) {
  if (!haveMonitors) return 1;
  x11::ErrorTrap trap(display);
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, RootWindow(display, screen), True, &count);
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  if (trap.sync() != Success || count < 0) return 0;
  return static_cast<std::uint32_t>(count);
}

}  // namespace

std::uint32_t countDisplays(const std::string& displayName) {
  x11::DisplayPtr owner = x11::openDisplay(displayName);
  if (!owner) return 0;
  Display* display = owner.get();

  int eventBase = 0;
  int errorBase = 0;
  if (XineramaQueryExtension(display, &eventBase, &errorBase) && XineramaIsActive(display)) {
    int heads = 0;
    XineramaScreenInfo* screens = XineramaQueryScreens(display, &heads);
    if (screens != nullptr) XFree(screens);
    if (x11::connectionLost(display)) return 0;
    if (heads > 0) return static_cast<std::uint32_t>(heads);
    // Active but without heads to report: fall through to RandR rather than claim none.
  }

  int major = 0;
  int minor = 0;
  const bool haveRandr = XRRQueryExtension(display, &eventBase, &errorBase) &&
                         XRRQueryVersion(display, &major, &minor);
  const bool haveMonitors = haveRandr && (major > 1 || (major == 1 && minor >= 5));
  std::uint32_t total = 0;
  for (int screen = 0; screen < ScreenCount(display); ++screen) {
    total += monitorsOfScreen(display, screen, haveMonitors);
  }
  if (x11::connectionLost(display)) return 0;
  return total;
}

}  // namespace kestova::platform
