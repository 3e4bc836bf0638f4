// Acting on another program's top-level window: finding it, checking its owner, retitling,
// placing, showing, hiding and closing it, with a window manager or without one.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/x11_window.hpp"
#include "x11_display.hpp"
#include "x11_properties.hpp"

namespace kestova::platform {

namespace {

// Each operation takes a window id, checks its range and the connection, sends its requests under
// an ErrorTrap and reports failure as false, zero or an empty optional. One connection, root
// window and atom table, prepared once by open, serve every call, so an object belongs to one
// thread at a time. Placement depends on whether a live window manager answers: without one the
// window is configured directly, with one it is mapped if needed and the manager is asked by
// message. Success means the server took the request, not that a manager or the other program
// obeyed.
constexpr std::uint64_t kLargestWindowId = 0xFFFFFFFFu;
constexpr std::uint32_t kLargestSize = 32767;  // X11 geometry is 16-bit signed on the wire
constexpr std::int64_t kManageWaitNs = 2'000'000'000;

// Indexes into Impl::atoms. The order must match the name array in open entry by entry, since
// XInternAtoms fills the atoms by position; kAtomCount stays last because it sizes both arrays.
enum AtomIndex {
  kNetSupportingWmCheck,
  kNetWmName,
  kNetWmPid,
  kUtf8String,
  kNetWorkarea,
  kNetCurrentDesktop,
  kNetMoveresizeWindow,
  kWmProtocols,
  kWmDeleteWindow,
  kAtomCount
};

// X ids are 32 bits on the wire while callers pass 64, so a larger value is refused before the
// casts to Window; cut down, it could name an unrelated window.
bool validId(std::uint64_t windowId) { return windowId != 0 && windowId <= kLargestWindowId; }

// Areas that do not overlap give an inverted result, not an error: 0..100 and 200..300 become left
// 200, right 100. Callers must test the result with empty.
ScreenArea intersect(const ScreenArea& a, const ScreenArea& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}

bool empty(const ScreenArea& a) { return a.right <= a.left || a.bottom <= a.top; }

}  // namespace

// State shared by all operations. The root is that of the default screen, and the atoms are valid
// only for this connection's server, so both are set after the display is opened and stay
// unchanged.
struct ForeignWindows::Impl {
  std::string displayName;
  x11::DisplayPtr display;
  Window root = None;
  Atom atoms[kAtomCount] = {};

  Display* d() const { return display.get(); }
  bool usable() const { return display != nullptr && !x11::connectionLost(display.get()); }

  // The root property alone proves nothing, as it outlives its manager. The window it names must
  // carry the same property pointing to itself; if that window is gone, the second read raises an
  // error that the trap catches, and the answer is no.
  bool managerPresent() {
    if (!usable()) return false;
    x11::ErrorTrap trap(d());
    const auto check =
        x11::readCardinals(d(), root, atoms[kNetSupportingWmCheck], XA_WINDOW, 1, 1);
    if (!check || (*check)[0] == None) {
      return false;
    }
    // A check window left behind by a manager that has ended does not name itself any more.
    const auto self = x11::readCardinals(d(), static_cast<Window>((*check)[0]),
                                         atoms[kNetSupportingWmCheck], XA_WINDOW, 1, 1);
    return trap.sync() == Success && self && (*self)[0] == (*check)[0];
  }

  // Doubles as the existence test for the other methods. The trap keeps a BadWindow local to this
  // call, so a window destroyed at any moment gives nullopt, and an outer trap of the caller does
  // not see the error.
  std::optional<XWindowAttributes> attributes(Window window) {
    x11::ErrorTrap trap(d());
    XWindowAttributes result{};
    if (XGetWindowAttributes(d(), window, &result) == 0 || trap.sync() != Success) {
      return std::nullopt;
    }
    return result;
  }

  // The primary monitor: the primary RandR output's CRTC, else Xinerama head 0, else the root.
  ScreenArea primaryMonitor() {
    const Screen* screen = DefaultScreenOfDisplay(d());
    ScreenArea whole{0, 0, WidthOfScreen(screen), HeightOfScreen(screen)};
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    // The primary output request came with RandR 1.3, so an older server skips to Xinerama.
    if (XRRQueryExtension(d(), &eventBase, &errorBase) && XRRQueryVersion(d(), &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 3))) {
      x11::ErrorTrap trap(d());
      const RROutput primary = XRRGetOutputPrimary(d(), root);
      XRRScreenResources* resources =
          primary != None ? XRRGetScreenResourcesCurrent(d(), root) : nullptr;
      // The result is held back until everything is freed and the trap has synced: an output or
      // CRTC can disappear between these requests, and then the area is dropped in favour of the
      // fallbacks.
      std::optional<ScreenArea> found;
      if (resources != nullptr) {
        if (XRROutputInfo* output = XRRGetOutputInfo(d(), resources, primary)) {
          if (output->crtc != None) {
            if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d(), resources, output->crtc)) {
              if (crtc->mode != None && crtc->width > 0 && crtc->height > 0) {
                // Right and bottom are exclusive: a CRTC at x 1920 with width 1280 spans 1920 to
                // 3200.
                found = ScreenArea{crtc->x, crtc->y, crtc->x + static_cast<int>(crtc->width),
                                   crtc->y + static_cast<int>(crtc->height)};
              }
              XRRFreeCrtcInfo(crtc);
            }
          }
          XRRFreeOutputInfo(output);
        }
        XRRFreeScreenResources(resources);
      }
      if (trap.sync() == Success && found) {
        return *found;
      }
    }
    if (XineramaIsActive(d())) {
      int count = 0;
      if (XineramaScreenInfo* heads = XineramaQueryScreens(d(), &count)) {
        std::optional<ScreenArea> first;
        if (count > 0 && heads[0].width > 0 && heads[0].height > 0) {
          first = ScreenArea{heads[0].x_org, heads[0].y_org, heads[0].x_org + heads[0].width,
                             heads[0].y_org + heads[0].height};
        }
        XFree(heads);
        if (first) {
          return *first;
        }
      }
    }
    return whole;
  }

  // Waits (on the window's events, bounded) until a mapped window is viewable: a manager has
  // taken it and mapped its frame.
  bool waitViewable(Window window) {
    const std::int64_t deadline = nowNs() + kManageWaitNs;
    for (;;) {
      const auto state = attributes(window);
      if (!state) return false;
      if (state->map_state == IsViewable) return true;
      const std::int64_t left = deadline - nowNs();
      if (left <= 0) return false;
      // Xlib may already have read events from the socket into its own queue, where poll cannot
      // see them. They are discarded because only the state query at the top of the loop decides.
      while (XPending(d()) > 0) {
        XEvent event;
        XNextEvent(d(), &event);
      }
      pollfd fd{ConnectionNumber(d()), POLLIN, 0};
      // Adding 1 rounds up, so 400,000 ns left waits 1 ms instead of spinning on a zero timeout.
      // The cap makes the state be queried again at least about once a second, even when no event
      // arrives.
      const int timeoutMs = static_cast<int>(std::min<std::int64_t>(left / 1'000'000 + 1, 1000));
      // A signal is no failure: the loop goes round again and the remaining time is recomputed
      // from the fixed deadline.
      if (::poll(&fd, 1, timeoutMs) < 0 && errno != EINTR) return false;
      if (!usable()) return false;
    }
  }
};

ForeignWindows::ForeignWindows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
ForeignWindows::~ForeignWindows() = default;

// Returns null with kErrorGenFailure when the connection or the atoms cannot be had, and sets the
// code to 0 on success; errorCode may be null.
std::unique_ptr<ForeignWindows> ForeignWindows::open(const std::string& displayName,
                                                     std::uint32_t* errorCode) {
  auto impl = std::make_unique<Impl>();
  impl->displayName = displayName;
  impl->display = x11::openDisplay(displayName);
  if (impl->display == nullptr) {
    if (errorCode) *errorCode = kErrorGenFailure;
    return nullptr;
  }
  impl->root = DefaultRootWindow(impl->d());
  const char* names[kAtomCount] = {"_NET_SUPPORTING_WM_CHECK", "_NET_WM_NAME",
                                   "_NET_WM_PID",              "UTF8_STRING",
                                   "_NET_WORKAREA",            "_NET_CURRENT_DESKTOP",
                                   "_NET_MOVERESIZE_WINDOW",   "WM_PROTOCOLS",
                                   "WM_DELETE_WINDOW"};
  // False for only_if_exists creates atoms the server does not know yet, so no entry is left as
  // None and later requests can use them without checking.
  if (XInternAtoms(impl->d(), const_cast<char**>(names), kAtomCount, False, impl->atoms) == 0 ||
      !impl->usable()) {
    if (errorCode) *errorCode = kErrorGenFailure;
    return nullptr;
  }
  if (errorCode) *errorCode = 0;
  return std::unique_ptr<ForeignWindows>(new ForeignWindows(std::move(impl)));
}

bool ForeignWindows::windowManagerPresent() { return impl_->managerPresent(); }

std::optional<std::uint64_t> ForeignWindows::firstWindowOfProcess(std::uint32_t processId) {
  // Zero is what ownerProcess returns when it cannot ask, so searching for it could match windows
  // of unknown owner.
  if (processId == 0 || !impl_->usable()) return std::nullopt;
  const WindowListing listing = listTopLevelWindows(impl_->displayName);
  for (const TopLevelWindow& window : listing.windows) {
    if (window.processId == processId) {
      return window.id;
    }
  }
  // A manager lists only the windows it manages; one that was hidden (withdrawn) sits on the
  // root again, unlisted, and still belongs to its program. Such windows come after the listed
  // ones, top-most first; override-redirect and input-only windows (menus, helpers) are no
  // program's main window.
  Display* d = impl_->d();
  std::vector<Window> children;
  {
    x11::ErrorTrap trap(d);
    Window rootReturn = None;
    Window parent = None;
    Window* list = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, impl_->root, &rootReturn, &parent, &list, &count) != 0 && list != nullptr) {
      // Copied and freed at once, so the early return in the loop below cannot leak Xlib's list.
      children.assign(list, list + count);
    }
    if (list != nullptr) XFree(list);
  }
  // XQueryTree lists children from bottom to top, hence the reverse walk. A child may vanish
  // meanwhile; its attributes then come back empty and it is skipped.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    const auto state = impl_->attributes(*it);
    if (!state || state->c_class != InputOutput || state->override_redirect) continue;
    if (ownerProcess(*it) == processId) return *it;
  }
  return std::nullopt;
}

bool ForeignWindows::exists(std::uint64_t windowId) {
  return validId(windowId) && impl_->usable() &&
         impl_->attributes(static_cast<Window>(windowId)).has_value();
}

// Returns 0 for an invalid id or a lost connection, so callers must not treat 0 as a process.
std::uint32_t ForeignWindows::ownerProcess(std::uint64_t windowId) {
  if (!validId(windowId) || !impl_->usable()) return 0;
  Display* d = impl_->d();
  return x11::windowProcessId(d, static_cast<Window>(windowId), x11::serverKnowsClientProcesses(d),
                              impl_->atoms[kNetWmPid]);
}

bool ForeignWindows::setTitle(std::uint64_t windowId, std::string_view title) {
  if (!validId(windowId) || !impl_->usable()) return false;
  Display* d = impl_->d();
  const auto window = static_cast<Window>(windowId);
  // Text from the command line may hold any bytes; both properties get valid text.
  std::string text = decodeUtf8Lenient(title);
  x11::ErrorTrap trap(d);
  XChangeProperty(d, window, impl_->atoms[kNetWmName], impl_->atoms[kUtf8String], 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(std::min<std::size_t>(text.size(), 1 << 20)));
  // WM_NAME for programs that know only the legacy property: Latin-1 where the text allows,
  // else COMPOUND_TEXT.
  char* list[] = {text.data()};
  XTextProperty property{};
  // A positive result counts characters that could not be converted, yet the property is still
  // filled in and must be freed; only negative values are failures. In that case WM_NAME gets the
  // UTF-8 text instead.
  if (Xutf8TextListToTextProperty(d, list, 1, XStdICCTextStyle, &property) >= Success) {
    XSetWMName(d, window, &property);
    XFree(property.value);
  } else {
    XChangeProperty(d, window, XA_WM_NAME, impl_->atoms[kUtf8String], 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(std::min<std::size_t>(text.size(), 1 << 20)));
  }
  return trap.sync() == Success;
}

// Starts from the whole primary monitor and narrows it only when a live manager publishes a usable
// area, so a missing or malformed property still gives a result. Only a lost connection gives
// nullopt.
std::optional<ScreenArea> ForeignWindows::primaryWorkArea() {
  if (!impl_->usable()) return std::nullopt;
  const ScreenArea monitor = impl_->primaryMonitor();
  ScreenArea result = monitor;
  // A work area left on the root by a manager that has ended may describe panels that are gone.
  if (impl_->managerPresent()) {
    Display* d = impl_->d();
    x11::ErrorTrap trap(d);
    const auto desktop =
        x11::readCardinals(d, impl_->root, impl_->atoms[kNetCurrentDesktop], XA_CARDINAL, 1, 1);
    const auto areas =
        x11::readCardinals(d, impl_->root, impl_->atoms[kNetWorkarea], XA_CARDINAL, 4, 4 * 1024);
    if (areas && areas->size() % 4 == 0) {
      // The property holds four values per desktop: x, y, width, height. With eight values and
      // desktop 1, items 4 to 7 apply; a desktop beyond the list falls back to the first.
      std::size_t index = desktop ? static_cast<std::size_t>((*desktop)[0]) : 0;
      if (index >= areas->size() / 4) index = 0;
      const auto value = [&](std::size_t i) {
        // Limits each value to 1,048,576, so the sum of position and size below fits in an int
        // whatever the property holds.
        return static_cast<long>(std::min<unsigned long>((*areas)[index * 4 + i], 1u << 20));
      };
      const ScreenArea work{static_cast<int>(value(0)), static_cast<int>(value(1)),
                            static_cast<int>(value(0) + value(2)),
                            static_cast<int>(value(1) + value(3))};
      // A work area can span all monitors. For 0, 30 with size 3840 x 1050 and a 1920 x 1080
      // monitor at the origin, the result is 0, 30 to 1920, 1080. Without overlap the full monitor
      // is kept.
      const ScreenArea clipped = intersect(work, monitor);
      if (!empty(clipped)) result = clipped;
    }
  }
  if (!impl_->usable()) return std::nullopt;
  return result;
}

// Under a manager this also maps a window that is not viewable, so placing a hidden window shows
// it and can block for about two seconds.
bool ForeignWindows::moveResize(std::uint64_t windowId, int x, int y, std::uint32_t width,
                                std::uint32_t height) {
  if (!validId(windowId) || !impl_->usable() || width == 0 || height == 0 ||
      width > kLargestSize || height > kLargestSize) {
    return false;
  }
  Display* d = impl_->d();
  const auto window = static_cast<Window>(windowId);
  if (!impl_->managerPresent()) {
    x11::ErrorTrap trap(d);
    XMoveResizeWindow(d, window, x, y, width, height);
    return trap.sync() == Success;
  }
  const auto state = impl_->attributes(window);
  if (!state) return false;
  if (state->map_state != IsViewable) {
    // A manager ignores placement requests for windows it does not manage; once it has mapped
    // the window it honours them.
    XSelectInput(d, window, StructureNotifyMask);
    {
      x11::ErrorTrap trap(d);
      XMapWindow(d, window);
      if (trap.sync() != Success) return false;
    }
    const bool viewable = impl_->waitViewable(window);
    x11::ErrorTrap trap(d);
    // Stops this connection's event reports for the window, so they do not pile up in a queue
    // nobody else drains. The error is ignored because the window may have closed during the wait.
    XSelectInput(d, window, NoEventMask);
    trap.sync();
    // A timeout alone is not fatal: while the window exists, the request is still sent.
    if (!viewable && !impl_->attributes(window)) return false;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = impl_->atoms[kNetMoveresizeWindow];
  event.xclient.format = 32;
  // Static gravity, x, y, width and height given, asked for by a pager (source 2).
  event.xclient.data.l[0] = StaticGravity | (0xF << 8) | (2 << 12);
  event.xclient.data.l[1] = x;
  event.xclient.data.l[2] = y;
  event.xclient.data.l[3] = static_cast<long>(width);
  event.xclient.data.l[4] = static_cast<long>(height);
  x11::ErrorTrap trap(d);
  // Sent to the root with the substructure masks, which is where a manager listens for such
  // requests.
  XSendEvent(d, impl_->root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  // The message goes to the root, so it succeeds even if the target is gone; the extra query
  // catches that.
  return trap.sync() == Success && impl_->attributes(window).has_value();
}

// With a manager the map request is redirected to it, so the window may not be viewable yet on
// return.
bool ForeignWindows::show(std::uint64_t windowId) {
  if (!validId(windowId) || !impl_->usable()) return false;
  x11::ErrorTrap trap(impl_->d());
  XMapRaised(impl_->d(), static_cast<Window>(windowId));
  return trap.sync() == Success;
}

bool ForeignWindows::hide(std::uint64_t windowId) {
  if (!validId(windowId) || !impl_->usable()) return false;
  Display* d = impl_->d();
  x11::ErrorTrap trap(d);
  // Unmaps and tells a manager (the synthetic UnmapNotify of an ICCCM withdraw), which then
  // unmaps the frame too; without a manager the unmap alone does it.
  XWithdrawWindow(d, static_cast<Window>(windowId), DefaultScreen(d));
  return trap.sync() == Success;
}

bool ForeignWindows::requestClose(std::uint64_t windowId) {
  if (!validId(windowId) || !impl_->usable()) return false;
  Display* d = impl_->d();
  const auto window = static_cast<Window>(windowId);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = impl_->atoms[kWmProtocols];
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(impl_->atoms[kWmDeleteWindow]);
  event.xclient.data.l[1] = CurrentTime;
  x11::ErrorTrap trap(d);
  // With an empty event mask the server delivers the message to the client that created the
  // window. That program decides whether to close, so true means only that the request was sent.
  XSendEvent(d, window, False, NoEventMask, &event);
  return trap.sync() == Success;
}

}  // namespace kestova::platform
