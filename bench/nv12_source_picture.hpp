#pragma once
// The picture the shared-texture producer's benchmarks hand over: one 1920x1080 NV12 texture on
// the given device, filled with a pattern that no slot holds by chance (a zero-filled slot would
// hide a copy that never happened).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kestova/platform/shared_gpu.hpp"

namespace kestova::bench {

inline constexpr std::uint32_t kSharedPictureWidth = 1920;
inline constexpr std::uint32_t kSharedPictureHeight = 1080;

// Null when the device cannot make or fill the texture.
inline std::unique_ptr<platform::GpuTexture> nv12SourcePicture(platform::GpuDevice& device) {
  platform::TextureDesc desc;
  desc.width = kSharedPictureWidth;
  desc.height = kSharedPictureHeight;
  desc.format = platform::PixelFormat::nv12;
  desc.bindFlags = platform::kBindShaderResource | platform::kBindRenderTarget;
  auto source = device.createTexture(desc);
  platform::TextureDesc stagingDesc = desc;
  stagingDesc.usage = platform::TextureUsage::staging;
  stagingDesc.bindFlags = 0;
  stagingDesc.cpuAccessFlags = platform::kCpuAccessWrite;
  auto staging = device.createTexture(stagingDesc);
  platform::MappedTexture mapped;
  platform::GpuContext& context = device.immediateContext();
  if (!source || !staging ||
      context.map(*staging, 0, platform::MapMode::write, mapped) != platform::kGpuOk) {
    return nullptr;
  }
  for (std::size_t i = 0; i < mapped.depthPitch; ++i) {
    mapped.data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
  }
  context.unmap(*staging, 0);
  context.copyResource(*source, *staging);
  return source;
}

}  // namespace kestova::bench
