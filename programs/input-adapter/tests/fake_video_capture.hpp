#pragma once
// Fakes around the video capture for unit tests: a frame source that delivers pictures when the
// test says so, a borderless permission that answers as scripted, and a pacing clock whose time
// moves only when the code under test waits (so ten seconds pass at once).
//
// The capture owns its backend, so each fake keeps its script and its record in a shared state
// that the test holds too. Beside them: the text and kind of what a call throws.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestova/common/hresult.hpp"
#include "kestova/input_adapter/measurement_recorder.hpp"
#include "kestova/input_adapter/paced_output.hpp"
#include "kestova/input_adapter/video_capture.hpp"
#include "kestova/platform/x11_capture.hpp"

namespace poc::testing {

struct Bgr {
  std::uint8_t blue = 0;
  std::uint8_t green = 0;
  std::uint8_t red = 0;
};

inline constexpr Bgr kWhite{255, 255, 255};
inline constexpr Bgr kBlack{0, 0, 0};
inline constexpr Bgr kRed{0, 0, 255};
inline constexpr Bgr kGreen{0, 255, 0};
inline constexpr Bgr kBlue{255, 0, 0};
inline constexpr Bgr kGrey{120, 120, 120};
inline constexpr Bgr kMagenta{255, 0, 255};

// A picture as the capture source hands it over. `content` is the window's size, `texture` the
// buffer's; rows lie `rowPitch` bytes apart (0: the texture width in bytes plus 256, so code that
// forgets the pitch reads a skewed picture). Rows from `splitRow` on show `lower`. Pixels of the
// buffer outside the content are magenta, and the fourth byte of every pixel is 0x5A, so code
// that reads beyond the content or takes that byte for colour shows.
struct FramePlan {
  std::uint32_t contentWidth = 1920;
  std::uint32_t contentHeight = 1080;
  std::uint32_t textureWidth = 1920;
  std::uint32_t textureHeight = 1080;
  std::uint32_t rowPitch = 0;
  Bgr colour = kGrey;
  std::optional<Bgr> lower = std::nullopt;
  std::uint32_t splitRow = 0;
  std::int64_t timeQpc100ns = 0;
  bool bgra8 = true;
};

inline SourceFrame makeFrame(const FramePlan& plan) {
  const std::uint32_t pitch = plan.rowPitch != 0 ? plan.rowPitch : plan.textureWidth * 4 + 256;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{pitch} * plan.textureHeight,
                                                           std::uint8_t{0xEE});
  for (std::uint32_t y = 0; y < plan.textureHeight; ++y) {
    const Bgr rowColour = plan.lower && y >= plan.splitRow ? *plan.lower : plan.colour;
    std::uint8_t* row = bytes->data() + std::size_t{y} * pitch;
    for (std::uint32_t x = 0; x < plan.textureWidth && (x + 1) * 4 <= pitch; ++x) {
      const bool inside = x < plan.contentWidth && y < plan.contentHeight;
      const Bgr colour = inside ? rowColour : kMagenta;
      row[x * 4 + 0] = colour.blue;
      row[x * 4 + 1] = colour.green;
      row[x * 4 + 2] = colour.red;
      row[x * 4 + 3] = 0x5A;
    }
  }
  SourceFrame frame;
  frame.data = bytes->data();
  frame.rowPitch = pitch;
  frame.contentWidth = plan.contentWidth;
  frame.contentHeight = plan.contentHeight;
  frame.textureWidth = plan.textureWidth;
  frame.textureHeight = plan.textureHeight;
  frame.timeQpc100ns = plan.timeQpc100ns;
  frame.bgra8 = plan.bgra8;
  frame.keepAlive = std::move(bytes);
  return frame;
}

// The text of what `action` throws, with its kind ("HResultError", "invalid_argument",
// "runtime_error"); "no exception" when it returns. Anything else escapes and fails the test.
inline std::string thrownText(const std::function<void()>& action, const char** kind = nullptr) {
  try {
    action();
  } catch (const HResultError& error) {
    if (kind != nullptr) *kind = "HResultError";
    return error.what();
  } catch (const std::invalid_argument& error) {
    if (kind != nullptr) *kind = "invalid_argument";
    return error.what();
  } catch (const std::runtime_error& error) {
    if (kind != nullptr) *kind = "runtime_error";
    return error.what();
  }
  return "no exception";
}

// ---- Frame source ---------------------------------------------------------------------------

struct FakeSourceState {
  std::mutex mutex;
  // Script.
  FrameSourceStart startResult{FrameSourceStart::Status::started, 0, "", 1920, 1080};
  // Delivered from a thread of the source's own while start runs, as a real source may.
  std::vector<FramePlan> deliverDuringStart;
  // Record.
  int starts = 0;
  int stops = 0;
  std::uint64_t window = 0;
  std::function<void(SourceFrame)> onFrame;
  std::function<void(FrameSourceEnd)> onEnded;
  std::thread startThread;

  // Ends delivery by itself, on the calling thread, as the source's thread would.
  void end(FrameSourceEnd reason) {
    std::function<void(FrameSourceEnd)> callback;
    {
      std::lock_guard lock(mutex);
      callback = onEnded;
    }
    if (!callback) {
      throw std::logic_error("the fake source is not started");
    }
    callback(reason);
  }

  // Delivers a frame on the calling thread, as the source's thread would.
  void deliver(const FramePlan& plan) {
    std::function<void(SourceFrame)> callback;
    {
      std::lock_guard lock(mutex);
      callback = onFrame;
    }
    if (!callback) {
      throw std::logic_error("the fake source is not started");
    }
    callback(makeFrame(plan));
  }
};

class FakeFrameSource final : public FrameSource {
 public:
  explicit FakeFrameSource(std::shared_ptr<FakeSourceState> state) : state_(std::move(state)) {}
  ~FakeFrameSource() override { stop(); }

  FrameSourceStart start(std::uint64_t window, std::function<void(SourceFrame)> onFrame,
                         std::function<void(FrameSourceEnd)> onEnded) override {
    std::lock_guard lock(state_->mutex);
    ++state_->starts;
    state_->window = window;
    if (state_->startResult.status != FrameSourceStart::Status::started) {
      return state_->startResult;
    }
    state_->onFrame = onFrame;
    state_->onEnded = std::move(onEnded);
    if (!state_->deliverDuringStart.empty()) {
      state_->startThread = std::thread([onFrame, plans = state_->deliverDuringStart] {
        for (const FramePlan& plan : plans) {
          onFrame(makeFrame(plan));
        }
      });
    }
    return state_->startResult;
  }

  void stop() override {
    std::thread thread;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->onFrame) {
        return;
      }
      ++state_->stops;
      state_->onFrame = nullptr;
      state_->onEnded = nullptr;
      thread = std::move(state_->startThread);
    }
    if (thread.joinable()) {
      thread.join();
    }
  }

 private:
  std::shared_ptr<FakeSourceState> state_;
};

// ---- Borderless permission ------------------------------------------------------------------

struct FakeBorderState {
  bool supported = true;
  int accessStatus = kestova::platform::kCaptureAccessAllowed;
  bool borderStaysRequired = false;
  std::optional<std::string> throwOnRequest;  // the request throws std::runtime_error(text)
  int requests = 0;
  std::vector<bool> borderRequiredSet;
};

class FakeBorderAccess final : public kestova::platform::CaptureBorderAccess {
 public:
  explicit FakeBorderAccess(std::shared_ptr<FakeBorderState> state) : state_(std::move(state)) {}
  bool borderlessSupported() override { return state_->supported; }
  int requestBorderlessAccess() override {
    ++state_->requests;
    if (state_->throwOnRequest) {
      throw std::runtime_error(*state_->throwOnRequest);
    }
    return state_->accessStatus;
  }
  void setBorderRequired(bool required) override {
    state_->borderRequiredSet.push_back(required);
    required_ = required;
  }
  bool borderRequired() override { return state_->borderStaysRequired || required_; }

 private:
  std::shared_ptr<FakeBorderState> state_;
  bool required_ = true;
};

// A capture on fakes, with its record.
struct FakeBackend {
  std::shared_ptr<FakeSourceState> source = std::make_shared<FakeSourceState>();
  std::shared_ptr<FakeBorderState> border = std::make_shared<FakeBorderState>();

  VideoCaptureBackend make() const {
    VideoCaptureBackend backend;
    backend.source = std::make_unique<FakeFrameSource>(source);
    backend.borderAccess = std::make_unique<FakeBorderAccess>(border);
    return backend;
  }
};

// ---- Pacing clock ---------------------------------------------------------------------------

// Time stands still until the code under test waits. A tick wait moves the time to the due time
// plus `lateness` (or does what `onWait` says); a signal wait moves it by the wait's length, at
// most `signalStepMs`, and then runs `onSignalWait` with the lock released.
class FakePacingClock final : public PacingClock {
 public:
  static constexpr std::int64_t kStart = 100'000'000'000;  // 10,000 s in 100 ns units

  std::int64_t now = kStart;
  std::int64_t lateness = 0;  // 100 ns units
  std::optional<std::uint32_t> createFailure;
  // Called for each tick wait; returns what the wait gives. Unset: the due time comes.
  std::function<Wait(std::int64_t due, std::uint32_t* error)> onWait;
  std::int64_t signalStepMs = 1'000'000'000;
  std::function<void()> onSignalWait;

  // Record.
  int timersCreated = 0;
  int timersClosed = 0;
  bool timerOpen = false;
  std::vector<std::int64_t> waitedFor;      // due times of the tick waits
  std::vector<std::int64_t> signalWaitsMs;  // lengths asked of the signal waits

  std::int64_t nowQpc100ns() override { return now; }
  std::int64_t steadyNowNs() override { return now * 100; }

  bool createTimer(std::uint32_t* error) override {
    if (createFailure) {
      *error = *createFailure;
      return false;
    }
    ++timersCreated;
    timerOpen = true;
    return true;
  }

  Wait waitUntil(std::int64_t due, std::int64_t timeoutMs, std::uint32_t* error) override {
    if (!timerOpen) {
      throw std::logic_error("wait without a timer");
    }
    waitedFor.push_back(due);
    if (timeoutMs != 1000) {
      throw std::logic_error("tick waits are bounded by 1000 ms");
    }
    if (onWait) {
      return onWait(due, error);
    }
    fireAt(due);
    return Wait::fired;
  }

  // The default wait: the due time comes, `lateness` late.
  void fireAt(std::int64_t due) { now = std::max(now, due + lateness); }

  void closeTimer() override {
    if (timerOpen) {
      ++timersClosed;
    }
    timerOpen = false;
  }

  void waitForSignal(std::condition_variable&, std::unique_lock<std::mutex>& lock,
                     std::int64_t timeoutMs) override {
    signalWaitsMs.push_back(timeoutMs);
    now += std::min(timeoutMs, signalStepMs) * 10'000;
    if (onSignalWait) {
      lock.unlock();
      onSignalWait();
      lock.lock();
    }
  }
};

// ---- A capture on the fakes ------------------------------------------------------------------

// What the frame sink was given for one tick (the bytes of the last one are kept whole).
struct PublishedFrame {
  std::size_t bytes = 0;
  std::int64_t timeQpc100ns = 0;
  CaptureTexture* texture = nullptr;
};

struct CaptureRig {
  FakeBackend backend;
  MeasurementRecorder recorder;
  FakePacingClock clock;
  VideoCaptureConfig config;
  bool withSink = true;
  // The sink's answer for the n-th call (from 0); unset: always true.
  std::function<bool(std::size_t)> sinkAnswer;
  std::vector<PublishedFrame> published;
  std::vector<std::uint8_t> lastPublished;
  std::unique_ptr<VideoCapture> capture;
  std::atomic<bool> stop{false};

  CaptureRig() { config.window = 0x400001; }

  VideoCapture& make() {
    VideoCaptureConfig made = config;
    if (withSink) {
      made.frameSink = [this](std::vector<std::uint8_t>&& frame, std::int64_t time,
                              CaptureTexture* texture) {
        const std::size_t index = published.size();
        published.push_back({frame.size(), time, texture});
        lastPublished = std::move(frame);
        return sinkAnswer ? sinkAnswer(index) : true;
      };
    }
    capture = std::make_unique<VideoCapture>(std::move(made), &recorder, 10'000'000,
                                             backend.make());
    return *capture;
  }

  VideoCapture& started() {
    make().startCapture();
    return *capture;
  }

  void deliver(const FramePlan& plan) { backend.source->deliver(plan); }
  // A frame of the plan, timed now on the fake clock.
  void deliverNow(FramePlan plan) {
    plan.timeQpc100ns = clock.now;
    deliver(plan);
  }

  void run(std::uint64_t seconds) { runPacedOutput(*capture, seconds, stop, clock); }

  std::vector<OutputFrameRecord> records() const { return recorder.snapshotOutputFrames(); }
  CaptureStatus status() const { return capture->snapshotCaptureStatus(); }
};

}  // namespace poc::testing
