// Window control as a process against the real kestova-output-window on a private X server, bare
// and under openbox: find, show at the top-right corner, hide, close, and the exit-code cases.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/x11_window.hpp"
#include "route_server.hpp"

namespace kestova::component_worker {
namespace {

namespace fs = std::filesystem;
using kestova::testing::ChildProcess;
using kestova::testing::eventually;
using kestova::testing::readText;
using kestova::testing::TempDir;

constexpr std::int64_t kWindowGuardMs = 30000;
const std::string kDefaultTitle = "Vovud Urezuzoz Azaz w1 - connected";

// An output window (the real program, or a copy of it under `name`) playing a route that holds
// its connection open, with its one top-level window found.
class OutputWindow {
 public:
  OutputWindow(const std::string& display, const fs::path& folder,
               const fs::path& program = KESTOVA_OUTPUT_WINDOW)
      : display_(display) {
    const std::string name = program.filename().string();
    server_.play(media_poc::testing::RouteScript().barrier(1).media(4).hold());
    process_ = std::make_unique<ChildProcess>(
        program.string(),
        std::vector<std::string>{"--endpoint", server_.endpoint(), "--name", "w1",
                                 "--audio-output", "fake", "--summary-path",
                                 (folder / (name + ".json")).string()},
        folder, name, std::vector<std::pair<std::string, std::string>>{{"DISPLAY", display}});
  }

  // Waits for the window (connected, so its title no longer changes by itself).
  bool waitForWindow() {
    return eventually(
        [&] {
          for (const auto& w : platform::listTopLevelWindows(display_).windows) {
            if (w.processId == static_cast<std::uint32_t>(process_->pid()) &&
                w.title == kDefaultTitle) {
              window_ = w.id;
              return true;
            }
          }
          return false;
        },
        kWindowGuardMs, 20);
  }

  ChildProcess& process() { return *process_; }
  std::uint64_t window() const { return window_; }

 private:
  std::string display_;
  media_poc::testing::ScriptedRouteServer server_;
  std::unique_ptr<ChildProcess> process_;
  std::uint64_t window_ = 0;
};

// A copy of the output window program under another file name, in a folder of its own.
fs::path copyOfOutputWindow(const fs::path& folder, const std::string& name) {
  const fs::path copy = folder / ("copy-" + name) / name;
  fs::create_directories(copy.parent_path());
  fs::copy_file(KESTOVA_OUTPUT_WINDOW, copy);
  return copy;
}

struct Result {
  int exitCode = -1;
  std::string output;
  std::string error;
};

Result windowControl(const std::string& display, const fs::path& folder,
                     std::vector<std::string> arguments) {
  static int counter = 0;
  arguments.insert(arguments.begin(), "--window-control");
  ChildProcess launcher(KESTOVA_COMPONENT_WORKER, arguments, folder,
                        "control-" + std::to_string(++counter), {{"DISPLAY", display}});
  Result result;
  result.exitCode = launcher.started() ? launcher.waitForExit(kWindowGuardMs).value_or(-1) : -1;
  result.output = launcher.standardOutput();
  result.error = launcher.standardError();
  return result;
}

// xwininfo's view of a window: "Absolute upper-left X" -> "1280", "Width" -> "640" ...
std::map<std::string, std::string> xwininfo(const std::string& display, std::uint64_t window,
                                            const fs::path& folder) {
  platform::ProcessOptions options;
  options.executable = "/usr/bin/xwininfo";
  options.arguments = {"-display", display, "-id", std::to_string(window)};
  options.standardOutput = platform::ChildStdio::file((folder / "xwininfo.txt").string());
  options.standardError = platform::ChildStdio::null();
  auto process = platform::Process::start(options, nullptr, nullptr);
  std::map<std::string, std::string> fields;
  if (!process || process->waitForExit(kWindowGuardMs) != 0) return fields;
  std::istringstream lines(readText(folder / "xwininfo.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto first = line.find_first_not_of(' ');
    const auto value = line.find_first_not_of(' ', colon + 1);
    fields[line.substr(first, colon - first)] =
        value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

struct Geometry {
  std::string x, y, width, height, mapState;
  bool operator==(const Geometry&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.x << "," << g.y << " " << g.width << "x" << g.height << " " << g.mapState;
}

Geometry geometry(const std::string& display, std::uint64_t window, const fs::path& folder) {
  auto info = xwininfo(display, window, folder);
  return {info["Absolute upper-left X"], info["Absolute upper-left Y"], info["Width"],
          info["Height"], info["Map State"]};
}

// Waits until xwininfo shows `expected`; false (with the last view in `last`) on timeout.
bool waitForGeometry(const std::string& display, std::uint64_t window, const fs::path& folder,
                     const Geometry& expected, Geometry& last) {
  return eventually(
      [&] {
        last = geometry(display, window, folder);
        return last == expected;
      },
      kWindowGuardMs, 20);
}

std::string titleOf(const std::string& display, std::uint64_t window) {
  for (const auto& w : platform::listTopLevelWindows(display).windows) {
    if (w.id == window) return w.title;
  }
  return "(not listed)";
}

// find, show, hide, show again and close on one display.
void exerciseOutputWindow(const std::string& display) {
  TempDir dir;
  OutputWindow output(display, dir.path());
  ASSERT_TRUE(output.process().started());
  ASSERT_TRUE(output.waitForWindow()) << output.process().standardError();
  const std::uint64_t window = output.window();
  const std::string pid = std::to_string(output.process().pid());
  const std::string id = std::to_string(window);

  const Result found =
      windowControl(display, dir.path(), {"find", "--process-id", pid, "--wait-ms", "2000"});
  EXPECT_EQ(found.exitCode, 0) << found.error;
  EXPECT_EQ(found.output, id + "\n");
  EXPECT_EQ(found.error, "");

  const Result shown =
      windowControl(display, dir.path(),
                    {"show", "--hwnd", id, "--width", "640", "--height", "360", "--title",
                     "Program Out"});
  EXPECT_EQ(shown.exitCode, 0) << shown.error;
  EXPECT_EQ(shown.output, id + "\n");
  Geometry last;
  EXPECT_TRUE(waitForGeometry(display, window, dir.path(), {"1280", "0", "640", "360",
                                                            "IsViewable"}, last))
      << last;
  EXPECT_TRUE(
      eventually([&] { return titleOf(display, window) == "Program Out"; }, kWindowGuardMs, 20))
      << titleOf(display, window);

  const Result hidden = windowControl(display, dir.path(), {"hide", "--hwnd", id});
  EXPECT_EQ(hidden.exitCode, 0) << hidden.error;
  EXPECT_TRUE(
      eventually([&] { return geometry(display, window, dir.path()).mapState == "IsUnMapped"; },
                 kWindowGuardMs, 20));

  // Shown again, by its process this time, at another size: placed anew and mapped.
  const Result again = windowControl(
      display, dir.path(), {"show", "--process-id", pid, "--width", "480", "--height", "270"});
  EXPECT_EQ(again.exitCode, 0) << again.error;
  EXPECT_TRUE(waitForGeometry(display, window, dir.path(), {"1440", "0", "480", "270",
                                                            "IsViewable"}, last))
      << last;

  const Result closed = windowControl(display, dir.path(), {"close", "--hwnd", id});
  EXPECT_EQ(closed.exitCode, 0) << closed.error;
  EXPECT_EQ(closed.output, id + "\n");
  EXPECT_EQ(output.process().waitForExit(kWindowGuardMs), 0) << output.process().standardError();

  // The closed window's id names nothing any more.
  const Result gone = windowControl(display, dir.path(), {"find", "--hwnd", id});
  EXPECT_EQ(gone.exitCode, 3);
  EXPECT_EQ(gone.output, "");
  EXPECT_EQ(gone.error, "");
}

TEST(WindowControl, FindShowHideCloseWithoutAWindowManager) {
  auto& xvfb = kestova::testing::sharedXvfb();
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  exerciseOutputWindow(xvfb.display());
}

TEST(WindowControl, FindShowHideCloseUnderOpenbox) {
  kestova::testing::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  kestova::testing::OpenboxSession openbox(xvfb.display());
  ASSERT_TRUE(openbox.running()) << openbox.error();
  exerciseOutputWindow(xvfb.display());
}

TEST(WindowControl, ExitCodesForTargetsThatDoNotExistOrDoNotQualify) {
  auto& xvfb = kestova::testing::sharedXvfb();
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  const std::string display = xvfb.display();
  TempDir dir;
  OutputWindow output(display, dir.path());
  OutputWindow capitals(display, dir.path(),
                        copyOfOutputWindow(dir.path(), "KESTOVA-OUTPUT-WINDOW"));
  OutputWindow other(display, dir.path(), copyOfOutputWindow(dir.path(), "other-output-window"));
  ASSERT_TRUE(output.waitForWindow());
  ASSERT_TRUE(capitals.waitForWindow());
  ASSERT_TRUE(other.waitForWindow());
  const std::string id = std::to_string(output.window());
  // The same id with bit 32 set: a 32-bit conversion would turn it into the real window.
  const std::string wide = std::to_string(output.window() + 0x100000000ull);

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    std::string output;
    std::string error;
  };
  const std::string prefix = "product component worker: ";
  const Case cases[] = {
      {"handle 0", {"find", "--hwnd", "0"}, 3, "", ""},
      {"handle beyond 32 bits", {"find", "--hwnd", wide}, 3, "", ""},
      {"process without windows", {"bogus", "--process-id", "999999"}, 3, "", ""},
      {"no window of a live process within no wait",
       {"find", "--process-id", std::to_string(platform::currentProcessId()), "--wait-ms", "0"},
       3, "", ""},
      {"hexadecimal handle", {"find", "--hwnd", "0x" + [&] {
         std::ostringstream hex;
         hex << std::hex << output.window();
         return hex.str();
       }()}, 0, id + "\n", ""},
      {"name in capitals", {"find", "--hwnd", std::to_string(capitals.window())}, 0,
       std::to_string(capitals.window()) + "\n", ""},
      {"unknown action", {"bogus", "--hwnd", id}, 1, "",
       prefix + "unknown window control action\n"},
      {"another program", {"hide", "--hwnd", std::to_string(other.window())}, 1, "",
       prefix + "window control target is not kestova-output-window\n"},
      {"width beyond 16 bits", {"show", "--hwnd", id, "--width", "70000", "--height", "360"}, 1,
       "", prefix + "--width is invalid\n"},
      {"negative width", {"show", "--hwnd", id, "--width", "-640", "--height", "360"}, 1, "",
       prefix + "--width is invalid\n"},
      {"no action", {}, 1, "", prefix + "window control action is required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = windowControl(display, dir.path(), c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.error, c.error);
  }

  // The other program's window was left alone.
  EXPECT_EQ(geometry(display, other.window(), dir.path()).mapState, "IsViewable");

  // show with a title and no width: the title is changed, then the width is missing.
  const Result noWidth =
      windowControl(display, dir.path(), {"show", "--hwnd", id, "--title", "T", "--height", "9"});
  EXPECT_EQ(noWidth.exitCode, 1);
  EXPECT_EQ(noWidth.error, prefix + "--width is required\n");
  EXPECT_TRUE(
      eventually([&] { return titleOf(display, output.window()) == "T"; }, kWindowGuardMs, 20));
}

// A program file replaced on disk while it runs still counts by its name.
TEST(WindowControl, AnOutputWindowWhoseFileWasDeletedStillQualifies) {
  auto& xvfb = kestova::testing::sharedXvfb();
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  TempDir dir;
  const fs::path copy = copyOfOutputWindow(dir.path(), "kestova-output-window");
  OutputWindow output(xvfb.display(), dir.path(), copy);
  ASSERT_TRUE(output.waitForWindow()) << output.process().standardError();
  fs::remove(copy);  // /proc/<pid>/exe now ends in " (deleted)"
  const std::uint64_t window = output.window();
  const Result result =
      windowControl(xvfb.display(), dir.path(), {"find", "--hwnd", std::to_string(window)});
  EXPECT_EQ(result.exitCode, 0) << result.error;
  EXPECT_EQ(result.output, std::to_string(window) + "\n");
}

}  // namespace
}  // namespace kestova::component_worker
