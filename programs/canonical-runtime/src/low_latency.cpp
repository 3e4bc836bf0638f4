/*
 * Puts media on an output route from one of two sources, chosen by the state in the route's
 * signal. While that state is "active", pushLatestFrame forwards source packets, and
 * seedLatestFrame feeds it a stored list of them. While it is "black_silence", lowLatencyRouteLoop
 * generates black pictures and silence, and lowLatencyInactive requests the change to that state.
 * Both producers hold transitionMutex from their last look at the signal until the packet is
 * enqueued, so a packet carries the generation it was checked against. Counters and generation
 * records are updated under runtime.mutex, which is taken after transitionMutex where both are
 * held.
 */
#include "kestova/canonical/low_latency.hpp"

#include <exception>
#include <mutex>

#include "kestova/canonical/output_clock.hpp"
#include "kestova/canonical/route_feed.hpp"
#include "kestova/canonical/transitions.hpp"
#include "kestova/platform/clock.hpp"

namespace kestova::canonical {

namespace {

// The input generation has to match as well as the state, so a late packet from an earlier input
// is refused even when the route is active again.
bool activeFor(const RouteSignalRecord& signal, std::uint32_t inputGeneration) {
  return signal.state == "active" && signal.inputGeneration == inputGeneration;
}

// A picture the route's descriptor (1280x720) can carry, directly or after the low-latency
// sender's 1920x1080 scaling.
bool carriablePicture(const LatestFrameTarget& target, std::size_t bytes) {
  return bytes == kLivePictureBytes ||
         (target.routeIndex == kLowLatency && bytes == kCanonicalPictureBytes);
}

// True while the Live target's current output generation has no first audio sample yet.
bool firstAudioWanted(CanonicalRuntime& runtime, const RouteSignalRecord& signal) {
  // Takes runtime.mutex itself; pushLatestFrame calls this holding transitionMutex but not
  // runtime.mutex.
  std::lock_guard lock(runtime.mutex);
  const OutputGenerationRecord* record = newestGenerationLocked(runtime);
  return record && record->outputGeneration == signal.generation && !record->firstAudio.seen;
}

bool isCanonicalFrame(const SharedMediaPacket& packet) {
  return packet.header.type == MediaPacketType::videoFrame ||
         packet.header.type == MediaPacketType::videoFrameWithSharedReference;
}

}  // namespace

void pushLatestFrame(CanonicalRuntime& runtime, const LatestFrameTarget& target,
                     std::uint32_t inputGeneration, SharedMediaPacket packet) {
  // Early refusal before transitionMutex is taken. valid() must come first because routeIndex is
  // used as an index right after it. The signal can still change after this test, so it is tested
  // again under the lock.
  if (!target.valid() || !runtime.routes[target.routeIndex].enabled ||
      !activeFor(copyRouteSignal(runtime, target.routeIndex), inputGeneration)) {
    return;
  }
  OutputRoute& route = runtime.routes[target.routeIndex];
  BatchKind kind;
  if (isCanonicalFrame(packet)) {
    packet.header.type = MediaPacketType::videoFrame;
    kind = BatchKind::video;
    if (!carriablePicture(target, packet.payload.size())) {
      // A picture of the wrong size is counted as a drop and returns before a sequence number is
      // taken.
      countRouteDrop(runtime, target.routeIndex, kind, false, false);
      return;
    }
  } else if (packet.header.type == MediaPacketType::audioBlock) {
    kind = BatchKind::audio;
  } else {
    return;
  }

  SampleRecord firstAudio;
  QueueAdmission admission;
  RouteSignalRecord signal;
  {
    // No sample lands after the barrier of a newer generation.
    std::lock_guard transitionLock(runtime.transitionMutex);
    signal = copyRouteSignal(runtime, target.routeIndex);
    if (!activeFor(signal, inputGeneration)) {
      return;
    }
    if (kind == BatchKind::video) {
      // Numbers are taken after the last signal check, so a refused packet leaves no gap. A packet
      // the queue then declines has already used its number.
      packet.header.sequence = runtime.nextVideoSequence++;
      packet.header.durationNs = kLatestFrameDurationNs;
    } else {
      packet.header.sequence = runtime.nextAudioSequence++;
    }
    // Has to run before the packet is moved into the queue, because it reads the header and
    // checksums the payload.
    if (target.servesLive && kind == BatchKind::audio && firstAudioWanted(runtime, signal)) {
      firstAudio.seen = true;
      firstAudio.sequence = packet.header.sequence;
      firstAudio.ptsNs = packet.header.ptsNs;
      firstAudio.durationNs = packet.header.durationNs;
      const std::uint64_t bytes = packet.payload.size();
      const std::uint32_t crc = media::crc32(packet.payload.data(), packet.payload.size());
      firstAudio.sourcePayloadBytes = firstAudio.livePayloadBytes = bytes;
      firstAudio.highQualityPayloadBytes = bytes;
      firstAudio.sourceCrc32 = firstAudio.liveCrc32 = firstAudio.highQualityCrc32 = crc;
      firstAudio.content = "latest-source";
    }
    admission = enqueueRoutePacket(route, signal.generation, kind, std::move(packet));
  }
  countRouteAdmission(runtime, target.routeIndex, admission);

  std::lock_guard lock(runtime.mutex);
  RouteStatusRecord& status = runtime.outputs[target.routeIndex];
  if (!target.servesLive) {
    if (admission.admitted) {
      ++(kind == BatchKind::video ? status.activeVideoFrames : status.activeAudioBlocks);
    }
    runtime.core.updatedAtNs = media::nowNs();
    return;
  }
  OutputGenerationRecord* record = newestGenerationLocked(runtime);
  // transitionMutex was released after the enqueue, so a newer generation may be the newest record
  // by now. The packet must not be counted there.
  if (!record || record->outputGeneration != signal.generation) {
    return;
  }
  if (admission.admitted) {
    ++(kind == BatchKind::video ? status.activeVideoFrames : status.activeAudioBlocks);
    ++(kind == BatchKind::video ? record->enqueuedLiveVideo : record->enqueuedLiveAudio);
  }
  // Tested again because runtime.mutex was free since firstAudioWanted looked, and a sample
  // already recorded must stay.
  if (firstAudio.seen && !record->firstAudio.seen) {
    record->firstAudio = std::move(firstAudio);
  }
  runtime.core.updatedAtNs = media::nowNs();
}

// Picks the picture with the highest pts in a first pass, then pushes that picture and the audio
// near it in list order. Without a picture, every audio block is pushed. Each push tests the
// signal anew, so a transition halfway through stops the rest.
void seedLatestFrame(CanonicalRuntime& runtime, const LatestFrameTarget& target,
                     std::uint32_t inputGeneration, const std::deque<SharedMediaPacket>& packets) {
  const SharedMediaPacket* newest = nullptr;
  for (const SharedMediaPacket& packet : packets) {
    // The strict comparison keeps the earlier of two pictures with equal pts.
    if (isCanonicalFrame(packet) && (!newest || packet.header.ptsNs > newest->header.ptsNs)) {
      newest = &packet;
    }
  }
  for (const SharedMediaPacket& packet : packets) {
    if (isCanonicalFrame(packet) && &packet != newest) {
      continue;
    }
    if (newest && packet.header.type == MediaPacketType::audioBlock) {
      // audio.pts + 40 ms >= frame.pts, without overflow.
      const std::uint64_t framePts = newest->header.ptsNs;
      // With a picture at 100 ms, audio at 60 ms is kept and audio at 59 ms is skipped. With a
      // picture at 30 ms, the first test fails and all audio is kept; the unsigned subtraction
      // would otherwise wrap to a huge value.
      if (framePts > kSeedAudioLeadNs && packet.header.ptsNs < framePts - kSeedAudioLeadNs) {
        continue;
      }
    }
    pushLatestFrame(runtime, target, inputGeneration, packet);
  }
}

// Does nothing unless the route is active for this same input generation, so a late call for an
// old input cannot blank the route of a newer one.
void lowLatencyInactive(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                        const std::string& reason) {
  if (!runtime.routes[kLowLatency].enabled ||
      !activeFor(copyRouteSignal(runtime, kLowLatency), inputGeneration)) {
    return;
  }
  if (!lowLatencyTransition(runtime, "black_silence", 0, reason, kCanonicalFramesPerBlock)) {
    runtime.logErr("core: low-latency inactive barrier dropped locally");
  }
}

void lowLatencyRouteLoop(CanonicalRuntime& runtime, int routeIndex) {
  try {
    OutputRoute& route = runtime.routes[routeIndex];
    const BlackPictures& black = blackPictures();
    std::int64_t deadline = media::nowNs();
    for (std::uint64_t k = 0; runtime.running.load(); ++k) {
      const RouteSignalRecord signal = copyRouteSignal(runtime, routeIndex);
      // Nothing is generated for generation 0, even in this state.
      if (signal.state == "black_silence" && signal.generation != 0) {
        const std::uint64_t ptsNs = tickPtsNs(k);
        const std::uint64_t durationNs = tickDurationNs(k);
        SharedMediaPacket video = media::makeSharedMediaPacket(
            MediaPacketType::videoFrame, MediaStream::video, k, ptsNs, durationNs, black.live);
        SharedMediaPacket audio = media::makeSharedMediaPacket(
            MediaPacketType::audioBlock, MediaStream::audio, k, ptsNs, durationNs, black.silence);
        std::lock_guard transitionLock(runtime.transitionMutex);
        // The packets were built before the lock was taken, so the signal is read again. If state
        // or generation moved, this tick's pair is discarded rather than queued behind a newer
        // barrier.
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
      // The deadline grows by the tick length instead of restarting from the current time, so time
      // spent in the loop body does not add up as drift. k also advances on idle ticks, which
      // keeps pts in step with the deadline.
      deadline += static_cast<std::int64_t>(tickDurationNs(k));
      platform::sleepUntilNs(deadline);
    }
  } catch (const std::exception&) {
    failRuntime(runtime, "internal_error");
  }
}

}  // namespace kestova::canonical
