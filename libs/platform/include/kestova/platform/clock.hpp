#pragma once
// One system-wide monotonic time base (CLOCK_MONOTONIC), so that timestamps taken by different
// programs on this machine compare; plus UTC (and, for names a person reads, local) wall-clock
// time; and the scheduling that lets a thread keep to that time base (timely threads, below).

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

// Timely threads. A thread that must wake on a deadline and hand work on at once (a media clock,
// the sender that writes what it makes) can ask the OS for two things:
// - a timer slack of 1 ns: a normal thread's sleeps may end up to 50 us late, so that the kernel
//   can batch wake-ups; a clock wants its deadline;
// - real-time scheduling (SCHED_FIFO at `realTimePriority`), so that a busy machine's other work
//   does not delay its wake-up by a whole time slice. Only where the process may have it without
//   further rights: within RLIMIT_RTPRIO (a lower limit is used when it is above 0), or with the
//   right to raise priorities. SCHED_RESET_ON_FORK is set with it, so a child process never
//   inherits it.
// Whatever the OS refuses is left as it was, silently: the thread then runs as before, and the
// call never fails its caller. It applies to the calling thread only.
struct TimelyThread {
  bool preciseTimers = false;  // the timer slack is 1 ns
  bool realTime = false;       // SCHED_FIFO
  int realTimePriority = 0;    // the priority granted when realTime
};
TimelyThread preferTimelyThread(int realTimePriority);

// The calling thread's scheduling as the OS reports it (to check the above).
struct ThreadScheduling {
  bool realTime = false;     // SCHED_FIFO or SCHED_RR
  int priority = 0;          // the real-time priority (0 for normal threads)
  bool resetOnFork = false;  // children start with normal scheduling
  std::int64_t timerSlackNs = 0;
};
ThreadScheduling currentThreadScheduling();

// UTC wall-clock time broken into fields.
struct UtcTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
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
