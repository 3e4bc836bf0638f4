// The Input Adapter's audio block sink on 480-frame blocks (10 ms) of a 1000 Hz tone, with the
// three analysis tones a measurement run configures, with and without the WAV file.
//
// The sink runs on the audio source's thread, in front of the publisher: every block is measured
// sample by sample (levels, marker search, one sine and cosine per tone and sample). Target: at
// least 100 times real time (4,800,000 frames per second) with three tones and the WAV file, so
// a block costs at most 0.1 ms of the 10 ms it covers and the renderer pipe never backs up.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kestova/input_adapter/audio_block_sink.hpp"
#include "kestova/input_adapter/measurement_recorder.hpp"
#include "kestova/platform/process.hpp"

namespace {

constexpr std::uint32_t kFrames = 480;

std::vector<std::int16_t> toneBlock() {
  std::vector<std::int16_t> samples;
  for (std::uint32_t n = 0; n < kFrames; ++n) {
    const auto value = static_cast<std::int16_t>(
        std::lround(16384.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * n / 48000.0)));
    samples.push_back(value);
    samples.push_back(value);
  }
  return samples;
}

void consumeBlocks(benchmark::State& state, bool writeWav, std::vector<double> tones) {
  const std::filesystem::path wav =
      std::filesystem::temp_directory_path() /
      ("kestova-audio-sink-bench-" +
       std::to_string(kestova::platform::currentProcessId()) + ".wav");
  poc::AudioConfiguration configuration;
  configuration.writeWav = writeWav;
  configuration.wavPath = wav;
  configuration.analysisTones = std::move(tones);
  const std::vector<std::int16_t> samples = toneBlock();
  std::int64_t time = 10'000'000'000;
  std::uint64_t frames = 0;
  {
    poc::MeasurementRecorder recorder;
    poc::AudioBlockSink sink(configuration, &recorder, 10'000'000, poc::kRendererPcmPipeSourceName);
    sink.openWav();
    for (auto _ : state) {
      // The WAV header limits one file to about 6 hours: start a new one before that.
      if (frames >= 48000ull * 3600) {
        sink.openWav();
        frames = 0;
      }
      sink.consumeBlock(samples, kFrames, 0, time);
      time += 100'000;
      frames += kFrames;
    }
    sink.finaliseWav();
  }
  std::filesystem::remove(wav);
  state.counters["frames_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
  state.counters["x_real_time"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFrames / 48000.0, benchmark::Counter::kIsRate);
}

void BM_SinkThreeTonesWithWav(benchmark::State& state) {
  consumeBlocks(state, true, {1000.0, 1500.0, 997.5});
}
void BM_SinkThreeTonesNoWav(benchmark::State& state) {
  consumeBlocks(state, false, {1000.0, 1500.0, 997.5});
}
void BM_SinkNoTonesNoWav(benchmark::State& state) { consumeBlocks(state, false, {}); }

BENCHMARK(BM_SinkThreeTonesWithWav);
BENCHMARK(BM_SinkThreeTonesNoWav);
BENCHMARK(BM_SinkNoTonesNoWav);

}  // namespace

BENCHMARK_MAIN();
