// Resizing another program's window, the way a user dragging its border does.

#include <X11/Xlib.h>

#include <cstdint>

#include "kestova/platform/x11_window.hpp"
#include "x11_display.hpp"

namespace kestova::platform {

bool requestWindowResize(const std::string& displayName, std::uint64_t windowId,
                         std::uint32_t width, std::uint32_t height) {
  // X11 sizes are 16-bit on the wire; a larger value would be cut silently.
  if (windowId == 0 || width == 0 || height == 0 || width > 32767 || height > 32767) return false;
  x11::DisplayPtr display = x11::openDisplay(displayName);
  if (display == nullptr) return false;
  Display* d = display.get();
  x11::ErrorTrap trap(d);
  // A window that is already gone gives BadWindow: that is a false return, not a crash.
  XResizeWindow(d, static_cast<Window>(windowId), width, height);
  return trap.sync() == Success;
}

}  // namespace kestova::platform
