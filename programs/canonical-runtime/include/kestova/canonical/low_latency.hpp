#pragma once
// The latest-frame path: input samples go straight into a route's queue as they arrive, newest
// picture first, bypassing the canonical output clock; only while the route has no input does a
// local generator fill it with black 1280x720 frames and silence at 24/1. It serves the
// low-latency route, or Live in place of the output clock under --low-latency-live.

#include <cstdint>
#include <deque>
#include <string>

#include "kestova/canonical/runtime_model.hpp"

namespace kestova::canonical {

// Frames on the latest-frame path all say one 24/1 frame long, whatever the input sent.
inline constexpr std::uint64_t kLatestFrameDurationNs = 41'666'666;
// Staged audio that starts more than this before the newest staged picture is not seeded.
inline constexpr std::uint64_t kSeedAudioLeadNs = 40'000'000;

// Where an input session sends its latest frames: the low-latency route, or Live under
// --low-latency-live. No route at all when routeIndex is negative.
struct LatestFrameTarget {
  int routeIndex = -1;
  bool servesLive = false;
  bool valid() const { return routeIndex >= 0; }
};

// Enqueues an input sample on the target when the target's signal is active for this input
// generation; video is renumbered from the activation on. Reference frames, and pictures that
// are neither 1280x720 nor (on the low-latency route, whose sender scales them) 1920x1080, are
// released; such a picture counts as a dropped video frame of the route.
void pushLatestFrame(CanonicalRuntime& runtime, const LatestFrameTarget& target,
                     std::uint32_t inputGeneration, SharedMediaPacket packet);

// Seeds a freshly activated target from the staged packets: only the newest picture, and the
// audio from 40 ms before it on.
void seedLatestFrame(CanonicalRuntime& runtime, const LatestFrameTarget& target,
                     std::uint32_t inputGeneration, const std::deque<SharedMediaPacket>& packets);

// The generator thread of a latest-frame route (black and silence are the process's shared ones).
void lowLatencyRouteLoop(CanonicalRuntime& runtime, int routeIndex);

// Turns the low-latency route to black and silence when the input generation it follows ends.
// Not fatal when its barrier is refused.
void lowLatencyInactive(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                        const std::string& reason);

}  // namespace kestova::canonical
