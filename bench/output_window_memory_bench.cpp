// Resident memory and open descriptors of kestova-output-window over a long run with a generation
// change a minute. The runtime clocks the 1080p24 High Quality route through kestova-router to the
// output window (window at 1920x1080 on a private Xvfb, audio to the "fake" output). The first
// minute is black and silence only; from then on a test publisher connects to the runtime's input
// at the start of every other minute and sends 60 s of 1920x1080 NV12 at 24/1, so the runtime
// starts a new output generation each minute (the publisher's arrival, then its end) and the
// window flushes to it.
//
// Every 5 s: VmRSS, VmHWM and the open descriptors of the window. Targets:
// - peak (VmHWM over the whole run) below the 32 MiB consumer queue plus the fixed part, which is
//   stated as the window's median resident memory over the second half of the first minute
//   (playing black at 1080p24, its queue near empty: libraries, GStreamer, pipelines, buffers in
//   flight);
// - least-squares slope of the resident memory from the second minute on under 1 MB (10^6 bytes)
//   per hour;
// - descriptors constant from the second minute on.
//
// 1800 s by default; KESTOVA_BENCH_WINDOW_MEMORY_SECONDS=<s> shortens the run (at least 180 s
// gives two changes and a slope).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "output_window_run.hpp"

namespace kb = kestova::bench;
namespace kw = kestova::bench::window;
namespace kp = kestova::platform;
using kp::nowNs;

namespace {

constexpr std::int64_t kSampleNs = 5'000'000'000;
constexpr std::int64_t kMinuteNs = 60'000'000'000;
constexpr std::uint64_t kQueueBytes = 32ull * 1024 * 1024;

struct Sample {
  double seconds = 0;
  std::uint64_t resident = 0;
  std::uint64_t peak = 0;
  std::size_t descriptors = 0;
};

}  // namespace

int main() {
  kb::findBuiltPrograms();
  const int seconds =
      std::max(kb::secondsFromEnvironment("KESTOVA_BENCH_WINDOW_MEMORY_SECONDS", 1800), 120);
  std::printf("Resident memory and descriptors of kestova-output-window at 1080p24 over %d s, a "
              "generation change a minute from the second minute on (%s)\n",
              seconds, kb::loadAverages().c_str());
  std::fflush(stdout);

  kestova::testing::XvfbServer xvfb;
  if (!xvfb.running()) {
    std::fprintf(stderr, "Xvfb did not start: %s\n", xvfb.error().c_str());
    return 1;
  }
  kb::TempDir dir;
  const kw::RouteSize& size = kw::kRouteSizes[0];
  kw::RouteRun route(dir, size);
  const std::string name = "window-memory";
  auto window = kw::startWindowProcess(dir, route.egressPort(), xvfb.display(), name);
  if (!route.routerStarted() || !window->started() ||
      kw::sizeWindowOfProcess(xvfb.display(), window->pid(), size.width, size.height) == 0 ||
      !route.waitForConsumers(1, 10000) || !route.start()) {
    std::fprintf(stderr, "the output window did not come up\n%s", window->standardError().c_str());
    route.stop();
    return 1;
  }

  std::vector<Sample> samples;
  std::unique_ptr<kb::ChildProcess> publisher;
  int publishers = 0;
  bool failed = false;
  const std::int64_t from = nowNs();
  const std::int64_t end = from + std::int64_t{seconds} * 1'000'000'000;
  std::int64_t nextMinute = from + kMinuteNs;
  for (std::int64_t at = from; at <= end; at += kSampleNs) {
    kp::sleepUntilNs(at);
    if (at >= nextMinute) {
      const int minute = static_cast<int>((nextMinute - from) / kMinuteNs);
      nextMinute += kMinuteNs;
      // Odd minutes: a publisher arrives; it sends one minute and ends in the even minute after.
      if (minute % 2 == 1 && at + kMinuteNs <= end) {
        if (publisher && !publisher->waitForExit(5000)) {
          publisher->kill();
        }
        publisher = std::make_unique<kb::ChildProcess>(
            "kestova-test-publisher",
            std::vector<std::string>{"--endpoint", std::to_string(route.runtime().inputPort()),
                                     "--frames", "1440"},
            dir.path(), "publisher-" + std::to_string(++publishers));
      }
    }
    const std::optional<kp::ProcessMemory> memory = kp::processMemory(window->pid());
    const std::optional<std::size_t> descriptors = kp::processOpenDescriptorCount(window->pid());
    if (!memory || !descriptors || !window->running()) {
      std::fprintf(stderr, "the output window ended early\n%s", window->standardError().c_str());
      failed = true;
      break;
    }
    samples.push_back({static_cast<double>(at - from) / 1e9, memory->residentBytes,
                       memory->peakResidentBytes, *descriptors});
    if (samples.size() % 12 == 0) {
      char line[200];
      std::snprintf(line, sizeof line, "%.0f/%d s: resident %llu KiB, peak %llu KiB, %zu "
                    "descriptors, %d publishers so far", samples.back().seconds, seconds,
                    static_cast<unsigned long long>(memory->residentBytes / 1024),
                    static_cast<unsigned long long>(memory->peakResidentBytes / 1024),
                    *descriptors, publishers);
      kb::progress(line);
    }
  }
  if (publisher && !publisher->waitForExit(70000)) {
    publisher->kill();
  }
  const nlohmann::json state = route.runtime().document();
  const int runtimeCode = route.stop();
  const std::optional<int> code = window->waitForExit(15000);
  const nlohmann::json summary = nlohmann::json::parse(
      kestova::testing::readText(dir / (name + "-summary.json")), nullptr, false);
  if (failed || !code || *code != 0 || runtimeCode != 0 || !summary.is_object()) {
    std::fprintf(stderr, "the run failed (window exit %d, runtime exit %d)\n%s",
                 code.value_or(-1), runtimeCode, window->standardError().c_str());
    return 1;
  }

  // The fixed part: median resident memory over 30-60 s (black only, playing).
  std::vector<std::uint64_t> firstMinute;
  std::vector<std::pair<double, double>> trend;
  std::size_t fewestDescriptors = SIZE_MAX;
  std::size_t mostDescriptors = 0;
  for (const Sample& s : samples) {
    if (s.seconds >= 30 && s.seconds < 60) {
      firstMinute.push_back(s.resident);
    }
    if (s.seconds >= 60) {
      trend.emplace_back(s.seconds, static_cast<double>(s.resident));
      fewestDescriptors = std::min(fewestDescriptors, s.descriptors);
      mostDescriptors = std::max(mostDescriptors, s.descriptors);
    }
  }
  std::sort(firstMinute.begin(), firstMinute.end());
  const std::uint64_t fixed = firstMinute.empty() ? 0 : firstMinute[firstMinute.size() / 2];
  const std::uint64_t peak = samples.empty() ? 0 : samples.back().peak;
  // When the highest sample was taken and when the peak last rose tell a start-up transient, a
  // generation change and growth apart.
  std::uint64_t mostResident = 0;
  double mostResidentAt = 0;
  std::uint64_t leastResidentLater = UINT64_MAX;
  double peakRoseAt = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    if (s.resident > mostResident) {
      mostResident = s.resident;
      mostResidentAt = s.seconds;
    }
    if (s.seconds >= 60) {
      leastResidentLater = std::min(leastResidentLater, s.resident);
    }
    if (i > 0 && s.peak > samples[i - 1].peak) {
      peakRoseAt = s.seconds;
    }
  }
  const double slopeMbPerHour = kw::slopePerHour(trend) / 1e6;
  // A single dip or step near either end sways a least-squares line over a short run; the medians
  // of the first and the last tenth of the samples do not.
  double medianTrendMbPerHour = 0;
  if (trend.size() >= 20) {
    const std::size_t tenth = trend.size() / 10;
    auto medianOf = [](std::vector<double> values) {
      std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
      return values[values.size() / 2];
    };
    std::vector<double> early;
    std::vector<double> late;
    for (std::size_t i = 0; i < tenth; ++i) {
      early.push_back(trend[i].second);
      late.push_back(trend[trend.size() - tenth + i].second);
    }
    const double span = trend[trend.size() - tenth / 2 - 1].first - trend[tenth / 2].first;
    medianTrendMbPerHour =
        span <= 0 ? 0 : (medianOf(late) - medianOf(early)) / 1e6 * 3600.0 / span;
  }
  const std::size_t generations =
      state.is_object() && state["generations"].is_array() ? state["generations"].size() : 0;

  std::printf("\n%zu samples over %.0f s; %d publishers; runtime generations in its document: "
              "%zu; window: %llu generation flushes, %llu of %llu received frames presented, "
              "consumer queue max %s, %llu frames and %llu blocks dropped (%s at the end)\n",
              samples.size(), samples.empty() ? 0.0 : samples.back().seconds, publishers,
              generations,
              static_cast<unsigned long long>(summary["generationFlushCount"].get<std::uint64_t>()),
              static_cast<unsigned long long>(summary["videoSinkPresentFrames"].get<std::uint64_t>()),
              static_cast<unsigned long long>(summary["receivedVideoFrames"].get<std::uint64_t>()),
              kb::mebibytes(summary["consumerQueue"]["maxObservedBytes"].get<std::uint64_t>()).c_str(),
              static_cast<unsigned long long>(
                  summary["consumerQueue"]["droppedVideoFrames"].get<std::uint64_t>()),
              static_cast<unsigned long long>(
                  summary["consumerQueue"]["droppedAudioBlocks"].get<std::uint64_t>()),
              kb::loadAverages().c_str());
  std::printf("resident: first sample %s, fixed part (median over 30-60 s) %s, highest sample %s "
              "at %.0f s, lowest from 60 s on %s, last %s; the peak last rose at %.0f s\n",
              kb::mebibytes(samples.empty() ? 0 : samples.front().resident).c_str(),
              kb::mebibytes(fixed).c_str(), kb::mebibytes(mostResident).c_str(), mostResidentAt,
              kb::mebibytes(leastResidentLater == UINT64_MAX ? 0 : leastResidentLater).c_str(),
              kb::mebibytes(samples.empty() ? 0 : samples.back().resident).c_str(), peakRoseAt);
  std::printf("peak (VmHWM) %s = fixed part + %s (target below the 32 MiB queue + the fixed part, "
              "%s: %s)\n",
              kb::mebibytes(peak).c_str(), kb::mebibytes(peak > fixed ? peak - fixed : 0).c_str(),
              kb::mebibytes(kQueueBytes + fixed).c_str(),
              peak < kQueueBytes + fixed ? "met" : "MISSED");
  std::printf("slope of the resident memory from 60 s on: %+.3f MB per hour (target under 1: %s); "
              "between the medians of its first and last tenth: %+.3f MB per hour\n",
              slopeMbPerHour, slopeMbPerHour < 1.0 ? "met" : "MISSED", medianTrendMbPerHour);
  std::printf("descriptors from 60 s on: %zu to %zu (target constant: %s)\n", fewestDescriptors,
              mostDescriptors, fewestDescriptors == mostDescriptors ? "met" : "MISSED");
  return 0;
}
