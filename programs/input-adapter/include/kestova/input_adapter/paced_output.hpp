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
#include <cstdint>
#include <memory>

namespace poc {

class VideoCapture;

class PacingClock {
 public:
  enum class Wait { fired, timeout, failed };
  virtual ~PacingClock() = default;
  // Monotonic time in 100 ns units (the capture's timeline).
  virtual std::int64_t nowQpc100ns() = 0;
  // Monotonic time in nanoseconds (deadlines of waits).
  virtual std::int64_t steadyNowNs() = 0;
  // Prepares the tick timer; throws HResultError "CreateWaitableTimer" when it cannot.
  virtual void createTimer() = 0;
  // Waits for the absolute time `due` (100 ns units) at most timeoutMs. A failed arm throws
  // HResultError "SetWaitableTimer"; a failed wait gives `failed` with the code in *error.
  virtual Wait waitUntil(std::int64_t due, std::int64_t timeoutMs, std::uint32_t* error) = 0;
  virtual void closeTimer() = 0;
};

// The real clock: the monotonic counter and a timer armed with absolute deadlines.
std::unique_ptr<PacingClock> systemPacingClock();

// Runs ticks until durationSeconds have elapsed or `stop` is set; throws on failure (the
// capture's error, "WGC did not deliver a frame within 10 seconds", the timer's errors).
void runPacedOutput(VideoCapture& capture, std::uint64_t durationSeconds,
                    const std::atomic<bool>& stop, PacingClock& clock);
void runPacedOutput(VideoCapture& capture, std::uint64_t durationSeconds,
                    const std::atomic<bool>& stop);

// The scheduled offset of tick k in 100 ns units, truncated toward zero.
std::int64_t tickOffset100ns(std::uint64_t k, std::uint32_t numerator, std::uint32_t denominator);

}  // namespace poc
