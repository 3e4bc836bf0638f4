// The tone program on a private sound server: it sounds as a stream of its own process, at the
// level and frequency asked; without a server it lasts as long silently; bad options end it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"

namespace {

namespace platform = kestova::platform;
using kestova::testing::ChildProcess;
using kestova::testing::eventually;
using kestova::testing::readText;
using kestova::testing::splitLines;
using kestova::testing::TempDir;

constexpr std::int64_t kExitWithinMs = 30000;

// Whether the server lists a sink input whose client is process `pid`.
bool sinkInputOf(const std::string& server, int pid, const std::string& folder) {
  ChildProcess pactl("/usr/bin/pactl", {"--server", server, "list", "sink-inputs"}, folder,
                     "pactl");
  if (pactl.waitForExit(kExitWithinMs) != 0) {
    return false;
  }
  return pactl.standardOutput().find("application.process.id = \"" + std::to_string(pid) + "\"") !=
         std::string::npos;
}

// The tone's frequency from the median spacing of the left channel's rising zero crossings
// within loud sound: gaps that a loaded machine leaves in the stream (silence the server plays
// while the writer is late) do not shift it.
double frequencyOf(const std::vector<std::int16_t>& samples) {
  std::vector<std::size_t> spacings;
  std::size_t previous = 0;
  for (std::size_t i = 2; i < samples.size(); i += 2) {
    const int before = samples[i - 2];
    const int now = samples[i];
    if (before < -100 && now >= 0) {
      const std::size_t frame = i / 2;
      if (previous != 0 && frame - previous < 480) {
        spacings.push_back(frame - previous);
      }
      previous = frame;
    }
  }
  if (spacings.empty()) {
    return 0.0;
  }
  std::nth_element(spacings.begin(), spacings.begin() + spacings.size() / 2, spacings.end());
  return 48000.0 / static_cast<double>(spacings[spacings.size() / 2]);
}

TEST(AvFixture, PlaysItsToneAsAStreamOfItsOwnProcess) {
  auto& pulse = kestova::testing::sharedPulseAudio();
  ASSERT_TRUE(pulse.running()) << pulse.error();
  kestova::testing::MonitorRecording recording(pulse);
  ASSERT_TRUE(recording.running()) << recording.error();
  TempDir dir;
  const std::string log = dir / "argv.log";
  ChildProcess fixture(
      "talovin2-av-fixture",
      {"--audio-only", "--tone-hz", "1000", "--level-dbfs", "-12", "--duration", "4"}, dir.path(),
      "fixture", {{"PULSE_SERVER", pulse.server()}, {"TALOVIN2_AV_FIXTURE_LOG", log}});
  ASSERT_TRUE(fixture.started());
  EXPECT_TRUE(eventually([&] { return sinkInputOf(pulse.server(), fixture.pid(), dir / ""); },
                         kExitWithinMs, 100))
      << "no sink input of process " << fixture.pid();
  EXPECT_EQ(fixture.waitForExit(kExitWithinMs), 0) << fixture.standardError();
  EXPECT_EQ(fixture.standardError(), "");
  // -12 dBFS peak is 8231 of 32767.
  EXPECT_TRUE(eventually(
      [&] { return kestova::testing::peakAmplitude(recording.samples()) > 7000; }, 10000));
  recording.stop();
  const std::vector<std::int16_t> samples = recording.samples();
  const int peak = kestova::testing::peakAmplitude(samples);
  EXPECT_GE(peak, 7800);
  EXPECT_LE(peak, 8700);
  EXPECT_NEAR(frequencyOf(samples), 1000.0, 20.0);

  const std::vector<std::string> lines = splitLines(readText(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::to_string(fixture.pid()) + "\t" + dir.path().string() +
                          "\t--audio-only --tone-hz 1000 --level-dbfs -12 --duration 4");
}

TEST(AvFixture, WithoutASoundServerItStaysSilentlyForItsDuration) {
  TempDir dir;
  const std::int64_t startNs = platform::nowNs();
  ChildProcess fixture(
      "talovin2-av-fixture",
      {"--audio-only", "--tone-hz", "997.5", "--level-dbfs", "-20.25", "--duration", "2.5"},
      dir.path(), "fixture", {{"PULSE_SERVER", "unix:" + (dir / "no-server")}});
  ASSERT_TRUE(fixture.started());
  EXPECT_EQ(fixture.waitForExit(kExitWithinMs), 0) << fixture.standardError();
  // Never shorter than asked: a caller that checks whether it still runs sees it run.
  EXPECT_GE(platform::nowNs() - startNs, 2'500'000'000);
  EXPECT_EQ(fixture.standardError(), "");
}

TEST(AvFixture, BadOptionsEndItWithCodeTwo) {
  TempDir dir;
  struct Row {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{"--audio-only", "--tone-hz", "1000"}, "--duration is required"},
      {{"--tone-hz", "0", "--duration", "1"}, "--tone-hz must be above 0 and below 24000"},
      {{"--tone-hz", "24000", "--duration", "1"}, "--tone-hz must be above 0 and below 24000"},
      {{"--tone-hz", "nan", "--duration", "1"}, "--tone-hz must be above 0 and below 24000"},
      {{"--level-dbfs", "1", "--duration", "1"}, "--level-dbfs must be a number of 0 or less"},
      {{"--level-dbfs", "-12dB", "--duration", "1"}, "--level-dbfs must be a number of 0 or less"},
      {{"--duration", "0"}, "--duration must be above 0 and at most 86400 seconds"},
      {{"--duration", "inf"}, "--duration must be above 0 and at most 86400 seconds"},
      {{"--duration"}, "missing value after --duration"},
      {{"--video", "--duration", "1"}, "unknown option: --video"},
  };
  int index = 0;
  for (const Row& row : rows) {
    ChildProcess fixture("talovin2-av-fixture", row.arguments, dir.path(),
                         "fixture-" + std::to_string(index++),
                         {{"PULSE_SERVER", "unix:" + (dir / "no-server")}});
    ASSERT_TRUE(fixture.started());
    EXPECT_EQ(fixture.waitForExit(kExitWithinMs), 2);
    EXPECT_EQ(fixture.standardError(), "talovin2-av-fixture: " + row.message + "\n");
  }
}

}  // namespace
