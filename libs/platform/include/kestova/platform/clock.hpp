#pragma once
// One system-wide monotonic time base (CLOCK_MONOTONIC), so that timestamps taken by different
// programs on this machine compare; plus UTC (and, for names a person reads, local) wall-clock
// time.

#include <cstdint>

namespace kestova::platform {

// Monotonic nanoseconds. Unrelated to wall-clock time.
std::int64_t nowNs();

// The same counter in 100 ns units (the capture side keeps its times in these units).
std::int64_t nowQpc100ns();

// Sleeps until the monotonic clock reaches deadlineNs (absolute); returns at once if it has.
// Signal interruptions are resumed, so the call never ends early.
void sleepUntilNs(std::int64_t deadlineNs);

// Sleeps for the given number of milliseconds (0 or less returns at once).
void sleepForMs(std::int64_t milliseconds);

// UTC wall-clock time broken into fields.
struct UtcTime {
  int year = 0;
  int month = 0;        // 1..12
  int day = 0;          // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;  // 0..999
};

// Milliseconds since the Unix epoch, from CLOCK_REALTIME.
std::int64_t utcNowMs();
UtcTime utcNow();
UtcTime utcFromMs(std::int64_t msSinceEpoch);

// Local wall-clock time (the process's time zone, TZ) in the same fields. Used only for names a
// person reads, such as a default results folder; timestamps in documents stay UTC.
using LocalTime = UtcTime;
LocalTime localNow();
LocalTime localFromMs(std::int64_t msSinceEpoch);

}  // namespace kestova::platform
