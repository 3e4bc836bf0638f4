/*
 * Paints test pictures into a 32-bit canvas in memory: moving colour bars, a solid colour, or a
 * white rectangle over what is already there. The canvas has to be sized first, since resizing
 * clears it and the drawing code writes straight into its buffer. Full pictures are built as one
 * row and then copied down the canvas.
 */
#include "picture.hpp"

#include <algorithm>
#include <cstring>

#include "frame_code.hpp"

namespace kestova::host_stand_in {

namespace {

// Members follow the byte order in memory; the fourth byte is not kept here because fillRow always
// writes 255.
struct Bgra {
  std::uint8_t b, g, r;
};

// 75% colour bars: white, yellow, cyan, green, magenta, red, blue.
constexpr Bgra kBars[] = {{191, 191, 191}, {0, 191, 191}, {191, 191, 0}, {0, 191, 0},
                          {191, 0, 191},   {0, 0, 191},   {191, 0, 0}};
constexpr Bgra kDark = {40, 40, 40};

void fillRow(std::uint8_t* row, int width, Bgra colour) {
  for (int x = 0; x < width; ++x) {
    row[x * 4 + 0] = colour.b;
    row[x * 4 + 1] = colour.g;
    row[x * 4 + 2] = colour.r;
    row[x * 4 + 3] = 255;
  }
}

// Fills rows [top, bottom) with a copy of `row`.
void copyRows(Canvas& canvas, const std::uint8_t* row, int top, int bottom) {
  // Clamped to the canvas, so an empty or outlying range copies nothing.
  for (int y = std::max(top, 0); y < std::min(bottom, canvas.height); ++y) {
    std::memcpy(canvas.pixels.data() + static_cast<std::size_t>(y) * canvas.stride, row,
                static_cast<std::size_t>(canvas.width) * 4);
  }
}

}  // namespace

void Canvas::resize(int newWidth, int newHeight) {
  width = newWidth;
  height = newHeight;
  stride = static_cast<std::size_t>(newWidth) * 4;
  pixels.assign(stride * static_cast<std::size_t>(newHeight), 0);
}

DigitsPlace digitsPlace(int width, int height) {
  // At 1920x1080 this gives 64, 120 and 72; at height 54 the size would be 3, so the floor of 8
  // applies and also lifts the second value from 6 to 8.
  const int pixelSize = std::max(8, height * 72 / 1080);
  return {std::max(1, width * 64 / 1920), std::max(pixelSize, height * 120 / 1080), pixelSize};
}

void drawPattern(Canvas& canvas, std::uint32_t frame) {
  const int width = canvas.width;
  const int height = canvas.height;
  if (width <= 0 || height <= 0) {
    return;
  }
  const int barsTop = height * 160 / 1080;
  const int barsBottom = height * 880 / 1080;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
  fillRow(row.data(), width, kDark);
  copyRows(canvas, row.data(), 0, barsTop);
  copyRows(canvas, row.data(), barsBottom, height);
  // The bars move right 8 pixels a frame and wrap: at width 1920, frame 241 looks like frame 1.
  const long long shift = (static_cast<long long>(frame) * 8) % width;
  for (int x = 0; x < width; ++x) {
    // Adding width keeps the remainder from going negative when x is below shift.
    const long long source = (x + width - shift) % width;
    const Bgra colour = kBars[std::min<long long>(source * 7 / width, 6)];
    // The fourth byte is still 255 from fillRow.
    row[x * 4 + 0] = colour.b;
    row[x * 4 + 1] = colour.g;
    row[x * 4 + 2] = colour.r;
  }
  copyRows(canvas, row.data(), barsTop, barsBottom);
  // Comes last, so the row copies cannot overwrite the code.
  encodeFrameNumberBgra(canvas.pixels.data(), width, height, canvas.stride, frame);
}

void drawSolid(Canvas& canvas, Colour colour) {
  if (canvas.width <= 0 || canvas.height <= 0) {
    return;
  }
  std::vector<std::uint8_t> row(static_cast<std::size_t>(canvas.width) * 4);
  fillRow(row.data(), canvas.width, {colour.blue, colour.green, colour.red});
  copyRows(canvas, row.data(), 0, canvas.height);
}

void drawFlash(Canvas& canvas, const Area& area) {
  // Clamping both edges trims the area: x -10 with width 30 fills columns 0 to 19.
  const int left = std::clamp(area.x, 0, canvas.width);
  const int right = std::clamp(area.x + area.width, 0, canvas.width);
  const int top = std::clamp(area.y, 0, canvas.height);
  const int bottom = std::clamp(area.y + area.height, 0, canvas.height);
  for (int y = top; y < bottom; ++y) {
    std::uint8_t* out = canvas.pixels.data() + static_cast<std::size_t>(y) * canvas.stride;
    std::memset(out + left * 4, 255, static_cast<std::size_t>(right - left) * 4);
  }
}

}  // namespace kestova::host_stand_in
