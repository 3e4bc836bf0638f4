// Window control's command rules against a scripted window system: option lookup, strict
// numbers, target selection, the owner check and each action's calls and messages.

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <stdexcept>

#include "kestova/component_worker/window_control.hpp"

namespace kestova::component_worker {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ParseUnsignedOption, AcceptsOnlyWholeUnsignedNumbersInTheirBase) {
  struct Case {
    const char* text;
    std::uint64_t value;  // when valid
    const char* error;    // empty: valid
  };
  const Case cases[] = {
      {"640", 640, ""},
      {"0", 0, ""},
      {"0x1F", 31, ""},
      {"0X1f", 31, ""},
      {"010", 8, ""},
      {"4294967297", 4294967297u, ""},
      {"18446744073709551615", kMax, ""},
      // Beyond 64 bits the value saturates, so it fails every range check instead of wrapping.
      {"18446744073709551616", kMax, ""},
      {"0xFFFFFFFFFFFFFFFFFF", kMax, ""},
      {"", 0, "--width is required"},
      {"-640", 0, "--width is invalid"},
      {"-18446744073709551615", 0, "--width is invalid"},
      {"+640", 0, "--width is invalid"},
      {" 640", 0, "--width is invalid"},
      {"640 ", 0, "--width is invalid"},
      {"\t640", 0, "--width is invalid"},
      {"640px", 0, "--width is invalid"},
      {"12x", 0, "--width is invalid"},
      {"0x", 0, "--width is invalid"},
      {"0xG", 0, "--width is invalid"},
      {"08", 0, "--width is invalid"},
      {"1e3", 0, "--width is invalid"},
      {"6.4", 0, "--width is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (*c.error == '\0') {
      EXPECT_EQ(parseUnsignedOption(c.text, "--width"), c.value);
    } else {
      try {
        parseUnsignedOption(c.text, "--width");
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

TEST(FindOptionValue, LooksFromTheThirdToTheSecondToLastArgument) {
  struct Case {
    std::vector<std::string> arguments;
    const char* expected;
  };
  const Case cases[] = {
      {{"--window-control", "find", "--hwnd", "5"}, "5"},
      {{"--window-control", "find", "--hwnd", "5", "--hwnd", "6"}, "5"},  // first match wins
      {{"--window-control", "find", "--wait-ms", "--hwnd", "7"}, "7"},
      {{"--window-control", "find", "x", "--hwnd"}, ""},                  // last: no value
      {{"--window-control", "--hwnd", "5"}, ""},                          // fewer than four
      {{"--window-control", "--hwnd", "5", "x"}, ""},                     // the action's place
      {{"--window-control", "find", "--HWND", "5"}, ""},                  // exact names only
      {{"--window-control", "find", "--hwnd", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(findOptionValue(c.arguments, "--hwnd"), c.expected);
  }
}

TEST(IsOutputWindowImage, ComparesTheFileNameInAnyCaseWithoutTheDeletedMark) {
  struct Case {
    const char* path;
    bool expected;
  };
  const Case cases[] = {
      {"/opt/kestova/bin/kestova-output-window", true},
      {"/opt/kestova/bin/KESTOVA-Output-Window", true},
      {"/tmp/x/kestova-output-window (deleted)", true},
      {"kestova-output-window", true},
      {"/opt/kestova/bin/kestova-output-window.exe", false},
      {"/opt/kestova/bin/kestova-output-windows", false},
      {"/kestova-output-window/bin/other", false},
      {"/opt/kestova/bin/kestova-output-window (deleted) (deleted)", false},
      {"", false},
      {" (deleted)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isOutputWindowImage(c.path), c.expected);
  }
}

// A window system whose windows, owners and answers a test sets; it records what was asked.
class FakeWindows : public WindowSystem {
 public:
  std::uint64_t window = 0x400001;              // the one existing window
  std::uint32_t windowProcess = 4242;            // its owner
  std::string image = "/opt/bin/kestova-output-window";
  int searchesBeforeFound = 0;                   // searches that find nothing first
  std::optional<WorkAreaRect> area = WorkAreaRect{0, 0, 1920, 1040};
  bool titleWorks = true;
  bool moveWorks = true;
  bool closeWorks = true;

  std::vector<std::string> calls;
  int searches = 0;

  std::optional<std::uint64_t> findProcessWindow(std::uint32_t processId) override {
    ++searches;
    if (processId != windowProcess || searches <= searchesBeforeFound) return std::nullopt;
    return window;
  }
  bool windowExists(std::uint64_t id) override {
    // A handle beyond 32 bits must never reach the window system.
    if (id > 0xFFFFFFFFu) calls.push_back("exists beyond 32 bits");
    return id == window;
  }
  std::string ownerImagePath(std::uint64_t) override { return image; }
  bool setTitle(std::uint64_t, const std::string& title) override {
    calls.push_back("title " + title);
    return titleWorks;
  }
  std::optional<WorkAreaRect> primaryWorkArea() override { return area; }
  bool moveResize(std::uint64_t, int x, int y, std::uint32_t w, std::uint32_t h) override {
    calls.push_back("move " + std::to_string(x) + "," + std::to_string(y) + " " +
                    std::to_string(w) + "x" + std::to_string(h));
    return moveWorks;
  }
  void show(std::uint64_t) override { calls.push_back("show"); }
  void hide(std::uint64_t) override { calls.push_back("hide"); }
  bool requestClose(std::uint64_t) override {
    calls.push_back("close");
    return closeWorks;
  }
  void pause() override {}
};

struct Outcome {
  int exitCode = -1;
  std::string output;
  std::string error;  // the raised message, when one was raised
};

Outcome run(std::vector<std::string> arguments, FakeWindows& windows) {
  arguments.insert(arguments.begin(), "--window-control");
  Outcome outcome;
  std::ostringstream out;
  try {
    outcome.exitCode = runWindowControl(arguments, windows, out);
  } catch (const std::runtime_error& e) {
    outcome.exitCode = 1;
    outcome.error = e.what();
  }
  outcome.output = out.str();
  return outcome;
}

TEST(RunWindowControl, TargetsAndExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    const char* output;
    const char* error;
  };
  const std::string id = std::to_string(0x400001);
  const Case cases[] = {
      {"no action", {}, 1, "", "window control action is required"},
      {"by handle", {"find", "--hwnd", id}, 0, "4194305\n", ""},
      {"hexadecimal handle", {"find", "--hwnd", "0x400001"}, 0, "4194305\n", ""},
      {"octal handle", {"find", "--hwnd", "020000001"}, 0, "4194305\n", ""},
      {"handle 0", {"find", "--hwnd", "0"}, 3, "", ""},
      // 0x100400001 would be cut to the existing 0x400001 by a 32-bit conversion.
      {"handle beyond 32 bits", {"find", "--hwnd", "4299161601"}, 3, "", ""},
      {"handle of no window", {"find", "--hwnd", "77"}, 3, "", ""},
      {"handle with letters", {"find", "--hwnd", "4194305abc"}, 1, "", "--hwnd is invalid"},
      {"negative handle", {"find", "--hwnd", "-1"}, 1, "", "--hwnd is invalid"},
      {"empty handle falls back to the process",
       {"find", "--hwnd", "", "--process-id", "4242"}, 0, "4194305\n", ""},
      {"handle wins over process", {"find", "--hwnd", id, "--process-id", "1"}, 0, "4194305\n",
       ""},
      {"by process", {"find", "--process-id", "4242"}, 0, "4194305\n", ""},
      {"process without window", {"find", "--process-id", "4243"}, 3, "", ""},
      {"no target", {"find", "--title", "x"}, 1, "", "--process-id is required"},
      {"process as last argument", {"find", "x", "--process-id"}, 1, "",
       "--process-id is required"},
      {"process 0", {"find", "--process-id", "0"}, 1, "", "--process-id is out of range"},
      {"process beyond 32 bits", {"find", "--process-id", "4294967296"}, 1, "",
       "--process-id is out of range"},
      {"process that wraps to 1", {"find", "--process-id", "-18446744073709551615"}, 1, "",
       "--process-id is invalid"},
      {"process with a blank", {"find", "--process-id", " 4242"}, 1, "",
       "--process-id is invalid"},
      {"bad wait", {"find", "--process-id", "4242", "--wait-ms", "-5"}, 1, "",
       "--wait-ms is invalid"},
      {"empty wait counts as absent", {"find", "--process-id", "4242", "--wait-ms", ""}, 0,
       "4194305\n", ""},
      {"unknown action on a missing target", {"bogus", "--hwnd", "77"}, 3, "", ""},
      {"unknown action", {"bogus", "--hwnd", id}, 1, "", "unknown window control action"},
      {"action in other case", {"FIND", "--hwnd", id}, 1, "", "unknown window control action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows windows;
    const Outcome outcome = run(c.arguments, windows);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_TRUE(windows.calls.empty()) << ::testing::PrintToString(windows.calls);
  }
}

TEST(RunWindowControl, OwnerMustBeTheOutputWindow) {
  struct Case {
    const char* image;
    int exitCode;
  };
  const Case cases[] = {
      {"/opt/bin/kestova-output-window", 0},
      {"/opt/bin/KESTOVA-OUTPUT-WINDOW", 0},
      {"/tmp/kestova-output-window (deleted)", 0},
      {"/usr/bin/xterm", 1},
      {"", 1},  // unknown owner, or another user's process that cannot be read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    FakeWindows windows;
    windows.image = c.image;
    const Outcome outcome = run({"close", "--hwnd", "4194305"}, windows);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    if (c.exitCode == 1) {
      EXPECT_EQ(outcome.error, "window control target is not kestova-output-window");
      EXPECT_TRUE(windows.calls.empty());
    }
  }
}

TEST(RunWindowControl, ActionsMakeTheirCallsAndReportTheirFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    void (*setUp)(FakeWindows&);
    const char* error;
    std::vector<std::string> calls;
  };
  const auto none = [](FakeWindows&) {};
  const Case cases[] = {
      {"show at the top-right corner",
       {"show", "--hwnd", "4194305", "--width", "640", "--height", "360"},
       none,
       "",
       {"move 1280,0 640x360", "show"}},
      {"show with a title",
       {"show", "--hwnd", "4194305", "--title", "Program", "--width", "640", "--height", "360"},
       none,
       "",
       {"title Program", "move 1280,0 640x360", "show"}},
      {"work area off the origin",
       {"show", "--hwnd", "4194305", "--width", "100", "--height", "50"},
       [](FakeWindows& w) { w.area = WorkAreaRect{1920, 24, 3200, 720}; },
       "",
       {"move 3100,24 100x50", "show"}},
      {"largest size",
       {"show", "--hwnd", "4194305", "--width", "32767", "--height", "32767"},
       none,
       "",
       {"move -30847,0 32767x32767", "show"}},
      {"title stays when the width is missing",
       {"show", "--hwnd", "4194305", "--title", "T", "--height", "360"},
       none,
       "--width is required",
       {"title T"}},
      {"empty title leaves the text",
       {"show", "--hwnd", "4194305", "--title", "", "--width", "640", "--height", "360"},
       none,
       "",
       {"move 1280,0 640x360", "show"}},
      {"missing height",
       {"show", "--hwnd", "4194305", "--width", "640", "x"},
       none,
       "--height is required",
       {}},
      {"width beyond 16 bits",
       {"show", "--hwnd", "4194305", "--width", "70000", "--height", "360"},
       none,
       "--width is invalid",
       {}},
      // 4294967936 is 640 in 32 bits.
      {"width that truncates to 640",
       {"show", "--hwnd", "4194305", "--width", "4294967936", "--height", "360"},
       none,
       "--width is invalid",
       {}},
      {"negative width",
       {"show", "--hwnd", "4194305", "--width", "-640", "--height", "360"},
       none,
       "--width is invalid",
       {}},
      {"width 0", {"show", "--hwnd", "4194305", "--width", "0", "--height", "360"}, none,
       "--width is invalid", {}},
      {"height 32768",
       {"show", "--hwnd", "4194305", "--width", "640", "--height", "32768"},
       none,
       "--height is invalid",
       {}},
      {"title refused",
       {"show", "--hwnd", "4194305", "--title", "T", "--width", "640", "--height", "360"},
       [](FakeWindows& w) { w.titleWorks = false; },
       "SetWindowTextW failed",
       {"title T"}},
      {"no work area",
       {"show", "--hwnd", "4194305", "--width", "640", "--height", "360"},
       [](FakeWindows& w) { w.area.reset(); },
       "SPI_GETWORKAREA failed",
       {}},
      {"move refused",
       {"show", "--hwnd", "4194305", "--width", "640", "--height", "360"},
       [](FakeWindows& w) { w.moveWorks = false; },
       "MoveWindow failed",
       {"move 1280,0 640x360"}},
      {"hide", {"hide", "--hwnd", "4194305"}, none, "", {"hide"}},
      {"close", {"close", "--hwnd", "4194305"}, none, "", {"close"}},
      {"close refused",
       {"close", "--hwnd", "4194305"},
       [](FakeWindows& w) { w.closeWorks = false; },
       "PostMessageW(WM_CLOSE) failed",
       {"close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows windows;
    c.setUp(windows);
    const Outcome outcome = run(c.arguments, windows);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.exitCode, *c.error == '\0' ? 0 : 1);
    EXPECT_EQ(outcome.output, *c.error == '\0' ? "4194305\n" : "");
    EXPECT_EQ(windows.calls, c.calls);
  }
}

TEST(RunWindowControl, WaitSearchesAgainUntilTheWindowAppears) {
  struct Case {
    const char* wait;  // nullptr: no --wait-ms
    int searchesBeforeFound;
    int exitCode;
    int searches;
  };
  const Case cases[] = {
      {nullptr, 0, 0, 1},
      {nullptr, 1, 3, 1},   // no wait: exactly one search
      {"0", 1, 3, 1},
      {"60000", 5, 0, 6},
      // The largest wait would wrap the deadline into the past if it were multiplied freely;
      // saturated, it keeps searching.
      {"18446744073709551615", 5, 0, 6},
      {"0xFFFFFFFFFFFFFFFF", 2, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait ? c.wait : "(none)");
    FakeWindows windows;
    windows.searchesBeforeFound = c.searchesBeforeFound;
    std::vector<std::string> arguments = {"find", "--process-id", "4242"};
    if (c.wait) {
      arguments.insert(arguments.end(), {"--wait-ms", c.wait});
    }
    arguments.push_back("end");
    const Outcome outcome = run(arguments, windows);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.error;
    EXPECT_EQ(windows.searches, c.searches);
  }
}

}  // namespace
}  // namespace kestova::component_worker
