#pragma once
// The picture the shared-texture producer's benchmarks hand over: one 1920x1080 NV12 texture on
// the given device, filled with a pattern that no slot holds by chance (a zero-filled slot would
// hide a copy that never happened).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kestova/platform/shared_gpu.hpp"
#include "nv12_picture.hpp"

namespace kestova::bench {

inline constexpr std::uint32_t kSharedPictureWidth = 1920;
inline constexpr std::uint32_t kSharedPictureHeight = 1080;

// Null when the device cannot make, fill or copy the texture.
inline std::unique_ptr<platform::GpuTexture> nv12SourcePicture(platform::GpuDevice& device) {
  return testing::nv12Picture(device, kSharedPictureWidth, kSharedPictureHeight,
                              [](const platform::MappedTexture& mapped) {
                                for (std::size_t i = 0; i < mapped.depthPitch; ++i) {
                                  mapped.data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
                                }
                              });
}

}  // namespace kestova::bench
