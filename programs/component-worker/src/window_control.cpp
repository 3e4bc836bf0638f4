// Window control: the command's rules over an abstract window system.

#include "kestova/component_worker/window_control.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>

#include "kestova/platform/clock.hpp"

namespace kestova::component_worker {

namespace {

constexpr std::uint64_t kLargestWindowHandle = 0xFFFFFFFFu;  // X window ids are 32-bit
// The largest 32-bit value, so an id that passes the range check survives the cast made for
// findProcessWindow.
constexpr std::uint64_t kLargestProcessId = 4294967295u;
// X11 carries 16-bit geometry: a larger size would be cut, and right - width must stay a
// 16-bit signed position.
constexpr std::uint64_t kLargestSize = 32767;

// The 99 for a non-digit is above every base in use (8, 10 and 16), so the single test "digit >=
// base" in parseUnsignedOption rejects both a stray character and a digit too large for the base,
// such as 9 in octal.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// An absent option arrives here as an empty string and fails as "is required" in
// parseUnsignedOption; 0 or 32768 fails as "is invalid". The range check is also what keeps the
// narrowing cast lossless.
std::uint32_t parseSize(const std::string& value, std::string_view name) {
  const std::uint64_t size = parseUnsignedOption(value, name);
  if (size < 1 || size > kLargestSize) {
    throw std::runtime_error(std::string(name) + " is invalid");
  }
  return static_cast<std::uint32_t>(size);
}

std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  // The lambda takes unsigned char because std::tolower is undefined for a negative char, which a
  // byte above 127 may be.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace

// Index 0 holds "--window-control" and index 1 the action, so options start at 2 and a list
// shorter than four has no room for a name and its value. The first match wins. The result is
// empty both for an absent option and for one given an empty value, so callers can't tell these
// apart.
std::string findOptionValue(const std::vector<std::string>& arguments, std::string_view name) {
  if (arguments.size() < 4) {
    return {};
  }
  for (std::size_t i = 2; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == name) {
      return arguments[i + 1];
    }
  }
  return {};
}

// Reads the C notations: "0x1F" is 31, "017" is 15, and a lone "0" is decimal zero. Signs and
// blanks are invalid. A number too large for 64 bits gives the maximum instead of an error, which
// leaves the range decision to the caller.
std::uint64_t parseUnsignedOption(std::string_view value, std::string_view name) {
  if (value.empty()) {
    throw std::runtime_error(std::string(name) + " is required");
  }
  int base = 10;
  std::string_view digits = value;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() >= 2 && digits[0] == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  // Only a bare "0x" ends up here, since the octal branch keeps at least one digit.
  if (digits.empty()) {
    throw std::runtime_error(std::string(name) + " is invalid");
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t result = 0;
  bool saturated = false;
  for (const char c : digits) {
    const int digit = digitValue(c);
    if (digit >= base) {
      throw std::runtime_error(std::string(name) + " is invalid");
    }
    // After an overflow the loop still runs to the end, so that a bad character later in the text
    // is reported as invalid.
    if (!saturated) {
      // Dividing the limit avoids overflowing in the test itself. In decimal, 1844674407370955161
      // followed by 5 still fits exactly, while a following 6 lowers the quotient to ...160 and
      // saturates.
      if (result > (kMax - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) {
        saturated = true;
        result = kMax;
      } else {
        result = result * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
      }
    }
  }
  return result;
}

bool isOutputWindowImage(std::string_view imagePath) {
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix to the /proc/<pid>/exe target once the program's file is unlinked, so a
  // program replaced while it runs is still recognised.
  if (imagePath.ends_with(kDeleted)) {
    imagePath.remove_suffix(kDeleted.size());
  }
  const std::size_t slash = imagePath.find_last_of('/');
  const std::string_view name =
      slash == std::string_view::npos ? imagePath : imagePath.substr(slash + 1);
  // Only the image name is folded, so kOutputWindowProgram has to be lower case for anything to
  // match. An empty path or one ending in a slash is refused.
  return !name.empty() && lowerAscii(name) == kOutputWindowProgram;
}

// Settles on a window, checks that it exists and who owns it, and only then looks at the action. A
// window that can't be found gives kWindowNotFoundExitCode with nothing written, even when the
// action is unknown; other failures throw. Success writes the handle in decimal.
int runWindowControl(const std::vector<std::string>& arguments, WindowSystem& windows,
                     std::ostream& out) {
  if (arguments.size() < 2) {
    throw std::runtime_error("window control action is required");
  }
  const std::string& action = arguments[1];

  std::uint64_t window = 0;
  const std::string handleText = findOptionValue(arguments, "--hwnd");
  // A given handle wins: --process-id and --wait-ms are then not read at all.
  if (!handleText.empty()) {
    window = parseUnsignedOption(handleText, "--hwnd");
    // 0 and values beyond 32 bits name no X window; they are never cut down to one that exists.
    if (window == 0 || window > kLargestWindowHandle) {
      return kWindowNotFoundExitCode;
    }
  } else {
    const std::uint64_t processId =
        parseUnsignedOption(findOptionValue(arguments, "--process-id"), "--process-id");
    if (processId == 0 || processId > kLargestProcessId) {
      throw std::runtime_error("--process-id is out of range");
    }
    const std::string waitText = findOptionValue(arguments, "--wait-ms");
    const std::uint64_t waitMs = waitText.empty() ? 0 : parseUnsignedOption(waitText, "--wait-ms");
    // The deadline saturates: a huge wait means "as long as it takes", never a past deadline.
    constexpr std::int64_t kNsPerMs = 1'000'000;
    constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
    const std::int64_t start = platform::nowNs();
    const std::int64_t deadline =
        waitMs > static_cast<std::uint64_t>((kLatest - start) / kNsPerMs)
            ? kLatest
            : start + static_cast<std::int64_t>(waitMs) * kNsPerMs;
    for (;;) {
      // The search comes before the deadline test, so a wait of 0 still makes one attempt and a
      // window that appears during the last pause is still found.
      if (const auto found = windows.findProcessWindow(static_cast<std::uint32_t>(processId))) {
        window = *found;
        break;
      }
      if (platform::nowNs() >= deadline) {
        return kWindowNotFoundExitCode;
      }
      windows.pause();
    }
  }

  if (!windows.windowExists(window)) {
    return kWindowNotFoundExitCode;
  }
  // This must stay ahead of the actions: it keeps show, hide and close from touching another
  // program's window.
  if (!isOutputWindowImage(windows.ownerImagePath(window))) {
    throw std::runtime_error("window control target is not " + std::string(kOutputWindowProgram));
  }

  if (action == "find") {
    // Nothing further: the handle is the answer.
  } else if (action == "show") {
    // The title comes first, so a missing width still leaves the new title in place.
    const std::string title = findOptionValue(arguments, "--title");
    if (!title.empty() && !windows.setTitle(window, title)) {
      throw std::runtime_error("SetWindowTextW failed");
    }
    const std::uint32_t width = parseSize(findOptionValue(arguments, "--width"), "--width");
    const std::uint32_t height = parseSize(findOptionValue(arguments, "--height"), "--height");
    const auto area = windows.primaryWorkArea();
    if (!area) {
      throw std::runtime_error("SPI_GETWORKAREA failed");
    }
    // The window sits against the right edge at the top of the work area: with right at 1920 and a
    // width of 400, its left edge is at 1520.
    if (!windows.moveResize(window, area->right - static_cast<int>(width), area->top, width,
                            height)) {
      throw std::runtime_error("MoveWindow failed");
    }
    // Shown last, so a hidden window appears with its new title, place and size.
    windows.show(window);
  } else if (action == "hide") {
    windows.hide(window);
  } else if (action == "close") {
    if (!windows.requestClose(window)) {
      throw std::runtime_error("PostMessageW(WM_CLOSE) failed");
    }
  } else {
    throw std::runtime_error("unknown window control action");
  }
  out << window << '\n';
  out.flush();
  return 0;
}

}  // namespace kestova::component_worker
