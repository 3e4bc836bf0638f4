/*
 * Reads the monotonic and wall clocks, sleeps until a monotonic deadline, adjusts the calling
 * thread's scheduling and splits epoch milliseconds into calendar fields. A deadline for
 * sleepUntilNs has to be built from nowNs, since both use CLOCK_MONOTONIC. utcNowMs reads
 * CLOCK_REALTIME, which jumps when the system time is set, so its values suit display and not
 * measuring intervals.
 */
#include "kestova/platform/clock.hpp"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace kestova::platform {

namespace {
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

std::int64_t readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}
}  // namespace

std::int64_t nowNs() { return readClock(CLOCK_MONOTONIC); }

std::int64_t nowQpc100ns() { return nowNs() / 100; }

void sleepUntilNs(std::int64_t deadlineNs) {
  if (deadlineNs <= 0) {
    return;
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadlineNs / kNsPerSecond);
  ts.tv_nsec = static_cast<long>(deadlineNs % kNsPerSecond);
  // The deadline is absolute, so starting again after a signal doesn't lengthen the sleep.
  // clock_nanosleep returns its error directly instead of setting errno.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void sleepForMs(std::int64_t milliseconds) {
  if (milliseconds <= 0) {
    return;
  }
  sleepUntilNs(nowNs() + milliseconds * 1'000'000);
}

TimelyThread preferTimelyThread(int realTimePriority) {
  TimelyThread result;
  // The slack is in nanoseconds; 1 is the smallest usable value, because 0 would restore the
  // thread's default.
  result.preciseTimers = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
  if (realTimePriority <= 0) {
    return result;
  }
  const pid_t thread = gettid();
  auto tryPriority = [&](int priority) {
    sched_param param{};
    param.sched_priority = priority;
    // SCHED_RESET_ON_FORK keeps threads and processes started from here from inheriting the
    // real-time policy.
    if (sched_setscheduler(thread, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) {
      result.realTime = true;
      result.realTimePriority = priority;
    }
  };
  const int highest = sched_get_priority_max(SCHED_FIFO);
  // The inner max keeps the clamp bounds in order even if the query failed with -1.
  tryPriority(std::clamp(realTimePriority, 1, std::max(highest, 1)));
  if (!result.realTime) {
    // An unprivileged process may use priorities up to its RLIMIT_RTPRIO.
    rlimit limit{};
    // With a request of 50 and a limit of 20, the first try is refused and 20 is tried instead.
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur > 0 && static_cast<int>(limit.rlim_cur) < realTimePriority) {
      tryPriority(static_cast<int>(limit.rlim_cur));
    }
  }
  return result;
}

ThreadScheduling currentThreadScheduling() {
  ThreadScheduling result;
  const int policy = sched_getscheduler(gettid());
  if (policy >= 0) {
    // The kernel reports the reset flag inside the policy value, so it must be masked off before
    // comparing.
    const int base = policy & ~SCHED_RESET_ON_FORK;
    result.realTime = base == SCHED_FIFO || base == SCHED_RR;
    result.resetOnFork = (policy & SCHED_RESET_ON_FORK) != 0;
    sched_param param{};
    if (result.realTime && sched_getparam(gettid(), &param) == 0) {
      result.priority = param.sched_priority;
    }
  }
  const int slack = prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
  result.timerSlackNs = slack < 0 ? 0 : slack;
  return result;
}

std::int64_t utcNowMs() { return readClock(CLOCK_REALTIME) / 1'000'000; }

namespace {
UtcTime fieldsFromMs(std::int64_t msSinceEpoch, bool local) {
  std::int64_t seconds = msSinceEpoch / 1000;
  std::int64_t ms = msSinceEpoch % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms becomes second -1
  // and 999 ms.
  if (ms < 0) {
    ms += 1000;
    seconds -= 1;
  }
  time_t t = static_cast<time_t>(seconds);
  tm parts{};
  if (local) {
    localtime_r(&t, &parts);
  } else {
    gmtime_r(&t, &parts);
  }
  UtcTime out;
  out.year = parts.tm_year + 1900;
  out.month = parts.tm_mon + 1;
  out.day = parts.tm_mday;
  out.hour = parts.tm_hour;
  out.minute = parts.tm_min;
  out.second = parts.tm_sec;
  out.millisecond = static_cast<int>(ms);
  return out;
}
}  // namespace

UtcTime utcFromMs(std::int64_t msSinceEpoch) { return fieldsFromMs(msSinceEpoch, false); }

LocalTime localFromMs(std::int64_t msSinceEpoch) { return fieldsFromMs(msSinceEpoch, true); }

LocalTime localNow() { return localFromMs(utcNowMs()); }

UtcTime utcNow() { return utcFromMs(utcNowMs()); }

}  // namespace kestova::platform
