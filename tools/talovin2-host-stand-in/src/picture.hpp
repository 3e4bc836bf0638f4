#pragma once
// The pictures the stand-in's window shows, drawn on the CPU into BGRA memory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "options.hpp"

namespace kestova::host_stand_in {

struct Canvas {
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> pixels;  // B, G, R, A

  void resize(int newWidth, int newHeight);
};

// Where the frame number's digits go (baseline left point) and their font, for a picture of
// this size: in the dark band at the top, clear of the default marker corner.
struct DigitsPlace {
  int x = 0;
  int y = 0;
  int pixelSize = 0;
};
DigitsPlace digitsPlace(int width, int height);

// The moving pattern for frame `frame`: dark bands at top and bottom, colour bars in between that
// scroll 8 pixels a frame, and the frame code (frame_code.hpp) in the bottom band.
void drawPattern(Canvas& canvas, std::uint32_t frame);

void drawSolid(Canvas& canvas, Colour colour);

// A white rectangle, clipped to the canvas.
void drawFlash(Canvas& canvas, const Area& area);

}  // namespace kestova::host_stand_in
