/*
 * Draws the OSD's icon in code: a monitor with the overlay panel on its screen, held row by row as
 * 0xAARRGGBB pixels. The full-size artwork is drawn once, on first use, and then shared by
 * reference. Each window icon is averaged down from that artwork, so changing a shape in
 * drawArtwork changes both icon sizes. Shapes are tested pixel by pixel from back to front, and a
 * later shape replaces the colour of an earlier one.
 */
#include "kestova/operator_monitor_osd/osd_icon.hpp"

#include <cstddef>


namespace kestova::osd {

namespace {

// Nothing is masked here: a channel above 255 would spill into the channel to its left.
constexpr std::uint32_t argb(std::uint32_t a, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return (a << 24) | (r << 16) | (g << 8) | b;
}

// Left and top belong to the rectangle, right and bottom do not, so its width is exactly right -
// left.
bool inside(int x, int y, int left, int top, int right, int bottom) {
  return x >= left && x < right && y >= top && y < bottom;
}

// A rounded rectangle: corners cut on circles of radius `r`.
bool insideRounded(int x, int y, int left, int top, int right, int bottom, int r) {
  if (!inside(x, y, left, top, right, bottom)) {
    return false;
  }
  // Clamping finds the nearest corner centre; along a straight edge that axis has distance 0. For
  // the bezel (left 16, top 32, r 14), pixel (16, 32) has its centre at (30, 46): 196 + 196 > 196,
  // so it is cut, while (16, 46) gives 196 and stays. The extra -1 on the far side mirrors this,
  // as the last pixel inside is right - 1.
  const int cx = x < left + r ? left + r : (x >= right - r ? right - r - 1 : x);
  const int cy = y < top + r ? top + r : (y >= bottom - r ? bottom - r - 1 : y);
  const int dx = x - cx;
  const int dy = y - cy;
  return dx * dx + dy * dy <= r * r;
}

std::vector<std::uint32_t> drawArtwork() {
  constexpr int n = static_cast<int>(kArtworkSize);
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(n) * n, 0);  // transparent
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      std::uint32_t pixel = 0;
      // Stand and foot of the monitor.
      if (inside(x, y, 112, 200, 144, 228) || insideRounded(x, y, 72, 224, 184, 240, 6)) {
        pixel = argb(255, 70, 74, 82);
      }
      // Bezel, then the screen: a dark blue gradient.
      if (insideRounded(x, y, 16, 32, 240, 204, 14)) {
        pixel = argb(255, 40, 42, 48);
      }
      if (inside(x, y, 28, 44, 228, 192)) {
        // Blue rises from 48 at y = 44 to 84 at y = 191.
        pixel = argb(255, 16, 24, static_cast<std::uint32_t>(48 + (y - 44) / 4));
      }
      // The overlay panel in the screen's top-left corner, its text lines, the remain bar and
      // the flag.
      if (insideRounded(x, y, 40, 56, 180, 136, 6)) {
        pixel = argb(255, 0, 0, 0);
        if (inside(x, y, 50, 68, 80, 78) || inside(x, y, 50, 92, 150, 98) ||
            inside(x, y, 50, 108, 130, 114)) {
          pixel = argb(255, 235, 235, 235);
        }
        if (inside(x, y, 86, 66, 166, 80)) {
          pixel = argb(255, 0, 255, 80);
        }
        if (inside(x, y, 50, 120, 76, 130)) {
          pixel = argb(255, 255, 48, 48);
        }
      }
      pixels[static_cast<std::size_t>(y) * n + x] = pixel;
    }
  }
  return pixels;
}

}  // namespace

const std::vector<std::uint32_t>& osdArtwork() {
  static const std::vector<std::uint32_t> artwork = drawArtwork();
  return artwork;
}

platform::WindowIcon scaleArtwork(const std::vector<std::uint32_t>& artwork, std::uint32_t size) {
  platform::WindowIcon icon;
  // Testing for zero first keeps the remainder from dividing by zero. Only sizes that divide the
  // artwork evenly pass, so each target pixel covers a whole square block.
  if (size == 0 || kArtworkSize % size != 0 ||
      artwork.size() != static_cast<std::size_t>(kArtworkSize) * kArtworkSize) {
    return icon;
  }
  const std::uint32_t block = kArtworkSize / size;
  icon.width = icon.height = size;
  icon.argb.reserve(static_cast<std::size_t>(size) * size);
  for (std::uint32_t by = 0; by < size; ++by) {
    for (std::uint32_t bx = 0; bx < size; ++bx) {
      std::uint64_t alpha = 0;
      std::uint64_t red = 0;
      std::uint64_t green = 0;
      std::uint64_t blue = 0;
      for (std::uint32_t y = by * block; y < (by + 1) * block; ++y) {
        for (std::uint32_t x = bx * block; x < (bx + 1) * block; ++x) {
          const std::uint32_t p = artwork[static_cast<std::size_t>(y) * kArtworkSize + x];
          const std::uint32_t a = p >> 24;
          alpha += a;
          // Colours are weighted by alpha so that clear pixels, stored as black, do not darken the
          // edges. With two opaque pixels of red 235 and two clear ones, alpha sums to 510 and the
          // result is alpha 128, red 235.
          red += a * ((p >> 16) & 0xFF);
          green += a * ((p >> 8) & 0xFF);
          blue += a * (p & 0xFF);
        }
      }
      const std::uint64_t count = static_cast<std::uint64_t>(block) * block;
      std::uint32_t pixel = 0;
      // A fully clear block stays 0; dividing by its alpha sum would divide by zero.
      if (alpha != 0) {
        pixel = argb(static_cast<std::uint32_t>((alpha + count / 2) / count),
                     static_cast<std::uint32_t>((red + alpha / 2) / alpha),
                     static_cast<std::uint32_t>((green + alpha / 2) / alpha),
                     static_cast<std::uint32_t>((blue + alpha / 2) / alpha));
      }
      icon.argb.push_back(pixel);
    }
  }
  return icon;
}

std::vector<platform::WindowIcon> osdWindowIcons() {
  return {scaleArtwork(osdArtwork(), 32), scaleArtwork(osdArtwork(), 16)};
}

}  // namespace kestova::osd
