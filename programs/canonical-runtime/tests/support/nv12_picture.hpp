#pragma once
// NV12 pictures on a software GPU device, made the way the capture hands them to the
// shared-texture producer: a default-usage texture filled through a staging copy. Shared by the
// tests and benchmarks that drive the producer or the presenter.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kestova/platform/shared_gpu.hpp"

namespace kestova::testing {

// A width x height NV12 texture whose bytes `fill(mapped)` writes into the staging mapping
// (luma rows from `mapped.data`, chroma rows after them, `mapped.rowPitch` apart,
// `mapped.depthPitch` bytes in all). Null when the device cannot make, fill or copy it, so a
// caller never runs on a picture that silently stayed empty.
template <class Fill>
std::unique_ptr<platform::GpuTexture> nv12Picture(platform::GpuDevice& device, std::uint32_t width,
                                                  std::uint32_t height, Fill fill) {
  platform::TextureDesc desc;
  desc.width = width;
  desc.height = height;
  desc.format = platform::PixelFormat::nv12;
  desc.bindFlags = platform::kBindShaderResource | platform::kBindRenderTarget;
  auto picture = device.createTexture(desc);
  platform::TextureDesc stagingDesc = desc;
  stagingDesc.usage = platform::TextureUsage::staging;
  stagingDesc.bindFlags = 0;
  stagingDesc.cpuAccessFlags = platform::kCpuAccessWrite;
  auto staging = device.createTexture(stagingDesc);
  platform::MappedTexture mapped;
  platform::GpuContext& context = device.immediateContext();
  if (!picture || !staging ||
      context.map(*staging, 0, platform::MapMode::write, mapped) != platform::kGpuOk) {
    return nullptr;
  }
  fill(mapped);
  context.unmap(*staging, 0);
  if (context.copyResource(*picture, *staging) != platform::kGpuOk) {
    return nullptr;
  }
  return picture;
}

// A flat picture: every luma byte `y`, every chroma byte `chroma` (U and V alike).
inline std::unique_ptr<platform::GpuTexture> flatNv12Picture(platform::GpuDevice& device,
                                                             std::uint32_t width,
                                                             std::uint32_t height, std::uint8_t y,
                                                             std::uint8_t chroma) {
  return nv12Picture(device, width, height, [&](const platform::MappedTexture& mapped) {
    const std::uint32_t rows = height + (height + 1) / 2;
    for (std::uint32_t row = 0; row < rows; ++row) {
      std::uint8_t* line = mapped.data + std::size_t{row} * mapped.rowPitch;
      std::fill(line, line + mapped.rowPitch, row < height ? y : chroma);
    }
  });
}

}  // namespace kestova::testing
