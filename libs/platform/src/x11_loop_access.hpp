#pragma once
// Internal to the platform layer: the X connection behind a `WindowLoop`, for the files that add
// window kinds to the loop (overlay windows). Only the loop's thread may use it.

#include <X11/Xlib.h>

#include "kestova/platform/x11_window.hpp"

namespace kestova::platform::x11 {

struct LoopAccess {
  static Display* display(WindowLoop& loop);
  static int screen(WindowLoop& loop);
  static Window root(WindowLoop& loop);
};

}  // namespace kestova::platform::x11
