#pragma once
// Where the panel goes and what it draws: pure functions of the shown state and the target
// window, so that the size rules and the text layout are testable without a display.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "kestova/operator_monitor_osd/osd_state.hpp"
#include "kestova/platform/x11_window.hpp"

namespace kestova::osd {

inline constexpr std::string_view kOsdWindowTitle = "TALOVIN2 Vuzovera Zavudoz OSD";
inline constexpr std::string_view kOsdWindowClass = "TALOVIN2_KESTOVA_OPERATOR_MONITOR_OSD";
inline constexpr std::uint32_t kPanelWidth = 520;
inline constexpr std::uint32_t kPanelHeight = 132;
inline constexpr std::uint32_t kPanelMinWidth = 300;
inline constexpr std::uint32_t kPanelMinHeight = 116;
inline constexpr int kPanelInset = 12;
inline constexpr std::uint8_t kPanelOpacity = 190;
inline constexpr std::int64_t kPlacementPeriodNs = 50'000'000;
inline constexpr std::int64_t kBlinkPhaseMs = 500;
inline constexpr const char* kPanelFont = "monospace:bold:pixelsize=18";

struct Placement {
  bool show = false;
  int x = 0;  // root coordinates
  int y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Placement&) const = default;
};

// The panel sits 12 pixels inside the top-left corner of the target's client area, at most
// 520 x 132, and is hidden unless the state is enabled and the target is viewable, not minimised,
// of known geometry and at least 324 x 140 (so the panel is at least 300 x 116).
Placement computePlacement(bool enabled, const platform::TargetWindowState& target);

// The colour the remain text is drawn in; orange for a value outside the four.
platform::Rgb remainRgb(RemainColor color);

// The red of the FTB/DSK line.
inline constexpr platform::Rgb kFlagRgb{255, 48, 48};

// Lays out the panel's text for `state`. `measure` gives a text's advance in pixels in the panel
// font; `ascent` is the font's height above the baseline (Xft draws at the baseline, the lines are
// placed by their top). `blinkOn` is the FTB/DSK line's phase at this paint.
std::vector<platform::TextRun> layoutPanelText(
    const DisplayState& state, bool blinkOn, int ascent,
    const std::function<int(std::string_view)>& measure);

// The FTB/DSK line's phase: on during the even 500 ms periods of the monotonic clock.
bool blinkPhaseOn(std::int64_t monotonicNs);

}  // namespace kestova::osd
