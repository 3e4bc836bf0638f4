// The OSD as a process on a private X server, over a target window the test owns: ready, the size
// table, iconify and restore, the remain colours on screen, the icons, the end by the stop event
// and by the target's destruction, the start failures, and a sideband that cannot start.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "kestova/operator_monitor_osd/osd_window.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/x11_window.hpp"
#include "png_file.hpp"

namespace kestova::osd {
namespace {

namespace fs = std::filesystem;
using platform::EventReset;
using platform::NamedEvent;
using testing::ChildProcess;
using testing::eventually;
using testing::readText;
using testing::TempDir;

constexpr std::int64_t kGenerousMs = 10000;

// The OSD's environment: the display, and no end-of-run report from a sanitizer build's leak
// checker, whose list of suppressions would land on the standard error the tests compare.
std::vector<std::pair<std::string, std::string>> osdEnvironment(const std::string& display) {
  return {{"DISPLAY", display}, {"LSAN_OPTIONS", "print_suppressions=0"}};
}

std::string uniqueName(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(platform::currentProcessId()) + "-" +
         std::to_string(counter++);
}

std::string stateLine(std::uint64_t revision, bool enabled, const std::string& colour,
                      bool ftb = false, bool dsk = false) {
  return "{\"schemaVersion\":2,\"type\":\"operator-monitor.state\",\"revision\":" +
         std::to_string(revision) + ",\"enabled\":" + (enabled ? "true" : "false") +
         ",\"remain\":\"00:01:30\",\"duration\":\"00:05:00\",\"startMode\":\"AUTO\","
         "\"endMode\":\"STOP\",\"remainColor\":\"" +
         colour + "\",\"ftbActive\":" + (ftb ? "true" : "false") +
         ",\"dskActive\":" + (dsk ? "true" : "false") + "}\n";
}

bool sendText(platform::PipeConnection& connection, const std::string& text) {
  return connection
      .write(std::as_bytes(std::span(text.data(), text.size())), -1, kGenerousMs)
      .ok();
}

// The pixels of `image` equal to (r, g, b).
std::size_t countColour(const platform::BgraImage& image, std::uint8_t r, std::uint8_t g,
                        std::uint8_t b) {
  std::size_t count = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels.data() + y * image.stride;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (row[x * 4 + 2] == r && row[x * 4 + 1] == g && row[x * 4] == b) {
        ++count;
      }
    }
  }
  return count;
}

// One OSD run over a window of the test's own on `display`.
class OsdRun {
 public:
  explicit OsdRun(std::string display, std::uint32_t width = 600, std::uint32_t height = 200)
      : display_(std::move(display)) {
    loop_ = platform::WindowLoop::open(display_);
    if (!loop_) return;
    platform::WindowSpec spec;
    spec.title = "operator monitor stand-in";
    spec.x = 100;
    spec.y = 100;
    spec.width = width;
    spec.height = height;
    target_ = loop_->createWindow(spec);
    pipeName_ = "\\\\.\\pipe\\" + uniqueName("kestova-osd-test");
    stopName_ = "Local\\" + uniqueName("kestova-osd-stop");
    readyName_ = "Local\\" + uniqueName("kestova-osd-ready");
    std::uint32_t error = 0;
    stop_ = NamedEvent::create(stopName_, EventReset::manual, false, &error);
    ready_ = NamedEvent::create(readyName_, EventReset::manual, false, &error);
    summaryPath_ = folder_.path() / "osd" / "summary.json";
  }

  std::vector<std::string> arguments() const {
    return {"--pipe-name",    pipeName_,           "--stop-event",  stopName_,
            "--ready-event",  readyName_,          "--summary-path", summaryPath_.string(),
            "--target-hwnd",  std::to_string(target_ ? target_->id() : 0)};
  }

  // Starts the OSD with `arguments` (default: the run's own).
  void start(std::optional<std::vector<std::string>> arguments = std::nullopt) {
    osd_.emplace("operator-monitor-osd", arguments ? *arguments : this->arguments(),
                 folder_.path(), "osd", osdEnvironment(display_));
  }

  bool waitReady() { return ready_ && ready_->wait(kGenerousMs).signalled(); }

  platform::PipeConnection connect() {
    std::optional<platform::PipeConnection> connection;
    eventually(
        [&] {
          std::uint32_t error = 0;
          connection = platform::connectPipe(pipeName_, &error);
          return connection.has_value();
        },
        kGenerousMs, 20);
    return connection ? std::move(*connection) : platform::PipeConnection{};
  }

  // The OSD's window: the one overlay over the target.
  std::uint64_t osdWindow() {
    std::uint64_t found = 0;
    eventually(
        [&] {
          const auto overlays = platform::findOverlayWindows(display_, target_->id());
          found = overlays.size() == 1 ? overlays[0] : 0;
          return found != 0;
        },
        kGenerousMs, 20);
    return found;
  }

  platform::TargetWindowState panel() { return platform::queryTargetWindow(display_, osdId_); }

  // The panel and the target as they are now, for failure messages.
  std::string describe() {
    auto text = [](const platform::TargetWindowState& s) {
      return std::string(s.exists ? "" : "gone ") + (s.viewable ? "viewable " : "hidden ") +
             (s.minimised ? "minimised " : "") + std::to_string(s.originX) + "," +
             std::to_string(s.originY) + " " + std::to_string(s.clientWidth) + "x" +
             std::to_string(s.clientHeight);
    };
    return "panel " + text(panel()) + "; target " +
           text(platform::queryTargetWindow(display_, target_->id()));
  }

  // Waits until the panel is shown at `x`,`y` with the size given, or hidden (width 0).
  bool waitPanel(int x, int y, std::uint32_t width, std::uint32_t height) {
    if (osdId_ == 0) osdId_ = osdWindow();
    return eventually(
        [&] {
          loop_->dispatchUntil(platform::nowNs());
          const auto state = panel();
          if (width == 0) return state.exists && !state.viewable;
          return state.exists && state.viewable && state.originX == x && state.originY == y &&
                 state.clientWidth == width && state.clientHeight == height;
        },
        kGenerousMs, 10);
  }

  std::optional<int> stopAndWait() {
    stop_->set();
    return osd_->waitForExit(kGenerousMs);
  }

  std::string summary() const { return readText(summaryPath_); }

  const std::string& display() const { return display_; }
  platform::WindowLoop& loop() { return *loop_; }
  platform::OwnWindow& target() { return *target_; }
  ChildProcess& osd() { return *osd_; }
  NamedEvent& readyEvent() { return *ready_; }
  const fs::path& folder() const { return folder_.path(); }
  const fs::path& summaryPath() const { return summaryPath_; }
  std::uint64_t osdId() const { return osdId_; }
  bool usable() const { return loop_ && target_ && stop_ && ready_; }
  std::string pipeName_;
  std::string stopName_;
  std::string readyName_;

 private:
  std::string display_;
  TempDir folder_;
  std::unique_ptr<platform::WindowLoop> loop_;
  std::unique_ptr<platform::OwnWindow> target_;
  std::optional<NamedEvent> stop_;
  std::optional<NamedEvent> ready_;
  fs::path summaryPath_;
  std::optional<ChildProcess> osd_;
  std::uint64_t osdId_ = 0;
};

// `name` found on PATH; empty when it is not there.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
    std::error_code ignored;
    if (end > start && fs::is_regular_file(candidate, ignored)) return candidate.string();
    start = end + 1;
  }
  return {};
}

std::string sharedDisplay() {
  auto& server = testing::sharedXvfb();
  EXPECT_TRUE(server.running()) << server.error();
  return server.display();
}

TEST(OsdWindowSystem, ShowsThePanelInItsColoursAndEndsOnTheStopEvent) {
  OsdRun run(sharedDisplay());
  ASSERT_TRUE(run.usable());
  run.start();
  ASSERT_TRUE(run.waitReady()) << run.osd().standardError();

  // The add-on's icon on the host's window and on the panel.
  for (const std::uint64_t window : {run.target().id(), run.osdWindow()}) {
    ASSERT_NE(window, 0u);
    const auto icons = platform::readWindowIcons(run.display(), window);
    ASSERT_EQ(icons.size(), 2u) << window;
    EXPECT_EQ(icons[0].width, 32u);
    EXPECT_EQ(icons[0].height, 32u);
    EXPECT_EQ(icons[1].width, 16u);
    EXPECT_EQ(icons[1].height, 16u);
  }

  // Hidden until a state enables it.
  auto client = run.connect();
  ASSERT_TRUE(client.valid());
  EXPECT_TRUE(run.waitPanel(0, 0, 0, 0));

  struct Colour {
    const char* word;
    std::uint8_t r, g, b;
  };
  const Colour colours[] = {{"green", 0, 255, 80},
                            {"orange", 255, 166, 0},
                            {"red", 255, 64, 64},
                            {"white", 255, 255, 255}};
  std::uint64_t revision = 0;
  for (const Colour& colour : colours) {
    ASSERT_TRUE(sendText(client, stateLine(++revision, true, colour.word)));
    ASSERT_TRUE(run.waitPanel(112, 112, 520, 132));
    // The remain text sits right of "REMAIN : " on the first line: look only there, where white
    // labels cannot count for the colour.
    std::optional<platform::BgraImage> picture;
    std::size_t inColour = 0;
    std::size_t whiteLabels = 0;
    const bool seen = eventually(
        [&] {
          picture = platform::readWindowPixels(run.display(), run.osdId());
          if (!picture) return false;
          platform::BgraImage remainArea = *picture;
          remainArea.width = std::min<std::uint32_t>(picture->width, 200);
          remainArea.height = 32;
          inColour = countColour(remainArea, colour.r, colour.g, colour.b);
          whiteLabels = countColour(*picture, 255, 255, 255);
          return inColour > 20 && whiteLabels > 20;
        },
        kGenerousMs, 20);
    EXPECT_TRUE(seen) << colour.word << ": " << inColour << " pixels in colour, " << whiteLabels
                      << " white";
    if (picture && std::getenv("KESTOVA_OSD_PANEL_PNG") != nullptr) {
      const fs::path path =
          fs::path(std::getenv("KESTOVA_OSD_PANEL_PNG")) / (std::string(colour.word) + ".png");
      testing::writeBgraPng(path, picture->width, picture->height, picture->stride,
                            picture->pixels);
    }
  }

  // FTB and DSK blink in red on the fourth line: each state paints once, in the phase of that
  // moment, so new states keep coming until one lands in the visible half.
  auto flagLineShown = [&] {
    const auto picture = platform::readWindowPixels(run.display(), run.osdId());
    if (!picture) return false;
    platform::BgraImage flagLine = *picture;
    flagLine.pixels.erase(flagLine.pixels.begin(),
                          flagLine.pixels.begin() + 96 * static_cast<long>(flagLine.stride));
    flagLine.height = picture->height - 96;
    return countColour(flagLine, 255, 48, 48) > 20;
  };
  ASSERT_TRUE(sendText(client, stateLine(++revision, true, "green", true, true)));
  // A steady flag keeps blinking without new states: off, then on again, then off.
  for (const bool wanted : {false, true, false, true}) {
    EXPECT_TRUE(eventually([&] { return flagLineShown() == wanted; }, kGenerousMs, 20))
        << "flag line " << (wanted ? "on" : "off");
  }

  // A disabled state hides the panel.
  ASSERT_TRUE(sendText(client, stateLine(++revision, false, "green")));
  EXPECT_TRUE(run.waitPanel(0, 0, 0, 0));

  const std::int64_t stopAt = platform::nowNs();
  const auto exitCode = run.stopAndWait();
  ASSERT_TRUE(exitCode.has_value());
  EXPECT_EQ(*exitCode, 0);
  // One tick and the pipe thread's end; a loaded machine gets seconds.
  EXPECT_LT(platform::nowNs() - stopAt, 5'000'000'000);
  const std::string summary = run.summary();
  EXPECT_NE(summary.find("\"receivedStates\": " + std::to_string(revision) + ","),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("\"connections\": 1,"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"lastRevision\": " + std::to_string(revision) + ","),
            std::string::npos)
      << summary;
  EXPECT_EQ(summary.find("\"ftbActiveStates\": 0,"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"lastEnabled\": false,"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("\"paintCount\": 0,"), std::string::npos) << summary;
  EXPECT_FALSE(fs::exists(run.summaryPath().string() + ".tmp"));
  EXPECT_EQ(run.osd().standardOutput(), "");
  EXPECT_EQ(run.osd().standardError(), "");
}

TEST(OsdWindowSystem, TheStopEventEndsTheRunDuringAFloodOfExposes) {
  // A window of another program slides to and fro over the panel without pause: every move
  // uncovers part of it, an endless stream of exposes and paints that the stop must cut through.
  OsdRun run(sharedDisplay());
  ASSERT_TRUE(run.usable());
  run.start();
  ASSERT_TRUE(run.waitReady()) << run.osd().standardError();
  auto client = run.connect();
  ASSERT_TRUE(sendText(client, stateLine(1, true, "green")));
  ASSERT_TRUE(run.waitPanel(112, 112, 520, 132));

  std::atomic<bool> sliding{true};
  std::atomic<std::uint64_t> moves{0};
  std::thread slider([&] {
    auto loop = platform::WindowLoop::open(run.display());
    if (!loop) return;
    platform::WindowSpec spec;
    spec.x = 150;
    spec.y = 130;
    spec.width = 200;
    spec.height = 60;
    auto window = loop->createWindow(spec);
    for (int x = 0; sliding && window; x = (x + 7) % 300) {
      window->move(120 + x, 130);
      loop->dispatchUntil(platform::nowNs());  // nothing of ours may pile up either
      ++moves;
    }
  });
  EXPECT_TRUE(eventually([&] { return moves > 500; }, kGenerousMs));
  const auto exitCode = run.stopAndWait();
  sliding = false;
  slider.join();
  ASSERT_TRUE(exitCode.has_value()) << "still running after the stop event";
  EXPECT_EQ(*exitCode, 0);
  EXPECT_EQ(run.osd().standardError(), "");
}

TEST(OsdWindowSystem, SizeTable) {
  OsdRun run(sharedDisplay());
  ASSERT_TRUE(run.usable());
  run.start();
  ASSERT_TRUE(run.waitReady()) << run.osd().standardError();
  auto client = run.connect();
  ASSERT_TRUE(sendText(client, stateLine(1, true, "green")));
  ASSERT_TRUE(run.waitPanel(112, 112, 520, 132));

  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t panelWidth;  // 0: hidden
    std::uint32_t panelHeight;
  };
  const Case cases[] = {
      {323, 200, 0, 0}, {324, 200, 300, 132}, {600, 139, 0, 0},
      {600, 140, 520, 116}, {324, 140, 300, 116}, {600, 200, 520, 132},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(run.target().resize(c.width, c.height));
    EXPECT_TRUE(run.waitPanel(112, 112, c.panelWidth, c.panelHeight))
        << c.width << "x" << c.height;
  }
  // The panel follows the target.
  ASSERT_TRUE(run.target().move(300, 40));
  EXPECT_TRUE(run.waitPanel(312, 52, 520, 132));
  ASSERT_EQ(run.stopAndWait(), 0);
}

TEST(OsdWindowSystem, HidesWhileTheTargetIsIconifiedOrUnmapped) {
  // A window manager iconifies for real: WM_STATE Iconic and _NET_WM_STATE_HIDDEN.
  testing::XvfbServer server;
  ASSERT_TRUE(server.running()) << server.error();
  testing::OpenboxSession openbox(server.display());
  ASSERT_TRUE(openbox.running()) << openbox.error();
  OsdRun run(server.display());
  ASSERT_TRUE(run.usable());
  ASSERT_TRUE(eventually(
      [&] {
        run.loop().dispatchUntil(platform::nowNs());
        return platform::queryTargetWindow(server.display(), run.target().id()).viewable;
      },
      kGenerousMs));
  run.start();
  ASSERT_TRUE(run.waitReady()) << run.osd().standardError();
  auto client = run.connect();
  ASSERT_TRUE(sendText(client, stateLine(1, true, "green")));
  const auto shown = platform::queryTargetWindow(server.display(), run.target().id());
  ASSERT_TRUE(run.waitPanel(shown.originX + 12, shown.originY + 12, 520, 132)) << run.describe();

  const std::string xdotool = onPath("xdotool");
  if (xdotool.empty()) {
    GTEST_SKIP() << "xdotool is not installed";
  }
  platform::ProcessOptions minimise;
  minimise.executable = xdotool;
  minimise.arguments = {"windowminimize", "--sync", std::to_string(run.target().id())};
  minimise.environment = {{"DISPLAY", server.display()}};
  minimise.standardInput = platform::ChildStdio::null();
  minimise.standardOutput = platform::ChildStdio::null();
  minimise.standardError = platform::ChildStdio::null();
  auto tool = platform::Process::start(minimise, nullptr, nullptr);
  ASSERT_TRUE(tool.has_value());
  ASSERT_TRUE(tool->waitForExit(kGenerousMs));
  // --sync returns once the window is unmapped; the manager marks it iconic in its own time.
  EXPECT_TRUE(eventually(
      [&] { return platform::queryTargetWindow(server.display(), run.target().id()).minimised; },
      kGenerousMs, 20))
      << run.describe();
  EXPECT_TRUE(run.waitPanel(0, 0, 0, 0));

  ASSERT_TRUE(run.target().show());  // a map request: the manager restores the window
  EXPECT_TRUE(run.waitPanel(shown.originX + 12, shown.originY + 12, 520, 132));

  // Unmapped by its owner (no iconic state at all): hidden as well.
  ASSERT_TRUE(run.target().hide());
  EXPECT_TRUE(run.waitPanel(0, 0, 0, 0));
  ASSERT_EQ(run.stopAndWait(), 0);
}

TEST(OsdWindowSystem, TargetDestroyedSendsTheCloseRequestAndEnds) {
  OsdRun run(sharedDisplay());
  ASSERT_TRUE(run.usable());
  run.start();
  ASSERT_TRUE(run.waitReady()) << run.osd().standardError();
  auto client = run.connect();
  ASSERT_TRUE(sendText(client, stateLine(1, true, "green")));
  ASSERT_TRUE(run.waitPanel(112, 112, 520, 132));
  run.target().destroy();

  std::string received;
  std::array<std::byte, 256> buffer{};
  for (;;) {
    const auto result = client.read(buffer, -1, kGenerousMs);
    if (!result.ok()) break;
    received.append(reinterpret_cast<const char*>(buffer.data()), result.bytes);
  }
  EXPECT_EQ(received,
            "{\"schemaVersion\":1,\"type\":\"operator-monitor.close-requested\","
            "\"reason\":\"window-close\"}\n");
  const auto exitCode = run.osd().waitForExit(kGenerousMs);
  ASSERT_TRUE(exitCode.has_value());
  EXPECT_EQ(*exitCode, 0);
  const std::string summary = run.summary();
  EXPECT_NE(summary.find("\"closeRequests\": 1,"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"closeRequestsSent\": 1,"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"closeRequestsFailed\": 0,"), std::string::npos) << summary;
}

TEST(OsdWindowSystem, StartFailuresExitTwoWithTheirMessageAndNoReady) {
  const std::string display = sharedDisplay();
  OsdRun run(display);
  ASSERT_TRUE(run.usable());
  // A window that existed once.
  platform::WindowSpec spec;
  auto gone = run.loop().createWindow(spec);
  ASSERT_NE(gone, nullptr);
  const std::uint64_t goneId = gone->id();
  gone->destroy();

  auto with = [&](const std::string& option, const std::string& value) {
    std::vector<std::string> arguments = run.arguments();
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
      if (arguments[i] == option) arguments[i + 1] = value;
    }
    return arguments;
  };
  auto without = [&](const std::string& option) {
    std::vector<std::string> arguments = run.arguments();
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
      if (arguments[i] == option) {
        arguments.erase(arguments.begin() + static_cast<long>(i),
                        arguments.begin() + static_cast<long>(i) + 2);
        break;
      }
    }
    return arguments;
  };
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"handle 0", with("--target-hwnd", "0"), "invalid target HWND"},
      {"negative handle", with("--target-hwnd", "-1"), "invalid target HWND"},
      {"missing option", without("--summary-path"), "missing required command-line argument"},
      {"bad pipe name", with("--pipe-name", "osd"), "invalid OSD process argument"},
      {"destroyed target", with("--target-hwnd", std::to_string(goneId)),
       "Vuzovera Zavudoz target window does not exist"},
      {"handle above 32 bits",
       with("--target-hwnd", std::to_string(0x100000000ull | run.target().id())),
       "Vuzovera Zavudoz target window does not exist"},
      {"stop event nobody made", with("--stop-event", "Local\\" + uniqueName("no-such-stop")),
       "failed to open OSD lifecycle events"},
      {"ready event nobody made", with("--ready-event", "Local\\" + uniqueName("no-such-ready")),
       "failed to open OSD lifecycle events"},
  };
  for (const Case& c : cases) {
    ChildProcess osd("operator-monitor-osd", c.arguments, run.folder(), "failing",
                     osdEnvironment(display));
    const auto exitCode = osd.waitForExit(kGenerousMs);
    ASSERT_TRUE(exitCode.has_value()) << c.name;
    EXPECT_EQ(*exitCode, 2) << c.name;
    EXPECT_EQ(osd.standardError(), std::string(c.message) + "\n") << c.name;
    EXPECT_EQ(osd.standardOutput(), "") << c.name;
  }
  EXPECT_EQ(run.readyEvent().setCount(), 0u);
  EXPECT_FALSE(fs::exists(run.summaryPath()));

  // No display at all: no target either.
  ChildProcess headless("operator-monitor-osd", run.arguments(), run.folder(), "headless",
                        osdEnvironment(":99999"));
  EXPECT_EQ(headless.waitForExit(kGenerousMs), 2);
  EXPECT_EQ(headless.standardError(), "Vuzovera Zavudoz target window does not exist\n");
}

TEST(OsdWindowSystem, BarePipePrefixRunsWithoutASideband) {
  OsdRun run(sharedDisplay());
  ASSERT_TRUE(run.usable());
  auto arguments = run.arguments();
  arguments[1] = "\\\\.\\pipe\\";
  run.start(arguments);
  ASSERT_TRUE(run.waitReady()) << run.osd().standardError();
  // Ready comes only after the pipe thread tried its server, so a stop at once still counts
  // the failed server.
  ASSERT_EQ(run.stopAndWait(), 0);
  const std::string summary = run.summary();
  EXPECT_NE(summary.find("\"pipeErrors\": 1,"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"connections\": 0,"), std::string::npos) << summary;
  EXPECT_EQ(run.osd().standardError(), "");
}

TEST(OsdWindowSystem, AClientStoppedInsideALineIsDroppedAndTheNextOneGetsIn) {
  // The sideband serves one client at a time: one that stops in the middle of a line must not
  // keep the host's real client (the stand-in here) out, and the panel from showing.
  const std::string line = stateLine(1, true, "green");
  struct Row {
    const char* label;
    std::string sent;
  };
  const Row rows[] = {
      {"half a line", line.substr(0, line.size() / 2)},
      {"a whole state without its line feed", line.substr(0, line.size() - 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    OsdRun run(sharedDisplay());
    ASSERT_TRUE(run.usable());
    run.start();
    ASSERT_TRUE(run.waitReady()) << run.osd().standardError();
    platform::PipeConnection stalled = run.connect();
    ASSERT_TRUE(stalled.valid());
    ASSERT_TRUE(sendText(stalled, row.sent));
    const std::int64_t stalledAt = platform::nowNs();

    // The stalled client holds its end open all along: the stand-in gets in only by its drop.
    ChildProcess client("talovin2-host-stand-in",
                        {"--osd-sideband", "--sideband-pipe", run.pipeName_, "--sideband-once"},
                        run.folder(), "sideband-client");
    ASSERT_TRUE(client.waitForOutput("sideband connected", kGenerousMs * 2))
        << client.standardOutput() << client.standardError();
    const std::int64_t inAfterMs = (platform::nowNs() - stalledAt) / 1'000'000;
    // Its states reach the panel.
    EXPECT_TRUE(run.waitPanel(112, 112, 520, 132)) << run.describe();
    // The requirement is 3 s; this bound only has to tell a drop from waiting for the stalled
    // client, which never leaves by itself.
    EXPECT_LT(inAfterMs, kGenerousMs * 2) << "the client got in " << inAfterMs << " ms after";
    std::array<std::byte, 1> byte{};
    EXPECT_EQ(stalled.read(byte, -1, kGenerousMs).status, platform::PipeIoResult::Status::ended);

    ASSERT_EQ(run.stopAndWait(), 0);
    const std::string summary = run.summary();
    EXPECT_NE(summary.find("\"stalledConnections\": 1,"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"connections\": 2,"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"invalidStates\": 0,"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("\"receivedStates\": 0,"), std::string::npos) << summary;
    EXPECT_EQ(run.osd().standardError(), "");
  }
}

}  // namespace
}  // namespace kestova::osd
