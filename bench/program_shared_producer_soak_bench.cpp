// The Program shared producer over a long run: this process drives the producer's library at 24/1,
// paced by the clock, with a 1920x1080 NV12 frame per tick into `kestova-test-presenter` running
// as a process of its own (so that the presenter's mappings, descriptors and names never mix with
// the producer's). About once a second this process samples its own resident memory, open
// descriptors, /proc/self/maps lines, and the /dev/shm entries: the kestova-h- names given to the
// presenters of this run, all kestova-h- names and all entries. The result is the first, last and
// peak of each and the least-squares slope per hour. Target: flat.
//
// The link is not left alone: the presenter closes its connection after every 1,440 frames of a
// connection (a minute), so the producer reconnects and builds a fresh pool each time, and half
// way through the presenter process is replaced by a new one (the producer is stopped, and a new
// producer is started for the new process, since a producer accepts one consumer process only).
// A pool that leaked its textures, fences, names or descriptors at one of these ends shows as a
// step at every reconnect.
//
// "Flat" means, comparing samples taken while a pool is accepted (a sample in the middle of a
// reconnect may catch a pool half built or half torn down): descriptors, maps lines and this
// run's kestova-h- names no higher at the last sample than at the first, and the resident heap
// and shared memory (RssAnon + RssShmem) growing less than 64 KiB per minute (under 4 MiB an
// hour: no room for a leak per frame or per pool). Resident memory as a whole (VmRSS) is shown
// beside it but not judged: it also holds the pages of the program's own code and libraries,
// which a path faults in the first time it runs (the first replacement adds about 128 KiB of
// them), bounded by the size of the binaries and no leak, yet a step that a run of minutes turns
// into a steep slope. The machine-wide /dev/shm counts are shown for information only: other work
// on the machine adds and removes entries there.
//
// Run by hand or by `make bench`, never in CI: `program_shared_producer_soak_bench [SECONDS]`,
// default 600 s after 5 s of warm-up (KESTOVA_BENCH_PRODUCER_SOAK_SECONDS=<s> does the same).
// KESTOVA_BENCH_PRODUCER_SOAK_SAMPLES=<path> also writes every sample there as CSV, and
// KESTOVA_BENCH_PRODUCER_SOAK_FRAMES_PER_CONNECTION=<n> has the presenter close after n frames
// instead of 1,440.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestova/input_adapter/program_shared_producer.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/shared_gpu.hpp"
#include "nv12_source_picture.hpp"
#include "runtime_run.hpp"

namespace kb = kestova::bench;
namespace kp = kestova::platform;
using kp::nowNs;

namespace {

constexpr int kWarmUpSeconds = 5;
constexpr int kShortestRun = 30;
constexpr int kLongestRun = 24 * 3600;
constexpr std::uint32_t kDefaultFramesPerConnection = 1440;  // one minute at 24/1
constexpr std::int64_t kFrameNs = 1'000'000'000 / 24;
constexpr std::int64_t kFrameRemainderNs = 1'000'000'000 % 24;
constexpr std::uint64_t kFramesPerSample = 24;
constexpr std::int64_t kReportIntervalNs = 60'000'000'000;
constexpr double kMemorySlackKibPerMinute = 64;

// A whole number of seconds from the first argument, else the environment, else 600.
std::optional<int> runSeconds(int argc, char** argv) {
  if (argc > 2) {
    return std::nullopt;
  }
  if (argc == 2) {
    char* end = nullptr;
    const long value = std::strtol(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || value < kShortestRun || value > kLongestRun) {
      return std::nullopt;
    }
    return static_cast<int>(value);
  }
  return std::clamp(kb::secondsFromEnvironment("KESTOVA_BENCH_PRODUCER_SOAK_SECONDS", 600),
                    kShortestRun, kLongestRun);
}

// kestova-test-presenter on a port of the kernel's choosing, closing every connection after
// `framesPerConnection` frames; it writes its counts to `report` when it is asked to stop.
class PresenterProcess {
 public:
  PresenterProcess(const kb::TempDir& dir, int generation, std::uint32_t framesPerConnection)
      : report_(dir / ("presenter-" + std::to_string(generation) + ".report")) {
    child_ = std::make_unique<kb::ChildProcess>(
        "kestova-test-presenter",
        std::vector<std::string>{"--port", "0", "--no-checksum", "--action", "close",
                                 "--after-frames", std::to_string(framesPerConnection), "--report",
                                 report_},
        dir.path(), "presenter-" + std::to_string(generation));
    if (child_->started() && child_->waitForOutput("listening ", 10000)) {
      const std::string line = child_->outputLines().front();
      port_ = static_cast<std::uint16_t>(std::strtoul(line.c_str() + 10, nullptr, 10));
    }
  }

  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  int pid() const { return child_->pid(); }
  std::string errorOutput() const { return child_->standardError(); }

  // Stops the presenter and returns its report line ("connections pools frames checksum"),
  // empty when it did not end cleanly.
  std::string stop() {
    child_->signal(kp::Process::Signal::interrupt);
    if (child_->waitForExit(10000) != 0) {
      return {};
    }
    const std::vector<std::string> lines =
        kestova::testing::splitLines(kestova::testing::readText(report_));
    return lines.empty() ? std::string() : lines.front();
  }

 private:
  std::string report_;
  std::unique_ptr<kb::ChildProcess> child_;
  std::uint16_t port_ = 0;
};

struct Sample {
  double seconds = 0;  // since the measured interval began
  bool poolReady = false;
  std::uint64_t residentBytes = 0;     // VmRSS
  std::uint64_t heapAndSharedKib = 0;  // RssAnon + RssShmem
  std::size_t descriptors = 0;
  std::size_t mapsLines = 0;
  std::size_t runNames = 0;     // kestova-h-<pid>- names of this run's presenters
  std::size_t sharedNames = 0;  // every kestova-h- name in /dev/shm
  std::size_t shmEntries = 0;   // every entry in /dev/shm
};

std::size_t countLines(const char* path) {
  std::ifstream in(path);
  std::size_t lines = 0;
  std::string line;
  while (std::getline(in, line)) {
    ++lines;
  }
  return lines;
}

// RssAnon + RssShmem of this process in KiB (what the platform's processMemory does not split),
// none when /proc/self/status lacks them.
std::optional<std::uint64_t> heapAndSharedKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::uint64_t total = 0;
  int found = 0;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0 || line.rfind("RssShmem:", 0) == 0) {
      total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      ++found;
    }
  }
  return found == 2 ? std::optional<std::uint64_t>(total) : std::nullopt;
}

// Counts /dev/shm entries, kestova-h- names, and the names given to any of `pids`.
void countSharedMemoryEntries(const std::vector<int>& pids, Sample& sample) {
  std::error_code error;
  for (std::filesystem::directory_iterator it("/dev/shm", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    ++sample.shmEntries;
    if (name.rfind("kestova-h-", 0) != 0) {
      continue;
    }
    ++sample.sharedNames;
    for (const int pid : pids) {
      if (name.rfind("kestova-h-" + std::to_string(pid) + "-", 0) == 0) {
        ++sample.runNames;
      }
    }
  }
}

// The least-squares slope of value(sample) over the samples taken with a pool, per hour.
template <class Value>
double slopePerHour(const std::vector<Sample>& samples, Value value) {
  double n = 0;
  double meanT = 0;
  double meanV = 0;
  for (const Sample& s : samples) {
    if (s.poolReady) {
      n += 1;
      meanT += s.seconds;
      meanV += static_cast<double>(value(s));
    }
  }
  if (n < 2) {
    return 0;
  }
  meanT /= n;
  meanV /= n;
  double covariance = 0;
  double variance = 0;
  for (const Sample& s : samples) {
    if (s.poolReady) {
      covariance += (s.seconds - meanT) * (static_cast<double>(value(s)) - meanV);
      variance += (s.seconds - meanT) * (s.seconds - meanT);
    }
  }
  return variance == 0 ? 0 : covariance / variance * 3600.0;
}

struct Figures {
  double first = 0;
  double last = 0;
  double peak = 0;
  double slope = 0;
};

// First and last of the samples with a pool, the peak of all samples, the slope per hour.
template <class Value>
Figures figures(const std::vector<Sample>& samples, Value value) {
  Figures f;
  bool seen = false;
  for (const Sample& s : samples) {
    const double v = static_cast<double>(value(s));
    f.peak = std::max(f.peak, v);
    if (s.poolReady) {
      if (!seen) {
        f.first = v;
        seen = true;
      }
      f.last = v;
    }
  }
  f.slope = slopePerHour(samples, value);
  return f;
}

void printCount(const char* what, const Figures& f, const char* verdict) {
  std::printf("%s: %.0f at the start, peak %.0f, %.0f at the end, slope %+.2f per hour%s%s\n", what,
              f.first, f.peak, f.last, f.slope, verdict[0] == '\0' ? "" : "; ", verdict);
}

struct Producer {
  std::unique_ptr<poc::ProgramSharedProducer> producer;
  std::string error;
};

Producer startProducer(kp::GpuDevice& device, const PresenterProcess& presenter) {
  Producer p{poc::createProgramSharedProducer(), {}};
  poc::ProgramSharedProducerConfig config;
  config.endpoint = std::to_string(presenter.port());
  config.consumerPid = static_cast<std::uint32_t>(presenter.pid());
  config.frameRateNumerator = 24;
  config.frameRateDenominator = 1;
  if (!p.producer->start(&device, &device.immediateContext(), config, p.error)) {
    p.producer.reset();
  }
  return p;
}

bool waitForPool(poc::ProgramSharedProducer& producer) {
  return kestova::testing::eventually([&] { return producer.status().poolReady; }, 10000);
}

}  // namespace

int main(int argc, char** argv) {
  kb::findBuiltPrograms();
  const std::optional<int> chosen = runSeconds(argc, argv);
  if (!chosen) {
    std::fprintf(stderr,
                 "usage: program_shared_producer_soak_bench [SECONDS]  (%d to %d, default "
                 "600)\n",
                 kShortestRun, kLongestRun);
    return 2;
  }
  const int seconds = *chosen;
  // Fewer frames per connection turn the run into a reconnect test: a leak per pool then grows
  // with the pools, not with the minutes.
  std::uint32_t framesPerConnection = kDefaultFramesPerConnection;
  if (const std::optional<std::string> text =
          kp::environmentVariable("KESTOVA_BENCH_PRODUCER_SOAK_FRAMES_PER_CONNECTION")) {
    const unsigned long value = std::strtoul(text->c_str(), nullptr, 10);
    if (value < 1 || value > 1'000'000) {
      std::fprintf(stderr,
                   "KESTOVA_BENCH_PRODUCER_SOAK_FRAMES_PER_CONNECTION must be 1 to "
                   "1000000\n");
      return 2;
    }
    framesPerConnection = static_cast<std::uint32_t>(value);
  }
  std::printf(
      "The Program shared producer at 24/1 with 1920x1080 NV12 frames into "
      "kestova-test-presenter (a process of its own; it closes each connection after %u "
      "frames, and is replaced half way): this process's resident memory, descriptors, "
      "maps lines and /dev/shm entries, sampled every second for %d s after %d s of "
      "warm-up (%s)\n",
      framesPerConnection, seconds, kWarmUpSeconds, kb::loadAverages().c_str());
  std::fflush(stdout);

  const std::shared_ptr<kp::GpuDevice> device = kp::GpuDevice::create();
  const std::unique_ptr<kp::GpuTexture> source = device ? kb::nv12SourcePicture(*device) : nullptr;
  if (!source) {
    std::fprintf(stderr, "no device or no source picture\n");
    return 1;
  }
  kb::TempDir dir;
  int generation = 1;
  auto presenter = std::make_unique<PresenterProcess>(dir, generation, framesPerConnection);
  if (!presenter->listening()) {
    std::fprintf(stderr, "kestova-test-presenter did not listen\n%s",
                 presenter->errorOutput().c_str());
    return 1;
  }
  std::vector<int> presenterPids = {presenter->pid()};
  Producer producer = startProducer(*device, *presenter);
  if (!producer.producer || !waitForPool(*producer.producer)) {
    std::fprintf(
        stderr, "the producer's pool was not accepted: %s\n",
        producer.producer ? producer.producer->status().error.c_str() : producer.error.c_str());
    return 1;
  }

  // What every producer of the run has counted, summed at each replacement.
  poc::ProgramSharedProducerStatus totals;
  const auto addStatus = [&](const poc::ProgramSharedProducerStatus& s) {
    totals.framesPublished += s.framesPublished;
    totals.droppedDisconnected += s.droppedDisconnected;
    totals.droppedNoFreeSlot += s.droppedNoFreeSlot;
    totals.rejectedFrames += s.rejectedFrames;
  };
  std::vector<std::string> presenterReports;

  std::vector<Sample> samples;
  std::string failure;
  std::string errorText;
  const std::int64_t runStart = nowNs();
  const std::int64_t from = runStart + std::int64_t{kWarmUpSeconds} * 1'000'000'000;
  const std::int64_t end = from + std::int64_t{seconds} * 1'000'000'000;
  const std::int64_t replaceAt = from + std::int64_t{seconds} * 500'000'000;
  bool replaced = false;
  std::int64_t report = from + kReportIntervalNs;
  for (std::uint64_t k = 0;; ++k) {
    // Absolute deadlines: the run keeps 24 frames a second however late a tick wakes.
    const std::int64_t tick = runStart + static_cast<std::int64_t>(k) * kFrameNs +
                              static_cast<std::int64_t>(k) * kFrameRemainderNs / 24;
    if (tick >= end) {
      break;
    }
    kp::sleepUntilNs(tick);
    const poc::SharedFrameMetadata metadata{1, k + 1, k * 1'000'000'000 / 24,
                                            static_cast<std::uint64_t>(kFrameNs), 0};
    if (producer.producer->submitFrame(source.get(), 0, metadata, errorText) ==
        poc::SharedSubmitResult::error) {
      failure = "a frame was refused: " + errorText;
      break;
    }
    const poc::ProgramSharedProducerStatus status = producer.producer->status();

    if (!replaced && tick >= replaceAt) {
      // The consumer process ends and another takes its place: the producer for the old process
      // stops (as the publisher stops the shared path) and a new one serves the new process.
      replaced = true;
      addStatus(status);
      producer.producer->stop();
      producer.producer.reset();
      presenterReports.push_back(presenter->stop());
      presenter = std::make_unique<PresenterProcess>(dir, ++generation, framesPerConnection);
      if (!presenter->listening()) {
        failure = "the second kestova-test-presenter did not listen: " + presenter->errorOutput();
        break;
      }
      presenterPids.push_back(presenter->pid());
      producer = startProducer(*device, *presenter);
      if (!producer.producer) {
        failure = "the producer did not start again: " + producer.error;
        break;
      }
      kb::progress("the presenter was replaced and a new producer started for it");
      continue;
    }

    if (tick < from || k % kFramesPerSample != 0) {
      continue;
    }
    Sample sample;
    sample.seconds = static_cast<double>(nowNs() - from) / 1e9;
    sample.poolReady = status.poolReady;
    const std::optional<kp::ProcessMemory> memory = kp::processMemory(kp::currentProcessId());
    const std::optional<std::size_t> descriptors =
        kp::processOpenDescriptorCount(kp::currentProcessId());
    const std::optional<std::uint64_t> heapAndShared = heapAndSharedKib();
    if (!memory || !descriptors || !heapAndShared) {
      failure = "this process's memory or descriptors could not be read";
      break;
    }
    sample.residentBytes = memory->residentBytes;
    sample.heapAndSharedKib = *heapAndShared;
    sample.descriptors = *descriptors;
    sample.mapsLines = countLines("/proc/self/maps");
    countSharedMemoryEntries(presenterPids, sample);
    samples.push_back(sample);
    if (tick >= report) {
      report += kReportIntervalNs;
      char line[240];
      std::snprintf(
          line, sizeof line,
          "%.0f/%d s: resident %s, %zu descriptors, %zu maps lines, %zu kestova-h- names "
          "of this run; %llu frames published",
          sample.seconds, seconds, kb::mebibytes(sample.residentBytes).c_str(), sample.descriptors,
          sample.mapsLines, sample.runNames,
          static_cast<unsigned long long>(totals.framesPublished + status.framesPublished));
      kb::progress(line);
    }
  }
  const std::optional<kp::ProcessMemory> lastMemory = kp::processMemory(kp::currentProcessId());
  if (producer.producer) {
    addStatus(producer.producer->status());
    producer.producer->stop();
  }
  presenterReports.push_back(presenter->stop());
  if (!failure.empty() || samples.size() < 3) {
    std::fprintf(stderr, "the run did not reach its end: %s\n",
                 failure.empty() ? "too few samples" : failure.c_str());
    return 1;
  }

  const double minutes = (samples.back().seconds - samples.front().seconds) / 60.0;
  std::uint64_t poolsAccepted = 0;
  for (const std::string& r : presenterReports) {
    unsigned long long connections = 0;
    unsigned long long pools = 0;
    if (std::sscanf(r.c_str(), "%llu %llu", &connections, &pools) == 2) {
      poolsAccepted += pools;
    }
  }
  std::size_t withPool = 0;
  for (const Sample& s : samples) {
    withPool += s.poolReady ? 1 : 0;
  }
  std::printf(
      "\n%zu samples over %.1f min (%zu with a pool accepted); %llu frames published, "
      "%llu dropped without a session, %llu for want of a free slot, %llu refused; the "
      "presenters accepted %llu pools\n",
      samples.size(), minutes, withPool, static_cast<unsigned long long>(totals.framesPublished),
      static_cast<unsigned long long>(totals.droppedDisconnected),
      static_cast<unsigned long long>(totals.droppedNoFreeSlot),
      static_cast<unsigned long long>(totals.rejectedFrames),
      static_cast<unsigned long long>(poolsAccepted));
  for (std::size_t i = 0; i < presenterReports.size(); ++i) {
    std::printf("presenter %zu (connections pools frames checksum): %s\n", i + 1,
                presenterReports[i].empty() ? "did not end cleanly" : presenterReports[i].c_str());
  }

  // Every sample, for a look at where a count moved (a step at each reconnect is a leak per pool).
  if (const std::optional<std::string> path =
          kp::environmentVariable("KESTOVA_BENCH_PRODUCER_SOAK_SAMPLES")) {
    std::ofstream out(*path);
    out << "seconds,pool,vmrss_kib,anon_shmem_kib,descriptors,maps_lines,run_names,kestova_h_names,"
           "shm_entries\n";
    for (const Sample& s : samples) {
      out << s.seconds << ',' << s.poolReady << ',' << s.residentBytes / 1024 << ','
          << s.heapAndSharedKib << ',' << s.descriptors << ',' << s.mapsLines << ',' << s.runNames
          << ',' << s.sharedNames << ',' << s.shmEntries << '\n';
    }
  }

  const Figures resident = figures(samples, [](const Sample& s) { return s.residentBytes / 1024; });
  const Figures heapAndShared =
      figures(samples, [](const Sample& s) { return s.heapAndSharedKib; });
  const Figures descriptors = figures(samples, [](const Sample& s) { return s.descriptors; });
  const Figures maps = figures(samples, [](const Sample& s) { return s.mapsLines; });
  const Figures runNames = figures(samples, [](const Sample& s) { return s.runNames; });
  const Figures sharedNames = figures(samples, [](const Sample& s) { return s.sharedNames; });
  const Figures shmEntries = figures(samples, [](const Sample& s) { return s.shmEntries; });

  const auto verdict = [](const Figures& f) {
    return f.last <= f.first ? "flat: met" : "flat: MISSED";
  };
  const bool memoryFlat = heapAndShared.slope < kMemorySlackKibPerMinute * 60;
  std::printf(
      "resident heap and shared memory (RssAnon + RssShmem): %.0f KiB at the start, peak "
      "%.0f, %.0f at the end, slope %+.0f KiB per hour; flat (under %.0f KiB per hour): "
      "%s\n",
      heapAndShared.first, heapAndShared.peak, heapAndShared.last, heapAndShared.slope,
      kMemorySlackKibPerMinute * 60, memoryFlat ? "met" : "MISSED");
  std::printf(
      "resident memory (VmRSS): %.0f KiB at the start, peak %.0f, %.0f at the end (VmHWM "
      "%s), slope %+.0f KiB per hour\n",
      resident.first, resident.peak, resident.last,
      kb::mebibytes(lastMemory ? lastMemory->peakResidentBytes : 0).c_str(), resident.slope);
  printCount("open descriptors", descriptors, verdict(descriptors));
  printCount("/proc/self/maps lines", maps, verdict(maps));
  printCount("kestova-h- names of this run's presenters", runNames, verdict(runNames));
  printCount("kestova-h- names in /dev/shm (machine-wide, for information)", sharedNames, "");
  printCount("entries in /dev/shm (machine-wide, for information)", shmEntries, "");
  // Without a pool for most of the run the figures describe an idle link, not a soak.
  const bool linked = withPool * 2 >= samples.size();
  if (!linked) {
    std::printf("a pool was accepted at only %zu of %zu samples: the link did not run\n", withPool,
                samples.size());
  }
  const bool flat = linked && memoryFlat && descriptors.last <= descriptors.first &&
                    maps.last <= maps.first && runNames.last <= runNames.first;
  const bool presentersClean = std::none_of(presenterReports.begin(), presenterReports.end(),
                                            [](const std::string& r) { return r.empty(); });
  return flat && presentersClean ? 0 : 1;
}
