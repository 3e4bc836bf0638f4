// The icon sizes made from the artwork.
#include <gtest/gtest.h>

#include "kestova/operator_monitor_osd/osd_icon.hpp"

namespace kestova::osd {
namespace {

TEST(OsdIcon, SizesComeFromTheArtwork) {
  const auto& artwork = osdArtwork();
  ASSERT_EQ(artwork.size(), 256u * 256u);
  const auto icons = osdWindowIcons();
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(icons[0].width, 32u);
  EXPECT_EQ(icons[0].height, 32u);
  EXPECT_EQ(icons[1].width, 16u);
  EXPECT_EQ(icons[1].height, 16u);
  for (const auto& icon : icons) {
    ASSERT_EQ(icon.argb.size(), static_cast<std::size_t>(icon.width) * icon.height);
    // Transparent corner, opaque screen in the middle.
    EXPECT_EQ(icon.argb[0] >> 24, 0u);
    EXPECT_EQ(icon.argb[(icon.height / 2) * icon.width + icon.width / 2] >> 24, 255u);
  }
  // The green remain bar of the artwork (x 86..166, y 66..80) survives at 32 x 32 (8:1).
  const std::uint32_t bar = icons[0].argb[9 * 32 + 14];
  EXPECT_EQ(bar, 0xFF00FF50u);
}

TEST(OsdIcon, AveragingWeighsByAlpha) {
  // Half transparent black, half opaque white: the average keeps white's colour at half alpha.
  std::vector<std::uint32_t> artwork(256 * 256);
  for (std::size_t i = 0; i < artwork.size(); ++i) {
    artwork[i] = (i % 2 == 0) ? 0x00000000u : 0xFFFFFFFFu;
  }
  const auto icon = scaleArtwork(artwork, 16);
  ASSERT_EQ(icon.argb.size(), 256u);
  EXPECT_EQ(icon.argb[0], 0x80FFFFFFu);
  EXPECT_TRUE(scaleArtwork(artwork, 24).argb.empty());  // not a divisor of 256
  EXPECT_TRUE(scaleArtwork({}, 16).argb.empty());
}

}  // namespace
}  // namespace kestova::osd
