// The NDI sender's audio conversion: one route block of 2000 stereo S16LE frames (8,000 bytes in)
// to planar float (16,000 bytes out), through NdiSender::convertAudio with its reused buffer, as
// the sender thread calls it, next to a memcpy of the 16,000 output bytes.
// Target: a block converts in under 10 us.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.hpp"
#include "kestova/output_ndi/ndi_runtime.hpp"

namespace ndi_out = kestova::output_ndi;

namespace {

constexpr std::uint32_t kFrames = 2000;
constexpr std::uint32_t kChannels = 2;
constexpr std::size_t kOutputBytes = std::size_t{kFrames} * kChannels * sizeof(float);
constexpr double kTargetNs = 10'000;

ndi_out::MediaQueueItem stereoBlock() {
  ndi_out::MediaQueueItem item;
  item.kind = ndi_out::MediaKind::audio;
  item.generation = 1;
  item.audioFormat.sampleRate = 48000;
  item.audioFormat.channels = kChannels;
  item.audioFormat.framesPerBlock = kFrames;
  item.audioFormat.sampleFormat = "S16LE";
  item.audioFormat.profileId = "live";
  item.audioFormat.generation = 1;
  item.payload.resize(std::size_t{kFrames} * kChannels * 2);
  // A tone-like ramp that covers negative and positive values, so no constant shortcut applies.
  for (std::size_t i = 0; i < item.payload.size(); ++i) {
    item.payload[i] = static_cast<std::uint8_t>(i * 37 + (i >> 7));
  }
  return item;
}

void BM_ConvertAudioStereo2000(benchmark::State& state) {
  const ndi_out::MediaQueueItem item = stereoBlock();
  std::vector<float> buffer;  // reused, as the runtime holder's conversion buffer is
  std::string error;
  for (auto _ : state) {
    if (!ndi_out::NdiSender::convertAudio(item, buffer, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  kestova::bench::reportFrames(state, kOutputBytes);
}

void BM_MemcpyAudioOutput(benchmark::State& state) {
  const std::vector<float> source(std::size_t{kFrames} * kChannels, 0.25f);
  std::vector<float> destination(source.size());
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), kOutputBytes);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  kestova::bench::reportFrames(state, kOutputBytes);
}

// The comparison with memcpy, then the absolute target on the conversion's time per block.
class ConversionReporter : public kestova::bench::ComparingReporter {
 public:
  ConversionReporter()
      : ComparingReporter({{"BM_ConvertAudioStereo2000", "BM_MemcpyAudioOutput", 0}}) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred &&
          run.run_name.function_name == "BM_ConvertAudioStereo2000") {
        seconds_ += run.real_accumulated_time;
        iterations_ += static_cast<double>(run.iterations);
      }
    }
    ComparingReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ComparingReporter::Finalize();
    if (iterations_ <= 0) {
      return;
    }
    const double ns = seconds_ / iterations_ * 1e9;
    char line[160];
    std::snprintf(line, sizeof line,
                  "convertAudio: %.0f ns per 2000-frame stereo block (target under %.0f ns: %s)\n",
                  ns, kTargetNs, ns < kTargetNs ? "met" : "MISSED");
    GetOutputStream() << line;
  }

 private:
  double seconds_ = 0;
  double iterations_ = 0;
};

}  // namespace

BENCHMARK(BM_ConvertAudioStereo2000)->UseRealTime()->Unit(benchmark::kNanosecond)->MinTime(1.0);
BENCHMARK(BM_MemcpyAudioOutput)->UseRealTime()->Unit(benchmark::kNanosecond)->MinTime(1.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  ConversionReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
