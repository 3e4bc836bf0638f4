// The playout window closed and opened again while the add-on host supervises the capture
// program: the capture program ends its run as a failure and says why, the host starts it again,
// and the new window's pictures go back on air. Everything is real: the host application's
// stand-in (its window, its renderer audio and its control client), the add-on host with its
// input worker (the pwsh stand-in running talovin2-input-poc), the canonical runtime, a router
// stand-in and a consumer on the High Quality route. Judged by what reaches the consumer, the
// runtime's input generations, the capture program's document and the workers' log; every wait
// is on a state, with generous bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "frame_code.hpp"
#include "kestova/platform/process.hpp"
#include "media_peers.hpp"
#include "runtime_run.hpp"
#include "stand_in_child.hpp"

namespace kestova {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::eventually;
using testing::ReceivedPacket;
using testing::TempDir;

constexpr std::int64_t kBoundMs = 60000;
constexpr std::size_t kPictureBytes = 1920u * 1080u * 3u / 2u;
const std::string kPwsh = std::string(KESTOVA_PWSH_STAND_IN_DIR) + "/pwsh";

// The stand-in's frame number in a High Quality picture; none for black or anything else.
std::optional<std::uint32_t> frameNumberOf(const media::MediaPacket& packet) {
  if (packet.header.type != media::MediaPacketType::videoFrame ||
      packet.payload.size() != kPictureBytes) {
    return std::nullopt;
  }
  return host_stand_in::decodeFrameNumberLuma(packet.payload.data(), 1920, 1080, 1920);
}

// The records of every pwsh stand-in ("<pid> <what> <value>"), by process.
std::map<std::string, std::map<std::string, std::string>> workerLogs(const fs::path& path) {
  std::map<std::string, std::map<std::string, std::string>> logs;
  for (const std::string& line : testing::splitLines(testing::readText(path))) {
    const auto first = line.find(' ');
    if (first == std::string::npos) {
      continue;
    }
    const std::string rest = line.substr(first + 1);
    const auto second = rest.find(' ');
    logs[line.substr(0, first)].emplace(
        rest.substr(0, second), second == std::string::npos ? "" : rest.substr(second + 1));
  }
  return logs;
}

// The input worker's launches that ran the capture program, in the order of their first records:
// the exit code of each one's program (none while it runs).
std::vector<std::optional<int>> captureRuns(const fs::path& log) {
  std::vector<std::string> order;
  for (const std::string& line : testing::splitLines(testing::readText(log))) {
    const std::string pid = line.substr(0, line.find(' '));
    if (std::find(order.begin(), order.end(), pid) == order.end()) {
      order.push_back(pid);
    }
  }
  const auto logs = workerLogs(log);
  std::vector<std::optional<int>> exits;
  for (const std::string& pid : order) {
    const auto& records = logs.at(pid);
    if (!records.count("component-pid")) {
      continue;  // a plain worker (core, output), or a launch that never ran the program
    }
    const auto exit = records.find("component-exit");
    exits.push_back(exit == records.end() ? std::nullopt
                                          : std::optional<int>(std::stoi(exit->second)));
  }
  return exits;
}

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

TEST(CaptureRestart, AClosedPlayoutWindowEndsTheRunAndTheHostsRestartPutsTheNewWindowOnAir) {
  testing::XvfbServer& x = testing::sharedXvfb();
  ASSERT_TRUE(x.running()) << x.error();
  TempDir dir;
  const std::string suffix = std::to_string(platform::currentProcessId());
  const std::string audioPipe = "\\\\.\\pipe\\kestova-restart-audio-" + suffix;
  const std::string controlPipe = "\\\\.\\pipe\\kestova-restart-control-" + suffix;

  // The playout's window, and its renderer audio in a process of its own, which stays while
  // the window goes and comes back (it connects again to each new capture program).
  auto window = std::make_unique<testing::StandInChild>(
      x.display(), std::vector<std::string>{"--window", "--log", dir / "first.frames"},
      dir.path(), "first-window");
  const std::uint64_t firstWindow = window->windowId();
  ASSERT_NE(firstWindow, 0u) << window->child().standardError();
  testing::StandInChild renderer(x.display(),
                                 {"--renderer-pcm", "--pipe-name", audioPipe, "--tone-hz", "1000",
                                  "--level-dbfs", "-12"},
                                 dir.path(), "renderer");

  // On air: the runtime's High Quality route through a router stand-in to a consumer.
  const std::uint16_t ingress = testing::freePort();
  const std::uint16_t egress = testing::freePort();
  ChildProcess router("kestova-router",
                      testing::routerArguments(ingress, egress, {"--stop-after-eof"},
                                               dir / "router.json"),
                      dir.path(), "router");
  testing::TestConsumer consumer(egress, "window-hq", "", 15000, frameNumberOf);
  ASSERT_TRUE(consumer.valid());
  ASSERT_TRUE(router.waitForOutput("kestova-router: consumer 1 connected", kBoundMs));
  testing::RuntimeRun runtime(
      {"--high-quality-endpoint", std::to_string(ingress), "--disable-live"});
  runtime.start();
  ASSERT_TRUE(runtime.process().waitForOutput("core: high-quality Router connected", kBoundMs))
      << runtime.process().standardOutput();

  // The add-on host, started by the host application's stand-in, which sends hello and
  // system.start, and system.stop and shutdown once the test lets it. The input worker is the
  // pwsh stand-in running the capture program (which takes only the stop event); the core and
  // output workers are plain stand-in workers. Restarts are plenty and the deadlines generous, so
  // that only a real failure ends the chain on a loaded machine.
  const fs::path output = dir.path() / "capture";
  const fs::path workerLog = dir.path() / "workers.log";
  const fs::path go = dir.path() / "go";
  const std::string feeder = dir / "feed.sh";
  std::ofstream(feeder)
      << "printf '{\"type\":\"hello\",\"requestId\":\"1\",\"protocolVersion\":3,"
         "\"client\":{\"product\":\"TALOVIN2\",\"version\":\"restart-test\",\"pid\":%d}}\\n' "
         "\"$1\"\n"
         "echo '{\"type\":\"system.start\",\"requestId\":\"2\"}'\n"
         "while [ ! -e \"$2\" ]; do sleep 0.05; done\n"
         "echo '{\"type\":\"system.stop\",\"requestId\":\"3\"}'\n"
         "echo '{\"type\":\"shutdown\",\"requestId\":\"4\"}'\n";
  std::vector<std::string> arguments = {
      "-c", "exec \"$0\" \"$@\" < <(/bin/bash \"$KESTOVA_FEEDER\" $$ \"$KESTOVA_GO\")",
      testing::binDir() + "/talovin2-host-stand-in", "--addon-control", "--stdin",
      "--control-pipe", controlPipe, "--answer-timeout-ms", "90000", "--",
      "--ready-timeout-ms", "30000", "--heartbeat-timeout-ms", "10000", "--stop-timeout-ms",
      "30000", "--input-worker", kPwsh, "--core-worker", kPwsh, "--output-worker", kPwsh,
      "--input-restart-limit", "10"};
  std::vector<std::string> capture = {"--run-component", testing::binDir() + "/talovin2-input-poc",
                                      "--component-stop-only"};
  for (const std::string& argument :
       {std::string("--input-adapter"), std::string("--endpoint"),
        std::to_string(runtime.inputPort()), std::string("--fps"), std::string("24/1"),
        std::string("--title-contains"), std::string("TALOVIN2 Fullscreen"),
        std::string("--duration"), std::string("3600"), std::string("--output"), output.string(),
        std::string("--audio-pipe-name"), audioPipe}) {
    capture.insert(capture.end(), {"--component-arg", argument});
  }
  for (const std::string& argument : capture) {
    arguments.insert(arguments.end(), {"--input-worker-arg", argument});
  }
  ChildProcess controller("/bin/bash", arguments, dir.path(), "controller",
                          {{"DISPLAY", x.display()},
                           {"KESTOVA_PWSH_LOG", workerLog.string()},
                           {"KESTOVA_FEEDER", feeder},
                           {"KESTOVA_GO", go.string()}});
  ASSERT_TRUE(controller.started());

  // The first window's pictures on air.
  const auto picturesFrom = [&](std::size_t from, std::size_t distinct) {
    return [from, distinct](const std::vector<ReceivedPacket>& packets) {
      std::set<std::uint32_t> numbers;
      for (std::size_t i = from; i < packets.size(); ++i) {
        if (packets[i].payloadBytes == kPictureBytes && packets[i].probed) {
          numbers.insert(*packets[i].probed);
        }
      }
      return numbers.size() >= distinct;
    };
  };
  ASSERT_TRUE(consumer.log().waitFor(picturesFrom(0, 24), 2 * kBoundMs))
      << controller.standardOutput() << controller.standardError()
      << runtime.process().standardOutput();
  ASSERT_TRUE(runtime.process().waitForOutput("core: input connected generation=1", 0));

  // The window goes: its program ends.
  const std::size_t closedAt = consumer.log().size();
  ASSERT_TRUE(window->child().signal(platform::Process::Signal::terminate));
  EXPECT_EQ(window->child().waitForExit(kBoundMs), 0);

  // The capture program ends by itself as a failure, with an end of stream for the runtime, and
  // its document says why.
  ASSERT_TRUE(eventually(
      [&] {
        const auto runs = captureRuns(workerLog);
        return !runs.empty() && runs[0].has_value();
      },
      kBoundMs, 20))
      << testing::readText(workerLog);
  EXPECT_EQ(captureRuns(workerLog)[0], std::optional<int>(3));
  EXPECT_TRUE(runtime.process().waitForOutput("core: input generation=1 ended reason=input_eof",
                                              kBoundMs))
      << runtime.process().standardOutput();
  const nlohmann::json document =
      nlohmann::json::parse(testing::readText(output / "input-adapter.json"), nullptr, false);
  ASSERT_TRUE(document.is_object()) << testing::readText(output / "input-adapter.json");
  EXPECT_EQ(document["error"], "capture target window closed (HWND=0x" + hex(firstWindow) + ")");
  EXPECT_EQ(document["eofSent"], true);
  EXPECT_EQ(document["transportFailed"], false);

  // The window comes back: the host's restart finds it and the picture returns, after the black
  // of the time without an input.
  testing::StandInChild second(x.display(), {"--window", "--log", dir / "second.frames"},
                               dir.path(), "second-window");
  // (The server may well give it the id the first one had.)
  ASSERT_NE(second.windowId(), 0u) << second.child().standardError();
  std::size_t blackAt = 0;
  ASSERT_TRUE(consumer.log().waitFor(
      [&](const std::vector<ReceivedPacket>& packets) {
        for (std::size_t i = closedAt; i < packets.size(); ++i) {
          if (packets[i].payloadBytes == kPictureBytes && packets[i].black) {
            blackAt = i;
            return true;
          }
        }
        return false;
      },
      kBoundMs))
      << "the program never went to black";
  EXPECT_TRUE(consumer.log().waitFor(picturesFrom(blackAt, 24), 2 * kBoundMs))
      << "the new window's pictures did not come back on air\n"
      << testing::readText(workerLog) << runtime.process().standardOutput();
  const std::vector<std::optional<int>> runs = captureRuns(workerLog);
  ASSERT_GE(runs.size(), 2u);
  EXPECT_FALSE(runs.back().has_value()) << "the last capture program runs";
  EXPECT_TRUE(runtime.process().waitForOutput("core: input connected generation=2", 0));

  // The host stops its workers: the running capture program ends its run in order.
  std::ofstream(go) << "go\n";
  EXPECT_EQ(controller.waitForExit(2 * kBoundMs), 0) << controller.standardError();
  EXPECT_TRUE(captureRuns(workerLog).back().has_value());
  EXPECT_EQ(runtime.stopByFile(), 0);
  EXPECT_EQ(router.waitForExit(kBoundMs), 0);
}

}  // namespace
}  // namespace kestova
