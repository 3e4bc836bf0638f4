#include "kestova/platform/timer.hpp"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "kestova/platform/errors.hpp"
#include "wait_support.hpp"

namespace kestova::platform {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

bool fail(std::uint32_t* error, std::uint32_t code) {
  if (error != nullptr) {
    *error = code;
  }
  return false;
}

bool succeed(std::uint32_t* error) {
  if (error != nullptr) {
    *error = 0;
  }
  return true;
}

}  // namespace

Timer::~Timer() {
  if (handle_ >= 0) {
    ::close(handle_);
  }
}

Timer::Timer(Timer&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) {
      ::close(handle_);
    }
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

std::optional<Timer> Timer::create(std::uint32_t* error) {
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) {
    fail(error, win32ErrorFromErrno(errno));
    return std::nullopt;
  }
  succeed(error);
  Timer timer;
  timer.handle_ = fd;
  return timer;
}

bool Timer::armAtNs(std::int64_t deadlineNs, std::uint32_t* error) {
  if (handle_ < 0) {
    return fail(error, kErrorInvalidHandle);
  }
  // An all-zero time would disarm the timer; a deadline at or before the clock's start is simply
  // past, so it becomes the earliest time that still fires.
  if (deadlineNs <= 0) {
    deadlineNs = 1;
  }
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(deadlineNs / kNsPerSecond);
  spec.it_value.tv_nsec = static_cast<long>(deadlineNs % kNsPerSecond);
  if (::timerfd_settime(handle_, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
    return fail(error, win32ErrorFromErrno(errno));
  }
  return succeed(error);
}

bool Timer::armAtQpc100ns(std::int64_t deadline100ns, std::uint32_t* error) {
  // Saturates at both ends: a deadline far in the past must stay in the past (it fires at once)
  // and one far ahead must stay ahead, never wrapping to the other end of the clock.
  constexpr std::int64_t kHigh = std::numeric_limits<std::int64_t>::max() / 100;
  constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min() / 100;
  const std::int64_t ns = deadline100ns > kHigh  ? std::numeric_limits<std::int64_t>::max()
                          : deadline100ns < kLow ? std::numeric_limits<std::int64_t>::min()
                                                 : deadline100ns * 100;
  return armAtNs(ns, error);
}

bool Timer::disarm(std::uint32_t* error) {
  if (handle_ < 0) {
    return fail(error, kErrorInvalidHandle);
  }
  const itimerspec none{};
  if (::timerfd_settime(handle_, 0, &none, nullptr) != 0) {
    return fail(error, win32ErrorFromErrno(errno));
  }
  return succeed(error);
}

Timer::WaitResult Timer::wait(std::int64_t timeoutMs) {
  using Status = WaitResult::Status;
  if (handle_ < 0) {
    return {Status::failed, kErrorInvalidHandle};
  }
  const detail::Deadline deadline(timeoutMs);
  for (;;) {
    std::uint64_t expirations = 0;
    if (::read(handle_, &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations)) {
      return {Status::fired, 0};
    }
    if (errno != EAGAIN && errno != EINTR) {
      return {Status::failed, win32ErrorFromErrno(errno)};
    }
    if (deadline.passed()) {
      return {Status::timeout, 0};
    }
    pollfd entry{handle_, POLLIN, 0};
    if (detail::pollUntil(&entry, 1, deadline) < 0) {
      return {Status::failed, win32ErrorFromErrno(errno)};
    }
  }
}

}  // namespace kestova::platform
