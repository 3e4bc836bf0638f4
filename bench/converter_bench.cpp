// The BGRA-to-NV12 conversion of the capture side at 1920x1080 on one thread, in one run with:
// libyuv's ARGBToNV12 of the same picture (the speed peer; it converts with another matrix, the
// comparison is of speed only), memcpy of the 8,294,400 BGRA bytes, every converter path this CPU
// has (the scalar one included), and the bilinear stretch of a 1280x720 picture to 1920x1080.
// Target: the conversion as the capture calls it takes no longer than libyuv's.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.hpp"
#include "kestova/platform/shared_gpu.hpp"

#if defined(KESTOVA_HAVE_LIBYUV)
#include <libyuv/convert_from_argb.h>
#endif

namespace kp = kestova::platform;
using kestova::bench::reportFrames;

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::size_t kBgraBytes = std::size_t{kWidth} * kHeight * 4;
constexpr std::size_t kNv12Bytes = std::size_t{kWidth} * kHeight * 3 / 2;

// A picture whose bytes differ from their neighbours, so no shortcut passes for converting.
std::vector<std::uint8_t> bgraPicture(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> picture(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < picture.size(); ++i) {
    picture[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
  }
  return picture;
}

struct Setup {
  std::shared_ptr<kp::GpuDevice> device;
  std::unique_ptr<kp::VideoProcessor> processor;
  std::unique_ptr<kp::GpuTexture> output;

  Setup(std::uint32_t inputWidth, std::uint32_t inputHeight) {
    device = kp::GpuDevice::create();
    processor = device->createVideoProcessor({inputWidth, inputHeight, kWidth, kHeight});
    kp::TextureDesc desc;
    desc.width = kWidth;
    desc.height = kHeight;
    desc.format = kp::PixelFormat::nv12;
    desc.bindFlags = kp::kBindRenderTarget | kp::kBindShaderResource;
    output = device->createTexture(desc);
  }
};

// As the capture calls it: its own frame buffer in, the NV12 texture out, under the context lock.
void bltIntoTexture(benchmark::State& state, std::uint32_t inputWidth, std::uint32_t inputHeight) {
  const std::vector<std::uint8_t> picture = bgraPicture(inputWidth, inputHeight);
  Setup setup(inputWidth, inputHeight);
  if (!setup.processor || !setup.output) {
    state.SkipWithError("no device");
    return;
  }
  const kp::BgraImageView view{picture.data(), inputWidth, inputHeight, inputWidth * 4};
  kp::GpuContext& context = setup.device->immediateContext();
  for (auto _ : state) {
    if (setup.processor->blt(context, view, *setup.output) != kp::kGpuOk) {
      state.SkipWithError("blt failed");
      return;
    }
    benchmark::ClobberMemory();
  }
  reportFrames(state, kNv12Bytes);
  state.SetLabel(std::string(kp::converterPathName(kp::activeConverterPath())));
}

void BM_Blt1080p(benchmark::State& state) { bltIntoTexture(state, kWidth, kHeight); }
void BM_BltStretch720p(benchmark::State& state) { bltIntoTexture(state, 1280, 720); }

// One path into plain NV12 buffers (no texture, no lock).
void convertWithPath(benchmark::State& state, kp::ConverterPath path, std::uint32_t inputWidth,
                     std::uint32_t inputHeight) {
  const std::vector<std::uint8_t> picture = bgraPicture(inputWidth, inputHeight);
  Setup setup(inputWidth, inputHeight);
  std::vector<std::uint8_t> nv12(kNv12Bytes);
  const kp::BgraImageView view{picture.data(), inputWidth, inputHeight, inputWidth * 4};
  const kp::Nv12ImageView planes{nv12.data(), kWidth, nv12.data() + std::size_t{kWidth} * kHeight,
                                 kWidth, kWidth, kHeight};
  for (auto _ : state) {
    if (setup.processor->convert(view, planes, path) != kp::kGpuOk) {
      state.SkipWithError("convert failed");
      return;
    }
    benchmark::ClobberMemory();
  }
  reportFrames(state, kNv12Bytes);
}

void BM_MemcpyBgraFrame(benchmark::State& state) {
  const std::vector<std::uint8_t> source = bgraPicture(kWidth, kHeight);
  std::vector<std::uint8_t> destination(kBgraBytes);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), kBgraBytes);
    benchmark::ClobberMemory();
  }
  reportFrames(state, kBgraBytes);
}

#if defined(KESTOVA_HAVE_LIBYUV)
void BM_LibyuvARGBToNV12(benchmark::State& state) {
  const std::vector<std::uint8_t> picture = bgraPicture(kWidth, kHeight);
  std::vector<std::uint8_t> nv12(kNv12Bytes);
  for (auto _ : state) {
    libyuv::ARGBToNV12(picture.data(), kWidth * 4, nv12.data(), kWidth,
                       nv12.data() + std::size_t{kWidth} * kHeight, kWidth, kWidth, kHeight);
    benchmark::ClobberMemory();
  }
  reportFrames(state, kNv12Bytes);
}
BENCHMARK(BM_LibyuvARGBToNV12)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
#endif

}  // namespace

BENCHMARK(BM_Blt1080p)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_MemcpyBgraFrame)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_BltStretch720p)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

int main(int argc, char** argv) {
  // One row per converter path of this CPU, unstretched and stretched.
  for (const kp::ConverterPath path : kp::converterPathsOnThisCpu()) {
    const std::string name(kp::converterPathName(path));
    benchmark::RegisterBenchmark(("BM_Convert1080p_" + name).c_str(),
                                 [path](benchmark::State& state) {
                                   convertWithPath(state, path, kWidth, kHeight);
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(2.0);
    benchmark::RegisterBenchmark(("BM_ConvertStretch720p_" + name).c_str(),
                                 [path](benchmark::State& state) {
                                   convertWithPath(state, path, 1280, 720);
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(2.0);
  }
  // At or under libyuv's time is at least 100% of its speed.
  return kestova::bench::runBenchmarks(argc, argv, {{"BM_Blt1080p", "BM_LibyuvARGBToNV12", 1.0}});
}
