/*
 * Computes where the overlay panel goes and what text it shows, without touching a window itself.
 * Placement follows the target window's state and client size, while the text layout follows the
 * display state and the blink phase. The caller passes in the font's ascent and a measuring
 * function, so the layout needs no font of its own.
 */
#include "kestova/operator_monitor_osd/osd_window.hpp"

#include <algorithm>
#include <string>

namespace kestova::osd {

Placement computePlacement(bool enabled, const platform::TargetWindowState& target) {
  Placement placement;
  if (!enabled || !target.exists || !target.viewable || target.minimised ||
      !target.geometryKnown) {
    return placement;
  }
  // Compared in signed arithmetic: a client area narrower than the two insets is simply too
  // small, never a huge unsigned width.
  const std::int64_t width =
      std::min<std::int64_t>(static_cast<std::int64_t>(target.clientWidth) - 2 * kPanelInset,
                             kPanelWidth);
  const std::int64_t height =
      std::min<std::int64_t>(static_cast<std::int64_t>(target.clientHeight) - 2 * kPanelInset,
                             kPanelHeight);
  // Checked after the insets are taken off, so a client area of exactly the minimum plus two
  // insets still gets a panel.
  if (width < kPanelMinWidth || height < kPanelMinHeight) {
    return placement;
  }
  placement.show = true;
  placement.x = target.originX + kPanelInset;
  placement.y = target.originY + kPanelInset;
  placement.width = static_cast<std::uint32_t>(width);
  placement.height = static_cast<std::uint32_t>(height);
  return placement;
}

platform::Rgb remainRgb(RemainColor color) {
  switch (color) {
    case RemainColor::green:
      return {0, 255, 80};
    case RemainColor::red:
      return {255, 64, 64};
    case RemainColor::white:
      return {255, 255, 255};
    case RemainColor::orange:
    default:
      return {255, 166, 0};
  }
}

bool blinkPhaseOn(std::int64_t monotonicNs) {
  // The phase comes from the clock, not from a stored toggle, so late or skipped repaints do not
  // shift the rhythm. With a phase of 500 ms, 1200 ms falls in phase 2 (on) and 1700 ms in phase 3
  // (off).
  return (monotonicNs / 1'000'000 / kBlinkPhaseMs) % 2 == 0;
}

std::vector<platform::TextRun> layoutPanelText(
    const DisplayState& state, bool blinkOn, int ascent,
    const std::function<int(std::string_view)>& measure) {
  constexpr platform::Rgb kWhite{255, 255, 255};
  std::vector<platform::TextRun> runs;
  auto add = [&](std::string text, platform::Rgb colour, int x, int top) {
    platform::TextRun run;
    run.text = std::move(text);
    run.font = kPanelFont;
    run.colour = colour;
    run.x = x;
    // `top` is the upper edge of the line, while a run is placed by its baseline: top 8 with an
    // ascent of 20 gives y = 28.
    run.y = top + ascent;
    runs.push_back(std::move(run));
  };
  // Line 1: the remain text in its colour between white labels, each part right after the last.
  const std::string label = "REMAIN : ";
  int x = 10;
  add(label, kWhite, x, 8);
  // With a label 90 pixels wide and a remain text of 60, the three parts start at x = 10, 100 and
  // 160.
  x += measure(label);
  add(state.remain, remainRgb(state.remainColor), x, 8);
  x += measure(state.remain);
  add("  ( DUR : " + state.duration + " )", kWhite, x, 8);
  add("START MODE : " + state.startMode, kWhite, 10, 39);
  add("ENDMODE : " + state.endMode, kWhite, 10, 70);
  // In the off phase the run is left out altogether, which makes the flags blink while the other
  // lines stay. The gap is added only when both are active, so a lone DSK starts at the left edge.
  if (blinkOn && (state.ftbActive || state.dskActive)) {
    std::string flags;
    if (state.ftbActive) flags = "FTB";
    if (state.ftbActive && state.dskActive) flags += "   ";
    if (state.dskActive) flags += "DSK";
    add(std::move(flags), kFlagRgb, 10, 101);
  }
  return runs;
}

}  // namespace kestova::osd
