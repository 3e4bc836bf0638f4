#include "kestova/video_sink/letterbox.hpp"

#include <algorithm>

namespace kestova::video_sink {

Rect letterbox(std::uint32_t width, std::uint32_t height, std::uint32_t parNumerator,
               std::uint32_t parDenominator, std::uint32_t windowWidth,
               std::uint32_t windowHeight) {
  if (width == 0 || height == 0 || windowWidth == 0 || windowHeight == 0) {
    return {};
  }
  if (parNumerator == 0 || parDenominator == 0) {
    parNumerator = parDenominator = 1;
  }
  // Displayed shape: (width x parN) : (height x parD). Compare it with the window's shape by
  // cross-multiplying; every product fits 128 bits, and the 64-bit halves below stay exact
  // because each factor is below 2^32.
  const unsigned __int128 pictureW = static_cast<unsigned __int128>(width) * parNumerator;
  const unsigned __int128 pictureH = static_cast<unsigned __int128>(height) * parDenominator;
  Rect rect;
  if (pictureW * windowHeight >= pictureH * windowWidth) {
    // Wider than the window (or the same shape): full width, bars above and below.
    rect.width = windowWidth;
    const unsigned __int128 h = (pictureH * windowWidth + pictureW / 2) / pictureW;
    rect.height = static_cast<std::uint32_t>(std::clamp<unsigned __int128>(h, 1, windowHeight));
  } else {
    rect.height = windowHeight;
    const unsigned __int128 w = (pictureW * windowHeight + pictureH / 2) / pictureH;
    rect.width = static_cast<std::uint32_t>(std::clamp<unsigned __int128>(w, 1, windowWidth));
  }
  rect.x = (windowWidth - rect.width) / 2;
  rect.y = (windowHeight - rect.height) / 2;
  return rect;
}

}  // namespace kestova::video_sink
