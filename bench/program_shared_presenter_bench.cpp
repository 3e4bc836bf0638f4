// The Program shared-texture presenter's work per frame, on a private Xvfb: from the moment a
// frame's metadata is sent until the presenter has released its slot (ready wait, NV12 to BGRA
// conversion into the surface's back buffer, release signal), and until the frame's present has
// been counted. A 1920x1080 pool into a window of 960x540 (the Program Thru default) and of
// 1920x1080, 240 frames each, one at a time as the producer of a 24/1 run sends them.
//
// The presenter converts on the CPU on its own thread: it keeps the producer's slots flowing only
// while a frame's work stays inside the frame interval. Target: the p99 time to the release is at
// most one 24/1 interval (41.7 ms). The present is looked for every 0.2 ms, so its figures carry
// that much more.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "display_servers.hpp"
#include "kestova/output_window/program_shared_presenter.hpp"
#include "kestova/platform/clock.hpp"
#include "media_peers.hpp"
#include "scripted_producer.hpp"

namespace {

namespace kp = kestova::platform;

constexpr int kFrames = 240;
constexpr double kTargetMs = 1000.0 / 24;

struct Figures {
  double medianMs = 0;
  double p99Ms = 0;
  double maxMs = 0;
};

Figures figures(std::vector<double> samples) {
  if (samples.empty()) {
    return {};
  }
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  return {at(0.5), at(0.99), samples.back()};
}

bool runCase(const std::string& display, std::uint32_t width, std::uint32_t height) {
  media_poc::ProgramSharedPresenter presenter;
  media_poc::ProgramSharedPresenterConfig config;
  const std::uint16_t port = kestova::testing::freePort();
  config.endpoint = std::to_string(port);
  config.display = display;
  config.width = width;
  config.height = height;
  config.x = 0;
  config.y = 0;
  std::string error;
  if (!media_poc::startPresenter(presenter, config, error)) {
    std::fprintf(stderr, "presenter did not start: %s\n", error.c_str());
    return false;
  }
  media_poc::testing::ScriptedProducer producer;
  if (!producer.ready() || !producer.connect(port) || !producer.openPool()) {
    std::fprintf(stderr, "the producer could not open its pool\n");
    return false;
  }
  media_poc::submitReference(presenter, 1, 1);
  // Two pictures taking turns, so every frame is a real change.
  const std::vector<media_poc::testing::Yuv> pictures[2] = {
      {{16, 128, 128}, {235, 128, 128}, {81, 90, 240}, {145, 54, 34}},
      {{126, 128, 128}, {41, 240, 110}, {170, 166, 16}, {63, 102, 240}}};
  std::vector<double> released;
  std::vector<double> presented;
  for (int i = 1; i <= kFrames; ++i) {
    const poc::FrameMetadata frame = producer.nextFrame(1, static_cast<std::uint64_t>(i));
    if (frame.releaseFenceValue > poc::kSharedTextureCount &&
        !producer.waitReleased(frame.releaseFenceValue - poc::kSharedTextureCount, 5'000)) {
      return false;
    }
    producer.fillSlot(frame.slotIndex, pictures[i % 2]);
    const media_poc::PresenterStatus before = media_poc::presenterSnapshot(presenter);
    const std::uint64_t shownBefore = before.framesPresented + before.presentBusyDrops;
    const std::int64_t sent = kp::nowNs();
    if (!producer.sendFrame(frame) || !producer.waitReleased(frame.releaseFenceValue, 5'000)) {
      std::fprintf(stderr, "frame %d was not released\n", i);
      return false;
    }
    released.push_back((kp::nowNs() - sent) / 1e6);
    for (;;) {
      const media_poc::PresenterStatus now = media_poc::presenterSnapshot(presenter);
      if (now.framesPresented + now.presentBusyDrops > shownBefore) {
        break;
      }
      if (kp::nowNs() - sent > 5'000'000'000) {
        return false;
      }
      kp::sleepUntilNs(kp::nowNs() + 200'000);
    }
    presented.push_back((kp::nowNs() - sent) / 1e6);
  }
  const media_poc::PresenterStatus status = media_poc::presenterSnapshot(presenter);
  const Figures r = figures(released);
  const Figures p = figures(presented);
  std::printf(
      "1920x1080 pool into a %ux%u window, %d frames: to the release median %.2f ms, p99 %.2f ms, "
      "max %.2f ms; to the counted present median %.2f ms, p99 %.2f ms; presented %llu, busy "
      "drops %llu; target p99 to the release at most %.1f ms: %s\n",
      width, height, kFrames, r.medianMs, r.p99Ms, r.maxMs, p.medianMs, p.p99Ms,
      static_cast<unsigned long long>(status.framesPresented),
      static_cast<unsigned long long>(status.presentBusyDrops), kTargetMs,
      r.p99Ms <= kTargetMs ? "met" : "MISSED");
  return true;
}

}  // namespace

int main() {
  kestova::testing::XvfbServer xvfb;
  if (!xvfb.running()) {
    std::fprintf(stderr, "Xvfb did not start: %s\n", xvfb.error().c_str());
    return 1;
  }
  bool ok = runCase(xvfb.display(), 960, 540);
  ok = runCase(xvfb.display(), 1920, 1080) && ok;
  return ok ? 0 : 1;
}
