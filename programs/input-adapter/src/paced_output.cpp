#include "kestova/input_adapter/paced_output.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>

#include "kestova/common/hresult.hpp"
#include "kestova/input_adapter/video_capture.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/timer.hpp"

namespace poc {

namespace {

class SystemPacingClock final : public PacingClock {
 public:
  std::int64_t nowQpc100ns() override { return kestova::platform::nowQpc100ns(); }
  std::int64_t steadyNowNs() override { return kestova::platform::nowNs(); }

  bool createTimer(std::uint32_t* error) override {
    timer_ = kestova::platform::Timer::create(error);
    return timer_.has_value();
  }

  Wait waitUntil(std::int64_t due, std::int64_t timeoutMs, std::uint32_t* error) override {
    // An absolute deadline: a wake-up that comes late never moves the ticks after it.
    if (!timer_->armAtQpc100ns(due, error)) {
      return Wait::armFailed;
    }
    const kestova::platform::Timer::WaitResult result = timer_->wait(timeoutMs);
    switch (result.status) {
      case kestova::platform::Timer::WaitResult::Status::fired:
        return Wait::fired;
      case kestova::platform::Timer::WaitResult::Status::timeout:
        return Wait::timeout;
      default:
        if (error != nullptr) {
          *error = result.error;
        }
        return Wait::waitFailed;
    }
  }

  void closeTimer() override { timer_.reset(); }

  void waitForSignal(std::condition_variable& signal, std::unique_lock<std::mutex>& lock,
                     std::int64_t timeoutMs) override {
    signal.wait_for(lock, std::chrono::milliseconds(timeoutMs));
  }

 private:
  std::optional<kestova::platform::Timer> timer_;
};

// Closes the timer on every way out of the loop.
struct TimerCloser {
  PacingClock& clock;
  ~TimerCloser() { clock.closeTimer(); }
};

}  // namespace

std::unique_ptr<PacingClock> systemPacingClock() { return std::make_unique<SystemPacingClock>(); }

std::int64_t tickOffset100ns(std::uint64_t k, std::uint32_t numerator, std::uint32_t denominator) {
  // In double precision and truncated toward zero, so 24/1 gives 0, 416666, 833333, 1250000 ...
  const double offset = static_cast<double>(k) * 10'000'000.0 *
                        static_cast<double>(denominator) / static_cast<double>(numerator);
  // 2^63 is exact in double; anything at or beyond it (or not a number, 0/0) has no tick time.
  constexpr double kLimit = 9'223'372'036'854'775'808.0;
  if (!(offset < kLimit)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(offset);
}

void runPacedOutput(VideoCapture& capture, std::uint64_t durationSeconds,
                    const std::atomic<bool>& stop, PacingClock& clock) {
  if (!capture.waitForFirstFrame(clock)) {
    return;  // the capture target went away before its first picture
  }

  std::uint32_t createError = 0;
  const bool created = clock.createTimer(&createError);
  TimerCloser closer{clock};
  throwLastError(created, "CreateWaitableTimer", createError);

  const FrameRate rate = capture.config().frameRate;
  constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();
  const std::int64_t start = clock.nowQpc100ns();
  // A duration that does not fit the 100 ns timeline has no end but the stop flag.
  const std::int64_t limit =
      durationSeconds > static_cast<std::uint64_t>(kMaxTime / 10'000'000)
          ? kMaxTime
          : static_cast<std::int64_t>(durationSeconds) * 10'000'000;
  if (stop.load()) {
    return;
  }
  for (std::uint64_t k = 0;; ++k) {
    const std::int64_t offset = tickOffset100ns(k, rate.numerator, rate.denominator);
    if (offset >= limit || (start > 0 && offset > kMaxTime - start)) {
      return;
    }
    const std::int64_t scheduled = start + offset;
    for (;;) {
      if (scheduled <= clock.nowQpc100ns()) {
        break;  // due already: a late loop catches up without waiting
      }
      std::uint32_t error = 0;
      const PacingClock::Wait wait = clock.waitUntil(scheduled, 1000, &error);
      if (wait == PacingClock::Wait::fired) {
        break;
      }
      throwLastError(wait != PacingClock::Wait::armFailed, "SetWaitableTimer", error);
      throwLastError(wait != PacingClock::Wait::waitFailed, "WaitForSingleObject(video timer)",
                     error);
      if (stop.load()) {
        return;
      }
      // A timeout without a stop request: wait for the same tick again, converting nothing.
    }
    if (!capture.convertAndPublish(clock, k, scheduled)) {
      const CaptureStatus status = capture.snapshotCaptureStatus();
      if (status.targetClosed) {
        return;  // nothing more will come: the run ends in order, with the capture's error
      }
      if (!status.error.empty()) {
        throw std::runtime_error(status.error);
      }
      // No frame since the capture was told to discard it: nothing to hand on this tick.
    }
    if (stop.load()) {
      return;
    }
  }
}

void runPacedOutput(VideoCapture& capture, std::uint64_t durationSeconds,
                    const std::atomic<bool>& stop) {
  const std::unique_ptr<PacingClock> clock = systemPacingClock();
  runPacedOutput(capture, durationSeconds, stop, *clock);
}

}  // namespace poc
