#pragma once
// What the Program Thru benchmarks share: kestova-output-window in its shared mode as a process on
// a private Xvfb, a route of its own that plays one "active" generation with a reference per frame
// at 24/1, the Input Adapter's real shared-texture producer in this process handing it pictures
// that carry their sequence, and a capture of the window that reads the sequence back from what
// the window shows.
//
// The sequence code: the top band of every picture holds 20 blocks across, each a whole block of
// white (1) or black (0) luma on neutral chroma. Block 0 is white and blocks 18 and 19 are black
// and white, as markers; blocks 1 to 16 hold the sequence's low 16 bits (most significant first)
// and block 17 their parity. A block is 1/20 of the picture's width in both directions, so at any
// scale the capture reads each block at its centre, far from the bilinear edges.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestova/input_adapter/program_shared_producer.hpp"
#include "kestova/media/packet.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/shared_gpu.hpp"
#include "kestova/platform/socket.hpp"
#include "kestova/platform/x11_capture.hpp"
#include "output_window_run.hpp"
#include "runtime_run.hpp"

namespace kestova::bench::thru {

inline constexpr std::int64_t kFrameNs = 41'666'667;  // 24/1
inline constexpr std::uint32_t kCodeBlocks = 20;
inline constexpr std::uint64_t kSessionId = 4242;

// A run's length: the one argument (whole seconds, minimum to 86400), else the environment
// variable, else the default. None for anything else, so the caller prints its usage.
inline std::optional<int> runSeconds(int argc, char** argv, const char* variable, int fallback,
                                     long minimum) {
  if (argc > 2) {
    return std::nullopt;
  }
  if (argc == 2) {
    char* rest = nullptr;
    const long value = std::strtol(argv[1], &rest, 10);
    if (*argv[1] == '\0' || *rest != '\0' || value < minimum || value > 86400) {
      return std::nullopt;
    }
    return static_cast<int>(value);
  }
  return secondsFromEnvironment(variable, fallback);
}

// Tick k of a 24/1 schedule that began at `start` (absolute, so late wake-ups never add up).
inline std::int64_t tickAt(std::int64_t start, std::uint64_t k) {
  return start + static_cast<std::int64_t>(k * 1'000'000'000ull / 24);
}

// ---- The route ------------------------------------------------------------------------------------

// A route egress for one Program Thru consumer: after its hello, the generation barrier of one
// "active" generation with kSessionId, then a reference per frame at 24/1 (with a block of 2000
// samples of silence, 1/24 s at 48 kHz, when `audio`) until finish(), then eof.
class ReferenceRoute {
 public:
  ReferenceRoute(std::uint32_t width, std::uint32_t height, bool audio)
      : listener_(media::listenLoopback(0)), width_(width), height_(height), audio_(audio) {
    port_ = platform::localPort(listener_.get());
    thread_ = std::thread([this] { run(); });
  }
  ~ReferenceRoute() {
    finish();
    stop_.store(true);
    platform::shutdownSocket(listener_.get());
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  ReferenceRoute(const ReferenceRoute&) = delete;
  ReferenceRoute& operator=(const ReferenceRoute&) = delete;

  std::uint16_t port() const { return port_; }
  bool connected() const { return connected_.load(); }
  std::uint64_t references() const { return references_.load(); }
  // The next reference is followed by eof.
  void finish() { finishing_.store(true); }

 private:
  void run() {
    media::Socket connection;
    while (!stop_.load() && !connection) {
      if (media::waitSocketReadable(listener_.get(), 20) == 0) {
        connection = media::acceptConnection(listener_.get());
      }
    }
    media::MediaPacket hello;
    if (!connection || media::waitSocketReadable(connection.get(), 10'000) != 0 ||
        !media::readPacket(connection.get(), hello)) {
      return;
    }
    const std::string session = std::to_string(kSessionId);
    if (!media::writePacket(connection.get(),
                            media::buildVideoDescriptorPacket(width_, height_, width_, 24, 1, "NV12",
                                                              "program-thru", 1)) ||
        !media::writePacket(connection.get(), media::buildAudioDescriptorPacket(
                                                  "program-thru", 1, 48000, 2, "S16LE", 2000)) ||
        !media::writePacket(connection.get(),
                            media::buildSignalStatePacket("active", 1, 1, "bench", session))) {
      return;
    }
    connected_.store(true);
    const std::int64_t start = platform::nowNs();
    for (std::uint64_t sequence = 1; !stop_.load(); ++sequence) {
      platform::sleepUntilNs(tickAt(start, sequence - 1));
      if (!media::writePacket(connection.get(), media::buildVideoReferencePacket(
                                                    sequence, (sequence - 1) * kFrameNs, kFrameNs))) {
        return;
      }
      if (audio_ && !media::writePacket(connection.get(),
                                        media::makeMediaPacket(
                                            media::MediaPacketType::audioBlock,
                                            media::MediaStream::audio, sequence,
                                            (sequence - 1) * kFrameNs, kFrameNs,
                                            std::vector<std::uint8_t>(2000 * 2 * 2, 0)))) {
        return;
      }
      references_.store(sequence);
      if (finishing_.load()) {
        media::writePacket(connection.get(), media::buildEofPacket(sequence + 1, sequence * kFrameNs));
        break;
      }
    }
    // The consumer ends the connection once it has read the eof.
    while (!stop_.load() && media::waitSocketReadable(connection.get(), 20) == 1) {
    }
  }

  media::Socket listener_;
  std::uint16_t port_ = 0;
  std::uint32_t width_;
  std::uint32_t height_;
  bool audio_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finishing_{false};
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> references_{0};
  std::thread thread_;
};

// ---- The window -----------------------------------------------------------------------------------

// kestova-output-window in the Program Thru shared mode on `display`, its presenter listening on
// a free port, audio output off; the summary goes to <dir>/<name>-summary.json.
class ThruWindow {
 public:
  ThruWindow(const TempDir& dir, const std::string& display, std::uint16_t routePort,
             const std::string& name)
      : sharedPort_(testing::freePort()), summaryPath_(dir / (name + "-summary.json")) {
    process_ = std::make_unique<ChildProcess>(
        "kestova-output-window",
        std::vector<std::string>{"--endpoint", std::to_string(routePort), "--name", name,
                                 "--profile", "program-thru", "--program-shared-endpoint",
                                 std::to_string(sharedPort_), "--summary-path", summaryPath_,
                                 "--disable-audio-output"},
        dir.path(), name, std::vector<std::pair<std::string, std::string>>{{"DISPLAY", display}});
  }

  bool started() const { return process_->started(); }
  int pid() const { return process_->pid(); }
  std::uint16_t sharedPort() const { return sharedPort_; }
  ChildProcess& process() { return *process_; }
  std::string errorOutput() const { return process_->standardError(); }

  // Waits for the end of the run; its summary, or null when there is none.
  nlohmann::json finish(std::int64_t timeoutMs, std::optional<int>& code) {
    code = process_->waitForExit(timeoutMs);
    const std::string text = testing::readText(summaryPath_);
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
  }

 private:
  std::uint16_t sharedPort_;
  std::string summaryPath_;
  std::unique_ptr<ChildProcess> process_;
};

// The presenter's figures in a window's summary.
struct PresenterFigures {
  bool ok = false;
  std::uint64_t connections = 0;
  std::uint64_t poolsOpened = 0;
  std::uint64_t received = 0;
  std::uint64_t presented = 0;
  std::uint64_t releasedInactive = 0;
  std::uint64_t stale = 0;
  std::uint64_t busyDrops = 0;
  std::uint64_t protocolErrors = 0;
  std::uint64_t deviceErrors = 0;
  std::uint32_t presentationWidth = 0;
  std::uint32_t presentationHeight = 0;
  std::string lastError;
  std::uint64_t eligible() const {
    const std::uint64_t fresh = received - std::min(stale, received);
    return fresh - std::min(releasedInactive, fresh);
  }
};

inline PresenterFigures presenterFigures(const nlohmann::json& summary) {
  PresenterFigures f;
  if (!summary.is_object() || !summary.contains("programSharedTexture")) {
    return f;
  }
  const nlohmann::json& p = summary["programSharedTexture"]["presenter"];
  if (!p.is_object()) {
    return f;
  }
  const auto count = [&](const char* key) { return p.value(key, std::uint64_t{0}); };
  f.connections = count("connectionCount");
  f.poolsOpened = count("poolOpenCount");
  f.received = count("framesReceived");
  f.presented = count("framesPresented");
  f.releasedInactive = count("framesReleasedInactive");
  f.stale = count("staleEpochFrames");
  f.busyDrops = count("presentBusyDrops");
  f.protocolErrors = count("protocolErrors");
  f.deviceErrors = count("deviceErrors");
  f.presentationWidth = static_cast<std::uint32_t>(count("presentationWidth"));
  f.presentationHeight = static_cast<std::uint32_t>(count("presentationHeight"));
  f.lastError = p.value("lastError", std::string());
  f.ok = true;
  return f;
}

// ---- The pictures ---------------------------------------------------------------------------------

// The code of `sequence`: 20 bits, block 0 first.
inline std::uint32_t sequenceCode(std::uint64_t sequence) {
  const std::uint32_t low = static_cast<std::uint32_t>(sequence & 0xFFFF);
  const std::uint32_t parity = static_cast<std::uint32_t>(__builtin_popcount(low) & 1);
  // Blocks: 0 = 1, 1..16 = bits 15..0, 17 = parity, 18 = 0, 19 = 1.
  return (1u << 19) | (low << 3) | (parity << 2) | 1u;
}

// One picture on the producer's device whose top band carries the sequence of the frame it is.
class CodedPicture {
 public:
  CodedPicture(platform::GpuDevice& device, std::uint32_t width, std::uint32_t height)
      : device_(device), block_((width / kCodeBlocks) & ~1u) {
    platform::TextureDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = platform::PixelFormat::nv12;
    desc.bindFlags = platform::kBindShaderResource | platform::kBindRenderTarget;
    texture_ = device.createTexture(desc);
    platform::TextureDesc stagingDesc = desc;
    stagingDesc.usage = platform::TextureUsage::staging;
    stagingDesc.bindFlags = 0;
    stagingDesc.cpuAccessFlags = platform::kCpuAccessWrite;
    staging_ = device.createTexture(stagingDesc);
    platform::MappedTexture mapped;
    platform::GpuContext& context = device.immediateContext();
    if (!texture_ || !staging_ ||
        context.map(*staging_, 0, platform::MapMode::write, mapped) != platform::kGpuOk) {
      texture_.reset();
      return;
    }
    // A picture with detail below the band (studio range), neutral chroma in the band.
    for (std::uint32_t row = 0; row < height + height / 2; ++row) {
      std::uint8_t* line = mapped.data + static_cast<std::size_t>(row) * mapped.rowPitch;
      for (std::uint32_t x = 0; x < width; ++x) {
        if (row < height) {
          line[x] = static_cast<std::uint8_t>(16 + (x * 7 + row * 3) % 220);
        } else {
          line[x] = (row - height) < block_ / 2 ? 128 : static_cast<std::uint8_t>(64 + (x + row) % 128);
        }
      }
    }
    context.unmap(*staging_, 0);
    context.copyResource(*texture_, *staging_);
  }

  bool ready() const { return texture_ != nullptr; }
  platform::GpuTexture* texture() { return texture_.get(); }

  // Writes the code of `sequence` into the band and copies the band into the picture.
  bool stamp(std::uint64_t sequence) {
    platform::GpuContext& context = device_.immediateContext();
    platform::MappedTexture mapped;
    if (context.map(*staging_, 0, platform::MapMode::write, mapped) != platform::kGpuOk) {
      return false;
    }
    const std::uint32_t code = sequenceCode(sequence);
    for (std::uint32_t row = 0; row < block_; ++row) {
      std::uint8_t* line = mapped.data + static_cast<std::size_t>(row) * mapped.rowPitch;
      for (std::uint32_t b = 0; b < kCodeBlocks; ++b) {
        const bool one = (code >> (kCodeBlocks - 1 - b)) & 1u;
        std::memset(line + static_cast<std::size_t>(b) * block_, one ? 235 : 16, block_);
      }
    }
    context.unmap(*staging_, 0);
    platform::TextureBox box;
    box.right = block_ * kCodeBlocks;
    box.bottom = block_;
    return context.copySubresourceRegion(*texture_, 0, 0, 0, 0, *staging_, 0, &box) ==
           platform::kGpuOk;
  }

 private:
  platform::GpuDevice& device_;
  std::uint32_t block_;
  std::unique_ptr<platform::GpuTexture> texture_;
  std::unique_ptr<platform::GpuTexture> staging_;
};

// Reads the code from a BGRA picture whose `area` shows the coded picture (the fit rectangle);
// none when the markers or the parity do not hold (black, a torn or a foreign picture).
inline std::optional<std::uint32_t> readCode(const std::uint8_t* pixels, std::uint32_t rowPitch,
                                             std::uint32_t left, std::uint32_t top,
                                             std::uint32_t areaWidth) {
  const double block = static_cast<double>(areaWidth) / kCodeBlocks;
  const auto y = static_cast<std::uint32_t>(top + block / 2);
  std::uint32_t code = 0;
  for (std::uint32_t b = 0; b < kCodeBlocks; ++b) {
    const auto x = static_cast<std::uint32_t>(left + block * b + block / 2);
    const std::uint8_t* pixel = pixels + static_cast<std::size_t>(y) * rowPitch + x * 4;
    const int green = pixel[1];
    if (green > 96 && green < 160) {
      return std::nullopt;  // neither white nor black
    }
    code = (code << 1) | (green >= 160 ? 1u : 0u);
  }
  const std::uint32_t low = (code >> 3) & 0xFFFF;
  if ((code >> 19) != 1 || (code & 3u) != 1 ||
      ((code >> 2) & 1u) != static_cast<std::uint32_t>(__builtin_popcount(low) & 1)) {
    return std::nullopt;
  }
  return low;
}

// Watches a window through a capture and notes, per sequence code, the grab time of the first
// picture that showed it.
class PictureWatch {
 public:
  // `sourceWidth` x `sourceHeight` pictures shown in the window's client area.
  bool start(const std::string& display, std::uint64_t window, std::uint32_t sourceWidth,
             std::uint32_t sourceHeight, std::string& error) {
    platform::WindowCaptureOptions options;
    options.display = display;
    options.window = window;
    options.onFrame = [this, sourceWidth, sourceHeight](platform::CaptureFrame frame) {
      const std::int64_t grabNs = frame.timeQpc100ns() * 100;
      if (frame.pixelFormat() != platform::CapturePixelFormat::bgra8 ||
          frame.contentWidth() > frame.textureWidth() ||
          frame.contentHeight() > frame.textureHeight()) {
        return;
      }
      const platform::PixelRect area = platform::fitRectangle(
          sourceWidth, sourceHeight, frame.contentWidth(), frame.contentHeight());
      const std::optional<std::uint32_t> code =
          readCode(frame.data(), frame.rowPitch(), area.left, area.top, area.width());
      std::lock_guard lock(mutex_);
      ++grabs_;
      if (!code) {
        ++unreadable_;
        return;
      }
      seen_.emplace(*code, grabNs);
    };
    const platform::CaptureStartResult result = capture_.start(std::move(options));
    if (!result.ok()) {
      error = result.detail;
      return false;
    }
    return true;
  }
  void stop() { capture_.stop(); }

  // The grab time of the first picture with `code`, removing it (codes come round again after
  // 65,536 frames).
  std::optional<std::int64_t> take(std::uint32_t code) {
    std::lock_guard lock(mutex_);
    const auto it = seen_.find(code);
    if (it == seen_.end()) {
      return std::nullopt;
    }
    const std::int64_t at = it->second;
    seen_.erase(it);
    return at;
  }
  std::uint64_t grabs() const {
    std::lock_guard lock(mutex_);
    return grabs_;
  }
  std::uint64_t unreadable() const {
    std::lock_guard lock(mutex_);
    return unreadable_;
  }

 private:
  platform::WindowCapture capture_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::int64_t> seen_;
  std::uint64_t grabs_ = 0;
  std::uint64_t unreadable_ = 0;
};

// ---- The producer ---------------------------------------------------------------------------------

// The Input Adapter's producer for the window's presenter.
inline std::unique_ptr<poc::ProgramSharedProducer> startProducer(platform::GpuDevice& device,
                                                                 const ThruWindow& window,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height,
                                                                 std::string& error) {
  auto producer = poc::createProgramSharedProducer();
  poc::ProgramSharedProducerConfig config;
  config.endpoint = std::to_string(window.sharedPort());
  config.consumerPid = static_cast<std::uint32_t>(window.pid());
  config.width = width;
  config.height = height;
  config.frameRateNumerator = 24;
  config.frameRateDenominator = 1;
  if (!producer->start(&device, &device.immediateContext(), config, error)) {
    return nullptr;
  }
  return producer;
}

inline bool waitForPool(poc::ProgramSharedProducer& producer, std::int64_t timeoutMs = 10'000) {
  return testing::eventually([&] { return producer.status().poolReady; }, timeoutMs, 10);
}

// Adds one producer's counts to a total.
inline void addProducerStatus(poc::ProgramSharedProducerStatus& total,
                              const poc::ProgramSharedProducerStatus& s) {
  total.framesPublished += s.framesPublished;
  total.droppedDisconnected += s.droppedDisconnected;
  total.droppedNoFreeSlot += s.droppedNoFreeSlot;
  total.rejectedFrames += s.rejectedFrames;
}

// Hands a coded picture to the producer at 24/1 on a thread of its own, from sequence 1, and
// notes the hand-over time of every frame the producer sent. The producer can be replaced while
// it runs (a restart builds a new connection and a new pool).
class FeedLoop {
 public:
  FeedLoop(platform::GpuDevice& device, const ThruWindow& window, std::uint32_t width,
           std::uint32_t height)
      : device_(device), window_(window), width_(width), height_(height),
        picture_(device, width, height) {}
  ~FeedLoop() { stop(); }
  FeedLoop(const FeedLoop&) = delete;
  FeedLoop& operator=(const FeedLoop&) = delete;

  // Starts the producer and waits for its pool; then the frames begin.
  bool start(std::string& error) {
    if (!picture_.ready()) {
      error = "the coded picture could not be made";
      return false;
    }
    if (!restartProducer(error) || !waitForPool(*producer_)) {
      error = "the producer's pool was not accepted: " +
              (producer_ ? producer_->status().error : error);
      return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
  }

  // Stops the producer in use and starts another for the same window.
  bool restartProducer(std::string& error) {
    std::lock_guard lock(mutex_);
    if (producer_) {
      addProducerStatus(retired_, producer_->status());
      producer_->stop();
      producer_.reset();
    }
    producer_ = startProducer(device_, window_, width_, height_, error);
    ++producers_;
    return producer_ != nullptr;
  }

  // Ends the frames and stops the producer.
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) {
      thread_.join();
    }
    std::lock_guard lock(mutex_);
    if (producer_) {
      addProducerStatus(retired_, producer_->status());
      producer_->stop();
      producer_.reset();
    }
  }

  // Every producer's counts so far.
  poc::ProgramSharedProducerStatus totals() {
    std::lock_guard lock(mutex_);
    poc::ProgramSharedProducerStatus total = retired_;
    if (producer_) {
      const poc::ProgramSharedProducerStatus s = producer_->status();
      addProducerStatus(total, s);
      total.poolReady = s.poolReady;
      total.error = s.error;
    }
    return total;
  }
  bool poolReady() {
    std::lock_guard lock(mutex_);
    return producer_ && producer_->status().poolReady;
  }
  std::uint64_t producers() {
    std::lock_guard lock(mutex_);
    return producers_;
  }
  std::string failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  // (sequence, hand-over time) of every frame sent; read after stop().
  const std::vector<std::pair<std::uint64_t, std::int64_t>>& handedOver() const { return sent_; }

 private:
  void run() {
    const std::int64_t start = platform::nowNs();
    std::string error;
    for (std::uint64_t k = 0; !stop_.load(); ++k) {
      platform::sleepUntilNs(tickAt(start, k));
      const std::uint64_t sequence = k + 1;
      std::lock_guard lock(mutex_);
      if (!producer_) {
        continue;
      }
      if (!picture_.stamp(sequence)) {
        failure_ = "the picture could not be stamped";
        return;
      }
      const poc::SharedFrameMetadata metadata{kSessionId, sequence, k * 1'000'000'000ull / 24,
                                              static_cast<std::uint64_t>(kFrameNs), 0};
      const std::int64_t handOver = platform::nowNs();
      const poc::SharedSubmitResult result =
          producer_->submitFrame(picture_.texture(), 0, metadata, error);
      if (result == poc::SharedSubmitResult::sent) {
        sent_.emplace_back(sequence, handOver);
      } else if (result == poc::SharedSubmitResult::error) {
        failure_ = "a frame was refused: " + error;
        return;
      }
    }
  }

  platform::GpuDevice& device_;
  const ThruWindow& window_;
  std::uint32_t width_;
  std::uint32_t height_;
  CodedPicture picture_;
  std::mutex mutex_;
  std::unique_ptr<poc::ProgramSharedProducer> producer_;
  poc::ProgramSharedProducerStatus retired_;
  std::uint64_t producers_ = 0;
  std::string failure_;
  std::vector<std::pair<std::uint64_t, std::int64_t>> sent_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kestova::bench::thru
