// The Program Thru mode's handling of route packets: pure bookkeeping over ProgramThruStatus plus
// calls into the sinks, so that it runs the same in the program, the tests and the fuzzer.

#include <limits>

#include "kestova/output_window/program_thru.hpp"

namespace media_poc {
namespace {

using kestova::media::MediaPacket;
using kestova::media::MediaPacketType;

// Ends the run: the first reason stays, as the loop leaves on it.
bool endRun(ProgramThruStatus& status, const char* exitReason, std::string error = {}) {
  // The false returned below travels up through handleProgramThruPacket and makes the packet loop
  // leave, so returning this call both records the reason and stops the run. Without a text, error
  // becomes empty.
  status.exitReason = exitReason;
  status.error = std::move(error);
  return false;
}

// The largest picture the presenter's pool and the route agree on.
constexpr std::uint32_t kMaxWidth = 3840;
constexpr std::uint32_t kMaxHeight = 2160;
// Applied to the fraction without dividing: 60000/1001 passes because 60000 is not above 1001 x 60
// = 60060, while 61/1 fails because 61 is above 60.
constexpr std::uint64_t kMaxFramesPerSecond = 60;

// Checks the whole format before it writes anything, so a refused packet leaves the earlier format
// fields as they were.
bool handleVideoFormat(ProgramThruStatus& status, const MediaPacket& packet) {
  std::string profileId;
  std::string pixelFormat;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
  std::uint32_t generation = 0;
  // The chain stops at the first missing value; the rest keep their zeros, which matters little as
  // present is then false.
  const bool present =
      kestova::media::findPayloadValue(packet, "profileId", profileId) &&
      kestova::media::findPayloadValue(packet, "pixelFormat", pixelFormat) &&
      kestova::media::findPayloadU32(packet, "width", width) &&
      kestova::media::findPayloadU32(packet, "height", height) &&
      kestova::media::findPayloadU32(packet, "frameRateNumerator", numerator) &&
      kestova::media::findPayloadU32(packet, "frameRateDenominator", denominator) &&
      kestova::media::findPayloadU32(packet, "generation", generation);
  // The rate limit is compared in 64 bits: denominator x 60 exceeds 32 bits for denominators
  // above 71,582,788, and a wrapped product would refuse (or admit) the wrong formats.
  if (!present || profileId != "program-thru" || pixelFormat != "NV12" || width < 1 ||
      width > kMaxWidth || height < 1 || height > kMaxHeight || numerator < 1 || denominator < 1 ||
      std::uint64_t{numerator} > std::uint64_t{denominator} * kMaxFramesPerSecond ||
      generation < 1) {
    return endRun(status, "unsupportedVideoFormat");
  }
  status.videoFormatReceived = true;
  // Only announces the generation. It becomes the current one when a signal state with the same
  // number arrives.
  status.videoGeneration = generation;
  status.videoWidth = width;
  status.videoHeight = height;
  status.frameRateNumerator = numerator;
  status.frameRateDenominator = denominator;
  return true;
}

// Requires the fields to be present and the generation to be at least 1, and leaves the judgement
// of rate, channels and sample format to the sink.
bool handleAudioFormat(ProgramThruStatus& status, const MediaPacket& packet,
                       ProgramThruSinks& sinks) {
  std::string sampleFormat;
  std::uint32_t sampleRate = 0;
  std::uint32_t channels = 0;
  std::uint32_t framesPerBlock = 0;
  std::uint32_t generation = 0;
  if (!kestova::media::findPayloadValue(packet, "sampleFormat", sampleFormat) ||
      !kestova::media::findPayloadU32(packet, "sampleRate", sampleRate) ||
      !kestova::media::findPayloadU32(packet, "channels", channels) ||
      !kestova::media::findPayloadU32(packet, "framesPerBlock", framesPerBlock) ||
      !kestova::media::findPayloadU32(packet, "generation", generation) || generation < 1) {
    return endRun(status, "unsupportedAudioFormat");
  }
  std::string error;
  // The sink is asked before the status is marked, so a refused format never counts as received.
  if (!sinks.setAudioCaps(sampleRate, channels, sampleFormat, framesPerBlock, error)) {
    return endRun(status, "unsupportedAudioFormat", std::move(error));
  }
  status.audioFormatReceived = true;
  status.audioGeneration = generation;
  return true;
}

// Makes an announced generation current. Both formats must have come first with the same number,
// which must be one above the current: from generation 0 only 1 is accepted, then 2. The received
// flags stay true from earlier generations, so it is the number comparison that demands fresh
// formats each time.
bool handleSignalState(ProgramThruStatus& status, const MediaPacket& packet,
                       ProgramThruSinks& sinks) {
  std::string sessionText;
  const bool haveSession = kestova::media::findPayloadValue(packet, "sharedSessionId", sessionText);
  std::string state;
  std::uint32_t generation = 0;
  std::uint32_t inputGeneration = 0;
  // Compared in 64 bits: after generation 4294967295 no next one exists, rather than 0 again.
  const bool valid = kestova::media::findPayloadValue(packet, "state", state) &&
                     kestova::media::findPayloadU32(packet, "generation", generation) &&
                     kestova::media::findPayloadU32(packet, "inputGeneration", inputGeneration) &&
                     generation >= 1 && status.videoFormatReceived && status.audioFormatReceived &&
                     status.videoGeneration == generation && status.audioGeneration == generation &&
                     std::uint64_t{generation} == std::uint64_t{status.generation} + 1 &&
                     (state == "active" || state == "no_input" || state == "black_silence");
  if (!valid) {
    return endRun(status, "invalidSignalState");
  }
  std::uint64_t sessionId = 0;
  // Only an active signal needs a session. For the other states the id stays 0, even if the packet
  // carries one.
  if (state == "active" && !(haveSession && parseSharedSessionId(sessionText, sessionId))) {
    return endRun(status, "invalidSharedSessionId");
  }
  std::string error;
  // The old sound is flushed before the status moves on, so a failed flush leaves the previous
  // generation in the status and in its counters.
  if (!sinks.flushAudioGeneration(generation, error)) {
    return endRun(status, "audioGenerationError", std::move(error));
  }
  status.generation = generation;
  ++status.generationTransitions;
  // Sequence numbers may start anywhere in a new generation, so the first packet of each kind is
  // not compared with the last one before the change.
  status.haveVideoSequence = false;
  status.haveAudioSequence = false;
  status.signalState = state;
  status.activeSessionId = sessionId;
  if (state == "active") {
    ++status.activeTransitions;
  } else {
    // Counts black_silence as well as no_input.
    ++status.noInputTransitions;
  }
  // Black until the first reference of this generation names the frames to show.
  sinks.submitReference(0, 0);
  return true;
}

bool handleAudioBlock(ProgramThruStatus& status, MediaPacket&& packet, ProgramThruSinks& sinks) {
  if (status.signalState != "active") {
    return endRun(status, "audioBlockError");
  }
  // Copied out now, as the packet is given away in the push below.
  const std::uint64_t sequence = packet.header.sequence;
  const std::uint64_t pts = packet.header.ptsNs;
  std::string error;
  if (!sinks.pushAudioBlock(std::move(packet), error)) {
    return endRun(status, "audioBlockError", std::move(error));
  }
  // Counts jumps, not lost blocks: going from 5 to 9 adds one, and so does a repeated number. A
  // gap does not end the run here, but judgeProgramThruRun refuses a run that has one.
  if (status.haveAudioSequence && sequence != status.lastAudioSequence + 1) {
    ++status.audioSequenceGapCount;
  }
  status.haveAudioSequence = true;
  status.lastAudioSequence = sequence;
  status.lastAudioPtsNanoseconds = pts;
  ++status.receivedAudioBlocks;
  return true;
}

bool handleReference(ProgramThruStatus& status, const MediaPacket& packet,
                     ProgramThruSinks& sinks) {
  if (!packet.payload.empty() || status.signalState != "active") {
    // A reference must be empty. When only the signal state is wrong, this adds 0, so the figure
    // grows solely from references that carried data.
    status.videoReferencePayloadBytes += packet.payload.size();
    return endRun(status, "invalidVideoFrameReference");
  }
  const std::uint64_t sequence = packet.header.sequence;
  // Only the first reference of a generation reaches the presenter, naming the session and the
  // sequence to start from. Later ones are just counted and checked for gaps.
  if (!status.haveVideoSequence) {
    sinks.submitReference(status.activeSessionId, sequence);
  } else if (sequence != status.lastVideoSequence + 1) {
    ++status.videoSequenceGapCount;
  }
  status.haveVideoSequence = true;
  status.lastVideoSequence = sequence;
  status.lastVideoPtsNanoseconds = packet.header.ptsNs;
  ++status.receivedVideoFrameReferences;
  return true;
}

}  // namespace

// Takes 1 to 20 decimal digits, with no sign or spaces; leading zeros are allowed within that
// length. On failure, value is left untouched.
bool parseSharedSessionId(std::string_view text, std::uint64_t& value) {
  if (text.empty() || text.size() > 20) {
    return false;
  }
  std::uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so nothing wraps. With 1844674407370955161 read so far, a
    // final 5 just fits, as (max - 5) / 10 is that same number; a final 6 gives a limit one lower
    // and is refused.
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return false;  // 20 digits above 18446744073709551615
    }
    result = result * 10 + digit;
  }
  // Zero is no valid session, as submitReference(0, 0) is the request for black.
  if (result == 0) {
    return false;
  }
  value = result;
  return true;
}

// Returns true to go on and false once the run has ended, with the reason in the status. A packet
// it takes must be treated as consumed, since audio blocks are moved on to the sink.
bool handleProgramThruPacket(ProgramThruStatus& status, MediaPacket&& packet,
                             ProgramThruSinks& sinks) {
  switch (packet.header.type) {
    case MediaPacketType::videoFormat:
      return handleVideoFormat(status, packet);
    case MediaPacketType::audioFormat:
      return handleAudioFormat(status, packet, sinks);
    case MediaPacketType::videoFrame:
    case MediaPacketType::videoFrameWithSharedReference:
      // Pictures travel as shared textures in this mode; a copy on the route means the route was
      // set up for another consumer.
      ++status.rawVideoPackets;
      status.rawVideoPayloadBytes += packet.payload.size();
      return endRun(status, "rawVideoOnSharedPath");
    case MediaPacketType::audioBlock:
      return handleAudioBlock(status, std::move(packet), sinks);
    case MediaPacketType::eof:
      // The sound is told of its end before the run is closed. The reason eof is the only one that
      // judgeProgramThruRun can accept as a success.
      sinks.endAudioStream();
      return endRun(status, "eof");
    case MediaPacketType::error:
      // The payload bytes become the error text as they are; an empty payload gives an empty text.
      return endRun(status, "sourceError",
                    std::string(packet.payload.begin(), packet.payload.end()));
    case MediaPacketType::signalState:
      return handleSignalState(status, packet, sinks);
    case MediaPacketType::videoFrameReference:
      return handleReference(status, packet, sinks);
    case MediaPacketType::programSharedVideoFormat:
      return endRun(status, "unexpectedProgramSharedVideoFormat");
    // A greeting or an unknown type is skipped without touching the status, so the run goes on.
    case MediaPacketType::hello:
    default:
      return true;
  }
}

}  // namespace media_poc
