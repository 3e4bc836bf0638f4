/*
 * Turns the command line into an OsdOptions or throws. All five options are required, and each is
 * looked up by name before any value is checked, so a missing option is reported ahead of a
 * malformed one. The window handle is then parsed as a number, and the pipe name and summary path
 * are checked last.
 */
#include "kestova/operator_monitor_osd/osd_options.hpp"

#include <limits>
#include <stdexcept>

namespace kestova::osd {

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is above every base used here, so a single "less than base" test ends the number at any
  // other character.
  return 99;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// The first match wins, and the last argument is never taken as a name because no value follows
// it. The result points into `arguments`, which must outlive it.
std::string_view findOptionValue(std::span<const std::string> arguments, std::string_view name) {
  if (arguments.size() >= 3) {
    for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
      if (arguments[i] == name) {
        return arguments[i + 1];
      }
    }
  }
  throw std::invalid_argument(std::string(kMissingArgument));
}

std::uint64_t parseTargetHwnd(std::string_view text) {
  // Read as C's strtoull reads (white space, a sign, then the digits of the base) so that the
  // messages for "no digits" and "too large" stay those of the conversion; but anything besides
  // the digits themselves makes the value invalid, so a sign can never wrap it round.
  std::size_t at = 0;
  bool decorated = false;
  while (at < text.size() && isSpace(text[at])) {
    ++at;
    decorated = true;
  }
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    ++at;
    decorated = true;
  }
  unsigned base = 10;
  std::size_t digitsStart = at;
  if (at < text.size() && text[at] == '0') {
    // The prefix counts only with a hex digit after it. "0x1F" is 31, but "0x" is read as octal 0
    // that stops at the 'x' and is refused below as trailing text.
    if (at + 2 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X') &&
        digitValue(text[at + 2]) < 16) {
      base = 16;
      digitsStart = at + 2;
    } else {
      base = 8;
    }
  }
  std::uint64_t value = 0;
  bool overflow = false;
  std::size_t end = digitsStart;
  while (end < text.size() && digitValue(text[end]) < static_cast<int>(base)) {
    const auto digit = static_cast<std::uint64_t>(digitValue(text[end]));
    // Tested before multiplying, since the product itself could wrap. In base 10,
    // 1844674407370955161 may still take a 5 but not a 6. The loop runs on after an overflow so
    // that `end` still lands behind the last digit.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
      overflow = true;
    } else {
      value = value * base + digit;
    }
    ++end;
  }
  if (end == digitsStart) {
    throw std::invalid_argument(std::string(kInvalidNumber));
  }
  if (overflow) {
    throw std::out_of_range(std::string(kNumberOutOfRange));
  }
  // The order of the three checks decides the message: "-" has no digits, while "-5", "12z" and
  // "0" are refused here.
  if (decorated || end != text.size() || value == 0) {
    throw std::invalid_argument(std::string(kInvalidTargetHwnd));
  }
  return value;
}

OsdOptions parseOsdOptions(std::span<const std::string> arguments) {
  OsdOptions options;
  options.pipeName = std::string(findOptionValue(arguments, "--pipe-name"));
  options.stopEventName = std::string(findOptionValue(arguments, "--stop-event"));
  options.readyEventName = std::string(findOptionValue(arguments, "--ready-event"));
  options.summaryPath = std::string(findOptionValue(arguments, "--summary-path"));
  options.targetHwnd = parseTargetHwnd(findOptionValue(arguments, "--target-hwnd"));
  constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
  if (options.pipeName.size() <= 8 || !options.pipeName.starts_with(kPipePrefix) ||
      options.summaryPath.empty()) {
    throw std::invalid_argument(std::string(kInvalidProcessArgument));
  }
  return options;
}

}  // namespace kestova::osd
