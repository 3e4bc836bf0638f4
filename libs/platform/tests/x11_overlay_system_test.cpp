// Overlay windows on a private X server: what other X clients see of the panel (override-redirect,
// transient, click-through, opacity, stacking), the target queries the placement relies on, and
// window icons.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "display_servers.hpp"
#include "kestova/platform/x11_window.hpp"
#include "support/window_loop_test_support.hpp"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include "../src/x11_display.hpp"

namespace kestova::platform {
namespace {

using test::dispatchUntilTrue;
using test::openLoop;
using test::spec;

// A connection of the test's own, standing for another program.
struct OtherClient {
  // Checked for null through `d()` in `SetUp` before a test makes a window with it.
  x11::DisplayPtr display;
  explicit OtherClient(const std::string& name) : display(x11::openDisplay(name)) {}
  Display* d() const { return display.get(); }

  // Makes a borderless child of the root, so the position asked for is also where its client area
  // starts. With `map` false it stays unmapped, which the target queries need as a case of its
  // own.
  Window makeWindow(int x, int y, unsigned width, unsigned height, bool map) {
    const Window window = XCreateSimpleWindow(d(), DefaultRootWindow(d()), x, y, width, height,
                                              0, 0, BlackPixel(d(), DefaultScreen(d())));
    if (map) {
      XMapWindow(d(), window);
    }
    // The server keeps no order between requests of different connections. Without this round trip
    // the loop's connection could ask about an id that the server has yet to create.
    XSync(d(), False);
    return window;
  }
  // Writes any list of 32-bit items, atoms and `WM_STATE` included, since the type is given by
  // name. The items are `unsigned long` because Xlib reads format 32 data as an array of C longs,
  // even where a long has 64 bits.
  void setCardinals(Window window, const char* property, const char* type,
                    std::vector<unsigned long> items) {
    XChangeProperty(d(), window, XInternAtom(d(), property, False), XInternAtom(d(), type, False),
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(items.data()),
                    static_cast<int>(items.size()));
    XSync(d(), False);
  }
};

class OverlaySystemTest : public ::testing::Test {
 protected:
  // A fatal failure in here makes gtest skip the test body, so the tests use `loop` and `other`
  // unchecked.
  void SetUp() override {
    auto& server = testing::sharedXvfb();
    ASSERT_TRUE(server.running()) << server.error();
    display = server.display();
    loop = openLoop(display);
    ASSERT_NE(loop, nullptr);
    other = std::make_unique<OtherClient>(display);
    ASSERT_NE(other->d(), nullptr);
  }

  std::string display;
  // Outlives the overlays, which are locals of the test bodies and end before the fixture does.
  std::unique_ptr<WindowLoop> loop;
  std::unique_ptr<OtherClient> other;
};

TEST_F(OverlaySystemTest, OverlayIsOverrideRedirectTransientClickThroughAndTranslucent) {
  const Window target = other->makeWindow(100, 100, 600, 200, true);
  OverlaySpec overlaySpec;
  overlaySpec.title = "overlay under test";
  overlaySpec.target = target;
  overlaySpec.width = 520;
  overlaySpec.height = 132;
  overlaySpec.opacity = 190;
  auto overlay = createOverlayWindow(*loop, overlaySpec);
  ASSERT_NE(overlay, nullptr);
  const auto id = static_cast<Window>(overlay->id());
  Display* d = other->d();

  XWindowAttributes attributes{};
  ASSERT_NE(XGetWindowAttributes(d, id, &attributes), 0);
  EXPECT_TRUE(attributes.override_redirect);
  EXPECT_EQ(attributes.map_state, IsUnmapped) << "created hidden";

  // The target is the key in both directions: the hint names it, and searching by it gives exactly
  // this one overlay. Searching by the overlay's own id gives nothing.
  Window transientFor = None;
  ASSERT_NE(XGetTransientForHint(d, id, &transientFor), 0);
  EXPECT_EQ(transientFor, target);
  EXPECT_EQ(findOverlayWindows(display, target), std::vector<std::uint64_t>{id});
  EXPECT_TRUE(findOverlayWindows(display, id).empty());

  // No input rectangles at all: clicks reach the target below.
  int count = -1;
  int ordering = 0;
  // A window whose input shape was never set reports its whole area as one rectangle, so zero
  // means the shape was emptied on purpose. The start value of -1 tells a reported zero from a
  // call that wrote no count.
  XRectangle* rectangles = XShapeGetRectangles(d, id, ShapeInput, &count, &ordering);
  EXPECT_EQ(count, 0);
  if (rectangles != nullptr) {
    XFree(rectangles);
  }

  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Reads one 32-bit item and leaves the property in place. If the type differs from
  // `XA_CARDINAL`, the call still returns `Success` but with no items, so the item count must be
  // checked before the data is read.
  ASSERT_EQ(XGetWindowProperty(d, id, XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False), 0, 1,
                               False, XA_CARDINAL, &type, &format, &items, &after, &data),
            Success);
  ASSERT_EQ(items, 1u);
  // Xlib widens 32-bit items to long with sign extension; the property holds 32 bits.
  EXPECT_EQ(reinterpret_cast<unsigned long*>(data)[0] & 0xFFFFFFFFul,
            3200171710ul);  // 190 x 0xFFFFFFFF / 255
  XFree(data);
}

TEST_F(OverlaySystemTest, OpacityValueCoversTheWholeRange) {
  EXPECT_EQ(overlayOpacityValue(0), 0u);
  EXPECT_EQ(overlayOpacityValue(255), 0xFFFFFFFFu);
  // 0xFFFFFFFF / 255 is exactly 16843009, and 190 times that is 3200171710 (0xBEBEBEBE), with no
  // rounding. The product 190 x 0xFFFFFFFF needs more than 32 bits if it is taken before the
  // division.
  EXPECT_EQ(overlayOpacityValue(190), 3200171710u);
}

TEST_F(OverlaySystemTest, ShowingPlacesMapsAndRaisesAboveARaisedTarget) {
  const Window target = other->makeWindow(50, 60, 400, 300, true);
  OverlaySpec overlaySpec;
  overlaySpec.target = target;
  auto overlay = createOverlayWindow(*loop, overlaySpec);
  ASSERT_NE(overlay, nullptr);
  ASSERT_TRUE(showOverlayAt(*loop, *overlay, 62, 72, 300, 116));
  ASSERT_TRUE(dispatchUntilTrue(*loop, [&] { return overlay->mapped(); }));

  // The overlay is queried like any target. Its place, 62,72 with 300x116, lies wholly inside the
  // target's 400x300 at 50,60, so the two overlap and their stacking matters.
  const auto shown = queryTargetWindow(display, overlay->id());
  ASSERT_TRUE(shown.exists);
  EXPECT_TRUE(shown.viewable);
  EXPECT_EQ(shown.originX, 62);
  EXPECT_EQ(shown.originY, 72);
  EXPECT_EQ(shown.clientWidth, 300u);
  EXPECT_EQ(shown.clientHeight, 116u);

  // The target's owner raises its window over the panel; the next showing puts the panel back on
  // top.
  auto stackedAbove = [&] {
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(other->d(), DefaultRootWindow(other->d()), &root, &parent, &children, &count);
    // An overlay missing from the root's children keeps -1 and so can't count as above.
    int targetAt = -1;
    int overlayAt = -1;
    for (unsigned i = 0; i < count; ++i) {
      if (children[i] == target) targetAt = static_cast<int>(i);
      if (children[i] == static_cast<Window>(overlay->id())) overlayAt = static_cast<int>(i);
    }
    if (children != nullptr) XFree(children);
    return overlayAt > targetAt;  // bottom-most first
  };
  XRaiseWindow(other->d(), target);
  XSync(other->d(), False);
  // Proves the raise took effect; otherwise the check after the next showing could pass without
  // that showing doing anything.
  EXPECT_FALSE(stackedAbove());
  ASSERT_TRUE(showOverlayAt(*loop, *overlay, 62, 72, 300, 116));
  // The restacking goes out on the loop's connection and this check reads on another, so it may
  // take a few tries.
  EXPECT_TRUE(dispatchUntilTrue(*loop, stackedAbove));

  // Each pair has one bad side: a zero width, a zero height, and a width one past 32767, the
  // largest signed 16-bit value.
  for (const auto& [width, height] :
       std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 10}, {10, 0}, {32768, 10}}) {
    EXPECT_FALSE(showOverlayAt(*loop, *overlay, 0, 0, width, height)) << width << "x" << height;
  }
}

TEST_F(OverlaySystemTest, TargetQueriesTellGoneHiddenAndMinimised) {
  const Window plain = other->makeWindow(100, 100, 600, 200, true);
  const Window unmapped = other->makeWindow(0, 0, 50, 50, false);
  const Window iconic = other->makeWindow(0, 0, 50, 50, true);
  // The test plays the window manager by writing the state itself. The window stays mapped, so
  // `viewable` and `minimised` are both true for it: the one doesn't follow from the other.
  other->setCardinals(iconic, "WM_STATE", "WM_STATE", {IconicState, None});
  const Window hidden = other->makeWindow(0, 0, 50, 50, true);
  // The hidden atom comes second, so a reader that looks only at the first item would miss it.
  other->setCardinals(hidden, "_NET_WM_STATE", "ATOM",
                      {XInternAtom(other->d(), "_NET_WM_STATE_ABOVE", False),
                       XInternAtom(other->d(), "_NET_WM_STATE_HIDDEN", False)});
  // Having a `WM_STATE` is not enough to be minimised; its value decides.
  const Window normal = other->makeWindow(0, 0, 50, 50, true);
  other->setCardinals(normal, "WM_STATE", "WM_STATE", {NormalState, None});
  const Window destroyed = other->makeWindow(0, 0, 50, 50, true);
  XDestroyWindow(other->d(), destroyed);
  XSync(other->d(), False);

  struct Case {
    const char* name;
    std::uint64_t id;
    bool exists;
    bool viewable;
    bool minimised;
  };
  // The last id has the low 32 bits of `plain`, so cutting it down to 32 bits would wrongly find
  // that window.
  const Case cases[] = {
      {"plain", plain, true, true, false},
      {"unmapped", unmapped, true, false, false},
      {"WM_STATE iconic", iconic, true, true, true},
      {"_NET_WM_STATE_HIDDEN", hidden, true, true, true},
      {"WM_STATE normal", normal, true, true, false},
      {"destroyed", destroyed, false, false, false},
      {"id 0", 0, false, false, false},
      {"id above 32 bits", 0x100000000ull | plain, false, false, false},
  };
  for (const Case& c : cases) {
    const auto state = queryTargetWindow(*loop, c.id);
    EXPECT_EQ(state.exists, c.exists) << c.name;
    // For a window that doesn't exist only `exists` is checked. An unmapped one must still report
    // its geometry.
    if (c.exists) {
      EXPECT_EQ(state.viewable, c.viewable) << c.name;
      EXPECT_EQ(state.minimised, c.minimised) << c.name;
      EXPECT_TRUE(state.geometryKnown) << c.name;
    }
  }
  const auto state = queryTargetWindow(*loop, plain);
  EXPECT_EQ(state.originX, 100);
  EXPECT_EQ(state.originY, 100);
  EXPECT_EQ(state.clientWidth, 600u);
  EXPECT_EQ(state.clientHeight, 200u);
  EXPECT_FALSE(loop->connectionLost()) << "a BadWindow must not cost the connection";
}

TEST_F(OverlaySystemTest, IconsRoundTripOnAnotherProgramsWindow) {
  const Window target = other->makeWindow(0, 0, 50, 50, true);
  std::vector<WindowIcon> icons(2);
  // Different sizes, 1024 and 256 pixels, show that the reader splits the icons at the right place
  // and keeps their order.
  icons[0].width = icons[0].height = 32;
  icons[1].width = icons[1].height = 16;
  for (auto& icon : icons) {
    for (std::uint32_t i = 0; i < icon.width * icon.height; ++i) {
      // The product wraps at 32 bits and the shift leaves 24, so the alpha byte stays 0xFF: `i` =
      // 1 gives 0xFF9E3779. Neighbouring pixels differ, so a shifted or swapped pixel shows up.
      icon.argb.push_back(0xFF000000u | (i * 2654435761u >> 8));
    }
  }
  ASSERT_TRUE(setWindowIcons(*loop, target, icons));
  const auto read = readWindowIcons(display, target);
  ASSERT_EQ(read.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(read[i].width, icons[i].width);
    EXPECT_EQ(read[i].height, icons[i].height);
    EXPECT_EQ(read[i].argb, icons[i].argb);
  }

  std::vector<WindowIcon> wrongSize(1);
  wrongSize[0].width = 4;
  wrongSize[0].height = 4;
  // One pixel short of the 16 that 4x4 needs.
  wrongSize[0].argb.assign(15, 0);
  EXPECT_FALSE(setWindowIcons(*loop, target, wrongSize));
  EXPECT_FALSE(setWindowIcons(*loop, target, {}));
  XDestroyWindow(other->d(), target);
  XSync(other->d(), False);
  // The same icons were accepted above, so only the missing window can be the reason for the
  // refusal.
  EXPECT_FALSE(setWindowIcons(*loop, target, icons));
  EXPECT_TRUE(readWindowIcons(display, target).empty());
  EXPECT_FALSE(loop->connectionLost());
}

}  // namespace
}  // namespace kestova::platform
