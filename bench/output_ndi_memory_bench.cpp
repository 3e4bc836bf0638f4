// Peak resident memory of kestova-output-ndi when the NDI runtime cannot keep up: the High
// Quality route (1920x1080 NV12 24/1, 2,000 stereo samples a frame, through a real kestova-router)
// into the stub NDI runtime whose every send takes NDI_STUB_SEND_DELAY_MS (30 ms: a frame and its
// block take 60 ms against 41.7 ms between frames), so the adapter's 96 MiB queue fills and
// evicts.
//
// The fixed overhead is measured first, in its own run of the same adapter without the delay: its
// peak (VmHWM) after 15 s, with the queue near empty (libraries, threads, the receive buffer, the
// frame in flight). Targets:
// - the delayed run's peak (VmHWM over the whole run) is at most 96 MiB plus that fixed overhead;
// - every frame and block not sent is counted: once the route has ended and the queue has drained,
//   receivedVideoFrames = sentVideoFrames + droppedVideoFrames and receivedAudioSamples =
//   sentAudioSamples + 2000 x droppedAudioBlocks.
//
// 60 s delayed; KESTOVA_BENCH_NDI_MEMORY_SECONDS=<s> changes it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "output_ndi_run.hpp"

namespace kb = kestova::bench;
namespace kn = kestova::bench::ndi;
namespace kp = kestova::platform;
using kp::nowNs;

namespace {

constexpr int kOverheadSeconds = 15;
constexpr const char* kSendDelayMs = "30";

struct Run {
  bool ok = false;
  std::uint64_t peak = 0;
  nlohmann::json status;  // after the route ended and the queue drained
};

Run runAdapter(int seconds, bool delayed) {
  Run run;
  kb::TempDir dir;
  std::vector<std::pair<std::string, std::string>> environment;
  if (delayed) {
    environment.emplace_back("NDI_STUB_SEND_DELAY_MS", kSendDelayMs);
  }
  kn::AdapterRoute route(dir, environment);
  if (!route.adapter().started() || !route.waitForConsumers(1, 10000) || !route.start()) {
    std::fprintf(stderr, "the route did not come up\n%s", route.adapter().standardError().c_str());
    return run;
  }
  const int pid = route.adapter().pid();
  const std::string name = delayed ? "delayed sends" : "fixed overhead";
  const std::int64_t from = nowNs();
  const std::int64_t end = from + std::int64_t{seconds} * 1'000'000'000;
  for (std::int64_t next = from + 5'000'000'000; next <= end; next += 5'000'000'000) {
    kp::sleepUntilNs(next);
    const kb::ResidentMemory memory = kb::residentMemory(pid);
    run.peak = std::max(run.peak, memory.peakBytes);
    const nlohmann::json status = route.status();
    char line[240];
    std::snprintf(line, sizeof line, "%s %lld/%d s: VmRSS %s, VmHWM %s, queue %s, dropped %s video / %s audio",
                  name.c_str(), static_cast<long long>((next - from) / 1'000'000'000), seconds,
                  kb::mebibytes(memory.currentBytes).c_str(), kb::mebibytes(memory.peakBytes).c_str(),
                  status.is_object() ? kb::mebibytes(status["queueBytes"].get<std::uint64_t>()).c_str() : "?",
                  status.is_object() ? status["droppedVideoFrames"].dump().c_str() : "?",
                  status.is_object() ? status["droppedAudioBlocks"].dump().c_str() : "?");
    kb::progress(line);
  }
  route.stopRoute();
  // The route is gone; what is still queued goes out at the stub's pace.
  const bool drained = kestova::testing::eventually(
      [&] {
        run.status = route.status();
        return run.status.is_object() && run.status["queueBytes"] == 0 &&
               run.status["kestovaConnectionState"] != "connected";
      },
      120000, 250);
  run.peak = std::max(run.peak, kb::residentMemory(pid).peakBytes);
  run.ok = route.stopAdapter() == 0 && drained;
  if (!drained) {
    std::fprintf(stderr, "the queue did not drain after the route ended: %s\n", run.status.dump().c_str());
  }
  return run;
}

}  // namespace

int main() {
  kb::findBuiltPrograms();
  const int seconds = kb::secondsFromEnvironment("KESTOVA_BENCH_NDI_MEMORY_SECONDS", 60);
  std::printf("Peak resident memory of kestova-output-ndi on the 1080p24 High Quality route, the "
              "stub runtime's sends delayed %s ms each, %d s (after a %d s run without delay for "
              "the fixed overhead) (%s)\n",
              kSendDelayMs, seconds, kOverheadSeconds, kb::loadAverages().c_str());
  std::fflush(stdout);

  const Run overhead = runAdapter(kOverheadSeconds, false);
  const Run delayed = runAdapter(seconds, true);
  if (!overhead.ok || !delayed.ok) {
    std::fprintf(stderr, "a run failed; no result\n");
    return 1;
  }
  const nlohmann::json& s = delayed.status;
  const auto value = [&](const char* key) { return s[key].get<std::uint64_t>(); };
  std::printf("\n%-32s %14s\n", "figure", "value");
  for (const char* key : {"receivedVideoFrames", "sentVideoFrames", "droppedVideoFrames",
                          "receivedAudioSamples", "sentAudioSamples", "droppedAudioBlocks",
                          "staleGenerationDrops"}) {
    std::printf("%-32s %14llu\n", key, static_cast<unsigned long long>(value(key)));
  }
  std::printf("%-32s %14s\n", "fixed overhead (VmHWM, no delay)", kb::mebibytes(overhead.peak).c_str());
  std::printf("%-32s %14s\n", "peak (VmHWM, delayed)", kb::mebibytes(delayed.peak).c_str());
  std::printf("(%s at the end)\n\n", kb::loadAverages().c_str());

  const std::uint64_t bound = kn::kHighQualityQueueBytes + overhead.peak;
  const bool peakMet = delayed.peak <= bound;
  std::printf("peak %s against 96 MiB + the fixed %s = %s (target at most: %s)\n",
              kb::mebibytes(delayed.peak).c_str(), kb::mebibytes(overhead.peak).c_str(),
              kb::mebibytes(bound).c_str(), peakMet ? "met" : "MISSED");
  const bool videoCounted = value("receivedVideoFrames") == value("sentVideoFrames") + value("droppedVideoFrames");
  const bool audioCounted = value("receivedAudioSamples") ==
                            value("sentAudioSamples") + kn::kSamplesPerBlock * value("droppedAudioBlocks");
  std::printf("every frame not sent is counted: video %s, audio %s\n", videoCounted ? "yes" : "NO",
              audioCounted ? "yes" : "NO");
  if (value("droppedVideoFrames") == 0) {
    std::printf("the delayed run dropped nothing: the queue never filled, so the bound was not tried\n");
  }
  return videoCounted && audioCounted ? 0 : 1;
}
