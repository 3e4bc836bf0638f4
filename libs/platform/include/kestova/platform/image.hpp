#pragma once
// Pictures in memory that the platform modules exchange without copying: the capture hands its
// buffers to the converter this way, and own windows show pictures drawn by their program.

#include <cstdint>

namespace kestova::platform {

// A BGRA picture in memory owned by someone else: 4 bytes per pixel (blue, green, red, then alpha
// or an unused byte), row y at data + y * rowPitch.
struct BgraImageView {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t rowPitch = 0;  // at least width * 4
};

// The same for writing: a picture someone else owns that a converter draws into.
struct BgraMutableImageView {
  std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t rowPitch = 0;  // at least width * 4
};

}  // namespace kestova::platform
