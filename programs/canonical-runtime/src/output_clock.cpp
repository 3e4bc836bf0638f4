#include "kestova/canonical/output_clock.hpp"

#include <algorithm>
#include <exception>

#include "kestova/canonical/route_feed.hpp"
#include "kestova/common/frame_trace.hpp"
#include "kestova/platform/clock.hpp"

namespace kestova::canonical {

BlackPictures::BlackPictures()
    : canonical(SharedPayload::adopt(makeBlackNv12Frame(kCanonicalWidth, kCanonicalHeight))),
      live(SharedPayload::adopt(makeBlackNv12Frame(kLiveWidth, kLiveHeight))),
      silence(SharedPayload::adopt(std::vector<std::uint8_t>(kTickAudioBytes, 0))) {
  canonicalCrc32 = media::crc32(canonical.data(), canonical.size());
  liveCrc32 = media::crc32(live.data(), live.size());
  silenceCrc32 = media::crc32(silence.data(), silence.size());
}

const BlackPictures& blackPictures() {
  static const BlackPictures pictures;
  return pictures;
}

namespace {

enum class Decision { black, repeat, source };

const char* decisionWord(Decision decision) {
  switch (decision) {
    case Decision::repeat:
      return "repeat";
    case Decision::source:
      return "source";
    case Decision::black:
      break;
  }
  return "black";
}

// What the clock saw of the staged video on a tick that used the active branch.
struct DepthSample {
  bool sampled = false;
  std::uint64_t depthBefore = 0;
  bool emptyAfter = false;
};

void recordDepthLocked(OutputGenerationRecord& record, const DepthSample& sample, bool steady) {
  ReadyReservoirRecord& reservoir = record.readyReservoir;
  const std::uint64_t depth = sample.depthBefore;
  if (!reservoir.depthObserved) {
    reservoir.videoFifoMinDepthBeforeOutput = depth;
    reservoir.videoFifoMaxDepthBeforeOutput = depth;
  }
  reservoir.depthObserved = true;
  reservoir.videoFifoMinDepthBeforeOutput = std::min(reservoir.videoFifoMinDepthBeforeOutput, depth);
  reservoir.videoFifoMaxDepthBeforeOutput = std::max(reservoir.videoFifoMaxDepthBeforeOutput, depth);
  ++reservoir.videoFifoDepthSamples;
  if (depth == 0) {
    ++reservoir.videoFifoEmptyBeforeOutputCount;
  }
  if (sample.emptyAfter) {
    ++reservoir.videoFifoEmptyAfterOutputSamples;
  }
  if (steady) {
    if (!reservoir.steadyDepthObserved) {
      reservoir.steadyVideoFifoMinDepthBeforeOutput = depth;
      reservoir.steadyVideoFifoMaxDepthBeforeOutput = depth;
    }
    reservoir.steadyDepthObserved = true;
    reservoir.steadyVideoFifoMinDepthBeforeOutput =
        std::min(reservoir.steadyVideoFifoMinDepthBeforeOutput, depth);
    reservoir.steadyVideoFifoMaxDepthBeforeOutput =
        std::max(reservoir.steadyVideoFifoMaxDepthBeforeOutput, depth);
    ++reservoir.steadyVideoFifoDepthSamples;
    if (depth == 0) {
      ++reservoir.steadyVideoFifoEmptyBeforeOutputCount;
      ++record.steadyEmptyFifoRun;
    } else {
      if (reservoir.steadyMinNonEmptyDepth == 0 || depth < reservoir.steadyMinNonEmptyDepth) {
        reservoir.steadyMinNonEmptyDepth = depth;
      }
      record.steadyEmptyFifoRun = 0;
    }
  } else if (depth == 0) {
    ++reservoir.switchingVideoFifoEmptyBeforeOutputCount;
  } else {
    record.steadyEmptyFifoRun = 0;
  }
}

void fillSample(SampleRecord& sample, std::uint64_t k, std::uint64_t sourceBytes,
                std::uint64_t liveBytes, std::uint64_t highQualityBytes, std::uint32_t sourceCrc,
                std::uint32_t liveCrc, std::uint32_t highQualityCrc, const char* content) {
  sample.seen = true;
  sample.sequence = k;
  sample.ptsNs = tickPtsNs(k);
  sample.durationNs = tickDurationNs(k);
  sample.sourcePayloadBytes = sourceBytes;
  sample.livePayloadBytes = liveBytes;
  sample.highQualityPayloadBytes = highQualityBytes;
  sample.sourceCrc32 = sourceCrc;
  sample.liveCrc32 = liveCrc;
  sample.highQualityCrc32 = highQualityCrc;
  sample.content = content;
}

// The parts of the canonical signal record that a tick needs; copying the whole record would copy
// its strings under the runtime mutex.
struct TickSignal {
  bool active = false;
  std::uint32_t generation = 0;
  std::uint32_t inputGeneration = 0;
};

// The tick itself, under the transition lock; its packets are queued without waking the senders.
void tickLocked(CanonicalRuntime& runtime, OutputClockBuffers& buffers, std::uint64_t k) {
  const BlackPictures& black = buffers.black;
  const std::uint64_t ptsNs = tickPtsNs(k);
  const std::uint64_t durationNs = tickDurationNs(k);
  OutputRoute& live = runtime.routes[kLive];
  OutputRoute& highQuality = runtime.routes[kHighQuality];

  Decision decision = Decision::black;
  bool silent = true;
  bool underflow = false;
  DepthSample depth;

  // This tick's own buffers, taken before any lock: taking one allocates when every buffer is
  // still referenced by a queued packet. Unused ones go straight back to their pool.
  media::PayloadStorage liveStorage;
  if (live.enabled) {
    liveStorage = buffers.livePictures.acquire();
  }
  media::PayloadStorage audioStorage = buffers.audioBlocks.acquire();
  SharedPayload picture;     // the chosen canonical picture (empty for black)
  SharedPayload scaledLive;  // its Live picture, scaled when it was staged
  SharedPayload audio = black.silence;
  // The last picture that this tick replaces; declared before the locks so that, when it was the
  // last reference, its storage is freed after they are released.
  StagedPicture retired;

  // No generation transition falls inside a tick.
  std::lock_guard transitionLock(runtime.transitionMutex);

  TickSignal signal;
  bool steady = false;
  {
    std::lock_guard lock(runtime.mutex);
    signal.active = runtime.signal.state == "active";
    signal.generation = runtime.signal.generation;
    signal.inputGeneration = runtime.signal.inputGeneration;
    steady = runtime.input.state == "active";
  }
  {
    CanonicalStaging& staging = runtime.staging;
    std::lock_guard lock(staging.mutex);
    if (signal.active && staging.bound && staging.boundGeneration == signal.inputGeneration) {
      depth.sampled = true;
      depth.depthBefore = staging.videoFifo.size();
      if (!staging.videoFifo.empty()) {
        retired = std::move(staging.lastPicture);
        staging.lastPicture = std::move(staging.videoFifo.front());
        staging.videoFifo.pop_front();
        staging.hasLastPicture = true;
        decision = Decision::source;
      } else if (staging.hasLastPicture) {
        decision = Decision::repeat;
      }
      // Only whole canonical pictures can be scaled and sent; anything else stays black.
      if (decision != Decision::black &&
          staging.lastPicture.payload.size() != kCanonicalPictureBytes) {
        decision = Decision::black;
      }
      if (decision != Decision::black) {
        // Shared with staging: High Quality sends, and a repeat sends again, the same bytes.
        picture = staging.lastPicture.payload;
        scaledLive = staging.lastPicture.live;
        if (staging.audioFifo.size() < kTickAudioBytes) {
          underflow = true;
          staging.audioFifo.clear();
        } else {
          staging.audioFifo.takeFront(audioStorage.data, kTickAudioBytes);
          audio = audioStorage.payload;
          silent = false;
        }
      }
      depth.emptyAfter = staging.videoFifo.empty();
    }
  }

  // The pictures for the two routes: black is the shared black picture, a source or repeated
  // picture sends the Live copy made when it was staged. A picture put into staging without one
  // (not through the staging functions) is scaled here, into this tick's recycled buffer, and
  // counted: that is the slow path the staging side exists to avoid.
  SharedPayload livePicture;
  if (live.enabled) {
    if (decision == Decision::black) {
      livePicture = black.live;
    } else if (scaledLive.size() == kLivePictureBytes) {
      livePicture = std::move(scaledLive);
    } else {
      scaleCanonicalToLive(picture.data(), liveStorage.data);
      livePicture = liveStorage.payload;
      ++buffers.picturesScaledOnTick;
    }
  }

  // First samples of the generation, checksummed outside the runtime mutex.
  bool needFirstVideo = false;
  bool needFirstAudio = false;
  {
    std::lock_guard lock(runtime.mutex);
    if (OutputGenerationRecord* record = newestGenerationLocked(runtime);
        record && record->outputGeneration == signal.generation) {
      needFirstVideo = !record->firstVideo.seen;
      needFirstAudio = !record->firstAudio.seen;
    }
  }
  SampleRecord firstVideo;
  SampleRecord firstAudio;
  if (needFirstVideo) {
    const bool isBlack = decision == Decision::black;
    const std::uint32_t sourceCrc =
        isBlack ? black.canonicalCrc32 : media::crc32(picture.data(), picture.size());
    const std::uint32_t liveCrc =
        !live.enabled ? 0
        : isBlack     ? black.liveCrc32
                      : media::crc32(livePicture.data(), livePicture.size());
    fillSample(firstVideo, k, kCanonicalPictureBytes, live.enabled ? kLivePictureBytes : 0,
               highQuality.enabled ? kCanonicalPictureBytes : 0, sourceCrc, liveCrc,
               highQuality.enabled ? sourceCrc : 0, decisionWord(decision));
  }
  if (needFirstAudio) {
    const std::uint32_t crc = silent ? black.silenceCrc32 : media::crc32(audio.data(), audio.size());
    fillSample(firstAudio, k, kTickAudioBytes, kTickAudioBytes, kTickAudioBytes, crc, crc, crc,
               silent ? "silence" : "source");
  }
  if (needFirstVideo || needFirstAudio) {
    std::lock_guard lock(runtime.mutex);
    if (OutputGenerationRecord* record = newestGenerationLocked(runtime);
        record && record->outputGeneration == signal.generation) {
      if (needFirstVideo && !record->firstVideo.seen) {
        record->firstVideo = std::move(firstVideo);
      }
      if (needFirstAudio && !record->firstAudio.seen) {
        record->firstAudio = std::move(firstAudio);
      }
    }
  }

  // High Quality sends the chosen picture itself, shared with staging; black is the shared black.
  const SharedPayload& highQualityPicture = decision == Decision::black ? black.canonical : picture;

  // Video, then audio, to Live and High Quality. Both routes carry the very same audio bytes.
  bool videoAdmitted[2] = {false, false};
  bool audioAdmitted[2] = {false, false};
  for (int index : {kLive, kHighQuality}) {
    OutputRoute& route = runtime.routes[index];
    if (!route.enabled) {
      continue;
    }
    QueueAdmission admission = enqueueRoutePacket(
        route, signal.generation, BatchKind::video,
        media::makeSharedMediaPacket(MediaPacketType::videoFrame, MediaStream::video, k, ptsNs,
                                     durationNs,
                                     index == kLive ? livePicture : highQualityPicture),
        SenderWake::deferred);
    countRouteAdmission(runtime, index, admission);
    videoAdmitted[index] = admission.admitted;
  }
  for (int index : {kLive, kHighQuality}) {
    OutputRoute& route = runtime.routes[index];
    if (!route.enabled) {
      continue;
    }
    QueueAdmission admission = enqueueRoutePacket(
        route, signal.generation, BatchKind::audio,
        media::makeSharedMediaPacket(MediaPacketType::audioBlock, MediaStream::audio, k, ptsNs,
                                     durationNs, audio),
        SenderWake::deferred);
    countRouteAdmission(runtime, index, admission);
    audioAdmitted[index] = admission.admitted;
  }
  common::frame_trace::mark(common::frame_trace::Stage::tickQueued, common::frame_trace::kAllRoutes,
                            k);

  std::lock_guard lock(runtime.mutex);
  const bool isBlack = decision == Decision::black;
  const bool isRepeat = decision == Decision::repeat;
  OutputGenerationRecord* record = newestGenerationLocked(runtime);
  if (record && record->outputGeneration != signal.generation) {
    record = nullptr;
  }
  for (int index : {kLive, kHighQuality}) {
    RouteStatusRecord& status = runtime.outputs[index];
    if (videoAdmitted[index]) {
      ++(isBlack ? status.blackVideoFrames : status.activeVideoFrames);
      if (record) {
        ++(index == kLive ? record->enqueuedLiveVideo : record->enqueuedHighQualityVideo);
      }
    }
    if (audioAdmitted[index]) {
      ++(silent ? status.blackAudioBlocks : status.activeAudioBlocks);
      if (record) {
        ++(index == kLive ? record->enqueuedLiveAudio : record->enqueuedHighQualityAudio);
      }
    }
  }

  OutputClockCounters& clock = runtime.clock;
  if (clock.ticks == 0) {
    clock.firstPtsNs = ptsNs;
  } else if (ptsNs <= clock.lastPtsNs) {
    ++clock.ptsRollbackCount;
  }
  ++clock.ticks;
  clock.lastPtsNs = ptsNs;
  if (isRepeat) {
    ++clock.repeatedVideoFrames;
    ++(steady ? clock.steadyRepeatVideoFrames : clock.switchingRepeatVideoFrames);
  }
  if (isBlack) {
    ++clock.fallbackVideoFrames;
  }
  if (silent) {
    ++clock.silentAudioBlocks;
  }
  if (underflow) {
    ++clock.audioUnderflowBlocks;
    ++(steady ? clock.steadyAudioUnderflowBlocks : clock.switchingAudioUnderflowBlocks);
  }

  const std::int64_t now = media::nowNs();
  if (record) {
    if (!record->clockOutputSeen) {
      record->clockOutputSeen = true;
      record->firstOutputAtNs = now;
      record->firstOutputPtsNs = ptsNs;
    }
    record->lastOutputPtsNs = ptsNs;
    if (isRepeat) {
      ++record->repeatedVideoFrames;
      ++(steady ? record->steadyRepeatVideoFrames : record->switchingRepeatVideoFrames);
    }
    record->steadyRepeatRun = (isRepeat && steady) ? record->steadyRepeatRun + 1
                              : isRepeat           ? record->steadyRepeatRun
                                                   : 0;
    if (isBlack) {
      ++record->fallbackVideoFrames;
    }
    if (silent) {
      ++record->silentAudioBlocks;
    }
    if (underflow) {
      ++record->audioUnderflowBlocks;
      ++(steady ? record->steadyAudioUnderflowBlocks : record->switchingAudioUnderflowBlocks);
      if (steady) {
        ++record->steadyUnderflowRun;
      }
    } else {
      record->steadyUnderflowRun = 0;
    }
    if (depth.sampled) {
      recordDepthLocked(*record, depth, steady);
    }
  }
  runtime.core.updatedAtNs = now;
}

}  // namespace

void outputClockTick(CanonicalRuntime& runtime, OutputClockBuffers& buffers, std::uint64_t k) {
  tickLocked(runtime, buffers, k);
  // The senders start on this tick's packets only now, with every route's packets queued and no
  // lock of the tick held.
  for (int index : {kLive, kHighQuality}) {
    if (runtime.routes[index].enabled) {
      runtime.routes[index].queue.wakeSender();
    }
  }
}

void outputClockLoop(CanonicalRuntime& runtime) {
  try {
    OutputClockBuffers buffers;
    const std::int64_t t0 = media::nowNs();
    std::uint64_t k = 0;
    while (runtime.running.load()) {
      namespace trace = common::frame_trace;
      trace::markAt(trace::Stage::clockDeadline, trace::kAllRoutes, k,
                    t0 + static_cast<std::int64_t>(tickPtsNs(k)));
      trace::mark(trace::Stage::clockWake, trace::kAllRoutes, k);
      outputClockTick(runtime, buffers, k);
      ++k;
      // Absolute deadlines: the wake time advances by each tick's duration and never drifts.
      platform::sleepUntilNs(t0 + static_cast<std::int64_t>(tickPtsNs(k)));
    }
  } catch (const std::exception&) {
    failRuntime(runtime, "internal_error");
  }
}

}  // namespace kestova::canonical
