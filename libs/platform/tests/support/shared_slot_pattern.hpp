#pragma once
// The picture a cross-process slot test writes for frame N and the reader checks: every luma byte
// and every chroma byte of the frame has a value of its own, so a slot read before the frame was
// complete, or after the next one started, does not pass.

#include <cstdint>
#include <cstring>

#include "kestova/platform/shared_gpu.hpp"

namespace kestova::platform::test {

inline std::uint8_t slotLuma(std::uint64_t frame) { return static_cast<std::uint8_t>(frame * 37 + 11); }
inline std::uint8_t slotChroma(std::uint64_t frame) {
  return static_cast<std::uint8_t>(frame * 53 + 101);
}

// Fills an NV12 picture with frame N's pattern.
inline void writeSlotPattern(const Nv12ImageView& planes, std::uint64_t frame) {
  for (std::uint32_t y = 0; y < planes.height; ++y) {
    std::memset(planes.luma + std::size_t{y} * planes.lumaPitch, slotLuma(frame), planes.width);
  }
  for (std::uint32_t y = 0; y < planes.height / 2; ++y) {
    std::memset(planes.chroma + std::size_t{y} * planes.chromaPitch, slotChroma(frame),
                planes.width);
  }
}

// Whether every pixel byte of the picture holds frame N's pattern.
inline bool holdsSlotPattern(const Nv12ConstImageView& planes, std::uint64_t frame) {
  for (std::uint32_t y = 0; y < planes.height; ++y) {
    const std::uint8_t* row = planes.luma + std::size_t{y} * planes.lumaPitch;
    for (std::uint32_t x = 0; x < planes.width; ++x) {
      if (row[x] != slotLuma(frame)) {
        return false;
      }
    }
  }
  for (std::uint32_t y = 0; y < planes.height / 2; ++y) {
    const std::uint8_t* row = planes.chroma + std::size_t{y} * planes.chromaPitch;
    for (std::uint32_t x = 0; x < planes.width; ++x) {
      if (row[x] != slotChroma(frame)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace kestova::platform::test
