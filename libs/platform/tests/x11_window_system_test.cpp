// `x11_window` against real X servers: the listing as other X tools see the
// display, windows made the way other programs make them (some over TCP, where
// the server knows no process), a window manager that reparents, a display with
// a real refresh rate, and a server that goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/x11_window.hpp"
#include "support/window_loop_test_support.hpp"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "../src/x11_display.hpp"

namespace kestova::platform {
namespace {

namespace fs = std::filesystem;
using testing::OpenboxSession;
using testing::XorgDummyServer;
using testing::XvfbServer;
using test::dispatchUntilTrue;
using test::openLoop;
using test::spec;

// U+FFFD, the Unicode replacement character, as its three UTF-8 bytes. The expected titles below
// hold one of these for each byte that is not valid UTF-8, not one for a whole broken sequence.
const std::string kFffd = "\xEF\xBF\xBD";

// Standard output of an X tool run against `display`.
std::string runTool(const std::string& executable, const std::vector<std::string>& arguments,
                    const std::string& display) {
  // The process id keeps test processes that run side by side apart, and the counter keeps calls
  // within one process apart, so no two runs share the output files.
  static std::atomic<int> counter{0};
  const fs::path folder =
      fs::temp_directory_path() /
      ("kestova-x11-tool-" + std::to_string(currentProcessId()) + "-" + std::to_string(counter++));
  fs::create_directories(folder);
  ProcessOptions options;
  options.executable = executable;
  options.arguments = arguments;
  // The tool gets no input to wait for, and its errors go to a file of their own, so the returned
  // text holds standard output alone.
  options.standardInput = ChildStdio::null();
  options.standardOutput = ChildStdio::file((folder / "out").string());
  options.standardError = ChildStdio::file((folder / "err").string());
  options.environment = {{"DISPLAY", display}};
  auto process = Process::start(options, nullptr, nullptr);
  std::string text;
  // A tool that cannot start or does not finish within the limit gives an empty string, the same
  // as a tool that printed nothing. Callers have to treat empty output as a failure themselves.
  if (process && process->waitForExit(20000)) {
    std::ifstream in(folder / "out");
    std::stringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
  }
  // The overload with an error code does not throw, so a folder that cannot be removed does not
  // fail the test. The stream that read the file was closed at the end of the block above.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return text;
}

// Window ids in the order a tool prints them, from lines such as "     0x200001
// "title": ...".
std::vector<std::uint64_t> idsInOutput(const std::string& text) {
  std::vector<std::uint64_t> ids;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto start = line.find_first_not_of(' ');
    // A line counts only when the id is the first thing on it after the indent, so headings that
    // mention an id further along are skipped. For `     0x200001 "title"` the start is 5, and the
    // parse takes the prefix, stops at the space and gives 2097153.
    if (start != std::string::npos && line.compare(start, 2, "0x") == 0) {
      ids.push_back(std::stoull(line.substr(start), nullptr, 16));
    }
  }
  return ids;
}

// Every hexadecimal number in a text, in order ("window id # 0x400001,
// 0x600001").
std::vector<std::uint64_t> allHexNumbers(const std::string& text) {
  std::vector<std::uint64_t> numbers;
  // The search goes on two characters after each match, past the prefix just read, so each number
  // is found once. The parse itself ends at the first character that is not a hexadecimal digit,
  // such as the comma between two ids.
  for (auto at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2)) {
    numbers.push_back(std::stoull(text.substr(at), nullptr, 16));
  }
  return numbers;
}

// A temporary listing picks this overload, so passing the result of `listTopLevelWindows` straight
// in does not compile. Without it the temporary would bind to the const reference below and be
// gone before the pointer is used.
const TopLevelWindow* findWindow(WindowListing&&,
                                 std::uint64_t) = delete;  // would dangle
// The result points into the listing's own vector, so the listing must stay alive and unchanged
// while the pointer is in use. Null means the id is not listed.
const TopLevelWindow* findWindow(const WindowListing& listing, std::uint64_t id) {
  for (const auto& window : listing.windows) {
    if (window.id == id) {
      return &window;
    }
  }
  return nullptr;
}

// Lists until the condition holds for the listing (a window manager acts on its
// own time).
template <class Condition>
WindowListing listUntil(const std::string& display, Condition condition,
                        std::int64_t timeoutMs = 10000) {
  // Milliseconds become nanoseconds to match the clock: the default of 10000 gives 10,000,000,000
  // ns, ten seconds.
  const std::int64_t deadline = nowNs() + timeoutMs * 1'000'000;
  WindowListing listing = listTopLevelWindows(display);
  // A failed listing is retried like one that does not satisfy the condition yet. When time runs
  // out the last listing is returned as it is, so callers must check again what they waited for.
  while (!(listing.ok && condition(listing)) && nowNs() < deadline) {
    sleepForMs(20);
    listing = listTopLevelWindows(display);
  }
  return listing;
}

std::vector<std::uint8_t> solidPicture(std::uint32_t width, std::uint32_t height, std::uint8_t blue,
                                       std::uint8_t green, std::uint8_t red) {
  // The cast comes first so that the product is computed in `size_t` and not in 32 bits. Rows
  // follow each other without padding, which is why callers give `width * 4` as the stride.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    // Bytes lie in the order blue, green, red, then a fourth that is 255 throughout. The
    // parameters follow the same order, so a call names blue first.
    pixels[i] = blue;
    pixels[i + 1] = green;
    pixels[i + 2] = red;
    pixels[i + 3] = 255;
  }
  return pixels;
}

TEST(X11WindowListing, MatchesWhatXwininfoSeesOnABareServer) {
  // The test needs a server of its own: it compares the whole listing with the tool's output and
  // expects its last window at the very front, which windows of other tests would upset.
  XvfbServer server;
  ASSERT_TRUE(server.running()) << server.error();
  auto loop = openLoop(server.display());
  ASSERT_TRUE(loop);
  std::vector<std::unique_ptr<OwnWindow>> windows;
  // Every window has its own title and size, so a listing that mixed up the details of two windows
  // would fail the checks below.
  const std::pair<const char*, std::pair<std::uint32_t, std::uint32_t>> made[] = {
      {"listing first", {320, 200}}, {"listing second", {1920, 1080}}, {"listing third", {64, 48}}};
  for (const auto& [title, size] : made) {
    windows.push_back(loop->createWindow(spec(title, size.first, size.second)));
    ASSERT_TRUE(windows.back());
  }
  // Mapping takes effect on the server in its own time. Listing before all three windows are
  // mapped could report some as not viewable and could see another stacking order than the tool
  // run afterwards.
  ASSERT_TRUE(dispatchUntilTrue(*loop, [&] {
    return std::all_of(windows.begin(), windows.end(), [](const auto& w) { return w->mapped(); });
  }));

  const WindowListing listing = listTopLevelWindows(server.display());
  ASSERT_TRUE(listing.ok) << listing.detail;
  // Without a window manager every child of the root is listed, top-most first,
  // the order in which xwininfo prints them.
  const std::vector<std::uint64_t> expected =
      idsInOutput(runTool("/usr/bin/xwininfo", {"-root", "-children"}, server.display()));
  // An empty result means the tool failed or its output was not understood. Stopping here tells
  // that apart from a listing that is wrong.
  ASSERT_FALSE(expected.empty());
  std::vector<std::uint64_t> listed;
  for (const auto& window : listing.windows) {
    listed.push_back(window.id);
  }
  EXPECT_EQ(listed, expected);

  for (std::size_t i = 0; i < windows.size(); ++i) {
    // "xwininfo: Window id: 0x200001 "title"".
    const auto byName =
        allHexNumbers(runTool("/usr/bin/xwininfo", {"-name", made[i].first}, server.display()));
    ASSERT_FALSE(byName.empty()) << made[i].first;
    // The first number is the window's id. The tool prints other hexadecimal values further down,
    // such as the colormap, so the rest is ignored.
    EXPECT_EQ(byName.front(), windows[i]->id());
    const TopLevelWindow* found = findWindow(listing, windows[i]->id());
    ASSERT_NE(found, nullptr) << made[i].first;
    EXPECT_EQ(found->title, made[i].first);
    EXPECT_TRUE(found->viewable);
    EXPECT_FALSE(found->owned);
    // The windows were made by this very process over a local connection, so the owner reported
    // has to be the test itself.
    EXPECT_EQ(found->processId, static_cast<std::uint32_t>(currentProcessId()));
    EXPECT_EQ(found->clientWidth, made[i].second.first);
    EXPECT_EQ(found->clientHeight, made[i].second.second);
    // Xvfb's modes carry no clock: the refresh is unknown.
    EXPECT_EQ(found->displayRefresh, (RefreshRate{0, 1}));
    EXPECT_FALSE(found->advancedColor);
  }
  // The last window mapped is on top.
  EXPECT_EQ(listing.windows.front().id, windows.back()->id());
}

TEST(X11WindowListing, FlagsOfHiddenOwnedAndUntitledWindows) {
  auto loop = openLoop(testing::sharedXvfb().display());
  ASSERT_TRUE(loop);
  auto owner = loop->createWindow(spec("flags owner"));
  ASSERT_TRUE(owner);

  struct Case {
    const char* name;
    WindowSpec spec;
    bool viewable;
    bool owned;
    std::string title;
  };
  WindowSpec hidden = spec("flags hidden");
  hidden.visible = false;
  WindowSpec dialog = spec("flags dialog");
  dialog.transientFor = owner->id();
  // In the last title FF cannot occur in UTF-8 at all and C3 lacks its continuation byte, since a
  // space follows. ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids. That makes two
  // replacements before the word "title" and three after it.
  std::vector<Case> cases = {
      {"plain", spec("flags plain"), true, false, "flags plain"},
      {"never mapped", hidden, false, false, "flags hidden"},
      {"transient for the owner", dialog, true, true, "flags dialog"},
      {"untitled", spec(""), true, false, ""},
      {"invalid UTF-8 title", spec("bad \xFF\xC3 title \xED\xA0\x80"), true, false,
       "bad " + kFffd + kFffd + " title " + kFffd + kFffd + kFffd},
  };
  std::vector<std::unique_ptr<OwnWindow>> windows;
  for (const auto& c : cases) {
    windows.push_back(loop->createWindow(c.spec));
    ASSERT_TRUE(windows.back()) << c.name;
  }
  // Only the windows expected to be viewable are waited for. The hidden one is never mapped, so
  // waiting for it would run into the time limit.
  ASSERT_TRUE(dispatchUntilTrue(*loop, [&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].viewable && !windows[i]->mapped()) {
        return false;
      }
    }
    return true;
  }));
  const WindowListing listing = listTopLevelWindows(testing::sharedXvfb().display());
  ASSERT_TRUE(listing.ok) << listing.detail;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The server is shared, so other windows may be listed as well. Each case is looked up by id,
    // and the number of windows and their order are left unchecked.
    const TopLevelWindow* found = findWindow(listing, windows[i]->id());
    ASSERT_NE(found, nullptr) << cases[i].name;
    EXPECT_EQ(found->viewable, cases[i].viewable) << cases[i].name;
    EXPECT_EQ(found->owned, cases[i].owned) << cases[i].name;
    EXPECT_EQ(found->title, cases[i].title) << cases[i].name;
  }

  // Hiding and showing again change what the listing reports.
  ASSERT_TRUE(windows[0]->hide());
  ASSERT_TRUE(dispatchUntilTrue(*loop, [&] { return !windows[0]->mapped(); }));
  const WindowListing after = listTopLevelWindows(testing::sharedXvfb().display());
  const TopLevelWindow* unmapped = findWindow(after, windows[0]->id());
  // Hiding a window does not take it off the list: it must still be found, with only its flag
  // changed.
  ASSERT_NE(unmapped, nullptr);
  EXPECT_FALSE(unmapped->viewable);
}

// A window as another program makes it, with properties written directly.
struct ForeignProperty {
  const char* name;
  const char* type;
  // Bits per item: 8 sends `bytes`, 16 and 32 send `items`, and the other member stays empty. The
  // format is set apart from the type so that a case can pair a correct type with a wrong format.
  int format;
  std::vector<unsigned long> items;  // format 32 / 16
  std::string bytes;                 // format 8
};

// Makes a 100 by 100 child of the root, sets the properties in the order given and maps it. Xlib
// may still hold the last requests in its buffer on return, so the caller must sync before another
// connection looks at the window. The window belongs to `display` and goes when that connection
// closes.
Window makeForeignWindow(Display* display, const std::vector<ForeignProperty>& properties) {
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, 0, 0);
  for (const auto& property : properties) {
    // False lets the server create an atom that does not exist yet, so names work on a fresh
    // server where no manager has registered them.
    const Atom name = XInternAtom(display, property.name, False);
    const Atom type = XInternAtom(display, property.type, False);
    if (property.format == 8) {
      XChangeProperty(display, window, name, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(property.bytes.data()),
                      static_cast<int>(property.bytes.size()));
    } else if (property.format == 16) {
      // Xlib expects 16-bit items as an array of `short`, whatever the source holds, and the
      // length counts items rather than bytes.
      std::vector<short> values(property.items.begin(), property.items.end());
      XChangeProperty(display, window, name, type, 16, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(values.data()),
                      static_cast<int>(values.size()));
    } else {
      // For format 32 Xlib reads an array of `long`, which is 64 bits wide on 64-bit Linux, and
      // sends the low 32 bits of each. An array of 32-bit integers would be read past its end.
      std::vector<long> values(property.items.begin(), property.items.end());
      XChangeProperty(display, window, name, type, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(values.data()),
                      static_cast<int>(values.size()));
    }
  }
  XMapWindow(display, window);
  return window;
}

TEST(X11WindowListing, ReadsForeignPropertiesOnlyWhenWellFormed) {
  // Over TCP the server knows no process for the client, so the owner comes
  // from _NET_WM_PID.
  XvfbServer::Options tcp;
  tcp.listenTcp = true;
  XvfbServer server(tcp);
  ASSERT_TRUE(server.running()) << server.error();
  // The host in front of the display string makes Xlib connect over TCP instead of the local
  // socket, which is what hides the client's process from the server.
  auto foreign = x11::openDisplay("127.0.0.1" + server.display());
  ASSERT_TRUE(foreign);
  Display* d = foreign.get();
  // Made before the cases because two of them store its id. It has to be a real window, so that
  // the transient case with the right type and format counts as owned and the one of type ATOM is
  // turned down for its type alone.
  const Window owner = makeForeignWindow(d, {});

  struct Case {
    const char* name;
    std::vector<ForeignProperty> properties;
    // Zero stands for an unknown process. It is expected wherever the claim is absent or differs
    // from one CARDINAL item of 32 bits.
    std::uint32_t processId;
    bool owned;
    std::string title;
  };
  // E9 is é in Latin-1. As UTF-8 the same character, U+00E9, takes the two bytes C3 A9, so the
  // title listed is one byte longer than the property.
  const std::string latin1Cafe = "caf\xE9";
  // The limit cases work with 256 KiB, which is 262144 bytes. With 262141 letters the three bytes
  // of the euro sign end exactly at 262144, so the sign stays and the tail is lost. With 262142
  // letters they would end at 262145: the cut leaves two of the three bytes, and these are dropped
  // rather than replaced by U+FFFD.
  const std::vector<Case> cases = {
      {"pid claimed", {{"_NET_WM_PID", "CARDINAL", 32, {4242}, {}}}, 4242, false, ""},
      {"pid of the wrong type", {{"_NET_WM_PID", "STRING", 32, {4242}, {}}}, 0, false, ""},
      {"pid with two items", {{"_NET_WM_PID", "CARDINAL", 32, {4242, 7}, {}}}, 0, false, ""},
      {"pid in 16-bit format", {{"_NET_WM_PID", "CARDINAL", 16, {4242}, {}}}, 0, false, ""},
      {"pid as bytes", {{"_NET_WM_PID", "CARDINAL", 8, {}, "4242"}}, 0, false, ""},
      {"transient for a window", {{"WM_TRANSIENT_FOR", "WINDOW", 32, {owner}, {}}}, 0, true, ""},
      // None names no window: nothing owns this one.
      {"transient for no window", {{"WM_TRANSIENT_FOR", "WINDOW", 32, {0}, {}}}, 0, false, ""},
      {"transient in byte format", {{"WM_TRANSIENT_FOR", "WINDOW", 8, {}, "abcd"}}, 0, false, ""},
      {"transient of the wrong type",
       {{"WM_TRANSIENT_FOR", "ATOM", 32, {owner}, {}}},
       0,
       false,
       ""},
      {"net name preferred",
       {{"_NET_WM_NAME", "UTF8_STRING", 8, {}, "new \xE2\x82\xAC"},
        {"WM_NAME", "STRING", 8, {}, "old"}},
       0,
       false,
       "new \xE2\x82\xAC"},
      {"net name of the wrong type falls back",
       {{"_NET_WM_NAME", "STRING", 8, {}, "wrong"}, {"WM_NAME", "STRING", 8, {}, "legacy"}},
       0,
       false,
       "legacy"},
      {"net name in 32-bit format falls back",
       {{"_NET_WM_NAME", "UTF8_STRING", 32, {65, 66}, {}}, {"WM_NAME", "STRING", 8, {}, "legacy"}},
       0,
       false,
       "legacy"},
      {"legacy Latin-1", {{"WM_NAME", "STRING", 8, {}, latin1Cafe}}, 0, false, "caf\xC3\xA9"},
      {"legacy UTF-8 with invalid bytes",
       {{"WM_NAME", "UTF8_STRING", 8, {}, "x\xFFy"}},
       0,
       false,
       "x" + kFffd + "y"},
      {"legacy compound text", {{"WM_NAME", "COMPOUND_TEXT", 8, {}, "plain"}}, 0, false, "plain"},
      {"net name with invalid bytes",
       {{"_NET_WM_NAME", "UTF8_STRING", 8, {}, "TALOVIN2 \xC0\xAF Fullscreen"}},
       0,
       false,
       "TALOVIN2 " + kFffd + kFffd + " Fullscreen"},
      {"text after a NUL is another item",
       {{"_NET_WM_NAME", "UTF8_STRING", 8, {}, std::string("first\0second", 12)}},
       0,
       false,
       "first"},
      // Titles are read up to a limit (256 KiB); only a character that the
      // limit cuts is dropped.
      {"limit right after a whole character",
       {{"_NET_WM_NAME", "UTF8_STRING", 8, {}, std::string(262141, 'a') + "\xE2\x82\xAC tail"}},
       0,
       false,
       std::string(262141, 'a') + "\xE2\x82\xAC"},
      {"limit inside a character",
       {{"_NET_WM_NAME", "UTF8_STRING", 8, {}, std::string(262142, 'a') + "\xE2\x82\xAC tail"}},
       0,
       false,
       std::string(262142, 'a')},
      {"long property whose first item ends before the limit",
       {{"_NET_WM_NAME",
         "UTF8_STRING",
         8,
         {},
         "caf\xC3\xA9" + std::string(1, '\0') + std::string(300000, 'x')}},
       0,
       false,
       "caf\xC3\xA9"},
  };
  std::vector<Window> windows;
  for (const auto& c : cases) {
    windows.push_back(makeForeignWindow(d, c.properties));
  }
  // Waits until the server has handled every request made on this connection. Without it the
  // listing could run before the last windows and properties exist.
  XSync(d, False);
  const WindowListing listing = listTopLevelWindows(server.display());
  ASSERT_TRUE(listing.ok) << listing.detail;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TopLevelWindow* found = findWindow(listing, windows[i]);
    ASSERT_NE(found, nullptr) << cases[i].name;
    EXPECT_EQ(found->processId, cases[i].processId) << cases[i].name;
    EXPECT_EQ(found->owned, cases[i].owned) << cases[i].name;
    // In the case with a NUL the property is 5 + 1 + 6 = 12 bytes long. The length is given
    // explicitly, because a string built from the bare literal would end at the NUL and the case
    // would test nothing. The title must stop after the first 5 bytes.
    EXPECT_EQ(found->title, cases[i].title) << cases[i].name;
  }

  // A local client's process comes from the server, whatever the window claims.
  auto loop = openLoop(server.display());
  ASSERT_TRUE(loop);
  auto own = loop->createWindow(spec("claims another pid"));
  ASSERT_TRUE(own);
  // A separate local connection writes the false claim, since X11 lets any client change the
  // properties of another client's window. The window still belongs to the loop's connection, and
  // that is the one whose process counts.
  auto local = x11::openDisplay(server.display());
  ASSERT_TRUE(local);
  // A `long` although the value fits 32 bits, because Xlib reads format 32 data as `long`.
  const long claimed = 4242;
  XChangeProperty(local.get(), static_cast<Window>(own->id()),
                  XInternAtom(local.get(), "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&claimed), 1);
  XSync(local.get(), False);
  const WindowListing ownListing = listTopLevelWindows(server.display());
  const TopLevelWindow* ownFound = findWindow(ownListing, own->id());
  ASSERT_NE(ownFound, nullptr);
  EXPECT_EQ(ownFound->processId, static_cast<std::uint32_t>(currentProcessId()));
}

TEST(X11WindowListing, IgnoresAClientListLeftByAManagerThatIsGone) {
  XvfbServer server;
  ASSERT_TRUE(server.running()) << server.error();
  auto loop = openLoop(server.display());
  ASSERT_TRUE(loop);
  auto window = loop->createWindow(spec("still here"));
  ASSERT_TRUE(window);
  // The window is mapped before the stale properties are written, so the only thing that could
  // keep it out of the listing is the dead client list.
  ASSERT_TRUE(dispatchUntilTrue(*loop, [&] { return window->mapped(); }));

  // What a manager that died leaves on the root: a check window that no longer
  // exists and a list of clients that do not either.
  auto other = x11::openDisplay(server.display());
  ASSERT_TRUE(other);
  Display* d = other.get();
  const Window root = DefaultRootWindow(d);
  const Window gone = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  // Creating the window and destroying it again gives an id that was valid on this server and now
  // names nothing, as a dead manager's check window does.
  XDestroyWindow(d, gone);
  const long check = static_cast<long>(gone);
  const long clients[] = {static_cast<long>(gone), 0x12345};
  XChangeProperty(d, root, XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&check), 1);
  XChangeProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(clients), 2);
  XSync(d, False);

  const WindowListing listing = listTopLevelWindows(server.display());
  ASSERT_TRUE(listing.ok) << listing.detail;
  // The stale list does not contain the live window. A listing that believed it would miss this
  // one, and could report the second entry, 0x12345, which no window here has.
  EXPECT_NE(findWindow(listing, window->id()), nullptr);
  EXPECT_EQ(findWindow(listing, 0x12345), nullptr);
}

TEST(X11WindowListing, UnderAReparentingManagerListsClientsNotFrames) {
  XvfbServer server;
  ASSERT_TRUE(server.running()) << server.error();
  // The manager has to run before the windows are made, so that it handles their mapping and puts
  // them into frames from the start.
  OpenboxSession manager(server.display());
  ASSERT_TRUE(manager.running()) << manager.error();
  auto loop = openLoop(server.display());
  ASSERT_TRUE(loop);
  auto first = loop->createWindow(spec("managed first", 400, 300));
  ASSERT_TRUE(first);
  ASSERT_TRUE(dispatchUntilTrue(*loop, [&] { return first->mapped(); }));
  // Made only after the first is mapped, so that the manager handles them one after the other and
  // the second is expected on top.
  auto second = loop->createWindow(spec("managed second", 640, 360));
  ASSERT_TRUE(second);
  ASSERT_TRUE(dispatchUntilTrue(*loop, [&] { return second->mapped(); }));

  // Being mapped does not mean that the manager has finished its own bookkeeping, so the listing
  // is repeated until it shows both clients with the newer one in front.
  const WindowListing listing = listUntil(server.display(), [&](const WindowListing& l) {
    return l.windows.size() == 2 && l.windows[0].id == second->id();
  });
  ASSERT_TRUE(listing.ok) << listing.detail;
  // Exactly the manager's clients (none of its own windows), the newest on top,
  // each with its own size (the frame's decorations are not part of the client
  // area).
  auto clientList = allHexNumbers(
      runTool("/usr/bin/xprop", {"-root", "-notype", "_NET_CLIENT_LIST"}, server.display()));
  // Has to stop the test on failure, because the lines below index both entries.
  ASSERT_EQ(listing.windows.size(), 2u);
  EXPECT_EQ(listing.windows[0].id, second->id());
  EXPECT_EQ(listing.windows[1].id, first->id());
  EXPECT_EQ(listing.windows[0].clientWidth, 640u);
  EXPECT_EQ(listing.windows[0].clientHeight, 360u);
  EXPECT_EQ(listing.windows[1].title, "managed first");
  // Both clients sit in frames: neither is a child of the root.
  const auto rootChildren =
      idsInOutput(runTool("/usr/bin/xwininfo", {"-root", "-children"}, server.display()));
  for (const auto& window : listing.windows) {
    EXPECT_EQ(std::count(rootChildren.begin(), rootChildren.end(), window.id), 0);
    EXPECT_TRUE(window.viewable);
  }
  std::vector<std::uint64_t> listed = {listing.windows[0].id, listing.windows[1].id};
  // The manager's property lists clients by age, the listing by stacking. Sorting both compares
  // which windows are there and leaves the order to the checks above.
  std::sort(clientList.begin(), clientList.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, clientList);
}

TEST(X11WindowListing, RefreshOfTheDummyDisplayIsItsModeTiming) {
  struct Case {
    XorgDummyServer::Refresh refresh;
    RefreshRate expected;
    double hz;
  };
  // The rate is a fraction of pixel clock over pixels per full frame: 148,500,000 / 2,475,000 is
  // exactly 60, and 148,352,000 / 2,475,000 is about 59.9402. Keeping the fraction avoids rounding
  // the second one.
  const Case cases[] = {
      {XorgDummyServer::Refresh::hz60, {148'500'000, 2'475'000}, 60.0},
      {XorgDummyServer::Refresh::hz59_94, {148'352'000, 2'475'000}, 59.94},
  };
  for (const auto& c : cases) {
    XorgDummyServer server(XorgDummyServer::Options{.refresh = c.refresh});
    if (!server.running()) {
      // Skipping returns from the whole test, so the other refresh rate is not tried either. A
      // machine without a usable dummy driver reports a skip, not a failure.
      GTEST_SKIP() << "Xorg with the dummy driver cannot start here: " << server.error();
    }
    auto loop = openLoop(server.display());
    ASSERT_TRUE(loop);
    // One window on the display, one far off it: the nearest display counts
    // then.
    auto on = loop->createWindow(spec("on the display", 1920, 1080));
    WindowSpec offSpec = spec("off the display");
    offSpec.x = 5000;
    offSpec.y = 5000;
    auto off = loop->createWindow(offSpec);
    ASSERT_TRUE(on && off);
    // Neither window is waited for: the refresh rate goes by position, and the listing also holds
    // windows that are not mapped.
    const WindowListing listing = listTopLevelWindows(server.display());
    ASSERT_TRUE(listing.ok) << listing.detail;
    for (const auto* window : {on.get(), off.get()}) {
      const TopLevelWindow* found = findWindow(listing, window->id());
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->displayRefresh, c.expected) << c.hz;
      // The numerator becomes a double before the division. Whole numbers would turn 59.94 into 59
      // and miss the tolerance.
      EXPECT_NEAR(double(found->displayRefresh.numerator) / found->displayRefresh.denominator, c.hz,
                  0.01);
    }
  }
}

TEST(X11OwnWindow, PresentsPicturesWithTextAtEveryDepthWithAndWithoutSharedMemory) {
  for (const auto& [depth, sharedMemory] : {std::pair{24, true}, {16, true}, {24, false}}) {
    XvfbServer::Options options;
    options.width = 640;
    options.height = 480;
    options.depth = depth;
    options.sharedMemory = sharedMemory;
    XvfbServer server(options);
    ASSERT_TRUE(server.running()) << server.error();
    auto loop = openLoop(server.display());
    ASSERT_TRUE(loop);
    auto window = loop->createWindow(spec("picture", 200, 100));
    ASSERT_TRUE(window);
    ASSERT_TRUE(dispatchUntilTrue(*loop, [&] { return window->mapped(); }));
    // A picture narrower than the window: the rest shows black.
    const auto pixels = solidPicture(150, 100, 0x20, 0x80, 0xF0);
    // The colour is given as red, green, blue, so this is pure blue. Picture data and the pixels
    // read back put blue first, where the same colour reads 255, 0, 0.
    const TextRun text{.text = "88",
                       .font = "DejaVu Sans Mono:bold:pixelsize=40",
                       .colour = {0, 0, 255},
                       .x = 10,
                       .y = 60};
    ASSERT_TRUE(window->present({pixels.data(), 150, 100, 150 * 4}, {&text, 1})) << depth;
    // The loop must report what the server really offers: without the extension the picture still
    // has to arrive, by the ordinary route.
    EXPECT_EQ(loop->sharedMemory(), sharedMemory);
    const auto shown = readWindowPixels(server.display(), window->id());
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->width, 200u);
    ASSERT_EQ(shown->height, 100u);
    const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
      // Rows are stepped by the stride of the picture read back, which need not be the width times
      // 4.
      const std::uint8_t* p = shown->pixels.data() + y * shown->stride + x * 4;
      return std::array<int, 3>{p[0], p[1], p[2]};
    };
    // 16-bit colour keeps 5 or 6 bits per channel.
    const int tolerance = depth == 24 ? 0 : 8;
    const auto near = [&](std::array<int, 3> got, std::array<int, 3> want) {
      for (int i = 0; i < 3; ++i) {
        if (std::abs(got[i] - want[i]) > tolerance) {
          return false;
        }
      }
      return true;
    };
    // This point lies inside the 150 by 100 picture and clear of the text; the next one, at x =
    // 180, lies in the strip from 150 to 199 that the picture does not cover.
    EXPECT_TRUE(near(pixel(140, 90), {0x20, 0x80, 0xF0})) << depth;
    EXPECT_TRUE(near(pixel(180, 50), {0, 0, 0})) << depth;
    // Counts pixels of the full text colour in a box of 50 by 42 around the text. Smoothed glyph
    // edges blend with the picture and do not match, so the check asks for a minimum instead of an
    // exact number.
    int blueText = 0;
    for (std::uint32_t y = 20; y < 62; ++y) {
      for (std::uint32_t x = 10; x < 60; ++x) {
        blueText += near(pixel(x, y), {255, 0, 0}) ? 1 : 0;
      }
    }
    EXPECT_GT(blueText, 50) << "the text was not drawn over the picture at depth " << depth;
    EXPECT_GT(loop->measureText("DejaVu Sans Mono:bold:pixelsize=40", "88").width, 20);
  }
}

TEST(X11OwnWindow, TextKeepsWorkingAcrossConnectionsOneAfterAnother) {
  // Each connection draws text and closes; the next one (often allocated where
  // the last one was) must start clean. Left-over per-connection state of the
  // font library once made every later connection send requests with a dead
  // extension's opcode.
  XvfbServer::Options small;
  small.width = 320;
  small.height = 240;
  XvfbServer first(small);
  // The options are reused, so the second server differs from the first in depth alone. A
  // connection that took over state from the one before would then also carry the wrong depth.
  small.depth = 16;
  XvfbServer second(small);
  ASSERT_TRUE(first.running() && second.running()) << first.error() << second.error();
  const auto pixels = solidPicture(64, 64, 10, 20, 30);
  TextRun text;
  text.text = "42";
  // Even rounds use the first server and odd rounds the second, three connections each. The window
  // and then the loop are destroyed at the end of every round, so the next connection opens after
  // the last one has closed.
  for (int round = 0; round < 6; ++round) {
    const std::string& display = round % 2 == 0 ? first.display() : second.display();
    auto loop = openLoop(display);
    ASSERT_TRUE(loop);
    auto window = loop->createWindow(spec("text", 64, 64));
    ASSERT_TRUE(window);
    ASSERT_TRUE(dispatchUntilTrue(*loop, [&] { return window->mapped(); }));
    EXPECT_TRUE(window->present({pixels.data(), 64, 64, 64 * 4}, {&text, 1})) << round;
  }
}

TEST(X11OwnWindow, DeliversCloseResizeAndMapEventsAndPostedTasks) {
  auto loop = openLoop(testing::sharedXvfb().display());
  ASSERT_TRUE(loop);
  int closeRequests = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  std::vector<bool> mapChanges;
  WindowHandlers handlers;
  // The handlers write to locals of this test through references, so these are declared before the
  // window and outlive it.
  handlers.closeRequested = [&] { ++closeRequests; };
  handlers.resized = [&](std::uint32_t w, std::uint32_t h) { sizes.emplace_back(w, h); };
  handlers.mapped = [&](bool mapped) { mapChanges.push_back(mapped); };
  auto window = loop->createWindow(spec("events", 300, 200), handlers);
  ASSERT_TRUE(window);
  ASSERT_TRUE(dispatchUntilTrue(*loop, [&] { return window->mapped(); }));

  // Another program asks the window to close, as a window manager's close
  // button does.
  auto other = x11::openDisplay(testing::sharedXvfb().display());
  ASSERT_TRUE(other);
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = static_cast<Window>(window->id());
  message.xclient.message_type = XInternAtom(other.get(), "WM_PROTOCOLS", False);
  message.xclient.format = 32;
  // The ICCCM close request: the message type says that a protocol follows, and the first data
  // item names which one. The rest stays zero from the initialisation.
  message.xclient.data.l[0] =
      static_cast<long>(XInternAtom(other.get(), "WM_DELETE_WINDOW", False));
  // With an empty event mask the server sends the event to the client that created the window,
  // whatever events that client has selected.
  XSendEvent(other.get(), message.xclient.window, False, NoEventMask, &message);
  XSync(other.get(), False);
  ASSERT_TRUE(dispatchUntilTrue(*loop, [&] { return closeRequests == 1; }));
  EXPECT_TRUE(window->alive()) << "a close request leaves the decision to the owner";

  ASSERT_TRUE(window->resize(1904, 1041));
  // The wait ends at the first size reported, so this relies on creating and mapping the window
  // having reported none. Otherwise the check below would see the old size.
  ASSERT_TRUE(dispatchUntilTrue(*loop, [&] { return !sizes.empty(); }));
  EXPECT_EQ(sizes.back(), (std::pair<std::uint32_t, std::uint32_t>{1904, 1041}));
  const WindowListing resizedListing = listTopLevelWindows(testing::sharedXvfb().display());
  const TopLevelWindow* listed = findWindow(resizedListing, window->id());
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->clientWidth, 1904u);
  EXPECT_EQ(listed->clientHeight, 1041u);

  ASSERT_TRUE(window->hide());
  ASSERT_TRUE(dispatchUntilTrue(*loop, [&] { return !window->mapped(); }));
  ASSERT_TRUE(window->show());
  ASSERT_TRUE(dispatchUntilTrue(*loop, [&] { return window->mapped(); }));
  // Exactly one report for each change, the first being the initial mapping. A repeated or missing
  // report fails here.
  EXPECT_EQ(mapChanges, (std::vector<bool>{true, false, true}));

  // Tasks posted from another thread run on the loop's thread, in order; quit
  // ends run().
  const auto loopThread = std::this_thread::get_id();
  // These two are used without a lock: the tasks run on the thread that calls `run()`, and this
  // thread reads them after `run()` has returned.
  std::vector<int> ran;
  bool onLoopThread = true;
  const LoopPoster poster = loop->poster();
  std::thread other_thread([&] {
    for (int i = 0; i < 3; ++i) {
      poster.post([&, i] {
        ran.push_back(i);
        onLoopThread = onLoopThread && std::this_thread::get_id() == loopThread;
      });
    }
    // Quit is itself posted as a task and so queues behind the three numbers. All of them have run
    // by the time the loop ends.
    poster.post([poster] { poster.quit(); });
  });
  EXPECT_EQ(loop->run(), WindowLoop::Dispatch::quit);
  // The thread must be joined before its object goes out of scope, as destroying a joinable
  // `std::thread` ends the program.
  other_thread.join();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(onLoopThread);

  // A poster outlives its loop harmlessly.
  window.reset();
  loop.reset();
  // The return value tells the poster that the task was not taken, and the call to `quit` that
  // follows must simply do nothing.
  EXPECT_FALSE(poster.post([] {}));
  poster.quit();

  // The loop is gone once its owner drops it, even while one of its windows
  // lives on: nothing would ever run a task posted then.
  auto second = openLoop(testing::sharedXvfb().display());
  ASSERT_TRUE(second);
  auto survivor = second->createWindow(spec("outlives its loop"));
  ASSERT_TRUE(survivor);
  const LoopPoster secondPoster = second->poster();
  second.reset();
  EXPECT_FALSE(secondPoster.post([] {}));
  // The opposite order of destruction from above: a window released after its loop must still
  // clean up without trouble.
  survivor.reset();
}

TEST(X11WindowRequests, ResizeAnotherProgramsWindowOrRefuse) {
  const std::string display = testing::sharedXvfb().display();
  auto loop = openLoop(display);
  ASSERT_TRUE(loop);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  WindowHandlers handlers;
  handlers.resized = [&](std::uint32_t w, std::uint32_t h) { sizes.emplace_back(w, h); };
  auto window = loop->createWindow(spec("resized from outside", 320, 180), handlers);
  ASSERT_TRUE(window);
  ASSERT_TRUE(dispatchUntilTrue(*loop, [&] { return window->mapped(); }));

  // The owner learns the new size the way it learns a user's resize.
  ASSERT_TRUE(requestWindowResize(display, window->id(), 1280, 720));
  // Waits for the size itself and not for the first report, so a different size reported on the
  // way does no harm.
  ASSERT_TRUE(dispatchUntilTrue(*loop, [&] {
    return !sizes.empty() && sizes.back() == std::pair<std::uint32_t, std::uint32_t>{1280, 720};
  }));
  const WindowListing listing = listTopLevelWindows(display);
  const TopLevelWindow* listed = findWindow(listing, window->id());
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->clientWidth, 1280u);
  EXPECT_EQ(listed->clientHeight, 720u);

  // Sizes X11 cannot carry would be cut on the wire; a window that is gone is an error, not a
  // crash. None of them changes the live window.
  const std::uint64_t gone = [&] {
    auto other = loop->createWindow(spec("short-lived", 100, 100));
    // Zero marks a window that could not be made. The check below stops on it, because id 0 is a
    // case of its own and the destroyed window would otherwise go untested.
    const std::uint64_t id = other ? other->id() : 0;
    other.reset();
    return id;
  }();
  ASSERT_NE(gone, 0u);
  struct Case {
    const char* what;
    std::uint64_t id;
    std::uint32_t width;
    std::uint32_t height;
  };
  // Sizes travel as 16 bits. 65536 + 640 = 66176 would be cut to 640, a size that looks valid, so
  // it has to be refused before it is sent. 40000 does fit into 16 bits but lies above 32767, the
  // largest signed 16-bit value.
  const Case refused[] = {
      {"zero width", window->id(), 0, 720},
      {"zero height", window->id(), 1280, 0},
      {"width beyond 16 bits", window->id(), 65536 + 640, 720},
      {"height beyond X11's range", window->id(), 1280, 40000},
      {"no window", 0, 640, 360},
      {"a destroyed window", gone, 640, 360},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(requestWindowResize(display, c.id, c.width, c.height)) << c.what;
  }
  EXPECT_FALSE(requestWindowResize(":-1", window->id(), 640, 360)) << "no display";
  // A refused request must leave no trace: had the width of 66176 been cut and sent, the window
  // would now be 640 wide.
  const WindowListing after = listTopLevelWindows(display);
  const TopLevelWindow* still = findWindow(after, window->id());
  ASSERT_NE(still, nullptr);
  EXPECT_EQ(still->clientWidth, 1280u);
  EXPECT_EQ(still->clientHeight, 720u);
}

TEST(X11OwnWindow, ALostServerIsReportedNotFatal) {
  // Held by pointer so that the test can end the server while the loop and the window still live.
  // The display name is copied for the same reason.
  auto server = std::make_unique<XvfbServer>();
  ASSERT_TRUE(server->running()) << server->error();
  const std::string display = server->display();
  auto loop = openLoop(display);
  ASSERT_TRUE(loop);
  bool destroyed = false;
  WindowHandlers handlers;
  handlers.destroyed = [&] { destroyed = true; };
  auto window = loop->createWindow(spec("doomed"), handlers);
  ASSERT_TRUE(window);
  ASSERT_TRUE(dispatchUntilTrue(*loop, [&] { return window->mapped(); }));
  const auto pixels = solidPicture(640, 480, 1, 2, 3);
  // A picture that arrives first shows that the same call further down fails because of the lost
  // server and not for a reason of its own.
  ASSERT_TRUE(window->present({pixels.data(), 640, 480, 640 * 4}));

  server.reset();  // the X server ends
  const std::int64_t deadline = nowNs() + 10'000'000'000;
  WindowLoop::Dispatch result = WindowLoop::Dispatch::dispatched;
  // Events still waiting or a slice of 100 ms that runs out give other results first, so
  // dispatching goes on until the loss is reported, for ten seconds at most. Xlib's default
  // reaction to a lost connection is to exit the process, so getting past this loop is part of the
  // test.
  while (result != WindowLoop::Dispatch::connectionLost && nowNs() < deadline) {
    result = loop->dispatchUntil(nowNs() + 100'000'000);
  }
  EXPECT_EQ(result, WindowLoop::Dispatch::connectionLost);
  EXPECT_TRUE(loop->connectionLost());
  // From here on every call must report failure through its result, without waiting for a server
  // that cannot answer.
  EXPECT_FALSE(window->present({pixels.data(), 640, 480, 640 * 4}));
  EXPECT_FALSE(window->resize(10, 10));
  EXPECT_FALSE(window->alive());
  EXPECT_EQ(loop->createWindow(spec("after")), nullptr);
  EXPECT_FALSE(destroyed) << "the window was not destroyed by anyone; the connection went";
  // Listing on the gone display is not checked here: another test's server may
  // already have taken its number. A display nobody serves is the unit tests'
  // case.
}

TEST(X11ErrorTrap, KeepsOnlyErrorsOfRequestsMadeWhileItLives) {
  // The server answers in its own time: an error of a request made before a
  // trap was set up (a free of a pixmap that was never made, left unchecked)
  // may arrive during that trap's round trip, and must not fail the requests
  // the trap guards.
  auto display = x11::openDisplay(testing::sharedXvfb().display());
  ASSERT_TRUE(display);
  Display* d = display.get();
  const Window root = DefaultRootWindow(d);
  const Pixmap made =
      XCreatePixmap(d, root, 1, 1, static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))));
  // Xlib hands out ids in sequence, so the next one lies in this client's range but names nothing,
  // and freeing it fails with BadPixmap.
  const Pixmap neverMade = made + 1;  // the next id of this client, which it never makes
  {
    x11::ErrorTrap outer(d);
    // The request has no reply, so the call returns at once and its error arrives later, together
    // with the answer to some other request.
    XFreePixmap(d, neverMade);  // fails, and belongs to `outer`
    {
      x11::ErrorTrap inner(d);
      XWindowAttributes attributes{};
      // This request does wait for a reply. The server handles requests in order, so the error of
      // the free above arrives during this wait, while the inner trap is the newest one alive.
      EXPECT_NE(XGetWindowAttributes(d, root, &attributes), 0);
      EXPECT_EQ(inner.sync(), Success) << "an earlier request's error reached the inner trap";
    }
    // The error the inner trap passed over must not be lost: it belongs to the trap that was alive
    // when the request was made.
    EXPECT_EQ(outer.sync(), BadPixmap);
  }
  XFreePixmap(d, neverMade);  // fails while no trap lives
  // Set up after the failing request but before its error has been read. This is the same
  // situation as above, except that no trap is there to take the error.
  x11::ErrorTrap later(d);
  XWindowAttributes attributes{};
  EXPECT_NE(XGetWindowAttributes(d, root, &attributes), 0);
  EXPECT_EQ(later.sync(), Success);
  // Its own failure is still seen.
  XFreePixmap(d, neverMade);
  // The same trap is synced a second time: the earlier Success does not end its watch, and
  // requests made since then still count.
  EXPECT_EQ(later.sync(), BadPixmap);
  XFreePixmap(d, made);
}

}  // namespace
}  // namespace kestova::platform
