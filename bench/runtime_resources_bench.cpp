// CPU and memory of the real runtime clocking black and silence on its Live and High Quality
// routes.
//
// CPU: both routes go to real kestova-routers; after a warm-up, user plus system time of the
// runtime from /proc/<pid>/stat over the measured interval, as percent of one core
// (KESTOVA_BENCH_CPU_SECONDS, default 30).
//
// Memory: both routes go to routers that accept and never read, so everything the clock makes
// piles up in the route queues. Resident memory (VmRSS, sampled every 20 ms, and VmHWM) must stay
// below the queue capacities plus a fixed overhead for the whole run (KESTOVA_BENCH_MEMORY_SECONDS,
// default 120). The fixed overhead is what the same runtime has resident when its routers read
// (the median VmRSS of the CPU run: code, libraries, black pictures, stacks) plus the pictures
// that exist outside the queues while they are full: per route, the one the clock has just made
// for the tick and the one the route's sender has taken from its queue and is trying to write.
// The queues count every packet with its whole wire size, but black pictures and silence are
// shared: the packets queued while idle all refer to the same buffers, so the peak stays near the
// idle runtime's resident size, far below this bound, which is what a queue full of distinct
// pictures (with input) may reach.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kestova/canonical/media.hpp"
#include "kestova/media/packet.hpp"
#include "kestova/platform/clock.hpp"
#include "runtime_run.hpp"

namespace kb = kestova::bench;
namespace kc = kestova::canonical;
using kestova::platform::nowNs;
using kestova::testing::freePort;
using kestova::testing::PacketRecorder;

namespace {

constexpr int kWarmUpSeconds = 3;

struct CpuResult {
  bool ok = false;
  double percentOfOneCore = 0;
  double seconds = 0;
  std::uint64_t typicalResidentBytes = 0;  // median VmRSS sample
  std::uint64_t peakResidentBytes = 0;     // VmHWM
};

CpuResult measureIdleCpu(int seconds) {
  std::printf("CPU of the idle runtime: black and silence to two kestova-routers, %d s after %d s "
              "of warm-up (%s)\n", seconds, kWarmUpSeconds, kb::loadAverages().c_str());
  std::fflush(stdout);
  CpuResult result;
  kb::TempDir dir;
  const std::uint16_t liveIngress = freePort();
  const std::uint16_t hqIngress = freePort();
  auto liveRouter = kb::startRouter(dir, "live-router", liveIngress, freePort());
  auto hqRouter = kb::startRouter(dir, "high-quality-router", hqIngress, freePort());
  kb::RuntimeProcess runtime(dir, {"--live-endpoint", std::to_string(liveIngress),
                                   "--high-quality-endpoint", std::to_string(hqIngress)});
  if (!runtime.started() || !runtime.waitUntilConnected(5000)) {
    std::fprintf(stderr, "the runtime did not connect to its routers\n%s",
                 runtime.errorOutput().c_str());
    return result;
  }
  kestova::platform::sleepForMs(kWarmUpSeconds * 1000);

  const std::int64_t from = nowNs();
  const std::int64_t end = from + std::int64_t{seconds} * 1'000'000'000;
  const double cpuFrom = kb::processCpuSeconds(runtime.pid());
  std::vector<std::uint64_t> resident;
  std::int64_t nextReport = from + 10'000'000'000;
  for (std::int64_t now = from; now < end;) {
    resident.push_back(kb::residentMemory(runtime.pid()).currentBytes);
    kestova::platform::sleepForMs(100);
    now = nowNs();
    if (now >= nextReport || now >= end) {
      nextReport += 10'000'000'000;
      const double used = kb::processCpuSeconds(runtime.pid()) - cpuFrom;
      char line[128];
      std::snprintf(line, sizeof line, "%lld/%d s: %.2f%% of one core so far",
                    static_cast<long long>((now - from) / 1'000'000'000), seconds,
                    100.0 * used / (static_cast<double>(now - from) / 1e9));
      kb::progress(line);
    }
  }
  const double cpuTo = kb::processCpuSeconds(runtime.pid());
  const std::int64_t to = nowNs();
  result.seconds = static_cast<double>(to - from) / 1e9;
  result.percentOfOneCore = 100.0 * (cpuTo - cpuFrom) / result.seconds;
  std::nth_element(resident.begin(), resident.begin() + resident.size() / 2, resident.end());
  result.typicalResidentBytes = resident[resident.size() / 2];
  result.peakResidentBytes = kb::residentMemory(runtime.pid()).peakBytes;
  result.ok = runtime.stop() == 0;
  liveRouter->waitForExit(5000);
  hqRouter->waitForExit(5000);
  return result;
}

struct MemoryResult {
  bool ok = false;
  // The largest of the VmRSS samples and VmHWM, over the first half of the run and over all of it.
  std::uint64_t firstHalfPeakBytes = 0;
  std::uint64_t peakBytes = 0;
  std::uint64_t queueCapacityBytes = 0;
  std::uint64_t queueMaxObservedBytes = 0;
  std::uint64_t connections = 0;
  std::uint64_t droppedVideoFrames = 0;
  std::uint64_t ticks = 0;
};

MemoryResult measureStalledRouters(int seconds) {
  std::printf("Memory of the runtime with two routers that accept and never read, %d s (%s)\n",
              seconds, kb::loadAverages().c_str());
  std::fflush(stdout);
  MemoryResult result;
  kb::TempDir dir;
  PacketRecorder live(0, PacketRecorder::Mode::neverRead);
  PacketRecorder highQuality(0, PacketRecorder::Mode::neverRead);
  kb::RuntimeProcess runtime(dir, {"--live-endpoint", live.endpoint(), "--high-quality-endpoint",
                                   highQuality.endpoint()});
  if (!runtime.started() || !runtime.waitUntilConnected(5000)) {
    std::fprintf(stderr, "the runtime did not connect to its routers\n%s",
                 runtime.errorOutput().c_str());
    return result;
  }

  const std::int64_t from = nowNs();
  const std::int64_t half = from + std::int64_t{seconds} * 500'000'000;
  const std::int64_t end = from + std::int64_t{seconds} * 1'000'000'000;
  std::int64_t nextReport = from + 5'000'000'000;
  for (std::int64_t now = from; now < end;) {
    const kb::ResidentMemory memory = kb::residentMemory(runtime.pid());
    result.peakBytes = std::max({result.peakBytes, memory.currentBytes, memory.peakBytes});
    if (now < half) {
      result.firstHalfPeakBytes = result.peakBytes;
    }
    kestova::platform::sleepForMs(20);
    now = nowNs();
    if (now >= nextReport || now >= end) {
      nextReport += 5'000'000'000;
      kb::progress(std::to_string((now - from) / 1'000'000'000) + "/" + std::to_string(seconds) +
                   " s: resident " + kb::mebibytes(memory.currentBytes) + ", peak " +
                   kb::mebibytes(memory.peakBytes));
    }
  }
  result.peakBytes = std::max(result.peakBytes, kb::residentMemory(runtime.pid()).peakBytes);
  const nlohmann::json document = runtime.document();
  for (const char* route : {"live", "highQuality"}) {
    const nlohmann::json& output = document["outputs"][route];
    result.queueCapacityBytes += output["queue"]["capacityBytes"].get<std::uint64_t>();
    result.queueMaxObservedBytes += output["queue"]["maxObservedBytes"].get<std::uint64_t>();
    result.connections += output["connections"].get<std::uint64_t>();
    result.droppedVideoFrames += output["dropped"]["videoFrames"].get<std::uint64_t>();
  }
  result.ticks = document["outputClock"]["ticks"].get<std::uint64_t>();
  result.ok = runtime.stop() == 0;
  return result;
}

}  // namespace

int main() {
  kb::findBuiltPrograms();
  const CpuResult cpu = measureIdleCpu(kb::secondsFromEnvironment("KESTOVA_BENCH_CPU_SECONDS", 30));
  if (!cpu.ok) {
    return 1;
  }
  const MemoryResult memory =
      measureStalledRouters(kb::secondsFromEnvironment("KESTOVA_BENCH_MEMORY_SECONDS", 120));
  if (!memory.ok) {
    return 1;
  }

  // Per route, a picture (with its header) made by the clock for the tick and one in the sender.
  const std::uint64_t outsideQueues =
      2 * (2 * kestova::media::kMediaPacketHeaderSize + kc::kLivePictureBytes +
           kc::kCanonicalPictureBytes);
  const std::uint64_t bound =
      memory.queueCapacityBytes + cpu.typicalResidentBytes + outsideQueues;
  const bool below = memory.peakBytes < bound;

  std::printf("\n%-44s %s\n", "measure", "value");
  std::printf("%-44s %.2f%% of one core over %.1f s (target under 5%%: %s)\n",
              "CPU of the idle runtime", cpu.percentOfOneCore, cpu.seconds,
              cpu.percentOfOneCore < 5.0 ? "met" : "MISSED");
  std::printf("%-44s %s (median VmRSS), peak %s (VmHWM)\n", "resident, idle runtime",
              kb::mebibytes(cpu.typicalResidentBytes).c_str(),
              kb::mebibytes(cpu.peakResidentBytes).c_str());
  std::printf("%-44s %s; first half of the run %s\n", "resident, routers never read: peak",
              kb::mebibytes(memory.peakBytes).c_str(),
              kb::mebibytes(memory.firstHalfPeakBytes).c_str());
  std::printf("%-44s %s = queue capacities %s + idle %s + pictures outside the queues %s\n",
              "resident, routers never read: bound", kb::mebibytes(bound).c_str(),
              kb::mebibytes(memory.queueCapacityBytes).c_str(),
              kb::mebibytes(cpu.typicalResidentBytes).c_str(),
              kb::mebibytes(outsideQueues).c_str());
  std::printf("%-44s %s (%s)\n", "resident, routers never read: peak < bound",
              below ? "yes" : "no", below ? "met" : "MISSED");
  // The margin says how much the verdict can be trusted: a peak a few MiB under its bound passes
  // by what the allocator happens to keep, not by design.
  const double marginMiB = (static_cast<double>(bound) - static_cast<double>(memory.peakBytes)) /
                           (1024.0 * 1024.0);
  std::printf("%-44s %+.1f MiB (%.1f%% of the bound)\n", "resident, routers never read: margin",
              marginMiB, 100.0 * marginMiB * 1024.0 * 1024.0 / static_cast<double>(bound));
  std::printf("%-44s %s of %s\n", "queues filled to (sum of maxObservedBytes)",
              kb::mebibytes(memory.queueMaxObservedBytes).c_str(),
              kb::mebibytes(memory.queueCapacityBytes).c_str());
  std::printf("%-44s %llu ticks, %llu connections, %llu video frames dropped\n",
              "meanwhile the clock went on",
              static_cast<unsigned long long>(memory.ticks),
              static_cast<unsigned long long>(memory.connections),
              static_cast<unsigned long long>(memory.droppedVideoFrames));
  std::printf("at the end: %s\n", kb::loadAverages().c_str());
  return 0;
}
