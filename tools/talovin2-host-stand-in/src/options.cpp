#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace kestova::host_stand_in {

namespace {

// X carries 16-bit window geometry.
constexpr int kMaxSize = 32767;

template <class Integer>
std::optional<Integer> parseInteger(std::string_view text) {
  Integer value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || text.empty()) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos
                                                                   : at - start));
    if (at == std::string_view::npos) {
      return parts;
    }
    start = at + 1;
  }
}

// Seconds as a decimal number ("2", "0.5"), finite and not negative, to nanoseconds.
std::optional<std::int64_t> parseSeconds(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || text.empty() || !std::isfinite(value) ||
      value < 0 || value > 1e6) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(std::llround(value * 1e9));
}

bool parseSize(std::string_view text, int& width, int& height) {
  const auto parts = split(text, 'x');
  if (parts.size() != 2) {
    return false;
  }
  const auto w = parseInteger<int>(parts[0]);
  const auto h = parseInteger<int>(parts[1]);
  if (!w || !h || *w < 1 || *h < 1 || *w > kMaxSize || *h > kMaxSize) {
    return false;
  }
  width = *w;
  height = *h;
  return true;
}

bool parsePoint(std::string_view text, int& x, int& y) {
  const auto parts = split(text, ',');
  if (parts.size() != 2) {
    return false;
  }
  const auto px = parseInteger<int>(parts[0]);
  const auto py = parseInteger<int>(parts[1]);
  if (!px || !py || *px < -kMaxSize || *px > kMaxSize || *py < -kMaxSize || *py > kMaxSize) {
    return false;
  }
  x = *px;
  y = *py;
  return true;
}

}  // namespace

ParseResult parseOptions(const std::vector<std::string>& arguments) {
  ParseResult result;
  Options& options = result.options;
  WindowRoleOptions& window = options.window;
  bool anyRole = false;
  const auto fail = [&](std::string text) {
    result.error = std::move(text);
    return result;
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    if (name == "--window") {
      options.windowRole = anyRole = true;
      continue;
    }
    if (name == "--hidden") {
      window.hidden = true;
      continue;
    }
    if (name == "--still") {
      window.picture = WindowRoleOptions::Picture::still;
      continue;
    }
    if (name == "--transient-child") {
      window.transientChild = true;
      continue;
    }
    // Every other option takes a value.
    if (name.rfind("--", 0) != 0) {
      return fail("unexpected argument: " + name);
    }
    if (i + 1 >= arguments.size()) {
      return fail(name + " needs a value");
    }
    const std::string& value = arguments[++i];
    const auto invalid = [&] { return fail(name + " is invalid: " + value); };
    if (name == "--display") {
      window.display = value;
    } else if (name == "--title") {
      window.title = value;  // bytes as given: a title may be invalid UTF-8 on purpose
    } else if (name == "--size") {
      if (!parseSize(value, window.width, window.height)) {
        return invalid();
      }
    } else if (name == "--position") {
      if (!parsePoint(value, window.x, window.y)) {
        return invalid();
      }
    } else if (name == "--rate") {
      const auto parts = split(value, '/');
      const auto numerator = parseInteger<std::uint32_t>(parts[0]);
      const auto denominator =
          parts.size() == 2 ? parseInteger<std::uint32_t>(parts[1]) : std::optional<std::uint32_t>(1);
      if (parts.size() > 2 || !numerator || !denominator || *numerator == 0 || *denominator == 0 ||
          double(*numerator) / *denominator > 240.0) {
        return invalid();
      }
      window.rateNumerator = *numerator;
      window.rateDenominator = *denominator;
    } else if (name == "--solid") {
      const auto parts = split(value, ',');
      if (parts.size() != 3) {
        return invalid();
      }
      std::uint8_t channels[3] = {};
      for (int c = 0; c < 3; ++c) {
        const auto channel = parseInteger<int>(parts[c]);
        if (!channel || *channel < 0 || *channel > 255) {
          return invalid();
        }
        channels[c] = static_cast<std::uint8_t>(*channel);
      }
      window.picture = WindowRoleOptions::Picture::solid;
      window.solid = {channels[0], channels[1], channels[2]};
    } else if (name == "--flash") {
      const auto parts = split(value, ',');
      Area area;
      if (parts.size() != 4) {
        return invalid();
      }
      int* fields[4] = {&area.x, &area.y, &area.width, &area.height};
      for (int f = 0; f < 4; ++f) {
        const auto number = parseInteger<int>(parts[f]);
        if (!number || *number < 0 || *number > kMaxSize) {
          return invalid();
        }
        *fields[f] = *number;
      }
      if (area.width == 0 || area.height == 0) {
        return invalid();
      }
      window.flashArea = area;
    } else if (name == "--flash-at") {
      for (const auto part : split(value, ',')) {
        const auto at = parseSeconds(part);
        if (!at) {
          return invalid();
        }
        window.flashAtNs.push_back(*at);
      }
      std::sort(window.flashAtNs.begin(), window.flashAtNs.end());
    } else if (name == "--flash-ms") {
      const auto ms = parseInteger<int>(value);
      if (!ms || *ms < 1 || *ms > 60000) {
        return invalid();
      }
      window.flashDurationNs = std::int64_t{*ms} * 1'000'000;
    } else if (name == "--resize-at") {
      const auto parts = split(value, ':');
      WindowAction action;
      action.kind = WindowAction::Kind::resize;
      const auto at = parts.size() == 2 ? parseSeconds(parts[0]) : std::nullopt;
      if (!at || !parseSize(parts[1], action.width, action.height)) {
        return invalid();
      }
      action.atNs = *at;
      window.actions.push_back(action);
    } else if (name == "--unmap-at" || name == "--map-at" || name == "--destroy-at") {
      const auto at = parseSeconds(value);
      if (!at) {
        return invalid();
      }
      WindowAction action;
      action.kind = name == "--unmap-at"  ? WindowAction::Kind::unmap
                    : name == "--map-at" ? WindowAction::Kind::map
                                         : WindowAction::Kind::destroy;
      action.atNs = *at;
      window.actions.push_back(action);
    } else if (name == "--schedule-from") {
      if (value.empty()) {
        return invalid();
      }
      window.scheduleFromPath = value;
    } else if (name == "--second-window") {
      window.secondTitle = value;
    } else if (name == "--log") {
      window.logPath = value;
    } else {
      return fail("unknown option: " + name);
    }
  }
  if (window.flashAtNs.empty() != !window.flashArea.has_value()) {
    return fail("--flash and --flash-at go together");
  }
  std::stable_sort(window.actions.begin(), window.actions.end(),
                   [](const WindowAction& a, const WindowAction& b) { return a.atNs < b.atNs; });
  if (!anyRole) {
    options.windowRole = true;
  }
  return result;
}

std::string usageText() {
  return R"usage(usage: talovin2-host-stand-in [role options] [options]

Stands in for the host application: its Fullscreen output window (and, in later roles, its
renderer audio and add-on control). Ends on SIGINT, SIGTERM, SIGHUP or SIGQUIT, or when its main
window is asked to close.

Roles (several may run at once; without any, the window role runs):
  --window                 the Fullscreen window drawing a test picture

Window role:
  --display NAME           X display (default: DISPLAY)
  --title TEXT             window title, bytes as given (default: "TALOVIN2 Fullscreen");
                           invalid UTF-8 bytes are kept; an empty text gives no title
  --size WxH               client area (default: 1920x1080), e.g. 1904x1041, 1920x1081
  --position X,Y           position on the screen (default: 0,0)
  --hidden                 create the window without mapping it
  --rate N[/D]             pictures per second (default: 24; e.g. 60, 60000/1001)
  --solid R,G,B            a solid colour picture (drawn when something changes)
  --still                  a still picture: the pattern of frame 0, drawn once
                           (default: a moving pattern with the frame number, redrawn every frame)
  --flash X,Y,W,H          a white rectangle shown at the --flash-at times
  --flash-at S1,S2,...     flash times in seconds after start
  --flash-ms MS            how long each flash stays (default: 100)
  --resize-at S:WxH        resize the client area to WxH at S seconds (repeatable)
  --unmap-at S             unmap the window at S seconds
  --map-at S               map the window again at S seconds
  --destroy-at S           destroy the window at S seconds (the program keeps running)
  --schedule-from FILE     the times of --flash-at and the --*-at actions count from the moment
                           FILE exists (looked for at every picture tick), not from the start
  --second-window TITLE    a second top-level window of the same size with this title
  --transient-child        a small window transient for the main one, titled "<title> (child)"
  --log FILE               one line per drawn picture: "frame=N drawn_ns=T" (monotonic clock,
                           ns), with " flash=1" while a flash shows

Output: "window=0x<id> kind=main|second|child" on standard output for each window once it is
mapped (at once for a hidden window).

The moving pattern carries the frame number twice: in digits, and as 32 black/white blocks of
16x16 pixels (bit 31 first, white = 1) at (704, 992) of a 1920x1080 picture, followed by a white
guard block, inside a black band (scaled with other sizes); frame_code.hpp reads it back from
NV12 luma of any size.

Exit codes: 0 after a stop signal or a close request, 1 when the display fails, 2 for a bad
command line.
  --help, -h               this text
)usage";
}

}  // namespace kestova::host_stand_in
