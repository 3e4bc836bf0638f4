// Overlay windows over another program's window, the queries that place them, and window icons.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <limits>

#include "kestova/platform/x11_window.hpp"
#include "x11_display.hpp"
#include "x11_loop_access.hpp"
#include "x11_properties.hpp"

namespace kestova::platform {

namespace {

// X window ids are 29-bit values in a 32-bit field; anything wider names no window and must never
// be cut down to one that might exist.
bool isWindowId(std::uint64_t id) { return id != 0 && id <= 0xFFFFFFFFu; }

// _NET_WM_ICON holds at most this many pixels in all: a foreign window cannot make a reader
// allocate without bound (a 256 x 256 icon and its smaller sizes fit easily).
constexpr std::size_t kMaxIconItems = 4 * 1024 * 1024;

TargetWindowState queryOn(Display* d, Window root, std::uint64_t windowId) {
  TargetWindowState state;
  if (d == nullptr || x11::connectionLost(d) || !isWindowId(windowId)) {
    return state;
  }
  const auto window = static_cast<Window>(windowId);
  x11::ErrorTrap trap(d);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(d, window, &attributes) == 0 || trap.sync() != Success) {
    return state;  // BadWindow (or a lost connection): the window is gone
  }
  state.exists = true;
  state.viewable = attributes.map_state == IsViewable;

  const Atom wmState = XInternAtom(d, "WM_STATE", False);
  if (const auto items = x11::readCardinals(d, window, wmState, wmState, 1, 2)) {
    state.minimised = (*items)[0] == IconicState;
  }
  if (!state.minimised) {
    const Atom netWmState = XInternAtom(d, "_NET_WM_STATE", False);
    const Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    if (const auto atoms = x11::readCardinals(d, window, netWmState, XA_ATOM, 0, 64)) {
      state.minimised = std::find(atoms->begin(), atoms->end(), hidden) != atoms->end();
    }
  }

  int x = 0;
  int y = 0;
  Window child = None;
  const Bool sameScreen = XTranslateCoordinates(d, window, root, 0, 0, &x, &y, &child);
  if (trap.sync() != Success) {
    // Gone between the two requests: a failed query, which the next one will tell apart.
    state.geometryKnown = false;
    return state;
  }
  state.geometryKnown = sameScreen != 0;
  state.originX = x;
  state.originY = y;
  state.clientWidth = static_cast<std::uint32_t>(std::max(attributes.width, 0));
  state.clientHeight = static_cast<std::uint32_t>(std::max(attributes.height, 0));
  return state;
}

}  // namespace

std::uint32_t overlayOpacityValue(std::uint8_t opacity) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(opacity) * 0xFFFFFFFFull / 255);
}

std::unique_ptr<OwnWindow> createOverlayWindow(WindowLoop& loop, const OverlaySpec& spec,
                                               WindowHandlers handlers) {
  if (!isWindowId(spec.target)) {
    return nullptr;
  }
  WindowSpec plain;
  plain.title = spec.title;
  plain.className = spec.className;
  plain.x = spec.x;
  plain.y = spec.y;
  plain.width = spec.width;
  plain.height = spec.height;
  plain.visible = false;
  plain.transientFor = spec.target;
  auto window = loop.createWindow(plain, std::move(handlers));
  if (!window) {
    return nullptr;
  }
  Display* d = x11::LoopAccess::display(loop);
  const auto id = static_cast<Window>(window->id());
  x11::ErrorTrap trap(d);
  // Set before the first map: the server honours override-redirect when the window is mapped.
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  XChangeWindowAttributes(d, id, CWOverrideRedirect, &attributes);
  // Never focused: a click, were one to arrive, must not take the keyboard from the target.
  if (XWMHints* hints = XAllocWMHints()) {
    hints->flags = InputHint;
    hints->input = False;
    XSetWMHints(d, id, hints);
    XFree(hints);
  }
  // An empty input region: pointer events pass through to the windows below.
  int eventBase = 0;
  int errorBase = 0;
  if (XShapeQueryExtension(d, &eventBase, &errorBase) == 0) {
    return nullptr;  // without it the panel would swallow the operator's clicks
  }
  XShapeCombineRectangles(d, id, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  const unsigned long opacity = overlayOpacityValue(spec.opacity);
  XChangeProperty(d, id, XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&opacity), 1);
  if (trap.sync() != Success) {
    return nullptr;  // the destructor destroys the window
  }
  return window;
}

bool showOverlayAt(WindowLoop& loop, OwnWindow& overlay, int x, int y, std::uint32_t width,
                   std::uint32_t height) {
  if (!overlay.alive() || width == 0 || height == 0 || width > 32767 || height > 32767) {
    return false;
  }
  Display* d = x11::LoopAccess::display(loop);
  const auto id = static_cast<Window>(overlay.id());
  XMoveResizeWindow(d, id, x, y, width, height);
  // Raise as well as map (an already mapped window is raised only).
  XMapRaised(d, id);
  XFlush(d);
  return !x11::connectionLost(d);
}

TargetWindowState queryTargetWindow(WindowLoop& loop, std::uint64_t windowId) {
  return queryOn(x11::LoopAccess::display(loop), x11::LoopAccess::root(loop), windowId);
}

TargetWindowState queryTargetWindow(const std::string& displayName, std::uint64_t windowId) {
  const x11::DisplayPtr display = x11::openDisplay(displayName);
  if (!display) {
    return {};
  }
  Display* d = display.get();
  return queryOn(d, DefaultRootWindow(d), windowId);
}

std::vector<std::uint64_t> findOverlayWindows(const std::string& displayName,
                                              std::uint64_t target) {
  std::vector<std::uint64_t> found;
  const x11::DisplayPtr display = x11::openDisplay(displayName);
  if (!display || !isWindowId(target)) {
    return found;
  }
  Display* d = display.get();
  x11::ErrorTrap trap(d);
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) {
    return found;
  }
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    Window transientFor = None;
    // A child that vanishes meanwhile fails these queries and is left out.
    if (XGetWindowAttributes(d, children[i], &attributes) != 0 && attributes.override_redirect &&
        XGetTransientForHint(d, children[i], &transientFor) != 0 &&
        transientFor == static_cast<Window>(target)) {
      found.push_back(children[i]);
    }
  }
  if (children != nullptr) {
    XFree(children);
  }
  trap.sync();
  return found;
}

bool setWindowIcons(WindowLoop& loop, std::uint64_t windowId, std::span<const WindowIcon> icons) {
  Display* d = x11::LoopAccess::display(loop);
  if (icons.empty() || !isWindowId(windowId) || x11::connectionLost(d)) {
    return false;
  }
  // Format-32 property data travels as one C long per item.
  std::vector<unsigned long> items;
  for (const WindowIcon& icon : icons) {
    if (icon.width == 0 || icon.height == 0 ||
        icon.argb.size() != static_cast<std::size_t>(icon.width) * icon.height) {
      return false;
    }
    items.push_back(icon.width);
    items.push_back(icon.height);
    items.insert(items.end(), icon.argb.begin(), icon.argb.end());
  }
  if (items.size() > kMaxIconItems) {
    return false;
  }
  x11::ErrorTrap trap(d);
  XChangeProperty(d, static_cast<Window>(windowId), XInternAtom(d, "_NET_WM_ICON", False),
                  XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()),
                  static_cast<int>(items.size()));
  return trap.sync() == Success;
}

std::vector<WindowIcon> readWindowIcons(const std::string& displayName, std::uint64_t windowId) {
  std::vector<WindowIcon> icons;
  const x11::DisplayPtr display = x11::openDisplay(displayName);
  if (!display || !isWindowId(windowId)) {
    return icons;
  }
  Display* d = display.get();
  x11::ErrorTrap trap(d);
  const Atom netWmIcon = XInternAtom(d, "_NET_WM_ICON", False);
  const auto items =
      x11::readCardinals(d, static_cast<Window>(windowId), netWmIcon, XA_CARDINAL, 2,
                         kMaxIconItems);
  trap.sync();
  if (!items) {
    return icons;
  }
  std::size_t at = 0;
  while (items->size() - at >= 2) {
    const std::uint64_t width = (*items)[at];
    const std::uint64_t height = (*items)[at + 1];
    if (width == 0 || height == 0 || width > 32768 || height > 32768 ||
        width * height > items->size() - at - 2) {
      break;
    }
    WindowIcon icon;
    icon.width = static_cast<std::uint32_t>(width);
    icon.height = static_cast<std::uint32_t>(height);
    icon.argb.reserve(static_cast<std::size_t>(width * height));
    for (std::size_t i = 0; i < width * height; ++i) {
      icon.argb.push_back(static_cast<std::uint32_t>((*items)[at + 2 + i]));
    }
    icons.push_back(std::move(icon));
    at += 2 + static_cast<std::size_t>(width * height);
  }
  return icons;
}

}  // namespace kestova::platform
