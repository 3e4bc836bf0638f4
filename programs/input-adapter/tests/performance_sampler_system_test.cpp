// The sampler on real processes: a busy target, an idle one, and one that is killed and reaped
// during the run (its id may then be taken by any other process).

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "kestova/common/time.hpp"
#include "kestova/input_adapter/measurement_recorder.hpp"
#include "kestova/input_adapter/performance_sampler.hpp"
#include "kestova/platform/process.hpp"

namespace poc {
namespace {

namespace fs = std::filesystem;
namespace platform = kestova::platform;
using kestova::testing::eventually;
using kestova::testing::readText;
using kestova::testing::TempDir;

constexpr std::int64_t kSamplerWithinMs = 60000;

// A shell started under `name` (its command name, blanks and parentheses included) running
// `script`.
platform::Process startNamedShell(const fs::path& folder, const std::string& name,
                                  const std::string& script) {
  const fs::path link = folder / name;
  fs::create_symlink("/bin/sh", link);
  platform::ProcessOptions options;
  options.executable = link.string();
  options.arguments = {"-c", script};
  options.killWithParent = true;
  platform::StartError error;
  std::optional<platform::Process> process = platform::Process::start(options, nullptr, &error);
  EXPECT_TRUE(process) << error.code;
  return std::move(*process);
}

std::size_t sampleCount(const MeasurementRecorder& recorder) {
  return recorder.snapshotPerformanceSamples().size();
}

TEST(PerformanceSamplerRun, ABusyTargetNamedLikeTheRecordReadsRightAndAReapedOneReadsZero) {
  TempDir dir;
  platform::Process busy = startNamedShell(dir.path(), "x) (y", "while :; do :; done");
  platform::Process idle = startNamedShell(dir.path(), "idle", "exec sleep 60");
  // The name with its blanks and parentheses is what the record carries.
  EXPECT_NE(readText("/proc/" + std::to_string(busy.pid()) + "/stat").find("(x) (y)"),
            std::string::npos);

  const std::int64_t frequency = queryPerformanceFrequency();
  MeasurementRecorder busyRecorder;
  MeasurementRecorder idleRecorder;
  PerformanceSampler busySampler(static_cast<std::uint32_t>(busy.pid()), &busyRecorder, frequency,
                                 [] { return std::uint64_t{0}; });
  PerformanceSampler idleSampler(static_cast<std::uint32_t>(idle.pid()), &idleRecorder, frequency,
                                 nullptr);
  ASSERT_FALSE(busySampler.inert());
  const std::optional<platform::ProcessCpuTime> cpuAtStart = platform::processCpuTime(busy.pid());
  ASSERT_TRUE(cpuAtStart);
  busySampler.start();
  idleSampler.start();
  ASSERT_TRUE(eventually([&] { return sampleCount(busyRecorder) >= 3; }, kSamplerWithinMs));

  // Killed and reaped: every later sample reads 0 for it, never a figure of another process.
  const std::size_t beforeEnd = sampleCount(busyRecorder);
  const std::optional<platform::ProcessCpuTime> cpuAtEnd = platform::processCpuTime(busy.pid());
  ASSERT_TRUE(cpuAtEnd);
  ASSERT_TRUE(busy.terminate(1));
  ASSERT_TRUE(busy.waitForExit(kSamplerWithinMs).has_value());
  ASSERT_TRUE(
      eventually([&] { return sampleCount(busyRecorder) >= beforeEnd + 3; }, kSamplerWithinMs));
  busySampler.stop();
  idleSampler.stop();
  idle.terminate(1);

  const double oneProcessor = 100.0 / platform::onlineProcessorCount();
  const std::vector<PerformanceSampleRecord> samples = busyRecorder.snapshotPerformanceSamples();
  // The CPU time the samples account for, back in seconds of one processor.
  double sampledSeconds = 0.0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE("sample " + std::to_string(i));
    const PerformanceSampleRecord& sample = samples[i];
    // Never more than the one processor the loop can use.
    EXPECT_LE(sample.target_cpu_percent, oneProcessor * 1.3);
    if (i < beforeEnd) {
      const double interval =
          sample.elapsed_seconds - (i == 0 ? 0.0 : samples[i - 1].elapsed_seconds);
      sampledSeconds += sample.target_cpu_percent / oneProcessor * interval;
    }
    if (i > beforeEnd) {
      EXPECT_EQ(sample.target_cpu_percent, 0.0);
    }
    EXPECT_GE(sample.target_cpu_percent, 0.0);
    EXPECT_GE(sample.adapter_cpu_percent, 0.0);
    EXPECT_LE(sample.adapter_cpu_percent, 100.0);
    EXPECT_GT(sample.working_set_bytes, 0u);
    EXPECT_GT(sample.private_bytes, 0u);
    EXPECT_TRUE(std::isnan(sample.gpu_engine_percent));
    EXPECT_EQ(sample.gpu_local_bytes, 0u);
    EXPECT_GT(sample.elapsed_seconds, 0.0);
  }
  // However little of a processor a loaded machine gave the loop, the samples account for the
  // CPU time it used: all of it but the stretch after the last sample before the kill (at most
  // about a second), and never more (clock ticks of 10 ms aside).
  const double usedSeconds = static_cast<double>(cpuAtEnd->totalNs() - cpuAtStart->totalNs()) / 1e9;
  EXPECT_GT(sampledSeconds, 0.0);
  EXPECT_LE(sampledSeconds, usedSeconds + 0.05);
  EXPECT_GE(sampledSeconds, usedSeconds - 1.5);
  for (const PerformanceSampleRecord& sample : idleRecorder.snapshotPerformanceSamples()) {
    EXPECT_LE(sample.target_cpu_percent, oneProcessor * 0.1);
  }
}

TEST(PerformanceSamplerRun, ATargetThatCannotBeOpenedFailsTheConstruction) {
  TempDir dir;
  platform::Process ended = startNamedShell(dir.path(), "ended", "exit 0");
  ASSERT_TRUE(ended.waitForExit(kSamplerWithinMs).has_value());
  const auto pid = static_cast<std::uint32_t>(ended.pid());
  MeasurementRecorder recorder;
  try {
    PerformanceSampler sampler(pid, &recorder, queryPerformanceFrequency(), nullptr);
    ADD_FAILURE() << "a reaped target was opened";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()),
              "OpenProcess(target) failed (HRESULT 0x80070057): The parameter is incorrect.");
  }
}

}  // namespace
}  // namespace poc
