// The whole Input Adapter with renderer audio over a long run: `talovin2-input-poc
// --input-adapter --fps 24/1` capturing the host stand-in's window (24 pictures a second on a
// private Xvfb) and serving the renderer pipe, into which the same stand-in writes its mix as
// 10 ms records; everything goes to a loopback reader that counts video frames and audio blocks
// and drops them. Every 5 s the adapter's resident memory (VmRSS) and its open descriptors are
// sampled; the least-squares slope of each per minute is the result. Target: flat.
//
// "Flat" for descriptors means none more at any sample than at the first. Memory cannot stay
// perfectly flat: the run keeps a record of every audio block, output tick and captured frame for
// its results (written at the end, as a measurement run needs them). The slope those records
// account for is computed from the counts and sizes and printed beside the measured one; the
// target is met when the measured slope exceeds it by less than 64 KiB per minute (under 4 MiB an
// hour), which leaves no room for a leak per block or per frame.
//
// Run by hand or by `make bench`, never in CI: `capture_audio_soak_bench [SECONDS]`, default
// 600 s after 5 s of warm-up (KESTOVA_BENCH_SOAK_SECONDS=<s> does the same).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture_road.hpp"
#include "display_servers.hpp"
#include "kestova/input_adapter/measurement_recorder.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/process.hpp"
#include "runtime_run.hpp"
#include "stand_in_child.hpp"

namespace cap = kestova::bench::capture;
namespace kb = kestova::bench;
namespace kp = kestova::platform;
using kp::nowNs;

namespace {

constexpr int kWarmUpSeconds = 5;
constexpr std::int64_t kSampleIntervalNs = 5'000'000'000;
constexpr std::int64_t kReportIntervalNs = 60'000'000'000;
constexpr double kMemorySlackKibPerMinute = 64;
constexpr int kLongestRun = 3600 - kWarmUpSeconds - 60;  // the adapter's --duration limit

// A whole number of seconds from the first argument, else the environment, else 600.
std::optional<int> runSeconds(int argc, char** argv) {
  if (argc > 2) {
    return std::nullopt;
  }
  if (argc == 2) {
    char* end = nullptr;
    const long value = std::strtol(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || value < 10 || value > kLongestRun) {
      return std::nullopt;
    }
    return static_cast<int>(value);
  }
  return std::min(kb::secondsFromEnvironment("KESTOVA_BENCH_SOAK_SECONDS", 600), kLongestRun);
}

struct Sample {
  double seconds = 0;  // since the measured interval began
  std::uint64_t residentBytes = 0;
  std::size_t descriptors = 0;
  std::uint64_t videoFrames = 0;
  std::uint64_t audioBlocks = 0;
};

// The least-squares slope of value(sample) over time, per minute.
template <class Value>
double slopePerMinute(const std::vector<Sample>& samples, Value value) {
  if (samples.size() < 2) {
    return 0;
  }
  double meanT = 0;
  double meanV = 0;
  for (const Sample& s : samples) {
    meanT += s.seconds;
    meanV += value(s);
  }
  meanT /= static_cast<double>(samples.size());
  meanV /= static_cast<double>(samples.size());
  double covariance = 0;
  double variance = 0;
  for (const Sample& s : samples) {
    covariance += (s.seconds - meanT) * (value(s) - meanV);
    variance += (s.seconds - meanT) * (s.seconds - meanT);
  }
  return variance == 0 ? 0 : covariance / variance * 60.0;
}

}  // namespace

int main(int argc, char** argv) {
  kb::findBuiltPrograms();
  const std::optional<int> chosen = runSeconds(argc, argv);
  if (!chosen) {
    std::fprintf(stderr, "usage: capture_audio_soak_bench [SECONDS]  (10 to %d, default 600)\n",
                 kLongestRun);
    return 2;
  }
  const int seconds = *chosen;
  std::printf("Resident memory and open descriptors of talovin2-input-poc --input-adapter --fps "
              "24/1 with renderer audio, sampled every 5 s for %d s after %d s of warm-up (%s)\n",
              seconds, kWarmUpSeconds, kb::loadAverages().c_str());
  std::fflush(stdout);

  kb::TempDir dir;
  kestova::testing::XvfbServer xvfb;
  if (!xvfb.running()) {
    std::fprintf(stderr, "Xvfb did not start: %s\n", xvfb.error().c_str());
    return 1;
  }
  // A pipe name of this run alone, so that parallel runs never take each other's audio.
  const std::string pipeName = std::string(kp::kPipeNamePrefix) + "kestova-bench-" +
                               std::to_string(kp::currentProcessId()) + "-soak";
  kestova::testing::StandInChild standIn(
      xvfb.display(),
      {"--window", "--renderer-pcm", "--pipe-name", pipeName, "--tone-hz", "1000",
       "--level-dbfs", "-20", "--pcm-summary", dir / "pcm.summary"},
      dir.path(), "stand-in");
  const std::uint64_t window = standIn.windowId();
  if (window == 0) {
    std::fprintf(stderr, "the host stand-in showed no window\n%s",
                 standIn.child().standardError().c_str());
    return 1;
  }
  char windowText[24];
  std::snprintf(windowText, sizeof windowText, "0x%llx", static_cast<unsigned long long>(window));

  cap::FrameReader reader(false);
  if (!reader.valid()) {
    std::fprintf(stderr, "no loopback reader\n");
    return 1;
  }
  kb::ChildProcess poc("talovin2-input-poc",
                       {"--hwnd", windowText, "--input-adapter", "--endpoint",
                        std::to_string(reader.port()), "--fps", "24/1", "--duration",
                        std::to_string(seconds + kWarmUpSeconds + 60), "--output",
                        dir / "input-poc-results", "--audio-pipe-name", pipeName},
                       dir.path(), "input-poc", {{"DISPLAY", xvfb.display()}});
  if (!kestova::testing::eventually(
          [&] {
            return (reader.videoFrames() > 0 && reader.audioBlocks() > 0) || !poc.running();
          },
          20000) ||
      !poc.running()) {
    std::fprintf(stderr, "talovin2-input-poc published no video and audio\n%s",
                 poc.standardError().c_str());
    return 1;
  }
  kp::sleepForMs(kWarmUpSeconds * 1000);

  std::vector<Sample> samples;
  const std::int64_t from = nowNs();
  const std::int64_t end = from + std::int64_t{seconds} * 1'000'000'000;
  bool readable = true;
  for (std::int64_t next = from, report = from + kReportIntervalNs;; next += kSampleIntervalNs) {
    kp::sleepUntilNs(next);
    const std::optional<kp::ProcessMemory> memory = kp::processMemory(poc.pid());
    const std::optional<std::size_t> descriptors = kp::processOpenDescriptorCount(poc.pid());
    if (!memory || !descriptors || !poc.running()) {
      readable = false;
      break;
    }
    samples.push_back({static_cast<double>(nowNs() - from) / 1e9, memory->residentBytes,
                       *descriptors, reader.videoFrames(), reader.audioBlocks()});
    if (next >= report) {
      report += kReportIntervalNs;
      char line[200];
      std::snprintf(line, sizeof line,
                    "%.0f/%d s: resident %s, %zu descriptors, %llu video frames, %llu audio "
                    "blocks",
                    samples.back().seconds, seconds, kb::mebibytes(memory->residentBytes).c_str(),
                    *descriptors, static_cast<unsigned long long>(samples.back().videoFrames),
                    static_cast<unsigned long long>(samples.back().audioBlocks));
      kb::progress(line);
    }
    if (next >= end) {
      break;
    }
  }
  const std::optional<kp::ProcessMemory> lastMemory = kp::processMemory(poc.pid());
  poc.signal(kp::Process::Signal::interrupt);
  const std::optional<int> code = poc.waitForExit(15000);
  if (!readable || samples.size() < 3) {
    std::fprintf(stderr, "talovin2-input-poc could not be sampled to the end\n%s",
                 poc.standardError().c_str());
    return 1;
  }
  // The run ends with exit code 3, as a run without measurement verdicts does; a failure says so
  // on standard error.
  const bool clean = code && poc.standardError().find("Input Adapter error") == std::string::npos;
  if (!clean) {
    std::fprintf(stderr, "talovin2-input-poc did not end cleanly (exit %d)\n%s", code.value_or(-1),
                 poc.standardError().c_str());
  }

  const Sample& first = samples.front();
  const Sample& last = samples.back();
  const double minutes = (last.seconds - first.seconds) / 60.0;
  const double videoPerSecond =
      static_cast<double>(last.videoFrames - first.videoFrames) / (minutes * 60.0);
  const double audioPerSecond =
      static_cast<double>(last.audioBlocks - first.audioBlocks) / (minutes * 60.0);
  std::size_t mostDescriptors = 0;
  std::uint64_t mostResident = 0;
  for (const Sample& s : samples) {
    mostDescriptors = std::max(mostDescriptors, s.descriptors);
    mostResident = std::max(mostResident, s.residentBytes);
  }
  const double memorySlope =
      slopePerMinute(samples, [](const Sample& s) { return static_cast<double>(s.residentBytes); }) /
      1024.0;
  const double descriptorSlope =
      slopePerMinute(samples, [](const Sample& s) { return static_cast<double>(s.descriptors); });
  // What the records kept for the results add per minute: one per audio block, one per output
  // tick, one per captured frame (at most one per drawn picture, 24 a second).
  const double recordsKibPerMinute =
      (audioPerSecond * sizeof(poc::AudioBlockRecord) +
       videoPerSecond * (sizeof(poc::OutputFrameRecord) + sizeof(poc::SourceFrameRecord))) *
      60.0 / 1024.0;

  std::printf("\n%zu samples over %.1f min: %.2f video frames and %.2f audio blocks a second "
              "reached the reader (24 and 100 expected)\n",
              samples.size(), minutes, videoPerSecond, audioPerSecond);
  std::printf("open descriptors: %zu at the start, most %zu, %zu at the end, slope %+.3f per "
              "minute; flat (none above the first): %s\n",
              first.descriptors, mostDescriptors, last.descriptors, descriptorSlope,
              mostDescriptors <= first.descriptors ? "met" : "MISSED");
  std::printf("resident memory: %s at the start, most %s, %s at the end (VmHWM %s), slope %+.1f "
              "KiB per minute, of which the records kept for the results account for %.1f; "
              "flat (less than %.0f KiB per minute beyond them): %s\n",
              kb::mebibytes(first.residentBytes).c_str(), kb::mebibytes(mostResident).c_str(),
              kb::mebibytes(last.residentBytes).c_str(),
              kb::mebibytes(lastMemory ? lastMemory->peakResidentBytes : 0).c_str(), memorySlope,
              recordsKibPerMinute, kMemorySlackKibPerMinute,
              memorySlope < recordsKibPerMinute + kMemorySlackKibPerMinute ? "met" : "MISSED");
  // The stand-in writes its summary when it is asked to stop.
  standIn.child().signal(kp::Process::Signal::interrupt);
  standIn.child().waitForExit(10000);
  const auto summary = kestova::testing::readStandInPcmSummary(dir / "pcm.summary");
  if (!summary.empty()) {
    const auto value = [&](const char* key) {
      const auto it = summary.find(key);
      return it == summary.end() ? std::string("?") : it->second;
    };
    std::printf("renderer stand-in: %s records written, %s missed, %s connections\n",
                value("records_written").c_str(), value("records_missed").c_str(),
                value("connections").c_str());
  }
  return clean ? 0 : 1;
}
