// Playback through a private sound server: a stream that plays, no server at all, and a server
// that goes away while the stream plays.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
void useServer(const std::string& server) {
  ASSERT_TRUE(kp::setEnvironmentVariable("PULSE_SERVER", server));
}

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

TEST(AudioPlayback, AServerThatNeverAnswersFailsTheOpenAfterItsDeadline) {
  // A listener that never accepts: the connection completes in the kernel, and no answer comes.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  useServer("tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  kp::AudioPlaybackOptions options;
  options.connectTimeoutMs = 300;
  std::string error;
  EXPECT_FALSE(kp::AudioPlayback::open(options, &error));
  EXPECT_EQ(error, "sound server did not answer within 300 ms");
  ::close(listener);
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
