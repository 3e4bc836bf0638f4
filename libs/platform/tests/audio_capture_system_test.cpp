// Process-tree audio capture against a private PulseAudio server per test: what is recorded (the
// tree and nothing else), the packet timeline, silence, and a server that goes away.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "audio_tones.hpp"
#include "display_servers.hpp"
#include "kestova/platform/audio_capture.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"

namespace kestova::platform {
namespace {

using testing::PulseAudioServer;

struct Activation {
  std::unique_ptr<ProcessLoopbackCapture> capture;
  std::uint32_t result = 0;
};

// Activates and waits (generously) for the completion.
Activation activateAndWait(pid_t target) {
  auto promise = std::make_shared<std::promise<std::uint32_t>>();
  std::future<std::uint32_t> done = promise->get_future();
  std::uint32_t error = 0;
  Activation activation;
  activation.capture = ProcessLoopbackCapture::activate(
      target, [promise](std::uint32_t code) { promise->set_value(code); }, &error);
  EXPECT_TRUE(activation.capture) << error;
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "no completion";
    activation.result = kErrorTimeout;
    return activation;
  }
  activation.result = done.get();
  return activation;
}

struct Recording {
  std::vector<LoopbackPacket> packets;
  std::uint32_t error = 0;
  std::vector<std::int16_t> samples() const {
    std::vector<std::int16_t> all;
    for (const LoopbackPacket& packet : packets) {
      all.insert(all.end(), packet.samples.begin(), packet.samples.end());
    }
    return all;
  }
};

// Records until `seconds` of packets arrived, the capture failed, or twice that time passed.
Recording record(ProcessLoopbackCapture& capture, double seconds) {
  std::uint32_t code = 0;
  std::optional<LocalEvent> ready = LocalEvent::create(EventReset::automatic, false, &code);
  EXPECT_TRUE(ready);
  EXPECT_EQ(capture.setReadyEvent(&*ready), 0u);
  EXPECT_EQ(capture.start(), 0u);
  Recording recording;
  const auto wanted = static_cast<std::size_t>(seconds * 100.0);
  const std::int64_t deadline = nowNs() + static_cast<std::int64_t>(seconds * 2e9) + 2'000'000'000;
  while (recording.packets.size() < wanted && nowNs() < deadline) {
    ready->wait(200);
    for (;;) {
      LoopbackPacket packet;
      recording.error = capture.readPacket(packet);
      if (recording.error != 0 || packet.frames == 0) {
        break;
      }
      recording.packets.push_back(std::move(packet));
    }
    if (recording.error != 0) {
      break;
    }
  }
  capture.stop();
  capture.setReadyEvent(nullptr);
  return recording;
}

class AudioCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << server_.error();
    ASSERT_TRUE(setEnvironmentVariable("PULSE_SERVER", server_.server()));
  }

  std::string tone(double hz, double dbfs, double seconds) {
    const std::string path = server_.folder() + "/tone-" + std::to_string(int(hz)) + ".raw";
    EXPECT_TRUE(testing::writeToneFile(path, hz, dbfs, seconds));
    return path;
  }
  std::optional<Process> play(const std::string& path) {
    return testing::startAudioChild(server_.server(), "/usr/bin/pacat",
                                    testing::pacatArguments(path));
  }
  std::optional<Process> shell(const std::string& script) {
    return testing::startAudioChild(server_.server(), "/bin/sh", {"-c", script});
  }
  // Waits until the capture records `count` streams.
  static bool waitForStreams(ProcessLoopbackCapture& capture, std::size_t count) {
    const std::int64_t deadline = nowNs() + 10'000'000'000;
    while (nowNs() < deadline) {
      if (capture.recordedStreams() == count) {
        return true;
      }
      sleepForMs(20);
    }
    return false;
  }

  PulseAudioServer server_;
};

TEST(AudioCaptureRefusals, TargetZeroAndMissingServer) {
  std::uint32_t error = 0;
  bool called = false;
  EXPECT_FALSE(ProcessLoopbackCapture::activate(
      0, [&](std::uint32_t) { called = true; }, &error));
  EXPECT_EQ(error, kErrorInvalidParameter);
  EXPECT_FALSE(called);

  ASSERT_TRUE(setEnvironmentVariable("PULSE_SERVER", "unix:/nonexistent/kestova/native"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    Activation activation = activateAndWait(currentProcessId());
    EXPECT_EQ(activation.result, kErrorGenFailure);
    EXPECT_EQ(activation.capture->start(), kErrorInvalidParameter);
  }
}

TEST(AudioCaptureTree, ParentChainFromProc) {
  EXPECT_TRUE(processIsInTree(currentProcessId(), currentProcessId()));
  EXPECT_TRUE(processIsInTree(currentProcessId(), 1));
  EXPECT_FALSE(processIsInTree(1, currentProcessId()));
  EXPECT_FALSE(processIsInTree(0, 1));
}

// The target's tone is recorded at its level; a tone of a process outside the tree is not; the
// target keeps playing on its sink (the null sink's own monitor still hears it).
TEST_F(AudioCaptureTest, RecordsTheTargetOnlyOnATimelineOfTenMillisecondPackets) {
  std::optional<Process> target = play(tone(1000.0, -12.0, 8.0));
  std::optional<Process> bystander = play(tone(1500.0, -12.0, 8.0));
  ASSERT_TRUE(target && bystander);
  Activation activation = activateAndWait(target->pid());
  ASSERT_EQ(activation.result, 0u);
  ASSERT_TRUE(waitForStreams(*activation.capture, 1));
  testing::MonitorRecording sink(server_);

  const std::int64_t before = nowQpc100ns();
  Recording recording = record(*activation.capture, 5.0);
  ASSERT_EQ(recording.error, 0u);
  ASSERT_GE(recording.packets.size(), 300u);
  for (std::size_t i = 0; i < recording.packets.size(); ++i) {
    const LoopbackPacket& packet = recording.packets[i];
    ASSERT_EQ(packet.frames, kLoopbackPacketFrames);
    ASSERT_EQ(packet.samples.size(), 960u);
    if (i > 0) {
      ASSERT_EQ(packet.position100ns - recording.packets[i - 1].position100ns, 100'000);
    }
  }
  EXPECT_GE(recording.packets.front().position100ns, before);
  EXPECT_LT(recording.packets.front().position100ns - before, 10'000'000);

  // The player's own buffering delays its first sound (by up to two seconds); from then on the
  // tone is continuous: 1.5 s from 100 ms after the first packet that is not silent, and its
  // level from then to the end of the recording.
  std::size_t first = 0;
  while (first < recording.packets.size() &&
         (recording.packets[first].flags & kLoopbackFlagSilent) != 0) {
    ++first;
  }
  ASSERT_LE(first + 160, recording.packets.size());
  // A loaded machine may deliver a stream's samples later than the mixing delay now and then,
  // and a player held back plays holes: the levels are those of the 10 ms blocks that came whole.
  std::vector<std::int16_t> steady;
  std::size_t silent = 0;
  for (std::size_t i = first + 10; i < recording.packets.size(); ++i) {
    silent += i < first + 160 && (recording.packets[i].flags & kLoopbackFlagSilent) != 0;
    steady.insert(steady.end(), recording.packets[i].samples.begin(),
                  recording.packets[i].samples.end());
  }
  EXPECT_LE(silent, 8u);
  const std::vector<double> target1000 = testing::wholeBlockToneLevels(steady, 1000.0);
  ASSERT_GE(target1000.size(), 100u) << "blocks of the tone that came whole";
  EXPECT_NEAR(testing::medianOf(target1000), -12.0, 1.0);
  EXPECT_LE(testing::toneLevelDbfs(steady, 1500.0), -55.0);

  sink.stop();
  EXPECT_GT(testing::peakAmplitude(sink.samples()), 4000);
  target->terminate(137);
  bystander->terminate(137);
}

TEST_F(AudioCaptureTest, SilentTargetGivesSilentPacketsAtThePeriod) {
  std::optional<Process> target = shell("exec sleep 30");
  ASSERT_TRUE(target);
  Activation activation = activateAndWait(target->pid());
  ASSERT_EQ(activation.result, 0u);
  Recording recording = record(*activation.capture, 2.0);
  ASSERT_EQ(recording.error, 0u);
  ASSERT_GE(recording.packets.size(), 200u);
  for (const LoopbackPacket& packet : recording.packets) {
    ASSERT_EQ(packet.flags & kLoopbackFlagSilent, kLoopbackFlagSilent);
    ASSERT_EQ(testing::peakAmplitude(packet.samples), 0);
  }
  target->terminate(137);
}

// A child of the target that starts playing after the capture started joins, and leaves when it
// ends.
TEST_F(AudioCaptureTest, ADescendantThatStartsLaterJoinsAndLeaves) {
  const std::string path = tone(1000.0, -12.0, 1.0);
  std::optional<Process> target = shell("sleep 1; " + testing::pacatCommand(path) + "; sleep 30");
  ASSERT_TRUE(target);
  Activation activation = activateAndWait(target->pid());
  ASSERT_EQ(activation.result, 0u);
  EXPECT_EQ(activation.capture->recordedStreams(), 0u);
  Recording recording = record(*activation.capture, 7.0);
  ASSERT_EQ(recording.error, 0u);
  // Silent first, then the tone, then silent again once the player ended.
  std::size_t firstLoud = recording.packets.size();
  std::size_t lastLoud = 0;
  for (std::size_t i = 0; i < recording.packets.size(); ++i) {
    if (testing::peakAmplitude(recording.packets[i].samples) > 4000) {
      firstLoud = std::min(firstLoud, i);
      lastLoud = i;
    }
  }
  ASSERT_LT(firstLoud, recording.packets.size());
  EXPECT_GE(firstLoud, 50u);   // not before about a second ...
  EXPECT_LE(firstLoud, 450u);  // ... and not long after (a loaded machine starts players slowly)
  EXPECT_LT(lastLoud + 20, recording.packets.size());
  EXPECT_EQ(activation.capture->recordedStreams(), 0u);
  target->terminate(137);
}

TEST_F(AudioCaptureTest, ALostServerEndsTheCaptureWithItsCode) {
  std::optional<Process> target = shell("exec sleep 30");
  ASSERT_TRUE(target);
  Activation activation = activateAndWait(target->pid());
  ASSERT_EQ(activation.result, 0u);
  std::uint32_t code = 0;
  std::optional<LocalEvent> ready = LocalEvent::create(EventReset::automatic, false, &code);
  ASSERT_EQ(activation.capture->setReadyEvent(&*ready), 0u);
  ASSERT_EQ(activation.capture->start(), 0u);
  ASSERT_TRUE(ready->wait(5000).signalled());
  ASSERT_TRUE(server_.signal(Process::Signal::kill));
  std::uint32_t error = 0;
  const std::int64_t deadline = nowNs() + 10'000'000'000;
  while (error == 0 && nowNs() < deadline) {
    ready->wait(200);
    LoopbackPacket packet;
    error = activation.capture->readPacket(packet);
  }
  EXPECT_EQ(error, kErrorBrokenPipe);
  std::uint32_t frames = 1;
  EXPECT_EQ(activation.capture->nextPacketFrames(&frames), kErrorBrokenPipe);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(activation.capture->start(), kErrorBrokenPipe);
  activation.capture->setReadyEvent(nullptr);
  target->terminate(137);
}

}  // namespace
}  // namespace kestova::platform
