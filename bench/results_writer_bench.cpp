// The results of a one-hour measurement run at 60/1: 216,000 output and source records, 360,000
// audio blocks (10 ms each), 3,600 performance samples and a marker pair a second.
//
// `writeResults` (five CSV files and summary.json, statistics included) runs next to the floor of
// the same work: the same numbers formatted with std::to_chars into one buffer and written as one
// file. Target: at most twice the floor's time, so ending an hour's run never keeps the operator
// waiting on the result files.
//
// The recorder holds the records for the whole run in memory, so its peak use for that hour is
// measured too, through a counting allocator in this process: at most 1.5 times the raw size of
// the records it holds (the lists must not double under the lock as vectors would).

#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bench_report.hpp"
#include "kestova/input_adapter/measurement_results.hpp"
#include "kestova/platform/file_io.hpp"
#include "kestova/platform/process.hpp"

// Every allocation of this process is counted, so the recorder's own growth can be measured
// from the outside; the header in front of each block carries its size.
namespace {
std::atomic<std::int64_t> gLiveBytes{0};
std::atomic<std::int64_t> gPeakBytes{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* countedAllocate(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  *static_cast<std::size_t*>(block) = size;
  const std::int64_t live =
      gLiveBytes.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  std::int64_t peak = gPeakBytes.load();
  while (live > peak && !gPeakBytes.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void countedFree(void* pointer) {
  if (pointer == nullptr) {
    return;
  }
  void* block = static_cast<char*>(pointer) - kHeader;
  gLiveBytes.fetch_sub(static_cast<std::int64_t>(*static_cast<std::size_t*>(block)));
  std::free(block);
}
}  // namespace

void* operator new(std::size_t size) { return countedAllocate(size); }
void* operator new[](std::size_t size) { return countedAllocate(size); }
void operator delete(void* pointer) noexcept { countedFree(pointer); }
void operator delete[](void* pointer) noexcept { countedFree(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { countedFree(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { countedFree(pointer); }

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kOutputs = 216'000;
constexpr std::uint64_t kBlocks = 360'000;
constexpr std::uint64_t kSamples = 3'600;

// Fills `recorder` as an hour's run does; returns the raw size of the records.
std::size_t fillHour(poc::MeasurementRecorder& recorder) {
  for (std::uint64_t i = 0; i < kOutputs; ++i) {
    const auto time = static_cast<std::int64_t>(10'000'000'000 + i * 10'000'000 / 60);
    recorder.recordSourceFrame({i + 1, time - 20'000});
    recorder.recordOutputFrame({i, i + 1, time, time - 20'000, 0.1 + (i % 97) * 0.013,
                                1.5 + (i % 13) * 0.07, i % 60 == 0 ? 235.25 : 16.0, i % 50 == 0});
  }
  for (std::uint64_t i = 0; i < kBlocks; ++i) {
    const double level = -12.0 - (i % 31) * 0.37;
    recorder.recordAudioBlock({i, static_cast<std::int64_t>(10'000'000'000 + i * 100'000), 480, 0,
                               level - 3.0103, level - 3.0103, level, level - 0.01});
  }
  for (std::uint64_t i = 0; i < kSamples; ++i) {
    recorder.recordPerformanceSample(
        {static_cast<double>(i + 1), 3.25 + (i % 7) * 0.11, 18.5 + (i % 5) * 0.3,
         std::numeric_limits<double>::quiet_NaN(), 40'000'000 + i * 16, 30'000'000 + i * 8, 0});
    const auto second = static_cast<std::int64_t>(10'000'000'000 + i * 10'000'000);
    recorder.recordMarker({second, "audio_rise"});
    recorder.recordMarker({second + 120'000, "video_rise"});
  }
  return kOutputs * (sizeof(poc::SourceFrameRecord) + sizeof(poc::OutputFrameRecord)) +
         kBlocks * sizeof(poc::AudioBlockRecord) +
         kSamples * (sizeof(poc::PerformanceSampleRecord) + 2 * sizeof(poc::MarkerRecord));
}

struct Hour {
  poc::MeasurementRecorder recorder;
  poc::CaptureStatus capture;
  poc::AudioSinkSnapshot audio;
  Hour() {
    fillHour(recorder);
    capture.sourceFrames = capture.outputFrames = kOutputs;
    capture.repeatedFrames = kOutputs / 50;
    capture.itemWidth = capture.conversionWidth = 1920;
    capture.itemHeight = capture.conversionHeight = 1080;
    capture.adapter = "llvmpipe";
    audio.source = "renderer_pcm_pipe";
    audio.frames = kBlocks * 480;
    audio.packets = kBlocks;
    audio.connections = 1;
    audio.timeline_offset_ms = 68.0;
    audio.tones = {{1000.0, -12.0}, {1500.0, -90.0}};
  }
};

Hour& hour() {
  static Hour instance;
  return instance;
}

fs::path benchDirectory(const char* name) {
  return fs::temp_directory_path() /
         ("kestova-results-bench-" + std::to_string(kestova::platform::currentProcessId()) + "-" +
          name);
}

void BM_WriteResults(benchmark::State& state) {
  Hour& run = hour();
  poc::ResultsInput input;
  input.startedAt = "2026-12-13T16:00:00.000Z";
  input.durationSeconds = 3600;
  input.frameRate = {60, 1};
  input.windowHandle = 0x3a00007;
  input.windowTitle = u"Fullscreen";
  input.displayRefresh = {60, 1};
  input.outputDirectory = benchDirectory("results");
  input.markerAnalysis = true;
  input.expectedToneHz = 1000.0;
  input.isolationProbeHz = 1500.0;
  input.isolationProbeActive = true;
  for (auto _ : state) {
    const poc::ResultVerdicts verdicts =
        poc::writeResults(input, run.recorder, run.capture, run.audio);
    benchmark::DoNotOptimize(verdicts.overall.data());
  }
  fs::remove_all(input.outputDirectory);
}

template <typename Integer>
void putInteger(char*& at, Integer value) {
  at = std::to_chars(at, at + 24, value).ptr;
  *at++ = ',';
}

void putDouble(char*& at, double value) {
  at = std::to_chars(at, at + 32, value, std::chars_format::general, 9).ptr;
  *at++ = ',';
}

// The floor: every number of every record formatted into one buffer and written as one file,
// with nothing derived and no per-file work.
void BM_ToCharsFloor(benchmark::State& state) {
  Hour& run = hour();
  const fs::path directory = benchDirectory("floor");
  fs::create_directories(directory);
  const fs::path file = directory / "numbers.txt";
  for (auto _ : state) {
    const poc::RecordedRun records = poc::snapshotRecordedRun(run.recorder);
    // Uninitialised: the floor pays for no clearing of memory it overwrites anyway.
    const std::size_t capacity = kOutputs * 160 + kBlocks * 120 + kSamples * 200;
    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(capacity);
    char* at = buffer.get();
    for (const poc::SourceFrameRecord& r : records.sourceFrames) {
      putInteger(at, r.source_sequence);
      putInteger(at, r.source_qpc_100ns);
      at[-1] = '\n';
    }
    for (const poc::OutputFrameRecord& r : records.outputFrames) {
      putInteger(at, r.output_index);
      putInteger(at, r.source_sequence);
      putInteger(at, r.scheduled_qpc_100ns);
      putInteger(at, r.source_qpc_100ns);
      putDouble(at, r.deadline_late_ms);
      putDouble(at, r.video_processor_submit_ms);
      putDouble(at, r.marker_luma);
      putInteger(at, static_cast<int>(r.repeated));
      at[-1] = '\n';
    }
    for (const poc::AudioBlockRecord& r : records.audioBlocks) {
      putInteger(at, r.block_index);
      putInteger(at, r.qpc_100ns);
      putInteger(at, r.frames);
      putInteger(at, r.flags);
      putDouble(at, r.rms_left_dbfs);
      putDouble(at, r.rms_right_dbfs);
      putDouble(at, r.peak_left_dbfs);
      putDouble(at, r.peak_right_dbfs);
      at[-1] = '\n';
    }
    for (const poc::PerformanceSampleRecord& r : records.performanceSamples) {
      putDouble(at, r.elapsed_seconds);
      putDouble(at, r.adapter_cpu_percent);
      putDouble(at, r.target_cpu_percent);
      putDouble(at, r.gpu_engine_percent);
      putInteger(at, r.working_set_bytes);
      putInteger(at, r.private_bytes);
      putInteger(at, r.gpu_local_bytes);
      at[-1] = '\n';
    }
    for (const poc::MarkerRecord& r : records.markers) {
      at = std::copy(r.kind.begin(), r.kind.end(), at);
      *at++ = ',';
      putInteger(at, r.qpc_100ns);
      at[-1] = '\n';
    }
    const std::string_view text(buffer.get(), static_cast<std::size_t>(at - buffer.get()));
    if (!kestova::platform::writeWholeFile(file, text)) {
      state.SkipWithError("cannot write the floor's file");
      break;
    }
  }
  fs::remove_all(directory);
}

// The recorder's peak allocation while an hour is appended, against the raw size of the records.
void BM_RecorderPeakMemory(benchmark::State& state) {
  for (auto _ : state) {
    const std::int64_t before = gLiveBytes.load();
    gPeakBytes.store(before);
    std::size_t raw = 0;
    {
      poc::MeasurementRecorder recorder;
      raw = fillHour(recorder);
      state.counters["peak_MiB"] =
          static_cast<double>(gPeakBytes.load() - before) / (1024.0 * 1024.0);
    }
    state.counters["raw_MiB"] = static_cast<double>(raw) / (1024.0 * 1024.0);
    state.counters["peak_over_raw"] =
        static_cast<double>(gPeakBytes.load() - before) / static_cast<double>(raw);
  }
}

BENCHMARK(BM_WriteResults)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ToCharsFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RecorderPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  hour();  // built before any timing
  return kestova::bench::runBenchmarks(argc, argv, {{"BM_WriteResults", "BM_ToCharsFloor", 0.5}});
}
