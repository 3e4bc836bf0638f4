#include "kestova/canonical/low_latency.hpp"

#include <exception>
#include <mutex>

#include "kestova/canonical/output_clock.hpp"
#include "kestova/canonical/route_feed.hpp"
#include "kestova/platform/clock.hpp"

namespace kestova::canonical {

void lowLatencyRouteLoop(CanonicalRuntime& runtime, int routeIndex) {
  try {
    OutputRoute& route = runtime.routes[routeIndex];
    const std::vector<std::uint8_t> blackFrame = makeBlackNv12Frame(kLiveWidth, kLiveHeight);
    const std::vector<std::uint8_t> silence(kTickAudioBytes, 0);
    std::int64_t deadline = media::nowNs();
    for (std::uint64_t k = 0; runtime.running.load(); ++k) {
      const RouteSignalRecord signal = copyRouteSignal(runtime, routeIndex);
      if (signal.state == "black_silence" && signal.generation != 0) {
        const std::uint64_t ptsNs = tickPtsNs(k);
        const std::uint64_t durationNs = tickDurationNs(k);
        MediaPacket video = media::makeMediaPacket(MediaPacketType::videoFrame, MediaStream::video,
                                                   k, ptsNs, durationNs,
                                                   std::vector<std::uint8_t>(blackFrame));
        MediaPacket audio = media::makeMediaPacket(MediaPacketType::audioBlock, MediaStream::audio,
                                                   k, ptsNs, durationNs,
                                                   std::vector<std::uint8_t>(silence));
        std::lock_guard transitionLock(runtime.transitionMutex);
        const RouteSignalRecord current = copyRouteSignal(runtime, routeIndex);
        if (current.state == signal.state && current.generation == signal.generation) {
          const QueueAdmission videoAdmission =
              enqueueRoutePacket(route, signal.generation, BatchKind::video, std::move(video));
          countRouteAdmission(runtime, routeIndex, videoAdmission);
          const QueueAdmission audioAdmission =
              enqueueRoutePacket(route, signal.generation, BatchKind::audio, std::move(audio));
          countRouteAdmission(runtime, routeIndex, audioAdmission);
          std::lock_guard lock(runtime.mutex);
          RouteStatusRecord& status = runtime.outputs[routeIndex];
          status.blackVideoFrames += videoAdmission.admitted ? 1 : 0;
          status.blackAudioBlocks += audioAdmission.admitted ? 1 : 0;
        }
      }
      deadline += static_cast<std::int64_t>(tickDurationNs(k));
      platform::sleepUntilNs(deadline);
    }
  } catch (const std::exception&) {
    failRuntime(runtime, "internal_error");
  }
}

}  // namespace kestova::canonical
