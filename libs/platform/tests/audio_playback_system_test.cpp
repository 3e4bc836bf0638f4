// Playback through a private sound server: a stream that plays, no server at all, and a server
// that goes away while the stream plays.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "display_servers.hpp"
#include "kestova/platform/audio_playback.hpp"
#include "kestova/platform/process.hpp"

namespace kp = kestova::platform;

namespace {

// Points libpulse at `server` for the rest of the test program (later tests set their own).
void useServer(const std::string& server) { ASSERT_TRUE(kp::setEnvironmentVariable("PULSE_SERVER", server)); }

TEST(AudioPlayback, PlaysIntoTheServerAndDrains) {
  kestova::testing::PulseAudioServer server;
  ASSERT_TRUE(server.running()) << server.error();
  useServer(server.server());
  kestova::testing::MonitorRecording recording(server);
  ASSERT_TRUE(recording.running()) << recording.error();
  std::string error;
  std::optional<kp::AudioPlayback> playback = kp::AudioPlayback::open({}, &error);
  ASSERT_TRUE(playback) << error;
  // Half a second of a square wave at 1/4 of full scale.
  std::vector<std::int16_t> samples(48000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = (i / 96) % 2 == 0 ? 8192 : -8192;
  }
  EXPECT_TRUE(playback->write(samples));
  EXPECT_TRUE(playback->drain());
  EXPECT_EQ(playback->error(), "");
  // Half a frame is refused, nothing is sent.
  EXPECT_FALSE(playback->write(std::vector<std::int16_t>(3)));
  recording.stop();
  EXPECT_GE(kestova::testing::peakAmplitude(recording.samples()), 8000);
}

TEST(AudioPlayback, WithoutAServerTheOpenFailsAtOnceWithItsReason) {
  useServer("unix:/nonexistent/kestova-no-server");
  std::string error;
  EXPECT_FALSE(kp::AudioPlayback::open({}, &error));
  EXPECT_FALSE(error.empty());
  kp::AudioPlaybackOptions bad;
  bad.channels = 0;
  EXPECT_FALSE(kp::AudioPlayback::open(bad, &error));
  EXPECT_EQ(error, "invalid sample format");
}

TEST(AudioPlayback, AServerThatGoesAwayEndsTheStreamWithoutHangingTheWriter) {
  auto server = std::make_unique<kestova::testing::PulseAudioServer>();
  ASSERT_TRUE(server->running()) << server->error();
  useServer(server->server());
  std::string error;
  std::optional<kp::AudioPlayback> playback = kp::AudioPlayback::open({}, &error);
  ASSERT_TRUE(playback) << error;
  const std::vector<std::int16_t> block(960, 100);
  ASSERT_TRUE(playback->write(block));
  server.reset();
  // The writer blocks while the sink takes the sound in real time; once the server is gone the
  // next write that waits sees the lost connection.
  bool written = true;
  for (int i = 0; i < 1000 && written; ++i) {
    written = playback->write(block);
  }
  EXPECT_FALSE(written);
  EXPECT_FALSE(playback->error().empty());
  EXPECT_FALSE(playback->drain());
}

}  // namespace
