#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kestova/canonical/canonical_staging.hpp"
#include "kestova/canonical/output_clock.hpp"
#include "kestova/canonical/transitions.hpp"
#include "runtime_fixture.hpp"

using namespace kestova::canonical;
using namespace kestova::canonical::testing;

namespace {

// The scaler's rule written out plainly: every output byte from its source coordinates.
std::vector<std::uint8_t> referenceScale(const std::vector<std::uint8_t>& source) {
  std::vector<std::uint8_t> out(kLivePictureBytes);
  for (std::uint32_t y = 0; y < 720; ++y) {
    for (std::uint32_t x = 0; x < 1280; ++x) {
      out[y * 1280 + x] = source[(y * 1080 / 720) * 1920 + x * 1920 / 1280];
    }
  }
  for (std::uint32_t cy = 0; cy < 360; ++cy) {
    for (std::uint32_t cx = 0; cx < 640; ++cx) {
      const std::size_t from = 1920u * 1080 + (cy * 540 / 360) * 1920 + (cx * 960 / 640) * 2;
      const std::size_t to = 1280u * 720 + cy * 1280 + cx * 2;
      out[to] = source[from];
      out[to + 1] = source[from + 1];
    }
  }
  return out;
}

std::vector<std::uint8_t> randomPicture(unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<std::uint8_t> picture(kCanonicalPictureBytes);
  for (auto& byte : picture) {
    byte = static_cast<std::uint8_t>(generator());
  }
  return picture;
}

SharedMediaPacket inputFrame(std::vector<std::uint8_t> payload, std::uint64_t sequence) {
  return kestova::media::shareMediaPacket(
      kestova::media::makeMediaPacket(MediaPacketType::videoFrame, MediaStream::video, sequence,
                                      sequence * 1000, 41'666'666, std::move(payload)));
}

class OutputClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = makeRuntime({"--live-endpoint", "1", "--high-quality-endpoint", "2"}, log);
    ASSERT_TRUE(outputsTransition(*runtime, "black_silence", 0, "core_start", 2000));
    drain(live());
    drain(highQuality());
  }

  // Activates input generation 1 with the pictures and audio bytes staged.
  void activate(std::vector<std::vector<std::uint8_t>> pictures, std::size_t audioBytes) {
    ASSERT_TRUE(outputsTransition(*runtime, "active", 1, "input_ready", 2000));
    {
      std::lock_guard lock(runtime->mutex);
      runtime->input.state = "active";
    }
    CanonicalStaging& staging = runtime->staging;
    std::lock_guard lock(staging.mutex);
    staging.bound = true;
    staging.boundGeneration = 1;
    std::uint64_t sequence = 0;
    for (auto& picture : pictures) {
      staging.videoFifo.push_back(inputFrame(std::move(picture), sequence++));
    }
    for (std::size_t i = 0; i < audioBytes; ++i) {
      staging.audioFifo.push_back(static_cast<std::uint8_t>(1 + i % 200));
    }
    drain(live());
    drain(highQuality());
  }

  OutputRoute& live() { return runtime->routes[kLive]; }
  OutputRoute& highQuality() { return runtime->routes[kHighQuality]; }

  CapturedLog log;
  std::unique_ptr<CanonicalRuntime> runtime;
  OutputClockBuffers buffers;
};

}  // namespace

TEST(Scaler, MatchesTheNearestNeighbourRuleOnEveryByte) {
  using Scale = void (*)(const std::uint8_t*, std::uint8_t*);
  const std::pair<const char*, Scale> scalers[] = {
      {"chosen", static_cast<Scale>(scaleCanonicalToLive)},
      {"word-wise", scaleCanonicalToLiveWordwise}};
  for (const auto& [name, scale] : scalers) {
    SCOPED_TRACE(name);
    for (unsigned seed : {1u, 2u}) {
      const std::vector<std::uint8_t> source = randomPicture(seed);
      std::vector<std::uint8_t> output(kLivePictureBytes);
      scale(source.data(), output.data());
      EXPECT_EQ(output, referenceScale(source));
    }
    // The last output row and column take source row 1078 and column 1918.
    std::vector<std::uint8_t> source(kCanonicalPictureBytes, 0);
    source[1078 * 1920 + 1918] = 0xAB;
    std::vector<std::uint8_t> output(kLivePictureBytes);
    scale(source.data(), output.data());
    EXPECT_EQ(output[719 * 1280 + 1279], 0xAB);
  }
}

TEST(Scaler, BlackPicturesAndTheirChecksums) {
  const BlackPictures pictures;
  ASSERT_EQ(pictures.canonical.size(), 3'110'400u);
  ASSERT_EQ(pictures.live.size(), 1'382'400u);
  EXPECT_EQ(pictures.canonical[1920 * 1080 - 1], 16);
  EXPECT_EQ(pictures.canonical[1920 * 1080], 128);
  EXPECT_EQ(pictures.canonicalCrc32, 3595405998u);
  EXPECT_EQ(pictures.liveCrc32, 2612235422u);
  EXPECT_EQ(pictures.silenceCrc32, 1246488676u);
  EXPECT_EQ(scaleCanonicalToLive(bytesOf(pictures.canonical)), bytesOf(pictures.live));
  EXPECT_EQ(makeBlackNv12Frame(2, 2), (std::vector<std::uint8_t>{16, 16, 16, 16, 128, 128}));
}

TEST(Scaler, TickTimes) {
  const std::uint64_t pts[] = {0, 41'666'666, 83'333'333, 125'000'000};
  const std::uint64_t durations[] = {41'666'666, 41'666'667, 41'666'667, 41'666'666};
  for (std::uint64_t k = 0; k < 4; ++k) {
    EXPECT_EQ(tickPtsNs(k), pts[k]);
    EXPECT_EQ(tickDurationNs(k), durations[k]);
  }
  // One hour of ticks lands exactly on the hour: no drift in the time stamps.
  EXPECT_EQ(tickPtsNs(24 * 3600), 3600ull * 1'000'000'000ull);
}

TEST_F(OutputClockTest, WithoutInputEveryTickIsBlackAndSilentOnBothRoutes) {
  for (std::uint64_t k = 0; k < 3; ++k) {
    outputClockTick(*runtime, buffers, k);
  }
  struct Expect {
    OutputRoute* route;
    std::size_t pictureBytes;
    std::uint32_t crc;
  };
  for (const Expect& e : {Expect{&live(), 1'382'400, 2612235422u},
                          Expect{&highQuality(), 3'110'400, 3595405998u}}) {
    const std::vector<RouteBatch> batches = drain(*e.route);
    ASSERT_EQ(batches.size(), 6u);
    for (std::uint64_t k = 0; k < 3; ++k) {
      const SharedMediaPacket& video = batches[2 * k].packets.at(0);
      const SharedMediaPacket& audio = batches[2 * k + 1].packets.at(0);
      EXPECT_EQ(batches[2 * k].kind, BatchKind::video);
      EXPECT_EQ(batches[2 * k + 1].kind, BatchKind::audio);
      EXPECT_EQ(batches[2 * k].generation, 1u);
      EXPECT_EQ(video.header.type, MediaPacketType::videoFrame);
      EXPECT_EQ(video.header.stream, MediaStream::video);
      EXPECT_EQ(audio.header.type, MediaPacketType::audioBlock);
      EXPECT_EQ(audio.header.stream, MediaStream::audio);
      for (const SharedMediaPacket* p : {&video, &audio}) {
        EXPECT_EQ(p->header.sequence, k);
        EXPECT_EQ(p->header.ptsNs, tickPtsNs(k));
        EXPECT_EQ(p->header.durationNs, tickDurationNs(k));
      }
      EXPECT_EQ(video.payload.size(), e.pictureBytes);
      EXPECT_EQ(kestova::media::crc32(video.payload.data(), video.payload.size()), e.crc);
      EXPECT_EQ(bytesOf(audio.payload), std::vector<std::uint8_t>(8000, 0));
    }
  }
  std::lock_guard lock(runtime->mutex);
  EXPECT_EQ(runtime->clock.ticks, 3u);
  EXPECT_EQ(runtime->clock.fallbackVideoFrames, 3u);
  EXPECT_EQ(runtime->clock.silentAudioBlocks, 3u);
  EXPECT_EQ(runtime->clock.repeatedVideoFrames, 0u);
  EXPECT_EQ(runtime->clock.lastPtsNs, tickPtsNs(2));
  EXPECT_EQ(runtime->outputs[kLive].blackVideoFrames, 3u);
  EXPECT_EQ(runtime->outputs[kHighQuality].blackAudioBlocks, 3u);
  const OutputGenerationRecord& record = runtime->generations.back();
  EXPECT_EQ(record.firstVideo.content, "black");
  EXPECT_EQ(record.firstVideo.sourcePayloadBytes, 3'110'400u);
  EXPECT_EQ(record.firstVideo.livePayloadBytes, 1'382'400u);
  EXPECT_EQ(record.firstVideo.highQualityCrc32, 3595405998u);
  EXPECT_EQ(record.firstVideo.liveCrc32, 2612235422u);
  EXPECT_EQ(record.firstVideo.durationNs, 41'666'666u);
  EXPECT_EQ(record.firstAudio.highQualityCrc32, 1246488676u);
  EXPECT_EQ(record.firstAudio.livePayloadBytes, 8000u);
  EXPECT_EQ(record.enqueuedLiveVideo, 3u);
  EXPECT_EQ(record.enqueuedHighQualityAudio, 3u);
  EXPECT_EQ(record.fallbackVideoFrames, 3u);
  EXPECT_FALSE(record.readyReservoir.depthObserved);
}

TEST_F(OutputClockTest, SourceThenRepeatsWithTheHeldAudio) {
  const std::vector<std::uint8_t> picture = randomPicture(7);
  activate({picture}, 8000 + 6000);
  outputClockTick(*runtime, buffers, 10);  // source, takes 8000 audio bytes
  outputClockTick(*runtime, buffers, 11);  // repeat, 6000 bytes left: underflow, silence
  outputClockTick(*runtime, buffers, 12);  // repeat, nothing left: underflow again

  const std::vector<RouteBatch> hq = drain(highQuality());
  const std::vector<RouteBatch> lv = drain(live());
  ASSERT_EQ(hq.size(), 6u);
  ASSERT_EQ(lv.size(), 6u);
  const std::vector<std::uint8_t> scaled = referenceScale(picture);
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(bytesOf(hq[2 * t].packets[0].payload), picture) << t;
    EXPECT_EQ(bytesOf(lv[2 * t].packets[0].payload), scaled) << t;
    // The tick's own sequence and time replace the input's.
    EXPECT_EQ(hq[2 * t].packets[0].header.sequence, 10u + t);
    EXPECT_EQ(hq[2 * t].packets[0].header.ptsNs, tickPtsNs(10 + t));
    EXPECT_EQ(hq[2 * t].generation, 2u);
  }
  EXPECT_EQ(hq[1].packets[0].payload[0], 1);  // the input audio, oldest first
  EXPECT_EQ(hq[1].packets[0].payload[7999], static_cast<std::uint8_t>(1 + 7999 % 200));
  EXPECT_EQ(bytesOf(hq[3].packets[0].payload), std::vector<std::uint8_t>(8000, 0));
  {
    std::lock_guard lock(runtime->staging.mutex);
    EXPECT_TRUE(runtime->staging.audioFifo.empty());  // the short remainder was discarded
  }
  std::lock_guard lock(runtime->mutex);
  EXPECT_EQ(runtime->clock.repeatedVideoFrames, 2u);
  EXPECT_EQ(runtime->clock.steadyRepeatVideoFrames, 2u);
  EXPECT_EQ(runtime->clock.audioUnderflowBlocks, 2u);
  EXPECT_EQ(runtime->clock.steadyAudioUnderflowBlocks, 2u);
  EXPECT_EQ(runtime->clock.fallbackVideoFrames, 0u);
  EXPECT_EQ(runtime->clock.silentAudioBlocks, 2u);
  EXPECT_EQ(runtime->outputs[kHighQuality].activeVideoFrames, 3u);
  EXPECT_EQ(runtime->outputs[kHighQuality].activeAudioBlocks, 1u);
  EXPECT_EQ(runtime->outputs[kHighQuality].blackAudioBlocks, 2u);
  const OutputGenerationRecord& record = runtime->generations.back();
  EXPECT_EQ(record.firstVideo.content, "source");
  EXPECT_EQ(record.firstVideo.sequence, 10u);
  EXPECT_EQ(record.firstVideo.sourceCrc32, kestova::media::crc32(picture.data(), picture.size()));
  EXPECT_EQ(record.firstVideo.liveCrc32, kestova::media::crc32(scaled.data(), scaled.size()));
  EXPECT_EQ(record.firstAudio.content, "source");
  EXPECT_EQ(record.steadyRepeatRun, 2u);
  EXPECT_EQ(record.steadyUnderflowRun, 2u);
  const ReadyReservoirRecord& reservoir = record.readyReservoir;
  EXPECT_TRUE(reservoir.depthObserved);
  EXPECT_EQ(reservoir.videoFifoDepthSamples, 3u);
  EXPECT_EQ(reservoir.videoFifoMaxDepthBeforeOutput, 1u);
  EXPECT_EQ(reservoir.videoFifoMinDepthBeforeOutput, 0u);
  EXPECT_EQ(reservoir.videoFifoEmptyBeforeOutputCount, 2u);
  EXPECT_EQ(reservoir.videoFifoEmptyAfterOutputSamples, 3u);
  EXPECT_EQ(reservoir.steadyVideoFifoEmptyBeforeOutputCount, 2u);
  EXPECT_EQ(record.steadyEmptyFifoRun, 2u);
}

TEST_F(OutputClockTest, ATransitionRebooksTheSteadyRunsAsSwitching) {
  activate({randomPicture(3), randomPicture(4)}, 0);
  outputClockTick(*runtime, buffers, 0);  // source, depth 2, underflow
  outputClockTick(*runtime, buffers, 1);  // source, depth 1, underflow
  outputClockTick(*runtime, buffers, 2);  // repeat, depth 0, underflow
  outputClockTick(*runtime, buffers, 3);  // repeat, depth 0, underflow
  ASSERT_TRUE(outputsTransition(*runtime, "black_silence", 0, "input_timeout", 2000));

  std::lock_guard lock(runtime->mutex);
  const OutputClockCounters& clock = runtime->clock;
  EXPECT_EQ(clock.steadyRepeatVideoFrames, 0u);
  EXPECT_EQ(clock.switchingRepeatVideoFrames, 2u);
  EXPECT_EQ(clock.steadyAudioUnderflowBlocks, 0u);
  EXPECT_EQ(clock.switchingAudioUnderflowBlocks, 4u);
  ASSERT_EQ(runtime->generations.size(), 3u);
  const OutputGenerationRecord& closed = runtime->generations[1];
  EXPECT_NE(closed.endedAtNs, 0);
  EXPECT_EQ(closed.switchingRepeatVideoFrames, 2u);
  EXPECT_EQ(closed.steadyAudioUnderflowBlocks, 0u);
  const ReadyReservoirRecord& reservoir = closed.readyReservoir;
  EXPECT_EQ(reservoir.steadyVideoFifoEmptyBeforeOutputCount, 0u);
  EXPECT_EQ(reservoir.switchingVideoFifoEmptyBeforeOutputCount, 2u);
  EXPECT_EQ(reservoir.steadyVideoFifoDepthSamples, 2u);
  EXPECT_TRUE(reservoir.steadyDepthObserved);
  // Without the empty ticks the smallest steady depth is the smallest non-empty one.
  EXPECT_EQ(reservoir.steadyVideoFifoMinDepthBeforeOutput, 1u);
  EXPECT_EQ(reservoir.steadyVideoFifoMaxDepthBeforeOutput, 2u);
  EXPECT_EQ(closed.steadyRepeatRun + closed.steadyUnderflowRun + closed.steadyEmptyFifoRun, 0u);
  // The new generation is black again.
  EXPECT_EQ(runtime->generations.back().signal, "black_silence");
  EXPECT_EQ(runtime->generations.back().reason, "input_timeout");
}

TEST_F(OutputClockTest, SwitchingTicksCountAsSwitching) {
  activate({}, 0);
  {
    std::lock_guard lock(runtime->mutex);
    runtime->input.state = "switching";
  }
  {
    std::lock_guard lock(runtime->staging.mutex);
    runtime->staging.lastPicture = inputFrame(randomPicture(9), 0);
    runtime->staging.hasLastPicture = true;
  }
  outputClockTick(*runtime, buffers, 0);
  std::lock_guard lock(runtime->mutex);
  EXPECT_EQ(runtime->clock.switchingRepeatVideoFrames, 1u);
  EXPECT_EQ(runtime->clock.switchingAudioUnderflowBlocks, 1u);
  EXPECT_EQ(runtime->generations.back().readyReservoir.switchingVideoFifoEmptyBeforeOutputCount,
            1u);
  EXPECT_EQ(runtime->generations.back().steadyRepeatRun, 0u);
}

TEST_F(OutputClockTest, ActiveSignalWithoutBoundStagingStaysBlack) {
  ASSERT_TRUE(outputsTransition(*runtime, "active", 5, "input_ready", 2000));
  drain(live());
  drain(highQuality());
  {
    std::lock_guard lock(runtime->staging.mutex);
    runtime->staging.bound = true;
    runtime->staging.boundGeneration = 4;  // another input generation
    runtime->staging.videoFifo.push_back(inputFrame(randomPicture(1), 0));
  }
  outputClockTick(*runtime, buffers, 0);
  const std::vector<RouteBatch> hq = drain(highQuality());
  ASSERT_EQ(hq.size(), 2u);
  EXPECT_EQ(kestova::media::crc32(hq[0].packets[0].payload.data(), hq[0].packets[0].payload.size()),
            3595405998u);
  std::lock_guard lock(runtime->staging.mutex);
  EXPECT_EQ(runtime->staging.videoFifo.size(), 1u);
}

// Black and silence are one buffer each for the whole process: every tick and both routes must
// send the very same bytes, not copies of them (a copy per tick is what made idle ticks slow).
TEST_F(OutputClockTest, BlackTicksSendTheSameBuffersOnEveryRoute) {
  for (std::uint64_t k = 0; k < 2; ++k) {
    outputClockTick(*runtime, buffers, k);
  }
  const BlackPictures& black = blackPictures();
  struct Row {
    const char* name;
    OutputRoute* route;
    const std::uint8_t* picture;
  };
  for (const Row& row : {Row{"live", &live(), black.live.data()},
                         Row{"high quality", &highQuality(), black.canonical.data()}}) {
    SCOPED_TRACE(row.name);
    const std::vector<RouteBatch> batches = drain(*row.route);
    ASSERT_EQ(batches.size(), 4u);
    for (std::size_t tick = 0; tick < 2; ++tick) {
      EXPECT_EQ(batches[2 * tick].packets.at(0).payload.data(), row.picture) << tick;
      EXPECT_EQ(batches[2 * tick + 1].packets.at(0).payload.data(), black.silence.data()) << tick;
    }
  }
  // Nothing was taken from the recycled pools for black.
  EXPECT_LE(buffers.livePictures.buffers(), 1u);
}

// A source picture is shared, not copied: High Quality sends the staged picture's own bytes, the
// repeat sends them again, and Live and High Quality carry one and the same audio block.
TEST_F(OutputClockTest, SourcePicturesAndAudioAreSharedNotCopied) {
  activate({}, 8000);
  SharedMediaPacket staged = inputFrame(randomPicture(5), 0);
  const std::uint8_t* stagedBytes = staged.payload.data();
  {
    std::lock_guard lock(runtime->staging.mutex);
    runtime->staging.videoFifo.push_back(std::move(staged));
  }
  outputClockTick(*runtime, buffers, 0);  // source
  outputClockTick(*runtime, buffers, 1);  // repeat
  const std::vector<RouteBatch> hq = drain(highQuality());
  const std::vector<RouteBatch> lv = drain(live());
  ASSERT_EQ(hq.size(), 4u);
  ASSERT_EQ(lv.size(), 4u);
  EXPECT_EQ(hq[0].packets[0].payload.data(), stagedBytes);
  EXPECT_EQ(hq[2].packets[0].payload.data(), stagedBytes);
  EXPECT_EQ(hq[1].packets[0].payload.data(), lv[1].packets[0].payload.data());
  EXPECT_NE(hq[1].packets[0].payload.data(), blackPictures().silence.data());
  std::lock_guard lock(runtime->staging.mutex);
  EXPECT_EQ(runtime->staging.lastPicture.payload.data(), stagedBytes);
}

// The scaled Live pictures come from recycled buffers. A buffer still referenced by a queued
// packet must never be handed out again: with a consumer that does not read, every queued Live
// picture must still hold its own tick's picture when it is finally popped.
TEST_F(OutputClockTest, RecycledLiveBuffersAreNotReusedWhileQueued) {
  constexpr std::uint8_t kTicks = 6;
  std::vector<std::vector<std::uint8_t>> pictures;
  for (std::uint8_t i = 0; i < kTicks; ++i) {
    pictures.emplace_back(kCanonicalPictureBytes, static_cast<std::uint8_t>(10 + i));
  }
  activate(std::move(pictures), 0);
  for (std::uint64_t k = 0; k < kTicks; ++k) {
    outputClockTick(*runtime, buffers, k);
  }
  EXPECT_EQ(buffers.livePictures.buffers(), kTicks);
  const auto checkEveryPicture = [](const std::vector<RouteBatch>& batches, std::uint8_t first,
                                    std::size_t count) {
    std::size_t pictures = 0;
    for (const RouteBatch& batch : batches) {
      if (batch.kind != BatchKind::video) {
        continue;
      }
      const SharedPayload& payload = batch.packets.at(0).payload;
      ASSERT_EQ(payload.size(), kLivePictureBytes);
      const auto expected = static_cast<std::uint8_t>(first + pictures);
      // A constant picture scales to the same constant: any other byte is another tick's picture.
      EXPECT_EQ(std::count(payload.begin(), payload.end(), expected),
                static_cast<std::ptrdiff_t>(kLivePictureBytes))
          << "picture " << pictures;
      ++pictures;
    }
    EXPECT_EQ(pictures, count);
  };
  checkEveryPicture(drain(live()), 10, kTicks);

  // Once popped and released, the buffers come back: more ticks need no new ones.
  std::vector<std::vector<std::uint8_t>> more;
  for (std::uint8_t i = 0; i < 3; ++i) {
    more.emplace_back(kCanonicalPictureBytes, static_cast<std::uint8_t>(100 + i));
  }
  {
    std::lock_guard lock(runtime->staging.mutex);
    for (auto& picture : more) {
      runtime->staging.videoFifo.push_back(inputFrame(std::move(picture), 0));
    }
  }
  for (std::uint64_t k = kTicks; k < kTicks + 3; ++k) {
    outputClockTick(*runtime, buffers, k);
  }
  checkEveryPicture(drain(live()), 100, 3);
  EXPECT_EQ(buffers.livePictures.buffers(), kTicks);
}

// A picture is scaled once, when it is staged: its source tick and every repeat send that one Live
// buffer, and the tick scales nothing itself (scaling a picture that is no longer in cache was
// nearly all of a tick's work with input).
TEST_F(OutputClockTest, StagedPicturesAreScaledOnceAndRepeatsShareTheLivePicture) {
  activate({}, 0);
  const std::vector<std::uint8_t> picture = randomPicture(11);
  ASSERT_TRUE(pushCanonicalStaging(*runtime, 1, inputFrame(picture, 0)));
  const std::uint8_t* stagedLive = nullptr;
  {
    std::lock_guard lock(runtime->staging.mutex);
    ASSERT_EQ(runtime->staging.videoFifo.size(), 1u);
    ASSERT_EQ(runtime->staging.videoFifo.back().live.size(), kLivePictureBytes);
    stagedLive = runtime->staging.videoFifo.back().live.data();
  }
  outputClockTick(*runtime, buffers, 0);  // source
  outputClockTick(*runtime, buffers, 1);  // repeat
  outputClockTick(*runtime, buffers, 2);  // repeat
  const std::vector<RouteBatch> lv = drain(live());
  ASSERT_EQ(lv.size(), 6u);
  for (std::size_t tick = 0; tick < 3; ++tick) {
    EXPECT_EQ(lv[2 * tick].packets.at(0).payload.data(), stagedLive) << tick;
  }
  const std::vector<std::uint8_t> scaled = referenceScale(picture);
  EXPECT_EQ(bytesOf(lv[0].packets[0].payload), scaled);
  EXPECT_EQ(buffers.picturesScaledOnTick, 0u);
  std::lock_guard lock(runtime->mutex);
  EXPECT_EQ(runtime->clock.repeatedVideoFrames, 2u);
  EXPECT_EQ(runtime->generations.back().firstVideo.liveCrc32,
            kestova::media::crc32(scaled.data(), scaled.size()));
}

// The ready reservoir moved in at activation is scaled as well, each picture into its own Live
// picture: the FIFO keeps the newest eight and Live shows them in order, none mixed up, none
// scaled by the clock.
TEST_F(OutputClockTest, PicturesActivatedFromTheReservoirReachLiveScaled) {
  ASSERT_TRUE(outputsTransition(*runtime, "active", 1, "input_ready", 2000));
  {
    std::lock_guard lock(runtime->mutex);
    runtime->input.state = "active";
  }
  constexpr std::size_t kPictures = kStagingVideoFrames + 2;
  std::vector<std::vector<std::uint8_t>> pictures;
  std::deque<SharedMediaPacket> batch;
  for (std::size_t i = 0; i < kPictures; ++i) {
    // Constant pictures, and two whose every byte differs, so that a wrong row or column shows.
    pictures.push_back(
        i + 2 < kPictures
            ? std::vector<std::uint8_t>(kCanonicalPictureBytes, static_cast<std::uint8_t>(30 + i))
            : randomPicture(static_cast<unsigned>(40 + i)));
    batch.push_back(inputFrame(pictures.back(), i));
    batch.push_back(kestova::media::buildVideoReferencePacket(100 + i, 0, 1));
  }
  ActivationFigures figures;
  ASSERT_TRUE(activateCanonicalOutputs(*runtime, 1, batch, figures));
  EXPECT_EQ(figures.videoFifoDepthAtActivation, kStagingVideoFrames);
  drain(live());
  drain(highQuality());
  for (std::uint64_t k = 0; k < kStagingVideoFrames; ++k) {
    outputClockTick(*runtime, buffers, k);
  }
  const std::vector<RouteBatch> lv = drain(live());
  ASSERT_EQ(lv.size(), 2 * kStagingVideoFrames);
  for (std::size_t tick = 0; tick < kStagingVideoFrames; ++tick) {
    const std::vector<std::uint8_t>& source = pictures[kPictures - kStagingVideoFrames + tick];
    EXPECT_TRUE(bytesOf(lv[2 * tick].packets.at(0).payload) == referenceScale(source)) << tick;
  }
  EXPECT_EQ(buffers.picturesScaledOnTick, 0u);
}

// Staging makes a Live copy only where the clock will send it: not for a runtime whose Live route
// is off or fed by the latest-frame loop, and not for a picture that is not a whole canonical one
// (the clock sends black for that).
TEST(CanonicalStagingLiveCopy, MadeOnlyWhereTheClockSendsIt) {
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::size_t pictureBytes;
    std::size_t liveBytes;
  };
  const Row rows[] = {
      {"live and high quality", {}, kCanonicalPictureBytes, kLivePictureBytes},
      {"live only", {"--disable-high-quality"}, kCanonicalPictureBytes, kLivePictureBytes},
      {"high quality only", {"--disable-live"}, kCanonicalPictureBytes, 0},
      {"low-latency live", {"--low-latency-live", "--disable-high-quality"}, kCanonicalPictureBytes,
       0},
      {"short picture", {}, kCanonicalPictureBytes - 2, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CapturedLog log;
    auto runtime = makeRuntime(row.arguments, log);
    std::deque<SharedMediaPacket> empty;
    ActivationFigures figures;
    ASSERT_TRUE(activateCanonicalOutputs(*runtime, 1, empty, figures));
    ASSERT_TRUE(pushCanonicalStaging(
        *runtime, 1, inputFrame(std::vector<std::uint8_t>(row.pictureBytes, 50), 0)));
    std::lock_guard lock(runtime->staging.mutex);
    ASSERT_EQ(runtime->staging.videoFifo.size(), 1u);
    const SharedPayload& copy = runtime->staging.videoFifo.back().live;
    ASSERT_EQ(copy.size(), row.liveBytes);
    EXPECT_EQ(std::count(copy.begin(), copy.end(), 50), static_cast<std::ptrdiff_t>(row.liveBytes));
  }
}
