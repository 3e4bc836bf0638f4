// Memory of kestova-output-window in its Program Thru shared mode over a long run with a new pool
// every minute: the Input Adapter's real producer in this process hands it 1920x1080 pictures at
// 24/1, and at every full minute the producer is stopped and a new one started, so the presenter
// ends its session, releases the pool (textures, fences, surface, converter) and opens the next
// one. The route carries a reference and a block of silence per frame (audio output off).
//
// Every 10 s the window process's /proc/<pid>/status (VmRSS, RssAnon + RssShmem), its open
// descriptors (/proc/<pid>/fd) and its /proc/<pid>/maps lines are sampled. Samples fall 5 s or
// more after a restart, when the new pool is open; samples taken without a pool are reported and
// left out of the judgement. Targets: the resident memory's least-squares slope under 1 MiB an
// hour; descriptors and mappings the same at the last sample as at the first (and their range
// shown).
//
// `program_thru_memory_bench [SECONDS]`: the measured length after 120 s of warm-up (two pools,
// so code paths run once before the first sample); default 1800; KESTOVA_BENCH_THRU_MEMORY_SECONDS
// does the same.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "program_thru_run.hpp"

namespace kb = kestova::bench;
namespace kt = kestova::bench::thru;
namespace kw = kestova::bench::window;
namespace kp = kestova::platform;
using kp::nowNs;

namespace {

constexpr int kWarmUpSeconds = 120;
constexpr std::int64_t kPoolIntervalNs = 60'000'000'000;
constexpr std::int64_t kSampleOffsetNs = 5'000'000'000;  // after each 10 s boundary
constexpr std::int64_t kSampleIntervalNs = 10'000'000'000;
constexpr double kSlopeTargetKibPerHour = 1024;

struct Sample {
  double seconds = 0;
  bool pool = false;
  std::uint64_t rssKib = 0;
  std::uint64_t anonShmemKib = 0;
  std::size_t descriptors = 0;
  std::size_t maps = 0;
};

std::size_t countLines(const std::string& path) {
  std::ifstream in(path);
  std::size_t lines = 0;
  std::string line;
  while (std::getline(in, line)) {
    ++lines;
  }
  return lines;
}

// VmRSS and RssAnon + RssShmem in KiB; none when the status cannot be read.
bool readStatus(int pid, Sample& sample) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  int found = 0;
  while (std::getline(in, line)) {
    const auto value = [&] { return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10); };
    if (line.rfind("VmRSS:", 0) == 0) {
      sample.rssKib = value();
      ++found;
    } else if (line.rfind("RssAnon:", 0) == 0 || line.rfind("RssShmem:", 0) == 0) {
      sample.anonShmemKib += value();
      ++found;
    }
  }
  return found == 3;
}

template <class Value>
void printFigures(const char* what, const std::vector<Sample>& samples, Value value,
                  const char* unit) {
  std::vector<std::pair<double, double>> points;
  double low = 0;
  double high = 0;
  for (const Sample& s : samples) {
    const double v = static_cast<double>(value(s));
    if (points.empty()) {
      low = high = v;
    }
    low = std::min(low, v);
    high = std::max(high, v);
    points.emplace_back(s.seconds, v);
  }
  std::printf("%s: %.0f at the first sample, %.0f at the last, range %.0f to %.0f, slope %+.1f %s "
              "per hour\n",
              what, points.front().second, points.back().second, low, high,
              kw::slopePerHour(points), unit);
}

}  // namespace

int main(int argc, char** argv) {
  kb::findBuiltPrograms();
  const std::optional<int> seconds =
      kestova::bench::thru::runSeconds(argc, argv, "KESTOVA_BENCH_THRU_MEMORY_SECONDS", 1800, 60);
  if (!seconds) {
    std::fprintf(stderr, "usage: program_thru_memory_bench [SECONDS]  (60 to 86400, default 1800)\n");
    return 2;
  }
  std::printf("Memory of kestova-output-window in its Program Thru shared mode at 1080p24 with a new "
              "producer and pool every minute, sampled every 10 s for %d s after %d s of warm-up "
              "(%s)\n",
              *seconds, kWarmUpSeconds, kb::loadAverages().c_str());
  std::fflush(stdout);
  kestova::testing::XvfbServer xvfb;
  if (!xvfb.running()) {
    std::fprintf(stderr, "Xvfb did not start: %s\n", xvfb.error().c_str());
    return 1;
  }
  kb::TempDir dir;
  kt::ReferenceRoute route(1920, 1080, true);
  kt::ThruWindow window(dir, xvfb.display(), route.port(), "thru-memory");
  if (!window.started() ||
      !kestova::testing::eventually([&] { return route.connected(); }, 20'000, 20)) {
    std::fprintf(stderr, "the window did not come up\n%s", window.errorOutput().c_str());
    return 1;
  }
  const std::shared_ptr<kp::GpuDevice> device = kp::GpuDevice::create();
  if (!device) {
    std::fprintf(stderr, "no device\n");
    return 1;
  }
  kt::FeedLoop feed(*device, window, 1920, 1080);
  std::string error;
  if (!feed.start(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const int pid = window.pid();
  const std::int64_t start = nowNs();
  const std::int64_t from = start + std::int64_t{kWarmUpSeconds} * 1'000'000'000;
  const std::int64_t end = from + std::int64_t{*seconds} * 1'000'000'000;
  std::int64_t nextPool = start + kPoolIntervalNs;
  std::int64_t nextSample = start + kSampleOffsetNs;
  std::vector<Sample> samples;
  std::size_t withoutPool = 0;
  std::string failure;
  while (failure.empty()) {
    const std::int64_t next = std::min(nextPool, nextSample);
    if (next >= end) {
      break;
    }
    kp::sleepUntilNs(next);
    if (!window.process().running()) {
      failure = "the window ended: " + window.errorOutput();
      break;
    }
    if (!feed.failure().empty()) {
      failure = feed.failure();
      break;
    }
    if (next == nextPool) {
      nextPool += kPoolIntervalNs;
      if (!feed.restartProducer(error)) {
        failure = "the producer did not start again: " + error;
      }
      continue;
    }
    nextSample += kSampleIntervalNs;
    if (next < from) {
      continue;
    }
    Sample sample;
    sample.seconds = static_cast<double>(nowNs() - from) / 1e9;
    sample.pool = feed.poolReady();
    const std::optional<std::size_t> descriptors = kp::processOpenDescriptorCount(pid);
    if (!readStatus(pid, sample) || !descriptors) {
      failure = "the window's memory or descriptors could not be read";
      break;
    }
    sample.descriptors = *descriptors;
    sample.maps = countLines("/proc/" + std::to_string(pid) + "/maps");
    if (!sample.pool) {
      ++withoutPool;
      continue;
    }
    samples.push_back(sample);
    if (samples.size() % 6 == 1) {
      char line[200];
      std::snprintf(line, sizeof line,
                    "%.0f/%d s: VmRSS %llu KiB, RssAnon+RssShmem %llu KiB, %zu descriptors, %zu "
                    "maps lines, %llu producers so far",
                    sample.seconds, *seconds, static_cast<unsigned long long>(sample.rssKib),
                    static_cast<unsigned long long>(sample.anonShmemKib), sample.descriptors,
                    sample.maps, static_cast<unsigned long long>(feed.producers()));
      kb::progress(line);
    }
  }
  feed.stop();
  const poc::ProgramSharedProducerStatus producer = feed.totals();
  const std::uint64_t producers = feed.producers();
  route.finish();
  std::optional<int> code;
  const kt::PresenterFigures presenter = kt::presenterFigures(window.finish(20'000, code));
  if (!failure.empty() || samples.size() < 3) {
    std::fprintf(stderr, "the run did not reach its end: %s\n",
                 failure.empty() ? "too few samples" : failure.c_str());
    return 1;
  }
  std::printf("\n%zu samples with a pool over %.1f min (%zu without a pool left out); %llu "
              "producers; producer sent %llu, %llu without a session, %llu for want of a slot; "
              "presenter connections %llu, pools opened %llu, presented %llu of %llu received, "
              "busy drops %llu, protocol errors %llu, device errors %llu; window exit %d\n",
              samples.size(), (samples.back().seconds - samples.front().seconds) / 60.0,
              withoutPool, static_cast<unsigned long long>(producers),
              static_cast<unsigned long long>(producer.framesPublished),
              static_cast<unsigned long long>(producer.droppedDisconnected),
              static_cast<unsigned long long>(producer.droppedNoFreeSlot),
              static_cast<unsigned long long>(presenter.connections),
              static_cast<unsigned long long>(presenter.poolsOpened),
              static_cast<unsigned long long>(presenter.presented),
              static_cast<unsigned long long>(presenter.received),
              static_cast<unsigned long long>(presenter.busyDrops),
              static_cast<unsigned long long>(presenter.protocolErrors),
              static_cast<unsigned long long>(presenter.deviceErrors), code.value_or(-1));
  printFigures("VmRSS", samples, [](const Sample& s) { return s.rssKib; }, "KiB");
  printFigures("RssAnon + RssShmem", samples, [](const Sample& s) { return s.anonShmemKib; }, "KiB");
  printFigures("open descriptors", samples, [](const Sample& s) { return s.descriptors; }, "");
  printFigures("maps lines", samples, [](const Sample& s) { return s.maps; }, "");
  std::vector<std::pair<double, double>> rss;
  for (const Sample& s : samples) {
    rss.emplace_back(s.seconds, static_cast<double>(s.rssKib));
  }
  const double slope = kw::slopePerHour(rss);
  const bool slopeMet = slope < kSlopeTargetKibPerHour;
  const bool descriptorsMet = samples.back().descriptors == samples.front().descriptors;
  const bool mapsMet = samples.back().maps == samples.front().maps;
  std::printf("VmRSS slope %+.0f KiB per hour (target under 1 MiB per hour: %s); descriptors "
              "constant: %s; mappings constant: %s\n",
              slope, slopeMet ? "met" : "MISSED", descriptorsMet ? "met" : "MISSED",
              mapsMet ? "met" : "MISSED");
  std::printf("(%s at the end)\n", kb::loadAverages().c_str());
  return slopeMet && descriptorsMet && mapsMet ? 0 : 1;
}
