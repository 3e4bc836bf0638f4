// CPU per stream of kestova-output-window in its Program Thru shared mode at 1080p24: the Input
// Adapter's real producer in this process hands it 1920x1080 NV12 pictures at 24/1 over the shared
// texture link, its scripted route carries a reference per frame (no audio), and its presenter
// window on a private Xvfb converts and shows every frame. Beside it in the same run, GStreamer's
// own player of a stream of the same size:
//   gst-launch-1.0 videotestsrc ! video/x-raw,format=NV12,width=1920,height=1080,framerate=24/1
//   ! videoconvert ! ximagesink
//
// The window is measured twice: with its client area at 1920x1080 (the peer's size: this row is
// the one judged) and at the presenter's default 960x540 (for information). CPU is user plus
// system time of the process over the measured interval, after a warm-up, as a share of one core.
// The X server's CPU and this process's (the producer: the copy into a slot and the send) are
// printed apart. Target: the window uses at most 1.0 times the peer's CPU.
//
// 60 s per row after 5 s of warm-up; KESTOVA_BENCH_THRU_CPU_SECONDS=<s> changes it.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "program_thru_run.hpp"

namespace kb = kestova::bench;
namespace kt = kestova::bench::thru;
namespace kw = kestova::bench::window;
namespace kp = kestova::platform;
using kp::nowNs;

namespace {

constexpr int kWarmUpSeconds = 5;
constexpr double kTargetRatio = 1.0;

struct Usage {
  bool ok = false;
  std::string failure;
  double seconds = 0;
  double cpuSeconds = 0;
  double serverCpuSeconds = 0;
  double selfCpuSeconds = 0;
  kt::PresenterFigures presenter;
  double share() const { return seconds <= 0 ? 0 : cpuSeconds / seconds; }
  double serverShare() const { return seconds <= 0 ? 0 : serverCpuSeconds / seconds; }
  double selfShare() const { return seconds <= 0 ? 0 : selfCpuSeconds / seconds; }
};

// Measures `pid` for `seconds` after the warm-up, with progress every 10 s.
void measure(int pid, kb::ChildProcess& child, int serverPid, int seconds, const std::string& name,
             Usage& usage) {
  kp::sleepForMs(kWarmUpSeconds * 1000);
  if (!child.running()) {
    usage.failure = name + " ended early: " + child.standardError();
    return;
  }
  const int self = kp::currentProcessId();
  const std::int64_t from = nowNs();
  const double cpuFrom = kb::processCpuSeconds(pid);
  const double serverFrom = kb::processCpuSeconds(serverPid);
  const double selfFrom = kb::processCpuSeconds(self);
  const std::int64_t end = from + std::int64_t{seconds} * 1'000'000'000;
  for (std::int64_t next = from + 10'000'000'000; next < end; next += 10'000'000'000) {
    kp::sleepUntilNs(next);
    char line[160];
    std::snprintf(line, sizeof line, "%s %lld/%d s: %.1f%% of one core so far", name.c_str(),
                  static_cast<long long>((next - from) / 1'000'000'000), seconds,
                  100.0 * (kb::processCpuSeconds(pid) - cpuFrom) /
                      (static_cast<double>(next - from) / 1e9));
    kb::progress(line);
  }
  kp::sleepUntilNs(end);
  usage.cpuSeconds = kb::processCpuSeconds(pid) - cpuFrom;
  usage.serverCpuSeconds = kb::processCpuSeconds(serverPid) - serverFrom;
  usage.selfCpuSeconds = kb::processCpuSeconds(self) - selfFrom;
  usage.seconds = static_cast<double>(nowNs() - from) / 1e9;
  usage.ok = child.running();
}

Usage measureWindow(const kestova::testing::XvfbServer& xvfb, std::uint32_t width,
                    std::uint32_t height, int seconds) {
  Usage usage;
  kb::TempDir dir;
  kt::ReferenceRoute route(1920, 1080, false);
  const std::string name = "thru-" + std::to_string(width) + "x" + std::to_string(height);
  kt::ThruWindow window(dir, xvfb.display(), route.port(), name);
  // The presenter makes its surface at the client size it has when the pool opens: the window is
  // sized before the producer connects.
  if (!window.started() ||
      !kestova::testing::eventually([&] { return route.connected(); }, 20'000, 20) ||
      kw::sizeWindowOfProcess(xvfb.display(), window.pid(), width, height) == 0) {
    usage.failure = name + " did not come up: " + window.errorOutput();
    return usage;
  }
  const std::shared_ptr<kp::GpuDevice> device = kp::GpuDevice::create();
  if (!device) {
    usage.failure = "no device";
    return usage;
  }
  kt::FeedLoop feed(*device, window, 1920, 1080);
  std::string error;
  if (!feed.start(error)) {
    usage.failure = error;
    return usage;
  }
  measure(window.pid(), window.process(), xvfb.pid(), seconds,
          "kestova-output-window shared " + std::to_string(width) + "x" + std::to_string(height),
          usage);
  feed.stop();
  route.finish();
  std::optional<int> code;
  usage.presenter = kt::presenterFigures(window.finish(20'000, code));
  if (!feed.failure().empty()) {
    usage.ok = false;
    usage.failure = feed.failure();
  } else if (!usage.presenter.ok) {
    usage.ok = false;
    usage.failure = "no summary from the window: " + window.errorOutput();
  }
  return usage;
}

Usage measurePeer(const kestova::testing::XvfbServer& xvfb, const std::string& gstLaunch,
                  int seconds) {
  Usage usage;
  kb::TempDir dir;
  kb::ChildProcess peer(gstLaunch,
                        {"videotestsrc", "!",
                         "video/x-raw,format=NV12,width=1920,height=1080,framerate=24/1", "!",
                         "videoconvert", "!", "ximagesink"},
                        dir.path(), "peer", {{"DISPLAY", xvfb.display()}});
  if (!peer.started() || kw::sizeWindowOfProcess(xvfb.display(), peer.pid(), 1920, 1080) == 0) {
    usage.failure = "the peer's window did not come up at 1920x1080: " + peer.standardError();
    return usage;
  }
  measure(peer.pid(), peer, xvfb.pid(), seconds, "gst-launch-1.0 peer 1920x1080", usage);
  peer.signal(kp::Process::Signal::interrupt);
  peer.waitForExit(15000);
  return usage;
}

void printRow(const char* name, const Usage& u) {
  if (!u.ok) {
    std::printf("%-40s not measured: %s\n", name, u.failure.c_str());
    return;
  }
  std::printf("%-40s %7.2f %7.2f %9.1f%% %11.1f%% %13.1f%%\n", name, u.seconds, u.cpuSeconds,
              100.0 * u.share(), 100.0 * u.serverShare(), 100.0 * u.selfShare());
}

}  // namespace

int main() {
  kb::findBuiltPrograms();
  const int seconds = kb::secondsFromEnvironment("KESTOVA_BENCH_THRU_CPU_SECONDS", 60);
  std::printf("CPU per stream of kestova-output-window in its Program Thru shared mode at 1080p24 "
              "(the real producer in this process) and of a GStreamer peer (videotestsrc ! NV12 "
              "1920x1080 24/1 ! videoconvert ! ximagesink) on a private Xvfb, %d s each after %d s "
              "of warm-up (%s)\n",
              seconds, kWarmUpSeconds, kb::loadAverages().c_str());
  std::fflush(stdout);
  const std::string gstLaunch = kw::findOnPath("gst-launch-1.0");
  kestova::testing::XvfbServer xvfb;
  if (!xvfb.running()) {
    std::fprintf(stderr, "Xvfb did not start: %s\n", xvfb.error().c_str());
    return 1;
  }
  const Usage full = measureWindow(xvfb, 1920, 1080, seconds);
  const Usage small = measureWindow(xvfb, 960, 540, seconds);
  Usage peer;
  if (gstLaunch.empty()) {
    peer.failure = "gst-launch-1.0 is not installed";
  } else {
    peer = measurePeer(xvfb, gstLaunch, seconds);
  }

  std::printf("\n%-40s %7s %7s %10s %12s %14s\n", "process", "s", "CPU s", "of a core",
              "Xvfb of core", "bench of core");
  printRow("kestova-output-window shared 1920x1080", full);
  printRow("kestova-output-window shared 960x540", small);
  printRow("gst-launch-1.0 peer 1920x1080", peer);
  for (const auto& [label, u] : {std::pair{"1920x1080", full}, std::pair{"960x540", small}}) {
    if (u.ok) {
      std::printf("window %s: presented %llu of %llu received, %llu busy drops, presentation "
                  "%ux%u\n",
                  label, static_cast<unsigned long long>(u.presenter.presented),
                  static_cast<unsigned long long>(u.presenter.received),
                  static_cast<unsigned long long>(u.presenter.busyDrops),
                  u.presenter.presentationWidth, u.presenter.presentationHeight);
    }
  }
  std::printf("(%s at the end)\n\n", kb::loadAverages().c_str());
  if (!full.ok || !peer.ok) {
    std::printf("the target is not judged: a row was not measured\n");
    return 1;
  }
  const double ratio = full.share() / peer.share();
  std::printf("1080p24: the shared-mode window uses %.1f%% of one core = %.2f x the peer's %.1f%% "
              "(target at most %.1f x: %s)\n",
              100.0 * full.share(), ratio, 100.0 * peer.share(), kTargetRatio,
              ratio <= kTargetRatio ? "met" : "MISSED");
  return ratio <= kTargetRatio ? 0 : 1;
}
