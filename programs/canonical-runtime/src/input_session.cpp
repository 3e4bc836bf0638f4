/*
 * Takes input connections and runs a session for one at a time, from the hello to the end of the
 * generation. The accept loop numbers the connections and hands each to a thread, which reads
 * packets into an InputSession. Media is staged until both formats, audio and enough pictures are
 * there; then the routes are activated and packets are forwarded directly. A sample timeout sends
 * the session back to staging without new formats. Steps that must stop the session return false
 * through end(), and finish() later turns the noted ending into the input's state.
 */
#include "kestova/canonical/input_session.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "kestova/canonical/canonical_staging.hpp"
#include "kestova/canonical/route_feed.hpp"
#include "kestova/canonical/transitions.hpp"
#include "kestova/platform/clock.hpp"

namespace kestova::canonical {

namespace {

// Added to each staged packet's size, so that packets with small or empty payloads also use up the
// negotiation limit.
constexpr std::uint64_t kPacketHeaderBytes = media::kMediaPacketHeaderSize;

// Keeps sequence, pts and duration, so the reference stands at the picture's place in the stream
// without carrying its bytes.
SharedMediaPacket referenceOf(const SharedMediaPacket& packet) {
  return media::shareMediaPacket(media::buildVideoReferencePacket(
      packet.header.sequence, packet.header.ptsNs, packet.header.durationNs));
}

// Format packets carry a few lines of text; the checks read them as a plain packet.
MediaPacket textPacketOf(const SharedMediaPacket& packet) {
  return MediaPacket{packet.header, std::vector<std::uint8_t>(packet.payload.bytes().begin(),
                                                              packet.payload.bytes().end())};
}

// Puts both sequence counters back to 0 under transitionMutex. Both activation paths run it before
// they seed the latest-frame route.
void clearLatestFrameSlots(CanonicalRuntime& runtime) {
  std::lock_guard transitionLock(runtime.transitionMutex);
  runtime.nextVideoSequence = 0;
  runtime.nextAudioSequence = 0;
}

}  // namespace

// Offers one packet to Program Thru's queue. The packet is dropped silently when the route is
// disabled, not active, or active for a different input generation, so callers need not check
// first.
void forwardProgramThru(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                        SharedMediaPacket packet) {
  if (!runtime.routes[kProgramThru].enabled) {
    return;
  }
  // Works on a copy of the signal. The packet is queued under the generation read here, the same
  // one whose state was just checked.
  const RouteSignalRecord signal = copyRouteSignal(runtime, kProgramThru);
  if (signal.state != "active" || signal.inputGeneration != inputGeneration) {
    return;
  }
  // On the shared fast path Program Thru gets references and no picture bytes. A whole picture
  // that has no shared counterpart is therefore left out, while audio and plain references pass
  // unchanged.
  if (runtime.programSharedFastPath) {
    if (packet.header.type == MediaPacketType::videoFrameWithSharedReference) {
      packet = referenceOf(packet);
    } else if (packet.header.type == MediaPacketType::videoFrame) {
      return;
    }
  }
  const BatchKind kind = isVideoPacketType(packet.header.type) ? BatchKind::video : BatchKind::audio;
  const QueueAdmission admission =
      enqueueRoutePacket(runtime.routes[kProgramThru], signal.generation, kind, std::move(packet));
  // Each attempt is reported, refused ones included; the active counters below rise only for
  // admitted packets.
  countRouteAdmission(runtime, kProgramThru, admission);
  if (admission.admitted) {
    std::lock_guard lock(runtime.mutex);
    RouteStatusRecord& status = runtime.outputs[kProgramThru];
    ++(kind == BatchKind::video ? status.activeVideoFrames : status.activeAudioBlocks);
    runtime.core.updatedAtNs = media::nowNs();
  }
}

// For callers that still need the packet. The fast-path choice is made here, before the by-value
// call copies the packet; forwardProgramThru would otherwise come to the same result.
void forwardStagedProgramThru(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                              const SharedMediaPacket& packet, bool canonicalPath) {
  if (runtime.programSharedFastPath && canonicalPath) {
    if (packet.header.type == MediaPacketType::videoFrameWithSharedReference) {
      forwardProgramThru(runtime, inputGeneration, referenceOf(packet));
      return;
    }
    if (packet.header.type == MediaPacketType::videoFrame) {
      return;
    }
  }
  forwardProgramThru(runtime, inputGeneration, packet);
}

// Reads the route configuration once. The canonical path covers Live, High Quality and the
// low-latency route, which need whole pictures; without it the session serves Program Thru at
// most.
InputSession::InputSession(CanonicalRuntime& runtime, std::uint32_t inputGeneration)
    : runtime_(runtime), generation_(inputGeneration) {
  sharedFastPath_ = runtime.programSharedFastPath;
  lowLatencyLive_ = runtime.lowLatencyLive;
  canonicalOutputs_ = runtime.liveOrHighQualityEnabled();
  lowLatencyEnabled_ = runtime.routes[kLowLatency].enabled;
  canonicalPath_ = canonicalOutputs_ || lowLatencyEnabled_;
  programThruEnabled_ = runtime.routes[kProgramThru].enabled;
  // The low-latency Live mode starts on the first picture instead of filling the configured
  // reservoir.
  readyThreshold_ = lowLatencyLive_ ? 1 : runtime.configuredReadyVideoFrames;
  // The low-latency route has priority as the latest-frame target. Live becomes the target itself
  // only in low-latency Live mode and with High Quality disabled; in other cases the target stays
  // unset and is not valid.
  if (lowLatencyEnabled_) {
    target_ = {kLowLatency, false};
  } else if (lowLatencyLive_ && runtime.routes[kLive].enabled &&
             !runtime.routes[kHighQuality].enabled) {
    target_ = {kLive, true};
  }
}

// Always returns false, so a caller can note the ending and stop in one statement. Nothing is
// reported yet; finish() does that.
bool InputSession::end(Ending kind, const std::string& reason) {
  ending_ = kind;
  endingReason_ = reason;
  return false;
}

// A null `hello` means that no whole packet arrived. A refused start closes the generation here
// itself, because the session loop returns at once in that case and never reaches finish().
bool InputSession::start(const MediaPacket* hello) {
  if (!hello) {
    // A connection closed by the stop sequence before its hello is no failed input.
    if (runtime_.running.load()) {
      endInputGeneration(runtime_, generation_, "failed", "invalid_hello", false, false);
    }
    return end(Ending::failed, "invalid_hello");
  }
  if (hello->header.type != MediaPacketType::hello) {
    endInputGeneration(runtime_, generation_, "failed", "invalid_hello", false, false);
    return end(Ending::failed, "invalid_hello");
  }
  // A missing id is kept as an empty string. That is an error only when Program Thru runs on the
  // shared fast path, since its transition needs a valid id there.
  if (!media::findPayloadValue(*hello, "sharedSessionId", sharedSessionId_)) {
    sharedSessionId_.clear();
  }
  if (sharedFastPath_ && programThruEnabled_ && !isValidSharedSessionId(sharedSessionId_)) {
    endInputGeneration(runtime_, generation_, "failed", "invalid_shared_session_id", false, false);
    return end(Ending::failed, "invalid_shared_session_id");
  }
  // The connection is counted here, after the hello passed, so a refused hello does not raise the
  // connection count.
  setInputState(runtime_, "negotiating", generation_, true, "transport_connected", true, false);
  const std::int64_t now = media::nowNs();
  updateInputGeneration(runtime_, generation_,
                        [now](InputGenerationRecord& record) { record.connectedAtNs = now; });
  runtime_.logOut("core: input connected generation=" + std::to_string(generation_));
  // Both sample clocks start at the hello. Left at zero, they would make the first packet look
  // like a timeout.
  lastVideoSampleAt_ = now;
  lastAudioSampleAt_ = now;
  return true;
}

// Returns false when the session must stop. Format packets go to the negotiation; media is
// admitted, counted, and then either forwarded or staged.
bool InputSession::handlePacket(SharedMediaPacket packet) {
  if (!awaitingResume_) {
    // While packets keep coming, handleIdle() is not reached, so the check is needed here too: if
    // audio stops but video goes on, the input still times out. The packet at hand is then
    // processed as the first one after the timeout.
    if (sampleTimedOut(media::nowNs())) {
      if (!enterTimeout()) {
        return false;
      }
    }
  }
  switch (packet.header.type) {
    case MediaPacketType::programSharedVideoFormat:
    case MediaPacketType::videoFormat:
    case MediaPacketType::audioFormat:
      return handleFormat(textPacketOf(packet));
    case MediaPacketType::eof:
      return end(Ending::eof, "input_eof");
    case MediaPacketType::videoFrame:
    case MediaPacketType::videoFrameReference:
    case MediaPacketType::videoFrameWithSharedReference:
    case MediaPacketType::audioBlock:
      break;
    default:
      return end(Ending::failed, "unexpected_packet");
  }
  if (!admitMedia(packet)) {
    return false;
  }
  // Counting comes before staging because stageAndActivate() reads these counters to decide
  // whether this very packet completes the reservoir.
  countSample(packet, media::nowNs());
  return active_ ? forward(std::move(packet)) : stageAndActivate(std::move(packet));
}

// Each of the three formats is accepted once per session and not while the session is active. This
// also holds after a timeout: the accepted formats stay in force, and sending one again ends the
// session.
bool InputSession::handleFormat(const MediaPacket& packet) {
  const MediaPacketType type = packet.header.type;
  if (type == MediaPacketType::programSharedVideoFormat) {
    VideoDescriptorRecord record;
    // The shared picture may be as large as 3840 x 2160 whatever the canonical path takes, since
    // it describes Program Thru's picture only.
    if (!sharedFastPath_ || active_ || programSharedFormatAccepted_ ||
        !validateVideoFormat(packet, generation_, type, 3840, 2160, false, record)) {
      return end(Ending::failed, "invalid_program_shared_video_format");
    }
    programSharedFormatAccepted_ = true;
    programThruDescriptor_ = record;
    recordVideoDescriptor(runtime_, generation_, record);
    return true;
  }
  if (type == MediaPacketType::videoFormat) {
    // The size limit follows the routes served: Live size for the low-latency Live mode, 3840 x
    // 2160 when only the shared Program Thru is fed, and canonical size otherwise.
    std::uint32_t maxWidth = kCanonicalWidth;
    std::uint32_t maxHeight = kCanonicalHeight;
    if (canonicalPath_ && lowLatencyLive_) {
      maxWidth = kLiveWidth;
      maxHeight = kLiveHeight;
    } else if (!canonicalPath_ && sharedFastPath_) {
      maxWidth = 3840;
      maxHeight = 2160;
    }
    // The canonical staging takes pictures of exactly the canonical size; in the other modes any
    // even size up to the limit is accepted.
    const bool strict = canonicalOutputs_ && !lowLatencyLive_;
    VideoDescriptorRecord record;
    if (active_ || videoFormatAccepted_ ||
        !validateVideoFormat(packet, generation_, type, maxWidth, maxHeight, strict, record)) {
      return end(Ending::failed, "invalid_video_format");
    }
    videoFormatAccepted_ = true;
    canonicalDescriptor_ = record;
    // Without a shared format Program Thru shows the plain video format. The order of the two does
    // not matter: a shared format that arrives later overwrites this descriptor.
    if (!programSharedFormatAccepted_) {
      programThruDescriptor_ = record;
      programThruDescriptor_.profileLabel = "program-thru";
    }
    recordVideoDescriptor(runtime_, generation_, record);
    return true;
  }
  std::uint32_t framesPerBlock = 0;
  // handlePacket() sends three format types here and two were handled above, so this must be the
  // audio format.
  if (active_ || audioFormatAccepted_ || !validateAudioFormat(packet, framesPerBlock)) {
    return end(Ending::failed, "invalid_audio_format");
  }
  framesPerBlock_ = framesPerBlock;
  audioFormatAccepted_ = true;
  recordAudioDescriptor(runtime_, generation_, framesPerBlock);
  return true;
}

// Checks a media packet in order: type, shape, sequence, ownership of the input. The shape checks
// come before anything is counted, so a malformed packet ends the session without raising the
// received totals.
bool InputSession::admitMedia(const SharedMediaPacket& packet) {
  const media::MediaPacketHeader& header = packet.header;
  const bool video = isVideoPacketType(header.type);
  // Without the fast path video must come as whole pictures. With the fast path and no canonical
  // route only references are allowed, and with both, all three video types are.
  if (video) {
    const bool allowed =
        !sharedFastPath_ ? header.type == MediaPacketType::videoFrame
        : !canonicalPath_ ? header.type == MediaPacketType::videoFrameReference
                          : true;
    if (!allowed) {
      return end(Ending::failed, "unexpected_packet");
    }
  }
  bool valid = header.durationNs != 0;
  if (header.type == MediaPacketType::videoFrameReference) {
    valid = valid && header.stream == MediaStream::video && packet.payload.empty();
  } else if (video) {
    // NV12 has a full-size luma plane and half as many chroma bytes: 1920 x 1080 gives 2,073,600 +
    // 1,036,800 = 3,110,400 bytes. The first cast makes the product 64 bits wide.
    const std::uint64_t pictureBytes = static_cast<std::uint64_t>(canonicalDescriptor_.width) *
                                       canonicalDescriptor_.height * 3 / 2;
    valid = valid && header.stream == MediaStream::video && packet.payload.size() == pictureBytes;
  } else {
    // Audio must consist of whole stereo frames of 4 bytes; the staging FIFO discards in the same
    // unit.
    valid = valid && header.stream == MediaStream::audio && !packet.payload.empty() &&
            packet.payload.size() % 4 == 0;
  }
  // Media may not overtake its format. When the fast path and a canonical route are both in use,
  // video needs the plain and the shared format.
  if (video) {
    valid = valid && videoFormatAccepted_ &&
            !(sharedFastPath_ && canonicalPath_ && !programSharedFormatAccepted_);
  } else {
    valid = valid && audioFormatAccepted_;
  }
  if (!valid) {
    return end(Ending::failed, "invalid_media_packet");
  }
  // Video and audio are numbered separately, and each must rise strictly. After 5, a 7 is fine
  // because gaps are allowed, but another 5 ends the session. A timeout does not reset these
  // marks, so a resumed stream must go on above them.
  std::optional<std::uint64_t>& highest = video ? highestVideoSequence_ : highestAudioSequence_;
  if (highest && header.sequence <= *highest) {
    {
      std::lock_guard lock(runtime_.mutex);
      ++runtime_.input.staleDrops;
      runtime_.core.updatedAtNs = media::nowNs();
    }
    return end(Ending::failed, "sequence_regression");
  }
  highest = header.sequence;
  // False means that this session no longer owns the input. finish() reports that ending as a
  // disconnect, not as a failure.
  if (!recordInputPacket(runtime_, generation_, packet.header)) {
    return end(Ending::staleStatistics, "stale_input_generation");
  }
  return true;
}

// Feeds the timeout clocks and the readiness counters. A reference refreshes the video clock in
// any mode, even where it does not count towards the reservoir.
void InputSession::countSample(const SharedMediaPacket& packet, std::int64_t now) {
  if (packet.header.type == MediaPacketType::audioBlock) {
    lastAudioSampleAt_ = now;
    audioSeen_ = true;
    // Keeps the time of the first block since the start or the last timeout; the reservoir record
    // reports it as the moment audio was ready.
    if (firstAudioAt_ == 0) {
      firstAudioAt_ = now;
    }
    return;
  }
  lastVideoSampleAt_ = now;
  // With a canonical route only whole pictures fill the reservoir.
  const bool counts = !canonicalPath_ || packet.header.type != MediaPacketType::videoFrameReference;
  if (!counts) {
    return;
  }
  ++readyVideoFrames_;
  // Set once, by the picture that reaches the threshold; later pictures leave it alone.
  if (readyVideoFrames_ >= readyThreshold_ && videoReadyAt_ == 0) {
    videoReadyAt_ = now;
  }
}

// The path of an active session. The packet is copied for a route while another still needs it,
// and moved to the last one.
bool InputSession::forward(SharedMediaPacket packet) {
  const MediaPacketType type = packet.header.type;
  if (programThruEnabled_) {
    // No other route is fed without the canonical path, so the packet can be given away here.
    if (!canonicalPath_) {
      forwardProgramThru(runtime_, generation_, std::move(packet));
      return true;
    }
    // The canonical side keeps the packet; Program Thru shares its payload, or gets only the
    // reference.
    forwardStagedProgramThru(runtime_, generation_, packet, canonicalPath_);
  }
  // A latest-frame route that serves Live takes the picture instead of the staging; when both
  // need it they share it.
  const bool toStaging = canonicalOutputs_ && !target_.servesLive;
  // A plain reference has no picture bytes to show, so it is kept from the latest-frame route and
  // from staging. Audio passes both tests.
  if (target_.valid() && type != MediaPacketType::videoFrameReference) {
    if (!toStaging) {
      pushLatestFrame(runtime_, target_, generation_, std::move(packet));
      return true;
    }
    pushLatestFrame(runtime_, target_, generation_, packet);
  }
  // The push happens inside the condition. It fails when staging is no longer bound to this
  // generation, and the session then ends.
  if (toStaging && type != MediaPacketType::videoFrameReference &&
      !pushCanonicalStaging(runtime_, generation_, std::move(packet))) {
    return end(Ending::failed, "stale_input_generation");
  }
  return true;
}

// One silent stream is enough: the input counts as lost when either video or audio has been
// missing for the whole timeout.
bool InputSession::sampleTimedOut(std::int64_t now) const {
  return now - lastVideoSampleAt_ >= kSampleTimeoutNs || now - lastAudioSampleAt_ >= kSampleTimeoutNs;
}

// Program Thru and the low-latency route start as soon as both formats, one counted picture and
// one audio block are there. They do not wait for the reservoir of the canonical outputs.
bool InputSession::sideRoutesReady() const {
  return videoFormatAccepted_ && audioFormatAccepted_ && readyVideoFrames_ >= 1 && audioSeen_;
}

// Must be asked before activateGeneration() clears awaitingResume_; afterwards a resumed input
// would look like a new one.
std::string InputSession::transitionReason() const {
  return awaitingResume_ ? "input_resumed" : "input_ready";
}

// A refusal leaves programThruActivated_ false, so the next staged packet tries again until the
// generation is active.
void InputSession::activateProgramThru() {
  if (!programThruTransition(runtime_, programThruDescriptor_.picture(), generation_,
                             framesPerBlock_, transitionReason(), sharedSessionId_)) {
    runtime_.logErr(
        "core: program-thru generation barrier was not admitted; other routes remain active");
    return;
  }
  programThruActivated_ = true;
  // Replays what was staged so far. The newest packet is already in the queue at this point, so
  // stageAndActivate() does not forward it a second time.
  for (const SharedMediaPacket& staged : negotiation_) {
    forwardStagedProgramThru(runtime_, generation_, staged, canonicalPath_);
  }
}

// The barrier comes before the seeding, so the staged packets follow it. After a refusal the flag
// stays false and the next staged packet tries again.
void InputSession::activateLowLatencyRoute() {
  clearLatestFrameSlots(runtime_);
  if (!lowLatencyTransition(runtime_, "active", generation_, transitionReason(),
                            kCanonicalFramesPerBlock)) {
    return;
  }
  lowLatencyActivated_ = true;
  seedLatestFrame(runtime_, target_, generation_, negotiation_);
}

// Collects packets until the session can become active. The side routes may start earlier and then
// receive each new packet directly, while it also stays staged for the canonical side.
bool InputSession::stageAndActivate(SharedMediaPacket packet) {
  // The limit is checked before the packet is stored, and going over it ends the session instead
  // of dropping older packets.
  stagedBytes_ += kPacketHeaderBytes + packet.payload.size();
  if (stagedBytes_ > kNegotiationQueueLimitBytes) {
    return end(Ending::failed, "negotiation_queue_overflow");
  }
  negotiation_.push_back(std::move(packet));
  // Refers into the queue, so it must not be used after negotiation_ is cleared further down.
  const SharedMediaPacket& newest = negotiation_.back();

  if (programThruEnabled_) {
    if (programThruActivated_) {
      forwardStagedProgramThru(runtime_, generation_, newest, canonicalPath_);
    } else if (sideRoutesReady()) {
      activateProgramThru();
    }
  }
  if (lowLatencyEnabled_) {
    if (lowLatencyActivated_) {
      if (newest.header.type != MediaPacketType::videoFrameReference) {
        pushLatestFrame(runtime_, target_, generation_, newest);
      }
    } else if (sideRoutesReady()) {
      activateLowLatencyRoute();
    }
  }
  // Without a canonical route nothing will take the staged packets later, so the queue is emptied
  // after every packet and cannot reach its limit by adding up.
  if (!canonicalPath_) {
    negotiation_.clear();
    stagedBytes_ = 0;
  }
  // Both tests are needed: the threshold covers pictures only, while the first also requires audio
  // and both formats.
  if (sideRoutesReady() && readyVideoFrames_ >= readyThreshold_) {
    return activateGeneration();
  }
  return true;
}

// Switches the canonical side to this generation: fill staging, admit the barrier, seed the latest
// frame, record the figures, then publish the state. `active_` is set last, so a failed step
// leaves the session inactive.
bool InputSession::activateGeneration() {
  const std::string reason = transitionReason();
  std::deque<SharedMediaPacket> batch;
  if (canonicalPath_) {
    batch.swap(negotiation_);
    // From here on these are plain whole pictures. activateCanonicalOutputs() counts packets of
    // type videoFrame to work out how many are too old to be worth scaling, so the type must be
    // changed before that call.
    for (SharedMediaPacket& packet : batch) {
      if (packet.header.type == MediaPacketType::videoFrameWithSharedReference) {
        packet.header.type = MediaPacketType::videoFrame;
      }
    }
  }
  negotiation_.clear();
  stagedBytes_ = 0;

  ActivationFigures figures;
  const bool canonicalActivation = canonicalOutputs_ && !lowLatencyLive_;
  // Staging is bound and filled before the barrier turns the outputs "active", so pictures and
  // audio are waiting when the new generation starts. In low-latency Live mode this step is
  // skipped and the batch stays whole for the seeding below.
  if (canonicalActivation && !activateCanonicalOutputs(runtime_, generation_, batch, figures)) {
    return end(Ending::failed, "canonical_activation_failed");
  }
  // A refused barrier fails the whole runtime, not just this input. The staging bound above is
  // released first, so nothing stays bound to a generation that did not start.
  if (!outputsTransition(runtime_, "active", generation_, reason, kCanonicalFramesPerBlock)) {
    releaseCanonicalStaging(runtime_, generation_);
    ending_ = Ending::failed;
    endingReason_ = "active_generation_barrier_admission_failed";
    failRuntime(runtime_, endingReason_);
    return false;
  }
  if (lowLatencyLive_ && target_.servesLive) {
    clearLatestFrameSlots(runtime_);
    seedLatestFrame(runtime_, target_, generation_, batch);
  }
  // The figures belong to the output generation that the transition above produced. The signal and
  // input generation are compared so that they are not written to a different record.
  if (canonicalOutputs_) {
    std::lock_guard lock(runtime_.mutex);
    OutputGenerationRecord* record = newestGenerationLocked(runtime_);
    if (record && record->signal == "active" && record->inputGeneration == generation_) {
      ReadyReservoirRecord& reservoir = record->readyReservoir;
      reservoir.activationRecorded = true;
      reservoir.configuredVideoFrames = runtime_.configuredReadyVideoFrames;
      reservoir.videoReadyAtNs = videoReadyAt_;
      reservoir.audioReadyAtNs = firstAudioAt_;
      // The reservoir is ready when the slower part is: with video ready at 400 ms and the first
      // audio at 250 ms, this gives 400 ms.
      reservoir.allReadyAtNs = std::max(videoReadyAt_, firstAudioAt_);
      reservoir.activeAtNs = record->startedAtNs;
      reservoir.activation = figures;
    }
    runtime_.core.updatedAtNs = media::nowNs();
  }
  // A resumed input counts as a recovery. The connection itself was already counted in start().
  setInputState(runtime_, "active", generation_, true,
                awaitingResume_ ? "sample_flow_resumed" : "input_ready", false, awaitingResume_);
  active_ = true;
  awaitingResume_ = false;
  runtime_.logOut("core: ready reservoir inputGeneration=" + std::to_string(generation_) +
                  " configuredVideoFrames=" + std::to_string(runtime_.configuredReadyVideoFrames) +
                  " stagedVideoFrames=" + std::to_string(figures.stagedVideoFrames) +
                  " stagedAudioBlocks=" + std::to_string(figures.stagedAudioBlocks) +
                  " activationVideoDepth=" + std::to_string(figures.videoFifoDepthAtActivation) +
                  " activationAudioBytes=" + std::to_string(figures.audioBytesAtActivation));
  return true;
}

// Called when the wait for data ran out. After a timeout has been handled there is nothing more to
// detect, so the session then waits for samples without a further limit.
bool InputSession::handleIdle() {
  if (awaitingResume_) {
    return true;
  }
  if (!sampleTimedOut(media::nowNs())) {
    return true;
  }
  if (!enterTimeout()) {
    return false;
  }
  runtime_.logOut("core: input generation=" + std::to_string(generation_) +
                  " lost after sample timeout");
  return true;
}

// Goes back to staging but keeps the accepted formats, descriptors and highest sequence numbers,
// so the sender just continues its stream. Later timeouts are held off by awaitingResume_ until
// the next activation, which needs fresh samples of both streams.
bool InputSession::enterTimeout() {
  // Saved before the reset, because the fallback needs to know whether the canonical outputs were
  // showing this input.
  const bool wasActive = active_;
  active_ = false;
  programThruActivated_ = false;
  lowLatencyActivated_ = false;
  readyVideoFrames_ = 0;
  audioSeen_ = false;
  videoReadyAt_ = 0;
  firstAudioAt_ = 0;
  awaitingResume_ = true;
  // Packets from before the gap are dropped, so a resumed generation starts from new samples.
  negotiation_.clear();
  stagedBytes_ = 0;
  if (!handleSampleTimeout(runtime_, generation_, wasActive, "input_timeout")) {
    return end(Ending::failed, "fallback_generation_barrier_admission_failed");
  }
  return true;
}

// Only notes the ending; the session loop still has to call finish() to report it.
void InputSession::disconnect() { end(Ending::disconnect, "input_disconnect"); }

// Reports the ending once the loop is over. It does nothing while the runtime is stopping, or when
// the loop ended without an ending being noted.
void InputSession::finish() {
  if (!runtime_.running.load() || ending_ == Ending::none) {
    return;
  }
  switch (ending_) {
    case Ending::eof:
      endInputGeneration(runtime_, generation_, "lost", "input_eof", active_, true);
      break;
    // Losing the input to a newer connection is reported like a closed connection, so it raises
    // the disconnect counter and not the failure counter.
    case Ending::disconnect:
    case Ending::staleStatistics:
      endInputGeneration(runtime_, generation_, "lost", "input_disconnect", active_, false);
      break;
    default:
      endInputGeneration(runtime_, generation_, "failed", endingReason_, active_, false);
      break;
  }
  runtime_.logOut("core: input generation=" + std::to_string(generation_) +
                  " ended reason=" + endingReason_);
}

// Drives one session on its own thread: a hello within a fixed time, then packets until the peer,
// the session or the runtime ends it.
void inputSessionLoop(CanonicalRuntime& runtime, platform::SocketHandle socket,
                      std::uint32_t inputGeneration) {
  InputSession session(runtime, inputGeneration);
  MediaPacket packet;
  // Replacement and shutdown close the socket, which ends this wait at once; only a peer that
  // stays connected without sending its hello meets the bound.
  const std::int64_t startedAtNs = media::nowNs();
  const bool read = media::readPacketWithin(socket, packet, startedAtNs, kHelloBoundNs);
  // Logs only when the time really ran out. A peer that closed early, a replaced input and a
  // stopping runtime also make the read fail, but are not reported as a slow hello.
  if (!read && runtime.running.load() &&
      runtime.activeInputGeneration.load() == inputGeneration &&
      media::nowNs() - startedAtNs >= kHelloBoundNs) {
    runtime.logOut("core: input generation=" + std::to_string(inputGeneration) +
                   " sent no whole hello within " + std::to_string(kHelloBoundNs / 1'000'000) +
                   " ms");
  }
  if (!session.start(read ? &packet : nullptr)) {
    return;
  }
  // Every later packet is read into storage of its own that is not cleared first; the session
  // shares it on.
  SharedMediaPacket next;
  while (runtime.running.load()) {
    // The wait is limited, so the running flag, the active generation and the sample timeout are
    // looked at again even when the peer sends nothing.
    const int wait = media::waitSocketReadable(socket, kInputReadableWaitMs);
    if (wait == 2 || runtime.activeInputGeneration.load() != inputGeneration) {
      session.disconnect();
      break;
    }
    // Nothing arrived within the wait, so the loop must not go on to the read, which could block.
    if (wait == 1) {
      if (!session.handleIdle()) {
        break;
      }
      continue;
    }
    if (!media::readPacket(socket, next)) {
      session.disconnect();
      break;
    }
    if (!session.handlePacket(std::move(next))) {
      break;
    }
    // The packet was moved into the session. Starting from an empty one keeps the next read away
    // from storage that the routes may still share.
    next = SharedMediaPacket{};
  }
  session.finish();
}

namespace {

// Entry point of the session thread. An exception leaving it would terminate the process, so
// standard exceptions are turned into a runtime failure and the cleanup below still runs.
void runInputSession(CanonicalRuntime& runtime, platform::SocketHandle socket,
                     std::uint32_t inputGeneration) {
  try {
    inputSessionLoop(runtime, socket, inputGeneration);
  } catch (const std::exception&) {
    failRuntime(runtime, "internal_error");
  }
  // Clears the active generation only if it is still this one. If a newer connection has already
  // stored its number, the exchange fails and that number stays.
  std::uint32_t expectedGeneration = inputGeneration;
  runtime.activeInputGeneration.compare_exchange_strong(expectedGeneration, 0);
  // A socket that the accept loop (or the stop) already took over is closed there, not here.
  platform::SocketHandle expectedSocket = socket;
  // Whoever swaps the handle out of activeInputSocket closes it. Since only one side can win the
  // exchange, the socket is closed exactly once.
  if (runtime.activeInputSocket.compare_exchange_strong(expectedSocket, platform::kInvalidSocket)) {
    platform::Socket(socket).reset();
  }
}

}  // namespace

// Serves one input at a time, and the newest connection wins: it takes over the active generation
// and socket, then waits for the old session to end before its own thread starts.
void acceptInputLoop(CanonicalRuntime& runtime, platform::SocketHandle listener) {
  std::uint32_t nextGeneration = 1;
  std::uint64_t refusedConnections = 0;
  std::thread session;
  while (runtime.running.load()) {
    // Another user's connection is closed unread: it never takes over the live input.
    std::optional<platform::TcpPeerRefusal> refusal;
    platform::Socket accepted = media::acceptConnection(listener, &refusal);
    if (refusal) {
      runtime.logErr("core: input connection refused " + platform::refusalText(*refusal) +
                     " refused=" + std::to_string(++refusedConnections));
      continue;
    }
    if (!accepted) {
      if (runtime.running.load()) {
        // Pauses before the next attempt, so an accept that keeps failing does not keep a
        // processor busy.
        platform::sleepUntilNs(media::nowNs() + kAcceptRetryNs);
      }
      continue;
    }
    if (!media::setSocketNonBlocking(accepted.get(), false)) {
      media::closeSocket(accepted);
      continue;
    }
    // Numbers start at 1 because 0 in activeInputGeneration means that no input is active. Refused
    // connections do not use up a number.
    const std::uint32_t generation = nextGeneration++;
    openInputGeneration(runtime, generation);
    setInputState(runtime, "switching", generation, true, "new_transport_accepted", false, false);
    const platform::SocketHandle handle = accepted.release();
    // The new number is stored before the old socket is shut down, so the old session finds itself
    // replaced on its next check and its remaining packets count as stale.
    runtime.activeInputGeneration.store(generation);
    const platform::SocketHandle previous = runtime.activeInputSocket.exchange(handle);
    // The old session wakes from its wait or read and ends as a disconnect; its socket is closed
    // only once that thread is gone.
    platform::shutdownSocket(previous);
    // Assigning to a std::thread that is still joinable terminates the process, so the join is
    // required even if the old session ended long ago.
    if (session.joinable()) {
      session.join();
    }
    platform::Socket(previous).reset();
    try {
      session = std::thread(runInputSession, std::ref(runtime), handle, generation);
    } catch (const std::system_error&) {
      // No session exists to close the socket, so it is closed here, unless another thread has
      // already taken it out of activeInputSocket.
      platform::SocketHandle expected = handle;
      if (runtime.activeInputSocket.compare_exchange_strong(expected, platform::kInvalidSocket)) {
        platform::Socket(handle).reset();
      }
      failRuntime(runtime, "thread_start_failed");
    }
  }
  // The same order as for a replacement: take the handle so the session cannot close it, clear the
  // generation, wake the session by shutting the socket down, join, and only then close. Closing
  // earlier could let the system reuse the handle while the session still reads from it.
  const platform::SocketHandle last = runtime.activeInputSocket.exchange(platform::kInvalidSocket);
  runtime.activeInputGeneration.store(0);
  platform::shutdownSocket(last);
  if (session.joinable()) {
    session.join();
  }
  platform::Socket(last).reset();
}

}  // namespace kestova::canonical
