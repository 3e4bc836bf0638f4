#pragma once
// The OSD's command line.
//
// Every option is required and takes the argument that follows it; other arguments are ignored,
// options may come in any order, and the first occurrence of an option wins. Failures throw a
// standard exception whose message is the one the program prints before it exits with code 2.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestova::osd {

struct OsdOptions {
  std::string pipeName;         // --pipe-name, "\\.\pipe\..."
  std::uint64_t targetHwnd = 0;  // --target-hwnd, the X window to overlay
  std::string stopEventName;    // --stop-event
  std::string readyEventName;   // --ready-event
  std::string summaryPath;      // --summary-path
};

inline constexpr std::string_view kMissingArgument = "missing required command-line argument";
inline constexpr std::string_view kInvalidNumber = "invalid stoull argument";
inline constexpr std::string_view kNumberOutOfRange = "stoull argument out of range";
inline constexpr std::string_view kInvalidTargetHwnd = "invalid target HWND";
inline constexpr std::string_view kInvalidProcessArgument = "invalid OSD process argument";

// The argument after the first of arguments[1 .. size-2] that equals `name` exactly. Throws
// std::invalid_argument(kMissingArgument) with fewer than three arguments or no match.
std::string_view findOptionValue(std::span<const std::string> arguments, std::string_view name);

// A window handle in C's base-0 notation: decimal, 0x/0X hexadecimal or leading-0 octal. Throws
// std::invalid_argument(kInvalidNumber) when no digit can be read, std::out_of_range
// (kNumberOutOfRange) above 2^64 - 1, and std::invalid_argument(kInvalidTargetHwnd) for a value
// with anything around its digits (a sign, white space, a trailing character) or the value 0.
// A sign never wraps a value round: "-1" is refused, not read as 2^64 - 1.
std::uint64_t parseTargetHwnd(std::string_view text);

// arguments[0] is the program. Looks up --pipe-name, --stop-event, --ready-event,
// --summary-path and --target-hwnd in that order, then checks the handle, then that the pipe
// name starts with "\\.\pipe\" (case-sensitive) and the summary path is not empty
// (std::invalid_argument(kInvalidProcessArgument)). Event names are not examined.
OsdOptions parseOsdOptions(std::span<const std::string> arguments);

}  // namespace kestova::osd
