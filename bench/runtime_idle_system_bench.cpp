// CPU of the whole idle system, process by process: the real runtime clocking black and silence
// on its Live and High Quality routes, the two real kestova-routers, and a bare consumer on each
// router (two threads of this benchmark, whose process does nothing else while it measures).
// User plus system time over the measured interval (KESTOVA_BENCH_CPU_SECONDS, default 30) after
// a warm-up, as percent of one core.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cadence_measure.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "runtime_run.hpp"

namespace kb = kestova::bench;
using kestova::platform::nowNs;
using kestova::testing::freePort;

namespace {
constexpr int kWarmUpSeconds = 3;
}  // namespace

int main() {
  kb::findBuiltPrograms();
  const int seconds = kb::secondsFromEnvironment("KESTOVA_BENCH_CPU_SECONDS", 30);
  std::printf(
      "CPU of the idle system: runtime (black and silence), two kestova-routers, a consumer "
      "on each, %d s after %d s of warm-up (%s)\n",
      seconds, kWarmUpSeconds, kb::loadAverages().c_str());
  std::fflush(stdout);

  kb::TempDir dir;
  kb::TwoRouteRig rig(dir, "idle");
  if (!rig.ready()) {
    return 1;
  }
  kb::RuntimeProcess& runtime = *rig.runtime;
  kb::EgressReader& live = rig.live;
  kb::EgressReader& highQuality = rig.highQuality;
  kestova::platform::sleepForMs(kWarmUpSeconds * 1000);

  struct Row {
    const char* name;
    int pid;
    double from = 0;
    double to = 0;
  };
  std::vector<Row> rows = {
      {"runtime", runtime.pid()},
      {"live router", rig.liveRouter->pid()},
      {"high-quality router", rig.highQualityRouter->pid()},
      {"two consumers", static_cast<int>(kestova::platform::currentProcessId())},
  };
  const std::int64_t from = nowNs();
  for (Row& row : rows) {
    row.from = kb::processCpuSeconds(row.pid);
  }
  const std::size_t framesFrom = live.frames() + highQuality.frames();
  kestova::platform::sleepUntilNs(from + std::int64_t{seconds} * 1'000'000'000);
  for (Row& row : rows) {
    row.to = kb::processCpuSeconds(row.pid);
  }
  const double elapsed = static_cast<double>(nowNs() - from) / 1e9;
  const std::size_t frames = live.frames() + highQuality.frames() - framesFrom;

  double total = 0;
  std::printf("\n%-22s %14s\n", "process", "% of one core");
  for (const Row& row : rows) {
    const double percent = 100.0 * (row.to - row.from) / elapsed;
    total += percent;
    std::printf("%-22s %14.2f\n", row.name, percent);
  }
  std::printf("%-22s %14.2f\n", "whole idle system", total);
  std::printf("frames read by the consumers: %zu in %.1f s (%.2f a second per route)\n", frames,
              elapsed, static_cast<double>(frames) / elapsed / 2);
  const int code = rig.stop();
  std::printf("at the end: %s\n", kb::loadAverages().c_str());
  return code == 0 ? 0 : 1;
}
