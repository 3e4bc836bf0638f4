// The producer's per-frame work on the shared-texture link: copying a 1920x1080 NV12 picture into
// a slot of the shared pool and signalling the ready fence, next to memcpy of the 3,110,400
// bytes that picture holds, in one run. The slots are the real shared-memory textures, so page
// faults of fresh mappings and the fence's futex wake are part of the figure.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.hpp"
#include "kestova/platform/shared_gpu.hpp"

namespace kp = kestova::platform;
using kestova::bench::reportFrames;

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 3 / 2;  // 3,110,400
constexpr int kSlots = 8;

kp::TextureDesc nv12Desc(std::uint32_t miscFlags) {
  kp::TextureDesc desc;
  desc.width = kWidth;
  desc.height = kHeight;
  desc.format = kp::PixelFormat::nv12;
  desc.bindFlags = kp::kBindShaderResource | kp::kBindRenderTarget;
  desc.miscFlags = miscFlags;
  return desc;
}

// A picture whose bytes differ from their neighbours, written through a staging texture.
std::unique_ptr<kp::GpuTexture> sourcePicture(kp::GpuDevice& device) {
  auto source = device.createTexture(nv12Desc(0));
  kp::TextureDesc stagingDesc = nv12Desc(0);
  stagingDesc.usage = kp::TextureUsage::staging;
  stagingDesc.bindFlags = 0;
  stagingDesc.cpuAccessFlags = kp::kCpuAccessWrite;
  auto staging = device.createTexture(stagingDesc);
  kp::MappedTexture mapped;
  kp::GpuContext& context = device.immediateContext();
  if (!source || !staging || context.map(*staging, 0, kp::MapMode::write, mapped) != kp::kGpuOk) {
    return nullptr;
  }
  for (std::size_t i = 0; i < mapped.depthPitch; ++i) {
    mapped.data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
  }
  context.unmap(*staging, 0);
  context.copyResource(*source, *staging);
  return source;
}

void BM_SlotCopyAndSignal(benchmark::State& state) {
  auto device = kp::GpuDevice::create();
  auto source = device ? sourcePicture(*device) : nullptr;
  auto ready = device ? device->createFence(0, true) : nullptr;
  std::vector<std::unique_ptr<kp::GpuTexture>> slots;
  for (int i = 0; device && i < kSlots; ++i) {
    slots.push_back(device->createTexture(nv12Desc(kp::kMiscShared | kp::kMiscSharedNtHandle)));
    if (!slots.back()) {
      break;
    }
  }
  if (!source || !ready || slots.size() != kSlots || !slots.back()) {
    state.SkipWithError("shared pool could not be created");
    return;
  }
  kp::GpuContext& context = device->immediateContext();
  std::uint64_t value = 0;
  for (auto _ : state) {
    kp::GpuTexture& slot = *slots[value % kSlots];
    kp::GpuContext::Guard guard(context);
    if (context.copySubresourceRegion(slot, 0, 0, 0, 0, *source, 0, nullptr) != kp::kGpuOk ||
        context.signal(*ready, ++value) != kp::kGpuOk) {
      state.SkipWithError("copy or signal failed");
      return;
    }
    benchmark::ClobberMemory();
  }
  reportFrames(state, kFrameBytes);
}

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<std::uint8_t> source(kFrameBytes);
  for (std::size_t i = 0; i < source.size(); ++i) {
    source[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
  }
  // As many destinations as the pool has slots, so both sides miss the cache alike.
  std::vector<std::vector<std::uint8_t>> outputs(kSlots, std::vector<std::uint8_t>(kFrameBytes));
  std::size_t next = 0;
  for (auto _ : state) {
    std::memcpy(outputs[next++ % kSlots].data(), source.data(), kFrameBytes);
    benchmark::ClobberMemory();
  }
  reportFrames(state, kFrameBytes);
}

}  // namespace

BENCHMARK(BM_SlotCopyAndSignal)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_MemcpyFrame)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

int main(int argc, char** argv) {
  return kestova::bench::runBenchmarks(argc, argv,
                                       {{"BM_SlotCopyAndSignal", "BM_MemcpyFrame", 0}});
}
