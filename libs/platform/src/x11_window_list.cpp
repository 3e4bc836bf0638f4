// The window listing of `x11_window`, and the one-off read of a window's pixels.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "kestova/platform/errors.hpp"
#include "kestova/platform/x11_window.hpp"
#include "x11_display.hpp"
#include "x11_properties.hpp"

namespace kestova::platform {

// The rate is the pixel clock over the pixels of one frame, with a zero term giving a default
// result. An interlaced mode doubles it, because each pass draws half the lines; double scan
// halves it, because each line is drawn twice. For example 74250000 Hz, 2200 x 1125, interlaced,
// gives 148500000 / 2475000, which is 60 Hz.
RefreshRate refreshFromModeTiming(std::uint64_t dotClockHz, std::uint32_t hTotal,
                                  std::uint32_t vTotal, bool interlaced, bool doubleScan) {
  if (dotClockHz == 0 || hTotal == 0 || vTotal == 0) {
    return {};
  }
  // 128-bit terms: a doubled 64-bit clock or a doubled 32 x 32-bit product cannot wrap.
  unsigned __int128 numerator = dotClockHz;
  unsigned __int128 denominator = static_cast<unsigned __int128>(hTotal) * vTotal;
  if (interlaced) {
    numerator *= 2;
  }
  if (doubleScan) {
    denominator *= 2;
  }
  // Terms that fit 32 bits are returned unreduced. Larger ones are divided by their greatest
  // common divisor, found by Euclid's algorithm: 5000000000 / 2500000 becomes 2000 / 1. The
  // divisor cannot be zero, since both terms are nonzero here. A fraction still too large is given
  // up rather than rounded.
  constexpr unsigned __int128 kMax = std::numeric_limits<std::uint32_t>::max();
  if (numerator > kMax || denominator > kMax) {
    unsigned __int128 a = numerator;
    unsigned __int128 b = denominator;
    while (b != 0) {
      const unsigned __int128 r = a % b;
      a = b;
      b = r;
    }
    numerator /= a;
    denominator /= a;
    if (numerator > kMax || denominator > kMax) {
      return {};
    }
  }
  return {static_cast<std::uint32_t>(numerator), static_cast<std::uint32_t>(denominator)};
}

namespace {

// Reported both when the display cannot be opened and when the connection breaks during a listing;
// the detail text tells the two apart.
constexpr std::uint32_t kNoDisplayCode = kErrorGenFailure;

// The order must match the name array in Lister::run, because XInternAtoms fills atoms_ by
// position.
enum AtomIndex {
  kNetSupportingWmCheck,
  kNetClientList,
  kNetWmName,
  kNetWmPid,
  kUtf8String,
  kWmState,
  kAtomCount
};

// Signed, because a window can lie left of or above the root's origin.
struct Rect {
  long x = 0;
  long y = 0;
  long width = 0;
  long height = 0;
};

// A CRTC that is switched on, in root coordinates. The rate stays at its default when the CRTC's
// mode is not among the listed ones.
struct Crtc {
  Rect area;
  RefreshRate rate;
};

// Rectangles that merely share an edge count as not overlapping. A 400 x 300 window at x = 1800 on
// a 1920-wide area, fully inside it vertically, gives 120 * 300 = 36000.
long overlapArea(const Rect& a, const Rect& b) {
  const long left = std::max(a.x, b.x);
  const long right = std::min(a.x + a.width, b.x + b.width);
  const long top = std::max(a.y, b.y);
  const long bottom = std::min(a.y + a.height, b.y + b.height);
  return right > left && bottom > top ? (right - left) * (bottom - top) : 0;
}

// Squared distance between two rectangles that do not overlap (0 when they touch or overlap).
long long gapSquared(const Rect& a, const Rect& b) {
  // On each axis at most one difference is positive, and neither is when the spans meet. A
  // 100-wide window at x = -150 beside an area starting at 0 gives dx = 0 - (-50) = 50. Squares
  // are enough, as the gaps are only compared with each other.
  const long dx = std::max({0L, b.x - (a.x + a.width), a.x - (b.x + b.width)});
  const long dy = std::max({0L, b.y - (a.y + a.height), a.y - (b.y + b.height)});
  return static_cast<long long>(dx) * dx + static_cast<long long>(dy) * dy;
}

// Performs one listing over a borrowed connection. run() first fills the atoms, the CRTC list and
// the X-Resource flag, which the per-window reads in describe() then rely on. Use an object for
// one run only: the CRTC list is appended to and the flags are not reset.
class Lister {
 public:
  explicit Lister(Display* display) : display_(display), root_(DefaultRootWindow(display)) {}

  WindowListing run() {
    WindowListing listing;
    const char* names[kAtomCount] = {"_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST",
                                     "_NET_WM_NAME", "_NET_WM_PID", "UTF8_STRING", "WM_STATE"};
    if (XInternAtoms(display_, const_cast<char**>(names), kAtomCount, False, atoms_) == 0 ||
        x11::connectionLost(display_)) {
      return lost();
    }
    loadDisplays();
    xres_ = x11::serverKnowsClientProcesses(display_);
    std::vector<Window> clients = managedClients();
    // An empty list published by a live manager is a valid answer, so the tree is walked only when
    // no such list could be read.
    if (clients.empty() && !managerListsClients_) {
      clients = treeClients();
    }
    if (x11::connectionLost(display_)) {
      return lost();
    }
    for (const Window window : clients) {
      if (auto info = describe(window)) {
        listing.windows.push_back(std::move(*info));
      }
      // On a lost connection the reads simply come back empty, so this is checked after each
      // window; a partial listing is discarded instead of passing for a complete one.
      if (x11::connectionLost(display_)) {
        return lost();
      }
    }
    listing.ok = true;
    return listing;
  }

 private:
  WindowListing lost() {
    WindowListing listing;
    listing.errorCode = kNoDisplayCode;
    listing.detail = "the connection to the X server was lost";
    return listing;
  }

  // A window manager counts only while the window it names on the root names itself: a list left
  // behind on the root by a manager that has ended describes windows that may be long gone.
  bool managerPresent() {
    x11::ErrorTrap trap(display_);
    const auto check =
        x11::readCardinals(display_, root_, atoms_[kNetSupportingWmCheck], XA_WINDOW, 1, 1);
    if (!check || (*check)[0] == None) {
      return false;
    }
    const auto self = x11::readCardinals(display_, static_cast<Window>((*check)[0]),
                                         atoms_[kNetSupportingWmCheck], XA_WINDOW, 1, 1);
    // The id on the root may name a destroyed window or one since reused for something else. Both
    // fail here, the first through the X error, the second through the missing or different value.
    return trap.sync() == Success && self && (*self)[0] == (*check)[0];
  }

  // The manager's clients, top-most first. The order comes from the server's stacking of the
  // root's children (each client sits in one of them, its frame), not from the list, which is in
  // mapping order.
  std::vector<Window> managedClients() {
    if (!managerPresent()) {
      return {};
    }
    const auto list = x11::readCardinals(display_, root_, atoms_[kNetClientList], XA_WINDOW, 0,
                                         65536);
    if (!list) {
      return {};
    }
    // Set even when the list is empty, which keeps run() from falling back to the tree.
    managerListsClients_ = true;
    const std::vector<Window> stacking = rootChildren();
    std::unordered_map<Window, std::size_t> position;
    // XQueryTree returns children bottom-most first, so a higher index means nearer the top.
    for (std::size_t i = 0; i < stacking.size(); ++i) {
      position[stacking[i]] = i;
    }
    struct Entry {
      Window client;
      long long rank;  // stacking position of its frame; -1 when unknown (listed last)
      std::size_t listIndex;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto client = static_cast<Window>((*list)[i]);
      if (client == None) {
        continue;
      }
      const Window top = topLevelAncestor(client);
      // When the walk up fails it returns None, which is not a key of the map, so that client gets
      // rank -1 and sorts behind the others.
      const auto found = position.find(top);
      entries.push_back({client, found == position.end() ? -1 : static_cast<long long>(found->second),
                         i});
    }
    // Stable, so that clients of equal rank, such as several in one frame or those of unknown
    // position, keep the order of the manager's list.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return a.rank > b.rank;
    });
    std::vector<Window> clients;
    for (const auto& entry : entries) {
      // A client named twice in the list is kept once, at its first place after sorting.
      if (std::find(clients.begin(), clients.end(), entry.client) == clients.end()) {
        clients.push_back(entry.client);
      }
    }
    return clients;
  }

  // Without a manager's list: the root's children top-most first, each replaced by its
  // descendant with WM_STATE where one exists.
  std::vector<Window> treeClients() {
    std::vector<Window> children = rootChildren();
    std::reverse(children.begin(), children.end());
    std::vector<Window> clients;
    for (const Window child : children) {
      clients.push_back(clientOf(child));
    }
    return clients;
  }

  // Children of the root, bottom-most first.
  std::vector<Window> rootChildren() { return children(root_); }

  // Keeps the server's bottom-to-top order. A window without children and one that has been
  // destroyed both give an empty result.
  std::vector<Window> children(Window window) {
    x11::ErrorTrap trap(display_);
    Window rootReturn = None;
    Window parent = None;
    Window* list = nullptr;
    unsigned int count = 0;
    std::vector<Window> result;
    if (XQueryTree(display_, window, &rootReturn, &parent, &list, &count) != 0 && list != nullptr) {
      result.assign(list, list + count);
    }
    if (list != nullptr) {
      XFree(list);
    }
    return result;
  }

  // Climbs parent by parent to the ancestor directly below the root: for a client inside a frame
  // that is the frame, for an unframed window it is the window itself. None means that a query
  // failed or the step limit was reached.
  Window topLevelAncestor(Window window) {
    x11::ErrorTrap trap(display_);
    // A bounded walk: the tree cannot be deeper than this in practice, and a window destroyed
    // under the walk ends it.
    for (int depth = 0; depth < 64; ++depth) {
      Window rootReturn = None;
      Window parent = None;
      Window* list = nullptr;
      unsigned int count = 0;
      if (XQueryTree(display_, window, &rootReturn, &parent, &list, &count) == 0) {
        return None;
      }
      // Only the parent is wanted, but each query also allocates the child list, which has to be
      // freed at every step.
      if (list != nullptr) {
        XFree(list);
      }
      if (parent == root_ || parent == None) {
        return window;
      }
      window = parent;
    }
    return None;
  }

  bool hasWmState(Window window) {
    x11::ErrorTrap trap(display_);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // A read of length zero transfers no data yet still returns the property's type, and that type
    // is None exactly when the property does not exist.
    const int status = XGetWindowProperty(display_, window, atoms_[kWmState], 0, 0, False,
                                          AnyPropertyType, &type, &format, &count, &after, &data);
    if (data != nullptr) {
      XFree(data);
    }
    return status == Success && type != None;
  }

  // The window itself when it carries WM_STATE or nothing below it does; otherwise the
  // shallowest descendant that does (a frame's client).
  Window clientOf(Window top) {
    if (hasWmState(top)) {
      return top;
    }
    // Breadth first, with children tested as they are found, so a shallower match wins over a
    // deeper one. Every window costs round trips to the server, hence the cap on how many are
    // expanded.
    std::deque<Window> pending(1, top);
    std::size_t visited = 0;
    while (!pending.empty() && visited < 4096) {
      const Window window = pending.front();
      pending.pop_front();
      ++visited;
      for (const Window child : children(window)) {
        if (hasWmState(child)) {
          return child;
        }
        pending.push_back(child);
      }
    }
    return top;
  }

  // Collects the active CRTCs with their rates. Each early return leaves the list empty, and
  // refreshFor() then falls back to the screen-wide rate.
  void loadDisplays() {
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XRRQueryExtension(display_, &eventBase, &errorBase) ||
        !XRRQueryVersion(display_, &major, &minor)) {
      return;
    }
    // Set before the version check: the screen-wide rate needs only RandR 1.1, while CRTCs exist
    // from 1.2 on.
    randr_ = true;
    if (major < 1 || (major == 1 && minor < 2)) {
      return;
    }
    x11::ErrorTrap trap(display_);
    // The "current" form never makes the server probe its outputs again, which can take long.
    XRRScreenResources* resources = (major > 1 || minor >= 3)
                                        ? XRRGetScreenResourcesCurrent(display_, root_)
                                        : XRRGetScreenResources(display_, root_);
    if (resources == nullptr) {
      return;
    }
    for (int i = 0; i < resources->ncrtc; ++i) {
      XRRCrtcInfo* info = XRRGetCrtcInfo(display_, resources, resources->crtcs[i]);
      if (info == nullptr) {
        continue;
      }
      // A CRTC that is switched off has no mode and no area, and must not be picked as the nearest
      // one to a window.
      if (info->mode != None && info->width > 0 && info->height > 0) {
        Crtc crtc;
        crtc.area = {info->x, info->y, static_cast<long>(info->width),
                     static_cast<long>(info->height)};
        // The CRTC names its mode by id only; the timing is in the shared mode table.
        for (int m = 0; m < resources->nmode; ++m) {
          const XRRModeInfo& mode = resources->modes[m];
          if (mode.id == info->mode) {
            crtc.rate = refreshFromModeTiming(mode.dotClock, mode.hTotal, mode.vTotal,
                                              (mode.modeFlags & RR_Interlace) != 0,
                                              (mode.modeFlags & RR_DoubleScan) != 0);
            break;
          }
        }
        crtcs_.push_back(crtc);
      }
      XRRFreeCrtcInfo(info);
    }
    XRRFreeScreenResources(resources);
  }

  // The screen's rate as RandR 1.1 reports it, asked for only when a window needs it.
  RefreshRate screenRate() {
    // Marked as loaded before asking, so a query that fails is not repeated for every window.
    if (!screenRateLoaded_) {
      screenRateLoaded_ = true;
      if (randr_) {
        x11::ErrorTrap trap(display_);
        if (XRRScreenConfiguration* config = XRRGetScreenInfo(display_, root_)) {
          const short rate = XRRConfigCurrentRate(config);
          if (rate > 0) {
            screenRate_ = {static_cast<std::uint32_t>(rate), 1};
          }
          XRRFreeScreenConfigInfo(config);
        }
      }
    }
    return screenRate_;
  }

  // Picks the CRTC that shows the largest part of the window; on equal areas the earlier one
  // stays. A window that overlaps none, being off screen or of zero size, takes the nearest CRTC
  // instead.
  RefreshRate refreshFor(const Rect& window) {
    const Crtc* best = nullptr;
    long bestArea = 0;
    for (const auto& crtc : crtcs_) {
      const long area = overlapArea(window, crtc.area);
      if (area > bestArea) {
        bestArea = area;
        best = &crtc;
      }
    }
    if (best == nullptr) {
      long long bestGap = std::numeric_limits<long long>::max();
      for (const auto& crtc : crtcs_) {
        const long long gap = gapSquared(window, crtc.area);
        if (gap < bestGap) {
          bestGap = gap;
          best = &crtc;
        }
      }
    }
    // A CRTC whose mode was not found, or whose timing gave no usable fraction, must not yield a
    // zero rate while the screen-wide one may still be known.
    if (best != nullptr && best->rate.numerator != 0 && best->rate.denominator != 0) {
      return best->rate;
    }
    return screenRate();
  }

  std::uint32_t processOf(Window window) {
    return x11::windowProcessId(display_, window, xres_, atoms_[kNetWmPid]);
  }

  // Gives nothing only when the window is gone. A property that is absent or malformed leaves its
  // field empty and the window is still listed.
  std::optional<TopLevelWindow> describe(Window window) {
    x11::ErrorTrap trap(display_);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0) {
      return std::nullopt;  // destroyed since it was listed
    }
    TopLevelWindow info;
    info.id = window;
    // Viewable means that the window and all its ancestors are mapped, so a window in an unmapped
    // frame is listed with false here.
    info.viewable = attributes.map_state == IsViewable;
    info.clientWidth = static_cast<std::uint32_t>(std::max(attributes.width, 0));
    info.clientHeight = static_cast<std::uint32_t>(std::max(attributes.height, 0));
    // None names no window: such a window has no owner.
    const auto transientFor =
        x11::readCardinals(display_, window, XA_WM_TRANSIENT_FOR, XA_WINDOW, 1, 1);
    info.owned = transientFor && (*transientFor)[0] != None;
    info.title = x11::readTitle(display_, window, atoms_[kNetWmName], atoms_[kUtf8String]);
    info.processId = processOf(window);
    int rootX = 0;
    int rootY = 0;
    Window child = None;
    // The position in the attributes is relative to the parent, which may be a frame, so the
    // origin is translated to root coordinates to compare it with the CRTCs.
    if (XTranslateCoordinates(display_, window, root_, 0, 0, &rootX, &rootY, &child) != 0) {
      info.displayRefresh = refreshFor(
          {rootX, rootY, static_cast<long>(info.clientWidth), static_cast<long>(info.clientHeight)});
    }
    // Only BadWindow drops the entry; after any other error the details gathered so far are kept.
    if (trap.sync() == BadWindow) {
      return std::nullopt;  // destroyed while it was examined
    }
    return info;
  }

  // Not owned: the caller keeps the connection open until run() has returned.
  Display* display_;
  Window root_;
  Atom atoms_[kAtomCount] = {};
  bool managerListsClients_ = false;
  bool randr_ = false;
  bool xres_ = false;
  std::vector<Crtc> crtcs_;
  bool screenRateLoaded_ = false;
  RefreshRate screenRate_;
};

// Channel value of `pixel` under `mask`, scaled to 8 bits.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  // A zero mask would make the count of trailing zeros undefined and the division below one by
  // zero.
  if (mask == 0) {
    return 0;
  }
  const int shift = __builtin_ctzl(mask);
  const unsigned long maximum = mask >> shift;
  const unsigned long value = (pixel & mask) >> shift;
  // Adding half the maximum rounds to nearest. With a 5-bit mask, 16 becomes (4080 + 15) / 31 =
  // 132, and the full value 31 becomes 255.
  return static_cast<std::uint8_t>((value * 255 + maximum / 2) / maximum);
}

}  // namespace

WindowListing listTopLevelWindows(const std::string& displayName) {
  auto display = x11::openDisplay(displayName);
  if (!display) {
    WindowListing listing;
    listing.errorCode = kNoDisplayCode;
    listing.detail = "cannot open the X display" +
                     (displayName.empty() ? std::string(" named by DISPLAY")
                                          : " " + displayName);
    return listing;
  }
  return Lister(display.get()).run();
}

// Gives the visible part of a window as tightly packed BGRA rows, so the result can be smaller
// than the window. Nothing is returned when the window is unmapped, gone or entirely off screen.
std::optional<BgraImage> readWindowPixels(const std::string& displayName, std::uint64_t windowId) {
  auto display = x11::openDisplay(displayName);
  // X ids have 32 bits although Window is a wider type here; a larger value would be cut short in
  // the request and could name a different window.
  if (!display || windowId == 0 || windowId > 0xFFFFFFFFu) {
    return std::nullopt;
  }
  Display* d = display.get();
  const auto window = static_cast<Window>(windowId);
  x11::ErrorTrap trap(d);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(d, window, &attributes) == 0 || attributes.map_state != IsViewable) {
    return std::nullopt;
  }
  int rootX = 0;
  int rootY = 0;
  Window child = None;
  if (XTranslateCoordinates(d, window, attributes.root, 0, 0, &rootX, &rootY, &child) == 0) {
    return std::nullopt;
  }
  // Only the part inside the screen can be read from a window.
  const long left = std::max(0, -rootX);
  const long top = std::max(0, -rootY);
  // Bounds are in window coordinates. An 800-wide window at rootX = -100 on a 1920-wide screen
  // gives left 100 and right min(800, 2020) = 800, so 700 columns are read.
  const long right = std::min<long>(attributes.width, WidthOfScreen(attributes.screen) - rootX);
  const long bottom = std::min<long>(attributes.height, HeightOfScreen(attributes.screen) - rootY);
  if (right <= left || bottom <= top) {
    return std::nullopt;
  }
  XImage* image = XGetImage(d, window, static_cast<int>(left), static_cast<int>(top),
                            static_cast<unsigned>(right - left),
                            static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
  // The window may have moved, shrunk or vanished since its geometry was read; the request then
  // fails and no image comes back.
  if (image == nullptr) {
    return std::nullopt;
  }
  BgraImage result;
  result.width = static_cast<std::uint32_t>(image->width);
  result.height = static_cast<std::uint32_t>(image->height);
  result.stride = static_cast<std::size_t>(result.width) * 4;
  result.pixels.resize(result.stride * result.height);
  const unsigned long red = attributes.visual->red_mask;
  const unsigned long green = attributes.visual->green_mask;
  const unsigned long blue = attributes.visual->blue_mask;
  // In this layout the bytes already lie in memory as blue, green, red, so whole rows can be
  // copied. Rows are still stepped by the image's own bytes_per_line, which may include padding.
  const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                      red == 0xFF0000 && green == 0xFF00 && blue == 0xFF;
  for (std::uint32_t y = 0; y < result.height; ++y) {
    std::uint8_t* out = result.pixels.data() + y * result.stride;
    if (direct) {
      std::memcpy(out, image->data + static_cast<std::size_t>(y) * image->bytes_per_line,
                  result.stride);
      continue;
    }
    for (std::uint32_t x = 0; x < result.width; ++x) {
      // XGetPixel takes care of the image's byte order and pixel size, which leaves only the masks
      // to apply.
      const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      out[x * 4 + 0] = channel(pixel, blue);
      out[x * 4 + 1] = channel(pixel, green);
      out[x * 4 + 2] = channel(pixel, red);
      out[x * 4 + 3] = 255;
    }
  }
  // Frees the pixel data along with the structure, so it has to come after the last row is
  // converted.
  XDestroyImage(image);
  return result;
}

}  // namespace kestova::platform
