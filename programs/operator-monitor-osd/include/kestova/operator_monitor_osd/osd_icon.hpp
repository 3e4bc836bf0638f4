#pragma once
// The OSD's icon: the program's own 256 x 256 artwork, drawn here, and the window icon sizes made
// from it.

#include <cstdint>
#include <vector>

#include "kestova/platform/x11_window.hpp"

namespace kestova::osd {

inline constexpr std::uint32_t kArtworkSize = 256;

// The artwork, 256 x 256 pixels of 0xAARRGGBB, row by row from the top: a dark monitor with a
// translucent panel in its top-left corner holding a green remain bar and a red flag, on a
// transparent background.
const std::vector<std::uint32_t>& osdArtwork();

// `size` x `size` (a divisor of 256) from `artwork` by averaging each block of source pixels,
// alpha-weighted so transparent pixels lend no colour to the edges.
platform::WindowIcon scaleArtwork(const std::vector<std::uint32_t>& artwork, std::uint32_t size);

// The 32 x 32 and 16 x 16 icons, in that order.
std::vector<platform::WindowIcon> osdWindowIcons();

}  // namespace kestova::osd
