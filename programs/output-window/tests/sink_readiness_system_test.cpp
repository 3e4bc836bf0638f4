// The player in-process on the shared Xvfb (hidden window, fake audio sink): the synchronised
// start of both pipelines, the timeline origin, generation changes around the start, and the end
// of streams that never start.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "kestova/output_window/playback.hpp"

namespace media_poc {
namespace {

using kestova::media::MediaPacket;
using kestova::media::MediaPacketType;
using kestova::media::MediaStream;
using kestova::testing::eventually;

constexpr std::uint64_t kFrameNs = 41'666'667;  // 24/1
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::size_t kAudioBlockBytes = 2000 * 4;  // 2000 frames of 16-bit stereo

struct Format {
  std::uint32_t width = 64;
  std::uint32_t height = 36;
  std::string pixelFormat = "NV12";
  std::uint32_t stride() const { return pixelFormat == "NV12" ? width : width * 4; }
  std::size_t bytes() const {
    return pixelFormat == "NV12" ? std::size_t{width} * height * 3 / 2 : std::size_t{stride()} * height;
  }
};

MediaPacket videoFrame(std::uint64_t sequence, std::uint64_t pts, const Format& format = {}) {
  MediaPacket packet;
  packet.header.type = MediaPacketType::videoFrame;
  packet.header.stream = MediaStream::video;
  packet.header.sequence = sequence;
  packet.header.ptsNs = pts;
  packet.header.durationNs = kFrameNs;
  packet.payload.assign(format.bytes(), 0x80);
  return packet;
}

MediaPacket audioBlock(std::uint64_t sequence, std::uint64_t pts) {
  MediaPacket packet;
  packet.header.type = MediaPacketType::audioBlock;
  packet.header.stream = MediaStream::audio;
  packet.header.sequence = sequence;
  packet.header.ptsNs = pts;
  packet.header.durationNs = kFrameNs;
  packet.payload.assign(kAudioBlockBytes, 0);
  return packet;
}

PlaybackStatus status() { return {"r1", "connected", 0, 0}; }

// `count` pairs of one frame and one block from `first`, at 24/1 like a live route: the audio
// path holds only 300 ms, so a whole second at once would overflow it by design.
// `audioLead` moves the sound ahead of the pictures on the timeline, so that blocks wait inside
// the audio pipeline for their time.
void feedLive(Playback& playback, std::uint64_t first, std::uint64_t count, std::uint64_t basePts = 0,
              std::uint64_t audioLead = 0) {
  const auto origin = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    std::this_thread::sleep_until(origin + std::chrono::nanoseconds(i * kFrameNs));
    const std::uint64_t pts = basePts + (first + i) * kFrameNs;
    playback.submitMediaSample(videoFrame(first + i, pts), status());
    playback.submitMediaSample(audioBlock(first + i, pts + audioLead), status());
  }
}

class SinkReadiness : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& xvfb = kestova::testing::sharedXvfb();
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    // The player opens the display of its environment, as the program does.
    setenv("DISPLAY", xvfb.display().c_str(), 1);
  }

  // An initialised player with the first generation and a format, as the receiver leaves it.
  static std::unique_ptr<Playback> start(bool ultraLowLatency = false, const Format& format = {}) {
    PlaybackSettings settings;
    settings.name = "r1";
    settings.statusProvider = [] { return status(); };
    settings.windowVisible = false;
    settings.diagnostics = true;
    settings.audioOutputIsWasapi = false;
    settings.ultraLowLatency = ultraLowLatency;
    auto playback = makeSinkPlayback(std::move(settings));
    std::string error;
    if (!playback->initialize(error)) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    EXPECT_TRUE(playback->flushGeneration(1));  // the same generation again changes nothing
    EXPECT_TRUE(playback->setVideoFormat(format.width, format.height, format.stride(), 24, 1,
                                         format.pixelFormat));
    return playback;
  }

  static bool waitReady(Playback& playback) {
    return eventually([&] { return playback.statistics().readiness.ready || !playback.error().empty(); },
                      20000) &&
           playback.statistics().readiness.ready;
  }

  // The whole stream reached both sinks, or playback failed.
  static bool waitPlayed(Playback& playback, std::uint64_t frames, std::uint64_t blocks) {
    return eventually(
        [&] {
          const auto s = playback.statistics();
          return (s.pipelineVideoFrames >= frames && s.pipelineAudioBlocks >= blocks) ||
                 !playback.error().empty();
        },
        20000);
  }
};

// A normal start: one sample per track prerolls both pipelines, both play from one base time,
// and the rebase happens only once the first frame was shown and the first block heard.
TEST_F(SinkReadiness, NormalStartFillsTheReadinessRecordInOrder) {
  auto playback = start();
  ASSERT_NE(playback, nullptr);
  feedLive(*playback, 100, 24, 5'000 * kMs - 100 * kFrameNs);
  ASSERT_TRUE(waitReady(*playback)) << playback->error();
  ASSERT_TRUE(waitPlayed(*playback, 24, 24));
  playback->markEndOfStream();
  playback->stop();
  EXPECT_EQ(playback->error(), "");
  const PlaybackStatistics s = playback->statistics();
  const StreamReadinessRecord& r = s.readiness;
  EXPECT_TRUE(r.prerollReady);
  EXPECT_TRUE(r.ready);
  EXPECT_TRUE(r.baseTimeRebased);
  EXPECT_TRUE(r.sharedClock);
  EXPECT_TRUE(r.baseTimesEqual);
  EXPECT_TRUE(r.baseTimesEstablished);
  EXPECT_TRUE(r.videoCapsNegotiated);
  EXPECT_TRUE(r.videoSegmentSeen);
  EXPECT_FALSE(r.readinessTimedOut);
  // The preroll samples are the first of each track, and they are what the sinks showed first.
  EXPECT_EQ(r.prerollVideoSequence, 100u);
  EXPECT_EQ(r.prerollAudioSequence, 100u);
  EXPECT_EQ(r.readyVideoPresentSequence, r.prerollVideoSequence);
  EXPECT_EQ(r.readyAudioSinkSequence, r.prerollAudioSequence);
  EXPECT_EQ(r.prerollVideoSampleCount, 1u);
  EXPECT_EQ(r.prerollAudioSampleCount, 1u);
  EXPECT_EQ(r.prerollVideoSourcePtsNanoseconds, 5'000 * kMs);
  EXPECT_EQ(r.prerollVideoAppsrcPtsNanoseconds, 0u);
  EXPECT_EQ(r.prerollVideoDurationNanoseconds, kFrameNs);
  EXPECT_EQ(r.readinessTimeoutNanoseconds, 2'000'000'000u);
  // The workers took over at the samples after the preroll ones, or found none queued yet.
  EXPECT_TRUE(r.workerReleaseVideoHeadSequence == 0 || r.workerReleaseVideoHeadSequence == 101u);
  EXPECT_TRUE(r.workerReleaseAudioHeadSequence == 0 || r.workerReleaseAudioHeadSequence == 101u);
  // Every step in its order.
  const std::vector<std::pair<const char*, std::uint64_t>> order = {
      {"pipelineCreated", r.pipelineCreatedTimestampNanoseconds},
      {"pausedRequested", r.pausedRequestedTimestampNanoseconds},
      {"audioPausedRequested", r.audioPausedRequestedTimestampNanoseconds},
      {"videoPrerollPush", r.videoPrerollPushTimestampNanoseconds},
      {"audioPrerollPush", r.audioPrerollPushTimestampNanoseconds},
      {"audioPrerollCompleted", r.audioPrerollCompletedTimestampNanoseconds},
      {"playingRequested", r.playingRequestedTimestampNanoseconds},
      {"audioPlayingRequested", r.audioPlayingRequestedTimestampNanoseconds},
      {"ready", r.readyTimestampNanoseconds},
      {"workerReleased", r.workerReleasedTimestampNanoseconds},
  };
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_GT(order[i].second, 0u) << order[i].first;
    if (i > 0) {
      EXPECT_LE(order[i - 1].second, order[i].second) << order[i - 1].first << " " << order[i].first;
    }
  }
  // The sinks held their samples before anything played: a real preroll.
  EXPECT_LE(r.firstPresentTimestampNanoseconds, r.playingRequestedTimestampNanoseconds);
  EXPECT_LE(r.firstAudioSinkInputTimestampNanoseconds, r.playingRequestedTimestampNanoseconds);
  EXPECT_LE(r.videoPrerollCompletedTimestampNanoseconds, r.playingRequestedTimestampNanoseconds);
  EXPECT_GE(r.videoPrerollPushTimestampNanoseconds, r.firstVideoAppsrcPushTimestampNanoseconds);
  EXPECT_EQ(r.firstAppsrcPushTimestampNanoseconds, r.firstVideoAppsrcPushTimestampNanoseconds);
  EXPECT_GE(r.videoPausedReachedTimestampNanoseconds, r.pausedRequestedTimestampNanoseconds);
  EXPECT_GE(r.playingReachedTimestampNanoseconds, r.playingRequestedTimestampNanoseconds);
  // The start is the rebased base time, equal on both pipelines and kept to the end.
  EXPECT_EQ(s.playbackStartClockTimeNanoseconds, r.rebasedBaseTimeNanoseconds);
  EXPECT_EQ(s.playbackStartRunningTimeNanoseconds, r.runningTimeAfterRebaseNanoseconds);
  EXPECT_EQ(s.videoBaseTimeNanoseconds, r.rebasedBaseTimeNanoseconds);
  EXPECT_EQ(s.audioBaseTimeNanoseconds, r.rebasedBaseTimeNanoseconds);
  EXPECT_TRUE(s.pipelinesShareClock);
  EXPECT_TRUE(s.videoPipelineReachedPlaying);
  EXPECT_TRUE(s.audioPipelineReachedPlaying);
  EXPECT_EQ(s.timelineBasePtsNanoseconds, 5'000 * kMs);
  EXPECT_EQ(s.pipelineVideoFrames, 24u);
  EXPECT_EQ(s.pipelineAudioBlocks, 24u);
  // The pipelines' own queues keep the newest samples when a slow start left a backlog.
  EXPECT_GT(s.audioSinkInputBuffers, 0u);
  EXPECT_EQ(s.lastAudioSinkSequence, 123u);
  EXPECT_EQ(s.lastVideoSinkSequence, 123u);
}

// The origin is the smaller first PTS of the two tracks; a sample below it plays at the origin.
TEST_F(SinkReadiness, TimelineOriginAndRunningTimes) {
  struct Sample {
    bool video;
    std::uint64_t sequence;
    std::uint64_t ptsMs;
  };
  struct Case {
    const char* label;
    std::vector<Sample> samples;
    std::uint64_t basePtsMs;
    std::vector<std::uint64_t> videoAppsrcMs;  // in push order
    std::vector<std::uint64_t> audioAppsrcMs;
  };
  const Case cases[] = {
      {"audio before video",
       {{false, 0, 500}, {false, 1, 540}, {true, 0, 600}, {true, 1, 640}},
       500, {100, 140}, {0, 40}},
      {"video before audio",
       {{true, 0, 1000}, {true, 1, 1040}, {false, 0, 1020}},
       1000, {0, 40}, {20}},
      {"pts below the base",
       {{true, 0, 1000}, {false, 0, 1200}, {false, 1, 900}, {true, 1, 950}},
       1000, {0, 0}, {200, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto playback = start();
    ASSERT_NE(playback, nullptr);
    for (const auto& sample : c.samples) {
      playback->submitMediaSample(sample.video ? videoFrame(sample.sequence, sample.ptsMs * kMs)
                                               : audioBlock(sample.sequence, sample.ptsMs * kMs),
                                  status());
    }
    ASSERT_TRUE(waitReady(*playback)) << playback->error();
    ASSERT_TRUE(waitPlayed(*playback, c.videoAppsrcMs.size(), c.audioAppsrcMs.size()));
    playback->markEndOfStream();
    playback->stop();
    EXPECT_EQ(playback->error(), "");
    const PlaybackStatistics s = playback->statistics();
    EXPECT_EQ(s.timelineBasePtsNanoseconds, c.basePtsMs * kMs);
    auto times = [](const std::vector<BufferTrace>& traces) {
      std::vector<std::uint64_t> ms;
      for (const auto& t : traces) ms.push_back(t.ptsNanoseconds / kMs);
      return ms;
    };
    EXPECT_EQ(times(s.firstVideoAppsrcBuffers), c.videoAppsrcMs);
    EXPECT_EQ(times(s.firstAudioAppsrcBuffers), c.audioAppsrcMs);
  }
}

// Streams that cannot start: nothing plays, the run still ends within the drain's bounds, and
// only a stream that did establish its origin but lost a track reports an error.
TEST_F(SinkReadiness, StreamsThatNeverStartEndCleanly) {
  const Format big{2048, 1024, "BGRA8"};  // exactly the ultra-low-latency queue's capacity
  struct Case {
    const char* label;
    bool ultraLowLatency;
    Format format;
    std::vector<MediaPacket> (*samples)();
    const char* error;
    std::uint64_t pendingDroppedAudio;
  };
  const Case cases[] = {
      {"only video", false, Format{},
       [] {
         std::vector<MediaPacket> v;
         for (std::uint64_t i = 0; i < 10; ++i) v.push_back(videoFrame(i, i * kFrameNs));
         return v;
       },
       "", 0},
      {"nothing at all", false, Format{}, [] { return std::vector<MediaPacket>{}; }, "", 0},
      {"origin set, then every audio block dropped by the queue", true, big,
       [] {
         std::vector<MediaPacket> v;
         v.push_back(audioBlock(0, 0));
         v.push_back(videoFrame(0, 0, Format{2048, 1024, "BGRA8"}));
         return v;
       },
       "stream readiness ended before the first audio sample was available", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto playback = start(c.ultraLowLatency, c.format);
    ASSERT_NE(playback, nullptr);
    for (auto& packet : c.samples()) playback->submitMediaSample(std::move(packet), status());
    playback->markEndOfStream();
    const auto begin = std::chrono::steady_clock::now();
    playback->stop();
    // 1 s for the workers and 2 s for the end of stream at most; generous for loaded machines.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(8));
    EXPECT_EQ(playback->error(), c.error);
    const PlaybackStatistics s = playback->statistics();
    EXPECT_EQ(s.pipelineVideoFrames, 0u);
    EXPECT_EQ(s.pipelineAudioBlocks, 0u);
    EXPECT_FALSE(s.readiness.ready);
    EXPECT_EQ(s.readiness.pendingQueueDroppedAudioBlocks, c.pendingDroppedAudio);
  }
}

// The same generation twice changes nothing; a new generation after the start flushes the video
// path, silences the old sound and plays on, on the same timeline.
TEST_F(SinkReadiness, GenerationChangesAfterTheStart) {
  auto playback = start();
  ASSERT_NE(playback, nullptr);
  // Sound 200 ms ahead of the pictures waits inside the audio pipeline (which holds 300 ms), so
  // the change below finds blocks of the old generation there, and none in the player's queue.
  constexpr std::uint64_t kLead = 200 * kMs;
  feedLive(*playback, 0, 6, 0, kLead);
  EXPECT_TRUE(playback->flushGeneration(1));  // the same generation again changes nothing
  feedLive(*playback, 6, 6, 0, kLead);
  ASSERT_TRUE(waitReady(*playback)) << playback->error();
  ASSERT_TRUE(waitPlayed(*playback, 12, 12));
  const PlaybackStatistics before = playback->statistics();
  EXPECT_EQ(before.generationFlushCount, 0u);
  EXPECT_EQ(before.discardedStaleGenerationVideoSinkBuffers, 0u);
  EXPECT_EQ(before.discardedStaleGenerationAudioSinkBuffers, 0u);

  ASSERT_TRUE(playback->flushGeneration(2));
  EXPECT_EQ(playback->currentGeneration(), 2u);
  feedLive(*playback, 12, 12, 0, kLead);
  ASSERT_TRUE(waitPlayed(*playback, 24, 24));
  ASSERT_TRUE(eventually([&] { return playback->statistics().generationFirstPresents.size() == 2; }, 20000));
  playback->markEndOfStream();
  playback->stop();
  EXPECT_EQ(playback->error(), "");
  const PlaybackStatistics s = playback->statistics();
  EXPECT_EQ(s.generationFlushCount, 1u);
  ASSERT_EQ(s.generationFirstPresents.size(), 2u);
  EXPECT_EQ(s.generationFirstPresents[0].generation, 1u);
  EXPECT_EQ(s.generationFirstPresents[1].generation, 2u);
  EXPECT_GE(s.generationFirstPresents[1].sequence, 12u);
  EXPECT_EQ(s.staleGenerationPresentFrames, 0u);
  // The old blocks inside the audio pipeline came out at its sink as silence. (How many blocks
  // reach the sink in all depends on the start: a slow one leaves a backlog that the pipeline's
  // 300 ms queue trims by design.)
  EXPECT_GT(s.discardedStaleGenerationAudioSinkBuffers, 0u);
  // The readiness ran once; the second generation kept the first one's timeline.
  EXPECT_EQ(s.readiness.prerollVideoSampleCount, 1u);
  EXPECT_EQ(s.timelineBasePtsNanoseconds, 0u);
  EXPECT_EQ(s.lastVideoSinkSequence, 23u);
  EXPECT_EQ(s.lastAudioSinkSequence, 23u);
}

// A generation change while the start is pending (a source appearing just after the window
// connected) never ends playback: the new generation plays, whether the change came before the
// preroll took its samples, while they prerolled or while the pipelines started. The change lands
// at a different point on each round.
TEST_F(SinkReadiness, GenerationChangeWhileReadinessIsPendingPlaysTheNewGeneration) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto playback = start();
    ASSERT_NE(playback, nullptr);
    playback->submitMediaSample(videoFrame(0, 0), status());
    playback->submitMediaSample(audioBlock(0, 0), status());
    std::this_thread::sleep_for(std::chrono::microseconds(round * 500));  // varies the point only
    ASSERT_TRUE(playback->flushGeneration(2)) << playback->error();
    for (std::uint64_t i = 1; i < 4; ++i) {
      playback->submitMediaSample(videoFrame(i, i * kFrameNs), status());
      playback->submitMediaSample(audioBlock(i, i * kFrameNs), status());
    }
    const bool secondShown = eventually(
        [&] {
          for (const auto& entry : playback->statistics().generationFirstPresents) {
            if (entry.generation == 2 && entry.presentWallNanoseconds != 0) return true;
          }
          return !playback->error().empty();
        },
        20000);
    EXPECT_TRUE(secondShown);
    EXPECT_EQ(playback->error(), "");
    playback->markEndOfStream();
    playback->stop();
    const PlaybackStatistics s = playback->statistics();
    EXPECT_FALSE(s.readiness.readinessTimedOut);
    EXPECT_EQ(s.lastVideoSinkSequence, 3u);
    EXPECT_EQ(s.lastAudioSinkSequence, 3u);
  }
}

// Many starts in a row: the preroll, the start and the rebase never time out or fail.
TEST_F(SinkReadiness, RepeatedStartsNeverFail) {
  constexpr int kCycles = 200;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    auto playback = start();
    ASSERT_NE(playback, nullptr);
    for (std::uint64_t i = 0; i < 3; ++i) {
      playback->submitMediaSample(videoFrame(i, i * kFrameNs), status());
      playback->submitMediaSample(audioBlock(i, i * kFrameNs), status());
    }
    ASSERT_TRUE(waitReady(*playback)) << playback->error();
    playback->stop();
    ASSERT_EQ(playback->error(), "");
    ASSERT_FALSE(playback->statistics().readiness.readinessTimedOut);
  }
}

// A new size with each new generation while frames of the old one are still queued: the old
// frames are dropped with their generation, never pushed against the new size.
TEST_F(SinkReadiness, SizeAndGenerationChangesNeverMixSizes) {
  auto playback = start();
  ASSERT_NE(playback, nullptr);
  std::uint64_t sequence = 0;
  const Format sizes[] = {{64, 36, "NV12"}, {128, 72, "BGRA8"}, {96, 54, "NV12"}, {32, 18, "BGRA8"}};
  for (std::uint64_t generation = 1; generation <= 50; ++generation) {
    const Format& format = sizes[generation % 4];
    if (generation > 1) {
      // The receiver's order for a new generation: flush first, then the new format.
      ASSERT_TRUE(playback->flushGeneration(generation)) << playback->error();
      ASSERT_TRUE(playback->setVideoFormat(format.width, format.height, format.stride(), 24, 1,
                                           format.pixelFormat));
    } else {
      ASSERT_TRUE(playback->setVideoFormat(format.width, format.height, format.stride(), 24, 1,
                                           format.pixelFormat));
    }
    for (int i = 0; i < 3; ++i, ++sequence) {
      playback->submitMediaSample(videoFrame(sequence, sequence * kFrameNs, format), status());
      playback->submitMediaSample(audioBlock(sequence, sequence * kFrameNs), status());
    }
    if (generation == 1) {
      ASSERT_TRUE(waitReady(*playback)) << playback->error();
    }
  }
  ASSERT_TRUE(eventually(
      [&] {
        const auto s = playback->statistics();
        return (!s.generationFirstPresents.empty() &&
                s.generationFirstPresents.back().generation == 50 &&
                s.generationFirstPresents.back().presentWallNanoseconds != 0) ||
               !playback->error().empty();
      },
      20000));
  playback->markEndOfStream();
  playback->stop();
  EXPECT_EQ(playback->error(), "");
  const PlaybackStatistics s = playback->statistics();
  EXPECT_EQ(s.generationFlushCount, 49u);
  EXPECT_EQ(s.lastVideoSinkSequence, sequence - 1);
}

// Where the audio blocks went, added up: every block handed to the player is at the sink, or in
// exactly one of the places it can be dropped or still wait.
std::uint64_t placed(const AudioBlockAccounting& a) {
  return a.reachedAudioSink + a.droppedQueueOverflow + a.droppedStaleGeneration +
         a.droppedLeakyAppsrc + a.droppedLeakyQueue + a.droppedWhileNotPlaying +
         a.droppedAtPlaybackEnd + a.waitingInPlayerQueue + a.insidePipeline;
}

// Every audio block is accounted for, wherever it goes: to the sink, or dropped and counted by
// the place that dropped it.
TEST_F(SinkReadiness, EveryAudioBlockIsAccountedFor) {
  struct Case {
    const char* label;
    bool ultraLowLatency;
    Format format;
    // Feeds the player; returns the audio blocks it submitted.
    std::uint64_t (*feed)(Playback&);
    bool endOfStream;
    std::uint64_t AudioBlockAccounting::*dropped;  // the place this case must drop in, if any
  };
  const Case cases[] = {
      // Samples that came while the pipelines started leave the stream ahead of the clock for the
      // whole run; the audio pipeline holds that lead, so nothing is dropped for it.
      {"half a second of backlog at the start, then live", false, Format{},
       [](Playback& p) -> std::uint64_t {
         for (std::uint64_t i = 0; i < 12; ++i) {
           p.submitMediaSample(videoFrame(i, i * kFrameNs), status());
           p.submitMediaSample(audioBlock(i, i * kFrameNs), status());
         }
         feedLive(p, 12, 60);
         return 72;
       },
       true, nullptr},
      // Sound that jumps further ahead than the audio queue may ever hold (10 s) while earlier
      // sound still waits in it is dropped there, and counted; what the end of stream leaves
      // inside the pipeline is counted too.
      {"sound jumping eleven seconds ahead", false, Format{},
       [](Playback& p) -> std::uint64_t {
         for (std::uint64_t i = 0; i < 24; ++i) {
           const std::uint64_t jump = i < 12 ? 0 : 11'000 * kMs;
           p.submitMediaSample(videoFrame(i, i * kFrameNs), status());
           p.submitMediaSample(audioBlock(i, i * kFrameNs + jump), status());
         }
         return 24;
       },
       true, &AudioBlockAccounting::droppedLeakyQueue},
      // A new generation before the queued samples were pushed drops them.
      {"a new generation while samples wait", false, Format{},
       [](Playback& p) -> std::uint64_t {
         for (std::uint64_t i = 0; i < 24; ++i) {
           p.submitMediaSample(videoFrame(i, i * kFrameNs), status());
           p.submitMediaSample(audioBlock(i, i * kFrameNs), status());
         }
         EXPECT_TRUE(p.flushGeneration(2));
         feedLive(p, 24, 24);
         return 48;
       },
       true, &AudioBlockAccounting::droppedStaleGeneration},
      // Pictures that overfill the player's queue (six of 8 MiB in its 32 MiB) while the
      // pipelines start push the oldest samples out: the sound that came first.
      {"the player's queue overflows", false, Format{2048, 1024, "BGRA8"},
       [](Playback& p) -> std::uint64_t {
         std::vector<MediaPacket> packets;
         for (std::uint64_t i = 0; i < 12; ++i) packets.push_back(audioBlock(i, i * kFrameNs));
         for (std::uint64_t i = 0; i < 6; ++i) {
           packets.push_back(videoFrame(i, i * kFrameNs, Format{2048, 1024, "BGRA8"}));
         }
         for (std::uint64_t i = 12; i < 18; ++i) packets.push_back(audioBlock(i, i * kFrameNs));
         for (auto& packet : packets) p.submitMediaSample(std::move(packet), status());
         return 18;
       },
       true, &AudioBlockAccounting::droppedQueueOverflow},
      // Stopped in the middle: what waits is counted where it waits; what comes after the stop
      // is dropped as not playing.
      {"stopped without an end of stream", false, Format{},
       [](Playback& p) -> std::uint64_t {
         feedLive(p, 0, 24, 0, 200 * kMs);
         return 24;
       },
       false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto playback = start(c.ultraLowLatency, c.format);
    ASSERT_NE(playback, nullptr);
    std::uint64_t submitted = c.feed(*playback);
    if (c.endOfStream) {
      // The workers take over (after a generation change during the start, without a rebase).
      ASSERT_TRUE(eventually(
          [&] {
            return playback->statistics().readiness.workerReleasedTimestampNanoseconds != 0 ||
                   !playback->error().empty();
          },
          20000))
          << playback->error();
      playback->markEndOfStream();
    }
    playback->stop();
    if (!c.endOfStream) {
      for (std::uint64_t i = 0; i < 3; ++i)
        playback->submitMediaSample(audioBlock(100 + i, 0), status());
      submitted += 3;
    }
    EXPECT_EQ(playback->error(), "");
    const AudioBlockAccounting a = playback->statistics().audioBlocks;
    EXPECT_EQ(a.handedToPlayer, submitted);
    EXPECT_EQ(placed(a), a.handedToPlayer)
        << "sink " << a.reachedAudioSink << ", overflow " << a.droppedQueueOverflow << ", stale "
        << a.droppedStaleGeneration << ", appsrc " << a.droppedLeakyAppsrc << ", queue "
        << a.droppedLeakyQueue << ", not playing " << a.droppedWhileNotPlaying << ", at the end "
        << a.droppedAtPlaybackEnd << ", waiting " << a.waitingInPlayerQueue << ", inside "
        << a.insidePipeline;
    if (c.dropped != nullptr) {
      EXPECT_GT(a.*c.dropped, 0u);
    } else if (c.endOfStream) {
      EXPECT_EQ(a.reachedAudioSink, submitted);
    } else {
      EXPECT_EQ(a.droppedWhileNotPlaying, 3u);
    }
  }
}

}  // namespace
}  // namespace media_poc
