#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "child_process.hpp"
#include "kestova/input_adapter/measurement_recorder.hpp"
#include "kestova/input_adapter/performance_sampler.hpp"

namespace poc {
namespace {

using kestova::testing::eventually;
using namespace std::chrono_literals;

constexpr std::int64_t kSecond = 10'000'000;  // 100 ns units

// One reading of the scripted system: the counter time and what each read gives (none: a failed
// read).
struct Reading {
  std::int64_t wall = 0;
  std::optional<std::int64_t> selfCpu;
  std::optional<std::int64_t> targetCpu;
  std::optional<ProcessLoadReader::Memory> memory;
};

// Plays the readings in order, one per baseline or sample (each begins with `now100ns`); after the
// last, every read fails and the clock keeps moving by a second.
class ScriptedReader final : public ProcessLoadReader {
 public:
  ScriptedReader(std::vector<Reading> script, std::uint32_t processors,
                 std::shared_ptr<std::atomic<int>> readings)
      : script_(std::move(script)), processors_(processors), readings_(std::move(readings)) {}

  std::int64_t now100ns() override {
    index_ = (*readings_)++;
    return current().wall;
  }
  std::optional<std::int64_t> selfCpuTime100ns() override { return current().selfCpu; }
  std::optional<std::int64_t> targetCpuTime100ns() override { return current().targetCpu; }
  std::optional<Memory> selfMemory() override { return current().memory; }
  std::uint32_t processorCount() override { return processors_; }

 private:
  Reading current() const {
    if (index_ < static_cast<int>(script_.size())) {
      return script_[static_cast<std::size_t>(index_)];
    }
    return Reading{(index_ + 1) * kSecond * 100, {}, {}, {}};
  }
  std::vector<Reading> script_;
  std::uint32_t processors_;
  std::shared_ptr<std::atomic<int>> readings_;
  int index_ = -1;
};

// Runs the sampler over the script until `count` samples are recorded; returns them.
std::vector<PerformanceSampleRecord> sampleScript(std::vector<Reading> script,
                                                  std::uint32_t processors, std::size_t count) {
  MeasurementRecorder recorder;
  auto readings = std::make_shared<std::atomic<int>>(0);
  PerformanceSampler sampler(
      std::make_unique<ScriptedReader>(std::move(script), processors, readings), &recorder,
      [] { return std::uint64_t{7}; }, 5ms);
  sampler.start();
  EXPECT_TRUE(
      eventually([&] { return recorder.snapshotPerformanceSamples().size() >= count; }, 30000));
  sampler.stop();
  std::vector<PerformanceSampleRecord> samples = recorder.snapshotPerformanceSamples();
  if (samples.size() > count) {
    samples.resize(count);
  }
  return samples;
}

TEST(PerformanceSampler, LoadIsPerWholeMachineAndAFailedReadKeepsItsBaseline) {
  const ProcessLoadReader::Memory memory{64u << 20, 16u << 20};
  // Four processors; the first reading is the baseline.
  const std::vector<Reading> script = {
      {0, 0, 0, memory},
      {1 * kSecond, 1 * kSecond, 2 * kSecond, memory},
      {2 * kSecond, std::nullopt, 3 * kSecond, std::nullopt},
      {3 * kSecond, 3 * kSecond, std::nullopt, memory},
      {4 * kSecond, 3 * kSecond, 5 * kSecond, memory},
      {5 * kSecond, 4 * kSecond, 1 * kSecond, memory},
      {5 * kSecond, 5 * kSecond, 2 * kSecond, memory},
  };
  struct Expected {
    const char* what;
    double adapter;
    double target;
    bool memory;
  };
  const Expected expected[] = {
      {"one processor busy of four; two busy", 25.0, 50.0, true},
      {"the adapter's read fails: 0, baseline kept", 0.0, 25.0, false},
      {"two seconds over the kept baseline; the target's read fails", 25.0, 0.0, true},
      {"idle; the target measured over two seconds", 0.0, 25.0, true},
      {"a reading below its baseline is never a negative load", 25.0, 0.0, true},
      {"no time has passed", 0.0, 0.0, true},
  };
  const std::vector<PerformanceSampleRecord> samples = sampleScript(script, 4, std::size(expected));
  ASSERT_EQ(samples.size(), std::size(expected));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(expected[i].what);
    EXPECT_DOUBLE_EQ(samples[i].adapter_cpu_percent, expected[i].adapter);
    EXPECT_DOUBLE_EQ(samples[i].target_cpu_percent, expected[i].target);
    EXPECT_EQ(samples[i].working_set_bytes, expected[i].memory ? memory.workingSetBytes : 0u);
    EXPECT_EQ(samples[i].private_bytes, expected[i].memory ? memory.privateBytes : 0u);
    EXPECT_TRUE(std::isnan(samples[i].gpu_engine_percent));
    EXPECT_EQ(samples[i].gpu_local_bytes, 7u);
    EXPECT_GT(samples[i].elapsed_seconds, 0.0);
    if (i > 0) {
      EXPECT_GE(samples[i].elapsed_seconds, samples[i - 1].elapsed_seconds);
    }
  }
}

TEST(PerformanceSampler, AProcessWithoutABaselineStartsFromItsFirstGoodReading) {
  // The target cannot be read at the start: its first good reading is a baseline, not its
  // lifetime CPU time over the interval.
  const std::vector<Reading> script = {
      {0, 0, std::nullopt, std::nullopt},
      {1 * kSecond, 0, 500 * kSecond, std::nullopt},
      {2 * kSecond, 0, 501 * kSecond, std::nullopt},
  };
  const std::vector<PerformanceSampleRecord> samples = sampleScript(script, 1, 2);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_DOUBLE_EQ(samples[0].target_cpu_percent, 0.0);
  EXPECT_DOUBLE_EQ(samples[1].target_cpu_percent, 100.0);
}

TEST(PerformanceSampler, AnInertSamplerRecordsZeroLoadAndOnlyWithRecorders) {
  MeasurementRecorder recorder;
  PerformanceSampler inert(nullptr, &recorder, nullptr, 5ms);
  EXPECT_TRUE(inert.inert());
  inert.start();
  ASSERT_TRUE(eventually([&] { return recorder.snapshotPerformanceSamples().size() >= 2; }, 30000));
  inert.stop();
  for (const PerformanceSampleRecord& sample : recorder.snapshotPerformanceSamples()) {
    EXPECT_EQ(sample.adapter_cpu_percent, 0.0);
    EXPECT_EQ(sample.target_cpu_percent, 0.0);
    EXPECT_TRUE(std::isnan(sample.gpu_engine_percent));
    EXPECT_EQ(sample.working_set_bytes, 0u);
    EXPECT_EQ(sample.gpu_local_bytes, 0u);
  }

  // The run's constructor stays inert without a target, recorders or a frequency, and opens
  // nothing (no process 0 is looked for).
  EXPECT_TRUE(PerformanceSampler(0, &recorder, 10'000'000, nullptr).inert());
  EXPECT_TRUE(PerformanceSampler(1, nullptr, 10'000'000, nullptr).inert());
  EXPECT_TRUE(PerformanceSampler(1, &recorder, 0, nullptr).inert());

  // Without recorders the thread runs and records nowhere.
  std::atomic<int> queries{0};
  PerformanceSampler nowhere(
      nullptr, nullptr, [&] { return std::uint64_t(++queries); }, 5ms);
  nowhere.start();
  EXPECT_TRUE(eventually([&] { return queries.load() >= 2; }, 30000));
  nowhere.stop();
}

TEST(PerformanceSampler, StartTwiceRunsOneThreadAndAnEarlyStopRecordsNothing) {
  MeasurementRecorder recorder;
  auto readings = std::make_shared<std::atomic<int>>(0);
  PerformanceSampler sampler(std::make_unique<ScriptedReader>(std::vector<Reading>{}, 1, readings),
                             &recorder, nullptr, std::chrono::hours(1));
  sampler.start();
  sampler.start();
  ASSERT_TRUE(eventually([&] { return readings->load() >= 1; }, 30000));
  // The stop ends the interval's wait at once.
  sampler.stop();
  sampler.stop();
  EXPECT_EQ(readings->load(), 1);  // one baseline: one thread
  EXPECT_TRUE(recorder.snapshotPerformanceSamples().empty());

  // A stopped sampler starts again with a fresh baseline.
  sampler.start();
  ASSERT_TRUE(eventually([&] { return readings->load() >= 2; }, 30000));
  sampler.stop();
  EXPECT_EQ(readings->load(), 2);
}

}  // namespace
}  // namespace poc
