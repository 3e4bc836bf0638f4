// CPU of kestova-output-ndi publishing the High Quality route (1920x1080 NV12 24/1 and 2,000
// stereo samples a frame, the runtime's black and silence through a real kestova-router) into the
// stub NDI runtime with recording off, next to a consumer stand-in on the same router egress: this
// process, whose one busy thread reads every packet and does nothing else with it (the least any
// consumer of the route spends).
//
// CPU is user plus system time over the measured interval (after 5 s of warm-up) as a share of
// one core. Targets: the adapter uses at most twice the stand-in's CPU, and under 5% of one core.
//
// 30 s after the warm-up; KESTOVA_BENCH_NDI_SECONDS=<s> changes it.

#include <cstdint>
#include <cstdio>
#include <string>

#include "egress_reader.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "output_ndi_run.hpp"

namespace kb = kestova::bench;
namespace kp = kestova::platform;
using kp::nowNs;

int main() {
  kb::findBuiltPrograms();
  const int seconds = kb::secondsFromEnvironment("KESTOVA_BENCH_NDI_SECONDS", 30);
  constexpr int kWarmUpSeconds = 5;
  std::printf("CPU of kestova-output-ndi on the 1080p24 High Quality route into the stub NDI "
              "runtime, next to a bare consumer on the same router, %d s after %d s of warm-up (%s)\n",
              seconds, kWarmUpSeconds, kb::loadAverages().c_str());
  std::fflush(stdout);

  kb::TempDir dir;
  kb::ndi::AdapterRoute route(dir);
  if (!route.adapter().started() || !route.waitForConsumers(1, 10000)) {
    std::fprintf(stderr, "the adapter did not come up\n%s", route.adapter().standardError().c_str());
    return 1;
  }
  kb::EgressReader consumer(route.egressPort(), "consumer-stand-in", 10000);
  if (!consumer.valid() || !route.waitForConsumers(2, 10000) || !route.start()) {
    std::fprintf(stderr, "the route did not come up\n");
    return 1;
  }

  kp::sleepForMs(kWarmUpSeconds * 1000);
  const int adapterPid = route.adapter().pid();
  const int selfPid = kp::currentProcessId();
  const std::int64_t from = nowNs();
  const double adapterFrom = kb::processCpuSeconds(adapterPid);
  const double consumerFrom = kb::processCpuSeconds(selfPid);
  const std::size_t framesFrom = consumer.frames();
  const nlohmann::json statusFrom = route.status();
  const std::int64_t end = from + std::int64_t{seconds} * 1'000'000'000;
  for (std::int64_t next = from + 10'000'000'000; next < end; next += 10'000'000'000) {
    kp::sleepUntilNs(next);
    const double elapsed = static_cast<double>(nowNs() - from) / 1e9;
    char line[200];
    std::snprintf(line, sizeof line, "%lld/%d s: adapter %.2f%%, consumer %.2f%% of one core so far",
                  static_cast<long long>((next - from) / 1'000'000'000), seconds,
                  100.0 * (kb::processCpuSeconds(adapterPid) - adapterFrom) / elapsed,
                  100.0 * (kb::processCpuSeconds(selfPid) - consumerFrom) / elapsed);
    kb::progress(line);
  }
  kp::sleepUntilNs(end);
  const double elapsed = static_cast<double>(nowNs() - from) / 1e9;
  const double adapterShare = (kb::processCpuSeconds(adapterPid) - adapterFrom) / elapsed;
  const double consumerShare = (kb::processCpuSeconds(selfPid) - consumerFrom) / elapsed;
  const std::size_t consumerFrames = consumer.frames() - framesFrom;
  const nlohmann::json status = route.status();
  route.stopRoute();
  const int adapterCode = route.stopAdapter();

  if (!status.is_object() || !statusFrom.is_object()) {
    std::fprintf(stderr, "the adapter's status could not be read\n");
    return 1;
  }
  const auto sent = status["sentVideoFrames"].get<std::uint64_t>() -
                    statusFrom["sentVideoFrames"].get<std::uint64_t>();
  const auto dropped = status["droppedVideoFrames"].get<std::uint64_t>() +
                       status["droppedAudioBlocks"].get<std::uint64_t>();
  std::printf("\n%-26s %8s %12s %10s\n", "process", "s", "frames", "of a core");
  std::printf("%-26s %8.2f %12llu %9.2f%%\n", "kestova-output-ndi", elapsed,
              static_cast<unsigned long long>(sent), 100.0 * adapterShare);
  std::printf("%-26s %8.2f %12llu %9.2f%%\n", "consumer stand-in", elapsed,
              static_cast<unsigned long long>(consumerFrames), 100.0 * consumerShare);
  std::printf("(%s at the end; adapter dropped %llu, exit code %d)\n\n", kb::loadAverages().c_str(),
              static_cast<unsigned long long>(dropped), adapterCode);

  const double ratio = consumerShare > 0 ? adapterShare / consumerShare : 0;
  const bool twice = ratio <= 2.0;
  const bool under5 = adapterShare < 0.05;
  std::printf("the adapter uses %.2f%% of one core = %.2f x the consumer stand-in's %.2f%% "
              "(target at most 2 x: %s; under 5%% of one core: %s)\n",
              100.0 * adapterShare, ratio, 100.0 * consumerShare, twice ? "met" : "MISSED",
              under5 ? "met" : "MISSED");
  return dropped == 0 && adapterCode == 0 ? 0 : 1;
}
