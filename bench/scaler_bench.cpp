// The 1920x1080 to 1280x720 nearest-neighbour scaler of the Live route next to memcpy of the
// 1,382,400 bytes it writes, in one run. The scaler runs twice: into a buffer that is reused, and
// as the output clock calls it, returning a fresh picture each time.

#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.hpp"
#include "kestova/canonical/media.hpp"
#include "kestova/canonical/output_clock.hpp"

namespace kc = kestova::canonical;
using kestova::bench::reportFrames;

namespace {

// A picture whose bytes differ from their neighbours, so that no shortcut could pass for scaling.
std::vector<std::uint8_t> canonicalPicture() {
  std::vector<std::uint8_t> picture(kc::kCanonicalPictureBytes);
  for (std::size_t i = 0; i < picture.size(); ++i) {
    picture[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
  }
  return picture;
}

void BM_ScaleIntoBuffer(benchmark::State& state) {
  const std::vector<std::uint8_t> source = canonicalPicture();
  std::vector<std::uint8_t> output(kc::kLivePictureBytes);
  for (auto _ : state) {
    kc::scaleCanonicalToLive(source.data(), output.data());
    benchmark::ClobberMemory();
  }
  reportFrames(state, kc::kLivePictureBytes);
}

void BM_ScaleFreshPicture(benchmark::State& state) {
  const std::vector<std::uint8_t> source = canonicalPicture();
  for (auto _ : state) {
    std::vector<std::uint8_t> output = kc::scaleCanonicalToLive(source);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  reportFrames(state, kc::kLivePictureBytes);
}

void BM_MemcpyLivePicture(benchmark::State& state) {
  const std::vector<std::uint8_t> source = canonicalPicture();
  std::vector<std::uint8_t> output(kc::kLivePictureBytes);
  for (auto _ : state) {
    std::memcpy(output.data(), source.data(), output.size());
    benchmark::ClobberMemory();
  }
  reportFrames(state, kc::kLivePictureBytes);
}

}  // namespace

BENCHMARK(BM_ScaleIntoBuffer)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_ScaleFreshPicture)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_MemcpyLivePicture)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

int main(int argc, char** argv) {
  return kestova::bench::runBenchmarks(argc, argv,
                                       {{"BM_ScaleIntoBuffer", "BM_MemcpyLivePicture", 0.30},
                                        {"BM_ScaleFreshPicture", "BM_MemcpyLivePicture", 0.30}});
}
