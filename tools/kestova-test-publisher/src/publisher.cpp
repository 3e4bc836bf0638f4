/*
 * Plays the sending side of the input link, from connecting through opening packets and paced
 * media to the eof and close, and turns command-line words into the options that steer it.
 * TestPublisher::run drives it all from one loop: audio and video have their own clocks in
 * nanoseconds of media time, and the stream that is due earlier goes next. Packets leave through a
 * small wrapper that counts bytes and records the first reason for failure in the shared result.
 * Once connected, all ways out of run pass through one closing step, which decides on the eof from
 * that result. Protocol violations are woven into the normal path, so the packets around them stay
 * ordinary.
 */
#include "publisher.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <type_traits>

#include "kestova/media/packet.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/socket.hpp"

namespace kestova::publisher {

namespace {

using media::MediaPacket;
using media::MediaPacketType;
using media::MediaStream;

// Serves both directions, word to value and value to word. The map is ordered by the enum's
// values, so names are listed in declaration order; a violation without an entry here can be
// neither parsed nor shown in the usage text.
const std::map<Violation, std::string>& violationTable() {
  static const std::map<Violation, std::string> table = {
      {Violation::none, "none"},
      {Violation::noHello, "no-hello"},
      {Violation::secondVideoFormat, "second-video-format"},
      {Violation::secondAudioFormat, "second-audio-format"},
      {Violation::programSharedFormat, "program-shared-format"},
      {Violation::zeroDuration, "zero-duration"},
      {Violation::shortFrame, "short-frame"},
      {Violation::oddAudioBlock, "odd-audio-block"},
      {Violation::frameBeforeFormat, "frame-before-format"},
      {Violation::audioBeforeFormat, "audio-before-format"},
      {Violation::wrongStream, "wrong-stream"},
      {Violation::referenceFrame, "reference-frame"},
      {Violation::signalState, "signal-state"},
      {Violation::duplicateSequence, "duplicate-sequence"},
      {Violation::queueOverflow, "queue-overflow"},
      {Violation::stallMidPacket, "stall-mid-packet"},
      {Violation::badMagic, "bad-magic"},
  };
  return table;
}

// The frame on which a media violation happens (the second frame, so the stream has started).
constexpr std::uint64_t kViolationFrame = 1;
// The blocks of the overflow case: 8 x (40 + 8,388,568) bytes fill the 64 MiB exactly.
constexpr std::size_t kOverflowBlockBytes = 8'388'568;
// The loop that uses this runs one step further, and its ninth block of 4 bytes goes over the full
// 64 MiB.
constexpr int kOverflowBlocks = 8;
// How long the end waits for the runtime to read to the end and close its side.
constexpr std::int64_t kFinishWaitNs = 1'000'000'000;

// Borrows the socket and the result from run and closes nothing itself, so both must outlive it
// and it must not be used once finish has closed the socket. A false return means that the reason
// is already in result_.error, and callers just leave through finish(false).
class Connection {
 public:
  Connection(platform::SocketHandle socket, PublisherResult& result)
      : socket_(socket), result_(result) {}

  bool send(const MediaPacket& packet) {
    if (!media::writePacket(socket_, packet)) {
      result_.error = "the input endpoint closed the connection (" + media::wsaErrorText() + ")";
      return false;
    }
    // Counted after the write has succeeded, so a packet that fails part way adds nothing to the
    // total.
    result_.bytes += media::kMediaPacketHeaderSize + packet.payload.size();
    return true;
  }

  // For bytes that are deliberately not a well-formed packet, such as a damaged header or half a
  // frame. The deadline of 1500 is the same figure that run sets as the socket's send timeout.
  bool sendRaw(const std::vector<std::uint8_t>& bytes) {
    if (!media::sendAllWithDeadline(socket_, bytes.data(), bytes.size(), 1500)) {
      result_.error = "the input endpoint closed the connection (" + media::wsaErrorText() + ")";
      return false;
    }
    result_.bytes += bytes.size();
    return true;
  }

 private:
  platform::SocketHandle socket_;
  PublisherResult& result_;
};

// Takes the packet by value, so the caller's own stays as it was. It lets the program-shared
// format reuse the payload builder of the ordinary video format.
MediaPacket withType(MediaPacket packet, MediaPacketType type) {
  packet.header.type = type;
  return packet;
}

// Nanoseconds per frame, rounded to nearest by adding half the divisor. At 24/1 this is
// (1,000,000,000 + 12) / 24 = 41,666,667, and at 30000/1001 it is 33,366,667. The numerator must
// not be zero, which the option parser enforces. The product fits 64 bits for any 32-bit
// denominator.
std::uint64_t videoDurationNs(const PublisherOptions& o) {
  return (static_cast<std::uint64_t>(o.frameRateDenominator) * 1'000'000'000ull +
          o.frameRateNumerator / 2) /
         o.frameRateNumerator;
}

// The same rounding at a fixed 48,000 Hz: 480 frames give 10,000,000 ns. An announced sample rate
// other than 48,000 changes neither this duration nor the samples.
std::uint64_t audioDurationNs(std::uint32_t frames) {
  return (static_cast<std::uint64_t>(frames) * 1'000'000'000ull + 24'000) / 48'000;
}

// Sleeps until the media time `mediaNs` of a stream that started at t0 (scaled by the speed), and
// not before `notBeforeNs` (the end of a pause); false when stopped meanwhile.
bool waitForMediaTime(std::int64_t t0, std::uint64_t mediaNs, double speed,
                      std::int64_t notBeforeNs, const std::atomic<bool>& stop) {
  // With speed 0 the end of a pause is the sole limit, and that is 0 when there was no pause, so
  // the call returns at once unless stopped. At speed 2, media time 1 s is due 0.5 s after t0.
  std::int64_t due = notBeforeNs;
  if (speed > 0) {
    due = std::max(due, t0 + static_cast<std::int64_t>(static_cast<double>(mediaNs) / speed));
  }
  while (!stop.load()) {
    const std::int64_t now = platform::nowNs();
    if (now >= due) {
      return true;
    }
    // Sleeps at most 50 ms at a stretch, so a stop during a pause of minutes is still noticed
    // quickly.
    platform::sleepUntilNs(std::min(due, now + 50'000'000));
  }
  return false;
}

// Accepts plain decimal digits over the whole text. A sign, a space, an empty text or a number
// beyond 64 bits fails, and so does "12x", because ptr then stops short of the end. In that last
// case value has already been overwritten with 12, so callers must not use it after a false
// return.
bool parseUnsigned(const std::string& text, std::uint64_t& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// Parses in 64 bits first, so that 4294967296 is refused instead of wrapping to 0. The target
// keeps its old value on failure.
bool parseU32(const std::string& text, std::uint32_t& value) {
  std::uint64_t wide = 0;
  if (!parseUnsigned(text, wide) || wide > 0xFFFFFFFFull) {
    return false;
  }
  value = static_cast<std::uint32_t>(wide);
  return true;
}

// Splits at the first separator, so "1920x1080x2" fails on its second part "1080x2". By then first
// has already been set, which the option parser tolerates because it reports an error.
bool parsePair(const std::string& text, char separator, std::uint32_t& first,
               std::uint32_t& second) {
  const std::size_t at = text.find(separator);
  return at != std::string::npos && parseU32(text.substr(0, at), first) &&
         parseU32(text.substr(at + 1), second);
}

}  // namespace

bool parseViolation(const std::string& name, Violation& violation) {
  for (const auto& [value, word] : violationTable()) {
    if (word == name) {
      violation = value;
      return true;
    }
  }
  return false;
}

std::vector<std::string> violationNames() {
  std::vector<std::string> names;
  for (const auto& [value, word] : violationTable()) {
    names.push_back(word);
  }
  return names;
}

// Writes an NV12 picture: width * height luma bytes, then height / 2 rows of interleaved U and V,
// each row width bytes long. The buffer must hold width * height * 3 / 2 bytes. Rows are packed
// without padding, whatever stride is announced.
void fillTestPattern(std::uint8_t* picture, std::uint32_t width, std::uint32_t height,
                     std::uint64_t n) {
  // The low byte of n is enough because the sums are cut to 8 bits anyway, so the pattern repeats
  // after 256 frames. In frame 1, the luma at x = 2, y = 1 is 14 + 13 + 1 = 28.
  const std::uint32_t step = static_cast<std::uint32_t>(n & 0xFF);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = picture + static_cast<std::size_t>(y) * width;
    const std::uint32_t base = y * 13 + step;
    for (std::uint32_t x = 0; x < width; ++x) {
      row[x] = static_cast<std::uint8_t>(x * 7 + base);
    }
  }
  std::uint8_t* chroma = picture + static_cast<std::size_t>(width) * height;
  for (std::uint32_t cy = 0; cy < height / 2; ++cy) {
    std::uint8_t* row = chroma + static_cast<std::size_t>(cy) * width;
    // V depends on the row alone, so it is computed once outside the inner loop. It moves two
    // steps a frame where luma and U move one.
    const std::uint8_t v = static_cast<std::uint8_t>(cy * 5 + 2 * step);
    for (std::uint32_t cx = 0; cx < width / 2; ++cx) {
      row[2 * cx] = static_cast<std::uint8_t>(cx * 3 + step);
      row[2 * cx + 1] = v;
    }
  }
}

std::vector<std::uint8_t> testPattern(std::uint32_t width, std::uint32_t height, std::uint64_t n) {
  std::vector<std::uint8_t> picture(static_cast<std::size_t>(width) * height * 3 / 2);
  fillTestPattern(picture.data(), width, height, n);
  return picture;
}

// Builds interleaved left and right 16-bit samples, four bytes per stereo frame.
std::vector<std::uint8_t> testAudioBlock(std::uint32_t framesPerBlock, std::uint64_t b) {
  std::vector<std::uint8_t> block(static_cast<std::size_t>(framesPerBlock) * 4);
  for (std::uint32_t i = 0; i < framesPerBlock; ++i) {
    // Position counted from the start of the stream, not of the block, so the tone runs on without
    // a jump when framesPerBlock is not a multiple of 48.
    const std::uint64_t t = b * framesPerBlock + i;
    // A saw tone of 1000 Hz (48 samples a period), right channel inverted.
    const auto left = static_cast<std::int16_t>(static_cast<int>(t % 48) * 1300 - 31200);
    // Left runs from -31200 to 29900, so its negation still fits 16 bits; a ramp that reached
    // -32768 would not.
    const auto right = static_cast<std::int16_t>(-left);
    std::memcpy(&block[i * 4], &left, 2);
    std::memcpy(&block[i * 4 + 2], &right, 2);
  }
  return block;
}

TestPublisher::TestPublisher(PublisherOptions options) : options_(std::move(options)) {
  // Resolved once here, so run can announce the stride as it stands. It goes into the format
  // packet and has no effect on how pictures are laid out.
  if (options_.strideBytes == 0) {
    options_.strideBytes = options_.width;
  }
}

PublisherResult TestPublisher::run(
    const std::atomic<bool>& stop,
    const std::function<void(std::uint64_t, std::int64_t)>& onVideoSent,
    const std::function<void(const std::string&)>& progress) {
  const PublisherOptions& o = options_;
  PublisherResult result;
  auto say = [&](const std::string& line) {
    if (progress) {
      progress(line);
    }
  };
  // Attempts in short slices, so that a stop ends the wait for a listener at once.
  say("publisher: connecting to input endpoint " + o.endpoint);
  platform::Socket socket;
  const std::int64_t connectDeadline = platform::nowNs() + std::int64_t{o.connectTimeoutMs} * 1'000'000;
  // A stop is looked at between attempts of at most 100 ms each. A timeout of 0 leaves no
  // milliseconds on the first pass, so the loop ends without an attempt and the run reports that
  // it cannot connect.
  while (!socket && !stop.load()) {
    const std::int64_t leftMs = (connectDeadline - platform::nowNs()) / 1'000'000;
    if (leftMs <= 0) {
      break;
    }
    socket = media::connectLoopback(media::endpointPort(o.endpoint),
                                    static_cast<std::int32_t>(std::min<std::int64_t>(leftMs, 100)));
  }
  // A connection made just as the stop arrives is kept: the run then sends the opening packets,
  // skips the media loop and ends with an eof.
  if (!socket && stop.load()) {
    result.error = "stopped before the input endpoint " + o.endpoint + " accepted a connection";
    return result;
  }
  if (!socket) {
    result.error = "cannot connect to input endpoint " + o.endpoint + " (" +
                   media::wsaErrorText() + ")";
    return result;
  }
  result.connected = true;
  media::setSendTimeout(socket.get(), 1500);
  say("publisher: connected to input endpoint " + o.endpoint + " (port " +
      std::to_string(media::endpointPort(o.endpoint)) + ")");
  Connection link(socket.get(), result);

  const Violation violation = o.violation;
  const std::uint64_t frameDuration = videoDurationNs(o);
  const std::uint64_t blockDuration = audioDurationNs(o.framesPerBlock);
  const std::size_t pictureBytes = static_cast<std::size_t>(o.width) * o.height * 3 / 2;
  std::uint64_t videoSequence = 0;
  std::uint64_t audioSequence = 0;
  // Media time at which the last sent frame ends; audioEnd is the same for blocks. The eof carries
  // the later of the two.
  std::uint64_t videoEnd = 0;
  std::uint64_t audioEnd = 0;

  auto frameType = [&] {
    return o.frameType == FrameType::raw               ? MediaPacketType::videoFrame
           : o.frameType == FrameType::sharedReference ? MediaPacketType::videoFrameWithSharedReference
                                                       : MediaPacketType::videoFrameReference;
  };
  // n picks the picture and pts the time. Each call takes the next sequence number, so a frame
  // that is made must also be sent or the numbering gets a gap. A reference-only frame has an
  // empty payload, while the shared-reference type still carries the whole picture.
  auto makeFrame = [&](std::uint64_t n, std::uint64_t pts) {
    std::vector<std::uint8_t> payload;
    if (o.frameType != FrameType::referenceOnly) {
      payload.resize(pictureBytes);
      fillTestPattern(payload.data(), o.width, o.height, n);
    }
    return media::makeMediaPacket(frameType(), MediaStream::video, videoSequence++, pts,
                                  frameDuration, std::move(payload));
  };
  auto makeAudio = [&](std::uint64_t b, std::uint64_t pts) {
    return media::makeMediaPacket(MediaPacketType::audioBlock, MediaStream::audio,
                                  audioSequence++, pts, blockDuration,
                                  testAudioBlock(o.framesPerBlock, b));
  };
  // The common way out after connecting. completed says that the stream may be closed in good
  // order; an eof is sent only then, with no earlier error and sendEof set. Passing false without
  // an error, as the stall case does when its send succeeded, leaves result.error empty, and the
  // tool then exits with 0.
  auto finish = [&](bool completed) {
    if (completed && o.sendEof && result.error.empty()) {
      if (link.send(media::buildEofPacket(std::max(videoSequence, audioSequence),
                                          std::max(videoEnd, audioEnd)))) {
        say("publisher: sent eof");
      }
    }
    // Evaluated after the eof, because a failed eof sets result.error and must turn completed off.
    result.completed = completed && result.error.empty();
    // The runtime reads up to the end and closes its side first, so a connection that lived only
    // a moment is still this process's when the runtime takes it, and is not refused as an orphan.
    platform::finishSending(socket.get(), platform::nowNs() + kFinishWaitNs);
    media::closeSocket(socket);
    return result;
  };

  // Opening packets, with the violations that belong there.
  if (violation != Violation::noHello && !link.send(media::buildHelloPayload(o.role, o.sharedSessionId))) {
    return finish(false);
  }
  // Kept in a variable because the second-video-format case sends the identical packet twice.
  const MediaPacket videoFormat =
      media::buildVideoFormatPacket(o.width, o.height, o.strideBytes, o.frameRateNumerator,
                                    o.frameRateDenominator, o.pixelFormat);
  // Goes out before videoFormat, either on request or as a violation. A dimension left at 0 falls
  // back to 3840 or 2160. Only the announcement uses this size; the frames keep width and height.
  if (o.programSharedWidth != 0 || violation == Violation::programSharedFormat) {
    const std::uint32_t w = o.programSharedWidth != 0 ? o.programSharedWidth : 3840;
    const std::uint32_t h = o.programSharedHeight != 0 ? o.programSharedHeight : 2160;
    if (!link.send(withType(media::buildVideoFormatPacket(w, h, w, o.frameRateNumerator,
                                                          o.frameRateDenominator, "NV12"),
                            MediaPacketType::programSharedVideoFormat))) {
      return finish(false);
    }
  }
  // This early frame takes sequence 0, yet the media loop still starts at frame 0, so the same
  // picture goes out again with sequence 1.
  if (violation == Violation::frameBeforeFormat && !link.send(makeFrame(0, 0))) {
    return finish(false);
  }
  // The second copy is tried only after the first was sent, since the left side of || must be
  // false to get there.
  if (!link.send(videoFormat) ||
      (violation == Violation::secondVideoFormat && !link.send(videoFormat))) {
    return finish(false);
  }
  if (violation == Violation::audioBeforeFormat && !link.send(makeAudio(0, 0))) {
    return finish(false);
  }
  const MediaPacket audioFormat =
      media::buildAudioFormatPacket(o.sampleRate, 2, "S16LE", o.framesPerBlock);
  if (!link.send(audioFormat) ||
      (violation == Violation::secondAudioFormat && !link.send(audioFormat))) {
    return finish(false);
  }
  say("publisher: sent hello and formats (" + std::to_string(o.width) + "x" +
      std::to_string(o.height) + " " + o.pixelFormat + " " + std::to_string(o.frameRateNumerator) +
      "/" + std::to_string(o.frameRateDenominator) + ", 48000 Hz stereo S16LE blocks of " +
      std::to_string(o.framesPerBlock) + " frames)");
  if (violation == Violation::queueOverflow) {
    for (int i = 0; i <= kOverflowBlocks; ++i) {
      const std::size_t bytes = i < kOverflowBlocks ? kOverflowBlockBytes : 4;
      if (!link.send(media::makeMediaPacket(MediaPacketType::audioBlock, MediaStream::audio,
                                            audioSequence++, audioEnd, blockDuration,
                                            std::vector<std::uint8_t>(bytes, 0)))) {
        return finish(false);
      }
      // Each oversized block moves the audio clock by one ordinary block length, whatever its real
      // size. With 480-frame blocks the nine end at 90 ms.
      audioEnd += blockDuration;
    }
  }

  // Media, each stream on its own schedule of media time, interleaved by that time.
  const std::int64_t t0 = platform::nowNs();
  std::uint64_t nextFrame = 0;
  // Normally 0. Audio sent before this point has used up sequences and media time, so the schedule
  // continues behind it: at block 1 after audio-before-format, at block 9 after the overflow case.
  std::uint64_t nextBlock = audioSequence;
  // Total pause added to the media time of later packets, so timestamps jump by the length of the
  // pause as well.
  std::uint64_t videoShift = 0;
  std::uint64_t audioShift = 0;
  // A pause is a real gap on the wire, however late the publisher already runs.
  std::int64_t videoNotBefore = 0;
  std::int64_t audioNotBefore = 0;
  bool paused = false;
  std::int64_t lastReportNs = t0;
  // The number of video frames alone ends the loop. With 24 frames at 24/1 and 10 ms blocks, the
  // last frame starts at 958,333,341 ns, after 96 audio blocks. Audio then ends at 960 ms and
  // video at 1,000,000,008 ns, which is the time the eof takes.
  while (!stop.load() && (o.frames == 0 || nextFrame < o.frames)) {
    // nextFrame can keep this value for many passes while audio blocks go out, so the flag is what
    // makes the pause happen once. It must come before the times below are computed, as they
    // include the shift.
    if (!paused && o.pauseMs > 0 && o.pauseAfterFrames != 0 && nextFrame == o.pauseAfterFrames) {
      paused = true;
      const std::uint64_t pauseNs = static_cast<std::uint64_t>(o.pauseMs) * 1'000'000;
      const std::int64_t pauseEnd = platform::nowNs() + o.pauseMs * 1'000'000;
      if (o.pauseVideo) {
        // For a video-only pause of 500 ms after 2 frames at 24/1, frame 2 moves from 83,333,334
        // to 583,333,334 ns, and audio blocks fill the time between because they are now due
        // earlier.
        videoShift += pauseNs;
        videoNotBefore = pauseEnd;
      }
      if (o.pauseAudio) {
        audioShift += pauseNs;
        audioNotBefore = pauseEnd;
      }
      say("publisher: pausing " +
          std::string(o.pauseVideo && o.pauseAudio ? "both streams" : o.pauseVideo ? "video" : "audio") +
          " for " + std::to_string(o.pauseMs) + " ms");
    }
    const std::uint64_t videoTime = nextFrame * frameDuration + videoShift;
    const std::uint64_t audioTime = nextBlock * blockDuration + audioShift;
    // On a tie video goes first. At 24/1 with 10 ms blocks the order is frame 0, blocks 0 to 4,
    // frame 1.
    if (audioTime < videoTime) {
      if (!waitForMediaTime(t0, audioTime, o.speed, audioNotBefore, stop)) {
        // Leaves the loop between packets, so the finish(true) below can still send a readable
        // eof.
        break;
      }
      MediaPacket block = makeAudio(nextBlock, audioTime);
      if (violation == Violation::oddAudioBlock && nextBlock == 1) {
        // A default block has 1,920 bytes, so this appends two zero bytes, half a stereo frame.
        block.payload.resize(1922);
      }
      if (!link.send(block)) {
        return finish(false);
      }
      audioEnd = audioTime + blockDuration;
      ++nextBlock;
      ++result.audioBlocks;
      continue;
    }
    if (!waitForMediaTime(t0, videoTime, o.speed, videoNotBefore, stop)) {
      break;
    }
    MediaPacket frame = makeFrame(nextFrame, videoTime);
    // Needs a plan of at least two frames, or an open-ended one. Cases that break fall through to
    // the normal send below with the frame as changed; the two that return end the stream here.
    if (nextFrame == kViolationFrame) {
      switch (violation) {
        case Violation::zeroDuration:
          frame.header.durationNs = 0;
          break;
        case Violation::shortFrame:
          frame.payload.pop_back();
          break;
        case Violation::wrongStream:
          frame.header.stream = MediaStream::audio;
          break;
        case Violation::duplicateSequence:
          // Frame 0 already used sequence 0. The counter stands at 2 by now, so frame 2 carries on
          // with 2 and just these two frames collide.
          frame.header.sequence = 0;
          break;
        case Violation::referenceFrame:
          if (!link.send(media::buildVideoReferencePacket(videoSequence++, videoTime,
                                                          frameDuration))) {
            return finish(false);
          }
          break;
        case Violation::signalState:
          if (!link.send(media::buildSignalStatePacket("active", 1, 1, "publisher", ""))) {
            return finish(false);
          }
          break;
        case Violation::badMagic: {
          std::vector<std::uint8_t> bytes = media::encodePacket(frame);
          bytes[3] = 'X';
          // The result needs no check: the run ends either way without an eof, and a failure has
          // been recorded in result.error.
          link.sendRaw(bytes);
          return finish(false);
        }
        case Violation::stallMidPacket: {
          std::vector<std::uint8_t> bytes = media::encodePacket(frame);
          // Cuts the packet after its header and somewhat over half the rest. A raw 64x64 frame
          // encodes to 40 + 6,144 = 6,184 bytes, of which 40 + 3,092 = 3,132 are sent.
          bytes.resize(media::kMediaPacketHeaderSize + bytes.size() / 2);
          if (link.sendRaw(bytes)) {
            say("publisher: stalled in the middle of a frame");
          }
          // Hold the connection open, sending nothing more, until stopped or the peer gives up.
          while (!stop.load() && media::waitSocketReadable(socket.get(), 50) == 1) {
          }
          // No eof here, since the peer would take its bytes for the rest of the frame.
          return finish(false);
        }
        default:
          break;
      }
    }
    // Taken before the send, so the time given to onVideoSent does not include a wait on a slow
    // peer.
    const std::int64_t sentAt = platform::nowNs();
    if (!link.send(frame)) {
      return finish(false);
    }
    if (onVideoSent) {
      onVideoSent(nextFrame, sentAt);
    }
    videoEnd = videoTime + frameDuration;
    ++nextFrame;
    ++result.videoFrames;
    // Checked after a frame, so progress lines come at most once a second and pause along with the
    // video.
    if (sentAt - lastReportNs >= 1'000'000'000) {
      lastReportNs = sentAt;
      say("publisher: sent " + std::to_string(result.videoFrames) + " frames, " +
          std::to_string(result.audioBlocks) + " audio blocks");
    }
  }
  say("publisher: done after " + std::to_string(result.videoFrames) + " frames, " +
      std::to_string(result.audioBlocks) + " audio blocks");
  // A stop also arrives here, so an interrupted stream gets its eof and counts as completed like
  // one that sent all its frames.
  return finish(true);
}

std::string publisherUsage() {
  std::string names;
  // Built from the table, so the help text follows when a violation is added there.
  for (const std::string& name : violationNames()) {
    names += names.empty() ? name : ", " + name;
  }
  return "usage: kestova-test-publisher --endpoint NAME [options]\n"
         "Connects to the canonical runtime's input endpoint and sends what the capture side\n"
         "sends: hello, videoFormat, audioFormat, NV12 frames with a moving test pattern paced at\n"
         "the frame rate, 48000 Hz stereo S16LE blocks every 10 ms, and eof at the end.\n"
         "  --endpoint NAME            input endpoint name or port (required)\n"
         "  --frames N                 frames to send; 0 sends until Ctrl+C (default 0)\n"
         "  --size WxH                 picture size (default 1920x1080)\n"
         "  --stride N                 announced strideBytes (default: the width)\n"
         "  --fps N/D                  frame rate (default 24/1)\n"
         "  --pixel-format TEXT        announced pixelFormat (default NV12)\n"
         "  --sample-rate N            announced sampleRate (default 48000)\n"
         "  --frames-per-block N       stereo frames per audio block (default 480)\n"
         "  --role TEXT                hello role (default talovin2-input-adapter)\n"
         "  --shared-session-id ID     hello sharedSessionId\n"
         "  --program-shared-size WxH  send programSharedVideoFormat with this size first\n"
         "  --frame-type raw|shared|reference\n"
         "                             frames as videoFrame, videoFrameWithSharedReference or\n"
         "                             videoFrameReference (default raw)\n"
         "  --speed X                  pace at X times real time; 0 sends as fast as possible\n"
         "  --pause-after N            pause after N frames ...\n"
         "  --pause-ms MS              ... for MS milliseconds\n"
         "  --pause-streams both|video|audio  which streams pause (default both)\n"
         "  --no-eof                   close without eof\n"
         "  --connect-timeout-ms MS    how long to wait for a listener (default 5000)\n"
         "  --violation NAME           break the protocol on purpose: " + names + "\n"
         "SIGINT, SIGTERM, SIGQUIT and SIGHUP end it at once in every state, with an eof when\n"
         "connected.\n"
         "Exit codes: 0 everything sent (or stopped after an eof), 1 the connection failed or was\n"
         "closed (or it was stopped before it connected), 2 bad options.\n";
}

// Reads arguments left to right and stops at the first problem; a repeated option overrides the
// earlier one. The options come back even on an error, possibly half filled, so callers must look
// at errorText first. The word "help" in it is a signal rather than a problem: main prints the
// usage and exits with 0.
PublisherOptions parsePublisherOptions(const std::vector<std::string>& arguments,
                                       std::string& errorText) {
  PublisherOptions o;
  errorText.clear();
  for (std::size_t i = 0; i < arguments.size() && errorText.empty(); ++i) {
    const std::string& name = arguments[i];
    // Takes the following argument and moves i past it, even if it looks like an option:
    // "--endpoint --frames" sets the endpoint to "--frames". name still refers to the option
    // itself, so later messages name the right one.
    auto value = [&]() -> std::string {
      if (i + 1 >= arguments.size()) {
        errorText = name + " needs a value";
        return {};
      }
      return arguments[++i];
    };
    // The upper limit comes from the target's own type, so one lambda serves 32-bit and 64-bit
    // fields.
    auto number = [&](auto& target) {
      const std::string text = value();
      std::uint64_t wide = 0;
      if (errorText.empty() && (!parseUnsigned(text, wide) ||
                                wide > std::numeric_limits<std::decay_t<decltype(target)>>::max())) {
        errorText = name + " takes an unsigned number, not \"" + text + "\"";
      }
      // Also runs after an error, when the value may be 0 or cut short; errorText is set by then
      // and tells the caller to discard the options.
      target = static_cast<std::decay_t<decltype(target)>>(wide);
    };
    if (name == "--endpoint") {
      o.endpoint = value();
    } else if (name == "--frames") {
      number(o.frames);
    } else if (name == "--size") {
      const std::string text = value();
      if (errorText.empty() && !parsePair(text, 'x', o.width, o.height)) {
        errorText = "--size takes WxH, not \"" + text + "\"";
      }
    } else if (name == "--program-shared-size") {
      const std::string text = value();
      if (errorText.empty() &&
          !parsePair(text, 'x', o.programSharedWidth, o.programSharedHeight)) {
        errorText = "--program-shared-size takes WxH, not \"" + text + "\"";
      }
    } else if (name == "--stride") {
      number(o.strideBytes);
    } else if (name == "--fps") {
      const std::string text = value();
      // Both must be non-zero because the frame duration divides by the numerator, and a zero
      // denominator would give frames no duration.
      if (errorText.empty() &&
          (!parsePair(text, '/', o.frameRateNumerator, o.frameRateDenominator) ||
           o.frameRateNumerator == 0 || o.frameRateDenominator == 0)) {
        errorText = "--fps takes N/D with both non-zero, not \"" + text + "\"";
      }
    } else if (name == "--pixel-format") {
      o.pixelFormat = value();
    } else if (name == "--sample-rate") {
      number(o.sampleRate);
    } else if (name == "--frames-per-block") {
      number(o.framesPerBlock);
      // At four bytes per stereo frame the limit makes a block of 8,000,000 bytes, which stays
      // under 8 MiB.
      if (errorText.empty() && (o.framesPerBlock == 0 || o.framesPerBlock > 2'000'000)) {
        errorText = "--frames-per-block takes 1 to 2000000";
      }
    } else if (name == "--role") {
      o.role = value();
    } else if (name == "--shared-session-id") {
      o.sharedSessionId = value();
    } else if (name == "--frame-type") {
      const std::string text = value();
      if (text == "raw") {
        o.frameType = FrameType::raw;
      } else if (text == "shared") {
        o.frameType = FrameType::sharedReference;
      } else if (text == "reference") {
        o.frameType = FrameType::referenceOnly;
      } else if (errorText.empty()) {
        errorText = "--frame-type takes raw, shared or reference";
      }
    } else if (name == "--speed") {
      const std::string text = value();
      char* end = nullptr;
      o.speed = std::strtod(text.c_str(), &end);
      // Written as !(speed >= 0) so that "nan", which strtod accepts, is refused along with
      // negatives; "inf" fails the upper limit. The check on *end rejects trailing text such as
      // "1.5x".
      if (errorText.empty() && (text.empty() || *end != '\0' || !(o.speed >= 0) || o.speed > 1000)) {
        errorText = "--speed takes a number from 0 to 1000";
      }
    } else if (name == "--pause-after") {
      number(o.pauseAfterFrames);
    } else if (name == "--pause-ms") {
      // Read as 32 bits although the field is 64, which keeps the later conversion to nanoseconds
      // within range: 4,294,967,295 ms is about 4.3e15 ns.
      std::uint32_t ms = 0;
      number(ms);
      o.pauseMs = ms;
    } else if (name == "--pause-streams") {
      const std::string text = value();
      // An unknown word switches both streams off, and the check below uses that to detect it.
      o.pauseVideo = text == "both" || text == "video";
      o.pauseAudio = text == "both" || text == "audio";
      if (errorText.empty() && !o.pauseVideo && !o.pauseAudio) {
        errorText = "--pause-streams takes both, video or audio";
      }
    } else if (name == "--no-eof") {
      o.sendEof = false;
    } else if (name == "--connect-timeout-ms") {
      std::uint64_t ms = 0;
      if (!parseUnsigned(value(), ms) || ms > 3'600'000) {
        // A missing value also fails to parse as a number; this keeps the more exact "needs a
        // value" message already set.
        if (errorText.empty()) {
          errorText = "--connect-timeout-ms takes 0 to 3600000";
        }
      } else {
        o.connectTimeoutMs = static_cast<std::int32_t>(ms);
      }
    } else if (name == "--violation") {
      const std::string text = value();
      if (errorText.empty() && !parseViolation(text, o.violation)) {
        errorText = "unknown --violation \"" + text + "\"";
      }
    } else if (name == "--help" || name == "-h") {
      errorText = "help";
    } else {
      errorText = "unknown option \"" + name + "\"";
    }
  }
  if (errorText.empty() && o.endpoint.empty()) {
    errorText = "--endpoint is required";
  }
  // Checked after all options, since --size may be absent or repeated. A frame must fit one
  // packet: 1920x1080 needs 3,110,400 bytes and passes, 3840x2160 needs 12,441,600 and is refused.
  if (errorText.empty() && (o.width == 0 || o.height == 0 ||
                            static_cast<std::uint64_t>(o.width) * o.height * 3 / 2 >
                                media::kMaxMediaPayloadBytes)) {
    errorText = "--size must give a non-empty picture of at most 8 MiB";
  }
  return o;
}

}  // namespace kestova::publisher
