#pragma once
// Where a picture goes in a window: as large as fits, its aspect kept, centred; the rest of the
// window is border. Never cropped, never stretched.

#include <cstdint>

namespace kestova::video_sink {

struct Rect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// The picture is `width` x `height` pixels whose shape is `parNumerator`/`parDenominator`
// (square: 1/1; 0 in either term counts as square). Screen pixels are square. An empty picture
// or window gives an empty rectangle. The rectangle is at least 1x1 for non-empty input and lies
// inside the window.
Rect letterbox(std::uint32_t width, std::uint32_t height, std::uint32_t parNumerator,
               std::uint32_t parDenominator, std::uint32_t windowWidth,
               std::uint32_t windowHeight);

}  // namespace kestova::video_sink
