/*
 * Checks format packets and shared session ids, and keeps the books of the input: its current
 * state, a bounded history of generation records, and the pts checks of each stream. The
 * validators touch no shared state and write their result only when the whole packet passes. The
 * recorders take runtime.mutex themselves, while a helper ending in Locked expects it to be held
 * already. When samples stop or a generation ends, the routes fall back first and the new input
 * state is written afterwards; if the fallback barrier is refused, the runtime is failed and that
 * state is not written.
 */
#include "kestova/canonical/input_checks.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "kestova/canonical/canonical_staging.hpp"
#include "kestova/canonical/low_latency.hpp"
#include "kestova/canonical/transitions.hpp"

namespace kestova::canonical {

namespace {

// Searches from the back, where openInputGeneration adds records, so the current generation is
// found first. Returns null when the generation was never opened or its record has been trimmed
// from the front. The pointer is good only while the caller holds runtime.mutex, because a later
// trim may remove the record.
InputGenerationRecord* findInputGenerationLocked(CanonicalRuntime& runtime,
                                                 std::uint32_t inputGeneration) {
  for (auto it = runtime.inputGenerations.rbegin(); it != runtime.inputGenerations.rend(); ++it) {
    if (it->inputGeneration == inputGeneration) {
      return &*it;
    }
  }
  return nullptr;
}

// Compares a pts with the previous one of its stream: a smaller one is non-monotonic, an equal
// one a duplicate, and a step outside the previous duration +/- max(duration / 10, 1 ms) an
// unexpected interval. The bounds are clamped so that they never wrap.
void checkPts(std::uint64_t pts, std::uint64_t previousPts, std::uint64_t previousDuration,
              std::uint64_t& nonMonotonic, std::uint64_t& duplicate, std::uint64_t& unexpected) {
  // Returning here, and for an equal pts below, also keeps the unsigned subtraction further down
  // from wrapping.
  if (pts < previousPts) {
    ++nonMonotonic;
    return;
  }
  if (pts == previousPts) {
    ++duplicate;
    return;
  }
  // For a previous duration of 33,366,667 ns the tolerance is 3,336,666 ns, so a step from
  // 30,030,001 to 36,703,333 ns passes. For 5 ms a tenth would be 0.5 ms, so the 1 ms floor
  // applies and 4 to 6 ms passes.
  const std::uint64_t tolerance = std::max<std::uint64_t>(previousDuration / 10, 1'000'000);
  const std::uint64_t lower = previousDuration > tolerance ? previousDuration - tolerance : 0;
  const std::uint64_t upper = previousDuration > std::numeric_limits<std::uint64_t>::max() - tolerance
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : previousDuration + tolerance;
  const std::uint64_t delta = pts - previousPts;
  if (delta < lower || delta > upper) {
    ++unexpected;
  }
}

// Releases staging and writes the input state that follows the fallback barrier; shared by the
// timeout and the end of a generation.
bool fallBackOutputs(CanonicalRuntime& runtime, std::uint32_t inputGeneration, bool wasActive,
                     const std::string& reason) {
  // The side routes leave this input generation before the canonical outputs do. Program Thru is
  // told even while the runtime is stopping; the other two steps are skipped then.
  programThruInactive(runtime, inputGeneration, reason);
  if (runtime.running.load()) {
    lowLatencyInactive(runtime, inputGeneration, reason);
  }
  // An input that never became active has not switched Live and High Quality over, so they need no
  // fallback barrier. The barrier carries input generation 0, which belongs to no connection
  // because the accept loop numbers from 1.
  if (runtime.running.load() && wasActive &&
      !outputsTransition(runtime, "black_silence", 0, reason, kCanonicalFramesPerBlock)) {
    failRuntime(runtime, "fallback_generation_barrier_admission_failed");
    return false;
  }
  // Staging is emptied only after the fallback barrier was admitted. The call does nothing if
  // staging is already bound to another generation.
  releaseCanonicalStaging(runtime, inputGeneration);
  return true;
}

}  // namespace

// The payload-free reference counts as video too, so it takes part in the video counters, the pts
// checks and the video sequence.
bool isVideoPacketType(MediaPacketType type) {
  return type == MediaPacketType::videoFrame || type == MediaPacketType::videoFrameReference ||
         type == MediaPacketType::videoFrameWithSharedReference;
}

// Takes over the picture fields only; the profile label and the input generation stay behind in
// the descriptor.
RoutePicture VideoDescriptorRecord::picture() const {
  RoutePicture result;
  result.width = width;
  result.height = height;
  result.strideBytes = strideBytes;
  result.frameRateNumerator = frameRateNumerator;
  result.frameRateDenominator = frameRateDenominator;
  result.pixelFormat = pixelFormat;
  return result;
}

// The record is filled only after the last check, so a refused packet leaves the caller's
// descriptor as it was. The size limits come from the caller, and `strict` narrows them to exactly
// the canonical size.
bool validateVideoFormat(const MediaPacket& packet, std::uint32_t inputGeneration,
                         MediaPacketType expectedType, std::uint32_t maxWidth,
                         std::uint32_t maxHeight, bool strict, VideoDescriptorRecord& record) {
  if (packet.header.type != expectedType) {
    return false;
  }
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
  std::string pixelFormat;
  // Width and height must be even because NV12 stores one chroma pair for each block of 2 x 2
  // pixels.
  if (!media::findPayloadU32(packet, "width", width) || width == 0 || width > maxWidth ||
      width % 2 != 0) {
    return false;
  }
  if (!media::findPayloadU32(packet, "height", height) || height == 0 || height > maxHeight ||
      height % 2 != 0) {
    return false;
  }
  // Rows carry no padding. The session relies on this when it expects a payload of exactly width *
  // height * 3 / 2 bytes.
  if (!media::findPayloadU32(packet, "strideBytes", stride) || stride != width) {
    return false;
  }
  // The rate may be at most 60 pictures per second, compared as a product to avoid rounding.
  // 60000/1001 passes because 60000 <= 60060, while 61/1 fails because 61 > 60. The 64-bit
  // operands keep the product from wrapping.
  if (!media::findPayloadU32(packet, "frameRateNumerator", numerator) ||
      !media::findPayloadU32(packet, "frameRateDenominator", denominator) || numerator == 0 ||
      denominator == 0 ||
      static_cast<std::uint64_t>(numerator) > static_cast<std::uint64_t>(denominator) * 60) {
    return false;
  }
  if (!media::findPayloadValue(packet, "pixelFormat", pixelFormat) || pixelFormat != "NV12") {
    return false;
  }
  if (strict && (width != kCanonicalWidth || height != kCanonicalHeight)) {
    return false;
  }
  record.width = width;
  record.height = height;
  record.strideBytes = stride;
  record.frameRateNumerator = numerator;
  record.frameRateDenominator = denominator;
  record.pixelFormat = pixelFormat;
  record.profileLabel =
      expectedType == MediaPacketType::programSharedVideoFormat ? "program-thru" : "canonical-input";
  record.inputGeneration = inputGeneration;
  return true;
}

// Rate, channel count and sample format must match the fixed input format; the block size is the
// one free value, from 1 to the largest signed 32-bit number. `framesPerBlock` is left untouched
// on refusal.
bool validateAudioFormat(const MediaPacket& packet, std::uint32_t& framesPerBlock) {
  if (packet.header.type != MediaPacketType::audioFormat) {
    return false;
  }
  std::uint32_t sampleRate = 0;
  std::uint32_t channels = 0;
  std::uint32_t frames = 0;
  std::string sampleFormat;
  if (!media::findPayloadU32(packet, "sampleRate", sampleRate) || sampleRate != kInputSampleRate ||
      !media::findPayloadU32(packet, "channels", channels) || channels != kInputChannels ||
      !media::findPayloadValue(packet, "sampleFormat", sampleFormat) ||
      sampleFormat != kInputSampleFormat ||
      !media::findPayloadU32(packet, "framesPerBlock", frames) || frames == 0 ||
      frames > 2'147'483'647u) {
    return false;
  }
  framesPerBlock = frames;
  return true;
}

// Accepts a decimal number from 1 to the largest 64-bit value, digits only, without sign or
// spaces. Leading zeros are allowed within the 20 characters, which is the length of
// 18446744073709551615.
bool isValidSharedSessionId(std::string_view text) {
  if (text.empty() || text.size() > 20) {
    return false;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps. With 1844674407370955161 read so far, a
    // digit 5 still fits exactly, while a digit 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  return value != 0;
}

// Writes the current state and its history entry under one lock and with one timestamp, so a
// snapshot never shows one without the other. The two flags let the caller count a connection
// once, at its hello, and a recovery only when samples resume.
void setInputState(CanonicalRuntime& runtime, const std::string& state,
                   std::uint32_t inputGeneration, bool connected, const std::string& reason,
                   bool countConnection, bool countRecovery) {
  std::lock_guard lock(runtime.mutex);
  const std::int64_t now = media::nowNs();
  InputStatus& input = runtime.input;
  input.state = state;
  input.connected = connected;
  input.currentGeneration = inputGeneration;
  input.stateChangedAtNs = now;
  input.reason = reason;
  if (countConnection) {
    ++input.connectionCount;
  }
  if (countRecovery) {
    ++input.recoveryCount;
  }
  appendInputStateLocked(runtime, {state, inputGeneration, now, reason});
  runtime.core.updatedAtNs = now;
}

// Runs `change` while runtime.mutex is held, so the callback must not call anything that takes
// that mutex again. If the record has been trimmed, the callback is not run and only the update
// time moves.
void updateInputGeneration(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                           const std::function<void(InputGenerationRecord&)>& change) {
  std::lock_guard lock(runtime.mutex);
  if (InputGenerationRecord* record = findInputGenerationLocked(runtime, inputGeneration)) {
    change(*record);
  }
  runtime.core.updatedAtNs = media::nowNs();
}

void openInputGeneration(CanonicalRuntime& runtime, std::uint32_t inputGeneration) {
  std::lock_guard lock(runtime.mutex);
  InputGenerationRecord record;
  record.inputGeneration = inputGeneration;
  record.acceptedAtNs = media::nowNs();
  runtime.inputGenerations.push_back(std::move(record));
  // Drops the oldest records, so later lookups must be ready to find nothing for an old
  // generation.
  while (runtime.inputGenerations.size() > kInputGenerationLimit) {
    runtime.inputGenerations.pop_front();
  }
  runtime.core.updatedAtNs = media::nowNs();
}

// Books one media packet and tells the session whether it still owns the input. A false result
// means another connection has taken over or the input was closed; the packet is then counted as a
// stale drop and in no other counter.
bool recordInputPacket(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                       const media::MediaPacketHeader& header) {
  const bool current = runtime.activeInputGeneration.load() == inputGeneration;
  std::lock_guard lock(runtime.mutex);
  const std::int64_t now = media::nowNs();
  runtime.core.updatedAtNs = now;
  if (!current) {
    ++runtime.input.staleDrops;
    return false;
  }
  const bool video = isVideoPacketType(header.type);
  ++(video ? runtime.input.receivedVideoFrames : runtime.input.receivedAudioBlocks);
  // The totals above count even if the generation's record is gone; only the per-generation checks
  // are skipped.
  if (InputGenerationRecord* record = findInputGenerationLocked(runtime, inputGeneration)) {
    const std::uint64_t pts = header.ptsNs;
    bool& seen = video ? record->firstVideoSeen : record->firstAudioSeen;
    std::uint64_t& previousPts = video ? record->previousVideoPtsNs : record->previousAudioPtsNs;
    std::uint64_t& previousDuration =
        video ? record->previousVideoDurationNs : record->previousAudioDurationNs;
    // The first sample of a stream has no predecessor, so it is noted as the start and not
    // checked.
    if (!seen) {
      seen = true;
      FirstInputSample& first = video ? record->firstVideo : record->firstAudio;
      first.atNs = now;
      first.sequence = header.sequence;
      first.ptsNs = pts;
    } else if (video) {
      checkPts(pts, previousPts, previousDuration, record->videoNonMonotonicCount,
               record->videoDuplicateCount, record->videoUnexpectedIntervalCount);
    } else {
      checkPts(pts, previousPts, previousDuration, record->audioNonMonotonicCount,
               record->audioDuplicateCount, record->audioUnexpectedIntervalCount);
    }
    // The previous values move on even after a faulty pts. For pts 100, 50, 60 only the step to 50
    // counts as non-monotonic; 60 is then measured against 50.
    previousPts = pts;
    previousDuration = header.durationNs;
  }
  runtime.input.lastSampleAtNs = now;
  return true;
}

// An input that sends both a shared and a plain video format calls this twice, and the later
// descriptor replaces the earlier one.
void recordVideoDescriptor(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                           const VideoDescriptorRecord& accepted) {
  VideoDescriptorSeen seen;
  seen.seen = true;
  seen.width = accepted.width;
  seen.height = accepted.height;
  seen.strideBytes = accepted.strideBytes;
  seen.frameRateNumerator = accepted.frameRateNumerator;
  seen.frameRateDenominator = accepted.frameRateDenominator;
  seen.pixelFormat = accepted.pixelFormat;
  // The callback runs at most once and before the call returns, so it may capture the local by
  // reference and move from it.
  updateInputGeneration(runtime, inputGeneration, [&seen](InputGenerationRecord& record) {
    record.videoDescriptor = std::move(seen);
  });
}

void recordAudioDescriptor(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                           std::uint32_t framesPerBlock) {
  // An accepted audio format is exactly this one; only its block size varies.
  AudioDescriptorSeen seen;
  seen.seen = true;
  seen.sampleRate = kInputSampleRate;
  seen.channels = kInputChannels;
  seen.sampleFormat = kInputSampleFormat;
  seen.framesPerBlock = framesPerBlock;
  updateInputGeneration(runtime, inputGeneration, [&seen](InputGenerationRecord& record) {
    record.audioDescriptor = std::move(seen);
  });
}

// The peer is still connected, so the input stays `connected` and its generation record is not
// closed: the same generation can become active again when samples return.
bool handleSampleTimeout(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                         bool wasActive, const std::string& reason) {
  if (!fallBackOutputs(runtime, inputGeneration, wasActive, reason)) {
    return false;
  }
  std::lock_guard lock(runtime.mutex);
  const std::int64_t now = media::nowNs();
  InputStatus& input = runtime.input;
  input.state = "fallback";
  input.connected = true;
  input.currentGeneration = inputGeneration;
  input.reason = reason;
  input.lostAtNs = now;
  input.stateChangedAtNs = now;
  ++input.lostCount;
  appendInputStateLocked(runtime, {"fallback", inputGeneration, now, reason});
  runtime.core.updatedAtNs = now;
  return true;
}

// Any `state` other than "failed" is recorded as "no_input". Exactly one of the three end counters
// rises, and `isEof` is looked at first. The session calls this both for refused hellos and for
// its normal end.
void endInputGeneration(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                        const std::string& state, const std::string& reason, bool wasActive,
                        bool isEof) {
  if (!fallBackOutputs(runtime, inputGeneration, wasActive, reason)) {
    return;
  }
  std::lock_guard lock(runtime.mutex);
  const std::int64_t now = media::nowNs();
  const bool failed = state == "failed";
  const std::string inputState = failed ? "input_error" : "no_input";
  InputStatus& input = runtime.input;
  input.state = inputState;
  input.connected = false;
  input.currentGeneration = inputGeneration;
  input.reason = reason;
  input.stateChangedAtNs = now;
  if (isEof) {
    ++input.eofCount;
  } else if (failed) {
    ++input.failedCount;
  } else {
    ++input.disconnectCount;
  }
  appendInputStateLocked(runtime, {inputState, inputGeneration, now, reason});
  // The record gets the same time, state and reason as the history entry above, so the two can be
  // matched.
  if (InputGenerationRecord* record = findInputGenerationLocked(runtime, inputGeneration)) {
    record->endedAtNs = now;
    record->finalState = inputState;
    record->finalReason = reason;
  }
  runtime.core.updatedAtNs = now;
}

}  // namespace kestova::canonical
