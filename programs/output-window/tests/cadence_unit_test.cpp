/*
 * Checks the cadence statistics on hand-made samples of wall time and PTS, and the recorder that
 * collects such samples. Each statistics test builds a short list, passes it with a warm-up and a
 * measurement length in seconds, and compares the counts, edges and interval figures that come
 * back. The tests share only the nanoseconds-per-second constant.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kestova/output_window/cadence.hpp"

namespace media_poc {
namespace {

constexpr std::uint64_t kS = 1'000'000'000;

TEST(CadenceStatistics, WindowEdgesAfterWarmup) {
  // Warm-up 2 s, measurement 10 s: 2.000 s and 11.999... s after the first sample are kept,
  // 1.999... s and 12.000 s are not.
  const std::uint64_t t0 = 5 * kS;
  // The PTS values are just 0 to 4, so the first and last PTS in the result tell which samples
  // were kept.
  const std::vector<CadenceSample> samples = {
      {t0, 0}, {t0 + 2 * kS - 1, 1}, {t0 + 2 * kS, 2}, {t0 + 12 * kS - 1, 3}, {t0 + 12 * kS, 4}};
  const CadenceValues values = cadenceStatistics(samples, 2, 10);
  EXPECT_EQ(values.sampleCount, 2u);
  EXPECT_EQ(values.firstWallNanoseconds, t0 + 2 * kS);
  EXPECT_EQ(values.lastWallNanoseconds, t0 + 12 * kS - 1);
  EXPECT_EQ(values.firstPtsNanoseconds, 2u);
  EXPECT_EQ(values.lastPtsNanoseconds, 3u);
}

TEST(CadenceStatistics, AllZeroCases) {
  const std::vector<CadenceSample> one = {{kS, kS}};
  const std::vector<CadenceSample> two = {{kS, kS}, {2 * kS, 2 * kS}};
  EXPECT_EQ(cadenceStatistics({}, 0, 10), CadenceValues{});
  EXPECT_EQ(cadenceStatistics(two, 0, 0), CadenceValues{});
  EXPECT_EQ(cadenceStatistics(two, 5, 10), CadenceValues{});  // nothing after the warm-up
  // One sample is counted but forms no interval, so every interval figure stays zero.
  const CadenceValues single = cadenceStatistics(one, 0, 10);
  EXPECT_EQ(single.sampleCount, 1u);
  EXPECT_EQ(single.wallIntervalMaxMs, 0);
  EXPECT_EQ(single.ptsIntervalP50Ms, 0);
  EXPECT_EQ(single.shortBurstIntervals, 0u);
}

TEST(CadenceStatistics, NearestRankPercentilesAndThresholds) {
  // Twenty wall steps of 1..20 ms: p50 is the 10th and p95 the 19th value.
  std::vector<CadenceSample> samples;
  std::uint64_t wall = kS;
  samples.push_back({wall, 0});
  for (std::uint64_t i = 1; i <= 20; ++i) {
    wall += i * 1'000'000;
    // PTS rises by i ms to i ms, so its steps are all 1 ms while the wall steps grow.
    samples.push_back({wall, i * 1'000'000});
  }
  const CadenceValues values = cadenceStatistics(samples, 0, 100);
  EXPECT_DOUBLE_EQ(values.wallIntervalP50Ms, 10.0);
  EXPECT_DOUBLE_EQ(values.wallIntervalP95Ms, 19.0);
  EXPECT_DOUBLE_EQ(values.wallIntervalMaxMs, 20.0);

  struct Case {
    std::uint64_t stepNs;
    std::uint64_t atLeast83, atLeast125, shortBurst;
  };
  // Each pair of samples has exactly one interval, so a counter reads 0 or 1. Neighbouring rows
  // sit one nanosecond apart around the short-burst and 83 ms limits, and 125 ms itself counts for
  // both long limits.
  const Case cases[] = {
      {20'833'334, 0, 0, 1},
      {20'833'335, 0, 0, 0},
      {82'999'999, 0, 0, 0},
      {83'000'000, 1, 0, 0},
      {125'000'000, 1, 1, 0},
  };
  for (const auto& c : cases) {
    const std::vector<CadenceSample> pair = {{kS, 0}, {kS + c.stepNs, 1}};
    const CadenceValues v = cadenceStatistics(pair, 0, 10);
    EXPECT_EQ(v.wallIntervalsAtLeast83Ms, c.atLeast83) << c.stepNs;
    EXPECT_EQ(v.wallIntervalsAtLeast125Ms, c.atLeast125) << c.stepNs;
    EXPECT_EQ(v.shortBurstIntervals, c.shortBurst) << c.stepNs;
  }
}

TEST(CadenceStatistics, PtsStepsThatGoDownAreLeftOut) {
  const std::vector<CadenceSample> samples = {
      {kS, 100'000'000}, {kS + 10, 50'000'000}, {kS + 20, 90'000'000}};
  // The steps are -50 ms and +40 ms. Only the second is kept, so the median and the maximum are
  // both 40.
  const CadenceValues values = cadenceStatistics(samples, 0, 10);
  EXPECT_DOUBLE_EQ(values.ptsIntervalMaxMs, 40.0);
  EXPECT_DOUBLE_EQ(values.ptsIntervalP50Ms, 40.0);
}

TEST(CadenceStatistics, HugeWindowsDoNotWrap) {
  const std::vector<CadenceSample> samples = {{kS, 0}, {2 * kS, 1}};
  // 2147483647 s is about 2.1e18 ns, which needs 64-bit arithmetic; a wrapped window end would
  // lose the samples.
  EXPECT_EQ(cadenceStatistics(samples, 0, 2147483647).sampleCount, 2u);
  EXPECT_EQ(cadenceStatistics(samples, 2147483647, 2147483647).sampleCount, 0u);
}

TEST(CadenceRecorder, DisabledTakesNothingAndEnabledIsBounded) {
  CadenceRecorder off(false);
  off.record(1, 1);
  EXPECT_TRUE(off.samples().empty());
  CadenceRecorder on(true);
  // Offers ten samples more than the limit; the size must stop at the limit.
  for (std::size_t i = 0; i < CadenceRecorder::kMaxSamples + 10; ++i) {
    on.record(i, i);
  }
  EXPECT_EQ(on.samples().size(), CadenceRecorder::kMaxSamples);
}

}  // namespace
}  // namespace media_poc
