#pragma once
// The capture of the target window and its conversion to the canonical picture.
//
// Frames of the window arrive on the capture source's thread whenever the window changes; the
// newest one is kept (its buffer is handed over, never copied) until the paced output loop
// converts it, on its own cadence, into the one 1920x1080 NV12 texture. One mutex guards the
// hand-over state, the statistics, the converter and every use of the device context that
// belongs to the capture; the loop calls the frame sink only after releasing it, so a frame
// arrival never waits for the network.
//
// The capture source and the borderless-capture permission are the platform's X11 capture in the
// program; tests put fakes in their place (a source that delivers pictures on demand, a
// permission that is refused).

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestova/common/frame_rate.hpp"
#include "kestova/input_adapter/gpu_handles.hpp"
#include "kestova/input_adapter/measurement_recorder.hpp"
#include "kestova/input_adapter/output_files.hpp"
#include "kestova/platform/shared_gpu.hpp"
#include "kestova/platform/x11_capture.hpp"

namespace poc {

inline constexpr std::uint32_t kCanonicalWidth = 1920;
inline constexpr std::uint32_t kCanonicalHeight = 1080;

// One picture of the window as the capture source delivers it. The bytes belong to the source's
// buffer, which `keepAlive` holds: dropping the frame gives the buffer back.
struct SourceFrame {
  const std::uint8_t* data = nullptr;
  std::uint32_t rowPitch = 0;
  std::uint32_t contentWidth = 0;   // the window's size when it was grabbed
  std::uint32_t contentHeight = 0;
  std::uint32_t textureWidth = 0;   // the buffer's size (the capture item's)
  std::uint32_t textureHeight = 0;
  std::int64_t timeQpc100ns = 0;
  bool bgra8 = true;                // false: the window's pixels are not 8-bit BGRA (SDR)
  std::shared_ptr<void> keepAlive;
};

struct FrameSourceStart {
  enum class Status { started, unsupported, windowUnavailable, failed };
  Status status = Status::failed;
  std::uint32_t code = 0;  // Win32-equivalent code of a failure
  std::string detail;
  std::uint32_t itemWidth = 0;  // the window's size at start
  std::uint32_t itemHeight = 0;
};

// Why a source stopped delivering by itself: the capture target is gone for good.
enum class FrameSourceEnd {
  windowDestroyed,  // the window was closed
  connectionLost,   // the display server went away
  grabFailed,       // the window could no longer be read
};

// Where the window's pictures come from.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Starts delivering frames of `window` to `onFrame` on a thread of the source's own; the first
  // may arrive before start returns. When delivery ends by itself (never after `stop`),
  // `onEnded` is called once, on that thread, after the last frame. Callbacks never overlap.
  virtual FrameSourceStart start(std::uint64_t window, std::function<void(SourceFrame)> onFrame,
                                 std::function<void(FrameSourceEnd)> onEnded) = 0;
  // Ends delivery; no callback runs after it returns. Never called from a callback.
  virtual void stop() = 0;
};

struct VideoCaptureBackend {
  std::unique_ptr<FrameSource> source;
  std::unique_ptr<kestova::platform::CaptureBorderAccess> borderAccess;
};

// The X11 window capture of the display named by DISPLAY, with the system's borderless
// permission.
VideoCaptureBackend systemVideoCaptureBackend();

// Called with the NV12 bytes of a tick, the tick's time and the texture they were read from;
// false when the publisher cannot take any more.
using VideoFrameSink =
    std::function<bool(std::vector<std::uint8_t>&& frame, std::int64_t timeQpc100ns,
                       CaptureTexture* texture)>;

struct VideoCaptureConfig {
  std::uint64_t window = 0;
  FrameRate frameRate{24, 1};
  std::filesystem::path samplePath;  // the last converted frame is written here at stop
  bool markerAnalysis = false;
  std::uint32_t markerX = 0;
  std::uint32_t markerY = 0;
  std::uint32_t markerWidth = 16;
  std::uint32_t markerHeight = 16;
  double markerRiseLuma = 180.0;
  double markerRearmLuma = 80.0;
  double markerMinRiseIntervalMs = 500.0;
  VideoFrameSink frameSink;  // only in Input Adapter mode
  // Only in Input Adapter mode: a sample file that cannot be written is reported here too.
  OutputFileFailureReport onOutputFileFailed;
};

struct CaptureBorderStatus {
  bool borderlessSupported = false;
  bool accessRequested = false;
  bool accessAllowed = false;
  bool disabled = false;
  std::string error;
};

struct CaptureStatus {
  std::uint64_t sourceFrames = 0;
  std::uint64_t outputFrames = 0;
  std::uint64_t repeatedFrames = 0;
  std::uint64_t missedDeadlines = 0;
  std::uint64_t sourceSizeChanges = 0;
  std::uint64_t recoveredSourceSizeChanges = 0;
  std::uint32_t itemWidth = 0;
  std::uint32_t itemHeight = 0;
  std::uint32_t conversionWidth = 0;
  std::uint32_t conversionHeight = 0;
  CaptureBorderStatus captureBorder;
  std::string adapter;
  std::string error;
  // The capture target went away (its window was closed, its display lost): `error` says so,
  // and the paced output loop ends the run in order instead of failing it.
  bool targetClosed = false;
};

// The capture's error when its target went away: "capture target window closed (HWND=0x...)",
// followed by what happened when it was not the window's own closing.
std::string captureTargetClosedText(std::uint64_t window, FrameSourceEnd end);

// The text a capture refuses to start with when the borderless permission is missing; `detail`
// says why.
std::string borderlessCaptureFailureText(const std::string& detail);

class PacingClock;

class VideoCapture {
 public:
  // Throws std::invalid_argument "invalid VideoCapture arguments" for a null window, recorder or
  // counter frequency, a missing frame source or border access, a frame rate with a zero term, or
  // a flash spacing that is negative, not a number or beyond the 64-bit 100 ns timeline.
  VideoCapture(VideoCaptureConfig config, MeasurementRecorder* recorder,
               std::int64_t qpcFrequency, VideoCaptureBackend backend = systemVideoCaptureBackend());
  ~VideoCapture();
  VideoCapture(const VideoCapture&) = delete;
  VideoCapture& operator=(const VideoCapture&) = delete;

  // Creates the device, starts the window capture, checks the item size and the borderless
  // permission and prepares the converter. Throws with the capture's texts.
  void startCapture();
  // Stops capturing and writes the NV12 sample, whole or not at all (a temporary file beside it,
  // renamed into place); a failure here becomes the capture's error, unless the capture target
  // went away before, whose text stays.
  void stopCapture();

  CaptureStatus snapshotCaptureStatus() const;
  CaptureDevice* captureDevice() const;
  CaptureContext* captureContext() const;
  // Nothing is produced until the next frame arrives (the audio source reconnected).
  void discardCurrentFrame();
  // Local video memory of the capture's adapter in use, 0 when unknown.
  std::uint64_t queryGpuLocalBytes() const;

  // --- The paced output loop's side ---------------------------------------------------------
  // Waits (on `clock`) until a frame or an error is there, at most 10 s from now. False when
  // the capture target went away first (the status tells). Throws "WGC did not deliver a frame
  // within 10 seconds" or the capture's error.
  bool waitForFirstFrame(PacingClock& clock);
  // Converts the newest frame for tick k and hands it to the frame sink. False when there was
  // nothing to convert, the capture has failed, or the sink refused (then the capture's error
  // says why).
  bool convertAndPublish(PacingClock& clock, std::uint64_t k, std::int64_t scheduledQpc100ns);
  const VideoCaptureConfig& config() const { return config_; }

 private:
  void onFrameArrived(SourceFrame frame);
  void onSourceEnded(FrameSourceEnd end);
  void createVideoProcessor(std::uint32_t width, std::uint32_t height);
  void ensureBorderlessCapture();
  void failCapture(const std::string& text);
  void measureAndDetectMarker(const SourceFrame& frame);
  std::vector<std::uint8_t> readbackNv12();
  void writeNv12Sample();
  void releaseDevice();

  VideoCaptureConfig config_;
  MeasurementRecorder* recorder_;
  std::int64_t qpcFrequency_;
  VideoCaptureBackend backend_;

  mutable std::mutex mutex_;
  std::condition_variable frameArrived_;

  std::shared_ptr<kestova::platform::GpuDevice> device_;
  std::unique_ptr<kestova::platform::GpuTexture> nv12_;
  std::unique_ptr<kestova::platform::GpuTexture> publisherStaging_;
  std::unique_ptr<kestova::platform::VideoProcessor> processor_;
  SourceFrame captureCopy_;  // the newest frame: the converter's input

  bool running_ = false;
  bool sourceStarted_ = false;
  bool hasFrame_ = false;
  std::uint64_t latestSourceSequence_ = 0;
  std::uint64_t lastOutputSourceSequence_ = 0;
  std::int64_t latestSourceTime_ = 0;
  double markerLuma_ = std::numeric_limits<double>::quiet_NaN();

  bool markerHigh_ = false;
  std::int64_t lastRiseTime_ = 0;
  std::int64_t lastLowTime_ = 0;

  std::uint32_t itemWidth_ = 0;
  std::uint32_t itemHeight_ = 0;
  std::uint32_t conversionWidth_ = 0;
  std::uint32_t conversionHeight_ = 0;

  std::uint64_t outputFrames_ = 0;
  std::uint64_t repeatedFrames_ = 0;
  std::uint64_t missedDeadlines_ = 0;
  std::uint64_t sourceSizeChanges_ = 0;
  std::uint64_t recoveredSourceSizeChanges_ = 0;
  CaptureBorderStatus captureBorder_;
  std::string adapter_;
  std::string error_;
  bool targetClosed_ = false;
};

}  // namespace poc
