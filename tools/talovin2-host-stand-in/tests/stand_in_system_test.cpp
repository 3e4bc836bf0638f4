// The host stand-in as a person or a test runs it: under Xvfb, found by the system's window
// listing, its picture read back from the screen.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "frame_code.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/x11_window.hpp"
#include "stand_in_child.hpp"

namespace kestova::host_stand_in {
namespace {

using testing::eventually;
using testing::readStandInFrameLog;
using testing::StandInChild;
using testing::StandInFrame;
using testing::TempDir;

// U+FFFD, the replacement character, in UTF-8. The tests expect one of these for each invalid byte
// of a title.
const std::string kFffd = "\xEF\xBF\xBD";

const std::string& sharedDisplay() { return testing::sharedXvfb().display(); }

// A snapshot: a test that waits for a change has to ask for a new listing each time.
platform::WindowListing listing() { return platform::listTopLevelWindows(sharedDisplay()); }

// The result points into the given list, so the caller must keep that list in a variable for as
// long as it uses the window. Null means that the window is not listed.
const platform::TopLevelWindow* find(const platform::WindowListing& list, std::uint64_t id) {
  for (const auto& window : list.windows) {
    if (window.id == id) {
      return &window;
    }
  }
  return nullptr;
}

// The luma plane (BT.709 limited range) of what the window shows.
std::optional<std::uint32_t> frameNumberOnScreen(std::uint64_t id) {
  // No picture and a picture without a readable number both end as nullopt, so a caller can simply
  // poll until a value appears.
  const auto image = platform::readWindowPixels(testing::sharedXvfb().display(), id);
  if (!image) {
    return std::nullopt;
  }
  // Packed without padding, so the row length handed to the decoder is the width, while the image
  // read from the screen is walked with its own stride.
  std::vector<std::uint8_t> luma(static_cast<std::size_t>(image->width) * image->height);
  for (std::uint32_t y = 0; y < image->height; ++y) {
    for (std::uint32_t x = 0; x < image->width; ++x) {
      // Four bytes a pixel in the order blue, green, red, which is why p[2] gets the red weight.
      const std::uint8_t* p = image->pixels.data() + y * image->stride + x * 4;
      // Black gives 16 and white 16 + 219 = 235. Rounding matters: a sum that lands just below a
      // whole number would lose a step if it were cut off.
      luma[y * image->width + x] = static_cast<std::uint8_t>(
          std::lround(16.0 + (0.2126 * p[2] + 0.7152 * p[1] + 0.0722 * p[0]) * 219.0 / 255.0));
    }
  }
  return decodeFrameNumberLuma(luma.data(), static_cast<int>(image->width),
                               static_cast<int>(image->height), image->width);
}

TEST(HostStandIn, IsListedAsTheFullscreenWindowAndShowsItsFrameNumber) {
  ASSERT_TRUE(testing::sharedXvfb().running()) << testing::sharedXvfb().error();
  TempDir folder;
  StandInChild standIn(sharedDisplay(), {"--log", folder / "frames.log"}, folder.path(),
                       "stand-in");
  // An id of 0 means that no such window was reported; the child's error output then tells why.
  const std::uint64_t id = standIn.windowId("main");
  ASSERT_NE(id, 0u) << standIn.child().standardError();

  const auto list = listing();
  ASSERT_TRUE(list.ok) << list.detail;
  const platform::TopLevelWindow* window = find(list, id);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->title, "TALOVIN2 Fullscreen");
  EXPECT_EQ(window->processId, static_cast<std::uint32_t>(standIn.child().pid()));
  EXPECT_EQ(window->clientWidth, 1920u);
  EXPECT_EQ(window->clientHeight, 1080u);
  EXPECT_TRUE(window->viewable);
  EXPECT_FALSE(window->owned);

  // The number on the screen is one the log says was drawn, and later reads give later numbers.
  std::optional<std::uint32_t> first;
  // The assignment inside the condition keeps the number that ended the wait, so it can be looked
  // up in the log afterwards.
  ASSERT_TRUE(eventually([&] { return (first = frameNumberOnScreen(id)).has_value(); }, 10000));
  std::optional<std::uint32_t> later;
  ASSERT_TRUE(eventually(
      [&] {
        later = frameNumberOnScreen(id);
        // A strictly greater number shows that the picture keeps being redrawn.
        return later && *later > *first;
      },
      10000));
  std::vector<StandInFrame> log;
  ASSERT_TRUE(eventually(
      [&] {
        // The log is read again until it has reached the number seen on the screen, because the
        // file may lag behind the window.
        log = readStandInFrameLog(folder / "frames.log");
        return !log.empty() && log.back().frame >= *later;
      },
      10000));
  const auto logged = [&](std::uint32_t frame) {
    return std::any_of(log.begin(), log.end(),
                       [&](const StandInFrame& l) { return l.frame == frame; });
  };
  EXPECT_TRUE(logged(*first));
  EXPECT_TRUE(logged(*later));
  // Numbers and times must rise strictly, but gaps are allowed: a frame may be skipped on a slow
  // machine.
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_GT(log[i].frame, log[i - 1].frame);
    EXPECT_GT(log[i].drawnNs, log[i - 1].drawnNs);
  }
}

TEST(HostStandIn, WindowsOfEveryKindTheSelectionMustTellApart) {
  // Declared before the children, so it is destroyed after them and the folder outlives the
  // programs that use it.
  TempDir folder;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* kind;
    std::string title;
    std::uint32_t width;
    std::uint32_t height;
    bool viewable;
    bool owned;
  };
  // Cases without --size expect the default 1920x1080. The hidden window must still be listed with
  // its size, just not viewable, and the transient child is the one window expected to be owned.
  // Two invalid bytes in a title become two replacement characters.
  const std::vector<Case> cases = {
      {"with borders", {"--size", "1904x1041"}, "main", "TALOVIN2 Fullscreen", 1904, 1041, true,
       false},
      {"one row too many", {"--size", "1920x1081", "--position", "0,0"}, "main",
       "TALOVIN2 Fullscreen", 1920, 1081, true, false},
      {"hidden", {"--hidden"}, "main", "TALOVIN2 Fullscreen", 1920, 1080, false, false},
      {"invalid UTF-8 title", {"--title", "TALOVIN2 \xFF\xFE Fullscreen"}, "main",
       "TALOVIN2 " + kFffd + kFffd + " Fullscreen", 1920, 1080, true, false},
      {"untitled", {"--title", ""}, "main", "", 1920, 1080, true, false},
      {"second window", {"--second-window", "TALOVIN2 Fullscreen 2"}, "second",
       "TALOVIN2 Fullscreen 2", 1920, 1080, true, false},
      {"transient child", {"--transient-child"}, "child", "TALOVIN2 Fullscreen (child)", 320, 240,
       true, true},
  };
  // Held by pointer so that the children stay where they are while the vector grows, and all of
  // them keep running until the test ends.
  std::vector<std::unique_ptr<StandInChild>> standIns;
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    standIns.push_back(std::make_unique<StandInChild>(
        sharedDisplay(), cases[i].arguments, folder.path(), "stand-in-" + std::to_string(i)));
  }
  // Every window must have reported its id before the single listing is taken, or a slow starter
  // would be missing from it.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ids.push_back(standIns[i]->windowId(cases[i].kind));
    ASSERT_NE(ids.back(), 0u) << cases[i].name << ": " << standIns[i]->child().standardError();
  }
  const auto list = listing();
  ASSERT_TRUE(list.ok) << list.detail;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const platform::TopLevelWindow* window = find(list, ids[i]);
    ASSERT_NE(window, nullptr) << cases[i].name;
    EXPECT_EQ(window->title, cases[i].title) << cases[i].name;
    EXPECT_EQ(window->clientWidth, cases[i].width) << cases[i].name;
    EXPECT_EQ(window->clientHeight, cases[i].height) << cases[i].name;
    EXPECT_EQ(window->viewable, cases[i].viewable) << cases[i].name;
    EXPECT_EQ(window->owned, cases[i].owned) << cases[i].name;
    EXPECT_EQ(window->processId, static_cast<std::uint32_t>(standIns[i]->child().pid()))
        << cases[i].name;
  }
}

TEST(HostStandIn, SolidColourAndAWhiteFlashWhereAsked) {
  TempDir folder;
  // A flash that starts after a second and stays long enough to be seen on any machine.
  StandInChild standIn(sharedDisplay(),
                       {"--solid", "200,10,20", "--flash", "100,100,50,50", "--flash-at", "1",
                        "--flash-ms", "60000", "--log", folder / "frames.log"},
                       folder.path(), "stand-in");
  const std::uint64_t id = standIn.windowId("main");
  ASSERT_NE(id, 0u) << standIn.child().standardError();
  // Gives red, green, blue. When the window cannot be read the result is -1 three times, which
  // equals no colour, so a poll goes on and a direct check fails.
  const auto pixelAt = [&](int x, int y) -> std::array<int, 3> {
    const auto image = platform::readWindowPixels(testing::sharedXvfb().display(), id);
    if (!image) {
      return {-1, -1, -1};
    }
    const std::uint8_t* p = image->pixels.data() + y * image->stride + x * 4;
    return {p[2], p[1], p[0]};
  };
  // The flash covers 100 to 149 in both directions, so 120,120 lies well inside it.
  ASSERT_TRUE(eventually([&] { return pixelAt(120, 120) == std::array<int, 3>{255, 255, 255}; },
                         20000));
  // Both points lie outside the flash, the second being the last pixel of the window, so the
  // colour must reach the far corner and the flash must not spread.
  EXPECT_EQ(pixelAt(10, 10), (std::array<int, 3>{200, 10, 20}));
  EXPECT_EQ(pixelAt(1919, 1079), (std::array<int, 3>{200, 10, 20}));
  // A solid picture is drawn when it changes, not at every tick: once plain, once flashed (only
  // once, flashed, on a machine so loaded that the window was mapped after the flash began).
  std::vector<StandInFrame> log;
  ASSERT_TRUE(eventually(
      [&] {
        // The screen can show the flash before its log line can be read, so the log is polled too.
        log = readStandInFrameLog(folder / "frames.log");
        return !log.empty() && log.back().flash;
      },
      10000));
  EXPECT_LE(log.size(), 2u);
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_NE(log[i].flash, log[i - 1].flash) << "picture " << i << " changed nothing";
  }
}

TEST(HostStandIn, ResizesUnmapsMapsAndDestroysOnSchedule) {
  TempDir folder;
  // The schedule begins once the test has seen the window as it starts.
  StandInChild standIn(sharedDisplay(),
                       {"--schedule-from", folder / "go", "--resize-at", "2:1280x720", "--unmap-at",
                        "4", "--map-at", "6", "--destroy-at", "8"},
                       folder.path(), "stand-in");
  const std::uint64_t id = standIn.windowId("main");
  ASSERT_NE(id, 0u) << standIn.child().standardError();
  // Each state lasts two seconds; the listing is polled far more often.
  const auto state = [&]() -> std::string {
    const auto list = listing();
    const platform::TopLevelWindow* window = find(list, id);
    if (window == nullptr) {
      return "gone";
    }
    return std::to_string(window->clientWidth) + "x" + std::to_string(window->clientHeight) +
           (window->viewable ? " shown" : " hidden");
  };
  // The starting state is recorded before the go file exists, so it cannot be missed. The block
  // that follows closes the empty file at once; its existence is the signal.
  std::vector<std::string> seen = {state()};
  { std::ofstream created(folder / "go"); }
  // The result is not checked here: if the time runs out, the comparison below fails and prints
  // the states that were seen.
  eventually(
      [&] {
        const std::string now = state();
        // Only changes are kept, so hundreds of polls shrink to one entry for each state.
        if (seen.empty() || seen.back() != now) {
          seen.push_back(now);
        }
        return now == "gone";
      },
      30000, 20);
  // The exact sequence is required. The window comes back at 1280x720, so unmapping must not undo
  // the resize.
  EXPECT_EQ(seen, (std::vector<std::string>{"1920x1080 shown", "1280x720 shown",
                                            "1280x720 hidden", "1280x720 shown", "gone"}));
  EXPECT_TRUE(standIn.child().running()) << "destroying the window does not end the program";
  ASSERT_TRUE(standIn.child().signal(platform::Process::Signal::terminate));
  // After its window has gone, the program must still react to a stop signal and exit with 0.
  EXPECT_EQ(standIn.child().waitForExit(10000), 0);
}

TEST(HostStandIn, AScheduleFromAFileBeginsWhenTheFileAppears) {
  TempDir folder;
  const std::string go = folder / "go";
  // With a flash at 0 and the end at 1, a schedule that began at launch would show in the very
  // first picture.
  StandInChild standIn(sharedDisplay(),
                       {"--schedule-from", go, "--flash", "0,0,16,16", "--flash-at", "0",
                        "--flash-ms", "60000", "--destroy-at", "1", "--log", folder / "frames.log"},
                       folder.path(), "stand-in");
  const std::uint64_t id = standIn.windowId("main");
  ASSERT_NE(id, 0u) << standIn.child().standardError();
  // A second of pictures without the file: no flash, and the window stays.
  ASSERT_TRUE(standIn.waitForPictures(folder / "frames.log", 24, 20000))
      << standIn.child().standardError();
  // At the default 24 pictures a second, 24 of them cover about the second after which a running
  // schedule would have removed the window.
  for (const StandInFrame& frame : readStandInFrameLog(folder / "frames.log")) {
    EXPECT_FALSE(frame.flash) << "frame " << frame.frame;
  }
  const auto present = [&] {
    const auto list = listing();
    return find(list, id) != nullptr;
  };
  EXPECT_TRUE(present());

  { std::ofstream created(go); }
  // The flash at 0 s shows at once, and the window goes a second later.
  ASSERT_TRUE(eventually(
      [&] {
        const auto log = readStandInFrameLog(folder / "frames.log");
        return !log.empty() && log.back().flash;
      },
      20000));
  // Polled with a generous limit, so the test asks that the window goes, not that it goes exactly
  // on time.
  EXPECT_TRUE(eventually([&] { return !present(); }, 20000));
  EXPECT_TRUE(standIn.child().running());
}

TEST(HostStandIn, EndsCleanlyOnStopSignalsAndReportsBadStarts) {
  TempDir folder;
  for (const auto signal :
       {platform::Process::Signal::interrupt, platform::Process::Signal::terminate,
        platform::Process::Signal::hangup, platform::Process::Signal::quit}) {
    // A new child for each signal, as each one ends its program. An exit code of 0 means that the
    // signal was handled; its default action would have killed the process.
    StandInChild standIn(sharedDisplay(), {"--rate", "60"}, folder.path(), "stand-in");
    // Waiting for the window makes sure that the signal meets a program that is up and running.
    ASSERT_NE(standIn.windowId("main"), 0u) << standIn.child().standardError();
    ASSERT_TRUE(standIn.child().signal(signal));
    EXPECT_EQ(standIn.child().waitForExit(10000), 0);
  }
  // Relies on no X server running as display 4987. A failed start exits with 1, a bad command line
  // with 2.
  StandInChild noDisplay(":4987", {}, folder.path(), "no-display");
  // Waiting for the exit first means that the error output is complete when it is searched.
  EXPECT_EQ(noDisplay.child().waitForExit(10000), 1);
  EXPECT_NE(noDisplay.child().standardError().find("cannot open the X display"), std::string::npos);
  // The size lacks its height.
  StandInChild badOption(sharedDisplay(), {"--size", "1920"}, folder.path(), "bad-option");
  EXPECT_EQ(badOption.child().waitForExit(10000), 2);
  EXPECT_NE(badOption.child().standardError().find("--size is invalid"), std::string::npos);
}

}  // namespace
}  // namespace kestova::host_stand_in
