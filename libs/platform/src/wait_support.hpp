#pragma once
// Internal to the platform layer: deadlines on the monotonic clock and a descriptor wait that a
// signal cannot cut short. Every module that blocks (`named_event`, `timer`, `process`) uses
// them, so an interrupted wait resumes with the time that is left and never ends early.

#include <poll.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace kestova::platform::detail {

// An absolute point on CLOCK_MONOTONIC, or none (a wait without limit). Saturates instead of
// wrapping for very long timeouts.
class Deadline {
 public:
  // timeoutMs < 0: without limit.
  explicit Deadline(std::int64_t timeoutMs);
  // The deadline at deadlineNs on nowNs()'s clock (< 0: without limit), for callers that keep
  // one absolute deadline across several waits.
  static Deadline atNs(std::int64_t deadlineNs);

  bool unlimited() const { return unlimited_; }
  bool passed() const;
  // The deadline itself, for the calls that take an absolute monotonic time (futex waits).
  timespec absolute() const;
  // The time left (0 once passed), for the calls that take a relative time.
  timespec remaining() const;

 private:
  bool unlimited_ = true;
  std::int64_t atNs_ = 0;
};

// Waits until one of the descriptors is ready or the deadline passes. A signal resumes the wait
// with the time that is left. Returns the number of ready descriptors, 0 when the deadline
// passed, -1 on failure (errno set).
int pollUntil(pollfd* fds, std::size_t count, const Deadline& deadline);

}  // namespace kestova::platform::detail
