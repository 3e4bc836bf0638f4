// The process-loopback source against a private PulseAudio server per test: a silent target, a
// tone played later by a child of the target beside a tone outside its tree, a server that does
// not answer, and a server lost mid-run.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_tones.hpp"
#include "child_process.hpp"
#include "display_servers.hpp"
#include "kestova/input_adapter/audio_loopback_capture.hpp"
#include "kestova/input_adapter/measurement_recorder.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = kestova::platform;
using kestova::testing::PulseAudioServer;
using kestova::testing::TempDir;

constexpr std::int64_t kFrequency = 10'000'000;

std::vector<std::int16_t> wavSamples(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::int16_t> samples;
  if (bytes.size() > 44) {
    samples.resize((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  }
  return samples;
}

class AudioLoopbackCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << server_.error();
    ASSERT_TRUE(platform::setEnvironmentVariable("PULSE_SERVER", server_.server()));
  }

  std::shared_ptr<poc::AudioLoopbackCapture> capture(std::uint32_t pid) {
    poc::AudioConfiguration configuration;
    configuration.loadSampleProcessId = pid;
    configuration.wavPath = wavPath();
    configuration.analysisTones = {1000.0, 1500.0};
    std::shared_ptr<poc::AudioLoopbackCapture> object;
    EXPECT_EQ(poc::AudioLoopbackCapture::create(configuration, &recorder_, kFrequency, &object),
              poc::kSOk);
    return object;
  }
  fs::path wavPath() const { return folder_.path() / "audio-48k-stereo-s16.wav"; }
  std::optional<platform::Process> shell(const std::string& script) {
    return kestova::testing::startAudioChild(server_.server(), "/bin/sh", {"-c", script});
  }
  // Waits for a state of the capture, bounded.
  template <typename Condition>
  static bool waitFor(Condition condition, std::int64_t timeoutMs) {
    const std::int64_t deadline = platform::nowNs() + timeoutMs * 1'000'000;
    while (platform::nowNs() < deadline) {
      if (condition()) {
        return true;
      }
      platform::sleepForMs(20);
    }
    return condition();
  }

  PulseAudioServer server_;
  TempDir folder_;
  poc::MeasurementRecorder recorder_;
};

// A target that plays nothing still gives a block every 10 ms, flagged silent, written as zeros.
TEST_F(AudioLoopbackCaptureTest, SilentTargetGivesSilentBlocksAtTheRate) {
  std::optional<platform::Process> target = shell("exec sleep 60");
  ASSERT_TRUE(target);
  std::shared_ptr<poc::AudioLoopbackCapture> source = capture(target->pid());
  source->start();
  const std::int64_t started = platform::nowNs();
  platform::sleepForMs(6000);  // the measured span, not a synchronisation
  source->stop();
  const double seconds = double(platform::nowNs() - started) / 1e9;
  const poc::AudioSinkSnapshot snapshot = source->snapshot();
  EXPECT_EQ(snapshot.source, "process_loopback");
  // Generous: a capture thread that a loaded machine holds back leaves the last blocks unread at
  // the stop; a wrong rate (44.1 kHz, blocks lost or doubled) is far outside either way.
  EXPECT_NEAR(double(snapshot.frames) / seconds, 48000.0, 48000.0 * 0.2);
  EXPECT_EQ(snapshot.silent_frames, snapshot.frames);
  EXPECT_EQ(snapshot.packets, snapshot.frames / 480);
  EXPECT_EQ(snapshot.error, "");
  const std::vector<std::int16_t> samples = wavSamples(wavPath());
  EXPECT_EQ(samples.size(), snapshot.frames * 2);
  EXPECT_EQ(kestova::testing::peakAmplitude(samples), 0);
  target->terminate(137);
}

// The target is a shell whose child (the tone program) starts a 1000 Hz tone a second later; a
// 1500 Hz tone program outside the tree plays all along. The tone shows up after that second at
// its level, and the other one does not show up at all.
TEST_F(AudioLoopbackCaptureTest, ALateToneOfAChildIsCapturedAndNothingElse) {
  const std::string fixture =
      (fs::path(kestova::testing::binDir()) / "talovin2-av-fixture").string();
  std::optional<platform::Process> bystander = kestova::testing::startAudioChild(
      server_.server(), fixture,
      {"--audio-only", "--tone-hz", "1500", "--level-dbfs", "-12", "--duration", "15"});
  std::optional<platform::Process> target =
      shell("sleep 1; '" + fixture +
            "' --audio-only --tone-hz 1000 --level-dbfs -12 --duration 3; " + "sleep 60");
  ASSERT_TRUE(target && bystander);
  std::shared_ptr<poc::AudioLoopbackCapture> source = capture(target->pid());
  source->start();
  // Until the tone has been heard for two seconds (the player buffers before it plays).
  const auto loudBlocks = [this] {
    int loud = 0;
    for (const poc::AudioBlockRecord& block : recorder_.snapshotAudioBlocks()) {
      loud += block.rms_left_dbfs > -20.0;
    }
    return loud;
  };
  EXPECT_TRUE(waitFor([&] { return loudBlocks() >= 200; }, 15000));
  source->stop();
  ASSERT_EQ(source->errorText(), "");

  const std::vector<poc::AudioBlockRecord> blocks = recorder_.snapshotAudioBlocks();
  ASSERT_FALSE(blocks.empty());
  std::size_t first = 0;
  while (first < blocks.size() && !(blocks[first].rms_left_dbfs > -20.0)) {
    ++first;
  }
  ASSERT_LT(first + 150, blocks.size());
  const double onsetSeconds = double(blocks[first].qpc_100ns - blocks[0].qpc_100ns) / 1e7;
  EXPECT_GE(onsetSeconds, 0.8);
  EXPECT_LE(onsetSeconds, 5.0);

  const std::vector<std::int16_t> all = wavSamples(wavPath());
  ASSERT_GE(all.size(), (first + 150) * 960);
  // A loaded machine leaves holes where the player or the capture was held back: the levels are
  // those of the 10 ms blocks that came whole.
  const std::vector<std::int16_t> steady(all.begin() + std::ptrdiff_t((first + 20) * 960),
                                         all.end());
  const std::vector<double> tone = kestova::testing::wholeBlockToneLevels(steady, 1000.0);
  ASSERT_GE(tone.size(), 100u) << "blocks of the tone that came whole";
  EXPECT_NEAR(kestova::testing::medianOf(tone), -12.0, 1.0);
  EXPECT_LE(kestova::testing::toneLevelDbfs(steady, 1500.0), -55.0);
  EXPECT_LE(kestova::testing::toneLevelDbfs(all, 1500.0), -55.0);
  target->terminate(137);
  bystander->terminate(137);
}

// A server that accepts the connection but never answers: the start gives up after the
// activation wait, cancels the activation and leaves the source stopped. Once the server runs
// again, the same source starts.
TEST_F(AudioLoopbackCaptureTest, AServerThatDoesNotAnswerTimesOutAndTheSourceRecovers) {
  std::optional<platform::Process> target = shell("exec sleep 60");
  ASSERT_TRUE(target);
  std::shared_ptr<poc::AudioLoopbackCapture> source = capture(target->pid());
  ASSERT_TRUE(server_.signal(platform::Process::Signal::pause));
  const std::int64_t started = platform::nowNs();
  std::string failure;
  try {
    source->start();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  const double waited = double(platform::nowNs() - started) / 1e9;
  ASSERT_TRUE(server_.signal(platform::Process::Signal::resume));
  EXPECT_EQ(failure, "process-loopback activation timed out");
  EXPECT_GE(waited, 14.5);
  EXPECT_LE(waited, 17.0);

  source->start();
  EXPECT_TRUE(waitFor([&] { return source->snapshot().frames >= 4800; }, 5000));
  source->stop();
  EXPECT_EQ(source->errorText(), "");
  target->terminate(137);
}

// A server killed mid-run ends the capture thread with the error kept; stop still finalises the
// WAV file with every block taken before.
TEST_F(AudioLoopbackCaptureTest, AServerLostMidRunKeepsItsError) {
  std::optional<platform::Process> target = shell("exec sleep 60");
  ASSERT_TRUE(target);
  std::shared_ptr<poc::AudioLoopbackCapture> source = capture(target->pid());
  source->start();
  ASSERT_TRUE(waitFor([&] { return source->snapshot().frames >= 4800; }, 5000));
  ASSERT_TRUE(server_.signal(platform::Process::Signal::kill));
  EXPECT_TRUE(waitFor([&] { return !source->errorText().empty(); }, 10000));
  source->stop();
  EXPECT_TRUE(source->errorText().starts_with("GetNextPacketSize failed (HRESULT 0x8007006D)"))
      << source->errorText();
  const poc::AudioSinkSnapshot snapshot = source->snapshot();
  EXPECT_EQ(wavSamples(wavPath()).size(), snapshot.frames * 2);
  EXPECT_EQ(fs::file_size(wavPath()), 44 + snapshot.frames * 4);
  target->terminate(137);
}

// The host stand-in playing its tone and flash bursts through the sound server: the capture of
// its process hears each burst as one marker rise, a second apart as the flashes are.
TEST_F(AudioLoopbackCaptureTest, TheHostStandInsBurstsAreHeardOnTime) {
  std::optional<platform::Process> host = kestova::testing::startAudioChild(
      server_.server(), (fs::path(kestova::testing::binDir()) / "talovin2-host-stand-in").string(),
      {"--server-audio", "--level-dbfs", "-40", "--burst-dbfs", "-6", "--flash-at", "2,3,4",
       "--flash-ms", "100", "--duration", "6"});
  ASSERT_TRUE(host);
  std::shared_ptr<poc::AudioLoopbackCapture> source = capture(host->pid());
  source->start();
  const auto rises = [this] {
    std::vector<std::int64_t> times;
    for (const poc::MarkerRecord& marker : recorder_.snapshotMarkers()) {
      if (marker.kind == "audio_rise") {
        times.push_back(marker.qpc_100ns);
      }
    }
    return times;
  };
  // The first flash may fall before the stream is recorded (the program starts its clock first),
  // the later ones may not.
  EXPECT_TRUE(waitFor([&] { return host->exitCode().has_value(); }, 15000));
  source->stop();
  EXPECT_EQ(source->errorText(), "");
  const std::vector<std::int64_t> times = rises();
  ASSERT_GE(times.size(), 2u);
  ASSERT_LE(times.size(), 3u);
  // A second apart, within what a loaded machine does to the time a block is handled: a burst
  // heard twice or a missed one is half a second or a second off.
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_NEAR(double(times[i] - times[i - 1]) / 1e4, 1000.0, 250.0) << i;
  }
}

}  // namespace
