#pragma once
// The stand-in's command line: which roles run and how each behaves.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestova::host_stand_in {

struct Colour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const Colour&) const = default;
};

struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Area&) const = default;
};

// Something the window role does to its main window at a time after start.
struct WindowAction {
  enum class Kind { resize, unmap, map, destroy };
  Kind kind = Kind::resize;
  std::int64_t atNs = 0;  // after start
  int width = 0;          // resize only
  int height = 0;
  bool operator==(const WindowAction&) const = default;
};

struct WindowRoleOptions {
  std::string display;  // empty: DISPLAY
  std::string title = "TALOVIN2 Fullscreen";
  int width = 1920;
  int height = 1080;
  int x = 0;
  int y = 0;
  bool hidden = false;
  // Pictures per second as numerator / denominator.
  std::uint32_t rateNumerator = 24;
  std::uint32_t rateDenominator = 1;
  enum class Picture { pattern, solid, still };
  Picture picture = Picture::pattern;
  Colour solid;
  std::optional<Area> flashArea;
  std::vector<std::int64_t> flashAtNs;
  std::int64_t flashDurationNs = 100'000'000;
  std::vector<WindowAction> actions;  // sorted by time
  // When set, the times of the flashes and the actions count from the moment this file exists
  // (looked for at every picture tick) instead of from the start, so that whoever runs the
  // stand-in decides when its schedule begins.
  std::string scheduleFromPath;
  std::optional<std::string> secondTitle;
  bool transientChild = false;
  std::string logPath;
};

struct Options {
  bool help = false;
  bool windowRole = false;
  WindowRoleOptions window;
};

struct ParseResult {
  Options options;
  std::string error;  // empty when the command line is good
};

// Parses the arguments after the program name. Without any role option the window role runs.
ParseResult parseOptions(const std::vector<std::string>& arguments);

std::string usageText();

}  // namespace kestova::host_stand_in
