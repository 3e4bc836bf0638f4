#include "wait_support.hpp"

#include <cerrno>
#include <limits>

#include "kestova/platform/clock.hpp"

namespace kestova::platform::detail {

namespace {
constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

timespec toTimespec(std::int64_t ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
  ts.tv_nsec = static_cast<long>(ns % kNsPerSecond);
  return ts;
}
}  // namespace

Deadline::Deadline(std::int64_t timeoutMs) {
  if (timeoutMs < 0) {
    return;
  }
  const std::int64_t now = nowNs();
  const std::int64_t room = std::numeric_limits<std::int64_t>::max() - now;
  // A deadline beyond the end of the clock never comes: the same as no limit.
  if (timeoutMs > room / kNsPerMs) {
    return;
  }
  unlimited_ = false;
  atNs_ = now + timeoutMs * kNsPerMs;
}

Deadline Deadline::atNs(std::int64_t deadlineNs) {
  Deadline deadline(-1);
  if (deadlineNs >= 0) {
    deadline.unlimited_ = false;
    deadline.atNs_ = deadlineNs;
  }
  return deadline;
}

bool Deadline::passed() const { return !unlimited_ && nowNs() >= atNs_; }

timespec Deadline::absolute() const { return toTimespec(atNs_); }

timespec Deadline::remaining() const {
  const std::int64_t left = atNs_ - nowNs();
  return toTimespec(left > 0 ? left : 0);
}

int pollUntil(pollfd* fds, std::size_t count, const Deadline& deadline) {
  for (;;) {
    const timespec left = deadline.remaining();
    const int ready = ::ppoll(fds, count, deadline.unlimited() ? nullptr : &left, nullptr);
    if (ready > 0) {
      return ready;
    }
    if (ready == 0) {
      // ppoll may round the time left down; only a deadline that has really passed ends it.
      if (deadline.passed()) {
        return 0;
      }
      continue;
    }
    if (errno != EINTR) {
      return -1;
    }
  }
}

}  // namespace kestova::platform::detail
