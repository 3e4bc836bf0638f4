/*
 * Connects to a loopback port, sends a hello, then reads packets one at a time until the stream
 * ends, an error occurs or the socket is shut down. consumerReceiverLoop owns that sequence and
 * gives each packet to a RouteReceiver, which checks it, counts it and passes media on to
 * playback. Formats must arrive before media of their kind, and both before a signal state, which
 * opens a new segment. Results go into the shared SinkRunStatus under its mutex, while the segment
 * counters of RouteReceiver are touched without it. An exit reason of "running" means that nothing
 * has ended the run yet.
 */
#include "kestova/output_window/receiver.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "kestova/media/helpers.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/output_window/payloads.hpp"
#include "kestova/platform/clock.hpp"

namespace media_poc {

using kestova::media::MediaPacket;
using kestova::media::MediaPacketType;

namespace {

// Both caps bound lists that are filled only with diagnostics on, so a long run does not grow
// them.
constexpr std::size_t kMaxPacketTypes = 8;
constexpr std::size_t kMaxReceiveTraces = 10;
// Stop flag and deadline are looked at between attempts, so a long attempt would delay the
// reaction to either.
constexpr std::int32_t kConnectAttemptMs = 100;

std::uint64_t monotonicNs() { return static_cast<std::uint64_t>(kestova::platform::nowNs()); }

// Without diagnostics the payload is not read at all and the status shows 0 as its checksum.
std::uint32_t checksum(bool diagnostics, const std::vector<std::uint8_t>& bytes) {
  return diagnostics ? kestova::media::crc32(bytes.data(), bytes.size()) : 0;
}

// An empty payload counts as all zero, so an audio block without data is taken as silent.
bool allZero(const std::vector<std::uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

// Takes the raw number rather than the enum, so a type this program does not handle still gets an
// entry, "unknown", in the diagnostics list.
std::string_view packetTypeName(std::uint16_t type) {
  switch (type) {
    case 1: return "hello";
    case 2: return "videoFormat";
    case 3: return "audioFormat";
    case 4: return "videoFrame";
    case 5: return "audioBlock";
    case 6: return "eof";
    case 7: return "error";
    case 8: return "signalState";
    case 9: return "videoFrameReference";
    case 10: return "videoFrameWithSharedReference";
    case 11: return "programSharedVideoFormat";
    default: return "unknown";
  }
}

// playback may be null: packets are then still checked and counted, but nothing is handed on and
// generation flushes are skipped.
RouteReceiver::RouteReceiver(const SinkOptions& options, SinkRunStatus& status, Playback* playback,
                             LineWriter out)
    : options_(options), status_(status), playback_(playback), out_(std::move(out)) {}

// Returns false in every case so that a handler can write "return fail(...)" and end the read
// loop. It takes the status lock itself, so call it only where that lock is not held; code already
// inside a locked block sets the two fields directly.
bool RouteReceiver::fail(const char* exitReason, const char* connectionState) {
  std::lock_guard lock(status_.mutex);
  status_.data.exitReason = exitReason;
  status_.data.connectionState = connectionState;
  return false;
}

// Returns false when the read loop must end: on a bad or misplaced packet and after eof. The
// payload is moved into playback near the end, so everything that reads it, such as the content
// check and recordMedia, has to come before that.
bool RouteReceiver::handlePacket(MediaPacket&& packet) {
  const auto type = static_cast<std::uint16_t>(packet.header.type);
  const bool isVideo = packet.header.type == MediaPacketType::videoFrame;
  const bool isAudio = packet.header.type == MediaPacketType::audioBlock;
  const bool isMedia = isVideo || isAudio;

  std::uint64_t receiveNs = 0;
  bool checked = false;
  bool blackOrSilent = false;
  if (isMedia) {
    receiveNs = monotonicNs();
    // The first media of a segment is always checked; later ones while the content may still
    // contradict the signalled state.
    const bool firstOfSegment = isVideo ? segmentVideoCount_ == 0 : segmentAudioCount_ == 0;
    // Example for an "active" segment: frame 1 is black and is checked as the first. Frame 2 is
    // checked because no picture has been seen yet, and it shows one, which sets the flag. Frame 3
    // is then not checked, unless it opens a new segment. In "black_silence" without diagnostics
    // only the first frame and the first block are checked.
    const bool nonNeutralSeen = isVideo ? segmentNonBlackSeen_ : segmentNonSilentSeen_;
    checked = firstOfSegment || (options_.diagnostics && currentState_ == "black_silence") ||
              (currentState_ == "active" && !nonNeutralSeen);
    // The payload scan runs before the status lock is taken, so other threads reading the status
    // do not wait for it.
    if (checked) {
      blackOrSilent = isVideo
                          ? matchesBlackReference(packet.payload, blackReference_, blackLumaBytes_)
                          : allZero(packet.payload);
      if (currentState_ == "active" && !blackOrSilent) {
        (isVideo ? segmentNonBlackSeen_ : segmentNonSilentSeen_) = true;
      }
    }
    // Counted only after firstOfSegment was read above; counting earlier would leave the first
    // packet of a segment unrecognised.
    ++(isVideo ? segmentVideoCount_ : segmentAudioCount_);

    // This lock ends with the enclosing block. The format and signal handlers below take the same
    // lock themselves and must be entered without it.
    std::lock_guard lock(status_.mutex);
    if (isVideo && !status_.data.videoFormatReceived) {
      status_.data.exitReason = "videoBeforeFormat";
      status_.data.connectionState = "format error";
      return false;
    }
    if (isAudio && !status_.data.audioFormatReceived) {
      status_.data.exitReason = "audioBeforeFormat";
      status_.data.connectionState = "format error";
      return false;
    }
  }

  switch (packet.header.type) {
    case MediaPacketType::videoFormat:
      if (!handleVideoFormat(packet)) {
        return false;
      }
      break;
    case MediaPacketType::audioFormat:
      if (!handleAudioFormat(packet)) {
        return false;
      }
      break;
    case MediaPacketType::signalState:
      if (!handleSignalState(packet)) {
        return false;
      }
      break;
    default:
      break;
  }

  std::uint64_t receivedVideoFrames = 0;
  {
    std::lock_guard lock(status_.mutex);
    auto& data = status_.data;
    // A packet that a handler refused has already returned, so the list holds accepted packets
    // only.
    if (options_.diagnostics && data.firstPacketTypes.size() < kMaxPacketTypes) {
      data.firstPacketTypes.emplace_back(packetTypeName(type));
    }
    if (isMedia) {
      recordMedia(packet, receiveNs, checked, blackOrSilent);
      // Copied out under the lock so that the progress line can be written after the lock is
      // released.
      receivedVideoFrames = data.receivedVideoFrames;
    }
    if (packet.header.type == MediaPacketType::eof) {
      data.exitReason = "eof";
      data.connectionState = "eof";
    }
  }

  // recordMedia has already counted this frame, so the value is at least 1 and the line appears at
  // frames 30, 60, 90 and so on. It goes by the count of received frames, not by the sequence
  // number.
  if (isVideo && receivedVideoFrames % 30 == 0) {
    out_(options_.name + ": video seq=" + std::to_string(packet.header.sequence) +
         " pts=" + std::to_string(packet.header.ptsNs) + "\n");
  }
  if (isMedia && playback_ != nullptr) {
    // Only a frame that was checked and found black takes the black path. An unchecked frame goes
    // the normal way even in a "black_silence" segment, because blackOrSilent is then merely false
    // by default. currentPlaybackStatus takes the status lock, so this must stay outside the
    // locked block above.
    if (isVideo && checked && blackOrSilent) {
      playback_->submitBlackVideoFrame(std::move(packet),
                                       currentPlaybackStatus(options_.name, status_));
    } else {
      playback_->submitMediaSample(std::move(packet),
                                   currentPlaybackStatus(options_.name, status_));
    }
  }
  if (type == static_cast<std::uint16_t>(MediaPacketType::eof)) {
    if (playback_ != nullptr) {
      playback_->markEndOfStream();
    }
    return false;
  }
  // Slows the reading of the next packet, not the handover of this one, which has already
  // happened.
  if (isMedia && options_.consumeDelayMs > 0) {
    kestova::platform::sleepForMs(options_.consumeDelayMs);
  }
  return true;
}

// An empty profile option accepts any profile. Playback is set up first and the status is filled
// last, so videoFormatReceived becomes true only for a format that playback, if there is one, has
// accepted.
bool RouteReceiver::handleVideoFormat(const MediaPacket& packet) {
  const auto format = parseVideoFormatPayload(packet);
  if (!format || (!options_.profile.empty() && format->profileId != options_.profile)) {
    return fail("unsupportedVideoFormat", "format error");
  }
  if (playback_ != nullptr) {
    // Playback sees generation 0 as 1, while the status below keeps the number as it was sent.
    const std::uint64_t generation = format->generation == 0 ? 1 : format->generation;
    const auto setFormat = [&] {
      return playback_->setVideoFormat(format->width, format->height, format->strideBytes,
                                       format->frameRateNumerator, format->frameRateDenominator,
                                       format->pixelFormat);
    };
    if (generation != playback_->currentGeneration()) {
      // The old generation's queued frames go first: with the new size in place, a push worker
      // could still meet one of them and end playback on a size mismatch.
      if (!playback_->flushGeneration(generation)) {
        return fail("generationPlaybackError", "playback error");
      }
      if (!setFormat()) {
        return fail("unsupportedVideoFormat", "format error");
      }
    } else {
      // With the generation unchanged the size is set first, so a format that playback refuses
      // ends the run before anything is flushed.
      if (!setFormat()) {
        return fail("unsupportedVideoFormat", "format error");
      }
      if (!playback_->flushGeneration(generation)) {
        return fail("generationPlaybackError", "playback error");
      }
    }
  }
  // handlePacket compares later frames with this reference, so it has to follow each change of
  // size or pixel format.
  blackReference_ = blackReferenceFor(*format);
  // Stride times height, for example 1920 * 1080 = 2,073,600 bytes. The product is formed in 64
  // bits so that large values do not wrap in 32. Formats other than NV12 get 0.
  blackLumaBytes_ =
      format->pixelFormat == "NV12"
          ? static_cast<std::size_t>(std::uint64_t{format->strideBytes} * format->height)
          : 0;

  // Taken only now because the fail() calls above need the same lock.
  std::lock_guard lock(status_.mutex);
  auto& data = status_.data;
  data.videoFormatReceived = true;
  data.receivedProfileId = format->profileId;
  data.profileGeneration = format->generation;
  data.videoWidth = format->width;
  data.videoHeight = format->height;
  data.videoStrideBytes = format->strideBytes;
  data.videoPixelFormat = format->pixelFormat;
  data.frameRateNumerator = format->frameRateNumerator;
  data.frameRateDenominator = format->frameRateDenominator;
  data.videoFormatPayloadSize = static_cast<std::uint32_t>(packet.payload.size());
  data.videoFormatPayloadCrc32 = checksum(options_.diagnostics, packet.payload);
  return true;
}

// Playback is not told about the audio format here. The status keeps it, and its generation is
// compared when a signal state arrives.
bool RouteReceiver::handleAudioFormat(const MediaPacket& packet) {
  const auto format = parseAudioFormatPayload(packet);
  if (!format) {
    return fail("unsupportedAudioFormat", "format error");
  }
  std::lock_guard lock(status_.mutex);
  auto& data = status_.data;
  data.audioFormatReceived = true;
  data.audioFormatPayloadSize = static_cast<std::uint32_t>(packet.payload.size());
  data.audioFormatPayloadCrc32 = checksum(options_.diagnostics, packet.payload);
  data.audioSampleRate = format->sampleRate;
  data.audioChannels = format->channels;
  data.audioFramesPerBlock = format->framesPerBlock;
  data.audioProfileGeneration = format->generation;
  return true;
}

// Opens a new segment when the generation or the state differs from the last one. A repeat of both
// changes nothing, even if its reason or input generation differs.
bool RouteReceiver::handleSignalState(const MediaPacket& packet) {
  const auto signal = parseSignalStatePayload(packet);
  if (!signal) {
    return fail("invalidSignalState", "format error");
  }
  bool newSegment = false;
  {
    std::lock_guard lock(status_.mutex);
    auto& data = status_.data;
    // The signal must name the generation of the current video format. An audio generation of 0
    // fits any signal: with video 3 and audio 0, signal 3 passes, but with video 3 and audio 2 it
    // is refused.
    if (!data.videoFormatReceived || !data.audioFormatReceived ||
        data.profileGeneration != signal->generation ||
        (data.audioProfileGeneration != 0 && data.audioProfileGeneration != signal->generation)) {
      data.exitReason = "generationBeforeDescriptors";
      data.connectionState = "format error";
      return false;
    }
    newSegment = data.signalSegments.empty() ||
                 data.signalSegments.back().generation != signal->generation ||
                 data.signalSegments.back().state != signal->state;
    if (newSegment) {
      data.inputGeneration = signal->inputGeneration;
      data.signalState = signal->state;
      data.signalReason = signal->reason;
      // Counts each new segment, including the first one and those where only the state changed.
      ++data.generationTransitionCount;
      SignalSegment segment;
      segment.generation = signal->generation;
      segment.inputGeneration = signal->inputGeneration;
      segment.state = signal->state;
      segment.reason = signal->reason;
      data.signalSegments.push_back(std::move(segment));
      // Restarts gap detection and the "first" fields. If the last segment ended at sequence 120
      // and this one starts at 500, the jump is not counted as a gap.
      data.videoSeen = false;
      data.audioSeen = false;
    }
  }
  // Runs after the status lock is released, since fail() takes it again. The segment counters are
  // reset only once playback has dropped the older frames; they must restart together with the new
  // SignalSegment, because its first frame relies on being checked.
  if (newSegment) {
    if (playback_ != nullptr && !playback_->flushGeneration(signal->generation)) {
      return fail("generationPlaybackError", "playback error");
    }
    currentState_ = signal->state;
    segmentVideoCount_ = 0;
    segmentAudioCount_ = 0;
    segmentNonBlackSeen_ = false;
    segmentNonSilentSeen_ = false;
  }
  return true;
}

// Called with the status lock held.
void RouteReceiver::recordMedia(const MediaPacket& packet, std::uint64_t receiveNs, bool checked,
                                bool blackOrSilent) {
  // Each packet is counted in up to three scopes: the whole run, the window before or after the
  // measurement boundary, and the current segment if there is one.
  auto& data = status_.data;
  const bool isVideo = packet.header.type == MediaPacketType::videoFrame;
  const std::uint64_t sequence = packet.header.sequence;
  const std::uint64_t pts = packet.header.ptsNs;
  const auto payloadSize = static_cast<std::uint32_t>(packet.payload.size());

  // A gap needs an earlier packet of the same kind in this segment.
  const bool gap = isVideo ? data.videoSeen && sequence != data.lastVideoSequence + 1
                           : data.audioSeen && sequence != data.lastAudioSequence + 1;
  if (isVideo) {
    // videoSeen is cleared with each new segment, so these fields describe the first frame of the
    // latest segment and not of the run.
    if (!data.videoSeen) {
      data.firstVideoSequence = sequence;
      data.firstPtsNanoseconds = pts;
      data.firstVideoPayloadSize = payloadSize;
      data.firstVideoPayloadCrc32 = checksum(options_.diagnostics, packet.payload);
      data.firstVideoReceiveWallNanoseconds = receiveNs;
      data.measurementStartWallNanoseconds = receiveNs;
      data.videoSeen = true;
    }
    // Zero means not set yet. Unlike the fields above it survives segment changes, which keeps the
    // boundary fixed for the whole run.
    if (data.runFirstVideoReceiveWallNanoseconds == 0) {
      data.runFirstVideoReceiveWallNanoseconds = receiveNs;
    }
  } else if (!data.audioSeen) {
    data.firstAudioSequence = sequence;
    data.firstAudioPtsNanoseconds = pts;
    data.firstAudioPayloadSize = payloadSize;
    data.firstAudioPayloadCrc32 = checksum(options_.diagnostics, packet.payload);
    data.firstAudioReceiveWallNanoseconds = receiveNs;
    data.audioSeen = true;
  }

  // The boundary counts from the first video frame of the whole run.
  const std::uint64_t boundaryNs =
      static_cast<std::uint64_t>(std::max(data.measurementBoundaryAfterMs, 0)) * 1'000'000;
  const std::uint64_t boundaryStart = data.runFirstVideoReceiveWallNanoseconds;
  // With a boundary of 2000 ms, a packet received 1.9 s after the first video frame falls before
  // it and one at exactly 2.0 s after it. A boundary of 0 or less puts everything in the "after"
  // window. The comparison with the start comes first because the unsigned subtraction would wrap
  // for an earlier time.
  const bool after = boundaryNs == 0 || boundaryStart == 0 ||
                     (receiveNs >= boundaryStart && receiveNs - boundaryStart >= boundaryNs);
  BoundaryWindow& window = after ? data.afterBoundary : data.beforeBoundary;

  // Null until the first signal state arrives; media received before that still counts for the run
  // and the window. The pointer holds only while the list does not grow, which the held lock
  // ensures.
  SignalSegment* segment = data.signalSegments.empty() ? nullptr : &data.signalSegments.back();

  if (isVideo) {
    // The last receive time is not cleared by a new segment, so a pause between two segments
    // counts towards this maximum.
    if (data.lastVideoReceiveWallNanoseconds != 0 && receiveNs >= data.lastVideoReceiveWallNanoseconds) {
      data.maxVideoReceiveIntervalNanoseconds = std::max(
          data.maxVideoReceiveIntervalNanoseconds, receiveNs - data.lastVideoReceiveWallNanoseconds);
    }
    // The first frame of a window has no predecessor in it, so the interval that crosses the
    // boundary belongs to neither window's maximum.
    if (window.videoFrames == 0) {
      window.firstVideoPtsNanoseconds = pts;
      window.firstVideoWallNanoseconds = receiveNs;
    } else if (receiveNs >= window.lastVideoWallNanoseconds) {
      window.maxVideoIntervalNanoseconds =
          std::max(window.maxVideoIntervalNanoseconds, receiveNs - window.lastVideoWallNanoseconds);
    }
    ++window.videoFrames;
    window.videoSequenceGaps += gap ? 1 : 0;
    window.lastVideoPtsNanoseconds = pts;
    window.lastVideoWallNanoseconds = receiveNs;
    if (segment != nullptr) {
      // This frame has been checked, since the segment counter in handlePacket was also 0, so
      // firstVideoIsBlack is a real result and not just the default.
      if (segment->videoFrames == 0) {
        segment->firstVideoSequence = sequence;
        segment->firstVideoPtsNanoseconds = pts;
        segment->firstVideoDurationNanoseconds = packet.header.durationNs;
        segment->firstVideoIsBlack = checked && blackOrSilent;
      }
      ++segment->videoFrames;
      segment->lastVideoSequence = sequence;
      segment->lastVideoPtsNanoseconds = pts;
      // Mismatches can only be found among checked frames, so read them against
      // contentCheckedVideoFrames. Without diagnostics, 300 frames of a "black_silence" segment
      // give a checked count of 1.
      if (checked) {
        ++segment->contentCheckedVideoFrames;
        if (segment->state == "black_silence" && !blackOrSilent) {
          ++segment->blackContentMismatchFrames;
        }
        if (!blackOrSilent) {
          segment->observedNonBlackVideo = true;
        }
      }
      segment->videoSequenceGaps += gap ? 1 : 0;
    }
    // Updated after the gap and interval tests, which compare with the previous frame's values.
    data.lastVideoSequence = sequence;
    data.lastVideoPtsNanoseconds = pts;
    data.lastVideoReceiveWallNanoseconds = receiveNs;
    ++data.receivedVideoFrames;
    // Covers the first frames of the whole run, as the list is not cleared by a new segment.
    if (options_.diagnostics && data.firstVideoReceiveTraces.size() < kMaxReceiveTraces) {
      data.firstVideoReceiveTraces.push_back(
          {sequence, payloadSize, kestova::media::crc32(packet.payload.data(), packet.payload.size())});
    }
    data.sequenceGapCount += gap ? 1 : 0;
    return;
  }

  // Audio follows the same steps with counters of its own. Its gaps go to audioSequenceGapCount,
  // so the sequenceGapCount shown to playback covers video alone.
  if (data.lastAudioReceiveWallNanoseconds != 0 && receiveNs >= data.lastAudioReceiveWallNanoseconds) {
    data.maxAudioReceiveIntervalNanoseconds = std::max(
        data.maxAudioReceiveIntervalNanoseconds, receiveNs - data.lastAudioReceiveWallNanoseconds);
  }
  if (window.audioBlocks == 0) {
    window.firstAudioWallNanoseconds = receiveNs;
  } else if (receiveNs >= window.lastAudioWallNanoseconds) {
    window.maxAudioIntervalNanoseconds =
        std::max(window.maxAudioIntervalNanoseconds, receiveNs - window.lastAudioWallNanoseconds);
  }
  ++window.audioBlocks;
  window.audioSequenceGaps += gap ? 1 : 0;
  window.lastAudioPtsNanoseconds = pts;
  window.lastAudioWallNanoseconds = receiveNs;
  if (segment != nullptr) {
    if (segment->audioBlocks == 0) {
      segment->firstAudioSequence = sequence;
      segment->firstAudioPtsNanoseconds = pts;
      segment->firstAudioDurationNanoseconds = packet.header.durationNs;
      segment->firstAudioIsSilent = checked && blackOrSilent;
    }
    ++segment->audioBlocks;
    segment->lastAudioSequence = sequence;
    segment->lastAudioPtsNanoseconds = pts;
    // Blocks that were not checked carry no verdict and must not count as a mismatch or as sound.
    if (checked) {
      ++segment->contentCheckedAudioBlocks;
      if (segment->state == "black_silence" && !blackOrSilent) {
        ++segment->silenceContentMismatchBlocks;
      }
      if (!blackOrSilent) {
        segment->observedNonSilentAudio = true;
      }
    }
    segment->audioSequenceGaps += gap ? 1 : 0;
  }
  data.lastAudioSequence = sequence;
  data.lastAudioPtsNanoseconds = pts;
  data.lastAudioReceiveWallNanoseconds = receiveNs;
  ++data.receivedAudioBlocks;
  data.audioSequenceGapCount += gap ? 1 : 0;
}

// Replaces only "running", so a reason set by a packet, or by whoever closed the window, is kept.
// What remains is a lost connection or a caught exception.
void RouteReceiver::finish() {
  std::lock_guard lock(status_.mutex);
  if (status_.data.exitReason == "running") {
    status_.data.exitReason = "disconnected";
    status_.data.connectionState = "disconnected";
  }
}

// Runs the whole life of one connection. Each return passes through end(), so the socket is
// released and receiverFinished is set whether connecting, greeting or reading was the last step.
void consumerReceiverLoop(const SinkOptions& options, SinkRunStatus& status,
                          ReceiverConnection& connection, Playback* playback,
                          std::atomic<bool>& receiverFinished, LineWriter out, LineWriter err) {
  using kestova::media::Socket;
  using kestova::media::SocketHandle;

  const std::uint16_t port = kestova::media::endpointPort(options.endpoint);
  const std::int64_t start = kestova::platform::nowNs();
  // Stays invalid unless a socket was stored, which is how the code after the loop tells success
  // from a stop or a timeout.
  SocketHandle handle = kestova::media::kInvalidSocket;
  for (;;) {
    bool stop = false;
    {
      std::lock_guard lock(connection.mutex);
      stop = connection.stopRequested;
    }
    // The deadline counts from the start of the loop and covers all attempts together.
    if (stop || kestova::platform::nowNs() >= start + kConnectGiveUpNs) {
      break;
    }
    Socket attempt = kestova::media::connectLoopback(port, kConnectAttemptMs);
    if (!attempt) {
      continue;
    }
    std::lock_guard lock(connection.mutex);
    // The flag is read again under the lock that stores the socket. A stop requested during the
    // attempt found no socket to shut down, and without this test the reads below would start
    // regardless.
    if (connection.stopRequested) {
      break;  // `attempt` closes on the way out
    }
    connection.socket = std::move(attempt);
    // connection keeps ownership; this plain handle lets the loop read without holding the mutex,
    // so another thread can still shut the socket down.
    handle = connection.socket.get();
    break;
  }

  // The connection is released before the flag is stored. With release order, a thread that sees
  // true through an acquire load also sees the connection cleaned up.
  const auto end = [&] {
    releaseConnection(connection, handle);
    receiverFinished.store(true, std::memory_order_release);
  };
  if (handle == kestova::media::kInvalidSocket) {
    {
      std::lock_guard lock(status.mutex);
      // A window closed meanwhile keeps its own reason and state.
      if (status.data.exitReason == "running") {
        status.data.exitReason = "connectFailed";
        status.data.connectionState = "disconnected";
      }
    }
    end();
    return;
  }

  // The hello is the only packet this side sends, and it goes out before the first read.
  if (!kestova::media::writePacket(handle, kestova::media::buildHelloPayload(
                                                options.name, options.consumerSessionId))) {
    {
      std::lock_guard lock(status.mutex);
      if (status.data.exitReason == "running") {
        status.data.exitReason = "disconnected";
        status.data.connectionState = "disconnected";
      }
    }
    end();
    return;
  }
  {
    std::lock_guard lock(status.mutex);
    // A run that was ended during the connect must not be shown as connected again.
    if (status.data.exitReason == "running") {
      status.data.connectionState = "connected";
    }
  }
  out(options.name + ": connected" + (options.profile.empty() ? "" : " profile=" + options.profile) +
      "\n");

  RouteReceiver receiver(options, status, playback, out);
  try {
    for (;;) {
      // A fresh packet for each pass, because handlePacket may have moved the payload of the last
      // one away.
      MediaPacket packet;
      // The stop flag is not looked at here; requestReceiverStop ends the loop by shutting the
      // socket down, which makes a waiting read fail.
      if (!kestova::media::readPacket(handle, packet)) {
        break;
      }
      if (!receiver.handlePacket(std::move(packet))) {
        break;
      }
    }
  } catch (const std::exception& error) {
    // Out of memory or a player that threw: the run ends as a lost stream rather than taking the
    // process down from a thread.
    err(options.name + ": " + error.what() + "\n");
  }
  // The reason is settled before end() sets receiverFinished, so a thread waiting for that flag
  // reads the final one.
  receiver.finish();
  end();
}

}  // namespace media_poc
