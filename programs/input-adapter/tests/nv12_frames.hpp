#pragma once
// Checks on the packed 1920x1080 NV12 frames the capture hands on and writes as its sample:
// 1080 rows of 1920 luma bytes, then 540 rows of 1920 interleaved U/V bytes, without padding.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace poc::testing {

inline constexpr std::size_t kNv12FrameBytes = 3'110'400;
inline constexpr std::size_t kNv12LumaBytes = 2'073'600;

struct Yuv {
  int y = 0;
  int u = 0;
  int v = 0;
};

// BT.709 limited range of an 8-bit RGB colour, each value rounded to the nearest integer. Pick
// colours whose values are not near a half, where the converter's fixed point may round the
// other way.
inline Yuv bt709Limited(int red, int green, int blue) {
  const double luma = 0.2126 * red + 0.7152 * green + 0.0722 * blue;
  const double scale = 224.0 / 255.0;
  return {static_cast<int>(std::lround(16.0 + 219.0 / 255.0 * luma)),
          static_cast<int>(std::lround(128.0 + scale * (blue - luma) / 1.8556)),
          static_cast<int>(std::lround(128.0 + scale * (red - luma) / 1.5748))};
}

// The first byte of a frame that differs from a picture showing `upper` above row `splitRow`
// (even) and `lower` from it on; empty when every byte is right.
inline std::string nv12Mismatch(const std::vector<std::uint8_t>& frame, Yuv upper, Yuv lower,
                                std::uint32_t splitRow = 1080) {
  if (frame.size() != kNv12FrameBytes) {
    return "size " + std::to_string(frame.size());
  }
  for (std::uint32_t y = 0; y < 1080; ++y) {
    const int expected = y < splitRow ? upper.y : lower.y;
    for (std::uint32_t x = 0; x < 1920; ++x) {
      const int got = frame[std::size_t{y} * 1920 + x];
      if (got != expected) {
        return "Y at " + std::to_string(x) + "," + std::to_string(y) + " is " +
               std::to_string(got) + ", expected " + std::to_string(expected);
      }
    }
  }
  for (std::uint32_t r = 0; r < 540; ++r) {
    const Yuv& colour = r * 2 < splitRow ? upper : lower;
    for (std::uint32_t x = 0; x < 1920; x += 2) {
      const std::size_t at = kNv12LumaBytes + std::size_t{r} * 1920 + x;
      if (frame[at] != colour.u || frame[at + 1] != colour.v) {
        return "UV at " + std::to_string(x) + "," + std::to_string(r) + " is " +
               std::to_string(frame[at]) + "/" + std::to_string(frame[at + 1]) + ", expected " +
               std::to_string(colour.u) + "/" + std::to_string(colour.v);
      }
    }
  }
  return {};
}

inline std::string nv12Mismatch(const std::vector<std::uint8_t>& frame, Yuv colour) {
  return nv12Mismatch(frame, colour, colour);
}

}  // namespace poc::testing
