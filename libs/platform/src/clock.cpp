#include "kestova/platform/clock.hpp"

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
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void sleepForMs(std::int64_t milliseconds) {
  if (milliseconds <= 0) {
    return;
  }
  sleepUntilNs(nowNs() + milliseconds * 1'000'000);
}

std::int64_t utcNowMs() { return readClock(CLOCK_REALTIME) / 1'000'000; }

namespace {
UtcTime fieldsFromMs(std::int64_t msSinceEpoch, bool local) {
  std::int64_t seconds = msSinceEpoch / 1000;
  std::int64_t ms = msSinceEpoch % 1000;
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
