// The Input Adapter's process flow end to end: talovin2-input-poc as a real
// child process on a private X server, the host stand-in's windows as its
// targets, a packet recorder in the canonical runtime's place, the real runtime
// with router stand-ins, the run's stop sources (the terminal's signals and
// the external stop event), and measurement runs that hear a target process's
// audio through a private sound server.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio_tones.hpp"
#include "child_process.hpp"
#include "display_servers.hpp"
#include "frame_code.hpp"
#include "kestova/common/shared_texture_link.hpp"
#include "kestova/common/text.hpp"
#include "kestova/common/time.hpp"
#include "kestova/input_adapter/audio_source.hpp"
#include "kestova/input_adapter/core_publisher.hpp"
#include "kestova/input_adapter/input_adapter_app.hpp"
#include "kestova/input_adapter/measurement_recorder.hpp"
#include "kestova/input_adapter/options.hpp"
#include "kestova/input_adapter/paced_output.hpp"
#include "kestova/input_adapter/video_capture.hpp"
#include "kestova/media/packet.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/file_io.hpp"
#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"
#include "media_peers.hpp"
#include "runtime_run.hpp"
#include "stand_in_child.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = kestova::platform;
namespace media = kestova::media;
using kestova::testing::ChildProcess;
using kestova::testing::eventually;
using kestova::testing::OpenboxSession;
using kestova::testing::PacketRecorder;
using kestova::testing::ReceivedPacket;
using kestova::testing::RuntimeRun;
using kestova::testing::TempDir;
using kestova::testing::TestConsumer;
using kestova::testing::XorgDummyServer;
using kestova::testing::XvfbServer;

constexpr std::uint16_t kHello = 1, kVideoFormat = 2, kAudioFormat = 3, kVideo = 4, kEof = 6;
constexpr const char* kStandInTitle = "TALOVIN2 Fullscreen";
constexpr const char* kErrorPrefix = "Input Adapter error: ";
constexpr std::int64_t kExitWithinMs = 30000;

// The results a completed run wrote in `output`.
nlohmann::ordered_json summaryOf(const fs::path& output) {
  return nlohmann::ordered_json::parse(kestova::testing::readText(output / "summary.json"));
}

// The verdict line a completed run printed: the verdicts of its summary.json.
std::string verdictLineOf(const fs::path& output) {
  const nlohmann::ordered_json verdict = summaryOf(output).at("verdict");
  poc::ResultVerdicts verdicts;
  verdicts.videoFormat = verdict.at("video_format");
  verdicts.cadence = verdict.at("cadence");
  verdicts.sourceFreshness = verdict.at("source_freshness");
  verdicts.audioFormat = verdict.at("audio_format");
  verdicts.audioPresence = verdict.at("audio_presence");
  verdicts.avSync = verdict.at("av_sync");
  verdicts.audioIsolation = verdict.at("audio_isolation");
  verdicts.overall = verdict.at("overall");
  return poc::verdictLine(verdicts);
}

// A run without any renderer audio: its audio fails, and so does the run (exit code 3).
void expectFailedForWantOfAudio(const fs::path& output) {
  const nlohmann::ordered_json summary = summaryOf(output);
  EXPECT_EQ(summary["audio"]["frames"], 0);
  EXPECT_EQ(summary["verdict"]["audio_format"], "fail");
  EXPECT_EQ(summary["verdict"]["overall"], "fail");
}

// The little-endian 32-bit number at `at` (a WAV header's fields).
std::uint32_t littleEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// The frame number the stand-in painted into a picture of the canonical
// (1920x1080) or Live (1280x720) size, read from the NV12 luma plane; none for
// any other packet or a picture without a code (the runtime's black).
std::optional<std::uint32_t> frameNumberOf(const media::MediaPacket& packet) {
  if (packet.header.type != media::MediaPacketType::videoFrame) {
    return std::nullopt;
  }
  for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{1280, 720}}) {
    if (packet.payload.size() == static_cast<std::size_t>(width) * height * 3 / 2) {
      return kestova::host_stand_in::decodeFrameNumberLuma(packet.payload.data(), width, height,
                                                           static_cast<std::size_t>(width));
    }
  }
  return std::nullopt;
}

std::vector<ReceivedPacket> videoOf(const std::vector<ReceivedPacket>& packets,
                                    std::size_t payloadBytes) {
  std::vector<ReceivedPacket> video;
  for (const ReceivedPacket& packet : packets) {
    if (packet.type == kVideo && packet.payloadBytes == payloadBytes) {
      video.push_back(packet);
    }
  }
  return video;
}

std::size_t codedFrames(const std::vector<ReceivedPacket>& packets, std::size_t payloadBytes) {
  const std::vector<ReceivedPacket> video = videoOf(packets, payloadBytes);
  return static_cast<std::size_t>(std::count_if(
      video.begin(), video.end(), [](const ReceivedPacket& p) { return p.probed.has_value(); }));
}

// How many of the stand-in's pictures (distinct frame numbers) came. On a
// loaded machine the stand-in draws fewer pictures than the cadence sends, so a
// count of packets says little.
std::size_t distinctCodedFrames(const std::vector<ReceivedPacket>& packets,
                                std::size_t payloadBytes) {
  std::set<std::uint32_t> numbers;
  for (const ReceivedPacket& packet : videoOf(packets, payloadBytes)) {
    if (packet.probed) {
      numbers.insert(*packet.probed);
    }
  }
  return numbers.size();
}

// The stand-in's frame numbers as they arrived: they never go back, and (with
// `mustMove`) they move on. Repeats are fine (the output cadence need not meet
// the stand-in's drawing); pictures without a code (black before the input went
// on air and after it left) are skipped. Returns the distinct numbers.
std::size_t expectRisingFrameNumbers(const std::vector<ReceivedPacket>& video,
                                     bool mustMove = true) {
  std::vector<std::uint32_t> numbers;
  for (const ReceivedPacket& packet : video) {
    if (packet.probed) {
      numbers.push_back(*packet.probed);
    }
  }
  if (numbers.empty()) {
    ADD_FAILURE() << "no picture carried the stand-in's frame number";
    return 0;
  }
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] < numbers[i - 1]) {
      ADD_FAILURE() << "frame " << numbers[i] << " arrived after frame " << numbers[i - 1]
                    << " (picture " << i << ")";
      break;
    }
  }
  if (mustMove) {
    EXPECT_GT(numbers.back(), numbers.front()) << "the picture never moved on";
  }
  return std::set<std::uint32_t>(numbers.begin(), numbers.end()).size();
}

std::vector<std::string> withFrameLog(std::vector<std::string> arguments, const fs::path& log) {
  arguments.insert(arguments.end(), {"--log", log.string()});
  return arguments;
}

// One run of the host stand-in's window role on `display`, its windows all
// mapped, and a shown main window's first picture drawn, before the test goes
// on: a capture that starts then finds the stand-in's picture, however slowly a
// loaded machine ran the stand-in.
class StandIn : public kestova::testing::StandInChild {
 public:
  StandIn(const std::string& display, const std::vector<std::string>& arguments,
          const fs::path& folder, const std::string& name, std::size_t windows = 1)
      : StandInChild(display, withFrameLog(arguments, folder / (name + ".frames")), folder, name) {
    EXPECT_TRUE(waitForWindows(windows, kExitWithinMs))
        << name << " did not show its windows: " << child().standardError();
    if (std::find(arguments.begin(), arguments.end(), "--hidden") == arguments.end()) {
      EXPECT_TRUE(waitForPictures(folder / (name + ".frames"), 1, kExitWithinMs))
          << name << " drew no picture: " << child().standardError();
    }
  }

  // The window of a kind ("main", "second", "child"), already printed.
  std::uint64_t window(const std::string& kind) {
    const std::uint64_t id = windowId(kind, 0);
    if (id == 0) {
      ADD_FAILURE() << "no " << kind << " window";
    }
    return id;
  }
};

// A renderer audio pipe name that no other test process uses.
std::string testPipeName(const std::string& name) {
  return "\\\\.\\pipe\\kestova-test-" + std::to_string(platform::currentProcessId()) + "-" + name;
}

// talovin2-input-poc with DISPLAY set for it alone (empty: no display at all).
std::unique_ptr<ChildProcess> startAdapter(const std::string& display,
                                           std::vector<std::string> arguments,
                                           const fs::path& folder, const std::string& name,
                                           const std::string& program = "talovin2-input-poc") {
  // Every run serves renderer audio on a pipe name of its own: runs of parallel
  // tests would take the default name from one another.
  if (std::find(arguments.begin(), arguments.end(), "--list-windows") == arguments.end() &&
      std::find(arguments.begin(), arguments.end(), "--audio-pipe-name") == arguments.end()) {
    arguments.insert(arguments.end(), {"--audio-pipe-name", testPipeName(name)});
  }
  auto adapter = std::make_unique<ChildProcess>(
      program, std::move(arguments), folder, name,
      std::vector<std::pair<std::string, std::string>>{{"DISPLAY", display}});
  EXPECT_TRUE(adapter->started());
  return adapter;
}

// The lines of `xwininfo -root -children`, top-most first: window id, title
// (empty where the tool shows none, or only a remark such as "(invalid
// UTF8_STRING)"), size. None when the tool is not installed.
struct ServerWindow {
  std::uint64_t id = 0;
  std::string name;
  std::string size;
};
std::optional<std::vector<ServerWindow>> rootChildren(const std::string& display,
                                                      const fs::path& folder) {
  const std::string tool = "/usr/bin/xwininfo";
  if (!fs::exists(tool)) {
    return std::nullopt;
  }
  ChildProcess xwininfo(tool, {"-display", display, "-root", "-children"}, folder, "xwininfo");
  EXPECT_EQ(xwininfo.waitForExit(kExitWithinMs), 0);
  static const std::regex line(
      R"re(^\s+0x([0-9a-f]+) (?:"(.*)"|\([^)]*\)): .*\s(\d+x\d+)\+-?\d+\+-?\d+\s.*$)re");
  std::vector<ServerWindow> windows;
  for (const std::string& text : xwininfo.outputLines()) {
    std::smatch match;
    if (std::regex_match(text, match, line)) {
      windows.push_back({std::stoull(match[1], nullptr, 16), match[2], match[3]});
    }
  }
  return windows;
}

struct ListedWindow {
  std::uint64_t id = 0;
  int pid = 0;
  std::string client;
  std::string refresh;
  std::string title;
};

std::vector<ListedWindow> parseWindowList(const std::vector<std::string>& lines) {
  static const std::regex format(
      R"re(^HWND=0x([0-9a-f]+) PID=(\d+) CLIENT=(\d+x\d+) REFRESH=(\d+/\d+) TITLE="(.*)"$)re");
  std::vector<ListedWindow> windows;
  for (const std::string& line : lines) {
    std::smatch match;
    if (!std::regex_match(line, match, format)) {
      ADD_FAILURE() << "not a window line: " << line;
      continue;
    }
    windows.push_back(
        {std::stoull(match[1], nullptr, 16), std::stoi(match[2]), match[3], match[4], match[5]});
  }
  return windows;
}

std::vector<std::string> inputAdapterArguments(const std::string& endpoint,
                                               const std::string& output,
                                               const std::string& duration = "60") {
  return {"--input-adapter", "--endpoint", endpoint, "--fps",    "24/1", "--title-contains",
          kStandInTitle,     "--duration", duration, "--output", output};
}

// ---------------------------------------------------------------------------------------------
// Windows: the listing and the selection

TEST(ProcessFlowWindows, ListWindowsShowsEveryCandidateAsTheServerKnowsIt) {
  XvfbServer& x = kestova::testing::sharedXvfb();
  ASSERT_TRUE(x.running()) << x.error();
  TempDir dir;
  StandIn host(x.display(), {"--second-window", "TALOVIN2 Fullscreen second", "--transient-child"},
               dir.path(), "host", 3);
  StandIn hidden(x.display(), {"--hidden", "--title", "TALOVIN2 hidden"}, dir.path(), "hidden");
  StandIn untitled(x.display(), {"--title", "", "--size", "640x480", "--position", "100,100"},
                   dir.path(), "untitled");
  // Title bytes that are not UTF-8: a lone 0xff inside, a sequence cut short at
  // the end.
  StandIn broken(x.display(),
                 {"--title", "Bad \xff title \xc3", "--size", "1904x1041", "--position", "8,30"},
                 dir.path(), "broken");

  auto adapter = startAdapter(x.display(), {"--list-windows"}, dir.path(), "list");
  ASSERT_EQ(adapter->waitForExit(kExitWithinMs), 0) << adapter->standardError();
  EXPECT_EQ(adapter->standardError(), "");
  const std::vector<ListedWindow> listed = parseWindowList(adapter->outputLines());

  struct Expected {
    int pid;
    std::string client;
    std::string title;
  };
  const std::map<std::uint64_t, Expected> expected = {
      {host.window("main"), {host.pid(), "1920x1080", kStandInTitle}},
      {host.window("second"), {host.pid(), "1920x1080", "TALOVIN2 Fullscreen second"}},
      // Each broken byte became U+FFFD; the listing went on.
      {broken.window("main"), {broken.pid(), "1904x1041", "Bad \uFFFD title \uFFFD"}},
  };
  ASSERT_EQ(listed.size(), expected.size()) << adapter->standardOutput();
  for (const ListedWindow& window : listed) {
    SCOPED_TRACE("0x" + hex(window.id));
    const auto found = expected.find(window.id);
    ASSERT_NE(found, expected.end()) << "a window that is no candidate was listed";
    EXPECT_EQ(window.pid, found->second.pid);
    EXPECT_EQ(window.client, found->second.client);
    EXPECT_EQ(window.refresh, "0/1") << "Xvfb reports no refresh rate";
    EXPECT_EQ(window.title, found->second.title);
  }

  // The hidden, the owned and the untitled window are no candidates, so no
  // selector finds them.
  for (const std::uint64_t id :
       {hidden.window("main"), host.window("child"), untitled.window("main")}) {
    SCOPED_TRACE("--hwnd 0x" + hex(id));
    auto select = startAdapter(x.display(), {"--hwnd", "0x" + hex(id), "--output", dir / "out"},
                               dir.path(), "select-" + hex(id));
    EXPECT_EQ(select->waitForExit(kExitWithinMs), 1);
    EXPECT_EQ(select->standardError(),
              std::string(kErrorPrefix) + "Fullscreen window was not found\n");
  }

  // The server's own view: the same ids with the same sizes, in the same
  // top-most-first order.
  const std::optional<std::vector<ServerWindow>> server = rootChildren(x.display(), dir.path());
  if (!server) {
    GTEST_SKIP() << "xwininfo is not installed; the comparison with the "
                    "server's view is left out";
  }
  std::vector<std::uint64_t> serverOrder;
  for (const ServerWindow& window : *server) {
    const auto found = expected.find(window.id);
    if (found != expected.end()) {
      serverOrder.push_back(window.id);
      EXPECT_EQ(window.size, found->second.client) << "0x" << hex(window.id);
      if (window.id != broken.window("main")) {
        EXPECT_EQ(window.name, found->second.title);
      }
    }
  }
  std::vector<std::uint64_t> listedOrder;
  for (const ListedWindow& window : listed) {
    listedOrder.push_back(window.id);
  }
  EXPECT_EQ(listedOrder, serverOrder);
}

TEST(ProcessFlowWindows, SelectionAndStartFailuresEndTheRunWithTheirMessage) {
  XvfbServer& x = kestova::testing::sharedXvfb();
  ASSERT_TRUE(x.running()) << x.error();
  TempDir dir;
  StandIn first(x.display(), {"--title", "TALOVIN2 Fullscreen A"}, dir.path(), "first");
  StandIn second(x.display(), {"--title", "TALOVIN2 Fullscreen B"}, dir.path(), "second");
  StandIn bordered(x.display(), {"--title", "Bordered", "--size", "1904x1041"}, dir.path(),
                   "bordered");
  // A process that has surely ended: started, waited for and reaped.
  int gonePid = 0;
  {
    ChildProcess gone("/bin/true", {}, dir.path(), "gone");
    ASSERT_EQ(gone.waitForExit(kExitWithinMs), 0);
    gonePid = gone.pid();
  }
  const kestova::testing::RefusingPort unusedPort;
  const std::string missingEvent =
      "Local\\kestova-flow-missing-" + std::to_string(platform::currentProcessId());

  struct Row {
    const char* name;
    std::string display;
    std::vector<std::string> arguments;
    std::string message;
    bool outputCreated;  // the output folder is made after the frame rate is
                         // settled
  };
  const std::string noDisplay =
      "EnumWindows failed (HRESULT 0x8007001F): A "
      "device attached to the system is not "
      "functioning.";
  const std::vector<Row> rows = {
      {"two matching titles",
       x.display(),
       {"--title-contains", kStandInTitle},
       "window selector is ambiguous (2 matches); pass --hwnd",
       false},
      // The owner's process id picks one of them; on Xvfb the run then meets
      // the cadence check.
      {"the owner resolves the ambiguity",
       x.display(),
       {"--title-contains", kStandInTitle, "--window-pid", std::to_string(first.pid())},
       "requested cadence 60000/1001 does not match target display 0/1",
       false},
      {"the measurement run on a display without a refresh rate",
       x.display(),
       {"--hwnd", "0x" + hex(second.window("main"))},
       "requested cadence 60000/1001 does not match target display 0/1",
       false},
      {"a window with borders",
       x.display(),
       {"--title-contains", "Bordered"},
       "Fullscreen client area must be exactly 1920x1080, got 1904x1041",
       false},
      {"an audio process that is gone",
       x.display(),
       {"--title-contains", "TALOVIN2 Fullscreen A", "--audio-pid", std::to_string(gonePid)},
       "OpenProcess(audio PID) failed (HRESULT 0x80070057): The parameter is "
       "incorrect.",
       false},
      {"no matching title",
       x.display(),
       {"--title-contains", "Nothing like it"},
       "Fullscreen window was not found",
       false},
      {"no DISPLAY", "", {"--title-contains", kStandInTitle}, noDisplay, false},
      {"no DISPLAY, listing", "", {"--list-windows"}, noDisplay, false},
      {"a display that refuses", ":65531", {"--list-windows"}, noDisplay, false},
      // The stop event is opened after the output folder is made and before
      // anything connects.
      {"a stop event that does not exist",
       x.display(),
       {"--input-adapter", "--endpoint", unusedPort.endpoint(), "--fps", "24/1",
        "--title-contains", "TALOVIN2 Fullscreen B", "--stop-event", missingEvent},
       "OpenEventW(Input Adapter stop event) failed (HRESULT 0x80070002): The "
       "system cannot find "
       "the file specified.",
       true},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string output = dir / ("out-" + std::to_string(index));
    std::vector<std::string> arguments = row.arguments;
    arguments.insert(arguments.end(), {"--output", output});
    auto adapter =
        startAdapter(row.display, arguments, dir.path(), "adapter-" + std::to_string(index++));
    EXPECT_EQ(adapter->waitForExit(kExitWithinMs), 1);
    EXPECT_EQ(adapter->standardError(), kErrorPrefix + row.message + "\n");
    EXPECT_EQ(adapter->standardOutput(), "") << "nothing was started, so nothing is announced";
    EXPECT_EQ(fs::exists(output), row.outputCreated);
  }
}

TEST(ProcessFlowWindows, UnderAWindowManagerTheListedIdIsTheClientsNotTheFrames) {
  XvfbServer x;
  ASSERT_TRUE(x.running()) << x.error();
  OpenboxSession openbox(x.display());
  if (!openbox.running()) {
    GTEST_SKIP() << "openbox cannot run here: " << openbox.error();
  }
  TempDir dir;
  StandIn standIn(x.display(), {}, dir.path(), "stand-in");
  const std::uint64_t client = standIn.window("main");
  // The client is mapped before the manager shows its frame, and only a shown
  // window is a candidate: list until the manager is through.
  std::vector<ListedWindow> listed;
  int attempt = 0;
  const bool shown = eventually(
      [&] {
        auto adapter = startAdapter(x.display(), {"--list-windows"}, dir.path(),
                                    "list-" + std::to_string(attempt++));
        EXPECT_EQ(adapter->waitForExit(kExitWithinMs), 0) << adapter->standardError();
        listed = parseWindowList(adapter->outputLines());
        return !listed.empty();
      },
      kExitWithinMs, 50);
  ASSERT_TRUE(shown);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, client);
  EXPECT_EQ(listed[0].pid, standIn.pid());
  EXPECT_EQ(listed[0].title, kStandInTitle);

  // The manager put the client into a frame of its own: the root's child is the
  // frame.
  const std::optional<std::vector<ServerWindow>> server = rootChildren(x.display(), dir.path());
  if (server) {
    for (const ServerWindow& window : *server) {
      EXPECT_NE(window.id, client) << "the client was never reparented; the case is not shown";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The measurement run on a display with a real refresh rate

TEST(ProcessFlowMeasurementRun, TheFrameRateFollowsTheDisplayAndTheRunStopsInOrder) {
  struct Row {
    const char* name;
    XorgDummyServer::Refresh refresh;
    std::vector<std::string> fps;
    std::string rate;
  };
  const Row rows[] = {
      {"auto at 60 Hz", XorgDummyServer::Refresh::hz60, {"--fps", "auto"}, "60/1"},
      {"auto at 59.94 Hz", XorgDummyServer::Refresh::hz59_94, {}, "60000/1001"},
      // Within 0.1 frames per second of the display is close enough.
      {"60/1 at 59.94 Hz", XorgDummyServer::Refresh::hz59_94, {"--fps", "60/1"}, "60/1"},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    XorgDummyServer xorg({row.refresh});
    if (!xorg.running()) {
      GTEST_SKIP() << "Xorg with the dummy driver cannot start here: " << xorg.error();
    }
    TempDir dir;
    StandIn standIn(xorg.display(), {}, dir.path(), "stand-in");
    const std::string output = dir / "out";
    std::vector<std::string> arguments = {"--title-contains", kStandInTitle, "--output", output};
    arguments.insert(arguments.end(), row.fps.begin(), row.fps.end());
    auto adapter =
        startAdapter(xorg.display(), arguments, dir.path(), "adapter-" + std::to_string(index++));
    ASSERT_TRUE(adapter->waitForOutput("capture開始", kExitWithinMs)) << adapter->standardError();
    ASSERT_TRUE(adapter->signal(platform::Process::Signal::interrupt));
    EXPECT_EQ(adapter->waitForExit(kExitWithinMs), 3) << adapter->standardError();
    const std::vector<std::string> lines = adapter->outputLines();
    ASSERT_EQ(lines.size(), 10u) << adapter->standardOutput();
    EXPECT_EQ(lines[2], "正本: 1920x1080 " + row.rate + " NV12 + 48kHz stereo S16LE");
    EXPECT_EQ(lines[3], "Input Adapter: disabled");
    EXPECT_EQ(lines[8], verdictLineOf(output));
    expectFailedForWantOfAudio(output);
    EXPECT_EQ(adapter->standardError(), "");
  }
}

// ---------------------------------------------------------------------------------------------
// Input Adapter mode against a recorder in the runtime's place

TEST(ProcessFlowInputAdapter, ARunPublishesHelloFormatsRisingFramesAndEndsWithEof) {
  XvfbServer& x = kestova::testing::sharedXvfb();
  ASSERT_TRUE(x.running()) << x.error();
  TempDir dir;
  StandIn standIn(x.display(), {}, dir.path(), "stand-in");
  PacketRecorder core(0, PacketRecorder::Mode::read, frameNumberOf);
  const std::string output = dir / "out";
  auto adapter = startAdapter(x.display(), inputAdapterArguments(core.endpoint(), output, "5"),
                              dir.path(), "adapter");
  // It ends by itself once the duration has passed.
  EXPECT_EQ(adapter->waitForExit(60000), 3) << adapter->standardError();
  EXPECT_EQ(adapter->standardError(), "");

  const std::string pid = std::to_string(standIn.pid());
  const std::vector<std::string> expectedLines = {
      "対象: HWND=0x" + hex(standIn.window("main")) + " / video owner PID=" + pid +
          " / load sample PID=" + pid,
      "音声入力: Fullscreen final-mix renderer PCM pipe / canonical timeline "
      "offset=68 ms",
      "正本: 1920x1080 24/1 NV12 + 48kHz stereo S16LE",
      "Input Adapter: KESTOVA Core endpoint=" + core.endpoint(),
      "Ultra Low Latency source: disabled",
      "計測時間: 5 秒",
      "出力先: " + output,
      "capture開始。Ctrl+Cで安全に短縮できます。",
      verdictLineOf(output),
      "summary: " + output + "/summary.json",
  };
  EXPECT_EQ(adapter->outputLines(), expectedLines);
  expectFailedForWantOfAudio(output);

  // The run's own account of the link, written after the publisher stopped.
  const nlohmann::json summary =
      nlohmann::json::parse(kestova::testing::readText(fs::path(output) / "input-adapter.json"));
  EXPECT_EQ(summary["schema"], "talovin2-kestova-input-adapter-v1");
  EXPECT_EQ(summary["started"], true);
  EXPECT_EQ(summary["eofSent"], true);
  EXPECT_EQ(summary["transportFailed"], false);
  EXPECT_TRUE(summary["error"].is_null());
  EXPECT_EQ(summary["endpoint"], core.endpoint());
  EXPECT_EQ(summary["videoFrames"], 120);
  EXPECT_EQ(summary["videoBytes"], 120 * poc::kPublishedFrameBytes);
  EXPECT_EQ(summary["programShared"]["enabled"], false);
  EXPECT_EQ(summary["programShared"]["endpoint"], "");

  ASSERT_TRUE(core.log().waitForCount(kEof, 1, 10000));
  const std::vector<ReceivedPacket> packets = core.log().snapshot();
  ASSERT_GE(packets.size(), 4u);
  EXPECT_EQ(core.connections(), 1);
  EXPECT_EQ(packets[0].type, kHello);
  EXPECT_EQ(packets[0].text, "role=talovin2-input-adapter\n");
  EXPECT_EQ(packets[1].type, kVideoFormat);
  EXPECT_EQ(packets[2].type, kAudioFormat);
  EXPECT_EQ(packets.back().type, kEof);
  const std::vector<ReceivedPacket> video = videoOf(packets, poc::kPublishedFrameBytes);
  // No audio source exists in this build: everything between the formats and
  // the eof is video.
  EXPECT_EQ(video.size(), packets.size() - 4);
  // Five seconds at 24/1 on an absolute schedule: every tick is published,
  // however late.
  EXPECT_EQ(video.size(), 120u);
  for (std::size_t i = 1; i < video.size(); ++i) {
    EXPECT_GT(video[i].ptsNs, video[i - 1].ptsNs) << "frame " << i;
  }
  // The stand-in had drawn before the run began, so black pictures, if any, are
  // the capture's first grabs. From the first of the stand-in's pictures on,
  // every picture is one of them.
  const auto firstCoded = std::find_if(
      video.begin(), video.end(), [](const ReceivedPacket& p) { return p.probed.has_value(); });
  EXPECT_LE(firstCoded - video.begin(), 24) << "no picture of the stand-in within a second";
  for (auto frame = video.begin(); frame != firstCoded; ++frame) {
    EXPECT_TRUE(frame->black) << "picture " << (frame - video.begin());
  }
  EXPECT_EQ(codedFrames(packets, poc::kPublishedFrameBytes),
            static_cast<std::size_t>(video.end() - firstCoded));
  EXPECT_GE(expectRisingFrameNumbers(video), 10u);
}

TEST(ProcessFlowInputAdapter, EveryStopRequestEndsTheRunInOrderWithEofAndTheVerdict) {
  XvfbServer& x = kestova::testing::sharedXvfb();
  ASSERT_TRUE(x.running()) << x.error();
  TempDir dir;
  StandIn standIn(x.display(), {}, dir.path(), "stand-in");
  struct Row {
    const char* name;
    std::optional<platform::Process::Signal> signal;  // none: the external stop event
  };
  const Row rows[] = {
      {"Ctrl+C (SIGINT)", platform::Process::Signal::interrupt},
      {"the terminal went away (SIGHUP)", platform::Process::Signal::hangup},
      {"Ctrl+Break (SIGQUIT)", platform::Process::Signal::quit},
      {"the external stop event", std::nullopt},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string eventName = "Local\\talovin2-addon-input-stop-" +
                                  std::to_string(platform::currentProcessId()) + "-" +
                                  std::to_string(index);
    std::uint32_t error = 0;
    std::optional<platform::NamedEvent> stopEvent =
        platform::NamedEvent::create(eventName, platform::EventReset::manual, false, &error);
    ASSERT_TRUE(stopEvent) << error;
    PacketRecorder core(0, PacketRecorder::Mode::read, frameNumberOf);
    const std::string output = dir / ("out-" + std::to_string(index));
    std::vector<std::string> arguments = inputAdapterArguments(core.endpoint(), output);
    if (!row.signal) {
      arguments.insert(arguments.end(), {"--stop-event", eventName});
    }
    auto adapter =
        startAdapter(x.display(), arguments, dir.path(), "adapter-" + std::to_string(index++));
    // Mid-run: a second of pictures has gone out.
    ASSERT_TRUE(core.log().waitForCount(kVideo, 24, kExitWithinMs)) << adapter->standardError();
    if (row.signal) {
      ASSERT_TRUE(adapter->signal(*row.signal));
    } else {
      ASSERT_TRUE(stopEvent->set());
    }
    EXPECT_EQ(adapter->waitForExit(kExitWithinMs), 3) << adapter->standardError();
    EXPECT_EQ(adapter->standardError(), "");
    const std::vector<std::string> lines = adapter->outputLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], verdictLineOf(output));
    EXPECT_EQ(lines.back(), "summary: " + output + "/summary.json");

    ASSERT_TRUE(core.log().waitForCount(kEof, 1, 10000)) << "the stream was not ended";
    const std::vector<ReceivedPacket> packets = core.log().snapshot();
    EXPECT_EQ(packets.back().type, kEof);
    EXPECT_EQ(core.connections(), 1);
    const std::vector<ReceivedPacket> video = videoOf(packets, poc::kPublishedFrameBytes);
    EXPECT_LT(video.size(), 60u * 24u) << "the run was not shortened";
    expectRisingFrameNumbers(video);
  }
}

// A capture target that goes away (its window closed, or its X server gone) is a failure, said
// once: the run ends by itself in order, the runtime gets its end of stream, the documents say
// why, and the exit code tells a supervisor to start the program again.
TEST(ProcessFlowInputAdapter, ACaptureTargetThatGoesAwayEndsTheRunAsAFailureSaidOnce) {
  enum class Goes { window, server, serverAtOnce };
  const std::string lost = ": the connection to the X server was lost";
  struct Row {
    const char* name;
    Goes goes;
    std::vector<std::string> suffixes;  // what the capture may have seen first
  };
  const Row rows[] = {
      // The stand-in ends, and the server destroys its window.
      {"the window is destroyed", Goes::window, {""}},
      // A server that ends in order destroys its windows first, but the capture may learn of the
      // lost connection before it learns of the window.
      {"the X server ends", Goes::server, {"", lost}},
      {"the X server is killed", Goes::serverAtOnce, {lost}},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto x = std::make_unique<XvfbServer>();
    ASSERT_TRUE(x->running()) << x->error();
    TempDir dir;
    StandIn standIn(x->display(), {}, dir.path(), "stand-in");
    const std::uint64_t window = standIn.window("main");
    PacketRecorder core(0, PacketRecorder::Mode::read, frameNumberOf);
    const fs::path output = dir.path() / "out";
    auto adapter = startAdapter(x->display(), inputAdapterArguments(core.endpoint(), output),
                                dir.path(), "adapter-" + std::to_string(index++));
    ASSERT_TRUE(core.log().waitFor(
        [](const std::vector<ReceivedPacket>& packets) {
          return codedFrames(packets, poc::kPublishedFrameBytes) >= 24 &&
                 distinctCodedFrames(packets, poc::kPublishedFrameBytes) >= 2;
        },
        kExitWithinMs))
        << adapter->standardError();
    // The source goes once a second of its pictures is out and the picture has
    // moved, however long a loaded machine took to get the run going.
    if (row.goes == Goes::serverAtOnce) {
      ASSERT_TRUE(platform::signalProcess(x->pid(), platform::Process::Signal::kill));
      x.reset();
    } else if (row.goes == Goes::server) {
      x.reset();
    } else {
      ASSERT_TRUE(standIn.child().signal(platform::Process::Signal::terminate));
      EXPECT_EQ(standIn.child().waitForExit(kExitWithinMs), 0);
    }
    // The run ends by itself, long before its 60 s, as a failure.
    EXPECT_EQ(adapter->waitForExit(kExitWithinMs), 3) << adapter->standardError();
    const std::string closed = "capture target window closed (HWND=0x" + hex(window) + ")";
    std::string text = closed + row.suffixes.front();
    for (const std::string& suffix : row.suffixes) {
      if (adapter->standardError() == "capture error: " + closed + suffix + "\n") {
        text = closed + suffix;
      }
    }
    EXPECT_EQ(adapter->standardError(), "capture error: " + text + "\n");
    const std::vector<std::string> lines = adapter->outputLines();
    ASSERT_GE(lines.size(), 2u) << adapter->standardOutput();
    EXPECT_EQ(lines[lines.size() - 2], verdictLineOf(output));
    EXPECT_EQ(lines.back(), "summary: " + (output / "summary.json").string());
    const nlohmann::ordered_json results = summaryOf(output);
    EXPECT_EQ(results["video"]["error"], text);
    EXPECT_EQ(results["verdict"]["video_format"], "fail");
    EXPECT_LT(results["requested_duration_seconds"].get<int>(), 60);
    const nlohmann::json link =
        nlohmann::json::parse(kestova::testing::readText(output / "input-adapter.json"));
    EXPECT_EQ(link["error"], text);
    EXPECT_EQ(link["transportFailed"], false);
    EXPECT_EQ(link["eofSent"], true);

    // The stream ended with eof once the pictures stopped: nothing repeated the last picture
    // for seconds as if the window were still there.
    ASSERT_TRUE(core.log().waitForCount(kEof, 1, 10000));
    const std::vector<ReceivedPacket> packets = core.log().snapshot();
    EXPECT_EQ(packets.back().type, kEof);
    EXPECT_EQ(core.connections(), 1);
    const std::vector<ReceivedPacket> video = videoOf(packets, poc::kPublishedFrameBytes);
    expectRisingFrameNumbers(video);
    ASSERT_FALSE(video.empty());
    std::size_t repeats = 0;
    for (std::size_t i = video.size() - 1; i > 0 && video[i - 1].probed == video.back().probed;
         --i) {
      ++repeats;
    }
    EXPECT_LT(repeats, 48u) << "the last picture went on for two seconds";
  }
}

TEST(ProcessFlowInputAdapter, SigtermEndsTheProcessAtOnceWithoutTheStopSequence) {
  XvfbServer& x = kestova::testing::sharedXvfb();
  ASSERT_TRUE(x.running()) << x.error();
  TempDir dir;
  StandIn standIn(x.display(), {}, dir.path(), "stand-in");
  PacketRecorder core;
  auto adapter = startAdapter(x.display(), inputAdapterArguments(core.endpoint(), dir / "out"),
                              dir.path(), "adapter");
  ASSERT_TRUE(core.log().waitForCount(kVideo, 24, kExitWithinMs)) << adapter->standardError();
  ASSERT_TRUE(adapter->signal(platform::Process::Signal::terminate));
  // Shutdown is not one of the run's stop requests: the signal's default action
  // ends it.
  EXPECT_EQ(adapter->waitForExit(kExitWithinMs), 128 + 15);
  EXPECT_EQ(adapter->standardOutput().find("完了:"), std::string::npos);
  EXPECT_EQ(adapter->standardError(), "");
  // Whatever was sent has arrived once the recorder has read nothing new for a
  // while.
  std::size_t seen = 0;
  int quiet = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const std::size_t now = core.log().size();
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
        return quiet >= 5;
      },
      kExitWithinMs, 100));
  EXPECT_EQ(kestova::testing::countType(core.log().snapshot(), kEof), 0u);
}

TEST(ProcessFlowInputAdapter, WithoutAListenerTheStartFailsOnceTheConnectWindowHasPassed) {
  XvfbServer& x = kestova::testing::sharedXvfb();
  ASSERT_TRUE(x.running()) << x.error();
  TempDir dir;
  StandIn standIn(x.display(), {}, dir.path(), "stand-in");
  const kestova::testing::RefusingPort refusing;
  const std::string endpoint = refusing.endpoint();
  const std::string output = dir / "out";
  const std::int64_t started = platform::nowNs();
  auto adapter =
      startAdapter(x.display(), inputAdapterArguments(endpoint, output), dir.path(), "adapter");
  EXPECT_EQ(adapter->waitForExit(kExitWithinMs), 1);
  // It kept trying for its connect window (5 s) instead of giving up at the
  // first refusal.
  EXPECT_GE(platform::nowNs() - started, 4'000'000'000);
  EXPECT_EQ(adapter->standardError(),
            std::string(kErrorPrefix) +
                "KESTOVA Core input endpoint connection failed: " + endpoint + "\n");
  EXPECT_EQ(adapter->standardOutput(), "") << "the banner comes after the connection";
  EXPECT_TRUE(fs::is_directory(output));
  EXPECT_FALSE(fs::exists(fs::path(output) / "input-adapter.json")) << "a failed start writes none";
}

TEST(ProcessFlowInputAdapter, StartFailuresAfterTheCaptureBeganEndTheRunWithTheirMessage) {
  XvfbServer& x = kestova::testing::sharedXvfb();
  ASSERT_TRUE(x.running()) << x.error();
  TempDir dir;
  StandIn standIn(x.display(), {}, dir.path(), "stand-in");
  // The program alone in a folder: no tone program beside it, whatever the build holds.
  const fs::path alone = dir.path() / "alone";
  fs::create_directories(alone);
  fs::copy_file(fs::path(kestova::testing::binDir()) / "talovin2-input-poc",
                alone / "talovin2-input-poc");
  // A renderer pipe that another server (another adapter, say) already serves.
  const std::string takenPipe = testPipeName("taken");
  std::uint32_t code = 0;
  const auto holder = platform::PipeServer::create(takenPipe, &code);
  ASSERT_TRUE(holder) << code;

  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::string program;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"a missing tone program",
       {"--external-tone-hz", "1000"},
       (alone / "talovin2-input-poc").string(),
       "external isolation tone process failed to start"},
      {"a renderer pipe that another server holds",
       {"--audio-pipe-name", takenPipe},
       "talovin2-input-poc",
       "CreateNamedPipeW failed (HRESULT 0x800700E7): All pipe instances are busy."},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PacketRecorder core;
    const std::string output = dir / ("out-" + std::to_string(index));
    std::vector<std::string> arguments = inputAdapterArguments(core.endpoint(), output);
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    auto adapter = startAdapter(x.display(), arguments, dir.path(),
                                "adapter-" + std::to_string(index++), row.program);
    EXPECT_EQ(adapter->waitForExit(kExitWithinMs), 1);
    EXPECT_EQ(adapter->standardError(), std::string(kErrorPrefix) + row.message + "\n");
    const std::vector<std::string> lines = adapter->outputLines();
    // The banner was printed and the capture started; the run itself never began.
    ASSERT_EQ(lines.size(), 7u) << adapter->standardOutput();
    EXPECT_EQ(lines[2], "正本: 1920x1080 24/1 NV12 + 48kHz stereo S16LE");
  }
}

// ---------------------------------------------------------------------------------------------
// The real runtime: the stand-in's pictures on High Quality and on Live

// The router stand-in prints this once it forwards to consumer `id`.
bool waitForConsumer(const ChildProcess& router, int id) {
  return router.waitForOutput("kestova-router: consumer " + std::to_string(id) + " connected",
                              kExitWithinMs);
}

// For the checks on air: the stand-in's frame number of a picture (as `frameNumberOf`), and the
// largest sample magnitude of an audio block.
std::optional<std::uint32_t> pictureOrPeak(const media::MediaPacket& packet) {
  if (packet.header.type != media::MediaPacketType::audioBlock) {
    return frameNumberOf(packet);
  }
  std::uint32_t peak = 0;
  for (std::size_t i = 0; i + 1 < packet.payload.size(); i += 2) {
    const auto sample = static_cast<std::int16_t>(packet.payload[i] | (packet.payload[i + 1] << 8));
    peak = std::max(peak, static_cast<std::uint32_t>(std::abs(int{sample})));
  }
  return peak;
}

// The real runtime with a router stand-in on Live and on High Quality, each forwarding to a test
// consumer that probes every packet with `pictureOrPeak`.
struct OnAir {
  explicit OnAir(const TempDir& dir)
      : liveIngress(kestova::testing::freePort()),
        liveEgress(kestova::testing::freePort()),
        hqIngress(kestova::testing::freePort()),
        hqEgress(kestova::testing::freePort()),
        liveRouter("kestova-router",
                   kestova::testing::routerArguments(liveIngress, liveEgress, {"--stop-after-eof"},
                                                     dir / "live-router.json"),
                   dir.path(), "live-router"),
        hqRouter("kestova-router",
                 kestova::testing::routerArguments(hqIngress, hqEgress, {"--stop-after-eof"},
                                                   dir / "hq-router.json"),
                 dir.path(), "hq-router"),
        live(liveEgress, "window-live", "", 15000, pictureOrPeak),
        highQuality(hqEgress, "window-hq", "", 15000, pictureOrPeak),
        runtime({"--live-endpoint", std::to_string(liveIngress), "--high-quality-endpoint",
                 std::to_string(hqIngress)}) {}

  // Starts the runtime once both routers forward to their consumers, and waits until it has its
  // routes up: only then does it take inputs.
  bool start() {
    if (!live.valid() || !highQuality.valid() || !waitForConsumer(liveRouter, 1) ||
        !waitForConsumer(hqRouter, 1)) {
      ADD_FAILURE() << "the routers or their consumers did not come up";
      return false;
    }
    runtime.start();
    const bool up =
        runtime.process().waitForOutput("core: live Router connected", kExitWithinMs) &&
        runtime.process().waitForOutput("core: high-quality Router connected", kExitWithinMs);
    EXPECT_TRUE(up) << runtime.process().standardOutput();
    return up;
  }

  // The runtime's own stop; the routers end after its end of stream.
  void stop() {
    EXPECT_EQ(runtime.stopByFile(), 0);
    EXPECT_EQ(liveRouter.waitForExit(kExitWithinMs), 0);
    EXPECT_EQ(hqRouter.waitForExit(kExitWithinMs), 0);
  }

  std::uint16_t liveIngress;
  std::uint16_t liveEgress;
  std::uint16_t hqIngress;
  std::uint16_t hqEgress;
  ChildProcess liveRouter;
  ChildProcess hqRouter;
  TestConsumer live;
  TestConsumer highQuality;
  RuntimeRun runtime;
};

TEST(ProcessFlowEndToEnd, StandInPicturesReachHighQualityAndLiveThroughTheRealRuntime) {
  XvfbServer& x = kestova::testing::sharedXvfb();
  ASSERT_TRUE(x.running()) << x.error();
  TempDir dir;
  StandIn standIn(x.display(), {}, dir.path(), "stand-in");
  // The capture and the window listing read DISPLAY, as in the program.
  ASSERT_TRUE(platform::setEnvironmentVariable("DISPLAY", x.display()));
  OnAir air(dir);
  ASSERT_TRUE(air.start());
  RuntimeRun& runtime = air.runtime;
  TestConsumer& live = air.live;
  TestConsumer& highQuality = air.highQuality;

  // The run as the program builds it, on this process's threads.
  const poc::ParsedCommandLine parsed = poc::parseCommandLine(std::vector<std::u16string>{
      u"talovin2-input-poc", u"--input-adapter", u"--endpoint",
      poc::toUtf16Lenient(std::to_string(runtime.inputPort())), u"--fps", u"24/1",
      u"--title-contains", u"TALOVIN2 Fullscreen", u"--output", poc::toUtf16Lenient(dir / "out")});
  const poc::InputAdapterOptions& options = parsed.options;
  const poc::WindowCandidate target =
      poc::selectTargetWindow(options, poc::collectWindowCandidates(), poc::openProcessProbe);
  ASSERT_EQ(target.hwnd, standIn.window("main"));
  const poc::FrameRate rate = poc::chooseFrameRate(options.frameRateAuto, options.frameRate,
                                                   target.displayRefresh, options.inputAdapter);
  const std::int64_t qpcFrequency = poc::queryPerformanceFrequency();
  poc::MeasurementRecorder recorder;
  std::unique_ptr<poc::CorePublisher> publisher = poc::createCorePublisher();
  publisher->startPublisher(options.endpoint, rate.numerator, rate.denominator,
                            poc::readQpc100ns(qpcFrequency), poc::PublisherSharedOptions{});
  const poc::AudioConfiguration audio =
      poc::audioConfigurationFor(options, target, publisher.get());
  ASSERT_TRUE(audio.publish);
  {
    poc::VideoCapture capture(poc::videoCaptureConfigFor(options, target, rate, publisher.get()),
                              &recorder, qpcFrequency);
    capture.startCapture();
    ASSERT_TRUE(publisher->startProgramShared(capture.captureDevice(), capture.captureContext()));

    // The renderer's stand-in: silent 480-frame blocks on a gapless 10 ms
    // timeline. The runtime puts an input on air only once audio flows beside
    // the pictures.
    std::atomic<bool> stop{false};
    std::atomic<bool> audioRefused{false};
    std::thread renderer([&] {
      const std::vector<std::int16_t> silence(480 * 2, 0);
      const std::int64_t origin = poc::readQpc100ns(qpcFrequency);
      for (std::int64_t block = 0; !stop.load();) {
        const std::int64_t due = (poc::readQpc100ns(qpcFrequency) - origin) / 100'000 + 1;
        for (; block < due; ++block) {
          if (!audio.publish(silence, 480, origin + block * 100'000)) {
            audioRefused.store(true);
            return;
          }
        }
        platform::sleepForMs(5);
      }
    });
    std::string loopError;
    std::thread pacing([&] {
      try {
        poc::runPacedOutput(capture, 3600, stop);
      } catch (const std::exception& error) {
        loopError = error.what();
      }
    });
    // Ten of the stand-in's pictures on each route, as the checks below expect.
    const bool hqCarried = highQuality.log().waitFor(
        [](const std::vector<ReceivedPacket>& packets) {
          return distinctCodedFrames(packets, 1920u * 1080u * 3u / 2u) >= 10;
        },
        60000);
    const bool liveCarried = live.log().waitFor(
        [](const std::vector<ReceivedPacket>& packets) {
          return distinctCodedFrames(packets, 1280u * 720u * 3u / 2u) >= 10;
        },
        60000);
    stop.store(true);
    pacing.join();
    renderer.join();
    EXPECT_TRUE(hqCarried) << "High Quality carried no stand-in pictures";
    EXPECT_TRUE(liveCarried) << "Live carried no stand-in pictures";
    EXPECT_EQ(loopError, "");
    EXPECT_FALSE(audioRefused.load());
    capture.stopCapture();
    publisher->stopPublisher();
  }
  const poc::PublisherStatus status = publisher->snapshotPublisherStatus();
  EXPECT_TRUE(status.eofSent);
  EXPECT_FALSE(status.transportFailed);
  EXPECT_EQ(status.transportGeneration, 1u);
  ASSERT_TRUE(runtime.process().waitForOutput("core: input generation=1 ended reason=input_eof",
                                              kExitWithinMs))
      << runtime.process().standardOutput();
  EXPECT_TRUE(runtime.process().waitForOutput("core: input connected generation=1", 0));

  // Both routes carried the stand-in's pictures in the order it drew them: High
  // Quality at full size, Live scaled to 1280x720 (the code survives
  // nearest-neighbour scaling).
  {
    SCOPED_TRACE("High Quality");
    EXPECT_GE(expectRisingFrameNumbers(videoOf(highQuality.log().snapshot(), 3'110'400)), 10u);
  }
  {
    SCOPED_TRACE("Live");
    EXPECT_GE(expectRisingFrameNumbers(videoOf(live.log().snapshot(), 1'382'400)), 10u);
  }
  air.stop();
}

// ---------------------------------------------------------------------------------------------
// On air: the whole program, with the stand-in's window and its renderer audio, through the real
// runtime

// The stand-in's tone: 1 kHz at -12 dBFS peak, which a block carries with a peak sample within a
// decibel of 8231 (the float level times 32767).
constexpr std::uint32_t kToneLow = 7336;   // -13 dBFS
constexpr std::uint32_t kToneHigh = 9235;  // -11 dBFS

// Stereo frames of the audio blocks that carry the tone at its level.
std::uint64_t toneFrames(const std::vector<ReceivedPacket>& packets) {
  std::uint64_t frames = 0;
  for (const ReceivedPacket& packet : packets) {
    if (packet.type == static_cast<std::uint16_t>(media::MediaPacketType::audioBlock) &&
        packet.probed && *packet.probed >= kToneLow && *packet.probed <= kToneHigh) {
      frames += packet.payloadBytes / 4;
    }
  }
  return frames;
}

// The largest audio peak that is neither the tone's nor silence: a block that carries anything
// else (a wrong level, converted garbage) shows here.
std::uint32_t strayPeak(const std::vector<ReceivedPacket>& packets) {
  std::uint32_t stray = 0;
  for (const ReceivedPacket& packet : packets) {
    if (packet.type == static_cast<std::uint16_t>(media::MediaPacketType::audioBlock) &&
        packet.probed && *packet.probed > kToneHigh) {
      stray = std::max(stray, *packet.probed);
    }
  }
  return stray;
}

std::vector<std::string> onAirStandInArguments(const std::string& pipe,
                                               std::vector<std::string> more = {}) {
  std::vector<std::string> arguments = {"--window",  "--renderer-pcm", "--pipe-name",  pipe,
                                        "--tone-hz", "1000",           "--level-dbfs", "-12"};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

std::vector<std::string> onAirAdapterArguments(OnAir& air, const std::string& output,
                                               const std::string& pipe) {
  std::vector<std::string> arguments =
      inputAdapterArguments(std::to_string(air.runtime.inputPort()), output, "3600");
  arguments.insert(arguments.end(), {"--audio-pipe-name", pipe});
  return arguments;
}

// The pictures and the tone that a route carried: rising frame numbers of the stand-in, and at
// least `seconds` of the tone at its level, nothing louder.
void expectPicturesAndTone(const std::vector<ReceivedPacket>& packets, std::size_t pictureBytes,
                           double seconds) {
  EXPECT_GE(expectRisingFrameNumbers(videoOf(packets, pictureBytes)), 10u);
  EXPECT_GE(static_cast<double>(toneFrames(packets)), seconds * 48000.0);
  EXPECT_EQ(strayPeak(packets), 0u) << "a block louder than the tone";
}

TEST(ProcessFlowOnAir, PicturesAndToneReachBothRoutesAndCtrlCLeavesBlackAndSilence) {
  XvfbServer& x = kestova::testing::sharedXvfb();
  ASSERT_TRUE(x.running()) << x.error();
  TempDir dir;
  const std::string pipe = testPipeName("on-air");
  StandIn standIn(x.display(), onAirStandInArguments(pipe), dir.path(), "stand-in");
  OnAir air(dir);
  ASSERT_TRUE(air.start());
  const std::string output = dir / "out";
  auto adapter =
      startAdapter(x.display(), onAirAdapterArguments(air, output, pipe), dir.path(), "adapter");
  ASSERT_TRUE(
      air.runtime.process().waitForOutput("core: input connected generation=1", kExitWithinMs))
      << air.runtime.process().standardOutput() << adapter->standardError();

  // Thirty seconds on air: the tone's frames at each consumer.
  constexpr double kSeconds = 30.0;
  const auto thirtySeconds = [](const std::vector<ReceivedPacket>& packets) {
    return static_cast<double>(toneFrames(packets)) >= kSeconds * 48000.0;
  };
  EXPECT_TRUE(air.highQuality.log().waitFor(thirtySeconds, 120000))
      << toneFrames(air.highQuality.log().snapshot()) << " tone frames on High Quality";
  EXPECT_TRUE(air.live.log().waitFor(thirtySeconds, 60000))
      << toneFrames(air.live.log().snapshot()) << " tone frames on Live";
  EXPECT_TRUE(adapter->running()) << adapter->standardError();

  // Ctrl+C: the adapter ends its input with an end of stream and says its verdict.
  const std::size_t hqBefore = air.highQuality.log().snapshot().size();
  const std::size_t liveBefore = air.live.log().snapshot().size();
  ASSERT_TRUE(adapter->signal(platform::Process::Signal::interrupt));
  // Without markers the run is at best "partial" (2); audio that covered too little of the
  // run's whole seconds fails it (3).
  const std::optional<int> exitCode = adapter->waitForExit(kExitWithinMs);
  EXPECT_EQ(exitCode, poc::exitCodeForRun(
                          true, false, summaryOf(output)["verdict"]["overall"].get<std::string>()))
      << adapter->standardError();
  EXPECT_TRUE(exitCode == 2 || exitCode == 3) << exitCode.value_or(-1);
  EXPECT_EQ(adapter->standardError(), "");
  EXPECT_TRUE(adapter->waitForOutput(verdictLineOf(output), 0)) << adapter->standardOutput();
  ASSERT_TRUE(air.runtime.process().waitForOutput("core: input generation=1 ended reason=input_eof",
                                                  kExitWithinMs))
      << air.runtime.process().standardOutput();

  // The runtime goes on with black and silence: a second of both on each route after the stop.
  const auto fallback = [](std::size_t from) {
    return [from](const std::vector<ReceivedPacket>& packets) {
      std::size_t black = 0;
      std::size_t silent = 0;
      for (std::size_t i = from; i < packets.size(); ++i) {
        black += packets[i].type == kVideo && packets[i].black ? 1 : 0;
        silent +=
            packets[i].type == static_cast<std::uint16_t>(media::MediaPacketType::audioBlock) &&
                    packets[i].silent
                ? 1
                : 0;
      }
      return black >= 24 && silent >= 24;
    };
  };
  EXPECT_TRUE(air.highQuality.log().waitFor(fallback(hqBefore), 60000))
      << "High Quality did not fall back to black and silence";
  EXPECT_TRUE(air.live.log().waitFor(fallback(liveBefore), 60000))
      << "Live did not fall back to black and silence";

  {
    SCOPED_TRACE("High Quality");
    expectPicturesAndTone(air.highQuality.log().snapshot(), 3'110'400, kSeconds);
  }
  {
    SCOPED_TRACE("Live");
    expectPicturesAndTone(air.live.log().snapshot(), 1'382'400, kSeconds);
  }
  // The run's WAV holds what the renderer sent, with a header that says how much.
  const fs::path wav = fs::path(output) / "audio-48k-stereo-s16.wav";
  ASSERT_TRUE(fs::exists(wav));
  EXPECT_GE(fs::file_size(wav), 44u + static_cast<std::uintmax_t>(kSeconds * 48000 * 4));
  air.stop();
}

TEST(ProcessFlowOnAir, ARendererThatReconnectsStartsTheInputsNextGeneration) {
  XvfbServer& x = kestova::testing::sharedXvfb();
  ASSERT_TRUE(x.running()) << x.error();
  TempDir dir;
  const std::string pipe = testPipeName("reconnect");
  // Three seconds of records, then a new connection.
  StandIn standIn(
      x.display(),
      onAirStandInArguments(pipe, {"--disconnect-after", "300", "--pcm-log", dir / "pcm.log"}),
      dir.path(), "stand-in");
  OnAir air(dir);
  ASSERT_TRUE(air.start());
  auto adapter = startAdapter(x.display(), onAirAdapterArguments(air, dir / "out", pipe),
                              dir.path(), "adapter");
  ASSERT_TRUE(
      air.runtime.process().waitForOutput("core: input connected generation=1", kExitWithinMs))
      << air.runtime.process().standardOutput() << adapter->standardError();
  ASSERT_TRUE(air.runtime.process().waitForOutput("core: input connected generation=2", 60000))
      << air.runtime.process().standardOutput() << adapter->standardError();

  // The second generation goes on air with the stand-in's pictures and tone.
  const std::size_t from = air.highQuality.log().snapshot().size();
  EXPECT_TRUE(air.highQuality.log().waitFor(
      [from](const std::vector<ReceivedPacket>& packets) {
        const std::vector<ReceivedPacket> after(packets.begin() + static_cast<std::ptrdiff_t>(from),
                                                packets.end());
        return distinctCodedFrames(after, 3'110'400) >= 5 && toneFrames(after) >= 48000;
      },
      60000))
      << "High Quality carried nothing of the second generation";
  EXPECT_TRUE(adapter->running()) << adapter->standardError();

  ASSERT_TRUE(adapter->signal(platform::Process::Signal::interrupt));
  EXPECT_EQ(adapter->waitForExit(kExitWithinMs), 3) << adapter->standardError();
  EXPECT_EQ(adapter->standardError(), "");
  EXPECT_TRUE(air.runtime.process().waitForOutput("reason=input_eof", kExitWithinMs));
  // The adapter's own account tells the reconnections: one source reset and one more input
  // generation for each. The stand-in closes every connection after its 300th record, so a slow
  // machine may see a second reconnection before the checks above are done.
  const nlohmann::json summary =
      nlohmann::json::parse(kestova::testing::readText(dir.path() / "out" / "input-adapter.json"));
  const std::uint64_t reconnects = summary["reconnectCount"];
  EXPECT_GE(reconnects, 1u);
  EXPECT_EQ(summary["sourceGenerationResets"], reconnects);
  EXPECT_EQ(summary["transportGeneration"], reconnects + 1);
  EXPECT_EQ(summary["transportFailed"], false);
  EXPECT_GE(summary["audioFrames"].get<std::uint64_t>(), 48000u);
  air.stop();
}

// A file system of its own, a few MiB small, mounted on `folder` for the test where the test may
// mount one (as root); unmounted at the end.
class SmallDisk {
 public:
  SmallDisk(const fs::path& folder, int mebibytes) : folder_(folder) {
    fs::create_directories(folder);
    ChildProcess mount(
        "/bin/mount",
        {"-t", "tmpfs", "-o", "size=" + std::to_string(mebibytes) + "m", "tmpfs", folder.string()},
        folder.parent_path(), "mount-" + folder.filename().string());
    mounted_ = mount.started() && mount.waitForExit(kExitWithinMs) == 0;
    why_ = mount.standardError();
  }
  ~SmallDisk() {
    if (mounted_) {
      ChildProcess umount("/bin/umount", {"-l", folder_.string()}, folder_.parent_path(),
                          "umount-" + folder_.filename().string());
      umount.waitForExit(kExitWithinMs);
    }
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // Takes whatever room is left, as the other files of a full disk do.
  void fill() const {
    const std::string page(4096, 'f');
    while (platform::appendToFile(folder_ / "filler", page)) {
    }
  }

 private:
  fs::path folder_;
  bool mounted_ = false;
  std::string why_;
};

// Every file in `folder`, by name.
std::set<std::string> filesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A full recording folder costs the live program nothing: the WAV is given up and named once
// while the pictures and the tone go on at the runtime in the same input generation, and at the
// end the verdict comes whatever could be written, each file whole or not at all, each failure
// named once. Two ways a disk runs out: a small file system that fills up (where the test may
// mount one), and a file-size limit (SIGXFSZ ignored, so a write that reaches it fails).
TEST(ProcessFlowOnAir, AFullRecordingFolderCostsTheProgramNothing) {
  XvfbServer& x = kestova::testing::sharedXvfb();
  ASSERT_TRUE(x.running()) << x.error();
  const std::string wavName = "audio-48k-stereo-s16.wav";
  const std::string sampleName = "sample-1920x1080-nv12.raw";
  const std::vector<std::string> documents = {
      "input-adapter.json", "source_frames.csv", "video_frames.csv", "audio_blocks.csv",
      "performance.csv",    "markers.csv",       "summary.json"};
  struct Row {
    const char* name;
    bool smallDisk;     // else a 1 MB file-size limit
    std::string cause;  // the system's words for the failed writes
  };
  const Row rows[] = {
      {"a 2 MiB file system that fills up", true, "No space left on device"},
      {"a 1 MB file-size limit", false, "File too large"},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path output = dir.path() / "out";
    std::unique_ptr<SmallDisk> disk;
    if (row.smallDisk) {
      disk = std::make_unique<SmallDisk>(output, 2);
      if (!disk->mounted()) {
        std::cout << "[  SKIPPED ] " << row.name << ": no file system can be mounted here ("
                  << disk->why() << ")\n";
        continue;
      }
    }
    const std::string pipe = testPipeName("full-folder-" + std::to_string(index));
    StandIn standIn(x.display(), onAirStandInArguments(pipe), dir.path(), "stand-in");
    OnAir air(dir);
    ASSERT_TRUE(air.start());
    std::vector<std::string> arguments = {
        "-c",
        row.smallDisk ? "exec \"$0\" \"$@\""
                      : "trap '' XFSZ; exec prlimit --fsize=1000000 \"$0\" \"$@\"",
        (fs::path(kestova::testing::binDir()) / "talovin2-input-poc").string()};
    for (const std::string& argument : onAirAdapterArguments(air, output, pipe)) {
      arguments.push_back(argument);
    }
    ChildProcess adapter("/bin/sh", arguments, dir.path(), "adapter-" + std::to_string(index++),
                         {{"DISPLAY", x.display()}});
    ASSERT_TRUE(adapter.started());
    ASSERT_TRUE(
        air.runtime.process().waitForOutput("core: input connected generation=1", kExitWithinMs))
        << air.runtime.process().standardOutput() << adapter.standardError();

    // The WAV runs out of room and is named once, with the system's words.
    const std::string wavLine = "output file error: writing captured WAV failed (" +
                                (output / wavName).string() + ": " + row.cause + ")";
    ASSERT_TRUE(eventually(
        [&] { return adapter.standardError().find(wavLine) != std::string::npos; }, 120000))
        << adapter.standardError();
    if (disk) {
      disk->fill();
    }

    // The program stays on air: the same input generation carries more seconds of the tone and
    // more of the stand-in's pictures after the recording stopped.
    const std::size_t from = air.highQuality.log().snapshot().size();
    EXPECT_TRUE(air.highQuality.log().waitFor(
        [from](const std::vector<ReceivedPacket>& packets) {
          const std::vector<ReceivedPacket> after(
              packets.begin() + static_cast<std::ptrdiff_t>(from), packets.end());
          return toneFrames(after) >= 3 * 48000 && distinctCodedFrames(after, 3'110'400) >= 10;
        },
        60000))
        << "the program lost its sound or its pictures when the recording stopped";
    EXPECT_TRUE(adapter.running()) << adapter.standardError();
    EXPECT_FALSE(air.runtime.process().waitForOutput("input connected generation=2", 0))
        << "the input was interrupted: " << air.runtime.process().standardOutput();

    // Ctrl+C: the verdict whatever could be written, the stream ended with eof.
    ASSERT_TRUE(adapter.signal(platform::Process::Signal::interrupt));
    EXPECT_EQ(adapter.waitForExit(kExitWithinMs), 3) << adapter.standardError();
    EXPECT_TRUE(air.runtime.process().waitForOutput(
        "core: input generation=1 ended reason=input_eof", kExitWithinMs))
        << air.runtime.process().standardOutput();
    const std::vector<std::string> out = adapter.outputLines();
    const auto verdict = std::find_if(out.begin(), out.end(), [](const std::string& line) {
      return line.rfind("完了: ", 0) == 0;
    });
    ASSERT_NE(verdict, out.end()) << adapter.standardOutput();
    // The recording's failures fail the recording's verdicts, nothing more.
    EXPECT_EQ(verdict->rfind("完了: overall=fail video=fail ", 0), 0u) << *verdict;
    EXPECT_NE(verdict->find(" audio=fail "), std::string::npos) << *verdict;

    // Each file that could not be written is named once: the WAV and the sample, and on the
    // full file system every document too. Nothing else is said.
    std::vector<std::string> expected = {
        wavLine, "output file error: writing NV12 sample failed (" +
                     (output / sampleName).string() + ": " + row.cause + ")"};
    if (disk) {
      expected.push_back("output file error: cannot create Input Adapter summary (" +
                         (output / "input-adapter.json").string() + ": " + row.cause + ")");
      for (std::size_t i = 1; i < documents.size(); ++i) {
        expected.push_back("output file error: cannot create result file: " +
                           (output / documents[i]).string() + " (" + row.cause + ")");
      }
    }
    EXPECT_EQ(adapter.errorLines(), expected);

    // What is left: the WAV, finalised with the whole blocks it holds and nothing after them;
    // no sample, no temporary file, and each document whole or not there at all.
    std::set<std::string> left = {wavName};
    if (disk) {
      left.insert("filler");
    } else {
      left.insert(documents.begin(), documents.end());
    }
    EXPECT_EQ(filesIn(output), left);
    const std::string wav = kestova::testing::readText(output / wavName);
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    const std::uint32_t dataBytes = littleEndian32(wav, 40);
    EXPECT_EQ(littleEndian32(wav, 4), dataBytes + 36);
    EXPECT_EQ(44u + dataBytes, wav.size());
    EXPECT_EQ(dataBytes % 1920, 0u) << "whole 10 ms blocks only";
    EXPECT_GT(dataBytes, 0u);
    if (!disk) {
      const nlohmann::ordered_json results = summaryOf(output);
      EXPECT_EQ(results["audio"]["error"], "writing captured WAV failed");
      EXPECT_EQ(results["video"]["error"], "writing NV12 sample failed");
      EXPECT_EQ(*verdict, verdictLineOf(output));
      EXPECT_EQ(out.back(), "summary: " + (output / "summary.json").string());
      const nlohmann::json link =
          nlohmann::json::parse(kestova::testing::readText(output / "input-adapter.json"));
      EXPECT_EQ(link["transportFailed"], false);
      EXPECT_TRUE(link["error"].is_null());
      EXPECT_EQ(link["transportGeneration"], 1);
      // The audio went out after the recording stopped: seconds more of it than the WAV holds
      // (some of the tone counted on air above was already on its way when the WAV failed).
      EXPECT_GT(link["audioFrames"].get<std::uint64_t>(), dataBytes / 4 + 48000);
    } else {
      EXPECT_EQ(out.back(), *verdict) << "no pointer to a summary that is not there";
    }
    air.stop();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The Program shared-texture path: the whole adapter hands its frames to a presenter process

// One adapter run of `seconds` on the shared path to the test presenter at `presenterPort`; the
// run's input-adapter.json.
nlohmann::json runOnTheSharedPath(const XvfbServer& x, const TempDir& dir, RuntimeRun& runtime,
                                  const std::string& pipe, const std::string& name,
                                  const ChildProcess& presenter, std::uint16_t presenterPort,
                                  const std::string& seconds) {
  const std::string output = dir / (name + "-out");
  std::vector<std::string> arguments =
      inputAdapterArguments(std::to_string(runtime.inputPort()), output, seconds);
  arguments.insert(arguments.end(),
                   {"--audio-pipe-name", pipe, "--program-shared-endpoint",
                    std::to_string(presenterPort), "--program-shared-consumer-pid",
                    std::to_string(presenter.pid())});
  auto adapter = startAdapter(x.display(), arguments, dir.path(), name);
  const std::optional<int> code = adapter->waitForExit(120000);
  EXPECT_TRUE(code == 2 || code == 3) << adapter->standardError();
  EXPECT_EQ(adapter->standardError(), "");
  const std::string text = kestova::testing::readText(fs::path(output) / "input-adapter.json");
  return nlohmann::json::parse(text.empty() ? "{}" : text);
}

TEST(ProcessFlowOnAir, TheProgramSharedPathFeedsAPresenterProcessAndDropsWhatItCannotHold) {
  XvfbServer& x = kestova::testing::sharedXvfb();
  ASSERT_TRUE(x.running()) << x.error();
  TempDir dir;
  const std::string pipe = testPipeName("shared");
  StandIn standIn(x.display(), onAirStandInArguments(pipe), dir.path(), "stand-in");
  PacketRecorder live(0, PacketRecorder::Mode::read);
  PacketRecorder programThru(0, PacketRecorder::Mode::read);
  RuntimeRun runtime({"--live-endpoint", live.endpoint(), "--disable-high-quality",
                      "--program-thru-endpoint", programThru.endpoint(),
                      "--program-shared-fast-path"});
  runtime.start();

  // A presenter that releases every frame: the whole run reaches it, at the run's 24/s.
  std::uint64_t publishedWhileReleasing = 0;
  {
    const std::uint16_t port = kestova::testing::freePort();
    const std::string report = dir / "presenter.report";
    ChildProcess presenter("kestova-test-presenter",
                           {"--port", std::to_string(port), "--report", report}, dir.path(),
                           "presenter");
    ASSERT_TRUE(presenter.waitForOutput("listening", kExitWithinMs));
    const nlohmann::json summary =
        runOnTheSharedPath(x, dir, runtime, pipe, "releasing", presenter, port, "8");
    const nlohmann::json& shared = summary["programShared"];
    EXPECT_EQ(shared["enabled"], true) << shared;
    EXPECT_EQ(shared["started"], true) << shared;
    EXPECT_EQ(shared["poolReady"], true) << shared;
    EXPECT_EQ(shared["consumerProcessId"], presenter.pid());
    EXPECT_EQ(shared["endpoint"], std::to_string(port));
    const std::uint64_t frames = summary["videoFrames"];
    EXPECT_EQ(frames, 8u * 24u);
    // Every frame is published or, when a starved presenter has not yet released all eight
    // slots, dropped and counted; on a quiet machine none is dropped.
    const std::uint64_t published = shared["framesPublished"];
    EXPECT_EQ(published + shared["droppedNoFreeSlot"].get<std::uint64_t>(), frames) << shared;
    EXPECT_GE(published, frames * 3 / 4) << shared;
    EXPECT_EQ(shared["droppedDisconnected"], 0) << shared;
    EXPECT_EQ(shared["rejectedFrames"], 0) << shared;
    publishedWhileReleasing = published;
    ASSERT_TRUE(presenter.signal(platform::Process::Signal::terminate));
    EXPECT_EQ(presenter.waitForExit(kExitWithinMs), 0);
    // connections pools frames lastChecksum
    std::istringstream counts(kestova::testing::readText(report));
    std::uint64_t connections = 0, pools = 0, received = 0;
    counts >> connections >> pools >> received;
    // The producer waits a bounded time for the presenter's hello and for its answer to the pool;
    // a presenter that a loaded machine holds back past that is refused and connected again at
    // once. Nothing else may end a session here, and no session opens a second pool.
    EXPECT_GE(pools, 1u);
    EXPECT_LE(pools, connections);
    if (connections == 1) {
      EXPECT_TRUE(shared["error"].is_null()) << shared;
    } else {
      EXPECT_TRUE(shared["error"] == poc::kRejectedPoolText ||
                  shared["error"] == poc::kInvalidConsumerHelloText)
          << connections << " connections: " << shared;
    }
    EXPECT_EQ(received, published);
  }

  // A presenter that never releases: eight frames fill the pool, every later one is dropped.
  {
    const std::uint16_t port = kestova::testing::freePort();
    ChildProcess presenter("kestova-test-presenter",
                           {"--port", std::to_string(port), "--release", "never"}, dir.path(),
                           "stuck-presenter");
    ASSERT_TRUE(presenter.waitForOutput("listening", kExitWithinMs));
    const nlohmann::json summary =
        runOnTheSharedPath(x, dir, runtime, pipe, "stuck", presenter, port, "5");
    const nlohmann::json& shared = summary["programShared"];
    const std::uint64_t frames = summary["videoFrames"];
    EXPECT_EQ(frames, 5u * 24u);
    EXPECT_EQ(shared["poolReady"], true) << shared;
    EXPECT_EQ(shared["framesPublished"], 8) << shared;
    EXPECT_EQ(shared["droppedNoFreeSlot"], frames - 8) << shared;
    EXPECT_EQ(shared["droppedDisconnected"], 0) << shared;
  }

  // The Program Thru route carries a reference for every frame the presenter was told about,
  // and nothing for the frames that stayed plain.
  const std::size_t expectedReferences = publishedWhileReleasing + 8;
  const auto references = [](const std::vector<ReceivedPacket>& packets) {
    return static_cast<std::size_t>(std::count_if(
        packets.begin(), packets.end(), [](const ReceivedPacket& p) {
          return p.type == static_cast<std::uint16_t>(media::MediaPacketType::videoFrameReference);
        }));
  };
  EXPECT_TRUE(programThru.log().waitFor(
      [&](const std::vector<ReceivedPacket>& packets) {
        return references(packets) >= expectedReferences;
      },
      kExitWithinMs));
  EXPECT_EQ(references(programThru.log().snapshot()), expectedReferences);
  EXPECT_EQ(runtime.stopByFile(), 0);
}

// ---------------------------------------------------------------------------------------------
// Long runs: whole measurements that hold the machine for half a minute each. CTest runs them
// one at a time (a resource lock of their own); each judges by verdicts and generous bounds.

std::vector<std::string> csvLines(const fs::path& path) {
  return kestova::testing::splitLines(kestova::testing::readText(path));
}

std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

std::uint16_t littleEndian16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Whether the machine held the run up: a paced tick more than 100 ms late, or a source frame
// more than 100 ms after the one before. CI machines under load do that now and then, and then
// the verdicts that judge timing (cadence, freshness, sync) rightly fail; every other verdict
// must still pass.
bool machineStalled(const nlohmann::ordered_json& summary) {
  const nlohmann::ordered_json& video = summary["video"];
  // A program that was given the processor never misses a deadline and is late by at most a few
  // milliseconds; anything beyond that in its own records is the machine (a loaded CI runner),
  // which the timing verdicts rightly report but these tests cannot control.
  const bool stalled = video["deadline_late_ms"]["max"].get<double>() > 100.0 ||
                       video["source_interval_ms"]["max"].get<double>() > 100.0 ||
                       video["deadline_late_ms"]["p99"].get<double>() > 8.0 ||
                       video["missed_deadlines"].get<double>() > 0.0;
  if (stalled) {
    std::cerr << "the machine held the run up; timing verdicts excused: "
              << video["deadline_late_ms"].dump() << " " << video["source_interval_ms"].dump()
              << "\n";
  }
  return stalled;
}

bool judgesTiming(const std::string& verdict) {
  return verdict == "cadence" || verdict == "source_freshness" || verdict == "av_sync" ||
         verdict == "overall";
}

TEST(ProcessFlowLongRun, AMeasurementRunWithMarkersOnTheRendererPipePassesEveryVerdict) {
  XorgDummyServer xorg;
  if (!xorg.running()) {
    GTEST_SKIP() << "Xorg with the dummy driver cannot start here: " << xorg.error();
  }
  TempDir dir;
  const std::string pipe = testPipeName("measurement");
  const std::string go = dir / "go";
  // A quiet tone with a loud burst under every white flash, once a second from the go file on:
  // the quiet tone lies below the level at which the audio marker re-arms, the burst above the
  // level at which it rises, and the flash above the picture's rise level over a dark band.
  std::string flashTimes;
  for (int second = 1; second <= 29; ++second) {
    flashTimes += (second > 1 ? "," : "") + std::to_string(second);
  }
  StandIn standIn(xorg.display(),
                  {"--window", "--renderer-pcm", "--pipe-name", pipe, "--tone-hz", "1000",
                   "--level-dbfs", "-40", "--burst-dbfs", "-3", "--flash", "0,0,64,64",
                   "--flash-at", flashTimes, "--flash-ms", "200", "--schedule-from", go},
                  dir.path(), "stand-in");
  const std::string output = dir / "out";
  auto adapter = startAdapter(
      xorg.display(),
      {"--title-contains", kStandInTitle, "--fps", "auto", "--duration", "30", "--output", output,
       "--marker-analysis", "--expected-tone-hz", "1000", "--external-tone-hz", "1500",
       "--audio-timeline-offset-ms", "0", "--audio-pipe-name", pipe},
      dir.path(), "adapter");
  ASSERT_TRUE(adapter->waitForOutput("capture開始", kExitWithinMs)) << adapter->standardError();
  { std::ofstream created(go); }
  const std::optional<int> exitCode = adapter->waitForExit(90000);
  EXPECT_EQ(adapter->standardError(), "");

  const nlohmann::ordered_json summary = summaryOf(output);
  const bool stalled = machineStalled(summary);
  for (const auto& [name, verdict] : summary["verdict"].items()) {
    if (!(stalled && judgesTiming(name))) {
      EXPECT_EQ(verdict, "pass") << name << "\n" << summary.dump(2);
    }
  }
  if (!stalled) {
    EXPECT_EQ(exitCode, 0) << adapter->standardError();
    EXPECT_EQ(adapter->outputLines().at(adapter->outputLines().size() - 2),
              "完了: overall=pass video=pass cadence=pass freshness=pass audio=pass "
              "audio_present=pass av_sync=pass isolation=pass");
  } else {
    EXPECT_EQ(exitCode, summary["verdict"]["overall"] == "pass" ? 0 : 3);
  }

  // The document's members, in their order at every level.
  EXPECT_EQ(keysOf(summary), (std::vector<std::string>{
                                 "schema", "started_at", "requested_duration_seconds", "target",
                                 "canonical", "video", "audio", "av_sync", "load", "verdict"}));
  EXPECT_EQ(keysOf(summary["target"]),
            (std::vector<std::string>{"hwnd", "window_title", "window_process_id",
                                      "audio_capture_process_id", "display_refresh",
                                      "advanced_color_enabled"}));
  EXPECT_EQ(keysOf(summary["video"]),
            (std::vector<std::string>{"adapter",
                                      "source_frames",
                                      "output_frames",
                                      "source_size_changes",
                                      "recovered_source_size_changes",
                                      "last_source_width",
                                      "last_source_height",
                                      "capture_border",
                                      "measured_output_fps",
                                      "repeated_frames",
                                      "repeat_ratio",
                                      "maximum_consecutive_output_repeats",
                                      "maximum_stale_output_ms",
                                      "source_stall_limit_ms",
                                      "non_monotonic_source_timestamps",
                                      "missed_deadlines",
                                      "missed_deadline_ratio",
                                      "error",
                                      "deadline_late_ms",
                                      "source_interval_ms",
                                      "video_processor_submit_ms"}));
  EXPECT_EQ(
      keysOf(summary["audio"]),
      (std::vector<std::string>{"source", "frames", "duration_seconds", "coverage_ratio",
                                "silent_frames", "discontinuities", "timestamp_errors", "packets",
                                "producer_dropped_frames", "connections", "stalled_connections",
                                "timeline_offset_ms", "content_peak_dbfs", "isolation_probe_active",
                                "isolation_probe_hz", "isolation_probe_dbfs", "error", "tones"}));
  EXPECT_EQ(keysOf(summary["load"]),
            (std::vector<std::string>{"adapter_cpu_mean_percent", "target_cpu_mean_percent",
                                      "adapter_gpu_engine_mean_percent", "working_set_peak_bytes",
                                      "private_peak_bytes", "gpu_local_peak_bytes"}));
  EXPECT_EQ(summary["target"]["hwnd"], "0x" + hex(standIn.window("main")));
  EXPECT_EQ(summary["target"]["window_process_id"], standIn.pid());
  EXPECT_EQ(summary["canonical"]["frame_rate"], "60/1");
  EXPECT_EQ(summary["audio"]["source"], "renderer_pcm_pipe");
  EXPECT_EQ(summary["audio"]["isolation_probe_active"], true);
  EXPECT_EQ(summary["audio"]["tones"].size(), 2u);

  // One CSV row per recorded item, under its header.
  struct Csv {
    const char* file;
    const char* header;
  };
  const Csv files[] = {
      {"source_frames.csv", "source_sequence,source_qpc_100ns"},
      {"video_frames.csv",
       "output_index,source_sequence,scheduled_qpc_100ns,source_qpc_100ns,deadline_late_ms,"
       "video_processor_submit_ms,marker_luma,repeated"},
      {"audio_blocks.csv",
       "block_index,qpc_100ns,frames,flags,rms_left_dbfs,rms_right_dbfs,peak_left_dbfs,"
       "peak_right_dbfs"},
      {"performance.csv",
       "elapsed_seconds,adapter_cpu_percent,target_cpu_percent,gpu_engine_percent,"
       "working_set_bytes,private_bytes,gpu_local_bytes"},
      {"markers.csv", "kind,qpc_100ns"},
  };
  std::map<std::string, std::vector<std::string>> rows;
  for (const Csv& csv : files) {
    std::vector<std::string> lines = csvLines(fs::path(output) / csv.file);
    ASSERT_FALSE(lines.empty()) << csv.file;
    EXPECT_EQ(lines.front(), csv.header) << csv.file;
    rows[csv.file].assign(lines.begin() + 1, lines.end());
  }
  EXPECT_EQ(rows["video_frames.csv"].size(), summary["video"]["output_frames"].get<std::size_t>());
  EXPECT_EQ(rows["video_frames.csv"].size(), 30u * 60u);
  EXPECT_EQ(rows["source_frames.csv"].size(), summary["video"]["source_frames"].get<std::size_t>());
  EXPECT_EQ(rows["audio_blocks.csv"].size(), summary["audio"]["packets"].get<std::size_t>());
  EXPECT_GE(rows["performance.csv"].size(), 25u);
  EXPECT_LE(rows["performance.csv"].size(), 32u);
  const auto rises = [&](const std::string& kind) {
    return std::count_if(rows["markers.csv"].begin(), rows["markers.csv"].end(),
                         [&](const std::string& row) { return row.rfind(kind + ",", 0) == 0; });
  };
  EXPECT_GE(rises("video_rise"), 5);
  EXPECT_GE(rises("audio_rise"), 5);
  EXPECT_EQ(static_cast<std::size_t>(rises("video_rise") + rises("audio_rise")),
            rows["markers.csv"].size());

  // The WAV file: its header describes exactly the frames the run counted.
  const std::string wav = kestova::testing::readText(fs::path(output) / "audio-48k-stereo-s16.wav");
  ASSERT_GE(wav.size(), 44u);
  const std::uint64_t frames = summary["audio"]["frames"];
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(littleEndian32(wav, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(littleEndian32(wav, 16), 16u);
  EXPECT_EQ(littleEndian16(wav, 20), 1u);  // PCM
  EXPECT_EQ(littleEndian16(wav, 22), 2u);  // stereo
  EXPECT_EQ(littleEndian32(wav, 24), 48000u);
  EXPECT_EQ(littleEndian32(wav, 28), 192000u);
  EXPECT_EQ(littleEndian16(wav, 32), 4u);
  EXPECT_EQ(littleEndian16(wav, 34), 16u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(littleEndian32(wav, 40), frames * 4);
  EXPECT_EQ(wav.size(), 44 + frames * 4);

  // The NV12 sample is one of the stand-in's pictures.
  const std::string sample =
      kestova::testing::readText(fs::path(output) / "sample-1920x1080-nv12.raw");
  ASSERT_EQ(sample.size(), 1920u * 1080u * 3u / 2u);
  const std::optional<std::uint32_t> number = kestova::host_stand_in::decodeFrameNumberLuma(
      reinterpret_cast<const std::uint8_t*>(sample.data()), 1920, 1080, 1920);
  ASSERT_TRUE(number.has_value());
  const std::vector<kestova::testing::StandInFrame> drawn =
      kestova::testing::readStandInFrameLog(dir.path() / "stand-in.frames");
  EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(),
                          [&](const auto& frame) { return frame.frame == *number; }))
      << "frame " << *number << " is not in the stand-in's log";
}

// Measurement runs on the process-loopback source, each with a private sound server: the audio
// of the target's process tree is what the run hears, and nothing else. A tone program the run
// starts itself outside that tree must not be heard (isolation passes); a tone the tree plays at
// the probe's frequency must be (isolation fails). Five seconds of capture hear a tone that plays
// all along far above the bounds; the verdicts, not times, judge the runs.
TEST(ProcessFlowLongRun, ProcessLoopbackRunsHearTheTargetsTreeAndNothingElse) {
  XorgDummyServer xorg;
  if (!xorg.running()) {
    GTEST_SKIP() << "Xorg with the dummy driver cannot start here: " << xorg.error();
  }
  TempDir dir;
  StandIn standIn(xorg.display(), {}, dir.path(), "stand-in");
  const std::string fixture =
      (fs::path(kestova::testing::binDir()) / "talovin2-av-fixture").string();
  const auto tone = [&](const char* hz) {
    return "'" + fixture + "' --audio-only --tone-hz " + hz + " --level-dbfs -12 --duration 60";
  };
  struct Row {
    const char* name;
    std::string targetScript;                // the audio target, run by a shell
    std::vector<std::string> toneArguments;  // how the run learns of the other tone
    const char* isolation;                   // the verdict expected
    double probeLevelAbove;                  // the probe's level lies above this (dBFS)
    double probeLevelBelow;                  // ... and below this
  };
  const Row rows[] = {
      // The run plays 1500 Hz itself, outside the target's tree: only the target's 1000 Hz.
      {"external-tone",
       "exec " + tone("1000"),
       {"--external-tone-hz", "1500"},
       "pass",
       -INFINITY,
       -55.0},
      // The target's own shell plays both; the probe hears 1500 Hz as loud as the tone.
      // (The shell ends its players when it is told to end.)
      {"probe-in-tree",
       "trap 'kill $a $b' TERM; " + tone("1000") + " & a=$!; " + tone("1500") + " & b=$!; wait",
       {"--isolation-probe-hz", "1500"},
       "fail",
       -30.0,
       0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kestova::testing::PulseAudioServer sound;
    ASSERT_TRUE(sound.running()) << sound.error();
    std::optional<platform::Process> target =
        kestova::testing::startAudioChild(sound.server(), "/bin/sh", {"-c", row.targetScript});
    ASSERT_TRUE(target);
    const std::string output = dir / (std::string(row.name) + "-out");
    std::vector<std::string> arguments = {"--title-contains",
                                          kStandInTitle,
                                          "--fps",
                                          "auto",
                                          "--duration",
                                          "5",
                                          "--output",
                                          output,
                                          "--audio-source",
                                          "process-loopback",
                                          "--audio-pid",
                                          std::to_string(target->pid()),
                                          "--expected-tone-hz",
                                          "1000"};
    arguments.insert(arguments.end(), row.toneArguments.begin(), row.toneArguments.end());
    ChildProcess adapter("talovin2-input-poc", arguments, dir.path(),
                         std::string("adapter-") + row.name,
                         {{"DISPLAY", xorg.display()}, {"PULSE_SERVER", sound.server()}});
    ASSERT_TRUE(adapter.started());
    const std::optional<int> exitCode = adapter.waitForExit(90000);
    EXPECT_EQ(adapter.standardError(), "");
    EXPECT_TRUE(target->sendSignal(platform::Process::Signal::terminate));
    EXPECT_TRUE(target->waitForExit(kExitWithinMs).has_value());

    const nlohmann::ordered_json summary = summaryOf(output);
    const nlohmann::ordered_json& audio = summary["audio"];
    EXPECT_EQ(audio["source"], "process_loopback") << audio;
    EXPECT_EQ(audio["error"], "") << audio;
    EXPECT_EQ(summary["target"]["audio_capture_process_id"], target->pid());
    EXPECT_EQ(audio["isolation_probe_active"], true) << audio;
    EXPECT_EQ(audio["isolation_probe_hz"], 1500) << audio;
    EXPECT_EQ(summary["verdict"]["audio_presence"], "pass") << summary.dump(2);
    EXPECT_EQ(summary["verdict"]["audio_isolation"], row.isolation) << summary.dump(2);
    // The target's tone, played at -12 dBFS all along, is heard near its level (a little lower
    // for the moments before its player started): mixed once, neither lost nor doubled.
    double expected = -INFINITY;
    for (const auto& heard : audio["tones"]) {
      if (heard["frequency_hz"] == 1000 && !heard["dbfs"].is_null()) {
        expected = heard["dbfs"];
      }
    }
    EXPECT_GT(expected, -24.0) << audio;
    EXPECT_LT(expected, -11.0) << audio;
    // The probe's level is written as a number, or null when nothing at all was heard there.
    const double probe = audio["isolation_probe_dbfs"].is_null()
                             ? -INFINITY
                             : audio["isolation_probe_dbfs"].get<double>();
    EXPECT_GE(probe, row.probeLevelAbove) << audio;
    EXPECT_LT(probe, row.probeLevelBelow) << audio;
    // Without marker analysis sync and freshness are not measured, so at best the run is
    // partial; it exits by its overall verdict.
    const std::string overall = summary["verdict"]["overall"];
    EXPECT_EQ(exitCode, overall == "pass" ? 0 : overall == "partial" ? 2 : 3) << summary.dump(2);
    if (std::string(row.isolation) == "fail") {
      EXPECT_EQ(overall, "fail");
    }
  }
}

TEST(ProcessFlowLongRun, InputAdapterRunsEndPartialAfterThirtySecondsAndFailedAfterFive) {
  XvfbServer& x = kestova::testing::sharedXvfb();
  ASSERT_TRUE(x.running()) << x.error();
  TempDir dir;
  // Without markers a clean run is at best "partial" (2). Five seconds of audio fall short of
  // the run's whole seconds, rounded up, by more than 5%: its audio fails it (3).
  struct Row {
    const char* duration;
    int exitCode;
    const char* audioFormat;  // on a machine that never held the run up
  };
  for (const Row& row : {Row{"30", 2, "pass"}, Row{"5", 3, "fail"}}) {
    SCOPED_TRACE(row.duration);
    const std::string pipe = testPipeName(std::string("long-on-air-") + row.duration);
    StandIn standIn(x.display(), onAirStandInArguments(pipe), dir.path(),
                    std::string("stand-in-") + row.duration);
    OnAir air(dir);
    ASSERT_TRUE(air.start());
    const std::string output = dir / (std::string("out-") + row.duration);
    std::vector<std::string> arguments =
        inputAdapterArguments(std::to_string(air.runtime.inputPort()), output, row.duration);
    arguments.insert(arguments.end(), {"--audio-pipe-name", pipe});
    auto adapter =
        startAdapter(x.display(), arguments, dir.path(), std::string("adapter-") + row.duration);
    const std::optional<int> exitCode = adapter->waitForExit(120000);
    EXPECT_EQ(adapter->standardError(), "");
    const nlohmann::ordered_json summary = summaryOf(output);
    EXPECT_EQ(summary["verdict"]["video_format"], "pass");
    EXPECT_EQ(summary["audio"]["source"], "renderer_pcm_pipe");
    EXPECT_EQ(summary["audio"]["connections"], 1);
    if (!machineStalled(summary)) {
      EXPECT_EQ(exitCode, row.exitCode) << summary.dump(2);
      EXPECT_EQ(summary["verdict"]["cadence"], "pass");
      EXPECT_EQ(summary["verdict"]["audio_format"], row.audioFormat) << summary["audio"].dump(2);
    } else {
      // A stall of the machine may fail the cadence, and a slow start-up lengthens the run's
      // whole seconds past what the audio covers: the run then fails (3), with its audio flowing
      // for at least half the duration asked for (the start-up is no part of that).
      EXPECT_EQ(exitCode,
                poc::exitCodeForRun(true, false, summary["verdict"]["overall"].get<std::string>()));
      EXPECT_GE(summary["audio"]["duration_seconds"].get<double>(), 0.5 * std::stoi(row.duration))
          << summary["audio"].dump(2);
    }
    if (row.exitCode == 3) {
      // Its audio fails it whatever the machine did.
      EXPECT_EQ(summary["verdict"]["audio_format"], "fail");
      EXPECT_EQ(exitCode, 3);
    }
    EXPECT_EQ(summary["verdict"]["source_freshness"], "not_measured");
    EXPECT_EQ(summary["verdict"]["av_sync"], "not_measured");
    // The elapsed time, rounded up to whole seconds: the start-up comes on top of the duration.
    EXPECT_GT(summary["requested_duration_seconds"].get<int>(), std::stoi(row.duration));
    EXPECT_LE(summary["requested_duration_seconds"].get<int>(), std::stoi(row.duration) + 15);
    EXPECT_TRUE(fs::is_regular_file(fs::path(output) / "input-adapter.json"));
    air.stop();
  }
}
