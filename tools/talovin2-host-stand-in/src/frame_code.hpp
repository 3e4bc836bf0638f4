#pragma once
// The frame number that the host stand-in paints into every picture, as a row of 32 black and
// white blocks that survive the road to any consumer: BGRA -> NV12 at 1920x1080 (the Input
// Adapter), nearest-neighbour scaling to 1280x720 (the Live route), and back.
//
// Layout, in a 1920x1080 picture: 32 blocks of 16x16 pixels side by side, bit 31 first (left),
// white = 1, black = 0, starting at (704, 992), then one guard block that is always white, all
// inside a black band 16 pixels wide around them (688..1248 x 976..1024), well away from every
// edge and from the default marker corner (0,0). The guard and the band tell a code from a plain
// picture: an all-black frame (the runtime's fallback) is not frame 0. A picture of another size
// holds the same layout scaled to its size.
//
// Pure code without OS headers: tests and benchmarks include it directly.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestova::host_stand_in {

inline constexpr int kCodeReferenceWidth = 1920;
inline constexpr int kCodeReferenceHeight = 1080;
inline constexpr int kCodeBits = 32;
inline constexpr int kCodeBlock = 16;
inline constexpr int kCodeLeft = 704;
inline constexpr int kCodeTop = 992;
inline constexpr int kCodeMargin = 16;

struct CodeRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A rectangle of the 1920x1080 layout, scaled to a width x height picture.
inline CodeRect scaleCodeRect(int x, int y, int w, int h, int width, int height) {
  const auto sx = [&](long long v) { return static_cast<int>(v * width / kCodeReferenceWidth); };
  const auto sy = [&](long long v) { return static_cast<int>(v * height / kCodeReferenceHeight); };
  const int left = sx(x);
  const int top = sy(y);
  return {left, top, sx(x + w) - left, sy(y + h) - top};
}

// The black band around the blocks.
inline CodeRect codeBandRect(int width, int height) {
  return scaleCodeRect(kCodeLeft - kCodeMargin, kCodeTop - kCodeMargin,
                       (kCodeBits + 1) * kCodeBlock + 2 * kCodeMargin,
                       kCodeBlock + 2 * kCodeMargin, width, height);
}

// Block `index` (0 = bit 31, the left-most; kCodeBits = the guard).
inline CodeRect codeBlockRect(int index, int width, int height) {
  return scaleCodeRect(kCodeLeft + index * kCodeBlock, kCodeTop, kCodeBlock, kCodeBlock, width,
                       height);
}

inline bool codeBit(std::uint32_t number, int index) {
  return ((number >> (kCodeBits - 1 - index)) & 1u) != 0;
}

namespace detail {

template <class Fill>
void paintCode(int width, int height, std::uint32_t number, Fill fill) {
  fill(codeBandRect(width, height), false);
  for (int i = 0; i < kCodeBits; ++i) {
    fill(codeBlockRect(i, width, height), codeBit(number, i));
  }
  fill(codeBlockRect(kCodeBits, width, height), true);
}

// The pixel of a width x height picture that shows the reference point (x, y), whichever way the
// picture was scaled from 1920x1080 (the point lies mid-block, so rounding cannot leave it).
inline std::size_t samplePoint(int x, int y, int width, int height, std::size_t stride,
                               std::size_t bytesPerPixel) {
  const auto px = static_cast<std::size_t>(static_cast<long long>(x) * width / kCodeReferenceWidth);
  const auto py =
      static_cast<std::size_t>(static_cast<long long>(y) * height / kCodeReferenceHeight);
  return py * stride + px * bytesPerPixel;
}

}  // namespace detail

// Paints the band and blocks into an 8-bit luma plane (NV12's Y): white 235, black 16.
inline void encodeFrameNumberLuma(std::uint8_t* luma, int width, int height, std::size_t stride,
                                  std::uint32_t number) {
  detail::paintCode(width, height, number, [&](const CodeRect& r, bool white) {
    for (int y = r.y; y < r.y + r.height; ++y) {
      for (int x = r.x; x < r.x + r.width; ++x) {
        luma[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)] =
            white ? 235 : 16;
      }
    }
  });
}

// Paints the band and blocks into a BGRA picture: white (255,255,255), black (0,0,0).
inline void encodeFrameNumberBgra(std::uint8_t* bgra, int width, int height, std::size_t stride,
                                  std::uint32_t number) {
  detail::paintCode(width, height, number, [&](const CodeRect& r, bool white) {
    const std::uint8_t value = white ? 255 : 0;
    for (int y = r.y; y < r.y + r.height; ++y) {
      std::uint8_t* row = bgra + static_cast<std::size_t>(y) * stride;
      for (int x = r.x; x < r.x + r.width; ++x) {
        row[x * 4 + 0] = value;
        row[x * 4 + 1] = value;
        row[x * 4 + 2] = value;
        row[x * 4 + 3] = 255;
      }
    }
  });
}

// Reads the number back from a luma plane of any size by sampling each block's centre. None when
// the picture carries no code: a sample between clear black (<= 96) and clear white (>= 160), a
// band that is not dark where it should be, or a guard block that is not white.
inline std::optional<std::uint32_t> decodeFrameNumberLuma(const std::uint8_t* luma, int width,
                                                          int height, std::size_t stride) {
  if (luma == nullptr || width < kCodeReferenceWidth / 16 || height < kCodeReferenceHeight / 16) {
    return std::nullopt;
  }
  const int centreY = kCodeTop + kCodeBlock / 2;
  const auto sample = [&](int x, int y) {
    return luma[detail::samplePoint(x, y, width, height, stride, 1)];
  };
  // The band just left of the first block and just below the row of blocks.
  if (sample(kCodeLeft - kCodeMargin / 2, centreY) > 96 ||
      sample(kCodeLeft + kCodeBlock / 2, kCodeTop + kCodeBlock + kCodeMargin / 2) > 96 ||
      sample(kCodeLeft + kCodeBits * kCodeBlock + kCodeBlock / 2, centreY) < 160) {
    return std::nullopt;
  }
  std::uint32_t number = 0;
  for (int i = 0; i < kCodeBits; ++i) {
    const std::uint8_t value = sample(kCodeLeft + i * kCodeBlock + kCodeBlock / 2, centreY);
    if (value > 96 && value < 160) {
      return std::nullopt;
    }
    number = (number << 1) | (value >= 160 ? 1u : 0u);
  }
  return number;
}

}  // namespace kestova::host_stand_in
