#pragma once
// The paced output loop: one NV12 frame per tick of the frame rate, on the main thread.
//
// The window delivers pictures when it changes, not at a fixed rate. The loop turns that into a
// steady output: tick k is due at start + trunc(k x 10^7 x denominator / numerator) in 100 ns
// units, an absolute schedule, so rounding never adds up and a late tick never shifts the ones
// after it. A tick that is already due runs at once; a late loop catches up back to back and
// skips nothing. Each tick converts whatever the capture holds (repeating the last picture when
// nothing new arrived) and hands it to the frame sink.
//
// Time and waiting come from a `PacingClock`, so the schedule can be tested without waiting.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace poc {

class VideoCapture;

// Every failure is reported as a Win32-equivalent code; the loop turns it into the text of the
// step that failed, so a fake clock shows the same texts as the system's.
class PacingClock {
 public:
  enum class Wait {
    fired,       // the due time has come
    timeout,     // timeoutMs passed first
    armFailed,   // the timer could not be set; code in *error
    waitFailed,  // the wait itself failed; code in *error
  };
  virtual ~PacingClock() = default;
  // Monotonic time in 100 ns units (the capture's timeline).
  virtual std::int64_t nowQpc100ns() = 0;
  // Monotonic time in nanoseconds (deadlines of waits).
  virtual std::int64_t steadyNowNs() = 0;
  // Prepares the tick timer; false, with the code in *error, when it cannot.
  virtual bool createTimer(std::uint32_t* error) = 0;
  // Arms the timer for the absolute time `due` (100 ns units) and waits at most timeoutMs.
  virtual Wait waitUntil(std::int64_t due, std::int64_t timeoutMs, std::uint32_t* error) = 0;
  virtual void closeTimer() = 0;
  // Waits on `signal` at most timeoutMs of this clock's time; `lock` is released meanwhile, as
  // std::condition_variable::wait_for does. It may return early: callers check their condition.
  virtual void waitForSignal(std::condition_variable& signal, std::unique_lock<std::mutex>& lock,
                             std::int64_t timeoutMs) = 0;
};

// The real clock: the monotonic counter and a timer armed with absolute deadlines.
std::unique_ptr<PacingClock> systemPacingClock();

// Runs ticks until durationSeconds have elapsed or `stop` is set (a stop ends the loop after the
// current tick at the latest), or the capture target goes away (the capture's status then has
// `targetClosed` and its error). Throws on failure: the capture's error, "WGC did not deliver a
// frame within 10 seconds", or an HResultError of "CreateWaitableTimer", "SetWaitableTimer" or
// "WaitForSingleObject(video timer)". The timer is closed on every way out.
void runPacedOutput(VideoCapture& capture, std::uint64_t durationSeconds,
                    const std::atomic<bool>& stop, PacingClock& clock);
void runPacedOutput(VideoCapture& capture, std::uint64_t durationSeconds,
                    const std::atomic<bool>& stop);

// The scheduled offset of tick k in 100 ns units, truncated toward zero; saturates at the largest
// 64-bit value (a zero numerator included) instead of overflowing.
std::int64_t tickOffset100ns(std::uint64_t k, std::uint32_t numerator, std::uint32_t denominator);

}  // namespace poc
