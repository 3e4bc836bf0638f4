// Asking another program's window to close, the way a window manager does.

#include <X11/Xlib.h>

#include "kestova/platform/x11_window.hpp"
#include "x11_display.hpp"

namespace kestova::platform {

bool requestWindowClose(const std::string& displayName, std::uint64_t windowId) {
  x11::DisplayPtr display = x11::openDisplay(displayName);
  if (display == nullptr || windowId == 0) return false;
  Display* d = display.get();
  x11::ErrorTrap trap(d);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(windowId);
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // A window that is already gone gives BadWindow: that is a false return, not a crash.
  XSendEvent(d, static_cast<Window>(windowId), False, NoEventMask, &event);
  return trap.sync() == Success;
}

}  // namespace kestova::platform
