// The Program Thru mode without sockets, windows or sound: the route packet handling against
// recording sinks, the session id parser, the exit rule and the summary document.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json_keys.hpp"
#include "kestova/media/packet.hpp"
#include "kestova/output_window/program_thru.hpp"

namespace media_poc {
namespace {

using Json = nlohmann::ordered_json;
using kestova::media::MediaPacket;
using kestova::media::MediaPacketType;
using kestova::media::MediaStream;
using testing::keysOf;

// The largest 64-bit value, 18446744073709551615. The tests use it to show that session ids,
// counters and JSON numbers keep all 64 bits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Records every call in order; the audio checks follow the player's rules, and any call can be
// made to fail with a text.
class RecordingSinks final : public ProgramThruSinks {
 public:
  // One text per sink call, in call order. Tests compare the whole vector, so a missing, extra or
  // reordered call fails them.
  std::vector<std::string> calls;
  // Empty means the flush succeeds; a text here makes each flush fail and becomes its error.
  // failPush works the same way for audio blocks.
  std::string failFlush;
  std::string failPush;

  bool setAudioCaps(std::uint32_t sampleRate, std::uint32_t channels,
                    const std::string& sampleFormat, std::uint32_t framesPerBlock,
                    std::string& error) override {
    // Recorded before the check, so a refused format still leaves its "caps" entry. Only the rate
    // goes into the text; the other three values are just checked.
    calls.push_back("caps " + std::to_string(sampleRate));
    if (sampleRate != 48000 || channels != 2 || sampleFormat != "S16LE" || framesPerBlock < 1) {
      error = "unsupported Program Thru audio format";
      return false;
    }
    return true;
  }
  bool flushAudioGeneration(std::uint32_t generation, std::string& error) override {
    calls.push_back("flush " + std::to_string(generation));
    // error is overwritten on success too, with the empty text, so the returned bool and the error
    // cannot disagree.
    error = failFlush;
    return failFlush.empty();
  }
  bool pushAudioBlock(MediaPacket&& block, std::string& error) override {
    // Only the header is read. The block is not moved from, although it arrives as an rvalue.
    calls.push_back("push " + std::to_string(block.header.sequence));
    error = failPush;
    return failPush.empty();
  }
  void endAudioStream() override { calls.push_back("end"); }
  // Session 0 with sequence 0 is the form that clears the presenter, so "target 0 0" in the
  // expected calls marks a clear and other values mark a real target.
  void submitReference(std::uint64_t session, std::uint64_t sequence) override {
    calls.push_back("target " + std::to_string(session) + " " + std::to_string(sequence));
  }
};

// Sets only the type and the payload, so the rest of the header keeps its defaults. The payload is
// exactly the characters of the text, with no terminating zero, which lets tests count payload
// bytes from the string length.
MediaPacket textPacket(MediaPacketType type, const std::string& text) {
  MediaPacket packet;
  packet.header.type = type;
  packet.payload.assign(text.begin(), text.end());
  return packet;
}

// The stride is written equal to the width because the NV12 luma plane has one byte per pixel.
// Size and rate can be varied for the limit tests; the other tests rely on the defaults of
// 1920x1080 at 24/1.
std::string videoFormatText(std::uint32_t generation, std::uint32_t width = 1920,
                            std::uint32_t height = 1080, std::uint32_t numerator = 24,
                            std::uint32_t denominator = 1) {
  return "width=" + std::to_string(width) + "\nheight=" + std::to_string(height) +
         "\nstrideBytes=" + std::to_string(width) +
         "\nframeRateNumerator=" + std::to_string(numerator) +
         "\nframeRateDenominator=" + std::to_string(denominator) +
         "\npixelFormat=NV12\nprofileId=program-thru\ngeneration=" + std::to_string(generation) +
         "\n";
}

MediaPacket videoFormat(std::uint32_t generation) {
  return textPacket(MediaPacketType::videoFormat, videoFormatText(generation));
}

// 2000 frames per block fits the default 24 fps picture: 48000 / 24 = 2000 audio frames for each
// video frame. The rate can be changed to provoke a refusal by the sink.
MediaPacket audioFormat(std::uint32_t generation, std::uint32_t sampleRate = 48000) {
  return textPacket(MediaPacketType::audioFormat,
                    "sampleRate=" + std::to_string(sampleRate) +
                        "\nchannels=2\nsampleFormat=S16LE\nframesPerBlock=2000\nprofileId=program-"
                        "thru\ngeneration=" +
                        std::to_string(generation) + "\n");
}

// The session text goes in as given and may be malformed on purpose. An "active" state needs a
// valid one, while "no_input" is accepted with it empty.
MediaPacket signal(const std::string& state, std::uint32_t generation,
                   const std::string& session = "") {
  return kestova::media::buildSignalStatePacket(state, generation, 1, "test", session);
}

// The timestamp is derived from the sequence, so sequence 5 must show up later as 5000 ns and a
// test can tell which packet was handled last.
MediaPacket reference(std::uint64_t sequence) {
  return kestova::media::buildVideoReferencePacket(sequence, sequence * 1000, 1000);
}

// The 8000 zero bytes are one block of the format above: 2000 frames x 2 channels x 2 bytes per
// S16LE sample.
MediaPacket audioBlock(std::uint64_t sequence) {
  return kestova::media::makeMediaPacket(MediaPacketType::audioBlock, MediaStream::audio, sequence,
                                         sequence * 1000, 1000, std::vector<std::uint8_t>(8000, 0));
}

// Feeds packets until one ends the run; returns how many were handled.
std::size_t feed(ProgramThruStatus& status, RecordingSinks& sinks,
                 std::vector<MediaPacket> packets) {
  std::size_t handled = 0;
  for (auto& packet : packets) {
    ++handled;
    if (!handleProgramThruPacket(status, std::move(packet), sinks)) {
      break;
    }
  }
  return handled;
}

// The three packets that open a generation, in the order the route needs: both formats must have
// arrived with the same generation number before the signal state is accepted.
std::vector<MediaPacket> barrier(std::uint32_t generation, const std::string& state,
                                 const std::string& session = "") {
  std::vector<MediaPacket> packets;
  packets.push_back(videoFormat(generation));
  packets.push_back(audioFormat(generation));
  packets.push_back(signal(state, generation, session));
  return packets;
}

// Joins two packet lists by moving, so a test can write a route as a sum. The operator groups from
// the left, which puts the packets in the order they are read.
std::vector<MediaPacket> operator+(std::vector<MediaPacket> a, std::vector<MediaPacket> b) {
  for (auto& packet : b) {
    a.push_back(std::move(packet));
  }
  return a;
}

// Built with push_back because an initializer list would copy the packet. Wrapping a single packet
// in a vector makes it usable with the operator above.
std::vector<MediaPacket> one(MediaPacket packet) {
  std::vector<MediaPacket> packets;
  packets.push_back(std::move(packet));
  return packets;
}

TEST(ProgramThruPackets, RunWithoutInputEndsCleanAtEof) {
  ProgramThruStatus status;
  RecordingSinks sinks;
  // Three packets of the barrier plus the eof make 4. The eof is handled as well, and it is the
  // one that stops the feed.
  EXPECT_EQ(feed(status, sinks, barrier(1, "no_input") + one(kestova::media::buildEofPacket(0, 0))),
            4u);
  EXPECT_EQ(status.exitReason, "eof");
  EXPECT_EQ(status.signalState, "no_input");
  EXPECT_EQ(status.generation, 1u);
  EXPECT_EQ(status.noInputTransitions, 1u);
  // The video format reaches no sink. The audio format sets the caps, the signal flushes the new
  // generation and then clears the presenter, and the eof ends the audio stream.
  EXPECT_EQ(sinks.calls, (std::vector<std::string>{"caps 48000", "flush 1", "target 0 0", "end"}));
  // The default presenter and audio figures stand for a run in which nothing was shown or played.
  // That is a success here because the route never became active.
  const ProgramThruVerdict verdict = judgeProgramThruRun(status, {}, {});
  EXPECT_TRUE(verdict.cleanNoInput);
  EXPECT_EQ(verdict.exitCode, 0);
}

// Each route that must end the run, with its reason and error text.
TEST(ProgramThruPackets, RoutesThatEndTheRun) {
  const auto eofPacket = [] { return one(kestova::media::buildEofPacket(0, 0)); };
  struct Case {
    const char* label;
    std::vector<MediaPacket> packets;
    const char* exitReason;
    const char* error;
  };
  // Each route must be accepted up to its last packet, which alone ends the run. A new case has to
  // keep that shape or the count check in the loop fails.
  std::vector<Case> cases;
  cases.push_back(
      {"first signal of generation 2", barrier(2, "no_input"), "invalidSignalState", ""});
  // The signal must carry the generation of both formats. This case has both formats behind the
  // signal, and the next one has only the video format off.
  cases.push_back({"formats of generation 1, signal of generation 2",
                   one(videoFormat(1)) + one(audioFormat(1)) + one(signal("no_input", 2)),
                   "invalidSignalState", ""});
  cases.push_back({"video format of another generation",
                   one(videoFormat(2)) + one(audioFormat(1)) + one(signal("no_input", 1)),
                   "invalidSignalState", ""});
  cases.push_back({"signal before the audio format",
                   one(videoFormat(1)) + one(signal("no_input", 1)), "invalidSignalState", ""});
  // Generations must rise by exactly one. Repeating 1 is refused here, and the next case jumps
  // from 1 to 3, where the two formats still pass and the signal is what ends the run.
  cases.push_back({"generation 1 twice", barrier(1, "no_input") + one(signal("no_input", 1)),
                   "invalidSignalState", ""});
  cases.push_back({"generation 3 after 1", barrier(1, "no_input") + barrier(3, "no_input"),
                   "invalidSignalState", ""});
  // The state text is compared exactly: a trailing carriage return makes it unknown even though
  // the session id is valid. Nothing trims line endings.
  cases.push_back({"unknown state",
                   one(videoFormat(1)) + one(audioFormat(1)) + one(signal("active\r", 1, "7")),
                   "invalidSignalState", ""});
  cases.push_back({"signal without inputGeneration",
                   one(videoFormat(1)) + one(audioFormat(1)) +
                       one(textPacket(MediaPacketType::signalState,
                                      "state=no_input\nreason=x\ngeneration=1\n")),
                   "invalidSignalState", ""});
  // Each text is refused at the signal that would open the active generation, before any frame or
  // audio. The literals also serve as labels, which is fine because string literals outlive the
  // case list.
  for (const char* session : {"", "0", "+1", "123456789012345678901", "1\r", "-1"}) {
    cases.push_back({session, barrier(1, "active", session), "invalidSharedSessionId", ""});
  }
  // Audio is accepted only while the state is "active". Formats and an accepted "no_input" are not
  // enough, and the next case shows the same with no signal at all.
  cases.push_back(
      {"audio before active", barrier(1, "no_input") + one(audioBlock(0)), "audioBlockError", ""});
  cases.push_back({"audio before any signal", one(audioBlock(0)), "audioBlockError", ""});
  cases.push_back({"reference before active", barrier(1, "black_silence") + one(reference(0)),
                   "invalidVideoFrameReference", ""});
  cases.push_back(
      {"raw video frame",
       one(kestova::media::makeMediaPacket(MediaPacketType::videoFrame, MediaStream::video, 0, 0, 0,
                                           std::vector<std::uint8_t>(12, 0x10))),
       "rawVideoOnSharedPath", ""});
  // This type is refused even in an active generation with a valid session, so the refusal comes
  // from the packet type and not from the state of the route.
  cases.push_back({"video frame with shared reference",
                   barrier(1, "active", "9") +
                       one(textPacket(MediaPacketType::videoFrameWithSharedReference, "x")),
                   "rawVideoOnSharedPath", ""});
  // The payload of an error packet becomes the status error unchanged, while the exit reason stays
  // the fixed word "sourceError".
  cases.push_back(
      {"error packet", one(textPacket(MediaPacketType::error, "boom")), "sourceError", "boom"});
  // The payload is a valid video format text, so only the packet type can be the cause of the
  // refusal.
  cases.push_back({"shared video format",
                   one(textPacket(MediaPacketType::programSharedVideoFormat, videoFormatText(1))),
                   "unexpectedProgramSharedVideoFormat", ""});
  // The error text is the one RecordingSinks writes, which shows that the handler passes a sink's
  // message on. Refusals without such a message leave the error empty, as in the next case.
  cases.push_back({"audio format 44100", one(audioFormat(1, 44100)), "unsupportedAudioFormat",
                   "unsupported Program Thru audio format"});
  cases.push_back({"audio format without generation",
                   one(textPacket(MediaPacketType::audioFormat,
                                  "sampleRate=48000\nchannels=2\nsampleFormat=S16LE\n"
                                  "framesPerBlock=2000\n")),
                   "unsupportedAudioFormat", ""});
  // This ends in the normal way, but the verdict below must still be non-zero: the route was
  // active, and the empty presenter and audio figures show that nothing was presented or played.
  cases.push_back({"eof", barrier(1, "active", "5") + eofPacket(), "eof", ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProgramThruStatus status;
    RecordingSinks sinks;
    // Taken before the packets are moved out of the case, since their size cannot be relied on
    // afterwards.
    const std::size_t count = c.packets.size();
    EXPECT_EQ(feed(status, sinks, std::move(c.packets)), count);  // the last packet ends it
    EXPECT_EQ(status.exitReason, c.exitReason);
    EXPECT_EQ(status.error, c.error);
    EXPECT_NE(judgeProgramThruRun(status, {}, {}).exitCode, 0);
  }
}

TEST(ProgramThruPackets, VideoFormatLimits) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Has no frame rate denominator. It completes the last case of the table, where that missing key
  // is the reason for the refusal.
  const std::string tail = "pixelFormat=NV12\nprofileId=program-thru\ngeneration=1\n";
  // The accepted edges are 3840x2160 and 60 fps, and one step beyond any of them is refused.
  // 60000/1001 is about 59.94 and passes. In the last rate case 71582788 x 60 = 4294967280, just
  // 15 below the numerator 4294967295, so the rate is barely above 60 and must be refused;
  // rounding to whole frames would let it through.
  const Case cases[] = {
      {videoFormatText(1, 3840, 2160, 60, 1), true},
      {videoFormatText(1, 3840, 2160, 61, 1), false},
      {videoFormatText(1, 3842, 2160, 24, 1), false},
      {videoFormatText(1, 3840, 2161, 24, 1), false},
      {videoFormatText(1, 0, 1080, 24, 1), false},
      {videoFormatText(1, 1, 1, 1, 1), true},
      {videoFormatText(1, 1920, 1080, 0, 1), false},
      {videoFormatText(1, 1920, 1080, 24, 0), false},
      {videoFormatText(0, 1920, 1080, 24, 1), false},
      {videoFormatText(1, 1920, 1080, 60000, 1001), true},
      // denominator x 60 needs more than 32 bits: a wrapped product (44) would refuse this.
      {videoFormatText(1, 1920, 1080, 1000, 71582789), true},
      {videoFormatText(1, 1920, 1080, 4294967295, 71582788), false},
      {"width=1920\nheight=1080\nframeRateNumerator=24\nframeRateDenominator=1\n"
       "pixelFormat=BGRA8\nprofileId=program-thru\ngeneration=1\n",
       false},
      {"width=1920\nheight=1080\nframeRateNumerator=24\nframeRateDenominator=1\n"
       "pixelFormat=NV12\nprofileId=live\ngeneration=1\n",
       false},
      {"width=1920\nheight=1080\nframeRateNumerator=24\nframeRateDenominator=1\n"
       "pixelFormat=NV12\nprofileId=program-thru\r\ngeneration=1\n",
       false},
      {"width=1920\nheight=1080\nframeRateNumerator=24\nframeRateDenominator=1\n"
       "pixelFormat=NV12\ngeneration=1\n",
       false},
      {"width=1920\nheight=1080\nframeRateNumerator=24\nframeRateDenominator=1\n"
       "pixelFormat=NV12\nprofileId=program-thru\n",
       false},
      {"width=1920\nheight=1080\nframeRateNumerator=24\n" + tail, false},
  };
  for (const auto& c : cases) {
    ProgramThruStatus status;
    RecordingSinks sinks;
    // Called directly and not through feed, because the handler's return value is the thing under
    // test: true keeps the run going, false ends it.
    EXPECT_EQ(
        handleProgramThruPacket(status, textPacket(MediaPacketType::videoFormat, c.text), sinks),
        c.accepted)
        << c.text;
    // The flag must stay false after a refusal, so a format that was turned down never counts as
    // received.
    EXPECT_EQ(status.videoFormatReceived, c.accepted) << c.text;
    if (!c.accepted) {
      EXPECT_EQ(status.exitReason, "unsupportedVideoFormat") << c.text;
    }
  }
}

// The presenter is cleared at every accepted state and re-targeted by the first reference of an
// "active" generation; later references only count, and each generation starts its own
// sequence checks.
TEST(ProgramThruPackets, ReferencesRetargetOncePerGeneration) {
  ProgramThruStatus status;
  RecordingSinks sinks;
  // Generation 1 skips video sequence 102 and audio sequence 9. Generation 2 starts again at lower
  // numbers, 5 and 0, and uses the largest possible session id.
  auto packets = barrier(1, "active", "42") + one(reference(100)) + one(audioBlock(7)) +
                 one(reference(101)) + one(audioBlock(8)) + one(reference(103)) +
                 one(audioBlock(10)) + barrier(2, "active", "18446744073709551615") +
                 one(reference(5)) + one(audioBlock(0)) + barrier(3, "black_silence");
  // 3 + 6 + 3 + 2 + 3 = 17 packets, all accepted, so the run is still "running" afterwards.
  EXPECT_EQ(feed(status, sinks, std::move(packets)), 17u);
  EXPECT_EQ(status.exitReason, "running");
  // In generation 1 only reference 100 gives a target; 101 and 103 reach no sink. The clear comes
  // after the flush and before the first real target of each generation, and audio blocks are
  // pushed in arrival order.
  EXPECT_EQ(sinks.calls,
            (std::vector<std::string>{"caps 48000", "flush 1", "target 0 0", "target 42 100",
                                      "push 7", "push 8", "push 10", "caps 48000", "flush 2",
                                      "target 0 0", "target 18446744073709551615 5", "push 0",
                                      "caps 48000", "flush 3", "target 0 0"}));
  EXPECT_EQ(status.receivedVideoFrameReferences, 4u);
  EXPECT_EQ(status.receivedAudioBlocks, 4u);
  // One gap is 101 to 103. The drop from 103 to 5 is not counted because a new generation starts
  // its check afresh; the audio counter follows the same rule.
  EXPECT_EQ(status.videoSequenceGapCount, 1u);
  EXPECT_EQ(status.audioSequenceGapCount, 1u);
  EXPECT_EQ(status.lastVideoSequence, 5u);
  EXPECT_EQ(status.lastVideoPtsNanoseconds, 5000u);
  // Zero because the last audio block has sequence 0, which also shows that the value of the
  // earlier generation, 10000, was replaced.
  EXPECT_EQ(status.lastAudioPtsNanoseconds, 0u);
  EXPECT_EQ(status.generationTransitions, 3u);
  EXPECT_EQ(status.activeTransitions, 2u);
  // The only state here that is not "active" is "black_silence", so this counter covers that state
  // as well as "no_input".
  EXPECT_EQ(status.noInputTransitions, 1u);
  // Leaving "active" resets the session id to 0; the id of generation 2 must not remain in the
  // status.
  EXPECT_EQ(status.activeSessionId, 0u);
  EXPECT_EQ(status.signalState, "black_silence");
  EXPECT_EQ(status.videoWidth, 1920u);
  EXPECT_EQ(status.frameRateNumerator, 24u);
}

TEST(ProgramThruPackets, RefusedPayloadsAreCountedAndSinkFailuresCarryTheirText) {
  {
    ProgramThruStatus status;
    RecordingSinks sinks;
    // Five bytes are no valid reference. Their size is still added to the payload bytes, while the
    // count of received references only grows for a reference that was accepted.
    feed(
        status, sinks,
        barrier(1, "active", "3") + one(textPacket(MediaPacketType::videoFrameReference, "12345")));
    EXPECT_EQ(status.exitReason, "invalidVideoFrameReference");
    EXPECT_EQ(status.videoReferencePayloadBytes, 5u);
    EXPECT_EQ(status.receivedVideoFrameReferences, 0u);
  }
  {
    ProgramThruStatus status;
    RecordingSinks sinks;
    // Refused raw video is counted by packet and by bytes before the run ends, so the summary can
    // show how much arrived on a path that must not carry it.
    feed(status, sinks, one(textPacket(MediaPacketType::videoFrame, std::string(300, '\x10'))));
    EXPECT_EQ(status.rawVideoPackets, 1u);
    EXPECT_EQ(status.rawVideoPayloadBytes, 300u);
  }
  {
    ProgramThruStatus status;
    RecordingSinks sinks;
    sinks.failFlush = "failed to flush Program Thru audio generation";
    // Both formats pass and the signal fails inside its flush, so the sink's answer decides
    // whether the state is accepted.
    feed(status, sinks, barrier(1, "no_input"));
    EXPECT_EQ(status.exitReason, "audioGenerationError");
    EXPECT_EQ(status.error, sinks.failFlush);
    EXPECT_EQ(status.generationTransitions, 0u);  // a refused state is not accepted
  }
  {
    ProgramThruStatus status;
    RecordingSinks sinks;
    sinks.failPush = "Program Thru audio appsrc flow=-3";
    feed(status, sinks, barrier(1, "active", "3") + one(audioBlock(0)));
    EXPECT_EQ(status.exitReason, "audioBlockError");
    EXPECT_EQ(status.error, sinks.failPush);
    // A block counts as received only after the sink has taken it.
    EXPECT_EQ(status.receivedAudioBlocks, 0u);
  }
  {
    // hello and types without a name are ignored.
    ProgramThruStatus status;
    RecordingSinks sinks;
    MediaPacket unknown = textPacket(MediaPacketType::hello, "x");
    // Overwrites the type with a number that has no enumerator. Such a packet must be passed over
    // like hello: the run goes on and no sink is called.
    unknown.header.type = static_cast<MediaPacketType>(99);
    EXPECT_TRUE(
        handleProgramThruPacket(status, textPacket(MediaPacketType::hello, "role=x\n"), sinks));
    EXPECT_TRUE(handleProgramThruPacket(status, std::move(unknown), sinks));
    EXPECT_EQ(status.exitReason, "running");
    EXPECT_TRUE(sinks.calls.empty());
  }
}

TEST(SharedSessionId, AcceptsOnlyOneToTwentyDigitsAboveZero) {
  struct Case {
    const char* text;
    bool accepted;
    std::uint64_t value;
  };
  // The limits on length and value are separate. Twenty digits may be zero-padded, as in the case
  // that gives 7, but twenty-one are refused even when the value is only 1. 18446744073709551616
  // has twenty digits and is refused because it is one above the 64-bit range. Signs, spaces, a
  // carriage return and a hex prefix are refused too.
  const Case cases[] = {
      {"1", true, 1},
      {"42", true, 42},
      {"18446744073709551615", true, kMax},
      {"00000000000000000007", true, 7},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"123456789012345678901", false, 0},
      {"000000000000000000001", false, 0},
      {"0", false, 0},
      {"00", false, 0},
      {"", false, 0},
      {"+1", false, 0},
      {"-1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1\r", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    // A start value that no accepted case yields, so a write during a refused parse would be
    // noticed.
    std::uint64_t value = 12345;
    EXPECT_EQ(parseSharedSessionId(c.text, value), c.accepted) << c.text;
    EXPECT_EQ(value, c.accepted ? c.value : 12345u) << c.text;  // untouched when refused
  }
}

// A finished "active" run at eof, with references, audio and the given presenter figures.
struct Figures {
  // The defaults describe a run that passes, and a case names just what differs. Designated
  // initializers must follow the declaration order, so moving a field can stop the tables below
  // from compiling.
  std::uint64_t received = 100;
  std::uint64_t presented = 100;
  std::uint64_t stale = 0;
  std::uint64_t inactive = 0;
  std::uint64_t protocolErrors = 0;
  std::uint64_t deviceErrors = 0;
  std::uint64_t videoGaps = 0;
  std::uint64_t audioGaps = 0;
  std::uint64_t pushedBlocks = 100;
  const char* exitReason = "eof";
};

// Builds a route that was active once and has gone back to "no_input" by eof. Because of that one
// active generation the verdict rests on the presented share, the gaps and the errors, even though
// the last state is quiet.
int exitCodeOf(const Figures& f) {
  ProgramThruStatus status;
  status.exitReason = f.exitReason;
  status.generation = 2;
  status.generationTransitions = 2;
  status.activeTransitions = 1;
  status.noInputTransitions = 1;
  status.signalState = "no_input";
  status.videoFormatReceived = status.audioFormatReceived = true;
  // Stays at 100 whatever the presenter figures are. The cases with other received counts still
  // give their expected codes, so the share is taken from the presenter's own numbers.
  status.receivedVideoFrameReferences = 100;
  status.receivedAudioBlocks = f.pushedBlocks;
  status.videoSequenceGapCount = f.videoGaps;
  status.audioSequenceGapCount = f.audioGaps;
  PresenterStatus presenter;
  presenter.framesReceived = f.received;
  presenter.framesPresented = f.presented;
  presenter.staleEpochFrames = f.stale;
  presenter.framesReleasedInactive = f.inactive;
  presenter.protocolErrors = f.protocolErrors;
  presenter.deviceErrors = f.deviceErrors;
  AudioPlaybackStats audio;
  // The same figure goes into the route status and the player statistics, so the case without
  // audio has zero in both places.
  audio.pushedBlocks = f.pushedBlocks;
  return judgeProgramThruRun(status, presenter, audio).exitCode;
}

TEST(ProgramThruExitRule, PresentedShareGapsAndErrors) {
  struct Case {
    const char* label;
    Figures figures;
    int exitCode;
  };
  // Eligible frames are received minus stale minus inactive, and at least 99 in 100 of them must
  // be presented: 130 - 10 - 20 = 100, so 99 passes and 98 gives 3. With 3 + 9 excluded out of 5
  // the unsigned difference would wrap, and that must fail too. In the huge cases kMax / 100
  // rounds down, so that many missing is just within one percent and one more is beyond it.
  const Case cases[] = {
      {"all presented", {}, 0},
      {"99 of 100", {.presented = 99}, 0},
      {"98 of 100", {.presented = 98}, 3},
      {"stale frames are not eligible", {.received = 110, .presented = 99, .stale = 10}, 0},
      {"inactive frames are not eligible", {.received = 120, .presented = 99, .inactive = 20}, 0},
      {"both", {.received = 130, .presented = 99, .stale = 10, .inactive = 20}, 0},
      {"98 eligible of 130", {.received = 130, .presented = 98, .stale = 10, .inactive = 20}, 3},
      {"nothing eligible", {.received = 10, .presented = 0, .stale = 10}, 3},
      {"more excluded than received",
       {.received = 5, .presented = 5, .stale = 3, .inactive = 9},
       3},
      {"no frame at all", {.received = 0, .presented = 0}, 3},
      {"one video gap", {.videoGaps = 1}, 3},
      {"one audio gap", {.audioGaps = 1}, 3},
      {"one protocol error", {.protocolErrors = 1}, 3},
      {"one device error", {.deviceErrors = 1}, 3},
      {"no audio", {.pushedBlocks = 0}, 3},
      {"disconnected", {.exitReason = "disconnected"}, 3},
      // Counters near the top of 64 bits: x 100 and x 99 must not wrap.
      {"huge, one in a hundred missing", {.received = kMax, .presented = kMax - kMax / 100}, 0},
      {"huge, one more missing", {.received = kMax, .presented = kMax - kMax / 100 - 1}, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exitCodeOf(c.figures), c.exitCode) << c.label;
  }
}

TEST(ProgramThruExitRule, CleanNoInputNeedsAQuietRouteAndAHealthyLink) {
  // The one shape that exits with 0 without any frame or audio. Each block below changes a single
  // field of it, or a single presenter counter, to show that every condition is needed by itself.
  ProgramThruStatus quiet;
  quiet.exitReason = "eof";
  quiet.generation = 1;
  quiet.generationTransitions = 1;
  quiet.noInputTransitions = 1;
  quiet.signalState = "no_input";
  quiet.videoFormatReceived = quiet.audioFormatReceived = true;
  EXPECT_EQ(judgeProgramThruRun(quiet, {}, {}).exitCode, 0);

  PresenterStatus broken;
  // A protocol error on the presenter link fails the run even though no frame was expected over
  // it.
  broken.protocolErrors = 1;
  EXPECT_EQ(judgeProgramThruRun(quiet, broken, {}).exitCode, 3);

  ProgramThruStatus blackSilence = quiet;
  // noInputTransitions is still 1 here, so the counter is not enough: the last state itself must
  // be "no_input".
  blackSilence.signalState = "black_silence";
  EXPECT_EQ(judgeProgramThruRun(blackSilence, {}, {}).exitCode, 3);

  ProgramThruStatus wasActive = quiet;
  // One active generation at any time rules out the quiet exit, even when the last state is
  // "no_input" again.
  wasActive.activeTransitions = 1;
  EXPECT_EQ(judgeProgramThruRun(wasActive, {}, {}).exitCode, 3);

  ProgramThruStatus notEof = quiet;
  notEof.exitReason = "disconnected";
  EXPECT_EQ(judgeProgramThruRun(notEof, {}, {}).exitCode, 3);

  ProgramThruStatus neverStarted;  // no signal state at all
  neverStarted.exitReason = "eof";
  // An eof alone is no success; a route that never delivered an accepted signal state exits with
  // 3.
  EXPECT_EQ(judgeProgramThruRun(neverStarted, {}, {}).exitCode, 3);
}

TEST(ProgramThruSummary, KeyOrderAndLayout) {
  ProgramThruConfig config;
  config.sharedEndpoint = "47001";
  config.required = true;
  ProgramThruStatus status;
  PresenterStatus presenter;
  // Checks that the number survives writing and parsing exactly. A detour through a double would
  // round it, since a double holds only 53 bits of precision.
  presenter.lastSequence = kMax;
  AudioPlaybackStats audio;
  audio.pushedBlocks = 3;
  const std::string document = writeProgramThruSummaryJson(config, status, presenter, audio);
  ASSERT_TRUE(document.starts_with("{\n  \"selectedProfileId\": \"program-thru\",\n"));
  // An empty error is still written as a member, it comes last, and the document closes with a
  // newline.
  ASSERT_TRUE(document.ends_with("  \"error\": \"\"\n}\n"));
  // One member a line: the nested objects stay on their line.
  std::size_t lines = 0;
  for (const char c : document) {
    lines += c == '\n' ? 1 : 0;
  }
  // 23 top-level members plus the two lines with the outer braces make 25. A new top-level member
  // changes this count as well as the key list below.
  EXPECT_EQ(lines, 25u);
  const Json json = Json::parse(document);
  // Json is ordered_json, which keeps the members in document order; the default nlohmann type
  // sorts them by name and would hide a change of order.
  EXPECT_EQ(keysOf(json), (std::vector<std::string>{"selectedProfileId",
                                                    "connectionState",
                                                    "signalState",
                                                    "generation",
                                                    "generationTransitions",
                                                    "videoFormatReceived",
                                                    "videoWidth",
                                                    "videoHeight",
                                                    "frameRateNumerator",
                                                    "frameRateDenominator",
                                                    "activeTransitions",
                                                    "noInputTransitions",
                                                    "receivedVideoFrameReferences",
                                                    "receivedAudioBlocks",
                                                    "audioPipelineReachedPlaying",
                                                    "lastVideoPtsNanoseconds",
                                                    "lastAudioPtsNanoseconds",
                                                    "videoSequenceGapCount",
                                                    "audioSequenceGapCount",
                                                    "programSharedTexture",
                                                    "audioPlayback",
                                                    "exitReason",
                                                    "error"}));
  EXPECT_EQ(keysOf(json["programSharedTexture"]),
            (std::vector<std::string>{"required", "endpoint", "videoReferencePackets",
                                      "videoReferencePayloadBytes", "rawVideoPackets",
                                      "rawVideoPayloadBytes", "presenter"}));
  EXPECT_EQ(keysOf(json["programSharedTexture"]["presenter"]),
            (std::vector<std::string>{"started",
                                      "windowReady",
                                      "connected",
                                      "poolReady",
                                      "activeSessionId",
                                      "poolEpoch",
                                      "connectionCount",
                                      "disconnectCount",
                                      "poolOpenCount",
                                      "poolWidth",
                                      "poolHeight",
                                      "frameRateNumerator",
                                      "frameRateDenominator",
                                      "ycbcrMatrix",
                                      "nominalRange",
                                      "presentationWidth",
                                      "presentationHeight",
                                      "framesReceived",
                                      "framesPresented",
                                      "framesReleasedInactive",
                                      "staleEpochFrames",
                                      "blackPresents",
                                      "presentBusyDrops",
                                      "protocolErrors",
                                      "deviceErrors",
                                      "lastSequence",
                                      "lastError"}));
  EXPECT_EQ(keysOf(json["audioPlayback"]),
            (std::vector<std::string>{"pushedBlocks", "pushedBytes", "firstSourcePtsNanoseconds",
                                      "lastSourcePtsNanoseconds", "lastLocalEndNanoseconds",
                                      "generationChanges", "appsrcFailures", "reachedPlaying"}));
  // These are the values of a status that has handled no packet. The frame rate denominator starts
  // at 1 rather than 0, in the route status and in the presenter status alike.
  EXPECT_EQ(json["connectionState"], "connecting");
  EXPECT_EQ(json["signalState"], "waiting");
  EXPECT_EQ(json["frameRateDenominator"], 1);
  EXPECT_EQ(json["exitReason"], "running");
  EXPECT_EQ(json["programSharedTexture"]["required"], true);
  EXPECT_EQ(json["programSharedTexture"]["endpoint"], "47001");
  EXPECT_EQ(json["programSharedTexture"]["presenter"]["lastSequence"], kMax);
  EXPECT_EQ(json["programSharedTexture"]["presenter"]["frameRateDenominator"], 1);
  EXPECT_EQ(json["audioPlayback"]["pushedBlocks"], 3);
  // Looks at the raw text because parsing drops the spacing: nested objects have one space after
  // each colon and comma.
  EXPECT_NE(document.find("\"presenter\": {\"started\": false, \"windowReady\": false, "),
            std::string::npos);
}

// Texts from the route, the presenter and GStreamer may hold any bytes; the document stays JSON.
TEST(ProgramThruSummary, AnyTextGivesValidJson) {
  // Control characters, a quote, a backslash and a newline all have to be escaped to be legal
  // inside a JSON string.
  std::string hostile = "a\tb\rc\x01\x1f\"\\\n";
  // The byte 0xff can never occur in valid UTF-8.
  hostile += '\xff';
  // A valid two-byte character followed by an encoded surrogate, which has the form of UTF-8 but
  // is not allowed in it. The valid character must come through unchanged between the two bad
  // parts.
  hostile += "\xc3\xa9\xed\xa0\x80";
  ProgramThruConfig config;
  config.sharedEndpoint = hostile;
  ProgramThruStatus status;
  RecordingSinks sinks;
  handleProgramThruPacket(status, textPacket(MediaPacketType::error, hostile), sinks);
  // The status keeps the bytes exactly as received; replacing the bad ones happens only when the
  // summary is written.
  ASSERT_EQ(status.error, hostile);
  PresenterStatus presenter;
  presenter.lastError = hostile;
  const std::string document = writeProgramThruSummaryJson(config, status, presenter, {});
  const Json json = Json::parse(document);
  // 0xff turns into the three bytes of U+FFFD, the replacement character. The text stops before
  // the surrogate, and together with starts_with that leaves open how many replacement characters
  // the surrogate yields.
  const std::string expected = "a\tb\rc\x01\x1f\"\\\n\xef\xbf\xbd\xc3\xa9";
  EXPECT_TRUE(json["error"].get<std::string>().starts_with(expected)) << document;
  // The same input goes in through the route, the presenter and the configuration, and must come
  // out the same, so no text field skips the escaping.
  EXPECT_EQ(json["error"], json["programSharedTexture"]["presenter"]["lastError"]);
  EXPECT_EQ(json["error"], json["programSharedTexture"]["endpoint"]);
  EXPECT_EQ(json["exitReason"], "sourceError");
}

}  // namespace
}  // namespace media_poc
