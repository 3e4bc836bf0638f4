/*
 * Collects pairs of wall time and presentation time and turns them into interval figures for one
 * measurement window. `CadenceRecorder` stores the samples under its mutex, and `statistics` hands
 * a copy to `cadenceStatistics`, so the sorting runs without holding the lock. The window is
 * placed relative to the first sample, so the order of recording matters.
 */
#include "kestova/output_window/cadence.hpp"

#include <algorithm>
#include <limits>

namespace media_poc {
namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

// Caps at the maximum instead of wrapping; a wrapped window end would lie below its start and
// reject all samples.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                          : a + b;
}

double toMs(std::uint64_t ns) { return static_cast<double>(ns) / 1'000'000.0; }

// Nearest-rank percentile in whole percent; integer arithmetic, so 95 % of 20 values is exactly
// the 19th value.
double percentileMs(const std::vector<std::uint64_t>& sorted, std::uint64_t percent) {
  if (sorted.empty()) {
    return 0;
  }
  const std::uint64_t n = sorted.size();
  // Adding 99 rounds the rank up: 20 values at 95 % give (1900 + 99) / 100 = 19, read at index 18.
  // The clamp keeps the index inside the list for a percent of 0 or above 100.
  std::uint64_t k = (n * percent + 99) / 100;
  k = std::clamp<std::uint64_t>(k, 1, n);
  return toMs(sorted[k - 1]);
}

}  // namespace

CadenceValues cadenceStatistics(std::span<const CadenceSample> samples, std::int32_t warmupSeconds,
                                std::int32_t measurementSeconds) {
  CadenceValues values;
  if (samples.empty() || measurementSeconds < 1) {
    return values;
  }
  const std::uint64_t warmup = static_cast<std::uint64_t>(std::max(warmupSeconds, 0));
  const std::uint64_t start = saturatingAdd(samples.front().wallNs, warmup * kNsPerSecond);
  const std::uint64_t end =
      saturatingAdd(start, static_cast<std::uint64_t>(measurementSeconds) * kNsPerSecond);

  std::vector<std::uint64_t> ptsSteps;
  std::vector<std::uint64_t> wallSteps;
  const CadenceSample* previous = nullptr;
  for (const CadenceSample& sample : samples) {
    // The window is half-open: a first sample at 5 s with 2 s warm-up and 10 s measurement keeps 7
    // s up to, but not including, 17 s. Skipped samples never become `previous`, so no step
    // reaches across the window's start.
    if (sample.wallNs < start || sample.wallNs >= end) {
      continue;
    }
    if (previous == nullptr) {
      values.firstWallNanoseconds = sample.wallNs;
      values.firstPtsNanoseconds = sample.ptsNs;
    } else {
      // A presentation time that went back yields no step, so `ptsSteps` can be shorter than
      // `wallSteps`.
      if (sample.ptsNs >= previous->ptsNs) {
        ptsSteps.push_back(sample.ptsNs - previous->ptsNs);
      }
      // Recorded order is kept; a wall time that went back (it cannot on one monotonic clock,
      // but samples come from several threads) counts as a zero step rather than a huge one.
      const std::uint64_t wallStep = sample.wallNs >= previous->wallNs ? sample.wallNs - previous->wallNs : 0;
      wallSteps.push_back(wallStep);
      // The two long-step counters overlap: a 130 ms step raises both. A zero step counts as a
      // short burst.
      if (wallStep >= 83'000'000) {
        ++values.wallIntervalsAtLeast83Ms;
      }
      if (wallStep >= 125'000'000) {
        ++values.wallIntervalsAtLeast125Ms;
      }
      if (wallStep < 20'833'335) {
        ++values.shortBurstIntervals;
      }
    }
    values.lastWallNanoseconds = sample.wallNs;
    values.lastPtsNanoseconds = sample.ptsNs;
    ++values.sampleCount;
    previous = &sample;
  }
  // `percentileMs` and the `back()` maxima need ascending order.
  std::sort(ptsSteps.begin(), ptsSteps.end());
  std::sort(wallSteps.begin(), wallSteps.end());
  values.ptsIntervalP50Ms = percentileMs(ptsSteps, 50);
  values.ptsIntervalP95Ms = percentileMs(ptsSteps, 95);
  values.ptsIntervalMaxMs = ptsSteps.empty() ? 0 : toMs(ptsSteps.back());
  values.wallIntervalP50Ms = percentileMs(wallSteps, 50);
  values.wallIntervalP95Ms = percentileMs(wallSteps, 95);
  values.wallIntervalMaxMs = wallSteps.empty() ? 0 : toMs(wallSteps.back());
  return values;
}

CadenceRecorder::CadenceRecorder(bool enabled) : enabled_(enabled) {
  if (enabled_) {
    samples_.reserve(kReservedSamples);
  }
}

void CadenceRecorder::record(std::uint64_t wallNs, std::uint64_t ptsNs) {
  if (!enabled_) {
    return;
  }
  std::lock_guard lock(mutex_);
  // Once full, new samples are dropped and the earliest ones stay.
  if (samples_.size() < kMaxSamples) {
    samples_.push_back({wallNs, ptsNs});
  }
}

std::vector<CadenceSample> CadenceRecorder::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

CadenceValues CadenceRecorder::statistics(std::int32_t warmupSeconds,
                                          std::int32_t measurementSeconds) const {
  const auto copy = samples();
  return cadenceStatistics(copy, warmupSeconds, measurementSeconds);
}

}  // namespace media_poc
