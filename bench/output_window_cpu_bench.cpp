// CPU per stream of kestova-output-window playing a real route (the runtime clocking black and
// silence at 24/1 through kestova-router), at 1080p24 and at 720p24, next to GStreamer's own
// player of a live stream of the same size in the same run:
//   gst-launch-1.0 videotestsrc is-live=true ! video/x-raw,format=NV12,WxH,24/1 ! videoconvert
//   ! ximagesink
// Both windows are on a private Xvfb at the frame's size (the output window is resized to it; the
// peer's X image sink opens its window at the stream's size). Audio of the output window goes to
// the "fake" output (a synchronised fakesink), so no sound server is needed.
//
// CPU is user plus system time of each process over the measured interval (after a warm-up),
// as a share of one core; both play 24 frames a second. Target: the output window uses at most
// 1.5 times the peer's CPU. The X server's CPU over each interval is printed apart (both draw
// through it; the target is on the processes themselves).
//
// 60 s per process after 5 s of warm-up; KESTOVA_BENCH_CPU_SECONDS=<s> shortens the run.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

struct Usage {
  bool ok = false;
  double seconds = 0;
  double cpuSeconds = 0;
  double systemSeconds = 0;
  double serverCpuSeconds = 0;
  std::uint64_t presented = 0;  // the output window's presents over its whole run
  std::uint64_t received = 0;
  double wholeRunSeconds = 0;
  double share() const { return seconds <= 0 ? 0 : cpuSeconds / seconds; }
  double serverShare() const { return seconds <= 0 ? 0 : serverCpuSeconds / seconds; }
};

double cpuOf(int pid, bool systemOnly = false) {
  const std::optional<kp::ProcessCpuTime> time = kp::processCpuTime(pid);
  if (!time) {
    return 0;
  }
  return static_cast<double>(systemOnly ? time->totalNs() - time->userNs : time->totalNs()) / 1e9;
}

// Measures `pid` for `seconds` after the warm-up, with progress every 10 s.
Usage measure(int pid, kb::ChildProcess& child, int serverPid, int seconds, const std::string& name) {
  Usage usage;
  kp::sleepForMs(kWarmUpSeconds * 1000);
  if (!child.running()) {
    std::fprintf(stderr, "%s ended early\n%s", name.c_str(), child.standardError().c_str());
    return usage;
  }
  const std::int64_t from = nowNs();
  const double cpuFrom = cpuOf(pid);
  const double systemFrom = cpuOf(pid, true);
  const double serverFrom = cpuOf(serverPid);
  const std::int64_t end = from + std::int64_t{seconds} * 1'000'000'000;
  for (std::int64_t next = from + 10'000'000'000; next < end; next += 10'000'000'000) {
    kp::sleepUntilNs(next);
    char line[160];
    std::snprintf(line, sizeof line, "%s %lld/%d s: %.1f%% of one core so far", name.c_str(),
                  static_cast<long long>((next - from) / 1'000'000'000), seconds,
                  100.0 * (cpuOf(pid) - cpuFrom) / (static_cast<double>(next - from) / 1e9));
    kb::progress(line);
  }
  kp::sleepUntilNs(end);
  usage.cpuSeconds = cpuOf(pid) - cpuFrom;
  usage.systemSeconds = cpuOf(pid, true) - systemFrom;
  usage.serverCpuSeconds = cpuOf(serverPid) - serverFrom;
  usage.seconds = static_cast<double>(nowNs() - from) / 1e9;
  usage.ok = child.running();
  return usage;
}

Usage measureWindow(const kestova::testing::XvfbServer& xvfb, const kw::RouteSize& size,
                    int seconds) {
  Usage usage;
  kb::TempDir dir;
  kw::RouteRun route(dir, size);
  const std::string name = std::string("window-") + size.label;
  auto window = kw::startWindowProcess(dir, route.egressPort(), xvfb.display(), name);
  if (!route.routerStarted() || !window->started() ||
      kw::sizeWindowOfProcess(xvfb.display(), window->pid(), size.width, size.height) == 0 ||
      !route.waitForConsumers(1, 10000) || !route.start()) {
    std::fprintf(stderr, "%s did not come up\n%s", name.c_str(), window->standardError().c_str());
    route.stop();
    return usage;
  }
  const std::int64_t started = nowNs();
  usage = measure(window->pid(), *window, xvfb.pid(), seconds, "kestova-output-window " +
                                                                   std::string(size.label));
  const int runtimeCode = route.stop();
  const std::optional<int> code = window->waitForExit(15000);
  usage.wholeRunSeconds = static_cast<double>(nowNs() - started) / 1e9;
  const nlohmann::json summary = nlohmann::json::parse(
      kestova::testing::readText(dir / (name + "-summary.json")), nullptr, false);
  if (!code || *code != 0 || runtimeCode != 0 || !summary.is_object()) {
    std::fprintf(stderr, "%s did not end cleanly (exit %d, runtime %d)\n%s", name.c_str(),
                 code.value_or(-1), runtimeCode, window->standardError().c_str());
    usage.ok = false;
    return usage;
  }
  usage.presented = summary["videoSinkPresentFrames"].get<std::uint64_t>();
  usage.received = summary["receivedVideoFrames"].get<std::uint64_t>();
  return usage;
}

Usage measurePeer(const kestova::testing::XvfbServer& xvfb, const std::string& gstLaunch,
                  const kw::RouteSize& size, int seconds) {
  kb::TempDir dir;
  const std::string caps = "video/x-raw,format=NV12,width=" + std::to_string(size.width) +
                           ",height=" + std::to_string(size.height) + ",framerate=24/1";
  kb::ChildProcess peer(gstLaunch,
                        {"videotestsrc", "is-live=true", "!", caps, "!", "videoconvert", "!",
                         "ximagesink"},
                        dir.path(), "peer", {{"DISPLAY", xvfb.display()}});
  // The X image sink opens its window at the stream's size; making sure costs nothing.
  if (!peer.started() ||
      kw::sizeWindowOfProcess(xvfb.display(), peer.pid(), size.width, size.height) == 0) {
    std::fprintf(stderr, "the peer's window did not come up at %ux%u\n%s", size.width,
                 size.height, peer.standardError().c_str());
    return {};
  }
  Usage usage = measure(peer.pid(), peer, xvfb.pid(), seconds,
                        std::string("gst-launch-1.0 peer ") + size.label);
  peer.signal(kp::Process::Signal::interrupt);
  peer.waitForExit(15000);
  return usage;
}

}  // namespace

int main() {
  kb::findBuiltPrograms();
  const int seconds = kb::secondsFromEnvironment("KESTOVA_BENCH_CPU_SECONDS", 60);
  std::printf("CPU per stream of kestova-output-window on a real route and of a GStreamer peer "
              "(videotestsrc ! NV12 ! videoconvert ! ximagesink), windows at the frame's size on a "
              "private Xvfb, %d s each after %d s of warm-up (%s)\n",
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

  struct Row {
    const kw::RouteSize* size;
    Usage window;
    Usage peer;
  };
  std::vector<Row> rows;
  for (const kw::RouteSize& size : kw::kRouteSizes) {
    Row row{&size, measureWindow(xvfb, size, seconds), {}};
    if (!gstLaunch.empty()) {
      row.peer = measurePeer(xvfb, gstLaunch, size, seconds);
    }
    rows.push_back(row);
  }

  std::printf("\n%-8s %-22s %8s %8s %9s %10s %12s\n", "size", "process", "s", "CPU s",
              "system s", "of a core", "Xvfb of core");
  for (const Row& row : rows) {
    for (const auto& [name, u] : {std::pair{"kestova-output-window", row.window},
                                  std::pair{"gst-launch-1.0 peer", row.peer}}) {
      if (!u.ok) {
        std::printf("%-8s %-22s %s\n", row.size->label, name, "not measured");
        continue;
      }
      std::printf("%-8s %-22s %8.2f %8.2f %9.2f %9.1f%% %11.1f%%\n", row.size->label, name,
                  u.seconds, u.cpuSeconds, u.systemSeconds, 100.0 * u.share(),
                  100.0 * u.serverShare());
    }
  }
  std::printf("(%s at the end)\n\n", kb::loadAverages().c_str());

  bool allOk = true;
  for (const Row& row : rows) {
    if (!row.window.ok) {
      allOk = false;
      std::printf("%s: the output window's run failed; no result\n", row.size->label);
      continue;
    }
    const double presentedPerSecond =
        static_cast<double>(row.window.presented) / row.window.wholeRunSeconds;
    if (!row.peer.ok) {
      allOk = allOk && gstLaunch.empty();
      std::printf("%s: the output window uses %.1f%% of one core (%.1f presents a second); the "
                  "peer did not run, so the target is not judged\n",
                  row.size->label, 100.0 * row.window.share(), presentedPerSecond);
      continue;
    }
    const double ratio = row.window.share() / row.peer.share();
    std::printf("%s: the output window uses %.1f%% of one core (%.1f presents a second, %llu of "
                "%llu received) = %.2f x the peer's %.1f%% (target at most 1.5 x: %s)\n",
                row.size->label, 100.0 * row.window.share(), presentedPerSecond,
                static_cast<unsigned long long>(row.window.presented),
                static_cast<unsigned long long>(row.window.received), ratio,
                100.0 * row.peer.share(), ratio <= 1.5 ? "met" : "MISSED");
  }
  return allOk ? 0 : 1;
}
