#include "kestova/common/time.hpp"

#include <cstdio>
#include <limits>

namespace poc {

namespace {
constexpr std::int64_t kUnitsPerSecond = 10'000'000;
}  // namespace

std::string formatUtcTimestamp(const kestova::platform::UtcTime& time) {
  // Room for seven fields of the widest int text (11 characters each), the six separators, "Z"
  // and the terminator, so no field is ever cut short.
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", time.year, time.month,
                time.day, time.hour, time.minute, time.second, time.millisecond);
  return buffer;
}

std::string utcTimestamp() { return formatUtcTimestamp(kestova::platform::utcNow()); }

std::int64_t queryPerformanceFrequency() { return kUnitsPerSecond; }

std::int64_t readQpcTicks() { return kestova::platform::nowQpc100ns(); }

std::int64_t readQpc100ns(std::int64_t frequency) {
  return qpcTo100ns(readQpcTicks(), frequency);
}

std::int64_t qpcTo100ns(std::int64_t counter, std::int64_t frequency) {
  if (frequency <= 0) {
    return 0;
  }
  // Whole seconds and the remainder separately: exact where a double product would round (a
  // counter above about 10^11 at 10 MHz would otherwise come out one unit low now and then).
  // Both divisions truncate toward zero, and the remainder carries the counter's sign.
  const __int128 whole = static_cast<__int128>(counter / frequency) * kUnitsPerSecond;
  const __int128 part = static_cast<__int128>(counter % frequency) * kUnitsPerSecond / frequency;
  const __int128 total = whole + part;
  if (total > std::numeric_limits<std::int64_t>::max()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (total < std::numeric_limits<std::int64_t>::min()) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(total);
}

}  // namespace poc
