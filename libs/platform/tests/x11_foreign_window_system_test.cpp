// Another program's window through `ForeignWindows`: the work area with and without a manager
// (and with one that is gone), finding a hidden window by its process, titles from any bytes,
// and ids that no X window can have.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/x11_window.hpp"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "../src/x11_display.hpp"

namespace kestova::platform {

// For messages of failed expectations.
std::ostream& operator<<(std::ostream& out, const ScreenArea& a) {
  return out << a.left << "," << a.top << " - " << a.right << "," << a.bottom;
}

namespace {

using testing::OpenboxSession;
using testing::XvfbServer;

template <class Condition>
bool eventually(Condition condition, std::int64_t timeoutMs = 20000) {
  const std::int64_t deadline = nowNs() + timeoutMs * 1'000'000;
  while (!condition()) {
    if (nowNs() >= deadline) return false;
    sleepForMs(10);
  }
  return true;
}

void setCardinals(Display* d, Window window, const char* property, Atom type,
                  std::vector<long> values) {
  XChangeProperty(d, window, XInternAtom(d, property, False), type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()),
                  static_cast<int>(values.size()));
}

// The manager's work area counts only while a manager names itself, and is clipped to the
// primary monitor.
TEST(X11ForeignWindows, WorkAreaFollowsALiveManagerClippedToThePrimaryMonitor) {
  XvfbServer server;
  ASSERT_TRUE(server.running()) << server.error();
  auto windows = ForeignWindows::open(server.display());
  ASSERT_TRUE(windows);
  auto connection = x11::openDisplay(server.display());
  ASSERT_TRUE(connection);
  Display* d = connection.get();
  const Window root = DefaultRootWindow(d);

  // A bare server: the whole screen.
  ASSERT_TRUE(windows->primaryWorkArea());
  EXPECT_EQ(*windows->primaryWorkArea(), (ScreenArea{0, 0, 1920, 1080}));
  EXPECT_FALSE(windows->windowManagerPresent());

  // A work area (wider than the screen: it spans a monitor that is not there) left on the root
  // with no manager: ignored.
  setCardinals(d, root, "_NET_WORKAREA", XA_CARDINAL, {0, 30, 2400, 1000, 10, 60, 100, 100});
  setCardinals(d, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL, {0});
  XSync(d, False);
  EXPECT_EQ(*windows->primaryWorkArea(), (ScreenArea{0, 0, 1920, 1080}));

  // A manager that names itself: its work area of the current desktop, clipped.
  const Window check = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  setCardinals(d, check, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(check)});
  setCardinals(d, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(check)});
  XSync(d, False);
  EXPECT_TRUE(windows->windowManagerPresent());
  EXPECT_EQ(*windows->primaryWorkArea(), (ScreenArea{0, 30, 1920, 1030}));
  setCardinals(d, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL, {1});
  XSync(d, False);
  EXPECT_EQ(*windows->primaryWorkArea(), (ScreenArea{10, 60, 110, 160}));
  // A desktop beyond the list: the first one's.
  setCardinals(d, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL, {7});
  XSync(d, False);
  EXPECT_EQ(*windows->primaryWorkArea(), (ScreenArea{0, 30, 1920, 1030}));
  // A work area wholly off the monitor: the monitor.
  setCardinals(d, root, "_NET_WORKAREA", XA_CARDINAL, {3000, 0, 100, 100});
  XSync(d, False);
  EXPECT_EQ(*windows->primaryWorkArea(), (ScreenArea{0, 0, 1920, 1080}));

  // The manager has gone: its check window with it.
  setCardinals(d, root, "_NET_WORKAREA", XA_CARDINAL, {0, 30, 1920, 1000});
  XDestroyWindow(d, check);
  XSync(d, False);
  EXPECT_FALSE(windows->windowManagerPresent());
  EXPECT_EQ(*windows->primaryWorkArea(), (ScreenArea{0, 0, 1920, 1080}));
}

TEST(X11ForeignWindows, WorkAreaUnderOpenboxLeavesOutAPanelsStrut) {
  XvfbServer server;
  ASSERT_TRUE(server.running()) << server.error();
  OpenboxSession openbox(server.display());
  ASSERT_TRUE(openbox.running()) << openbox.error();
  auto windows = ForeignWindows::open(server.display());
  ASSERT_TRUE(windows);
  EXPECT_TRUE(windows->windowManagerPresent());
  auto connection = x11::openDisplay(server.display());
  ASSERT_TRUE(connection);
  Display* d = connection.get();
  // A panel along the top edge, 40 pixels high.
  const Window panel = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1920, 40, 0, 0, 0);
  setCardinals(d, panel, "_NET_WM_WINDOW_TYPE", XA_ATOM,
               {static_cast<long>(XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False))});
  setCardinals(d, panel, "_NET_WM_STRUT_PARTIAL", XA_CARDINAL,
               {0, 0, 40, 0, 0, 0, 0, 0, 0, 1919, 0, 0});
  XMapWindow(d, panel);
  XSync(d, False);
  ScreenArea area;
  EXPECT_TRUE(eventually([&] {
    area = windows->primaryWorkArea().value_or(ScreenArea{});
    return area == ScreenArea{0, 40, 1920, 1080};
  })) << area;
}

// Windows made by this test process: the listed one first, a hidden one still found, menus and
// input-only windows never.
TEST(X11ForeignWindows, FindsTheWindowOfAProcessAlsoWhenItIsHidden) {
  XvfbServer server;
  ASSERT_TRUE(server.running()) << server.error();
  OpenboxSession openbox(server.display());
  ASSERT_TRUE(openbox.running()) << openbox.error();
  auto windows = ForeignWindows::open(server.display());
  ASSERT_TRUE(windows);
  auto connection = x11::openDisplay(server.display());
  ASSERT_TRUE(connection);
  Display* d = connection.get();
  const Window root = DefaultRootWindow(d);
  const auto self = static_cast<std::uint32_t>(currentProcessId());

  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window menu = XCreateWindow(d, root, 0, 0, 50, 50, 0, CopyFromParent, InputOutput,
                                    CopyFromParent, CWOverrideRedirect, &attributes);
  const Window helper =
      XCreateWindow(d, root, 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
  XMapWindow(d, menu);
  XSync(d, False);
  (void)helper;  // left unmapped on the root, as programs' helper windows are
  EXPECT_EQ(windows->firstWindowOfProcess(self), std::nullopt);

  const Window main = XCreateSimpleWindow(d, root, 0, 0, 300, 200, 0, 0, 0);
  XMapWindow(d, main);
  XSync(d, False);
  std::optional<std::uint64_t> found;
  EXPECT_TRUE(eventually([&] {
    found = windows->firstWindowOfProcess(self);
    return found == main;
  }));
  EXPECT_EQ(windows->ownerProcess(main), self);

  // Hidden: the manager lets go of it, and it is found on the root.
  ASSERT_TRUE(windows->hide(main));
  EXPECT_TRUE(eventually([&] {
    const auto listing = listTopLevelWindows(server.display());
    for (const auto& w : listing.windows) {
      if (w.id == main) return false;
    }
    return true;
  }));
  // The manager hands the window back to the root after it has left the listing.
  EXPECT_TRUE(eventually([&] {
    found = windows->firstWindowOfProcess(self);
    return found == main;
  })) << (found ? std::to_string(*found) : "none");
  EXPECT_EQ(windows->firstWindowOfProcess(self + 1), std::nullopt);
  EXPECT_EQ(windows->firstWindowOfProcess(0), std::nullopt);
}

TEST(X11ForeignWindows, TitlesAreValidTextAndIdsBeyond32BitsNameNoWindow) {
  auto& server = testing::sharedXvfb();
  ASSERT_TRUE(server.running()) << server.error();
  auto windows = ForeignWindows::open(server.display());
  ASSERT_TRUE(windows);
  auto connection = x11::openDisplay(server.display());
  ASSERT_TRUE(connection);
  Display* d = connection.get();
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
  XSync(d, False);

  ASSERT_TRUE(windows->setTitle(window, "Program \xFF out"));
  const auto listing = listTopLevelWindows(server.display());
  std::string title = "(not listed)";
  for (const auto& w : listing.windows) {
    if (w.id == window) title = w.title;
  }
  EXPECT_EQ(title, "Program \xEF\xBF\xBD out");
  // WM_NAME too, as text a legacy reader can convert.
  XTextProperty property{};
  ASSERT_NE(XGetWMName(d, window, &property), 0);
  char** list = nullptr;
  int count = 0;
  ASSERT_GE(Xutf8TextPropertyToTextList(d, &property, &list, &count), Success);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(list[0], "Program \xEF\xBF\xBD out");
  XFreeStringList(list);
  XFree(property.value);

  const std::uint64_t wide = static_cast<std::uint64_t>(window) + 0x100000000ull;
  EXPECT_TRUE(windows->exists(window));
  EXPECT_FALSE(windows->exists(wide));
  EXPECT_FALSE(windows->exists(0));
  EXPECT_EQ(windows->ownerProcess(wide), 0u);
  EXPECT_FALSE(windows->setTitle(wide, "x"));
  EXPECT_FALSE(windows->moveResize(wide, 0, 0, 10, 10));
  EXPECT_FALSE(windows->show(wide));
  EXPECT_FALSE(windows->hide(wide));
  EXPECT_FALSE(windows->requestClose(wide));
  // Sizes X11 cannot carry.
  EXPECT_FALSE(windows->moveResize(window, 0, 0, 0, 10));
  EXPECT_FALSE(windows->moveResize(window, 0, 0, 32768, 10));
  EXPECT_TRUE(windows->moveResize(window, 5, 6, 32767, 10));

  // A destroyed window: every call fails, none ends the process.
  XDestroyWindow(d, window);
  XSync(d, False);
  EXPECT_FALSE(windows->exists(window));
  EXPECT_FALSE(windows->setTitle(window, "x"));
  EXPECT_FALSE(windows->moveResize(window, 0, 0, 10, 10));
  EXPECT_FALSE(windows->show(window));
  EXPECT_FALSE(windows->hide(window));
  EXPECT_FALSE(windows->requestClose(window));
}

}  // namespace
}  // namespace kestova::platform
