#pragma once
// Presentation cadence: samples of {wall time, pts} taken at one point of the video path, and the
// fourteen statistics the summary reports over a warm-up and measurement window.

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace media_poc {

struct CadenceSample {
  std::uint64_t wallNs = 0;  // monotonic
  std::uint64_t ptsNs = 0;
};

struct CadenceValues {
  std::uint64_t sampleCount = 0;
  std::uint64_t firstWallNanoseconds = 0;
  std::uint64_t lastWallNanoseconds = 0;
  std::uint64_t firstPtsNanoseconds = 0;
  std::uint64_t lastPtsNanoseconds = 0;
  double ptsIntervalP50Ms = 0;
  double ptsIntervalP95Ms = 0;
  double ptsIntervalMaxMs = 0;
  double wallIntervalP50Ms = 0;
  double wallIntervalP95Ms = 0;
  double wallIntervalMaxMs = 0;
  std::uint64_t wallIntervalsAtLeast83Ms = 0;
  std::uint64_t wallIntervalsAtLeast125Ms = 0;
  std::uint64_t shortBurstIntervals = 0;  // wall steps below 20,833,335 ns

  bool operator==(const CadenceValues&) const = default;
};

// Keeps the samples that fall in [first + warmup s, first + warmup s + measurement s), in
// recorded order, and computes their statistics: pts steps that go down are left out, wall steps
// are all kept; percentiles are nearest-rank (k = ceil(n * p), clamped to 1..n). Every value is 0
// when there are no samples, measurementSeconds is below 1, or no sample lies in the window.
// A negative warm-up counts as 0.
CadenceValues cadenceStatistics(std::span<const CadenceSample> samples,
                                std::int32_t warmupSeconds, std::int32_t measurementSeconds);

// A thread-safe sample list for one probe point. Disabled recorders take nothing; an enabled one
// keeps at most kMaxSamples, so a long run cannot grow it without bound.
class CadenceRecorder {
 public:
  static constexpr std::size_t kReservedSamples = 4096;
  static constexpr std::size_t kMaxSamples = 16384;

  explicit CadenceRecorder(bool enabled = false);
  bool enabled() const { return enabled_; }
  void record(std::uint64_t wallNs, std::uint64_t ptsNs);
  std::vector<CadenceSample> samples() const;
  CadenceValues statistics(std::int32_t warmupSeconds, std::int32_t measurementSeconds) const;

 private:
  bool enabled_;
  mutable std::mutex mutex_;
  std::vector<CadenceSample> samples_;
};

}  // namespace media_poc
