#pragma once
// Wall-clock text and the high-resolution counter of the capture side.
//
// The counter is the platform's monotonic clock read in 100 ns ticks, so its frequency is
// 10,000,000 and every program on the machine shares the time base. Times whose names end in
// qpc_100ns are counter values converted to 100 ns units with `qpcTo100ns`, which is exact: at
// the counter's own frequency it is the identity, however long the machine has been up.
//
// The reads allocate nothing and may be called from any thread; callers read the frequency once at
// start and pass it on.

#include <cstdint>
#include <string>

#include "kestova/platform/clock.hpp"

namespace poc {

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 characters), milliseconds truncated.
std::string utcTimestamp();

// The same text for given fields (values beyond four digits are written in full, never cut).
std::string formatUtcTimestamp(const kestova::platform::UtcTime& time);

// Counter ticks per second: 10,000,000.
std::int64_t queryPerformanceFrequency();

// The raw counter.
std::int64_t readQpcTicks();

// The current counter value in 100 ns units for a counter running at `frequency`.
std::int64_t readQpc100ns(std::int64_t frequency);

// counter * 10,000,000 / frequency, computed exactly and truncated toward zero. A result beyond
// the 64-bit range saturates; a frequency of 0 or below gives 0 (there is no such counter).
std::int64_t qpcTo100ns(std::int64_t counter, std::int64_t frequency);

}  // namespace poc
