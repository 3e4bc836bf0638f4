#pragma once
// A one-shot timer on the monotonic clock, armed with absolute deadlines.
//
// Rules every user can rely on:
// - Deadlines are absolute times in the `clock` time base (nowNs, or nowQpc100ns for the capture
//   side), so a loop that arms start + k periods keeps its cadence without drift however late a
//   single wake-up is.
// - A deadline that has already passed fires at once (it never disarms the timer). Arming again
//   replaces the earlier deadline and forgets an expiry that nobody waited for.
// - A successful wait consumes the expiry; the next wait needs a new deadline.
// - A signal that interrupts a wait resumes it with the time that is left; never an early
//   timeout.
// - Failures carry Win32-equivalent codes from `errors`. `Timer` owns one timerfd (close-on-exec)
//   and is move-only; one thread waits on it at a time.

#include <cstdint>
#include <optional>

namespace kestova::platform {

class Timer {
 public:
  struct WaitResult {
    enum class Status { fired, timeout, failed };
    Status status = Status::failed;
    std::uint32_t error = 0;  // Win32-equivalent code (failed)

    bool fired() const { return status == Status::fired; }
  };

  Timer() = default;
  ~Timer();
  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // A new, disarmed timer.
  static std::optional<Timer> create(std::uint32_t* error);

  bool valid() const { return handle_ >= 0; }

  // Arms the timer for an absolute monotonic time in nanoseconds (see clock.hpp: nowNs).
  bool armAtNs(std::int64_t deadlineNs, std::uint32_t* error = nullptr);
  // The same in 100 ns units (nowQpc100ns).
  bool armAtQpc100ns(std::int64_t deadline100ns, std::uint32_t* error = nullptr);
  // Disarms the timer and forgets a pending expiry.
  bool disarm(std::uint32_t* error = nullptr);

  // Waits up to timeoutMs (negative: without limit) for the armed deadline.
  WaitResult wait(std::int64_t timeoutMs);

 private:
  int handle_ = -1;
};

}  // namespace kestova::platform
