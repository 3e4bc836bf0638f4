#pragma once
// What the cadence benchmarks compute from the moments frames arrived: how far the intervals
// between frames stray from 1/24 s, the drift, and the spread of any set of delays; plus the plain
// timer thread that shows the floor the machine sets in the same run.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "egress_reader.hpp"
#include "kestova/platform/clock.hpp"
#include "runtime_run.hpp"

namespace kestova::bench {

inline constexpr double kFrameIntervalNs = 1e9 / 24;

inline double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) {
    return 0;
  }
  const double rank = std::ceil(q * static_cast<double>(sorted.size()));
  const auto index = static_cast<std::size_t>(std::max(rank, 1.0)) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

// Median, p99 and max of a set of values (in the values' unit).
struct Spread {
  std::size_t count = 0;
  double median = 0;
  double p99 = 0;
  double max = 0;
};

inline Spread spreadOf(std::vector<double> values) {
  Spread s;
  s.count = values.size();
  if (values.empty()) {
    return s;
  }
  std::sort(values.begin(), values.end());
  s.median = quantile(values, 0.5);
  s.p99 = quantile(values, 0.99);
  s.max = values.back();
  return s;
}

// The floor the machine sets: a plain thread that sleeps until absolute deadlines 1/24 s apart
// from `fromNs` to `toNs` and notes when it woke (atNs) and when it was due (ptsNs holds the
// deadline). What it shows, any program's timer shows too, before a frame has passed through a
// queue, a socket or a router.
inline std::vector<EgressArrival> tickPlainTimer(std::int64_t fromNs, std::int64_t toNs) {
  std::vector<EgressArrival> wakes;
  for (std::uint64_t k = 0;; ++k) {
    const std::int64_t deadline = fromNs + static_cast<std::int64_t>(k * 1'000'000'000ull / 24);
    if (deadline >= toNs) {
      return wakes;
    }
    platform::sleepUntilNs(deadline);
    wakes.push_back({k, static_cast<std::uint64_t>(deadline), platform::nowNs()});
  }
}

struct Cadence {
  std::size_t frames = 0;
  std::uint64_t missing = 0;  // sequence numbers that never arrived
  double medianDeviationMs = 0;
  double p99DeviationMs = 0;
  double maxDeviationMs = 0;
  double elapsedSeconds = 0;
  double driftFrames = 0;  // intervals delivered minus 24 x elapsed
  double driftFramesPerHour = 0;
  // The same between the median lateness of the first and of the last tenth of the frames, which
  // a few late frames at either end (the machine's jitter) do not sway.
  double medianDriftFramesPerHour = 0;
};

// The frames that arrived in [fromNs, toNs).
inline Cadence measureCadence(const std::vector<EgressArrival>& all, std::int64_t fromNs,
                              std::int64_t toNs) {
  std::vector<EgressArrival> frames;
  std::copy_if(all.begin(), all.end(), std::back_inserter(frames),
               [&](const EgressArrival& a) { return a.atNs >= fromNs && a.atNs < toNs; });
  Cadence c;
  c.frames = frames.size();
  if (frames.size() < 20) {
    return c;  // under a second of frames says nothing
  }
  std::vector<double> deviations;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const auto interval = static_cast<double>(frames[i].atNs - frames[i - 1].atNs);
    deviations.push_back(std::abs(interval - kFrameIntervalNs) / 1e6);
    c.missing += frames[i].sequence - frames[i - 1].sequence - 1;
  }
  const Spread spread = spreadOf(deviations);
  c.medianDeviationMs = spread.median;
  c.p99DeviationMs = spread.p99;
  c.maxDeviationMs = spread.max;
  c.elapsedSeconds = static_cast<double>(frames.back().atNs - frames.front().atNs) / 1e9;
  c.driftFrames = static_cast<double>(frames.size() - 1) - 24.0 * c.elapsedSeconds;
  c.driftFramesPerHour = c.driftFrames * 3600.0 / c.elapsedSeconds;

  // Lateness of each frame against the first one on a clock of exactly 24 frames a second, by
  // sequence number: a frame dropped on the way (counted as missing) is not drift.
  std::vector<double> lateness;
  for (const EgressArrival& frame : frames) {
    lateness.push_back(static_cast<double>(frame.atNs - frames.front().atNs) -
                       static_cast<double>(frame.sequence - frames.front().sequence) *
                           kFrameIntervalNs);
  }
  const std::size_t tenth = frames.size() / 10;
  auto medianOf = [](std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  };
  const double early = medianOf({lateness.begin(), lateness.begin() + tenth});
  const double late = medianOf({lateness.end() - tenth, lateness.end()});
  const double spanSeconds = static_cast<double>(frames.size() - tenth) * kFrameIntervalNs / 1e9;
  // A stream that falls behind delivers fewer frames than the clock asks for: negative drift.
  c.medianDriftFramesPerHour = -(late - early) / kFrameIntervalNs * 3600.0 / spanSeconds;
  return c;
}

inline void printCadenceHeader() {
  std::printf("\n%-13s %7s %8s %11s %11s %11s %9s %9s %11s %11s\n", "consumer of", "frames",
              "missing", "median |d|", "p99 |d|", "max |d|", "elapsed", "drift", "per hour",
              "medians");
  std::printf("%-13s %7s %8s %11s %11s %11s %9s %9s %11s %11s\n", "", "", "", "ms", "ms", "ms", "s",
              "frames", "frames", "frames/h");
}

inline void printCadenceRow(const char* route, const Cadence& c) {
  std::printf("%-13s %7zu %8llu %11.3f %11.3f %11.3f %9.3f %+9.3f %+11.2f %+11.2f\n", route,
              c.frames, static_cast<unsigned long long>(c.missing), c.medianDeviationMs,
              c.p99DeviationMs, c.maxDeviationMs, c.elapsedSeconds, c.driftFrames,
              c.driftFramesPerHour, c.medianDriftFramesPerHour);
}

// The measured window of a cadence run: `seconds` from now, with the plain timer thread ticking
// beside the two consumers and progress every 10 s; it returns once the frames due before its end
// have been read.
struct MeasuredWindow {
  std::int64_t fromNs = 0;
  std::int64_t toNs = 0;
  std::vector<EgressArrival> timerWakes;
};

inline MeasuredWindow measureWindow(int seconds, const EgressReader& live,
                                    const EgressReader& highQuality) {
  MeasuredWindow window;
  window.fromNs = platform::nowNs();
  window.toNs = window.fromNs + std::int64_t{seconds} * 1'000'000'000;
  std::thread timer([&] { window.timerWakes = tickPlainTimer(window.fromNs, window.toNs); });
  for (int done = 0; done < seconds;) {
    const int step = std::min(10, seconds - done);
    platform::sleepUntilNs(window.fromNs + std::int64_t{done + step} * 1'000'000'000);
    done += step;
    progress(std::to_string(done) + "/" + std::to_string(seconds) + " s: live " +
             std::to_string(live.frames()) + " frames, high-quality " +
             std::to_string(highQuality.frames()) + " frames");
  }
  timer.join();
  platform::sleepForMs(200);  // frames due before the end are read
  return window;
}

// The real runtime clocking black and silence to two real routers, Live and High Quality, with a
// bare consumer on each router's egress. The parts come up in order (routers, consumers, then the
// runtime, connected to both); ready() is false, with what did not come up on standard error,
// when one of them failed.
class TwoRouteRig {
 public:
  TwoRouteRig(const TempDir& dir, const std::string& consumerRole)
      : liveIngress_(testing::freePort()),
        liveEgress_(testing::freePort()),
        highQualityIngress_(testing::freePort()),
        highQualityEgress_(testing::freePort()),
        liveRouter(startRouter(dir, "live-router", liveIngress_, liveEgress_)),
        highQualityRouter(
            startRouter(dir, "high-quality-router", highQualityIngress_, highQualityEgress_)),
        live(liveEgress_, consumerRole + "-live", 3000),
        highQuality(highQualityEgress_, consumerRole + "-high-quality", 3000) {
    if (!liveRouter->started() || !highQualityRouter->started() || !live.valid() ||
        !highQuality.valid()) {
      std::fprintf(stderr, "the routers or their consumers did not come up\n");
      return;
    }
    runtime.emplace(dir, std::vector<std::string>{
                             "--live-endpoint", std::to_string(liveIngress_),
                             "--high-quality-endpoint", std::to_string(highQualityIngress_)});
    if (!runtime->started() || !runtime->waitUntilConnected(5000)) {
      std::fprintf(stderr, "the runtime did not connect to its routers\n%s",
                   runtime->errorOutput().c_str());
      return;
    }
    ready_ = true;
  }

  bool ready() const { return ready_; }

  // Stops the runtime and waits for the routers, which end with its end of stream; the runtime's
  // exit code.
  int stop() {
    const int code = runtime->stop();
    liveRouter->waitForExit(5000);
    highQualityRouter->waitForExit(5000);
    return code;
  }

 private:
  std::uint16_t liveIngress_;
  std::uint16_t liveEgress_;
  std::uint16_t highQualityIngress_;
  std::uint16_t highQualityEgress_;
  bool ready_ = false;

 public:
  std::unique_ptr<ChildProcess> liveRouter;
  std::unique_ptr<ChildProcess> highQualityRouter;
  EgressReader live;
  EgressReader highQuality;
  std::optional<RuntimeProcess> runtime;
};

}  // namespace kestova::bench
