#include "kestova/input_adapter/video_capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "kestova/common/hresult.hpp"
#include "kestova/common/time.hpp"
#include "kestova/input_adapter/paced_output.hpp"
#include "kestova/platform/file_io.hpp"
#include "kestova/platform/shared_gpu.hpp"
#include "kestova/platform/x11_capture.hpp"

namespace poc {

namespace gpu = kestova::platform;

namespace {

constexpr std::size_t kNv12FrameBytes =
    std::size_t{kCanonicalWidth} * kCanonicalHeight * 3 / 2;  // 3,110,400

std::string sizeText(std::uint64_t width, std::uint64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

HResult asHResult(std::uint32_t code) { return static_cast<HResult>(code); }

// For a creation that gave nothing: its code, or E_FAIL when it left a success code behind, so a
// missing object can never pass as created.
void throwIfMissing(const void* object, std::uint32_t code, std::string_view operation) {
  if (object == nullptr) {
    const HResult hr = asHResult(code);
    throwIfFailed(hr < 0 ? hr : kEFail, operation);
  }
}

// The least spacing of two flashes in 100 ns units, when the configured milliseconds give one.
bool validFlashSpacing(double milliseconds) {
  // Beyond this the spacing no longer fits the 64-bit timeline.
  constexpr double kMaxMs = 9.2e14;
  return milliseconds >= 0.0 && milliseconds <= kMaxMs;  // false for NaN too
}

// The platform's X11 capture as the capture's frame source.
class X11FrameSource final : public FrameSource {
 public:
  FrameSourceStart start(std::uint64_t window, std::function<void(SourceFrame)> onFrame,
                         std::function<void(FrameSourceEnd)> onEnded) override {
    gpu::WindowCaptureOptions options;
    options.window = window;
    options.onEnded = [onEnded = std::move(onEnded)](gpu::CaptureEndReason reason) {
      switch (reason) {
        case gpu::CaptureEndReason::windowDestroyed:
          onEnded(FrameSourceEnd::windowDestroyed);
          break;
        case gpu::CaptureEndReason::connectionLost:
          onEnded(FrameSourceEnd::connectionLost);
          break;
        case gpu::CaptureEndReason::none:
        case gpu::CaptureEndReason::stopped:
          break;
        default:
          // A grab the server refused, or a frame the capture could not take: no more frames
          // will come either way.
          onEnded(FrameSourceEnd::grabFailed);
          break;
      }
    };
    options.onFrame = [onFrame = std::move(onFrame)](gpu::CaptureFrame frame) {
      auto lease = std::make_shared<gpu::CaptureFrame>(std::move(frame));
      SourceFrame source;
      source.data = lease->data();
      source.rowPitch = lease->rowPitch();
      source.contentWidth = lease->contentWidth();
      source.contentHeight = lease->contentHeight();
      source.textureWidth = lease->textureWidth();
      source.textureHeight = lease->textureHeight();
      source.timeQpc100ns = lease->timeQpc100ns();
      source.bgra8 = lease->pixelFormat() == gpu::CapturePixelFormat::bgra8;
      source.keepAlive = std::move(lease);
      onFrame(std::move(source));
    };
    const gpu::CaptureStartResult result = capture_.start(std::move(options));
    FrameSourceStart start;
    start.code = result.code;
    start.detail = result.detail;
    switch (result.status) {
      case gpu::CaptureStartStatus::started:
        start.status = FrameSourceStart::Status::started;
        start.itemWidth = capture_.itemWidth();
        start.itemHeight = capture_.itemHeight();
        break;
      case gpu::CaptureStartStatus::unsupported:
        start.status = FrameSourceStart::Status::unsupported;
        break;
      case gpu::CaptureStartStatus::windowNotFound:
      case gpu::CaptureStartStatus::windowNotCapturable:
        start.status = FrameSourceStart::Status::windowUnavailable;
        break;
      default:
        start.status = FrameSourceStart::Status::failed;
        break;
    }
    return start;
  }

  void stop() override { capture_.stop(); }

 private:
  gpu::WindowCapture capture_;
};

}  // namespace

VideoCaptureBackend systemVideoCaptureBackend() {
  VideoCaptureBackend backend;
  backend.source = std::make_unique<X11FrameSource>();
  backend.borderAccess = std::make_unique<gpu::SystemCaptureBorderAccess>();
  return backend;
}

std::string captureTargetClosedText(std::uint64_t window, FrameSourceEnd end) {
  char id[24];
  std::snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(window));
  std::string text = std::string("capture target window closed (HWND=0x") + id + ")";
  switch (end) {
    case FrameSourceEnd::windowDestroyed:
      break;
    case FrameSourceEnd::connectionLost:
      text += ": the connection to the X server was lost";
      break;
    case FrameSourceEnd::grabFailed:
      text += ": the window could no longer be captured";
      break;
  }
  return text;
}

std::string borderlessCaptureFailureText(const std::string& detail) {
  return "TALOVIN2 Vuzovera Zavudoz capture was not started because Windows did not allow the "
         "screenshot border to be disabled. Enable \"Let apps turn off the screenshot border\" in "
         "Windows Settings > Privacy & security > Screenshot borders, then start the monitor "
         "again. Detail: " +
         detail;
}

VideoCapture::VideoCapture(VideoCaptureConfig config, MeasurementRecorder* recorder,
                           std::int64_t qpcFrequency, VideoCaptureBackend backend)
    : config_(std::move(config)),
      recorder_(recorder),
      qpcFrequency_(qpcFrequency),
      backend_(std::move(backend)) {
  // A rate with a zero term has no frame period, and a spacing that is not a number has no
  // 100 ns value: both would make every later computation meaningless.
  if (config_.window == 0 || recorder_ == nullptr || qpcFrequency_ <= 0 || !backend_.source ||
      !backend_.borderAccess || config_.frameRate.numerator == 0 ||
      config_.frameRate.denominator == 0 || !validFlashSpacing(config_.markerMinRiseIntervalMs)) {
    throw std::invalid_argument("invalid VideoCapture arguments");
  }
}

VideoCapture::~VideoCapture() {
  try {
    stopCapture();
  } catch (...) {
  }
  // The source's thread is joined before anything it could reach goes away.
  backend_.source.reset();
  std::lock_guard lock(mutex_);
  releaseDevice();
}

void VideoCapture::releaseDevice() {
  captureCopy_ = SourceFrame{};
  processor_.reset();
  publisherStaging_.reset();
  nv12_.reset();
  device_.reset();
}

void VideoCapture::startCapture() {
  std::unique_lock lock(mutex_);
  if (running_) {
    throw std::runtime_error("video capture already running");
  }
  try {
    if (!device_) {
      std::uint32_t result = 0;
      device_ = gpu::GpuDevice::create(&result);
      throwIfMissing(device_.get(), result, "D3D11CreateDevice(hardware)");
      adapter_ = device_->adapterDescription();
    }

    // The frames the source delivers during the rest of the start wait on the mutex and are
    // taken once the capture runs, so the first picture of a still window is never lost.
    const FrameSourceStart start = backend_.source->start(
        config_.window, [this](SourceFrame frame) { onFrameArrived(std::move(frame)); },
        [this](FrameSourceEnd end) { onSourceEnded(end); });
    switch (start.status) {
      case FrameSourceStart::Status::started:
        sourceStarted_ = true;
        break;
      case FrameSourceStart::Status::unsupported:
        throw std::runtime_error("Windows Graphics Capture is not supported on this system");
      default:
        throw HResultError(hresultFromWin32(start.code != 0 ? start.code : 31),
                           "IGraphicsCaptureItemInterop::CreateForWindow");
    }
    if (start.itemWidth != kCanonicalWidth || start.itemHeight != kCanonicalHeight) {
      throw std::runtime_error("WGC capture item must be 1920x1080; got " +
                               sizeText(start.itemWidth, start.itemHeight));
    }
    itemWidth_ = start.itemWidth;
    itemHeight_ = start.itemHeight;
    ensureBorderlessCapture();
    createVideoProcessor(kCanonicalWidth, kCanonicalHeight);

    if (config_.markerAnalysis) {
      // In 64 bits: a huge x plus a width must not wrap round to something that fits.
      if (config_.markerWidth == 0 || config_.markerHeight == 0 ||
          std::uint64_t{config_.markerX} + config_.markerWidth > kCanonicalWidth ||
          std::uint64_t{config_.markerY} + config_.markerHeight > kCanonicalHeight) {
        throw std::invalid_argument("marker rectangle is outside 1920x1080");
      }
    }
    running_ = true;
  } catch (...) {
    // Stopping the source joins its thread, which may be waiting for this mutex.
    const bool stopSource = sourceStarted_;
    sourceStarted_ = false;
    lock.unlock();
    if (stopSource) {
      backend_.source->stop();
    }
    throw;
  }
}

void VideoCapture::ensureBorderlessCapture() {
  gpu::CaptureBorderAccess& access = *backend_.borderAccess;
  // Failure is its own flag: an exception with an empty text must not pass as permission.
  bool failed = true;
  std::string detail;
  try {
    captureBorder_.borderlessSupported = access.borderlessSupported();
    if (!captureBorder_.borderlessSupported) {
      detail = "borderless Windows Graphics Capture is not supported";
    } else {
      captureBorder_.accessRequested = true;
      const int status = access.requestBorderlessAccess();
      captureBorder_.accessAllowed = status == gpu::kCaptureAccessAllowed;
      if (!captureBorder_.accessAllowed) {
        detail = "borderless Windows Graphics Capture access was not allowed (status=" +
                 std::to_string(status) + ")";
      } else {
        access.setBorderRequired(false);
        captureBorder_.disabled = !access.borderRequired();
        if (!captureBorder_.disabled) {
          detail = "Windows kept the capture border enabled";
        } else {
          failed = false;
        }
      }
    }
  } catch (const std::exception& error) {
    detail = error.what();
  }
  if (failed) {
    captureBorder_.error = detail;
    throw std::runtime_error(borderlessCaptureFailureText(detail));
  }
}

void VideoCapture::createVideoProcessor(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) {
    throw std::runtime_error("WGC source size must be positive");
  }
  processor_.reset();
  if (!device_->videoProcessorFormatSupport(gpu::PixelFormat::bgra8).input ||
      !device_->videoProcessorFormatSupport(gpu::PixelFormat::nv12).output) {
    throw std::runtime_error("GPU video processor does not support BGRA8 to NV12");
  }
  std::uint32_t result = 0;
  if (!nv12_) {
    gpu::TextureDesc desc;
    desc.width = kCanonicalWidth;
    desc.height = kCanonicalHeight;
    desc.format = gpu::PixelFormat::nv12;
    desc.bindFlags = gpu::kBindRenderTarget | gpu::kBindShaderResource;
    nv12_ = device_->createTexture(desc, &result);
    throwIfMissing(nv12_.get(), result, "CreateTexture2D(NV12)");
    if (config_.frameSink) {
      gpu::TextureDesc staging = desc;
      staging.usage = gpu::TextureUsage::staging;
      staging.bindFlags = 0;
      staging.cpuAccessFlags = gpu::kCpuAccessRead;
      publisherStaging_ = device_->createTexture(staging, &result);
      throwIfMissing(publisherStaging_.get(), result, "CreateTexture2D(NV12 publisher staging)");
    }
  }
  gpu::VideoProcessorDesc desc;
  desc.inputWidth = width;
  desc.inputHeight = height;
  desc.outputWidth = kCanonicalWidth;
  desc.outputHeight = kCanonicalHeight;
  processor_ = device_->createVideoProcessor(desc, &result);
  throwIfMissing(processor_.get(), result, "CreateVideoProcessor");
  conversionWidth_ = width;
  conversionHeight_ = height;
}

void VideoCapture::failCapture(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    if (error_.empty()) {
      error_ = text;
    }
  }
  frameArrived_.notify_all();
}

void VideoCapture::onFrameArrived(SourceFrame frame) {
  try {
    if (!frame.bgra8) {
      failCapture("WGC delivered a non-SDR BGRA8 frame; HDR is out of scope");
      return;
    }
    if (frame.contentWidth < 1 || frame.contentHeight < 1 ||
        frame.contentWidth > frame.textureWidth || frame.contentHeight > frame.textureHeight) {
      failCapture("WGC delivered an invalid content size " +
                  sizeText(frame.contentWidth, frame.contentHeight) + " in texture " +
                  sizeText(frame.textureWidth, frame.textureHeight));
      return;
    }
    const std::int64_t sourceTime = frame.timeQpc100ns;
    {
      std::lock_guard lock(mutex_);
      if (!running_) {
        return;
      }
      if (frame.contentWidth != conversionWidth_ || frame.contentHeight != conversionHeight_) {
        ++sourceSizeChanges_;
        createVideoProcessor(frame.contentWidth, frame.contentHeight);
        ++recoveredSourceSizeChanges_;
      }
      if (config_.markerAnalysis) {
        measureAndDetectMarker(frame);
      }
      // The frame's buffer becomes the converter's input; the one before goes back to the source.
      captureCopy_ = std::move(frame);
      latestSourceTime_ = sourceTime;
      ++latestSourceSequence_;
      recorder_->recordSourceFrame({latestSourceSequence_, sourceTime});
      hasFrame_ = true;
    }
    frameArrived_.notify_all();
  } catch (const std::exception& error) {
    failCapture(error.what());
  }
}

void VideoCapture::onSourceEnded(FrameSourceEnd end) {
  {
    std::lock_guard lock(mutex_);
    // After a stop, or after a failure that already ends the run with its own text, this adds
    // nothing.
    if (!running_ || !error_.empty()) {
      return;
    }
    // Nothing will come from this window again: the run ends in order and says why, so that
    // whoever supervises it starts it again on the window that takes its place.
    targetClosed_ = true;
    error_ = captureTargetClosedText(config_.window, end);
  }
  frameArrived_.notify_all();
}

void VideoCapture::measureAndDetectMarker(const SourceFrame& frame) {
  // Mean Rec.709 luma of the marker rectangle. Pixels beyond the grabbed content (a window that
  // shrank) hold no picture and count as black.
  const std::uint32_t readableWidth = std::min(frame.contentWidth, frame.textureWidth);
  const std::uint32_t readableHeight = std::min(frame.contentHeight, frame.textureHeight);
  double sum = 0.0;
  for (std::uint32_t y = config_.markerY; y < config_.markerY + config_.markerHeight; ++y) {
    if (y >= readableHeight) {
      break;
    }
    const std::uint8_t* row = frame.data + std::size_t{y} * frame.rowPitch;
    for (std::uint32_t x = config_.markerX; x < config_.markerX + config_.markerWidth; ++x) {
      if (x >= readableWidth) {
        break;
      }
      const std::uint8_t* pixel = row + std::size_t{x} * 4;
      sum += 0.2126 * pixel[2] + 0.7152 * pixel[1] + 0.0722 * pixel[0];
    }
  }
  markerLuma_ = sum / (static_cast<double>(config_.markerWidth) * config_.markerHeight);

  const std::int64_t sourceTime = frame.timeQpc100ns;
  const auto minimumSpacing = static_cast<std::int64_t>(config_.markerMinRiseIntervalMs * 10000.0);
  const bool isLow = markerLuma_ <= config_.markerRearmLuma;
  if (!markerHigh_) {
    if (markerLuma_ >= config_.markerRiseLuma) {
      std::int64_t candidate = sourceTime;
      if (lastLowTime_ > 0 && sourceTime - lastLowTime_ <= 2'500'000) {
        // The flash began after the last dark frame: one frame period after it at the latest.
        const std::int64_t framePeriod =
            std::llround(10'000'000.0 / frameRateToDouble(config_.frameRate));
        candidate = std::min(sourceTime, lastLowTime_ + framePeriod);
      }
      if (candidate - lastRiseTime_ >= minimumSpacing) {
        markerHigh_ = true;
        lastRiseTime_ = candidate;
        recorder_->recordMarker({candidate, "video_rise"});
      }
    }
    if (isLow) {
      lastLowTime_ = sourceTime;
    }
  } else if (isLow) {
    markerHigh_ = false;
    lastLowTime_ = sourceTime;
  }
}

void VideoCapture::stopCapture() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) {
      return;
    }
    running_ = false;
  }
  try {
    if (sourceStarted_) {
      backend_.source->stop();
      sourceStarted_ = false;
    }
    std::lock_guard lock(mutex_);
    device_->immediateContext().flush();
    writeNv12Sample();
    captureCopy_ = SourceFrame{};
  } catch (const std::exception& error) {
    std::lock_guard lock(mutex_);
    // Why the capture ended matters more than a sample that could not be written after it.
    if (!targetClosed_) {
      error_ = error.what();
    }
  }
}

CaptureStatus VideoCapture::snapshotCaptureStatus() const {
  std::lock_guard lock(mutex_);
  CaptureStatus status;
  status.sourceFrames = latestSourceSequence_;
  status.outputFrames = outputFrames_;
  status.repeatedFrames = repeatedFrames_;
  status.missedDeadlines = missedDeadlines_;
  status.sourceSizeChanges = sourceSizeChanges_;
  status.recoveredSourceSizeChanges = recoveredSourceSizeChanges_;
  status.itemWidth = itemWidth_;
  status.itemHeight = itemHeight_;
  status.conversionWidth = conversionWidth_;
  status.conversionHeight = conversionHeight_;
  status.captureBorder = captureBorder_;
  status.adapter = adapter_;
  status.error = error_;
  status.targetClosed = targetClosed_;
  return status;
}

CaptureDevice* VideoCapture::captureDevice() const {
  std::lock_guard lock(mutex_);
  return device_.get();
}

CaptureContext* VideoCapture::captureContext() const {
  std::lock_guard lock(mutex_);
  return device_ ? &device_->immediateContext() : nullptr;
}

void VideoCapture::discardCurrentFrame() {
  std::lock_guard lock(mutex_);
  lastOutputSourceSequence_ = latestSourceSequence_;
  hasFrame_ = false;
}

std::uint64_t VideoCapture::queryGpuLocalBytes() const {
  std::lock_guard lock(mutex_);
  return device_ ? device_->queryLocalMemoryBytes() : 0;
}

bool VideoCapture::waitForFirstFrame(PacingClock& clock) {
  std::unique_lock lock(mutex_);
  constexpr std::int64_t kFirstFrameWaitNs = 10'000'000'000;
  const std::int64_t start = clock.steadyNowNs();
  const bool unbounded = start > std::numeric_limits<std::int64_t>::max() - kFirstFrameWaitNs;
  const std::int64_t deadline = unbounded ? 0 : start + kFirstFrameWaitNs;
  while (!hasFrame_ && error_.empty()) {
    std::int64_t waitMs = 86'400'000;
    if (!unbounded) {
      const std::int64_t now = clock.steadyNowNs();
      if (deadline <= now) {
        break;
      }
      waitMs = std::min<std::int64_t>((deadline - now + 999'999) / 1'000'000, 86'400'000);
    }
    clock.waitForSignal(frameArrived_, lock, waitMs);
  }
  if (!hasFrame_ && error_.empty()) {
    throw std::runtime_error("WGC did not deliver a frame within 10 seconds");
  }
  if (targetClosed_) {
    return false;
  }
  if (!error_.empty()) {
    throw std::runtime_error(error_);
  }
  return true;
}

bool VideoCapture::convertAndPublish(PacingClock& clock, std::uint64_t k,
                                     std::int64_t scheduledQpc100ns) {
  VideoFrameSink sink;
  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard lock(mutex_);
    // A failed capture hands on nothing more: the loop ends the run with its error at this tick
    // instead of repeating the last good picture as if all were well.
    if (!running_ || !hasFrame_ || !error_.empty()) {
      return false;
    }
    const std::int64_t t0 = readQpcTicks();
    gpu::BgraImageView input;
    input.data = captureCopy_.data;
    input.width = captureCopy_.contentWidth;
    input.height = captureCopy_.contentHeight;
    input.rowPitch = captureCopy_.rowPitch;
    const std::uint32_t result =
        processor_->blt(device_->immediateContext(), input, *nv12_);
    throwIfFailed(asHResult(result), "ID3D11VideoContext::VideoProcessorBlt");
    const std::int64_t t1 = readQpcTicks();
    const double submitMs = static_cast<double>(t1 - t0) * 1000.0 /
                            static_cast<double>(qpcFrequency_);

    const bool repeated = latestSourceSequence_ == lastOutputSourceSequence_;
    const double lateMs =
        static_cast<double>(clock.nowQpc100ns() - scheduledQpc100ns) / 10000.0;
    recorder_->recordOutputFrame({k, latestSourceSequence_, scheduledQpc100ns, latestSourceTime_,
                                  lateMs, submitMs, markerLuma_, repeated});
    ++outputFrames_;
    if (repeated) {
      ++repeatedFrames_;
    }
    // More than half a frame period late counts as a missed deadline.
    if (lateMs > 500.0 / frameRateToDouble(config_.frameRate)) {
      ++missedDeadlines_;
    }
    lastOutputSourceSequence_ = latestSourceSequence_;
    if (config_.frameSink) {
      sink = config_.frameSink;
      bytes = readbackNv12();
    }
  }
  if (!sink) {
    return true;
  }
  if (!sink(std::move(bytes), scheduledQpc100ns, nv12_.get())) {
    failCapture("KESTOVA video publish failed");
    return false;
  }
  return true;
}

std::vector<std::uint8_t> VideoCapture::readbackNv12() {
  if (!nv12_ || !publisherStaging_) {
    throw std::runtime_error("NV12 publisher staging is not initialized");
  }
  gpu::GpuContext& context = device_->immediateContext();
  gpu::GpuContext::Guard guard(context);
  throwIfFailed(asHResult(context.copyResource(*publisherStaging_, *nv12_)),
                "CopyResource(NV12 publisher staging)");
  gpu::MappedTexture mapped;
  throwIfFailed(asHResult(context.map(*publisherStaging_, 0, gpu::MapMode::read, mapped)),
                "Map(NV12 publisher staging)");
  // Luma rows, then the interleaved chroma rows, each stored at the texture's pitch. Appended
  // row by row, so the 3 MB are written once, not zero-filled first.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kNv12FrameBytes);
  for (std::uint32_t row = 0; row < kCanonicalHeight * 3 / 2; ++row) {
    const std::uint8_t* source = mapped.data + std::size_t{row} * mapped.rowPitch;
    bytes.insert(bytes.end(), source, source + kCanonicalWidth);
  }
  context.unmap(*publisherStaging_, 0);
  return bytes;
}

void VideoCapture::writeNv12Sample() {
  if (!nv12_ || config_.samplePath.empty()) {
    return;
  }
  gpu::GpuContext& context = device_->immediateContext();
  gpu::GpuContext::Guard guard(context);
  gpu::TextureDesc desc = nv12_->desc();
  desc.usage = gpu::TextureUsage::staging;
  desc.bindFlags = 0;
  desc.cpuAccessFlags = gpu::kCpuAccessRead;
  desc.miscFlags = 0;
  std::uint32_t result = 0;
  const std::unique_ptr<gpu::GpuTexture> staging = device_->createTexture(desc, &result);
  throwIfMissing(staging.get(), result, "CreateTexture2D(NV12 staging)");
  throwIfFailed(asHResult(context.copyResource(*staging, *nv12_)), "CopyResource(NV12 staging)");
  gpu::MappedTexture mapped;
  throwIfFailed(asHResult(context.map(*staging, 0, gpu::MapMode::read, mapped)),
                "Map(NV12 staging)");
  std::string bytes;
  bytes.reserve(kNv12FrameBytes);
  for (std::uint32_t row = 0; row < kCanonicalHeight * 3 / 2; ++row) {
    bytes.append(reinterpret_cast<const char*>(mapped.data + std::size_t{row} * mapped.rowPitch),
                 kCanonicalWidth);
  }
  context.unmap(*staging, 0);
  // Whole or not at all: the sample goes to a temporary file beside it and takes its name only
  // once it is complete, so a full disk never leaves a truncated picture behind.
  const gpu::FileReplace written =
      gpu::replaceFileWhole(config_.samplePath, gpu::temporaryPathFor(config_.samplePath), bytes);
  if (!written.written) {
    const char* text = written.stage == gpu::ReplaceStage::CreateTemporary
                           ? "cannot create NV12 sample"
                           : "writing NV12 sample failed";
    if (config_.onOutputFileFailed) {
      config_.onOutputFileFailed(OutputFileFailure{config_.samplePath, text, written.cause});
    }
    throw std::runtime_error(text);
  }
}

}  // namespace poc
