// Program Thru over a long run: the Input Adapter's real shared-texture producer in this process
// hands a picture to kestova-output-window in its shared mode (a process of its own, its presenter
// window at the default 960x540 on a private Xvfb) at 24/1, once with 1920x1080 pictures and once
// with 3840x2160 ones. The window's route is a scripted one: one "active" generation whose
// session is the producer's, a reference and a block of silence per frame (audio output off).
//
// Judged from the window's summary and the producer's counts:
// - framesPresented at least 99.9 % of the eligible frames (received, neither of a stale pool nor
//   released while no target was set);
// - no frame dropped for want of a free slot (producer) and no present dropped as busy
//   (presenter); no protocol or device error.
//
// Latency: for every frame the producer sent, from the hand-over (just before submitFrame) to the
// grab of the first picture of the window that shows that frame, as a capture of the window
// (Composite and DAMAGE on a connection of its own) sees it; every picture carries its sequence
// in a coded band. That is the put's completion plus the damage report and the grab, so it bounds
// the put's completion from above. Median and p99 of the frames seen; frames never seen are
// counted.
//
// Not measured here: the same frames through a cpu_raw_frame Program Thru route (a second
// canonical runtime without the fast path and a standard-mode window), which needs the raw
// Program Thru road from publisher to window that no harness drives yet.
//
// `program_thru_soak_bench [SECONDS]`: seconds per size after 5 s of warm-up (default 600);
// KESTOVA_BENCH_THRU_SOAK_SECONDS=<s> does the same. KESTOVA_BENCH_THRU_SIZES=1080p or 2160p runs
// one size only.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
constexpr std::int64_t kReportIntervalNs = 60'000'000'000;
constexpr double kPresentedTarget = 0.999;

struct Size {
  const char* label;
  std::uint32_t width;
  std::uint32_t height;
};

constexpr Size kSizes[] = {{"1080p24", 1920, 1080}, {"2160p24", 3840, 2160}};

struct Outcome {
  bool ran = false;
  std::string failure;
  kt::PresenterFigures presenter;
  poc::ProgramSharedProducerStatus producer;
  std::uint64_t handedOver = 0;
  std::uint64_t seen = 0;
  double p50 = 0;
  double p99 = 0;
  double max = 0;
  std::uint64_t grabs = 0;
  std::uint64_t unreadable = 0;
  std::optional<int> exitCode;
  double seconds = 0;
};

Outcome soak(const kestova::testing::XvfbServer& xvfb, const Size& size, int seconds) {
  Outcome out;
  kb::TempDir dir;
  kt::ReferenceRoute route(size.width, size.height, true);
  kt::ThruWindow window(dir, xvfb.display(), route.port(), std::string("thru-") + size.label);
  std::uint64_t windowId = 0;
  if (!window.started() ||
      !kestova::testing::eventually([&] { return route.connected(); }, 20'000, 20) ||
      !kestova::testing::eventually(
          [&] { return (windowId = kw::windowOfProcess(xvfb.display(), window.pid())) != 0; },
          20'000, 50)) {
    out.failure = "the window did not come up: " + window.errorOutput();
    return out;
  }
  const std::shared_ptr<kp::GpuDevice> device = kp::GpuDevice::create();
  if (!device) {
    out.failure = "no device";
    return out;
  }
  kt::PictureWatch watch;
  std::string error;
  if (!watch.start(xvfb.display(), windowId, size.width, size.height, error)) {
    out.failure = "the window cannot be captured: " + error;
    return out;
  }
  kt::FeedLoop feed(*device, window, size.width, size.height);
  if (!feed.start(error)) {
    out.failure = error;
    return out;
  }
  const std::int64_t from = nowNs();
  const std::int64_t end = from + std::int64_t{kWarmUpSeconds + seconds} * 1'000'000'000;
  for (std::int64_t next = from + kReportIntervalNs; next < end; next += kReportIntervalNs) {
    kp::sleepUntilNs(next);
    const poc::ProgramSharedProducerStatus s = feed.totals();
    char line[200];
    std::snprintf(line, sizeof line,
                  "%s %lld/%d s: %llu frames sent, %llu dropped for want of a slot, %llu pictures "
                  "grabbed",
                  size.label, static_cast<long long>((next - from) / 1'000'000'000),
                  kWarmUpSeconds + seconds, static_cast<unsigned long long>(s.framesPublished),
                  static_cast<unsigned long long>(s.droppedNoFreeSlot),
                  static_cast<unsigned long long>(watch.grabs()));
    kb::progress(line);
    if (!feed.failure().empty() || !window.process().running()) {
      break;
    }
  }
  kp::sleepUntilNs(end);
  out.seconds = static_cast<double>(nowNs() - from) / 1e9;
  // The last frames reach the window before the producer goes.
  kp::sleepForMs(500);
  feed.stop();
  out.failure = feed.failure();
  out.producer = feed.totals();
  route.finish();
  const nlohmann::json summary = window.finish(20'000, out.exitCode);
  watch.stop();
  out.presenter = kt::presenterFigures(summary);
  if (!out.presenter.ok) {
    out.failure += (out.failure.empty() ? "" : "; ") + std::string("no summary from the window: ") +
                   window.errorOutput();
    return out;
  }

  // Latency of the frames after the warm-up.
  const std::int64_t measuredFrom = from + std::int64_t{kWarmUpSeconds} * 1'000'000'000;
  std::vector<double> latencies;
  for (const auto& [sequence, handOver] : feed.handedOver()) {
    const std::optional<std::int64_t> grab = watch.take(static_cast<std::uint32_t>(sequence & 0xFFFF));
    if (handOver < measuredFrom) {
      continue;
    }
    ++out.handedOver;
    if (grab && *grab > handOver && *grab - handOver < 2'000'000'000) {
      latencies.push_back(static_cast<double>(*grab - handOver) / 1e6);
    }
  }
  std::sort(latencies.begin(), latencies.end());
  out.seen = latencies.size();
  out.p50 = kw::quantile(latencies, 0.5);
  out.p99 = kw::quantile(latencies, 0.99);
  out.max = latencies.empty() ? 0 : latencies.back();
  out.grabs = watch.grabs();
  out.unreadable = watch.unreadable();
  out.ran = true;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  kb::findBuiltPrograms();
  const std::optional<int> seconds =
      kestova::bench::thru::runSeconds(argc, argv, "KESTOVA_BENCH_THRU_SOAK_SECONDS", 600, 10);
  if (!seconds) {
    std::fprintf(stderr, "usage: program_thru_soak_bench [SECONDS]  (10 to 86400, default 600)\n");
    return 2;
  }
  const std::string only = kp::environmentVariable("KESTOVA_BENCH_THRU_SIZES").value_or("");
  std::printf("Program Thru soak: the real producer at 24/1 into kestova-output-window in its shared "
              "mode (presenter window 960x540, private Xvfb), %d s per size after %d s of warm-up "
              "(%s)\n",
              *seconds, kWarmUpSeconds, kb::loadAverages().c_str());
  std::fflush(stdout);
  kestova::testing::XvfbServer xvfb;
  if (!xvfb.running()) {
    std::fprintf(stderr, "Xvfb did not start: %s\n", xvfb.error().c_str());
    return 1;
  }
  bool allMet = true;
  for (const Size& size : kSizes) {
    if (!only.empty() && only.find(std::string(size.label).substr(0, 5)) == std::string::npos) {
      continue;
    }
    const Outcome o = soak(xvfb, size, *seconds);
    if (!o.ran) {
      std::printf("%s: not measured: %s\n", size.label, o.failure.c_str());
      allMet = false;
      continue;
    }
    const kt::PresenterFigures& p = o.presenter;
    const std::uint64_t eligible = p.eligible();
    const double share = eligible == 0 ? 0 : static_cast<double>(p.presented) / static_cast<double>(eligible);
    const bool presentedMet = eligible > 0 && share >= kPresentedTarget;
    const bool dropsMet = o.producer.droppedNoFreeSlot == 0 && p.busyDrops == 0 &&
                          p.protocolErrors == 0 && p.deviceErrors == 0 && o.failure.empty();
    std::printf(
        "\n%s over %.0f s: producer sent %llu, %llu without a session, %llu for want of a slot, "
        "%llu refused; presenter received %llu, eligible %llu, presented %llu (%.3f%%), "
        "released inactive %llu, stale %llu, busy drops %llu, protocol errors %llu, device "
        "errors %llu, presentation %ux%u; window exit %d%s%s\n",
        size.label, o.seconds, static_cast<unsigned long long>(o.producer.framesPublished),
        static_cast<unsigned long long>(o.producer.droppedDisconnected),
        static_cast<unsigned long long>(o.producer.droppedNoFreeSlot),
        static_cast<unsigned long long>(o.producer.rejectedFrames),
        static_cast<unsigned long long>(p.received), static_cast<unsigned long long>(eligible),
        static_cast<unsigned long long>(p.presented), 100.0 * share,
        static_cast<unsigned long long>(p.releasedInactive),
        static_cast<unsigned long long>(p.stale), static_cast<unsigned long long>(p.busyDrops),
        static_cast<unsigned long long>(p.protocolErrors),
        static_cast<unsigned long long>(p.deviceErrors), p.presentationWidth,
        p.presentationHeight, o.exitCode.value_or(-1), o.failure.empty() ? "" : "; ",
        o.failure.c_str());
    std::printf("  presented %.3f%% of eligible (target at least 99.9%%: %s); no slot or busy "
                "drops, no errors: %s\n",
                100.0 * share, presentedMet ? "met" : "MISSED", dropsMet ? "met" : "MISSED");
    std::printf("  hand-over to the picture in the window (capture grab): median %.2f ms, p99 "
                "%.2f ms, max %.2f ms over %llu of %llu frames sent after the warm-up (%llu grabs, "
                "%llu without a readable code)\n",
                o.p50, o.p99, o.max, static_cast<unsigned long long>(o.seen),
                static_cast<unsigned long long>(o.handedOver),
                static_cast<unsigned long long>(o.grabs),
                static_cast<unsigned long long>(o.unreadable));
    std::fflush(stdout);
    allMet = allMet && presentedMet && dropsMet;
  }
  std::printf("(%s at the end)\n", kb::loadAverages().c_str());
  return allMet ? 0 : 1;
}
