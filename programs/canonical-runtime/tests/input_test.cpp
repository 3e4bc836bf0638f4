// The input side in-process: format checks, input records, canonical staging, the latest-frame
// path and a session fed packet by packet.

#include <gtest/gtest.h>

#include "kestova/canonical/canonical_staging.hpp"
#include "kestova/canonical/input_checks.hpp"
#include "kestova/canonical/input_session.hpp"
#include "kestova/canonical/low_latency.hpp"
#include "kestova/canonical/transitions.hpp"
#include "runtime_fixture.hpp"

using namespace kestova::canonical;
using namespace kestova::canonical::testing;
namespace media = kestova::media;

namespace {

// Only the type and the payload are set and the rest of the header keeps its defaults, so these
// packets suit the validators called directly, which are given text and an expected type.
MediaPacket textPacket(MediaPacketType type, const std::string& text) {
  MediaPacket packet;
  packet.header.type = type;
  packet.payload.assign(text.begin(), text.end());
  return packet;
}

// Builds the key=value lines of a video format payload, one key to a line. The rate is split at
// its slash: "24/1" gives numerator 24 and denominator 1, while "24" gives the numerator line
// alone. That is how a row leaves the denominator out altogether instead of sending an empty one.
std::string videoFormatText(const std::string& width, const std::string& height,
                            const std::string& stride, const std::string& rate,
                            const std::string& pixelFormat = "NV12") {
  std::string text = "width=" + width + "\nheight=" + height + "\npixelFormat=" + pixelFormat +
                     "\nstrideBytes=" + stride + "\n";
  // Without a slash, find returns npos and substr(0, npos) keeps the whole text as the numerator.
  const std::size_t slash = rate.find('/');
  text += "frameRateNumerator=" + rate.substr(0, slash) + "\n";
  if (slash != std::string::npos) {
    text += "frameRateDenominator=" + rate.substr(slash + 1) + "\n";
  }
  return text;
}

// The default payload is a whole canonical picture. Tests that only look at counters or queue
// depth pass 8 or 16 bytes to stay cheap, and tests that must recognise a picture later give each
// one its own fill byte. The default duration is one frame at 24 per second, rounded up to the
// nanosecond.
MediaPacket frame(MediaPacketType type, std::uint64_t sequence, std::uint64_t pts,
                  std::size_t bytes = kCanonicalPictureBytes, std::uint8_t fill = 0x55,
                  std::uint64_t duration = 41'666'667) {
  return media::makeMediaPacket(type, MediaStream::video, sequence, pts, duration,
                                std::vector<std::uint8_t>(bytes, fill));
}

// The default block is 10 ms of 48 kHz stereo S16LE: 480 frames * 2 channels * 2 bytes = 1920
// bytes. The size and the duration are separate arguments, so a test that changes one has to
// change the other itself if they are to agree.
MediaPacket audio(std::uint64_t sequence, std::uint64_t pts, std::size_t bytes = 1920,
                  std::uint64_t duration = 10'000'000) {
  return media::makeMediaPacket(MediaPacketType::audioBlock, MediaStream::audio, sequence, pts,
                                duration, std::vector<std::uint8_t>(bytes, 1));
}

// A runtime with staging bound to input generation 1.
std::unique_ptr<CanonicalRuntime> boundRuntime(CapturedLog& log) {
  // Activation with an empty batch binds staging without putting anything into it, so the tests
  // can count what they push from zero. The check is an EXPECT because the ASSERT macros return
  // without a value and cannot be used in a function that returns one.
  auto runtime = makeRuntime({"--live-endpoint", "1"}, log);
  std::deque<SharedMediaPacket> empty;
  ActivationFigures figures;
  EXPECT_TRUE(activateCanonicalOutputs(*runtime, 1, empty, figures));
  return runtime;
}

}  // namespace

// Each refused row breaks one rule where it can, so a failure points at that rule: size above
// zero, even and within the maximum, stride equal to the width, both rate keys present, a rate
// above 0 and at most 60, and the exact spelling of the pixel format. Strict mode also wants the
// maximum size itself, so 1280x720 at 24/1 is refused there. The large rate is just under 60:
// 71582789 * 60 = 4294967340, which exceeds the numerator by 45, but modulo 2^32 the product would
// be 44.
TEST(InputChecks, VideoFormats) {
  struct Row {
    std::string text;
    MediaPacketType type;
    std::uint32_t maxWidth, maxHeight;
    bool strict;
    bool accepted;
  };
  const auto v = MediaPacketType::videoFormat;
  const Row rows[] = {
      {videoFormatText("1920", "1080", "1920", "24/1"), v, 1920, 1080, true, true},
      {videoFormatText("1280", "720", "1280", "60/1"), v, 1920, 1080, false, true},
      {videoFormatText("1280", "720", "1280", "61/1"), v, 1920, 1080, false, false},
      {videoFormatText("1280", "720", "1280", "24/1"), v, 1920, 1080, true, false},
      {videoFormatText("0", "720", "0", "24/1"), v, 1920, 1080, false, false},
      {videoFormatText("1279", "720", "1279", "24/1"), v, 1920, 1080, false, false},
      {videoFormatText("1920", "1079", "1920", "24/1"), v, 1920, 1080, false, false},
      {videoFormatText("1280", "720", "1281", "24/1"), v, 1920, 1080, false, false},
      {videoFormatText("1280", "720", "1280", "24"), v, 1920, 1080, false, false},
      {videoFormatText("1280", "720", "1280", "0/1"), v, 1920, 1080, false, false},
      {videoFormatText("1280", "720", "1280", "24/1", "nv12"), v, 1920, 1080, false, false},
      {videoFormatText("1922", "1080", "1922", "24/1"), v, 1920, 1080, false, false},
      // A 32-bit product of denominator and 60 would wrap and refuse this rate.
      {videoFormatText("1280", "720", "1280", "4294967295/71582789"), v, 1920, 1080, false, true},
      {videoFormatText("3840", "2160", "3840", "24/1"), MediaPacketType::programSharedVideoFormat,
       3840, 2160, false, true},
      // The header type must be the expected one.
      {videoFormatText("1920", "1080", "1920", "24/1"), MediaPacketType::audioFormat, 1920, 1080,
       false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    VideoDescriptorRecord record;
    // The audioFormat row is sent with a videoFormat header and valid text, so the mismatch
    // between the header and the expected type is the one thing that can refuse it.
    const MediaPacket packet =
        textPacket(row.type == MediaPacketType::audioFormat ? v : row.type, row.text);
    EXPECT_EQ(validateVideoFormat(packet, 7, row.type, row.maxWidth, row.maxHeight, row.strict,
                                  record),
              row.accepted);
    // The record is looked at for accepted formats alone; what a refused one leaves in it is not
    // pinned down here.
    if (row.accepted) {
      EXPECT_EQ(record.inputGeneration, 7u);
      // The label follows the expected packet type, not the picture size.
      EXPECT_EQ(record.profileLabel,
                row.type == MediaPacketType::programSharedVideoFormat ? "program-thru"
                                                                      : "canonical-input");
    }
  }
}

// The frames per block may run from 1 to 2147483647, the largest signed 32-bit value, while rate,
// channel count and sample format have one accepted spelling each. A shared session id is a
// decimal number from 1 to 2^64 - 1: the row ending in 616 is exactly 2^64 and must be refused,
// not wrapped to 0. Signs, spaces and trailing letters are refused as well.
TEST(InputChecks, AudioFormatsAndSharedSessionIds) {
  const auto text = [](const std::string& rate, const std::string& channels,
                       const std::string& format, const std::string& frames) {
    return "sampleRate=" + rate + "\nchannels=" + channels + "\nsampleFormat=" + format +
           "\nframesPerBlock=" + frames + "\n";
  };
  const std::pair<std::string, bool> audioRows[] = {
      {text("48000", "2", "S16LE", "480"), true},
      {text("48000", "2", "S16LE", "1"), true},
      {text("48000", "2", "S16LE", "2147483647"), true},
      {text("48000", "2", "S16LE", "2147483648"), false},
      {text("48000", "2", "S16LE", "0"), false},
      {text("44100", "2", "S16LE", "480"), false},
      {text("48000", "1", "S16LE", "480"), false},
      {text("48000", "2", "s16le", "480"), false},
  };
  for (const auto& [payload, accepted] : audioRows) {
    std::uint32_t frames = 0;
    EXPECT_EQ(validateAudioFormat(textPacket(MediaPacketType::audioFormat, payload), frames),
              accepted)
        << payload;
  }
  const std::pair<std::string, bool> idRows[] = {
      {"1", true},   {"18446744073709551615", true}, {"42", true},
      {"", false},   {"0", false},  {"00", false},   {"18446744073709551616", false},
      {"123456789012345678901", false}, {"+1", false}, {" 1", false}, {"1a", false},
  };
  for (const auto& [id, valid] : idRows) {
    EXPECT_EQ(isValidSharedSessionId(id), valid) << id;
  }
}

// Each packet is compared with the one before it in its own stream, and each step here lands in at
// most one counter: an equal pts is a duplicate, a smaller one is non-monotonic, and a larger one
// is unexpected when the step is too far from the duration. In the steady row the last step is
// 83,333,333 - 41,666,666 = 41,666,667 ns, 1 ns over the duration, which is tolerated. In the next
// row the step is about 8.3 ms too long and counts.
TEST(InputRecords, PtsDiagnosticsPerStream) {
  struct Step {
    std::uint64_t pts, duration;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t nonMonotonic, duplicate, unexpected;
  };
  const Row rows[] = {
      {"steady 24/1", {{0, 41'666'666}, {41'666'666, 41'666'666}, {83'333'333, 41'666'666}}, 0, 0, 0},
      {"a 50 ms step after a 41.7 ms frame", {{0, 41'666'666}, {50'000'000, 41'666'666}}, 0, 0, 1},
      {"the same pts again", {{0, 41'666'666}, {0, 41'666'666}}, 0, 1, 0},
      {"a smaller pts", {{41'666'666, 41'666'666}, {0, 41'666'666}}, 1, 0, 0},
      // The lower bound is clamped at 0, so sub-millisecond packets are no unexpected intervals.
      {"0.5 ms steps", {{0, 500'000}, {500'000, 500'000}, {1'000'000, 500'000}}, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CapturedLog log;
    auto runtime = makeRuntime({"--live-endpoint", "1"}, log);
    // Two things are needed before packets are counted: an open record for the generation, and
    // that generation being the active one. The end of this test leaves out the second.
    openInputGeneration(*runtime, 1);
    runtime->activeInputGeneration = 1;
    std::uint64_t sequence = 0;
    for (const Step& step : row.steps) {
      // Video and audio get the same pts and duration, so both streams must reach the same counts.
      // This also shows that each stream keeps its own previous pts: with a shared one, the audio
      // packet would look like a duplicate of the picture just recorded. The sequence advances
      // after the audio packet, so a pair shares one number.
      ASSERT_TRUE(recordInputPacket(*runtime, 1, frame(MediaPacketType::videoFrame, sequence, step.pts, 8, 0, step.duration).header));
      ASSERT_TRUE(recordInputPacket(*runtime, 1, audio(sequence++, step.pts, 4, step.duration).header));
    }
    std::lock_guard lock(runtime->mutex);
    const InputGenerationRecord& record = runtime->inputGenerations.back();
    EXPECT_EQ(record.videoNonMonotonicCount, row.nonMonotonic);
    EXPECT_EQ(record.videoDuplicateCount, row.duplicate);
    EXPECT_EQ(record.videoUnexpectedIntervalCount, row.unexpected);
    EXPECT_EQ(record.audioNonMonotonicCount, row.nonMonotonic);
    EXPECT_EQ(record.audioDuplicateCount, row.duplicate);
    EXPECT_EQ(record.audioUnexpectedIntervalCount, row.unexpected);
    EXPECT_EQ(runtime->input.receivedVideoFrames, row.steps.size());
    EXPECT_EQ(runtime->input.receivedAudioBlocks, row.steps.size());
    // The first video pts is the first one received, not the smallest: in the row with a smaller
    // pts it stays 41,666,666 although 0 follows.
    EXPECT_EQ(record.firstVideo.ptsNs, row.steps.front().pts);
  }
  // A replaced generation gets no statistics.
  CapturedLog log;
  auto runtime = makeRuntime({"--live-endpoint", "1"}, log);
  openInputGeneration(*runtime, 1);
  // Generation 1 still has its record, but generation 2 is now the active one. The packet must be
  // refused and counted as a stale drop without touching the received totals.
  runtime->activeInputGeneration = 2;
  EXPECT_FALSE(recordInputPacket(*runtime, 1, audio(0, 0).header));
  std::lock_guard lock(runtime->mutex);
  EXPECT_EQ(runtime->input.staleDrops, 1u);
  EXPECT_EQ(runtime->input.receivedAudioBlocks, 0u);
}

// The state passed in is translated for the public input state: "lost" becomes "no_input" and
// "failed" becomes "input_error". Two of the rows are "lost", and there the end-of-file flag
// decides whether the ending counts as an EOF or as a disconnect. The generation's own record must
// carry the same final state and reason as the live input state.
TEST(InputRecords, EndingsCountByKindAndTheHistoryIsBounded) {
  struct Row {
    std::string state, reason;
    bool eof;
    std::string inputState;
    std::uint64_t eofCount, failedCount, disconnectCount;
  };
  const Row rows[] = {
      {"lost", "input_eof", true, "no_input", 1, 0, 0},
      {"failed", "sequence_regression", false, "input_error", 0, 1, 0},
      {"lost", "input_disconnect", false, "no_input", 0, 0, 1},
  };
  for (const Row& row : rows) {
    CapturedLog log;
    auto runtime = makeRuntime({"--live-endpoint", "1"}, log);
    openInputGeneration(*runtime, 1);
    endInputGeneration(*runtime, 1, row.state, row.reason, false, row.eof);
    std::lock_guard lock(runtime->mutex);
    EXPECT_EQ(runtime->input.state, row.inputState);
    EXPECT_EQ(runtime->input.reason, row.reason);
    EXPECT_FALSE(runtime->input.connected);
    EXPECT_EQ(runtime->input.eofCount, row.eofCount);
    EXPECT_EQ(runtime->input.failedCount, row.failedCount);
    EXPECT_EQ(runtime->input.disconnectCount, row.disconnectCount);
    EXPECT_EQ(runtime->inputGenerations.back().finalState, row.inputState);
    EXPECT_EQ(runtime->inputGenerations.back().finalReason, row.reason);
    EXPECT_NE(runtime->inputGenerations.back().endedAtNs, 0);
    // Nothing was active, so the outputs did not move.
    EXPECT_TRUE(runtime->generations.empty());
  }

  CapturedLog log;
  auto runtime = makeRuntime({"--live-endpoint", "1"}, log);
  // One entry more than the limit is written, with i as the input generation, so the entry for
  // generation 0 has to go and generation 1 becomes the oldest.
  for (std::uint32_t i = 0; i < kInputStateHistoryLimit + 1; ++i) {
    setInputState(*runtime, "negotiating", i, true, "transport_connected", true, false);
  }
  std::lock_guard lock(runtime->mutex);
  ASSERT_EQ(runtime->inputStateHistory.size(), kInputStateHistoryLimit);
  EXPECT_EQ(runtime->inputStateHistory.front().inputGeneration, 1u);
  // The connection counter is not tied to the history: it still includes the connection whose
  // entry was pushed out.
  EXPECT_EQ(runtime->input.connectionCount, kInputStateHistoryLimit + 1);
}

// Both FIFOs make room by dropping from the front, so the newest input survives. Pushes that cause
// a drop still return true; the loss shows in the clock counters alone. False is kept for samples
// that staging refuses to take at all.
TEST(CanonicalStaging, BoundsOfTheVideoAndAudioFifos) {
  CapturedLog log;
  auto runtime = boundRuntime(log);
  for (std::uint64_t i = 0; i < 9; ++i) {
    // The ninth picture finds eight queued and pushes out sequence 0, which leaves sequence 1 at
    // the front and one superseded picture.
    ASSERT_TRUE(pushCanonicalStaging(*runtime, 1, frame(MediaPacketType::videoFrame, i, 0, 16)));
  }
  {
    // Staging fields are read under staging.mutex and the counters under the runtime's mutex. The
    // inner scopes end each lock before the next push, so no push runs while this thread holds
    // either of them.
    std::lock_guard lock(runtime->staging.mutex);
    ASSERT_EQ(runtime->staging.videoFifo.size(), 8u);
    EXPECT_EQ(runtime->staging.videoFifo.front().header.sequence, 1u);
  }
  // 380,000 bytes held; an 8,000-byte block makes room by 4,000 bytes from the front.
  for (int i = 0; i < 95; ++i) {
    ASSERT_TRUE(pushCanonicalStaging(*runtime, 1, audio(i, 0, 4000)));
  }
  // 380,000 + 8,000 = 388,000 bytes, which is 4,000 over the 384,000 limit, so that many of the
  // oldest bytes are discarded. The limit is two seconds of audio at 192,000 bytes per second.
  ASSERT_TRUE(pushCanonicalStaging(*runtime, 1, audio(95, 0, 8000)));
  {
    std::lock_guard lock(runtime->staging.mutex);
    EXPECT_EQ(runtime->staging.audioFifo.size(), 384'000u);
  }
  // A block larger than the FIFO empties it and is discarded itself.
  ASSERT_TRUE(pushCanonicalStaging(*runtime, 1, audio(96, 0, 384'004)));
  {
    std::lock_guard lock(runtime->staging.mutex);
    EXPECT_TRUE(runtime->staging.audioFifo.empty());
  }
  {
    std::lock_guard lock(runtime->mutex);
    EXPECT_EQ(runtime->clock.supersededInputVideoFrames, 1u);
    // The three terms are the room made for the 8,000-byte block, the full FIFO emptied by the
    // oversized block, and that block itself, which is 4 bytes, or one stereo frame, too long to
    // fit.
    EXPECT_EQ(runtime->clock.discardedInputAudioBytes, 4'000u + 384'000u + 384'004u);
  }
  // Another generation's samples and other packet types are refused; staging stays as it is.
  EXPECT_FALSE(pushCanonicalStaging(*runtime, 2, audio(97, 0)));
  EXPECT_FALSE(pushCanonicalStaging(*runtime, 1, media::buildVideoReferencePacket(1, 2, 3)));
  std::lock_guard lock(runtime->staging.mutex);
  EXPECT_TRUE(runtime->staging.audioFifo.empty());
  EXPECT_EQ(runtime->staging.videoFifo.size(), 8u);
}

// The first row fits into staging and mixes in references, which must not count as staged or moved
// pictures: six video-stream packets give four pictures. The second row overfills the video FIFO:
// all ten pictures count as moved, but the depth is 8 and the two that no longer fit count as
// superseded.
TEST(CanonicalStaging, ActivationMovesTheReservoirAndReleaseUnbinds) {
  struct Row {
    int frames, blocks, references;
    std::uint64_t depth, superseded;
  };
  for (const Row& row : {Row{4, 6, 2, 4, 0}, Row{10, 1, 0, 8, 2}}) {
    CapturedLog log;
    auto runtime = makeRuntime({"--live-endpoint", "1"}, log);
    std::deque<SharedMediaPacket> batch;
    for (int i = 0; i < row.frames; ++i) {
      batch.push_back(frame(MediaPacketType::videoFrame, i, 0, 16));
      // References are mixed in between the pictures, so activation has to pick packets by type
      // and cannot rely on their position in the batch.
      if (i < row.references) {
        batch.push_back(media::buildVideoReferencePacket(100 + i, 0, 1));
      }
    }
    for (int i = 0; i < row.blocks; ++i) {
      batch.push_back(audio(i, 0, 1920));
    }
    ActivationFigures figures;
    ASSERT_TRUE(activateCanonicalOutputs(*runtime, 3, batch, figures));
    EXPECT_EQ(figures.stagedVideoFrames, static_cast<std::uint64_t>(row.frames));
    EXPECT_EQ(figures.stagedAudioBlocks, static_cast<std::uint64_t>(row.blocks));
    EXPECT_EQ(figures.canonicalVideoFramesMoved, static_cast<std::uint64_t>(row.frames));
    EXPECT_EQ(figures.canonicalAudioBlocksMoved, static_cast<std::uint64_t>(row.blocks));
    EXPECT_EQ(figures.canonicalAudioBytesMoved, 1920u * row.blocks);
    EXPECT_EQ(figures.videoFifoDepthAtActivation, row.depth);
    EXPECT_EQ(figures.audioBytesAtActivation, 1920u * row.blocks);
    {
      std::lock_guard lock(runtime->mutex);
      EXPECT_EQ(runtime->clock.supersededInputVideoFrames, row.superseded);
    }
    // Releasing another generation leaves staging alone; its own generation (or 0) unbinds it.
    releaseCanonicalStaging(*runtime, 4);
    // Still accepted, because the release named generation 4 while staging is bound to 3.
    EXPECT_TRUE(pushCanonicalStaging(*runtime, 3, audio(99, 0)));
    releaseCanonicalStaging(*runtime, 3);
    EXPECT_FALSE(pushCanonicalStaging(*runtime, 3, audio(100, 0)));
  }
}

// Seeding sends one picture and the audio close to it, not the whole backlog, and later pushes
// continue the numbering that seeding began. Four samples are expected in all: the newest staged
// picture, two audio blocks and the picture pushed afterwards.
TEST(LatestFrame, SeedsTheNewestPictureAndRenumbersFromTheActivation) {
  CapturedLog log;
  auto runtime = makeRuntime({"--disable-live", "--disable-high-quality", "--low-latency-endpoint", "4"}, log);
  ASSERT_TRUE(lowLatencyTransition(*runtime, "active", 1, "input_ready", 2000));
  // Takes away what the transition queued, so that the later drain returns samples alone and index
  // 0 is the seeded picture.
  drain(runtime->routes[kLowLatency]);
  const LatestFrameTarget target{kLowLatency, false};
  std::deque<SharedMediaPacket> staged;
  for (std::uint64_t i = 0; i < 4; ++i) {
    // The pictures have pts 0, 41,666,667, 83,333,334 and 125,000,001 ns and fill bytes 0 to 3, so
    // the first payload byte tells which of them was sent.
    staged.push_back(frame(MediaPacketType::videoFrame, 10 + i, i * 41'666'667, kCanonicalPictureBytes,
                           static_cast<std::uint8_t>(i)));
  }
  // Audio from 100 ms, 40 ms and 0 ms before the newest picture (at 125 ms), and a reference.
  staged.push_back(audio(20, 25'000'001));
  // Blocks 40 ms and 0 ms older than the newest picture are expected on the route; the one 100 ms
  // older is left out, as is the reference.
  staged.push_back(audio(21, 85'000'001));
  staged.push_back(audio(22, 125'000'001));
  staged.push_back(media::buildVideoReferencePacket(30, 125'000'001, 41'666'667));
  seedLatestFrame(*runtime, target, 1, staged);
  // The picture arrives tagged as carrying a shared reference and must leave as a plain videoFrame
  // with its pts unchanged.
  pushLatestFrame(*runtime, target, 1, frame(MediaPacketType::videoFrameWithSharedReference, 15, 170'000'000));
  // A picture the route's 1280x720 descriptor cannot carry is dropped and counted.
  pushLatestFrame(*runtime, target, 1, frame(MediaPacketType::videoFrame, 16, 210'000'000, 1600 * 900 * 3 / 2));
  // Samples of another input generation never reach the route.
  pushLatestFrame(*runtime, target, 2, audio(23, 220'000'000));

  const std::vector<RouteBatch> batches = drain(runtime->routes[kLowLatency]);
  std::vector<std::pair<BatchKind, SharedMediaPacket>> sent;
  for (const RouteBatch& batch : batches) {
    sent.emplace_back(batch.kind, batch.packets.at(0));
  }
  // Fatal on purpose, since the lines below index the four entries directly.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].first, BatchKind::video);
  EXPECT_EQ(sent[0].second.payload[0], 3);  // the newest staged picture
  // Video and audio are each numbered from 0 again: picture 13 becomes 0 and picture 15 becomes 1,
  // while audio blocks 21 and 22 become 0 and 1. The input's own numbers and gaps do not reach the
  // route.
  EXPECT_EQ(sent[0].second.header.sequence, 0u);
  EXPECT_EQ(sent[0].second.header.durationNs, kLatestFrameDurationNs);
  EXPECT_EQ(sent[1].second.header.ptsNs, 85'000'001u);
  EXPECT_EQ(sent[1].second.header.sequence, 0u);
  EXPECT_EQ(sent[2].second.header.sequence, 1u);
  EXPECT_EQ(sent[3].second.header.type, MediaPacketType::videoFrame);
  EXPECT_EQ(sent[3].second.header.sequence, 1u);
  EXPECT_EQ(sent[3].second.header.ptsNs, 170'000'000u);
  std::lock_guard lock(runtime->mutex);
  EXPECT_EQ(runtime->outputs[kLowLatency].activeVideoFrames, 2u);
  EXPECT_EQ(runtime->outputs[kLowLatency].activeAudioBlocks, 2u);
  // The one drop is the 1600x900 picture. The three older staged pictures that seeding passed over
  // are not counted as dropped.
  EXPECT_EQ(runtime->outputs[kLowLatency].droppedVideoFrames, 1u);
}

TEST(LatestFrame, ARefusedInactiveBarrierIsReportedAndNotFatal) {
  CapturedLog log;
  auto runtime = makeRuntime({"--disable-live", "--disable-high-quality", "--low-latency-endpoint", "4"}, log);
  ASSERT_TRUE(lowLatencyTransition(*runtime, "active", 1, "input_ready", 2000));
  // A closed queue refuses new batches, so the barrier that should announce the inactive state
  // cannot be queued.
  closeRouteQueue(runtime->routes[kLowLatency].queue);
  lowLatencyInactive(*runtime, 1, "input_eof");
  // The whole error log is compared, so both lines must appear in this order with nothing else
  // beside them. The 2 is the generation the barrier would have had, following the active one.
  EXPECT_EQ(log.errLines(), (std::vector<std::string>{
                                "core: low-latency generation barrier dropped locally 2",
                                "core: low-latency inactive barrier dropped locally"}));
  EXPECT_TRUE(runtime->running.load());
  // The route's signal keeps its old state, because the consumer was never told of a new one.
  EXPECT_EQ(copyRouteSignal(*runtime, kLowLatency).state, "active");
}

// A session fed directly, as the socket loop would feed it.
class SessionFeed {
 public:
  // The order matters: the black_silence transition takes output generation 1, and the input
  // generation must be open and active before the session that feeds it is made. Tests that look
  // at output generations count from here.
  SessionFeed(const std::vector<std::string>& arguments, std::uint32_t generation = 1)
      : runtime_(makeRuntime(arguments, log_)) {
    EXPECT_TRUE(outputsTransition(*runtime_, "black_silence", 0, "core_start", 2000));
    openInputGeneration(*runtime_, generation);
    runtime_->activeInputGeneration = generation;
    session_ = std::make_unique<InputSession>(*runtime_, generation);
  }
  CanonicalRuntime& runtime() { return *runtime_; }
  CapturedLog& log() { return log_; }
  InputSession& session() { return *session_; }

  // Sends the packet that has to come first on a session. The shared session id is empty unless a
  // test needs one to show up in the Program Thru signal.
  bool hello(const std::string& sharedSessionId = "") {
    const MediaPacket packet = media::buildHelloPayload("talovin2-input-adapter", sharedSessionId);
    return session_->start(&packet);
  }
  // The video format goes first, and the audio format is not sent at all if the video one is
  // refused. The stride equals the width, as the format check demands.
  bool formats(std::uint32_t width = 1920, std::uint32_t height = 1080) {
    return session_->handlePacket(media::buildVideoFormatPacket(width, height, width, 24, 1, "NV12")) &&
           session_->handlePacket(media::buildAudioFormatPacket(48000, 2, "S16LE", 480));
  }
  // False means that the session takes no more packets. That covers an orderly end of file as well
  // as an error, so a test has to look at the reason to tell them apart.
  bool send(MediaPacket packet) { return session_->handlePacket(std::move(packet)); }
  void finish() { session_->finish(); }

 private:
  // Members are built in this order and destroyed in reverse: the runtime is given the log and the
  // session is given the runtime, so each must outlive the one declared after it.
  CapturedLog log_;
  std::unique_ptr<CanonicalRuntime> runtime_;
  std::unique_ptr<InputSession> session_;
};

// Formats and audio are in place from the start, so the pictures alone hold activation back. With
// four configured, the first three leave the session inactive and the fourth moves the reservoir
// into staging within the same call. From then on pictures go to staging one by one, and the fifth
// makes the depth 5.
TEST(InputSessionFeed, ActivatesOnTheFrameThatFillsTheReservoir) {
  SessionFeed feed({"--live-endpoint", "1", "--high-quality-endpoint", "2"});
  ASSERT_TRUE(feed.hello());
  ASSERT_TRUE(feed.formats());
  ASSERT_TRUE(feed.send(audio(0, 0)));
  for (std::uint64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(feed.send(frame(MediaPacketType::videoFrame, i, i * 41'666'667)));
    EXPECT_FALSE(feed.session().active());
  }
  ASSERT_TRUE(feed.send(frame(MediaPacketType::videoFrame, 3, 3 * 41'666'667)));
  EXPECT_TRUE(feed.session().active());
  EXPECT_EQ(feed.log().outLines().back(),
            "core: ready reservoir inputGeneration=1 configuredVideoFrames=4 stagedVideoFrames=4 "
            "stagedAudioBlocks=1 activationVideoDepth=4 activationAudioBytes=1920");
  ASSERT_TRUE(feed.send(frame(MediaPacketType::videoFrame, 4, 4 * 41'666'667)));
  {
    std::lock_guard lock(feed.runtime().staging.mutex);
    EXPECT_EQ(feed.runtime().staging.videoFifo.size(), 5u);
  }
  // End of file makes the packet call return false even though nothing went wrong; the ending is
  // then recorded by finish, which is why both steps are needed.
  ASSERT_FALSE(feed.send(media::buildEofPacket(5, 0)));
  feed.finish();
  EXPECT_EQ(feed.log().outLines().back(), "core: input generation=1 ended reason=input_eof");
  std::lock_guard lock(feed.runtime().mutex);
  EXPECT_EQ(feed.runtime().input.state, "no_input");
  EXPECT_EQ(feed.runtime().signal.state, "black_silence");
  // Generation 1 is the black_silence from the constructor, 2 the active output and 3 the return
  // to black_silence. The reservoir figures belong to generation 2, at index 1 of the history.
  EXPECT_EQ(feed.runtime().signal.generation, 3u);
  const ReadyReservoirRecord& reservoir = feed.runtime().generations[1].readyReservoir;
  EXPECT_TRUE(reservoir.activationRecorded);
  EXPECT_EQ(reservoir.activation.stagedVideoFrames, 4u);
  EXPECT_GE(reservoir.allReadyAtNs, reservoir.audioReadyAtNs);
}

// No picture is ever sent, so the reservoir stays incomplete and the audio has to wait in the
// queue. 64 MiB divided by 8 is 8,388,608 bytes, and each payload is 40 bytes shorter, because the
// queue charges 40 bytes per packet on top of its payload. Eight packets therefore fill it exactly
// and are accepted, and even a 4-byte ninth one ends the session.
TEST(InputSessionFeed, TheNegotiationQueueHoldsExactly64MiB) {
  SessionFeed feed({"--live-endpoint", "1"});
  ASSERT_TRUE(feed.hello());
  ASSERT_TRUE(feed.formats());
  // Built ahead, so that feeding them takes far less than the sample timeout even in a slow
  // build on a busy machine.
  std::vector<MediaPacket> packets;
  for (std::uint64_t i = 0; i < 8; ++i) {
    packets.push_back(audio(i, i * 10'000'000, 8'388'568));
  }
  packets.push_back(audio(8, 80'000'000, 4));
  for (std::uint64_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(feed.send(std::move(packets[i])));
  }
  EXPECT_FALSE(feed.send(std::move(packets[8])));
  EXPECT_EQ(feed.session().endingReason(), "negotiation_queue_overflow");
}

// One input packet serves two sides here: Program Thru gets a reference without pixels, and
// canonical staging gets the picture as a plain videoFrame.
TEST(InputSessionFeed, TheFastPathSendsReferencesToProgramThruAndPicturesToTheCanonicalSide) {
  SessionFeed feed({"--live-endpoint", "1", "--disable-high-quality", "--program-thru-endpoint",
                    "3", "--program-shared-fast-path"});
  ASSERT_TRUE(programThruStartupTransition(feed.runtime()));
  // Removes the start-up batches, so that the first batch drained later is the barrier of the
  // activation.
  drain(feed.runtime().routes[kProgramThru]);
  ASSERT_TRUE(feed.hello("42"));
  MediaPacket shared = media::buildVideoFormatPacket(3840, 2160, 3840, 24, 1, "NV12");
  // The builder makes an ordinary video format, so the type is changed afterwards. This 3840x2160
  // format describes the shared picture, while the 1920x1080 one sent by formats() describes the
  // canonical one.
  shared.header.type = MediaPacketType::programSharedVideoFormat;
  ASSERT_TRUE(feed.send(std::move(shared)));
  ASSERT_TRUE(feed.formats());
  ASSERT_TRUE(feed.send(audio(0, 0)));
  for (std::uint64_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(feed.send(frame(MediaPacketType::videoFrameWithSharedReference, i, i * 41'666'667)));
  }
  EXPECT_TRUE(feed.session().active());
  const std::vector<RouteBatch> batches = drain(feed.runtime().routes[kProgramThru]);
  ASSERT_GE(batches.size(), 7u);
  EXPECT_EQ(batches[0].kind, BatchKind::barrier);
  // Start-up took generation 1 on this route, so activation is 2. The session id from the hello is
  // passed on as the last line of the signal.
  EXPECT_EQ(payloadText(batches[0].packets[2]),
            "state=active\ngeneration=2\ninputGeneration=1\nreason=input_ready\nsharedSessionId=42\n");
  // The 22 characters are the two lines "width=3840" and "height=2160" with the newline between
  // them, so the barrier must carry the shared format and not the canonical one.
  EXPECT_EQ(payloadText(batches[0].packets[0]).substr(0, 22), "width=3840\nheight=2160");
  std::size_t references = 0;
  for (const RouteBatch& batch : batches) {
    for (const SharedMediaPacket& packet : batch.packets) {
      if (packet.header.type == MediaPacketType::videoFrameReference) {
        EXPECT_TRUE(packet.payload.empty());
        // Comparing with the running count checks two things at once: references are numbered from
        // 0 without gaps, across both those held in the reservoir and the one sent after
        // activation, and the total is ready for the check below.
        EXPECT_EQ(packet.header.sequence, references++);
      }
      EXPECT_NE(packet.header.type, MediaPacketType::videoFrame);
      EXPECT_NE(packet.header.type, MediaPacketType::videoFrameWithSharedReference);
    }
  }
  EXPECT_EQ(references, 5u);
  std::lock_guard lock(feed.runtime().staging.mutex);
  ASSERT_EQ(feed.runtime().staging.videoFifo.size(), 5u);
  EXPECT_EQ(feed.runtime().staging.videoFifo.back().header.type, MediaPacketType::videoFrame);
}
