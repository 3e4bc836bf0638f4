// CPU of kestova-output-window playing a real route (kestova-canonical-runtime through
// kestova-router) next to GStreamer's own player of a live stream of the same size, in the same
// run, each pair measured back to back under the same load:
//   gst-launch-1.0 videotestsrc is-live=true ! video/x-raw,format=NV12,WxH,24/1 ! videoconvert
//   ! videoscale ! [video/x-raw,width=640,height=360 !] ximagesink
//   [audiotestsrc is-live=true ! audio/x-raw,S16LE,48000,2 ! audioconvert ! audioresample
//   ! pulsesink]
// For the 1080p24 and 720p24 routes, with the window at the size the Core opens it (640x360) and
// at the frame's size, without sound (the window's "fake" output; the peer plays none) and with
// sound (both play to a private PulseAudio server's null sink). The routes carry either what the
// runtime clocks without input (black and silence; the peer plays pattern=black and
// wave=silence) or a moving test picture and sound that a test publisher feeds the runtime (the
// peer plays its moving ball and a tone).
//
// The window runs with the options the Core gives it (--diagnostics among them).
//
// CPU is user plus system time of each process over the measured interval (after a warm-up), as
// a share of one core; both play 24 frames a second. Targets: at 640x360 the output window uses at
// most 1.2 times the peer's CPU; on black and silence it uses at most 3 % of a core. The X
// server's CPU over each interval is printed apart (both draw through it).
//
// 30 s per process after 5 s of warm-up; KESTOVA_BENCH_CPU_SECONDS=<s> changes it.
// KESTOVA_BENCH_CPU_ROWS=<text> measures only the rows whose label contains the text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "output_window_run.hpp"

namespace kb = kestova::bench;
namespace kw = kestova::bench::window;
namespace kp = kestova::platform;
using kp::nowNs;

namespace {

constexpr int kWarmUpSeconds = 5;
constexpr std::uint32_t kCoreWindowWidth = 640;
constexpr std::uint32_t kCoreWindowHeight = 360;

struct Usage {
  bool ok = false;
  double seconds = 0;
  double cpuSeconds = 0;
  double serverCpuSeconds = 0;
  std::uint64_t presented = 0;  // the output window's presents over its whole run
  std::uint64_t received = 0;
  std::string load;  // the load average when the interval ended
  double share() const { return seconds <= 0 ? 0 : cpuSeconds / seconds; }
  double serverShare() const { return seconds <= 0 ? 0 : serverCpuSeconds / seconds; }
};

// One row of the table: a route, the window's size, sound or not, and what the route carries.
struct Row {
  const kw::RouteSize* route;
  std::uint32_t width;
  std::uint32_t height;
  bool sound;
  bool moving;
  std::string label;
  Usage window;
  Usage peer;
};

double cpuOf(int pid) {
  const std::optional<kp::ProcessCpuTime> time = kp::processCpuTime(pid);
  return time ? static_cast<double>(time->totalNs()) / 1e9 : 0;
}

// Measures `pid` for `seconds` after the warm-up.
Usage measure(int pid, kb::ChildProcess& child, int serverPid, int seconds,
              const std::string& name) {
  Usage usage;
  kp::sleepForMs(kWarmUpSeconds * 1000);
  if (!child.running()) {
    std::fprintf(stderr, "%s ended early\n%s", name.c_str(), child.standardError().c_str());
    return usage;
  }
  const std::int64_t from = nowNs();
  const double cpuFrom = cpuOf(pid);
  const double serverFrom = cpuOf(serverPid);
  kp::sleepUntilNs(from + std::int64_t{seconds} * 1'000'000'000);
  usage.cpuSeconds = cpuOf(pid) - cpuFrom;
  usage.serverCpuSeconds = cpuOf(serverPid) - serverFrom;
  usage.seconds = static_cast<double>(nowNs() - from) / 1e9;
  usage.ok = child.running();
  usage.load = kb::loadAverages();
  char line[200];
  std::snprintf(line, sizeof line, "%s: %.1f%% of one core (%s)", name.c_str(),
                100.0 * usage.share(), usage.load.c_str());
  kb::progress(line);
  return usage;
}

Usage measureWindow(const kestova::testing::XvfbServer& xvfb,
                    const kestova::testing::PulseAudioServer& pulse, const Row& row, int seconds) {
  Usage usage;
  kb::TempDir dir;
  kw::RouteRun route(dir, *row.route);
  const std::string name = "window";
  // With the arguments the Core gives its windows besides the route's: --diagnostics.
  auto window =
      kw::startWindowProcess(dir, route.egressPort(), xvfb.display(), name,
                             row.sound ? pulse.server() : std::string(), {"--diagnostics"});
  if (!route.routerStarted() || !window->started() ||
      kw::sizeWindowOfProcess(xvfb.display(), window->pid(), row.width, row.height) == 0 ||
      !route.waitForConsumers(1, 10000) || !route.start()) {
    std::fprintf(stderr, "%s: the window did not come up\n%s", row.label.c_str(),
                 window->standardError().c_str());
    route.stop();
    return usage;
  }
  // A moving picture: the test publisher feeds the runtime for longer than the measurement.
  std::unique_ptr<kb::ChildProcess> publisher;
  if (row.moving) {
    const int frames = (seconds + kWarmUpSeconds + 30) * 24;
    publisher = std::make_unique<kb::ChildProcess>(
        "kestova-test-publisher",
        std::vector<std::string>{"--endpoint", std::to_string(route.runtime().inputPort()),
                                 "--frames", std::to_string(frames)},
        dir.path(), "publisher");
  }
  usage =
      measure(window->pid(), *window, xvfb.pid(), seconds, "kestova-output-window " + row.label);
  if (publisher) {
    publisher->signal(kp::Process::Signal::interrupt);
    publisher->waitForExit(15000);
  }
  const int runtimeCode = route.stop();
  const std::optional<int> code = window->waitForExit(15000);
  const nlohmann::json summary = nlohmann::json::parse(
      kestova::testing::readText(dir / (name + "-summary.json")), nullptr, false);
  if (!code || *code != 0 || runtimeCode != 0 || !summary.is_object()) {
    std::fprintf(stderr, "%s: the window did not end cleanly (exit %d, runtime %d)\n%s",
                 row.label.c_str(), code.value_or(-1), runtimeCode,
                 window->standardError().c_str());
    usage.ok = false;
    return usage;
  }
  usage.presented = summary["videoSinkPresentFrames"].get<std::uint64_t>();
  usage.received = summary["receivedVideoFrames"].get<std::uint64_t>();
  return usage;
}

Usage measurePeer(const kestova::testing::XvfbServer& xvfb,
                  const kestova::testing::PulseAudioServer& pulse, const std::string& gstLaunch,
                  const Row& row, int seconds) {
  kb::TempDir dir;
  const std::string caps = "video/x-raw,format=NV12,width=" + std::to_string(row.route->width) +
                           ",height=" + std::to_string(row.route->height) + ",framerate=24/1";
  std::vector<std::string> arguments = {"videotestsrc", "is-live=true"};
  if (!row.moving) {
    arguments.emplace_back("pattern=black");
  } else {
    arguments.emplace_back("pattern=ball");
  }
  for (const std::string& part :
       {std::string("!"), caps, std::string("!"), std::string("videoconvert"), std::string("!"),
        std::string("videoscale"), std::string("!")}) {
    arguments.push_back(part);
  }
  if (row.width != row.route->width || row.height != row.route->height) {
    arguments.push_back("video/x-raw,width=" + std::to_string(row.width) +
                        ",height=" + std::to_string(row.height));
    arguments.emplace_back("!");
  }
  arguments.emplace_back("ximagesink");
  std::vector<std::pair<std::string, std::string>> environment{{"DISPLAY", xvfb.display()}};
  if (row.sound) {
    for (const char* part :
         {"audiotestsrc", "is-live=true", row.moving ? "wave=sine" : "wave=silence", "!",
          "audio/x-raw,format=S16LE,rate=48000,channels=2", "!", "audioconvert", "!",
          "audioresample", "!", "pulsesink"}) {
      arguments.emplace_back(part);
    }
    environment.emplace_back("PULSE_SERVER", pulse.server());
  }
  kb::ChildProcess peer(gstLaunch, arguments, dir.path(), "peer", environment);
  // The X image sink opens its window at the size of its caps; making sure costs nothing.
  if (!peer.started() ||
      kw::sizeWindowOfProcess(xvfb.display(), peer.pid(), row.width, row.height) == 0) {
    std::fprintf(stderr, "%s: the peer's window did not come up\n%s", row.label.c_str(),
                 peer.standardError().c_str());
    return {};
  }
  Usage usage = measure(peer.pid(), peer, xvfb.pid(), seconds, "gst-launch-1.0 " + row.label);
  peer.signal(kp::Process::Signal::interrupt);
  peer.waitForExit(15000);
  return usage;
}

std::string rowLabel(const kw::RouteSize& route, std::uint32_t width, std::uint32_t height,
                     bool sound, bool moving) {
  return std::string(route.label) + " in " + std::to_string(width) + "x" + std::to_string(height) +
         (sound ? ", sound" : ", no sound") + (moving ? ", moving" : ", black");
}

}  // namespace

int main() {
  kb::findBuiltPrograms();
  const int seconds = kb::secondsFromEnvironment("KESTOVA_BENCH_CPU_SECONDS", 30);
  const char* only = std::getenv("KESTOVA_BENCH_CPU_ROWS");
  std::printf(
      "CPU of kestova-output-window on a real route and of a GStreamer player of the same "
      "stream (videotestsrc ! NV12 ! videoconvert ! videoscale ! ximagesink [+ sound to "
      "pulsesink]) on a private Xvfb and PulseAudio, %d s each after %d s of warm-up "
      "(%s)\n",
      seconds, kWarmUpSeconds, kb::loadAverages().c_str());
  std::fflush(stdout);
  const std::string gstLaunch = kw::findOnPath("gst-launch-1.0");
  if (gstLaunch.empty()) {
    kb::progress("gst-launch-1.0 is not installed: the output window is measured without its peer");
  }
  kestova::testing::XvfbServer xvfb;
  if (!xvfb.running()) {
    std::fprintf(stderr, "Xvfb did not start: %s\n", xvfb.error().c_str());
    return 1;
  }
  kestova::testing::PulseAudioServer pulse;
  if (!pulse.running()) {
    std::fprintf(stderr, "PulseAudio did not start: %s\n", pulse.error().c_str());
    return 1;
  }

  // The Core's window size first, with and without sound, on black and on a moving picture;
  // then the frame's size on black, as before.
  std::vector<Row> rows;
  for (const kw::RouteSize& route : kw::kRouteSizes) {
    for (const bool moving : {false, true}) {
      for (const bool sound : {false, true}) {
        rows.push_back({&route,
                        kCoreWindowWidth,
                        kCoreWindowHeight,
                        sound,
                        moving,
                        rowLabel(route, kCoreWindowWidth, kCoreWindowHeight, sound, moving),
                        {},
                        {}});
      }
    }
    for (const bool sound : {false, true}) {
      rows.push_back({&route,
                      route.width,
                      route.height,
                      sound,
                      false,
                      rowLabel(route, route.width, route.height, sound, false),
                      {},
                      {}});
    }
  }
  for (Row& row : rows) {
    if (only != nullptr && row.label.find(only) == std::string::npos) {
      continue;
    }
    row.window = measureWindow(xvfb, pulse, row, seconds);
    if (!gstLaunch.empty()) {
      row.peer = measurePeer(xvfb, pulse, gstLaunch, row, seconds);
    }
  }

  std::printf("\n%-36s %12s %12s %7s %14s %14s  %s\n", "stream and window", "window", "peer",
              "ratio", "Xvfb (window)", "Xvfb (peer)", "load at the window's end");
  for (const Row& row : rows) {
    if (!row.window.ok && !row.peer.ok) {
      continue;
    }
    auto share = [](const Usage& u) {
      char text[32];
      std::snprintf(text, sizeof text, u.ok ? "%.1f%%" : "-", 100.0 * u.share());
      return std::string(text);
    };
    char ratio[32] = "-";
    if (row.window.ok && row.peer.ok && row.peer.share() > 0) {
      std::snprintf(ratio, sizeof ratio, "%.2f", row.window.share() / row.peer.share());
    }
    auto server = [](const Usage& u) {
      char text[32];
      std::snprintf(text, sizeof text, u.ok ? "%.1f%%" : "-", 100.0 * u.serverShare());
      return std::string(text);
    };
    std::printf("%-36s %12s %12s %7s %14s %14s  %s\n", row.label.c_str(), share(row.window).c_str(),
                share(row.peer).c_str(), ratio, server(row.window).c_str(),
                server(row.peer).c_str(), row.window.load.c_str());
  }
  std::printf("(%s at the end)\n\n", kb::loadAverages().c_str());

  bool allOk = true;
  for (const Row& row : rows) {
    if (only != nullptr && row.label.find(only) == std::string::npos) {
      continue;
    }
    if (!row.window.ok) {
      allOk = false;
      std::printf("%s: the output window's run failed; no result\n", row.label.c_str());
      continue;
    }
    std::printf("%s: %.1f%% of one core, %llu of %llu received frames presented", row.label.c_str(),
                100.0 * row.window.share(), static_cast<unsigned long long>(row.window.presented),
                static_cast<unsigned long long>(row.window.received));
    const bool coreSize = row.width == kCoreWindowWidth && row.height == kCoreWindowHeight;
    if (coreSize && row.peer.ok) {
      const double ratio = row.window.share() / row.peer.share();
      std::printf("; %.2f x the peer (target at most 1.2 x: %s)", ratio,
                  ratio <= 1.2 ? "met" : "MISSED");
    } else if (coreSize) {
      allOk = allOk && gstLaunch.empty();
      std::printf("; the peer did not run");
    }
    if (coreSize && !row.moving) {
      std::printf("; on black and silence (target at most 3%%: %s)",
                  row.window.share() <= 0.03 ? "met" : "MISSED");
    }
    std::printf("\n");
  }
  return allOk ? 0 : 1;
}
