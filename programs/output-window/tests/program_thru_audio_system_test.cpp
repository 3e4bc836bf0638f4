// The Program Thru audio player in-process on its fake output: a real GStreamer pipeline whose
// sink only keeps time, driven through the player's operations.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.hpp"
#include "kestova/media/packet.hpp"
#include "kestova/output_window/program_thru_audio.hpp"

namespace media_poc {
namespace {

using kestova::media::MediaPacket;
using kestova::media::MediaPacketType;
using kestova::media::MediaStream;
using kestova::testing::eventually;

constexpr std::uint64_t kBlockNs = 41'666'667;
constexpr std::size_t kBlockBytes = 2000 * 4;

MediaPacket block(std::uint64_t sequence, std::uint64_t ptsNs, std::size_t bytes = kBlockBytes) {
  return kestova::media::makeMediaPacket(MediaPacketType::audioBlock, MediaStream::audio, sequence,
                                         ptsNs, kBlockNs, std::vector<std::uint8_t>(bytes, 0));
}

class ProgramThruAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(player_.startAudioPipeline(error)) << error;
    ASSERT_TRUE(player_.setAudioCaps(48000, 2, "S16LE", 2000, error)) << error;
  }

  bool push(MediaPacket packet) {
    std::string error;
    const bool ok = player_.pushAudioBlock(std::move(packet), error);
    lastError_ = error;
    return ok;
  }

  bool reachesPlaying() {
    return eventually(
        [&] {
          std::string error;
          EXPECT_TRUE(player_.pollAudioBus(error)) << error;
          return player_.audioPlaybackSnapshot().reachedPlaying;
        },
        10000);
  }

  ProgramThruAudioPlayer player_{false};
  std::string lastError_;
};

TEST(ProgramThruAudioLaunch, BothOutputsShareThePipelineAndDifferOnlyInTheSink) {
  const std::string fake = programThruAudioLaunch(false);
  const std::string real = programThruAudioLaunch(true);
  const std::string head =
      "appsrc name=audio_src is-live=true format=time block=false max-bytes=192000 "
      "leaky-type=downstream ! queue max-size-buffers=0 max-size-bytes=0 "
      "max-size-time=300000000 leaky=downstream ! audioconvert ! audioresample ! ";
  EXPECT_EQ(fake, head + "fakesink name=audio_sink sync=true");
  EXPECT_EQ(real, head + "pulsesink name=audio_sink sync=true");
}

TEST_F(ProgramThruAudio, RefusesWhatItCannotPlay) {
  std::string error;
  struct Caps {
    std::uint32_t rate;
    std::uint32_t channels;
    const char* format;
    std::uint32_t framesPerBlock;
  };
  for (const Caps caps :
       {Caps{44100, 2, "S16LE", 2000}, Caps{48000, 1, "S16LE", 2000}, Caps{48000, 2, "S16BE", 2000},
        Caps{48000, 2, "S16LE\r", 2000}, Caps{48000, 2, "S16LE", 0}}) {
    error.clear();
    EXPECT_FALSE(
        player_.setAudioCaps(caps.rate, caps.channels, caps.format, caps.framesPerBlock, error));
    EXPECT_EQ(error, "unsupported Program Thru audio format");
  }
  error.clear();
  EXPECT_FALSE(player_.flushAudioGeneration(0, error));
  EXPECT_EQ(error, "invalid Program Thru audio generation");

  // No generation yet, an empty payload, or another packet type: not an audio block to play.
  EXPECT_FALSE(push(block(0, 0)));
  EXPECT_EQ(lastError_, "invalid Program Thru audio block");
  ASSERT_TRUE(player_.flushAudioGeneration(1, error)) << error;
  EXPECT_FALSE(push(block(0, 0, 0)));
  EXPECT_EQ(lastError_, "invalid Program Thru audio block");
  MediaPacket frame = block(0, 0);
  frame.header.type = MediaPacketType::videoFrame;
  EXPECT_FALSE(push(std::move(frame)));
  EXPECT_EQ(lastError_, "invalid Program Thru audio block");
  EXPECT_EQ(player_.audioPlaybackSnapshot().pushedBlocks, 0u);
  EXPECT_EQ(player_.audioPlaybackSnapshot().appsrcFailures, 0u);
}

TEST_F(ProgramThruAudio, PlaysAGenerationAndReachesPlaying) {
  std::string error;
  ASSERT_TRUE(player_.flushAudioGeneration(1, error)) << error;
  for (std::uint64_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(push(block(i, 5'000'000'000 + i * kBlockNs))) << lastError_;
  }
  EXPECT_TRUE(reachesPlaying());
  const AudioPlaybackStats stats = player_.audioPlaybackSnapshot();
  EXPECT_EQ(stats.pushedBlocks, 10u);
  EXPECT_EQ(stats.pushedBytes, 10 * kBlockBytes);
  EXPECT_EQ(stats.generationChanges, 1u);
  EXPECT_EQ(stats.appsrcFailures, 0u);
  EXPECT_EQ(stats.firstSourcePtsNanoseconds, 5'000'000'000u);
  EXPECT_EQ(stats.lastSourcePtsNanoseconds, 5'000'000'000u + 9 * kBlockNs);
  // The generation's first block is running time 0.
  EXPECT_EQ(stats.lastLocalEndNanoseconds, 10 * kBlockNs);
}

// Each new generation flushes and starts its own timeline; the same generation again changes
// nothing, and the pipeline keeps taking blocks after every flush.
TEST_F(ProgramThruAudio, GenerationChangesRebaseTheTimeline) {
  std::string error;
  ASSERT_TRUE(player_.flushAudioGeneration(1, error)) << error;
  ASSERT_TRUE(push(block(0, 9'000'000'000)));
  ASSERT_TRUE(push(block(1, 9'000'000'000 + kBlockNs)));
  EXPECT_TRUE(reachesPlaying());
  ASSERT_TRUE(player_.flushAudioGeneration(1, error)) << error;
  EXPECT_EQ(player_.audioPlaybackSnapshot().generationChanges, 1u);

  ASSERT_TRUE(player_.flushAudioGeneration(2, error)) << error;
  EXPECT_EQ(player_.audioPlaybackSnapshot().generationChanges, 2u);
  // The new generation's base is its first block, even with a lower PTS than before; a block
  // earlier than the base is placed at 0.
  ASSERT_TRUE(push(block(0, 1'000'000'000))) << lastError_;
  ASSERT_TRUE(push(block(1, 500'000'000))) << lastError_;
  for (std::uint64_t i = 2; i < 12; ++i) {
    ASSERT_TRUE(push(block(i, 1'000'000'000 + i * kBlockNs))) << lastError_;
  }
  AudioPlaybackStats stats = player_.audioPlaybackSnapshot();
  EXPECT_EQ(stats.pushedBlocks, 14u);
  EXPECT_EQ(stats.firstSourcePtsNanoseconds, 9'000'000'000u);  // of the run, not the generation
  EXPECT_EQ(stats.lastLocalEndNanoseconds, 12 * kBlockNs);
  EXPECT_TRUE(player_.pollAudioBus(error)) << error;

  ASSERT_TRUE(player_.flushAudioGeneration(3, error)) << error;
  ASSERT_TRUE(push(block(0, 0))) << lastError_;
  stats = player_.audioPlaybackSnapshot();
  EXPECT_EQ(stats.generationChanges, 3u);
  EXPECT_EQ(stats.lastLocalEndNanoseconds, 12 * kBlockNs);  // the largest end so far stays
  EXPECT_TRUE(player_.pollAudioBus(error)) << error;
}

TEST_F(ProgramThruAudio, PushAfterEndOfStreamFailsWithTheFlow) {
  std::string error;
  ASSERT_TRUE(player_.flushAudioGeneration(1, error)) << error;
  ASSERT_TRUE(push(block(0, 0)));
  player_.endAudioStream();
  EXPECT_FALSE(push(block(1, kBlockNs)));
  EXPECT_EQ(lastError_, "Program Thru audio appsrc flow=-3");
  const AudioPlaybackStats stats = player_.audioPlaybackSnapshot();
  EXPECT_EQ(stats.appsrcFailures, 1u);
  EXPECT_EQ(stats.pushedBlocks, 1u);
}

TEST_F(ProgramThruAudio, StopIsSafeTwiceAndEndsEveryOperation) {
  std::string error;
  EXPECT_TRUE(player_.startAudioPipeline(error));  // already started: at once
  ASSERT_TRUE(player_.flushAudioGeneration(1, error)) << error;
  ASSERT_TRUE(push(block(0, 0)));
  player_.stopAudioPipeline();
  player_.stopAudioPipeline();
  EXPECT_FALSE(player_.started());
  EXPECT_FALSE(player_.pollAudioBus(error));
  EXPECT_FALSE(push(block(1, kBlockNs)));
  EXPECT_EQ(lastError_, "invalid Program Thru audio block");
  EXPECT_FALSE(player_.flushAudioGeneration(2, error));
  player_.endAudioStream();  // nothing to end: no effect
  // The figures of the run outlive the pipeline, for the summary.
  EXPECT_EQ(player_.audioPlaybackSnapshot().pushedBlocks, 1u);
  // A stopped player can start again.
  EXPECT_TRUE(player_.startAudioPipeline(error)) << error;
}

}  // namespace
}  // namespace media_poc
