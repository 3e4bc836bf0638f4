#pragma once

// A BGRA picture for the converter and scaler tests: its buffer ends right after its last pixel
// (a read past the picture is a heap overflow the sanitizers report), and the pitch padding holds
// a marker (a write there shows).

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "kestova/platform/shared_gpu.hpp"

namespace kestova::testing {

struct BgraTestPicture {
  static constexpr std::uint8_t kMarker = 0x5A;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pitch = 0;
  std::vector<std::uint8_t> bytes;

  BgraTestPicture(std::uint32_t w, std::uint32_t h, std::uint32_t extraPitch = 0)
      : width(w),
        height(h),
        pitch(w * 4 + extraPitch),
        bytes(std::size_t{pitch} * (h - 1) + std::size_t{w} * 4, kMarker) {}

  std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) {
    return bytes.data() + std::size_t{y} * pitch + std::size_t{x} * 4;
  }
  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
    return bytes.data() + std::size_t{y} * pitch + std::size_t{x} * 4;
  }
  platform::BgraImageView view() const { return {bytes.data(), width, height, pitch}; }
  platform::BgraMutableImageView mutableView() { return {bytes.data(), width, height, pitch}; }

  void fill(std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a) {
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint8_t* p = pixel(x, y);
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = a;
      }
    }
  }
  // One colour, opaque or with a random alpha (the converters ignore alpha).
  void fillColour(std::uint8_t b, std::uint8_t g, std::uint8_t r, bool randomAlpha = false) {
    fill(b, g, r, 255);
    if (randomAlpha) {
      std::mt19937 random(7);
      for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
          pixel(x, y)[3] = static_cast<std::uint8_t>(random());
        }
      }
    }
  }
  void fillRandom(std::uint32_t seed) {
    std::mt19937 random(seed);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width * 4; ++x) {
        pixel(0, y)[x] = static_cast<std::uint8_t>(random());
      }
    }
  }
  bool paddingUntouched() const {
    for (std::uint32_t y = 0; y + 1 < height; ++y) {
      for (std::uint32_t x = width * 4; x < pitch; ++x) {
        if (bytes[std::size_t{y} * pitch + x] != kMarker) return false;
      }
    }
    return true;
  }
};

}  // namespace kestova::testing
