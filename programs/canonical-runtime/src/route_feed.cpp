/*
 * Wraps media packets in generation-stamped batches, hands them to a route's queue and books what
 * was refused or discarded. The enqueue functions return a QueueAdmission without touching the
 * counters; the caller passes it to countRouteAdmission. Batches given up after they left the
 * queue go through countRouteDrop instead. Both counting functions take runtime.mutex themselves,
 * so callers release it first.
 */
#include "kestova/canonical/route_feed.hpp"

#include "kestova/common/frame_trace.hpp"

namespace kestova::canonical {

namespace {
RouteBatch singlePacketBatch(std::uint32_t generation, BatchKind kind, SharedMediaPacket&& packet) {
  RouteBatch batch;
  batch.generation = generation;
  batch.kind = kind;
  batch.packets.push_back(std::move(packet));
  return batch;
}

SharedMediaPacket eofPacket() { return media::shareMediaPacket(media::buildEofPacket(0, 0)); }

}  // namespace

QueueAdmission enqueueRoutePacket(OutputRoute& route, std::uint32_t generation, BatchKind kind,
                                  SharedMediaPacket packet, SenderWake wake) {
  if (kind == BatchKind::video) {
    // The sequence is read here because the packet is moved away below. The mark is set before the
    // push, so a refused frame is traced too.
    common::frame_trace::mark(common::frame_trace::Stage::routeQueued,
                              static_cast<std::uint16_t>(route.index), packet.header.sequence);
  }
  return tryPushRouteBatch(route.queue, singlePacketBatch(generation, kind, std::move(packet)),
                           wake);
}

// May block the calling thread until the sender frees space, so it suits shutdown rather than the
// output tick.
QueueAdmission enqueueRoutePacketWaiting(OutputRoute& route, std::uint32_t generation,
                                         BatchKind kind, SharedMediaPacket packet) {
  return pushRouteBatchWaiting(route.queue,
                               singlePacketBatch(generation, kind, std::move(packet)));
}

// The three packets fill a RoutePackets exactly; a fourth push_back would throw. The sender also
// writes this set right after the hello on a new connection, so a router gets both descriptors
// before any media.
RoutePackets buildGenerationBarrier(const std::string& profileId, const RoutePicture& picture,
                                    const RouteSignalRecord& signal) {
  RoutePackets packets;
  packets.push_back(media::shareMediaPacket(media::buildVideoDescriptorPacket(
      picture.width, picture.height, picture.strideBytes, picture.frameRateNumerator,
      picture.frameRateDenominator, picture.pixelFormat, profileId, signal.generation)));
  packets.push_back(media::shareMediaPacket(media::buildAudioDescriptorPacket(
      profileId, signal.generation, 48000, 2, "S16LE", signal.framesPerBlock)));
  packets.push_back(media::shareMediaPacket(
      media::buildSignalStatePacket(signal.state, signal.generation, signal.inputGeneration,
                                    signal.reason, signal.sharedSessionId)));
  return packets;
}

RoutePackets buildGenerationBarrier(const OutputRoute& route, const RouteSignalRecord& signal) {
  return buildGenerationBarrier(route.profileId, route.picture, signal);
}

void countRouteAdmission(CanonicalRuntime& runtime, int routeIndex,
                         const QueueAdmission& admission) {
  // An ordinary admission drops nothing and returns without contending for the runtime mutex.
  if (admission.droppedVideo == 0 && admission.droppedAudio == 0 &&
      admission.staleGeneration == 0) {
    return;
  }
  std::lock_guard lock(runtime.mutex);
  RouteStatusRecord& status = runtime.outputs[routeIndex];
  status.droppedVideoFrames += admission.droppedVideo;
  status.droppedAudioBlocks += admission.droppedAudio;
  status.droppedStaleGeneration += admission.staleGeneration;
  // Drops are charged to the newest generation record, whichever generation the lost batches had.
  // Without a record only the route totals move.
  if (OutputGenerationRecord* record = newestGenerationLocked(runtime)) {
    record->droppedVideo += admission.droppedVideo;
    record->droppedAudio += admission.droppedAudio;
    record->droppedStale += admission.staleGeneration;
  }
}

void countRouteDrop(CanonicalRuntime& runtime, int routeIndex, BatchKind kind, bool stale,
                    bool disconnected) {
  // Lost barriers and control batches are not counted.
  if (kind != BatchKind::video && kind != BatchKind::audio) {
    return;
  }
  std::lock_guard lock(runtime.mutex);
  RouteStatusRecord& status = runtime.outputs[routeIndex];
  OutputGenerationRecord* record = newestGenerationLocked(runtime);
  // A stale batch counts as stale only, not as dropped video or audio as well.
  if (stale) {
    ++status.droppedStaleGeneration;
    if (record) {
      ++record->droppedStale;
    }
    return;
  }
  // Counted on top of the kind below: one unconnected video batch raises both droppedDisconnected
  // and droppedVideoFrames.
  if (disconnected) {
    ++status.droppedDisconnected;
  }
  if (kind == BatchKind::video) {
    ++status.droppedVideoFrames;
    if (record) {
      ++record->droppedVideo;
    }
  } else {
    ++status.droppedAudioBlocks;
    if (record) {
      ++record->droppedAudio;
    }
  }
}

// Returns false when an enabled route that is waited for refused its end of stream. Live and High
// Quality share one output generation, read once from Live.
bool enqueueShutdownEof(CanonicalRuntime& runtime) {
  bool allAdmitted = true;
  const std::uint32_t outputGeneration = copyRouteSignal(runtime, kLive).generation;
  for (int index : {kLive, kHighQuality}) {
    OutputRoute& route = runtime.routes[index];
    if (!route.enabled) {
      continue;
    }
    QueueAdmission admission = enqueueRoutePacketWaiting(route, outputGeneration,
                                                         BatchKind::control,
                                                         eofPacket());
    countRouteAdmission(runtime, index, admission);
    allAdmitted = allAdmitted && admission.admitted;
  }
  OutputRoute& lowLatency = runtime.routes[kLowLatency];
  if (lowLatency.enabled) {
    const std::uint32_t generation = copyRouteSignal(runtime, kLowLatency).generation;
    // Low latency does not wait for space, and a refusal here leaves the result unchanged.
    QueueAdmission admission =
        enqueueRoutePacket(lowLatency, generation, BatchKind::control, eofPacket());
    countRouteAdmission(runtime, kLowLatency, admission);
  }
  OutputRoute& programThru = runtime.routes[kProgramThru];
  if (programThru.enabled) {
    const std::uint32_t generation = copyRouteSignal(runtime, kProgramThru).generation;
    // At generation 0 Program Thru gets no end of stream, and that does not count as a failure.
    if (generation != 0) {
      QueueAdmission admission = enqueueRoutePacketWaiting(
          programThru, generation, BatchKind::control, eofPacket());
      countRouteAdmission(runtime, kProgramThru, admission);
      allAdmitted = allAdmitted && admission.admitted;
    }
  }
  return allAdmitted;
}

}  // namespace kestova::canonical
