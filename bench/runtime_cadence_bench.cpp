// Output cadence as the consumers of the routers see it. The real runtime clocks black and
// silence to two real routers (Live 1280x720, High Quality 1920x1080); one consumer on each router
// notes the moment every video frame has been read whole. Over the run (60 s;
// KESTOVA_BENCH_CADENCE_SECONDS=<s> for a quick check) it reports how far the intervals between
// frames stray from 1/24 s, and the drift: frames delivered against 24 x the elapsed time.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestova/media/packet.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/platform/clock.hpp"
#include "egress_reader.hpp"
#include "runtime_run.hpp"

namespace km = kestova::media;
namespace kb = kestova::bench;
using kestova::platform::nowNs;

namespace {

constexpr double kFrameIntervalNs = 1e9 / 24;
constexpr int kWarmUpSeconds = 2;

using Arrival = kb::EgressArrival;

// An output window's side of a router egress, reduced to what the measurement needs.
class FrameTimer : public kb::EgressReader {
 public:
  FrameTimer(std::uint16_t egressPort, const std::string& role)
      : kb::EgressReader(egressPort, role, 3000) {}
};

// The floor the machine sets: a plain thread of this process that sleeps until absolute deadlines
// 1/24 s apart from `fromNs` to `toNs` and notes when it woke. What it shows, any program's timer
// shows too, before a frame has passed through a queue, a socket or a router.
std::vector<Arrival> tickPlainTimer(std::int64_t fromNs, std::int64_t toNs) {
  std::vector<Arrival> wakes;
  for (std::uint64_t k = 0;; ++k) {
    const std::int64_t deadline = fromNs + static_cast<std::int64_t>(k * 1'000'000'000ull / 24);
    if (deadline >= toNs) {
      return wakes;
    }
    kestova::platform::sleepUntilNs(deadline);
    wakes.push_back({k, 0, nowNs()});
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

double quantile(const std::vector<double>& sorted, double q) {
  const double rank = std::ceil(q * static_cast<double>(sorted.size()));
  const auto index = static_cast<std::size_t>(std::max(rank, 1.0)) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

// The frames that arrived in [fromNs, toNs).
Cadence measure(const std::vector<Arrival>& all, std::int64_t fromNs, std::int64_t toNs) {
  std::vector<Arrival> frames;
  std::copy_if(all.begin(), all.end(), std::back_inserter(frames),
               [&](const Arrival& a) { return a.atNs >= fromNs && a.atNs < toNs; });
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
  std::sort(deviations.begin(), deviations.end());
  c.medianDeviationMs = quantile(deviations, 0.5);
  c.p99DeviationMs = quantile(deviations, 0.99);
  c.maxDeviationMs = deviations.back();
  c.elapsedSeconds = static_cast<double>(frames.back().atNs - frames.front().atNs) / 1e9;
  c.driftFrames = static_cast<double>(frames.size() - 1) - 24.0 * c.elapsedSeconds;
  c.driftFramesPerHour = c.driftFrames * 3600.0 / c.elapsedSeconds;

  // Lateness of frame i against the first one on a clock of exactly 24 frames a second.
  std::vector<double> lateness;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    lateness.push_back(static_cast<double>(frames[i].atNs - frames.front().atNs) -
                       static_cast<double>(i) * kFrameIntervalNs);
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

void printRow(const char* route, const Cadence& c) {
  std::printf("%-13s %7zu %8llu %11.3f %11.3f %11.3f %9.3f %+9.3f %+11.2f %+11.2f\n", route,
              c.frames, static_cast<unsigned long long>(c.missing), c.medianDeviationMs,
              c.p99DeviationMs, c.maxDeviationMs, c.elapsedSeconds, c.driftFrames,
              c.driftFramesPerHour, c.medianDriftFramesPerHour);
}

}  // namespace

int main() {
  kb::findBuiltPrograms();
  const int seconds = kb::secondsFromEnvironment("KESTOVA_BENCH_CADENCE_SECONDS", 60);
  std::printf("Output cadence through kestova-router, %d s after %d s of warm-up (%s)\n", seconds,
              kWarmUpSeconds, kb::loadAverages().c_str());
  std::fflush(stdout);

  kb::TempDir dir;
  const std::uint16_t liveIngress = kestova::testing::freePort();
  const std::uint16_t liveEgress = kestova::testing::freePort();
  const std::uint16_t hqIngress = kestova::testing::freePort();
  const std::uint16_t hqEgress = kestova::testing::freePort();
  auto liveRouter = kb::startRouter(dir, "live-router", liveIngress, liveEgress);
  auto hqRouter = kb::startRouter(dir, "high-quality-router", hqIngress, hqEgress);
  FrameTimer live(liveEgress, "cadence-live");
  FrameTimer highQuality(hqEgress, "cadence-high-quality");
  if (!liveRouter->started() || !hqRouter->started() || !live.valid() || !highQuality.valid()) {
    std::fprintf(stderr, "the routers or their consumers did not come up\n");
    return 1;
  }
  kb::RuntimeProcess runtime(dir, {"--live-endpoint", std::to_string(liveIngress),
                                   "--high-quality-endpoint", std::to_string(hqIngress)});
  if (!runtime.started() || !runtime.waitUntilConnected(5000)) {
    std::fprintf(stderr, "the runtime did not connect to its routers\n%s",
                 runtime.errorOutput().c_str());
    return 1;
  }

  kestova::platform::sleepForMs(kWarmUpSeconds * 1000);
  const std::int64_t from = nowNs();
  const std::int64_t to = from + std::int64_t{seconds} * 1'000'000'000;
  std::vector<Arrival> timerWakes;
  std::thread timer([&] { timerWakes = tickPlainTimer(from, to); });
  for (int done = 0; done < seconds;) {
    const int step = std::min(10, seconds - done);
    kestova::platform::sleepUntilNs(from + std::int64_t{done + step} * 1'000'000'000);
    done += step;
    kb::progress(std::to_string(done) + "/" + std::to_string(seconds) + " s: live " +
                 std::to_string(live.frames()) + " frames, high-quality " +
                 std::to_string(highQuality.frames()) + " frames");
  }
  timer.join();
  kestova::platform::sleepForMs(200);  // frames due before `to` are read
  const int code = runtime.stop();
  liveRouter->waitForExit(5000);
  hqRouter->waitForExit(5000);

  std::printf("\n%-13s %7s %8s %11s %11s %11s %9s %9s %11s %11s\n", "consumer of", "frames",
              "missing", "median |d|", "p99 |d|", "max |d|", "elapsed", "drift", "per hour",
              "medians");
  std::printf("%-13s %7s %8s %11s %11s %11s %9s %9s %11s %11s\n", "", "", "", "ms", "ms", "ms",
              "s", "frames", "frames", "frames/h");
  const Cadence liveCadence = measure(live.arrivals(), from, to);
  const Cadence hqCadence = measure(highQuality.arrivals(), from, to);
  printRow("live", liveCadence);
  printRow("high-quality", hqCadence);
  printRow("(plain timer)", measure(timerWakes, from, to));
  std::printf("|d|: deviation of an inter-frame interval from 41.667 ms; drift: frames delivered "
              "minus 24 x elapsed (first to last frame), per hour of run; medians: the drift rate "
              "between the median lateness of the first and the last tenth of the frames; (plain "
              "timer): a thread of this benchmark waking on absolute deadlines at 24 Hz, the floor "
              "this machine sets\n");
  for (const auto& [route, c] :
       {std::pair{"live", liveCadence}, std::pair{"high-quality", hqCadence}}) {
    std::printf("%s: p99 |d| %.3f ms (target under 2 ms on an idle machine: %s); drift %+.2f "
                "frames per hour from the medians (target within 1: %s)\n",
                route, c.p99DeviationMs, c.p99DeviationMs < 2.0 ? "met" : "MISSED",
                c.medianDriftFramesPerHour,
                std::abs(c.medianDriftFramesPerHour) <= 1.0 && c.missing == 0 ? "met" : "MISSED");
  }
  std::printf("at the end: %s\n", kb::loadAverages().c_str());
  return code == 0 ? 0 : 1;
}
