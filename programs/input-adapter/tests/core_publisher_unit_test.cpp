// The Core input publisher against a real loopback peer (the media test recorder), and the
// Program shared path against the fake producer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_program_shared_producer.hpp"
#include "kestova/input_adapter/core_publisher.hpp"
#include "kestova/media/helpers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/shared_gpu.hpp"
#include "kestova/platform/stop_signal.hpp"
#include "media_peers.hpp"
#include "test_presenter.hpp"

using kestova::platform::nowNs;
using kestova::testing::countType;
using kestova::testing::freePort;
using kestova::testing::PacketRecorder;
using kestova::testing::ReceivedPacket;
using poc::CorePublisher;
using poc::PublisherSharedOptions;
using poc::PublisherStatus;
using poc::SharedSubmitResult;
using poc::testing::FakeProducerState;
using poc::testing::fakeProducerFactory;

namespace {

// These numbers are compared with the type field of received packets. They are spelled out here,
// not taken from the media library, so a renumbering there shows up as a failure.
constexpr std::uint16_t kHello = 1, kVideoFormat = 2, kAudioFormat = 3, kVideo = 4, kAudio = 5,
                        kEof = 6, kSharedVideo = 10, kSharedFormat = 11;
// One frame lasts 1,000,000,000 / 24 = 41,666,666.67 ns, rounded to the nearest whole nanosecond.
// Expected timestamps add up this rounded value, so they drift slightly from exact multiples of
// 1/24 s.
constexpr std::uint64_t kFrameNs = 41'666'667;  // one frame at 24/1
// In these units the origin stands at 500 s. Being far from 0, it makes a publisher that forwards
// raw source timestamps, without subtracting the origin, fail the pts checks.
constexpr std::int64_t kOrigin = 5'000'000'000;  // a source timestamp (100 ns units)
constexpr std::int64_t kWaitMs = 10'000;         // generous: CI may run on two loaded cores
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Compared as whole strings, so the order of the keys and the final newline count too. On the
// shared path the same text is expected in the shared format packet as well as in the plain one.
const std::string kVideoFormatText =
    "width=1920\nheight=1080\npixelFormat=NV12\nstrideBytes=1920\nframeRateNumerator=24\n"
    "frameRateDenominator=1\n";
// 480 frames at 48000 Hz last exactly 10 ms, which is 100,000 source timestamp units. That is why
// the tests step audio timestamps by 100'000.
const std::string kAudioFormatText =
    "sampleRate=48000\nchannels=2\nsampleFormat=S16LE\nframesPerBlock=480\n";

// Builds a picture of the one size the publisher accepts. The pattern repeats every 256 bytes, and
// two different seeds differ in every byte, so the CRC tells frames sent in the wrong order or
// mixed with each other apart.
std::vector<std::uint8_t> picture(std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(poc::kPublishedFrameBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
  }
  return bytes;
}

// Makes a stereo block: two samples per frame, so 480 frames give 960 values. The publisher
// requires this ratio exactly.
std::vector<std::int16_t> samples(std::uint32_t frames, std::int16_t first = 0) {
  std::vector<std::int16_t> block(std::size_t{frames} * 2);
  for (std::size_t i = 0; i < block.size(); ++i) {
    // The result is cut back to 16 bits on purpose. With first = -32768 the second sample is
    // -32775, which becomes 32761, so a block covers both ends of the range and both bytes of a
    // sample matter.
    block[i] = static_cast<std::int16_t>(first - static_cast<std::int16_t>(i * 7));
  }
  return block;
}

// The payload bytes the runtime must receive for a block: little-endian S16.
std::uint32_t blockCrc(const std::vector<std::int16_t>& block) {
  std::vector<std::uint8_t> bytes;
  for (const std::int16_t sample : block) {
    // Splitting the unsigned value gives the same bytes on any host: -2 becomes 0xFFFE and is
    // appended as FE, then FF.
    const auto value = static_cast<std::uint16_t>(sample);
    bytes.push_back(static_cast<std::uint8_t>(value));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
  }
  return kestova::media::crc32(bytes.data(), bytes.size());
}

// Connections are numbered from 1 in the order the recorder took them, so 2 is the first one after
// a reset or a loss. The packets keep their order of arrival, which the sequence comparisons rely
// on.
std::vector<ReceivedPacket> ofConnection(const std::vector<ReceivedPacket>& packets,
                                         int connection) {
  std::vector<ReceivedPacket> result;
  std::copy_if(packets.begin(), packets.end(), std::back_inserter(result),
               [&](const ReceivedPacket& p) { return p.connection == connection; });
  return result;
}

// Keeps the order of arrival, so entry i of the result can be compared with the i-th sample the
// test sent on that stream.
std::vector<ReceivedPacket> ofType(const std::vector<ReceivedPacket>& packets, std::uint16_t type) {
  std::vector<ReceivedPacket> result;
  std::copy_if(packets.begin(), packets.end(), std::back_inserter(result),
               [&](const ReceivedPacket& p) { return p.type == type; });
  return result;
}

// Reduces a recording to its type numbers, so one comparison shows missing, extra and misplaced
// packets together.
std::vector<std::uint16_t> types(const std::vector<ReceivedPacket>& packets) {
  std::vector<std::uint16_t> result;
  for (const ReceivedPacket& p : packets) {
    result.push_back(p.type);
  }
  return result;
}

// Type 0 counts packets of every type, so callers pass a total such as the three opening packets
// plus the media they sent. The recorder receives independently of the publisher's calls, so a
// snapshot taken without this wait could miss packets already sent.
bool waitForPackets(const PacketRecorder& recorder, std::size_t count) {
  return recorder.log().waitForCount(0, count, kWaitMs);
}

// Stand-ins for the capture's GPU objects: the publisher only passes them on, never uses them.
struct GpuObjects {
  // Three separate elements give three different non-null addresses. That passes the publisher's
  // null checks and lets a test notice device and context being swapped.
  int storage[3] = {};
  poc::CaptureDevice* device() { return reinterpret_cast<poc::CaptureDevice*>(&storage[0]); }
  poc::CaptureContext* context() { return reinterpret_cast<poc::CaptureContext*>(&storage[1]); }
  poc::CaptureTexture* texture() { return reinterpret_cast<poc::CaptureTexture*>(&storage[2]); }
};

// A publisher started on a recorder, plain or on the shared path with the fake producer.
struct Link {
  // Only the recorder exists after construction; publisher stays null until start(). A test can
  // therefore prepare the fake producer's results first, and the recorder is there before anything
  // connects to it.
  explicit Link(PacketRecorder::Mode mode = PacketRecorder::Mode::read) : recorder(0, mode) {}

  // Connects to the recorder at 24/1. startPublisher reports failure by throwing, so a failed
  // start ends the test right here. By default the shared path is off and the origin is kOrigin.
  void start(const PublisherSharedOptions& shared = {}, std::int64_t origin = kOrigin) {
    publisher = poc::createCorePublisher(fakeProducerFactory(producer));
    publisher->startPublisher(recorder.endpoint(), 24, 1, origin, shared);
  }
  // Starts the publisher and then its shared producer, in that order, since the endpoint and PID
  // come from the options given to startPublisher. ASSERT_TRUE needs a function returning void and
  // leaves only this function, not the calling test.
  void startShared(bool required = false) {
    // The PID is passed through to the producer's configuration and the status, where tests look
    // for 4242 again. With the fake producer no such process has to exist.
    start({"program-thru-endpoint", 4242, required});
    ASSERT_TRUE(publisher->startProgramShared(gpu.device(), gpu.context()));
  }
  PublisherStatus status() { return publisher->snapshotPublisherStatus(); }

  PacketRecorder recorder;
  // The test holds its own share of this state, so it can set results before the start and still
  // read what was submitted after the publisher has stopped. While a producer exists, tests access
  // it under its mutex.
  std::shared_ptr<FakeProducerState> producer = std::make_shared<FakeProducerState>();
  GpuObjects gpu;
  std::unique_ptr<CorePublisher> publisher;
};

}  // namespace

TEST(CorePublisherTiming, DurationsAndPtsNeverWrap) {
  struct Rate {
    std::uint32_t numerator, denominator;
    std::uint64_t durationNs;
  };
  // Durations are denominator x 10^9 / numerator, rounded to the nearest nanosecond: 60/1 gives
  // 16,666,666.67 and goes up, 60000/1001 gives 16,683,333.33 and goes down. The last rate is the
  // extreme case, whose result still fits into 64 bits.
  for (const Rate& r : {Rate{24, 1, 41'666'667}, Rate{60000, 1001, 16'683'333},
                        Rate{60, 1, 16'666'667},
                        Rate{1, 4'294'967'295u, 4'294'967'295'000'000'000u}}) {
    EXPECT_EQ(poc::videoFrameDurationNs(r.numerator, r.denominator), r.durationNs)
        << r.numerator << "/" << r.denominator;
  }
  struct Block {
    std::uint32_t frames;
    std::uint64_t durationNs;
  };
  // At 48 kHz, 441 frames are exactly 9,187,500 ns, while a single frame is 20,833.33 ns and loses
  // its fraction. The largest frame count needs a 64-bit product: 4,294,967,295 x 10^9 / 48000
  // comes out exactly.
  for (const Block& b : {Block{480, 10'000'000}, Block{441, 9'187'500}, Block{1, 20'833},
                         Block{4'294'967'295u, 89'478'485'312'500}}) {
    EXPECT_EQ(poc::audioBlockDurationNs(b.frames), b.durationNs) << b.frames;
  }
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Pts {
    std::int64_t sample, origin;
    std::uint64_t end, ptsNs;
  };
  // The pts is the distance from the origin times 100, with samples before the origin counting as
  // 0, and never less than the stream's end so far. For 150 with origin 100 that is 5000, but an
  // end of 9000 wins. Values beyond 64 bits stop at the maximum, since a wrapped pts would jump
  // back to the start of the timeline.
  for (const Pts& p : {
           Pts{100, 100, 0, 0},                      // at the origin
           Pts{99, 100, 0, 0},                       // before the origin, first of its stream
           Pts{99, 100, 777, 777},                   // before the origin: the stream's end
           Pts{150, 100, 0, 5000},                   // 50 x 100 ns
           Pts{150, 100, 9000, 9000},                // never before the end of the last packet
           Pts{-50, -100, 0, 5000},                  // negative timestamps are ordinary
           Pts{184'467'440'737'095'516, 0, 0, 18'446'744'073'709'551'600u},  // the last exact one
           Pts{184'467'440'737'095'517, 0, 0, kMaxU64},                      // saturates
           Pts{kMax, kMin, 0, kMaxU64},              // the widest span, no signed overflow
           Pts{kMin, kMax, 12, 12},
       }) {
    EXPECT_EQ(poc::mediaPtsNs(p.sample, p.origin, p.end), p.ptsNs)
        << p.sample << " - " << p.origin << " end " << p.end;
  }
}

TEST(CorePublisherEncoder, WritesTheProtocolLayoutAndRefusesPayloadsAboveEightMiB) {
  namespace km = kestova::media;
  // Every header field with bytes that differ, so a swapped or shortened field shows.
  km::MediaPacket packet = km::makeMediaPacket(
      km::MediaPacketType::videoFrameWithSharedReference, km::MediaStream::audio,
      0x0102030405060708u, 0x1112131415161718u, 0x2122232425262728u, {1, 2, 3});
  std::vector<std::uint8_t> out = {9, 9, 9};  // replaced, not appended to
  poc::encodePublisherPacket(packet, out);
  // The media library's own encoder serves as the reference, so both must agree on every byte of
  // header and payload.
  EXPECT_EQ(out, km::encodePacket(packet));
  // A second packet of a different length goes through the same buffer, so bytes left over from
  // the first one would break the comparison.
  km::MediaPacket text = km::buildAudioFormatPacket(48000, 2, "S16LE", 480);
  poc::encodePublisherPacket(text, out);
  EXPECT_EQ(out, km::encodePacket(text));

  // The limit itself is still a valid payload. The header adds 40 bytes on top of it, and those do
  // not count towards the 8 MiB; one more payload byte is refused.
  packet.payload.assign(km::kMaxMediaPayloadBytes, 0);
  poc::encodePublisherPacket(packet, out);
  EXPECT_EQ(out.size(), 40 + km::kMaxMediaPayloadBytes);
  packet.payload.push_back(0);
  try {
    poc::encodePublisherPacket(packet, out);
    FAIL() << "a payload of 8 MiB + 1 was encoded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "KESTOVA packet payload exceeds 8 MiB");
  }
  // The buffer held a complete packet from the call before. A refusal leaves it empty, so a caller
  // that reuses its buffer cannot send the previous packet again.
  EXPECT_TRUE(out.empty());
}

TEST(CorePublisherStart, RefusesInvalidOptions) {
  struct Case {
    std::string endpoint;
    std::uint32_t numerator, denominator;
    PublisherSharedOptions shared;
    std::string message;
  };
  const std::string invalid = "invalid KESTOVA publisher options";
  const std::string together = "Program shared endpoint and Consumer PID must be supplied together";
  // A numerator of 0 would be the divisor of the frame duration. The two shared cases give only
  // half of the pair: an endpoint with PID 0, then a PID with an empty endpoint. Both empty means
  // the shared path is off, which is valid.
  for (const Case& c : {Case{"", 24, 1, {}, invalid}, Case{"5000", 0, 1, {}, invalid},
                        Case{"5000", 24, 0, {}, invalid},
                        Case{"5000", 24, 1, {"shared", 0, false}, together},
                        Case{"5000", 24, 1, {"", 4242, true}, together}}) {
    // Each case gets a new publisher, so no refusal can depend on the one before it.
    CorePublisher publisher;
    try {
      publisher.startPublisher(c.endpoint, c.numerator, c.denominator, kOrigin, c.shared);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_FALSE(publisher.snapshotPublisherStatus().started);
  }
}

TEST(CorePublisherStart, OpensWithHelloAndFormatsAndRefusesASecondStart) {
  Link link;
  link.start();
  // Three packets make up the whole opening on the plain path. They are sent by the start itself,
  // before any sample is published.
  ASSERT_TRUE(waitForPackets(link.recorder, 3));
  const std::vector<ReceivedPacket> packets = link.recorder.log().snapshot();
  ASSERT_EQ(types(packets), (std::vector<std::uint16_t>{kHello, kVideoFormat, kAudioFormat}));
  EXPECT_EQ(packets[0].text, "role=talovin2-input-adapter\n");
  EXPECT_EQ(packets[1].text, kVideoFormatText);
  EXPECT_EQ(packets[2].text, kAudioFormatText);
  // Stream 0 carries packets about the connection as a whole, 1 is video and 2 is audio.
  const std::vector<std::uint32_t> streams = {0, 1, 2};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(packets[i].stream, streams[i]);
    // One sum covers three fields: sequence, pts and duration are all 0 in the opening packets, so
    // the first media packet of each stream can start at sequence 0.
    EXPECT_EQ(packets[i].sequence + packets[i].ptsNs + packets[i].durationNs, 0u);
  }
  const PublisherStatus status = link.status();
  EXPECT_TRUE(status.started);
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.transportGeneration, 1u);
  EXPECT_EQ(status.reconnectCount, 0u);
  EXPECT_EQ(status.endpoint, link.recorder.endpoint());
  EXPECT_FALSE(status.programShared.enabled);
  EXPECT_EQ(status.programShared.sessionId, 0u);
  try {
    link.publisher->startPublisher(link.recorder.endpoint(), 24, 1, kOrigin, {});
    FAIL() << "a second start was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "KESTOVA publisher is already started");
  }
  // The refused second start must leave the running stream alone: the recorder still counts one
  // connection.
  EXPECT_EQ(link.recorder.connections(), 1);
}

TEST(CorePublisherStart, NoListenerFailsAfterTheConnectWindowAndReleasesTheSession) {
  const kestova::testing::RefusingPort refusing;  // nothing listens there for the whole test
  const std::uint16_t port = refusing.port();
  CorePublisher publisher;
  const std::int64_t begin = nowNs();
  try {
    publisher.startPublisher(std::to_string(port), 24, 1, kOrigin, {});
    FAIL() << "started without a listener";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "KESTOVA Core input endpoint connection failed: " + std::to_string(port));
  }
  const std::int64_t elapsed = nowNs() - begin;
  // The start keeps trying for about 5 s before it gives up. The lower bound leaves 100 ms of
  // slack for timing, the upper one is wide because loaded machines run late.
  EXPECT_GE(elapsed, 4'900'000'000);
  EXPECT_LT(elapsed, 15'000'000'000);
  const PublisherStatus status = publisher.snapshotPublisherStatus();
  EXPECT_FALSE(status.started);
  EXPECT_FALSE(status.connected);
  // A connection that never came up is no disconnect; the counter covers established connections
  // that were lost.
  EXPECT_EQ(status.disconnectCount, 0u);
  // The failed start released the socket session itself; the destructor's stop must find nothing
  // left to release.
  EXPECT_FALSE(publisher.socketSessionHeld());
  // After a failed start the publisher behaves as one never started: samples are refused with
  // false, not accepted and counted as dropped.
  EXPECT_FALSE(publisher.publishAudio(samples(480), 480, kOrigin));
}

TEST(CorePublisherStart, ReachesAListenerThatAppearsWithinTheWindow) {
  // The port is chosen before anyone listens on it, so the first connection attempts find nothing
  // there. The listener comes up after 300 ms, well inside the window of about 5 s.
  const std::uint16_t port = freePort();
  std::unique_ptr<PacketRecorder> recorder;
  std::thread late([&] {
    kestova::platform::sleepForMs(300);
    recorder = std::make_unique<PacketRecorder>(port);
  });
  CorePublisher publisher;
  // A failure is recorded here without leaving the test, so the join below still happens.
  // Destroying a std::thread that has not been joined would end the whole process.
  EXPECT_NO_THROW(publisher.startPublisher(std::to_string(port), 24, 1, kOrigin, {}));
  // The other thread assigns recorder. Only after this join may the test read that pointer.
  late.join();
  EXPECT_TRUE(publisher.snapshotPublisherStatus().connected);
  // The audio format is the last of the opening packets, so its arrival shows that the whole
  // opening got through.
  EXPECT_TRUE(recorder->log().waitForCount(kAudioFormat, 1, kWaitMs));
}

TEST(CorePublisherMedia, TimesEachStreamFromTheConnectionOrigin) {
  Link link;
  link.start();
  // Video in 100 ns units from the origin: before it, 10 us after it (inside the first frame),
  // 100 ms, 100 us later again (overlapping), and before the origin once more.
  struct Frame {
    std::int64_t offset;
    std::uint64_t ptsNs;
  };
  // The stream's end decides the overlapping cases. Frame 1 lies at 10,000 ns but frame 0 ends at
  // 41,666,667, so it moves there. Frame 3 would be at 100,100,000 and moves to the end of frame
  // 2, 141,666,667. Frame 4 counts as 0 and moves to 183,333,334.
  const std::vector<Frame> frames = {{-5, 0},
                                     {100, kFrameNs},
                                     {1'000'000, 100'000'000},
                                     {1'001'000, 100'000'000 + kFrameNs},
                                     {-1, 100'000'000 + 2 * kFrameNs}};
  std::vector<std::uint32_t> videoCrcs;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::vector<std::uint8_t> bytes = picture(static_cast<std::uint8_t>(i));
    // The CRC is taken first because the next call moves the bytes into the publisher.
    videoCrcs.push_back(kestova::media::crc32(bytes.data(), bytes.size()));
    ASSERT_TRUE(
        link.publisher->publishVideo(std::move(bytes), kOrigin + frames[i].offset, nullptr));
  }
  struct Audio {
    std::int64_t offset;
    std::uint32_t frames;
    std::uint64_t ptsNs, durationNs;
  };
  // Block 2 lies at 5 ms but block 1 ends at 20 ms, so it is moved there and ends at 29,187,500
  // ns. Block 3 at 30 ms lies after that end and keeps its time, so the gap remains. Video has
  // already reached beyond 180 ms by now, yet audio starts at 0: each stream has its own end.
  const std::vector<Audio> blocks = {{0, 480, 0, 10'000'000},
                                     {100'000, 480, 10'000'000, 10'000'000},
                                     {50'000, 441, 20'000'000, 9'187'500},
                                     {300'000, 1, 30'000'000, 20'833}};
  std::vector<std::uint32_t> audioCrcs;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // The starting values -32768, -31768 and so on give each block its own CRC.
    const std::vector<std::int16_t> block =
        samples(blocks[i].frames, static_cast<std::int16_t>(-32768 + 1000 * static_cast<int>(i)));
    audioCrcs.push_back(blockCrc(block));
    ASSERT_TRUE(link.publisher->publishAudio(block, blocks[i].frames, kOrigin + blocks[i].offset));
  }
  ASSERT_TRUE(waitForPackets(link.recorder, 3 + frames.size() + blocks.size()));
  const std::vector<ReceivedPacket> packets = link.recorder.log().snapshot();
  const std::vector<ReceivedPacket> video = ofType(packets, kVideo);
  ASSERT_EQ(video.size(), frames.size());
  for (std::size_t i = 0; i < video.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(video[i].stream, 1u);
    EXPECT_EQ(video[i].sequence, i);
    EXPECT_EQ(video[i].ptsNs, frames[i].ptsNs);
    EXPECT_EQ(video[i].durationNs, kFrameNs);
    EXPECT_EQ(video[i].payloadBytes, poc::kPublishedFrameBytes);
    EXPECT_EQ(video[i].crc32, videoCrcs[i]);
    if (i > 0) {
      EXPECT_GE(video[i].ptsNs - video[i - 1].ptsNs, kFrameNs);
    }
  }
  const std::vector<ReceivedPacket> audio = ofType(packets, kAudio);
  ASSERT_EQ(audio.size(), blocks.size());
  for (std::size_t i = 0; i < audio.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(audio[i].stream, 2u);
    EXPECT_EQ(audio[i].sequence, i);
    EXPECT_EQ(audio[i].ptsNs, blocks[i].ptsNs);
    EXPECT_EQ(audio[i].durationNs, blocks[i].durationNs);
    // A frame is two channels of two bytes each, so the 441-frame block carries 1764 bytes.
    EXPECT_EQ(audio[i].payloadBytes, blocks[i].frames * 4u);
    EXPECT_EQ(audio[i].crc32, audioCrcs[i]);
  }
  const PublisherStatus status = link.status();
  EXPECT_EQ(status.videoFrames, frames.size());
  EXPECT_EQ(status.videoBytes, frames.size() * poc::kPublishedFrameBytes);
  EXPECT_EQ(status.lastVideoPtsNs, frames.back().ptsNs);
  EXPECT_EQ(status.audioBlocks, blocks.size());
  // Audio frames are counted per channel pair, not per sample: 1402 frames in 4 blocks, which
  // makes 5608 bytes.
  EXPECT_EQ(status.audioFrames, 480u + 480u + 441u + 1u);
  EXPECT_EQ(status.audioBytes, status.audioFrames * 4);
  EXPECT_EQ(status.lastAudioPtsNs, blocks.back().ptsNs);
}

TEST(CorePublisherMedia, PtsSaturateInsteadOfWrapping) {
  Link link;
  // The smallest possible origin with the largest possible sample time spans 2^64 - 1 units.
  // Subtracting them as signed numbers would overflow, and the span times 100 no longer fits into
  // 64 bits.
  link.start({}, std::numeric_limits<std::int64_t>::min());
  const std::int64_t late = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(link.publisher->publishVideo(picture(1), late, nullptr));
  ASSERT_TRUE(link.publisher->publishVideo(picture(2), late, nullptr));
  // Stopping adds the eof, whose pts is built from the ends of the streams, so it goes through the
  // same saturation as the frames.
  link.publisher->stopPublisher();
  ASSERT_TRUE(link.recorder.log().waitForCount(kEof, 1, kWaitMs));
  const std::vector<ReceivedPacket> packets = link.recorder.log().snapshot();
  const std::vector<ReceivedPacket> video = ofType(packets, kVideo);
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[0].ptsNs, kMaxU64);
  EXPECT_EQ(video[1].ptsNs, kMaxU64);  // the end saturated too: nothing went back to 0
  EXPECT_EQ(ofType(packets, kEof)[0].ptsNs, kMaxU64);
}

TEST(CorePublisherMedia, RefusesMalformedSamplesWithoutCountingThem) {
  Link link;
  link.start();
  // One size too small by a byte, one too large by a byte, the empty picture, and a picture with
  // four bytes per pixel where NV12 is expected.
  for (const std::size_t size : {std::size_t{0}, poc::kPublishedFrameBytes - 1,
                                 poc::kPublishedFrameBytes + 1, std::size_t{1920 * 1080 * 4}}) {
    EXPECT_FALSE(
        link.publisher->publishVideo(std::vector<std::uint8_t>(size, 16), kOrigin, nullptr))
        << size;
  }
  struct Block {
    std::size_t samples;
    std::uint32_t frames;
  };
  // The sample count must be exactly twice the frame count, so 480 samples for 480 frames, as a
  // mono block would have, are refused. Zero frames are refused even with zero samples, although 0
  // = 2 x 0 holds.
  for (const Block& b : {Block{0, 0}, Block{2, 0}, Block{959, 480}, Block{961, 480},
                         Block{480, 480}, Block{0, 4'294'967'295u}}) {
    const std::vector<std::int16_t> block(b.samples, 0);
    EXPECT_FALSE(link.publisher->publishAudio(block, b.frames, kOrigin))
        << b.samples << " samples for " << b.frames << " frames";
  }
  const PublisherStatus status = link.status();
  EXPECT_EQ(status.videoFrames + status.audioBlocks, 0u);
  // A malformed sample returns false and appears in no counter. A sample lost to a missing
  // connection is different: it is accepted with true and counted as dropped.
  EXPECT_EQ(status.droppedVideoFramesDisconnected + status.droppedAudioFramesDisconnected, 0u);
  // Nothing after the opening packets: the eof of the stop comes straight after them, with
  // sequence 0 and pts 0.
  link.publisher->stopPublisher();
  ASSERT_TRUE(link.recorder.log().waitForCount(kEof, 1, kWaitMs));
  const std::vector<ReceivedPacket> packets = link.recorder.log().snapshot();
  EXPECT_EQ(types(packets),
            (std::vector<std::uint16_t>{kHello, kVideoFormat, kAudioFormat, kEof}));
  EXPECT_EQ(packets.back().sequence + packets.back().ptsNs, 0u);
}

TEST(CorePublisherMedia, EofCarriesTheHighestSequenceAndTheLaterEnd) {
  Link link;
  link.start();
  // Video runs longer than audio: 10 frames a frame apart against 12 blocks of 10 ms.
  for (int i = 0; i < 10; ++i) {
    // A step of 416,667 units is 41,666,700 ns, slightly more than the frame duration, so no frame
    // is moved. The last one starts at 375,000,300 ns and ends at 416,666,967 ns.
    ASSERT_TRUE(link.publisher->publishVideo(picture(static_cast<std::uint8_t>(i)),
                                             kOrigin + i * 416'667, nullptr));
  }
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(link.publisher->publishAudio(samples(480), 480, kOrigin + i * 100'000));
  }
  link.publisher->stopPublisher();
  EXPECT_TRUE(link.status().eofSent);
  ASSERT_TRUE(link.recorder.log().waitForCount(kEof, 1, kWaitMs));
  const std::vector<ReceivedPacket> packets = link.recorder.log().snapshot();
  const ReceivedPacket lastVideo = ofType(packets, kVideo).back();
  const ReceivedPacket lastAudio = ofType(packets, kAudio).back();
  const ReceivedPacket eof = packets.back();
  ASSERT_EQ(eof.type, kEof);
  EXPECT_EQ(eof.stream, 0u);
  // The eof's sequence is one past the highest used on either stream: audio's last is 11 and
  // video's is 9, so it is 12. With a single block sent it would be 1.
  EXPECT_EQ(eof.sequence, 12u);
  EXPECT_EQ(eof.ptsNs, std::max(lastVideo.ptsNs + lastVideo.durationNs,
                                lastAudio.ptsNs + lastAudio.durationNs));
  // Makes sure the two values come from different streams: the sequence from audio, which ends at
  // 120 ms, and the pts from video, which ends at about 417 ms. An eof filled from one stream
  // alone would fail.
  EXPECT_GT(lastVideo.ptsNs + lastVideo.durationNs, lastAudio.ptsNs + lastAudio.durationNs);
  EXPECT_EQ(eof.durationNs, 0u);
  EXPECT_EQ(eof.payloadBytes, 0u);
}

TEST(CorePublisherMedia, ConcurrentStreamsStayInOrderAndWhole) {
  Link link;
  link.start();
  // 24 frames and 100 blocks of 10 ms both cover one second, so the two threads send streams of
  // the same length into one connection.
  constexpr int kFrames = 24;
  constexpr int kBlocks = 100;
  const std::vector<std::int16_t> block = samples(480, 1234);
  std::thread audio([&] {
    for (int i = 0; i < kBlocks; ++i) {
      // EXPECT instead of ASSERT, because an ASSERT here would leave only this lambda and not the
      // test.
      EXPECT_TRUE(link.publisher->publishAudio(block, 480, kOrigin + i * 100'000));
    }
  });
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_TRUE(link.publisher->publishVideo(picture(7), kOrigin + i * 416'667, nullptr));
  }
  audio.join();
  ASSERT_TRUE(waitForPackets(link.recorder, 3 + kFrames + kBlocks));
  const std::vector<ReceivedPacket> packets = link.recorder.log().snapshot();
  const std::vector<std::uint8_t> expectedPicture = picture(7);
  const std::uint32_t pictureCrc =
      kestova::media::crc32(expectedPicture.data(), expectedPicture.size());
  std::uint64_t video = 0, audioCount = 0;
  // The two streams may interleave in any way, so each is counted on its own. Parts of two packets
  // mixed on the wire would show as a wrong CRC, a skipped sequence or a missing packet.
  for (const ReceivedPacket& p : packets) {
    if (p.type == kVideo) {
      EXPECT_EQ(p.sequence, video++);
      EXPECT_EQ(p.crc32, pictureCrc);
    } else if (p.type == kAudio) {
      EXPECT_EQ(p.sequence, audioCount++);
      EXPECT_EQ(p.crc32, blockCrc(block));
    }
  }
  EXPECT_EQ(video, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(audioCount, static_cast<std::uint64_t>(kBlocks));
}

TEST(CorePublisherMedia, OversizedBlockFailsThePublisherForGood) {
  Link link;
  link.start();
  // Exactly 8 MiB of payload is a valid packet; one frame more cannot be encoded.
  constexpr std::uint32_t kLargest = 8u * 1024u * 1024u / 4u;
  // 8 MiB divided by 4 bytes per frame is 2,097,152 frames. This block fits exactly and is counted
  // as the one audio block of the status below.
  ASSERT_TRUE(link.publisher->publishAudio(samples(kLargest), kLargest, kOrigin));
  EXPECT_FALSE(link.publisher->publishAudio(samples(kLargest + 1), kLargest + 1, kOrigin));
  PublisherStatus status = link.status();
  EXPECT_TRUE(status.transportFailed);
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.error, "KESTOVA packet payload exceeds 8 MiB");
  EXPECT_EQ(status.audioBlocks, 1u);
  // The publisher ended this connection itself because a packet could not be encoded. That counts
  // as a failed transport, not as a disconnect, and no reconnect follows it.
  EXPECT_EQ(status.disconnectCount, 0u);
  // Nothing is sent any more, not even the final eof.
  EXPECT_FALSE(link.publisher->publishVideo(picture(0), kOrigin, nullptr));
  EXPECT_FALSE(link.publisher->publishAudio(samples(480), 480, kOrigin));
  // After a failure a reset does nothing: it is not counted, and it sends no eof and opens no
  // connection.
  link.publisher->resetSourceGeneration(kOrigin);
  link.publisher->stopPublisher();
  status = link.status();
  EXPECT_FALSE(status.eofSent);
  EXPECT_EQ(status.sourceGenerationResets, 0u);
  EXPECT_EQ(status.transportGeneration, 1u);
  ASSERT_TRUE(waitForPackets(link.recorder, 4));
  EXPECT_EQ(types(link.recorder.log().snapshot()),
            (std::vector<std::uint16_t>{kHello, kVideoFormat, kAudioFormat, kAudio}));
}

TEST(CorePublisherLifecycle, SinksRefuseBeforeStartAndAfterStopAndStopIsIdempotent) {
  Link link;
  // Replaces the null publisher of Link with one that has not been started, so both sinks can be
  // tried before startPublisher.
  link.publisher = poc::createCorePublisher();
  EXPECT_FALSE(link.publisher->publishVideo(picture(0), kOrigin, nullptr));
  EXPECT_FALSE(link.publisher->publishAudio(samples(480), 480, kOrigin));
  link.publisher->startPublisher(link.recorder.endpoint(), 24, 1, kOrigin, {});
  ASSERT_TRUE(link.publisher->publishAudio(samples(480), 480, kOrigin));
  link.publisher->stopPublisher();
  // The second stop finds nothing left to do. The recorder must see one eof, not two, and still
  // only one connection.
  link.publisher->stopPublisher();
  EXPECT_FALSE(link.publisher->publishVideo(picture(0), kOrigin, nullptr));
  EXPECT_FALSE(link.publisher->publishAudio(samples(480), 480, kOrigin));
  const PublisherStatus status = link.status();
  EXPECT_TRUE(status.eofSent);
  EXPECT_FALSE(status.connected);
  EXPECT_FALSE(link.publisher->socketSessionHeld());
  ASSERT_TRUE(link.recorder.log().waitForCount(kEof, 1, kWaitMs));
  EXPECT_EQ(countType(link.recorder.log().snapshot(), kEof), 1u);
  EXPECT_EQ(link.recorder.connections(), 1);
}

TEST(CorePublisherLifecycle, DestroyingAStartedPublisherEndsTheStreamWithEof) {
  Link link;
  link.start();
  ASSERT_TRUE(link.publisher->publishAudio(samples(480), 480, kOrigin));
  // Destroys the publisher without a stop before it, so the eof has to come from the destructor.
  // The recorder belongs to link and lives on to receive it.
  link.publisher.reset();
  ASSERT_TRUE(link.recorder.log().waitForCount(kEof, 1, kWaitMs));
  EXPECT_EQ(link.recorder.log().snapshot().back().sequence, 1u);
}

TEST(CorePublisherReconnect, ResetEndsTheConnectionAndTheNextSampleOpensANewOne) {
  Link link;
  link.start();
  ASSERT_TRUE(link.publisher->publishVideo(picture(1), kOrigin, nullptr));
  ASSERT_TRUE(link.publisher->publishVideo(picture(2), kOrigin + 416'667, nullptr));
  ASSERT_TRUE(link.publisher->publishAudio(samples(480), 480, kOrigin));
  const std::int64_t nextOrigin = kOrigin + 50'000'000;  // 5 s later
  // The reset sends the eof and closes the connection but opens no new one. It only remembers the
  // new origin, which the next sample's connection is timed from.
  link.publisher->resetSourceGeneration(nextOrigin);
  PublisherStatus status = link.status();
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.sourceGenerationResets, 1u);
  ASSERT_TRUE(link.recorder.log().waitForCount(kEof, 1, kWaitMs));
  const ReceivedPacket eof = ofType(link.recorder.log().snapshot(), kEof)[0];
  // Two frames and one block were sent, so one past the highest sequence is 2.
  EXPECT_EQ(eof.sequence, 2u);
  EXPECT_EQ(eof.ptsNs, 2 * kFrameNs + 33);  // the second frame at 41,666,700 plus its duration

  // The next sample opens the new connection at once, timed from the given origin.
  ASSERT_TRUE(link.publisher->publishAudio(samples(480), 480, nextOrigin + 100));
  ASSERT_TRUE(link.publisher->publishVideo(picture(3), nextOrigin + 200, nullptr));
  // The second connection is complete with its three opening packets, one block and one frame.
  ASSERT_TRUE(link.recorder.log().waitFor(
      [](const auto& p) { return ofConnection(p, 2).size() == 5; }, kWaitMs));
  const std::vector<ReceivedPacket> second = ofConnection(link.recorder.log().snapshot(), 2);
  EXPECT_EQ(types(second),
            (std::vector<std::uint16_t>{kHello, kVideoFormat, kAudioFormat, kAudio, kVideo}));
  EXPECT_EQ(second[3].sequence, 0u);
  // 100 units after the new origin are 10,000 ns. The old connection ended at about 83 ms, so this
  // pts also shows that the stream's end starts again at 0 with each connection.
  EXPECT_EQ(second[3].ptsNs, 10'000u);
  EXPECT_EQ(second[4].sequence, 0u);
  EXPECT_EQ(second[4].ptsNs, 20'000u);
  status = link.status();
  // transportGeneration numbers the connections from 1, and reconnectCount counts those after the
  // first. A requested reset raises both without being a disconnect, and no sample is lost over
  // it.
  EXPECT_EQ(status.transportGeneration, 2u);
  EXPECT_EQ(status.reconnectCount, 1u);
  EXPECT_EQ(status.disconnectCount, 0u);
  EXPECT_EQ(status.droppedAudioFramesDisconnected + status.droppedVideoFramesDisconnected, 0u);
  EXPECT_FALSE(status.eofSent);
}

TEST(CorePublisherReconnect, StopRightAfterAResetSendsNoEof) {
  Link link;
  link.start();
  ASSERT_TRUE(link.publisher->publishAudio(samples(480), 480, kOrigin));
  link.publisher->resetSourceGeneration(kOrigin + 1000);
  // The reset has closed the connection and no sample has opened another. The stop has nothing to
  // send an eof on and does not connect just for that.
  link.publisher->stopPublisher();
  const PublisherStatus status = link.status();
  EXPECT_FALSE(status.eofSent);
  EXPECT_EQ(status.transportGeneration, 1u);  // the stop opened no connection to send one on
  EXPECT_EQ(status.sourceGenerationResets, 1u);
  ASSERT_TRUE(link.recorder.log().waitForCount(kEof, 1, kWaitMs));
  EXPECT_EQ(countType(link.recorder.log().snapshot(), kEof), 1u);  // the reset's
}

TEST(CorePublisherReconnect, ALostConnectionDropsSamplesForAWhileThenReconnects) {
  Link link;
  link.start();
  ASSERT_TRUE(link.publisher->publishAudio(samples(480), 480, kOrigin));
  ASSERT_TRUE(link.recorder.log().waitForCount(kAudio, 1, kWaitMs));
  link.recorder.dropConnection();

  // The loss shows on a send once the peer's close has arrived; until then blocks still go out.
  // Blocks go out about every millisecond, as a source much faster than real time would send them.
  std::uint64_t offered = 480;
  // These two times enclose the last publish call of the loop below, which is the one whose send
  // failed. The exact moment of the failure lies somewhere between them.
  std::int64_t failingCallBegin = 0;
  std::int64_t failingCallEnd = 0;
  std::int64_t timestamp = kOrigin;
  const std::int64_t giveUp = nowNs() + kWaitMs * 1'000'000;
  while (link.status().disconnectCount == 0 && nowNs() < giveUp) {
    kestova::platform::sleepForMs(1);
    failingCallBegin = nowNs();
    timestamp += 100'000;
    // The result is true even for the block whose send fails. A lost connection can be recovered
    // from, so the sample is accepted and shows up only in the drop counter.
    ASSERT_TRUE(link.publisher->publishAudio(samples(480), 480, timestamp));
    failingCallEnd = nowNs();
    offered += 480;
  }
  ASSERT_EQ(link.status().disconnectCount, 1u);

  // Within 100 ms of the failure a sample is dropped and counted, and no connection is tried.
  timestamp += 100'000;
  const bool dropped = link.publisher->publishAudio(samples(480), 480, timestamp);
  offered += 480;
  // Measured from the beginning of the failing call, so it overstates the time since the failure.
  // If it is below 100 ms the retry cannot have been due yet; on a slow machine the checks below
  // are skipped.
  const bool withinBackoff = nowNs() - failingCallBegin < 100'000'000;
  EXPECT_TRUE(dropped);
  PublisherStatus status = link.status();
  if (withinBackoff) {
    EXPECT_FALSE(status.connected);
    EXPECT_EQ(status.transportGeneration, 1u);
    // At least two blocks are lost by now: the one whose send failed and the one just offered
    // during the pause.
    EXPECT_GE(status.droppedAudioFramesDisconnected, 2u * 480u);
  }

  // Later, the next sample reconnects and both streams start again at 0.
  // The failing send ended before failingCallEnd, so its 100 ms have passed after this.
  kestova::platform::sleepUntilNs(failingCallEnd + 150'000'000);
  timestamp += 100'000;
  ASSERT_TRUE(link.publisher->publishAudio(samples(480), 480, timestamp));
  ASSERT_TRUE(link.publisher->publishVideo(picture(4), timestamp, nullptr));
  offered += 480;
  ASSERT_TRUE(link.recorder.log().waitFor(
      [](const auto& p) { return ofConnection(p, 2).size() == 5; }, kWaitMs));
  const std::vector<ReceivedPacket> second = ofConnection(link.recorder.log().snapshot(), 2);
  EXPECT_EQ(types(second),
            (std::vector<std::uint16_t>{kHello, kVideoFormat, kAudioFormat, kAudio, kVideo}));
  EXPECT_EQ(second[3].sequence, 0u);
  EXPECT_EQ(second[3].ptsNs, 0u);  // the reconnecting sample is the new origin
  EXPECT_EQ(second[4].sequence, 0u);
  // Unlike a reset, a loss counts as a disconnect and not as a change of source. No origin was
  // given for the new connection, so the reconnecting sample supplies it.
  status = link.status();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.transportGeneration, 2u);
  EXPECT_EQ(status.reconnectCount, 1u);
  EXPECT_EQ(status.disconnectCount, 1u);
  EXPECT_EQ(status.sourceGenerationResets, 0u);
  // Every block is either delivered or counted as dropped.
  EXPECT_EQ(status.audioFrames + status.droppedAudioFramesDisconnected, offered);
  EXPECT_GE(status.droppedAudioFramesDisconnected, 480u);
}

TEST(CorePublisherReconnect, APeerThatStopsReadingIsDetectedWithoutHanging) {
  // The loopback buffers absorb a few megabytes; after that a send call that moves nothing for
  // 1.5 s ends the connection. Signals arriving all the while (a terminal's Ctrl+C lands on any
  // thread) neither fail a send early nor restart its 1.5 s.
  for (const bool signalStorm : {false, true}) {
    SCOPED_TRACE(signalStorm ? "with a signal every 10 ms" : "without signals");
    std::atomic<bool> stopSignals{false};
    std::thread signaller;
    std::unique_ptr<Link> link;
    {
      // Only this thread takes the stop signals: every other thread is started with them blocked.
      kestova::platform::StopSignalBlock block;
      // The link is created while the signals are blocked, because a new thread inherits the
      // signal mask of the thread that starts it. A thread the recorder starts here leaves the
      // signals to this one.
      link = std::make_unique<Link>(PacketRecorder::Mode::neverRead);
      if (signalStorm) {
        ASSERT_TRUE(kestova::platform::installStopSignalHandlers());
        // Clears a stop left over from earlier, so the check after the loop proves that signals
        // arrived during this run.
        kestova::platform::resetStopSignal();
        // Also started inside the block, so the interrupts it sends to the process are not
        // delivered to itself but to the thread that publishes.
        signaller = std::thread([&] {
          while (!stopSignals.load()) {
            kestova::platform::signalProcess(kestova::platform::currentProcessId(),
                                             kestova::platform::Process::Signal::interrupt);
            kestova::platform::sleepForMs(10);
          }
        });
      }
    }
    // The start comes after the block has ended, so from here on this thread takes the signals,
    // and it is the one that makes the send calls.
    link->start();
    std::uint64_t offered = 0;
    std::int64_t lastCallNs = 0;
    const std::int64_t begin = nowNs();
    const std::int64_t giveUp = begin + 30'000'000'000;
    while (link->status().disconnectCount == 0 && nowNs() < giveUp) {
      const std::int64_t callBegin = nowNs();
      ASSERT_TRUE(link->publisher->publishVideo(
          picture(9), kOrigin + static_cast<std::int64_t>(offered) * 416'667, nullptr));
      // Overwritten on each pass. After the loop it holds the length of the call that ended the
      // connection, which is the one that waited without progress.
      lastCallNs = nowNs() - callBegin;
      ++offered;
    }
    const std::int64_t elapsed = nowNs() - begin;
    stopSignals = true;
    if (signaller.joinable()) {
      signaller.join();
      EXPECT_TRUE(kestova::platform::stopSignalled());
      // The stop flag is shared by the whole process. Left set, it would look like a stop request
      // to whatever runs next.
      kestova::platform::resetStopSignal();
    }
    const PublisherStatus status = link->status();
    ASSERT_EQ(status.disconnectCount, 1u);
    // With a signal every 10 ms, a send that started its 1.5 s anew after each interruption would
    // never give up. This bound catches that, and the next one catches a send that fails at the
    // first interruption.
    EXPECT_LT(elapsed, 20'000'000'000) << "a stalled peer held the publisher too long";
    EXPECT_GE(lastCallNs, 1'400'000'000) << "the send gave up before its 1.5 s without progress";
    EXPECT_FALSE(status.connected);
    EXPECT_FALSE(status.transportFailed);
    EXPECT_EQ(status.videoFrames + status.droppedVideoFramesDisconnected, offered);
    // The loop ends with the first disconnect, so only the frame whose send stalled is lost.
    // Frames that went into the buffers earlier count as sent, though the peer never read them.
    EXPECT_EQ(status.droppedVideoFramesDisconnected, 1u);
  }
}

TEST(CorePublisherShared, EveryConnectionAnnouncesTheSharedFormatAndOneSessionId) {
  Link link;
  link.startShared();
  // Closes the first connection, so the block below opens a second one without the shared producer
  // being started again. Its opening has four packets here, five with the block.
  link.publisher->resetSourceGeneration(kOrigin + 10'000);
  ASSERT_TRUE(link.publisher->publishAudio(samples(480), 480, kOrigin + 20'000));
  ASSERT_TRUE(link.recorder.log().waitFor(
      [](const auto& p) { return ofConnection(p, 2).size() == 5; }, kWaitMs));
  const std::vector<ReceivedPacket> packets = link.recorder.log().snapshot();
  const PublisherStatus status = link.status();
  ASSERT_NE(status.programShared.sessionId, 0u);
  const std::string hello =
      "role=talovin2-input-adapter\nsharedSessionId=" +
      std::to_string(status.programShared.sessionId) + "\n";
  for (const int connection : {1, 2}) {
    SCOPED_TRACE(connection);
    const std::vector<ReceivedPacket> opening = ofConnection(packets, connection);
    // An ASSERT, because the next statement takes the first four elements by iterator and would
    // run past the end of a shorter list.
    ASSERT_GE(opening.size(), 4u);
    EXPECT_EQ(types({opening.begin(), opening.begin() + 4}),
              (std::vector<std::uint16_t>{kHello, kSharedFormat, kVideoFormat, kAudioFormat}));
    EXPECT_EQ(opening[0].text, hello);
    EXPECT_EQ(opening[1].stream, 1u);
    EXPECT_EQ(opening[1].text, kVideoFormatText);
    EXPECT_EQ(opening[2].text, kVideoFormatText);
  }
  EXPECT_TRUE(status.programShared.enabled);
  EXPECT_EQ(status.programShared.endpoint, "program-thru-endpoint");
  EXPECT_EQ(status.programShared.consumerProcessId, 4242u);
}

TEST(CorePublisherShared, SubmitResultsDecideThePacketType) {
  struct Case {
    SharedSubmitResult result;
    std::string producerError;
    bool required;
    bool delivered;        // publishVideo's result
    std::uint16_t type;    // of the frame that reaches the runtime; 0: none does
    std::string sharedError;
  };
  const std::string rejected = "Program shared producer rejected a frame";
  // A missing session or no free slot is ordinary: the frame goes plain even when sharing is
  // required. Only an error is affected by required: the frame goes plain without it, and the
  // publisher fails for good with it. An error without a text of its own gets the default one.
  const std::vector<Case> cases = {
      {SharedSubmitResult::sent, "", false, true, kSharedVideo, ""},
      {SharedSubmitResult::sent, "", true, true, kSharedVideo, ""},
      {SharedSubmitResult::noSession, "", true, true, kVideo, ""},
      {SharedSubmitResult::noFreeSlot, "", true, true, kVideo, ""},
      {SharedSubmitResult::error, "", false, true, kVideo, rejected},
      {SharedSubmitResult::error, "texture from another device", false, true, kVideo,
       "texture from another device"},
      {SharedSubmitResult::error, "", true, false, 0, rejected},
      {SharedSubmitResult::error, "texture from another device", true, false, 0,
       "texture from another device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "result " << static_cast<int>(c.result) << " required "
                                    << c.required << " text '" << c.producerError << "'");
    Link link;
    // Set before the start, so the result is in place by the time the one frame is submitted.
    link.producer->submitResult = c.result;
    link.producer->submitError = c.producerError;
    link.startShared(c.required);
    ASSERT_TRUE(link.publisher->publishAudio(samples(480), 480, kOrigin));
    // 4000 units after the origin are 400,000 ns. Both the metadata handed to the producer and the
    // packet on the wire must carry this pts.
    EXPECT_EQ(link.publisher->publishVideo(picture(5), kOrigin + 4000, link.gpu.texture()),
              c.delivered);
    link.publisher->stopPublisher();
    const PublisherStatus status = link.status();
    EXPECT_EQ(status.programShared.error, c.sharedError);
    EXPECT_EQ(status.transportFailed, !c.delivered);
    EXPECT_EQ(status.eofSent, c.delivered);
    if (!c.delivered) {
      EXPECT_EQ(status.error, c.sharedError);
    }
    {
      // The producer's state is read under its mutex. The braces release it again before the wait
      // for the recorder below.
      std::lock_guard lock(link.producer->mutex);
      // The frame was offered to the producer exactly once in every case, also where it then went
      // plain or failed the publisher.
      ASSERT_EQ(link.producer->submitted.size(), 1u);
      const poc::SharedFrameMetadata& m = link.producer->submitted[0];
      EXPECT_EQ(m.sharedSessionId, status.programShared.sessionId);
      EXPECT_EQ(m.sequence, 0u);
      EXPECT_EQ(m.ptsNs, 400'000u);
      EXPECT_EQ(m.durationNs, kFrameNs);
      EXPECT_EQ(m.flags, 0u);
      EXPECT_EQ(link.producer->textures[0], link.gpu.texture());
      EXPECT_EQ(link.producer->subresources[0], 0u);
    }
    // Wait for the end of the stream (the eof, or the audio block before a failure closed it).
    ASSERT_TRUE(link.recorder.log().waitForCount(c.delivered ? kEof : kAudio, 1, kWaitMs));
    const std::vector<ReceivedPacket> packets = link.recorder.log().snapshot();
    const auto frame = std::find_if(packets.begin(), packets.end(), [](const ReceivedPacket& p) {
      return p.type == kVideo || p.type == kSharedVideo;
    });
    if (c.type == 0) {
      EXPECT_EQ(frame, packets.end());
      EXPECT_FALSE(link.publisher->publishAudio(samples(480), 480, kOrigin));
    } else {
      ASSERT_NE(frame, packets.end());
      EXPECT_EQ(frame->type, c.type);
      EXPECT_EQ(frame->stream, 1u);
      // A packet with a shared reference still carries the whole picture, so its payload is as
      // large as that of a plain video packet.
      EXPECT_EQ(frame->payloadBytes, poc::kPublishedFrameBytes);
      EXPECT_EQ(frame->ptsNs, 400'000u);
    }
  }
}

TEST(CorePublisherShared, AFrameWithoutTextureGoesPlainOrFailsWhenRequired) {
  for (const bool required : {false, true}) {
    SCOPED_TRACE(required);
    Link link;
    link.startShared(required);
    // Without a texture there is nothing to submit. The reason is recorded in the shared status
    // either way; the frame then goes plain, or fails the publisher when sharing is required.
    EXPECT_EQ(link.publisher->publishVideo(picture(6), kOrigin, nullptr), !required);
    const PublisherStatus status = link.status();
    EXPECT_EQ(status.programShared.error, "Program shared producer or NV12 texture is unavailable");
    EXPECT_EQ(status.transportFailed, required);
    EXPECT_EQ(status.videoFrames, required ? 0u : 1u);
    std::lock_guard lock(link.producer->mutex);
    EXPECT_TRUE(link.producer->submitted.empty());
  }
}

TEST(CorePublisherShared, StartsTheProducerWithTheLinkConfigurationAndMirrorsIt) {
  Link link;
  // Four different values, so that two counters swapped on the way into the status cannot go
  // unnoticed.
  link.producer->counters.framesPublished = 7;
  link.producer->counters.droppedDisconnected = 3;
  link.producer->counters.droppedNoFreeSlot = 2;
  link.producer->counters.rejectedFrames = 1;
  link.startShared();
  // A second call finds the pool ready without a new producer.
  EXPECT_TRUE(link.publisher->startProgramShared(link.gpu.device(), link.gpu.context()));
  {
    std::lock_guard lock(link.producer->mutex);
    EXPECT_EQ(link.producer->created, 1);
    EXPECT_EQ(link.producer->starts, 1);
    EXPECT_EQ(link.producer->device, link.gpu.device());
    EXPECT_EQ(link.producer->context, link.gpu.context());
    const poc::ProgramSharedProducerConfig& config = link.producer->config;
    EXPECT_EQ(config.endpoint, "program-thru-endpoint");
    EXPECT_EQ(config.consumerPid, 4242u);
    EXPECT_EQ(config.width, 1920u);
    EXPECT_EQ(config.height, 1080u);
    EXPECT_EQ(config.frameRateNumerator, 24u);
    EXPECT_EQ(config.frameRateDenominator, 1u);
    EXPECT_EQ(config.colorMatrix, 1u);
    EXPECT_EQ(config.nominalRange, 1u);
    EXPECT_EQ(config.reconnectIntervalMs, 100u);
    EXPECT_EQ(config.lockDevice, nullptr);
    EXPECT_EQ(config.unlockDevice, nullptr);
  }
  PublisherStatus status = link.status();
  EXPECT_TRUE(status.programShared.started);
  EXPECT_TRUE(status.programShared.connected);
  EXPECT_TRUE(status.programShared.poolReady);
  EXPECT_EQ(status.programShared.framesPublished, 7u);
  EXPECT_EQ(status.programShared.droppedDisconnected, 3u);
  EXPECT_EQ(status.programShared.droppedNoFreeSlot, 2u);
  EXPECT_EQ(status.programShared.rejectedFrames, 1u);
  // The producer's error text replaces the mirror's; the flags, once seen, stay.
  {
    std::lock_guard lock(link.producer->mutex);
    link.producer->statusError = "consumer went away";
    // The status already reported the pool as ready and the consumer as connected. Both must stay
    // true after this change, because the flags record what was reached once and not the present
    // state.
    link.producer->poolReady = false;
  }
  // The stop reads the producer's status one last time, which is how the new error text gets into
  // the snapshot. The mutex has been released before this call.
  link.publisher->stopPublisher();
  status = link.status();
  EXPECT_EQ(status.programShared.error, "consumer went away");
  EXPECT_TRUE(status.programShared.poolReady);
  EXPECT_TRUE(status.programShared.connected);
  std::lock_guard lock(link.producer->mutex);
  EXPECT_EQ(link.producer->stops, 1);
}

TEST(CorePublisherShared, StartRefusalsAndFailures) {
  // Shared path off: nothing to start, whatever the arguments.
  {
    Link link;
    link.start();
    // With the shared path off this reports success, so a caller can make the call without looking
    // at the options first.
    EXPECT_TRUE(link.publisher->startProgramShared(nullptr, nullptr));
    EXPECT_EQ(link.producer->created, 0);
  }
  // Missing device or context.
  {
    Link link;
    link.start({"program-thru-endpoint", 4242, false});
    // A missing pointer is refused before any producer is created. It does not fail the transport,
    // so the plain stream can go on.
    EXPECT_FALSE(link.publisher->startProgramShared(nullptr, link.gpu.context()));
    EXPECT_FALSE(link.publisher->startProgramShared(link.gpu.device(), nullptr));
    EXPECT_EQ(link.producer->created, 0);
    EXPECT_FALSE(link.status().transportFailed);
  }
  struct Case {
    std::string producerError;
    bool required;
    std::string message;
  };
  for (const Case& c : {Case{"", false, "Program shared producer start failed"},
                        Case{"D3D11 adapter does not support shared NV12 textures", false,
                             "D3D11 adapter does not support shared NV12 textures"},
                        Case{"", true, "Program shared producer start failed"}}) {
    SCOPED_TRACE(c.message + (c.required ? " (required)" : ""));
    Link link;
    // Set before the start, so the producer is created but refuses to run. Its own text is
    // reported if it has one, otherwise the default message.
    link.producer->startSucceeds = false;
    link.producer->startError = c.producerError;
    link.start({"program-thru-endpoint", 4242, c.required});
    EXPECT_FALSE(link.publisher->startProgramShared(link.gpu.device(), link.gpu.context()));
    const PublisherStatus status = link.status();
    EXPECT_EQ(status.programShared.error, c.message);
    EXPECT_FALSE(status.programShared.started);
    // Only a required shared path turns the failed start into a failure of the publisher, and only
    // then does the text also appear as the publisher's own error.
    EXPECT_EQ(status.transportFailed, c.required);
    EXPECT_EQ(status.error, c.required ? c.message : "");
  }
}

TEST(CorePublisherShared, TheProducerOfThisBuildSharesWithAPresenter) {
  PacketRecorder recorder;
  poc::testing::TestPresenter presenter(poc::testing::TestPresenterOptions{});
  ASSERT_TRUE(presenter.listening());
  // No factory is passed, so this uses the producer built into the program instead of the fake
  // one.
  auto publisher = poc::createCorePublisher();
  // The presenter runs inside this process, so the consumer PID given to the publisher is the
  // test's own.
  publisher->startPublisher(
      recorder.endpoint(), 24, 1, kOrigin,
      {std::to_string(presenter.port()),
       static_cast<std::uint32_t>(kestova::platform::currentProcessId()), false});
  auto device = kestova::platform::GpuDevice::create();
  ASSERT_TRUE(publisher->startProgramShared(device.get(), &device->immediateContext()));
  const PublisherStatus status = publisher->snapshotPublisherStatus();
  EXPECT_TRUE(status.programShared.started);
  EXPECT_TRUE(status.programShared.poolReady);
  EXPECT_EQ(status.programShared.error, "");
  EXPECT_EQ(presenter.pools().size(), 1u);
  // The device is declared after the publisher and so is destroyed before it. Stopping here ends
  // the producer while its device still exists.
  publisher->stopPublisher();
}

TEST(CorePublisherShared, APoolThatNeverBecomesReadyTimesOut) {
  Link link;
  // Set before the start: the producer starts normally but never reports its pool as ready, so the
  // call has to wait out its limit.
  link.producer->poolReady = false;
  link.start({"program-thru-endpoint", 4242, false});
  const std::int64_t begin = nowNs();
  EXPECT_FALSE(link.publisher->startProgramShared(link.gpu.device(), link.gpu.context()));
  // The wait lasts about 5 s; the bound leaves 100 ms of slack. Returning sooner would mean the
  // pool was not given its full time.
  EXPECT_GE(nowNs() - begin, 4'900'000'000);
  PublisherStatus status = link.status();
  EXPECT_EQ(status.programShared.error, "Program shared producer pool readiness timed out");
  // The producer did start; only the pool is missing. As sharing is not required here, the timeout
  // leaves the transport intact.
  EXPECT_TRUE(status.programShared.started);
  EXPECT_FALSE(status.programShared.poolReady);
  EXPECT_FALSE(status.transportFailed);
  // The publisher itself keeps working (the process flow decides to end the start).
  EXPECT_TRUE(link.publisher->publishAudio(samples(480), 480, kOrigin));
}
