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
#include "cadence_measure.hpp"
#include "egress_reader.hpp"
#include "runtime_run.hpp"

namespace km = kestova::media;
namespace kb = kestova::bench;
using kestova::platform::nowNs;

namespace {

constexpr int kWarmUpSeconds = 2;

using Arrival = kb::EgressArrival;
using kb::Cadence;

}  // namespace

int main() {
  kb::findBuiltPrograms();
  const int seconds = kb::secondsFromEnvironment("KESTOVA_BENCH_CADENCE_SECONDS", 60);
  std::printf("Output cadence through kestova-router, %d s after %d s of warm-up (%s)\n", seconds,
              kWarmUpSeconds, kb::loadAverages().c_str());
  std::fflush(stdout);

  kb::TempDir dir;
  kb::TwoRouteRig rig(dir, "cadence");
  if (!rig.ready()) {
    return 1;
  }
  kb::EgressReader& live = rig.live;
  kb::EgressReader& highQuality = rig.highQuality;

  kestova::platform::sleepForMs(kWarmUpSeconds * 1000);
  const kb::MeasuredWindow window = kb::measureWindow(seconds, live, highQuality);
  const std::int64_t from = window.fromNs;
  const std::int64_t to = window.toNs;
  const std::vector<kb::EgressArrival>& timerWakes = window.timerWakes;
  const int code = rig.stop();

  kb::printCadenceHeader();
  const Cadence liveCadence = kb::measureCadence(live.arrivals(), from, to);
  const Cadence hqCadence = kb::measureCadence(highQuality.arrivals(), from, to);
  kb::printCadenceRow("live", liveCadence);
  kb::printCadenceRow("high-quality", hqCadence);
  kb::printCadenceRow("(plain timer)", kb::measureCadence(timerWakes, from, to));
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
