// Capture-to-publish on the Input Adapter's capture road at 24/1, in this process: the platform's
// X11 capture of the host stand-in's window on a private Xvfb, VideoCapture converting on the
// paced output loop, and CorePublisher sending each frame to a loopback reader thread.
//
// Capture-to-publish is the time from a tick's scheduled time to the return of publishVideo for
// that tick (a frame sink wrapped around the publisher notes it). Its floor is measured in the same
// run, with the stand-in drawing as during the capture: one BGRA-to-NV12 conversion of a 1920x1080
// picture plus one packet of 3,110,440 bytes written to and read whole from a loopback socket, at
// 24 Hz. Target: median within floor + 1 ms, p99 under half a frame period (20.8 ms), past which
// the loop counts a tick as a missed deadline.
//
// Beside it, draw-to-receipt: from the stand-in's drawn_ns of frame N (taken after the server has
// the picture) to the arrival at the reader of the first packet whose picture carries N, read back
// from the frame code in the NV12 luma. The stand-in and the loop both run at exactly 24/1 on the
// same clock, so the wait from a grab to the next tick keeps one phase for the whole run (any value
// from 0 to 41.7 ms, new in every run); it is reported apart. The capture stamps a grab when it
// asks the server for the picture, which can come before the stand-in's own stamp (taken once its
// round trip to the server has returned), so "drawn -> grab started" may be below zero.
//
// 60 s after 2 s of warm-up; KESTOVA_BENCH_CAPTURE_SECONDS=<s> shortens the run for a quick check.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture_road.hpp"
#include "display_servers.hpp"
#include "kestova/common/time.hpp"
#include "kestova/input_adapter/core_publisher.hpp"
#include "kestova/input_adapter/measurement_recorder.hpp"
#include "kestova/input_adapter/paced_output.hpp"
#include "kestova/input_adapter/video_capture.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/shared_gpu.hpp"
#include "runtime_run.hpp"

namespace cap = kestova::bench::capture;
namespace kb = kestova::bench;
namespace km = kestova::media;
namespace kp = kestova::platform;
using kp::nowNs;

namespace {

constexpr int kWarmUpSeconds = 2;
constexpr int kFloorSeconds = 10;
constexpr std::size_t kNv12Bytes = std::size_t{cap::kWidth} * cap::kHeight * 3 / 2;

// Prints a line of progress every 10 s until stopped.
class ProgressTicker {
 public:
  ProgressTicker(int seconds, std::function<std::string()> status)
      : thread_([this, seconds, status = std::move(status)] {
          const std::int64_t from = nowNs();
          std::unique_lock lock(mutex_);
          for (int done = 10; done < seconds; done += 10) {
            const auto wait = std::chrono::nanoseconds(from + done * 1'000'000'000LL - nowNs());
            if (wakeUp_.wait_for(lock, wait, [this] { return stopped_; })) {
              return;
            }
            kb::progress(std::to_string(done) + "/" + std::to_string(seconds) + " s: " + status());
          }
        }) {}
  ~ProgressTicker() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wakeUp_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wakeUp_;
  bool stopped_ = false;
  std::thread thread_;
};

// A picture whose bytes differ from their neighbours, so no shortcut passes for converting.
std::vector<std::uint8_t> bgraPicture() {
  std::vector<std::uint8_t> picture(std::size_t{cap::kWidth} * cap::kHeight * 4);
  for (std::size_t i = 0; i < picture.size(); ++i) {
    picture[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
  }
  return picture;
}

// The floor at 24 Hz: a conversion into an NV12 texture, then a whole packet written to the
// reader; each sample ends when the reader has read the packet's last byte.
std::optional<cap::Spread> measureFloor(int seconds) {
  cap::FrameReader reader(true);
  kp::Socket socket = km::connectLoopback(reader.port(), 3000);
  const std::shared_ptr<kp::GpuDevice> device = kp::GpuDevice::create();
  if (!reader.valid() || !socket || !device) {
    return std::nullopt;
  }
  const std::unique_ptr<kp::VideoProcessor> processor =
      device->createVideoProcessor({cap::kWidth, cap::kHeight, cap::kWidth, cap::kHeight});
  kp::TextureDesc desc;
  desc.width = cap::kWidth;
  desc.height = cap::kHeight;
  desc.format = kp::PixelFormat::nv12;
  desc.bindFlags = kp::kBindRenderTarget | kp::kBindShaderResource;
  const std::unique_ptr<kp::GpuTexture> nv12 = device->createTexture(desc);
  const std::vector<std::uint8_t> picture = bgraPicture();
  const kp::BgraImageView view{picture.data(), cap::kWidth, cap::kHeight, cap::kWidth * 4};
  km::MediaPacket packet =
      km::makeMediaPacket(km::MediaPacketType::videoFrame, km::MediaStream::video, 0, 0,
                          cap::kFramePeriodNs, std::vector<std::uint8_t>(kNv12Bytes, 16));

  const auto count = static_cast<std::uint64_t>(seconds) * 24;
  std::vector<std::int64_t> started(count);
  const std::int64_t from = nowNs() + 100'000'000;
  for (std::uint64_t k = 0; k < count; ++k) {
    kp::sleepUntilNs(from + static_cast<std::int64_t>(k) * cap::kFramePeriodNs);
    started[k] = nowNs();
    if (processor->blt(device->immediateContext(), view, *nv12) != kp::kGpuOk) {
      return std::nullopt;
    }
    packet.header.sequence = k;
    if (!km::writePacket(socket.get(), packet)) {
      return std::nullopt;
    }
  }
  if (!kestova::testing::eventually([&] { return reader.videoFrames() >= count; }, 5000)) {
    return std::nullopt;
  }
  std::vector<std::int64_t> samples;
  for (const cap::ReceivedFrame& frame : reader.frames()) {
    if (frame.sequence < count) {
      samples.push_back(frame.arrivalNs - started[frame.sequence]);
    }
  }
  return cap::spreadOf(std::move(samples));
}

struct Publish {
  std::int64_t scheduledNs = 0;
  std::int64_t returnedNs = 0;
};

void printRow(const char* name, const cap::Spread& spread) {
  std::printf("%-34s %7zu %10.2f %10.2f %10.2f\n", name, spread.count, spread.medianMs,
              spread.p99Ms, spread.maxMs);
}

}  // namespace

int main() {
  kb::findBuiltPrograms();
  const int seconds = kb::secondsFromEnvironment("KESTOVA_BENCH_CAPTURE_SECONDS", 60);
  std::printf("Capture-to-publish at 24/1 in this process: the stand-in's window on a private "
              "Xvfb, %d s after %d s of warm-up (%s)\n",
              seconds, kWarmUpSeconds, kb::loadAverages().c_str());
  std::fflush(stdout);

  kb::TempDir dir;
  const cap::StandInScreen screen(dir);
  if (!screen.ready()) {
    return 1;
  }
  const kestova::testing::XvfbServer& xvfb = screen.xvfb();
  const cap::StandInWindow& standIn = screen.standIn();
  // The capture backend opens the display that DISPLAY names.
  kp::setEnvironmentVariable("DISPLAY", xvfb.display());

  const int floorSeconds = std::min(kFloorSeconds, seconds);
  kb::progress("floor: " + std::to_string(floorSeconds * 24) +
               " conversions and packets at 24 Hz while the stand-in draws");
  const std::optional<cap::Spread> floor = measureFloor(floorSeconds);
  if (!floor) {
    std::fprintf(stderr, "the floor could not be measured\n");
    return 1;
  }

  cap::FrameReader reader(true);
  poc::CorePublisher publisher;
  const std::int64_t origin = kp::nowQpc100ns();
  std::vector<Publish> publishes;
  publishes.reserve(static_cast<std::size_t>(seconds + kWarmUpSeconds + 2) * 24);
  std::atomic<std::uint64_t> published{0};
  poc::MeasurementRecorder recorder;
  std::unique_ptr<poc::VideoCapture> capture;
  try {
    publisher.startPublisher(std::to_string(reader.port()), 24, 1, origin, {});
    poc::VideoCaptureConfig config;
    config.window = standIn.id();
    config.frameRate = {24, 1};
    config.frameSink = [&](std::vector<std::uint8_t>&& frame, std::int64_t time,
                           poc::CaptureTexture* texture) {
      const bool accepted = publisher.publishVideo(std::move(frame), time, texture);
      publishes.push_back({time * 100, nowNs()});
      published.fetch_add(1, std::memory_order_relaxed);
      return accepted;
    };
    capture = std::make_unique<poc::VideoCapture>(std::move(config), &recorder,
                                                  poc::queryPerformanceFrequency());
    capture->startCapture();
    kb::progress("capture of window " + standIn.idText() + " started");
    const std::atomic<bool> stop{false};
    {
      ProgressTicker ticker(seconds + kWarmUpSeconds, [&] {
        return std::to_string(published.load()) + " frames published, " +
               std::to_string(reader.videoFrames()) + " received";
      });
      poc::runPacedOutput(*capture, static_cast<std::uint64_t>(seconds + kWarmUpSeconds), stop);
    }
    capture->stopCapture();
    publisher.stopPublisher();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "the capture run failed: %s\n", error.what());
    return 1;
  }
  kestova::testing::eventually([&] { return reader.eofSeen(); }, 5000);
  const poc::CaptureStatus status = capture->snapshotCaptureStatus();
  const poc::PublisherStatus publisherStatus = publisher.snapshotPublisherStatus();
  if (!status.error.empty() || publishes.empty()) {
    std::fprintf(stderr, "the capture failed: %s\n", status.error.c_str());
    return 1;
  }

  // Ticks before the end of the warm-up are left out everywhere.
  const std::vector<poc::OutputFrameRecord> outputs = recorder.snapshotOutputFrames();
  const std::int64_t measureFrom = publishes.front().scheduledNs + kWarmUpSeconds * 1'000'000'000LL;
  const std::int64_t measureTo = publishes.back().scheduledNs;

  std::vector<std::int64_t> total;
  std::vector<std::int64_t> wake;
  std::vector<std::int64_t> convert;
  std::vector<std::int64_t> readbackAndPublish;
  const bool paired = outputs.size() == publishes.size();
  for (std::size_t i = 0; i < publishes.size(); ++i) {
    const Publish& p = publishes[i];
    if (p.scheduledNs < measureFrom) {
      continue;
    }
    total.push_back(p.returnedNs - p.scheduledNs);
    if (paired && outputs[i].scheduled_qpc_100ns * 100 == p.scheduledNs) {
      // The loop notes its lateness once the conversion has returned, before the readback.
      const auto convertedNs = static_cast<std::int64_t>(outputs[i].deadline_late_ms * 1e6);
      const auto bltNs = static_cast<std::int64_t>(outputs[i].video_processor_submit_ms * 1e6);
      wake.push_back(convertedNs - bltNs);
      convert.push_back(bltNs);
      readbackAndPublish.push_back(p.returnedNs - p.scheduledNs - convertedNs);
    }
  }

  // Draw-to-receipt, from the first packet that carries each number.
  const auto drawn = standIn.drawnTimes();
  const std::vector<cap::ReceivedFrame> received = reader.frames();
  std::vector<std::int64_t> drawToReceipt;
  std::vector<std::int64_t> drawToGrab;
  std::vector<std::int64_t> grabToTick;
  std::vector<std::int64_t> tickToReceipt;
  std::set<std::uint32_t> numbers;
  std::uint64_t unreadable = 0;
  std::uint64_t repeats = 0;
  std::uint64_t misplaced = 0;  // a packet whose pts is not its tick's
  std::optional<std::uint32_t> previous;
  for (const cap::ReceivedFrame& frame : received) {
    if (!frame.frameNumber) {
      ++unreadable;
      continue;
    }
    const std::uint32_t number = *frame.frameNumber;
    if (previous == number) {
      ++repeats;
    }
    previous = number;
    if (!numbers.insert(number).second) {
      continue;
    }
    const auto drawnAt = drawn.find(number);
    if (drawnAt == drawn.end() || drawnAt->second < measureFrom) {
      continue;
    }
    drawToReceipt.push_back(frame.arrivalNs - drawnAt->second);
    if (frame.sequence < outputs.size()) {
      const poc::OutputFrameRecord& tick = outputs[frame.sequence];
      const std::int64_t scheduledNs = tick.scheduled_qpc_100ns * 100;
      // The publisher keeps a frame from overlapping the one before, so its pts may sit up to a
      // few hundred ns after the tick (a frame lasts 41,666,667 ns, the ticks are 100 ns apart
      // less): a millisecond tells the tick apart from any other.
      const std::int64_t tickPtsNs = (tick.scheduled_qpc_100ns - origin) * 100;
      if (std::llabs(static_cast<std::int64_t>(frame.ptsNs) - tickPtsNs) > 1'000'000) {
        ++misplaced;
        continue;
      }
      drawToGrab.push_back(tick.source_qpc_100ns * 100 - drawnAt->second);
      grabToTick.push_back(scheduledNs - tick.source_qpc_100ns * 100);
      tickToReceipt.push_back(frame.arrivalNs - scheduledNs);
    }
  }
  std::uint64_t drawnInWindow = 0;
  std::uint64_t neverPublished = 0;
  for (const auto& [number, atNs] : drawn) {
    // A picture drawn in the last period may still have been waiting for its tick at the end.
    if (atNs >= measureFrom && atNs < measureTo - cap::kFramePeriodNs) {
      ++drawnInWindow;
      neverPublished += numbers.count(number) == 0 ? 1 : 0;
    }
  }

  const cap::Spread publish = cap::spreadOf(total);
  const cap::Spread receipt = cap::spreadOf(drawToReceipt);
  std::printf("\n%-34s %7s %10s %10s %10s\n", "", "count", "median ms", "p99 ms", "max ms");
  printRow("floor: convert + packet", *floor);
  printRow("capture-to-publish", publish);
  printRow("  timer wake-up (late)", cap::spreadOf(wake));
  printRow("  conversion", cap::spreadOf(convert));
  printRow("  readback and publishVideo", cap::spreadOf(readbackAndPublish));
  printRow("draw-to-receipt", receipt);
  printRow("  drawn -> grab started", cap::spreadOf(drawToGrab));
  printRow("  grabbed -> tick (phase)", cap::spreadOf(grabToTick));
  printRow("  tick -> received", cap::spreadOf(tickToReceipt));
  std::printf(
      "pictures drawn in the window: %llu, never published: %llu; packets received: %zu, "
      "published again (same number as the packet before): %llu, without a readable frame "
      "code: %llu, pts not of their tick: %llu\n",
      static_cast<unsigned long long>(drawnInWindow),
      static_cast<unsigned long long>(neverPublished), received.size(),
      static_cast<unsigned long long>(repeats), static_cast<unsigned long long>(unreadable),
      static_cast<unsigned long long>(misplaced));
  std::printf("capture: %llu source frames, %llu output ticks, %llu repeated, %llu missed "
              "deadlines; publisher: %llu frames sent, %llu dropped\n",
              static_cast<unsigned long long>(status.sourceFrames),
              static_cast<unsigned long long>(status.outputFrames),
              static_cast<unsigned long long>(status.repeatedFrames),
              static_cast<unsigned long long>(status.missedDeadlines),
              static_cast<unsigned long long>(publisherStatus.videoFrames),
              static_cast<unsigned long long>(publisherStatus.droppedVideoFramesDisconnected));
  // The ticks the loop counted as missed deadlines, with their lateness after the conversion.
  std::string missed;
  for (const poc::OutputFrameRecord& tick : outputs) {
    if (tick.deadline_late_ms > 1000.0 / 48.0) {
      char entry[64];
      std::snprintf(entry, sizeof entry, "%s tick %llu (%.1f ms)", missed.empty() ? "" : ",",
                    static_cast<unsigned long long>(tick.output_index), tick.deadline_late_ms);
      missed += entry;
    }
  }
  if (!missed.empty()) {
    std::printf("missed deadlines (warm-up included):%s\n", missed.c_str());
  }
  std::printf("(%s at the end)\n\n", kb::loadAverages().c_str());

  const double medianBound = floor->medianMs + 1.0;
  std::printf("capture-to-publish median %.2f ms, target within the floor's median %.2f ms + 1 ms "
              "= %.2f ms: %s\n",
              publish.medianMs, floor->medianMs, medianBound,
              publish.medianMs <= medianBound ? "met" : "MISSED");
  constexpr double kHalfPeriodMs = 1000.0 / 48.0;
  std::printf("capture-to-publish p99 %.2f ms, target under %.1f ms: %s\n", publish.p99Ms,
              kHalfPeriodMs, publish.p99Ms < kHalfPeriodMs ? "met" : "MISSED");
  return 0;
}
