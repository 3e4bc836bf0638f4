// The NDI adapter's queue and sender into the stub NDI runtime (recording off), in this process:
// 1920x1080 NV12 frames of 3,110,400 bytes, each followed by a stereo block of 2,000 frames (8,000
// bytes), as the High Quality route brings them. Every frame and block is a fresh buffer sized
// and filled by one memcpy, as the input loop's receive fills it; the items go through
// MediaQueue::push, the sender thread pops them and NdiSender::send hands them to the runtime
// (video without a copy, audio converted to planar float).
//
// Next to it, in the same run, the fill loop alone (the same buffers, made and dropped): the floor
// that no consumer of the route can beat.
// - Unpaced: frames a second of the fill loop and of the queue and sender, which waits for room
//   in the queue instead of letting it evict (nothing may be dropped). Target: at least 50% of the
//   floor's rate.
// - Paced at 24/1: CPU of this process as a share of one core, the fill loop alone and then with
//   the queue and sender. Target: at most the paced floor + 1 point.
//
// 10 s per unpaced run, 30 s per paced run; KESTOVA_BENCH_NDI_SECONDS=<s> sets the paced runs'
// length (the unpaced ones take a third of it, at least 2 s).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestova/output_ndi/adapter_runtime.hpp"
#include "kestova/output_ndi/media_queue.hpp"
#include "kestova/output_ndi/ndi_runtime.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "runtime_run.hpp"

namespace kb = kestova::bench;
namespace kn = kestova::output_ndi;
namespace kp = kestova::platform;
using kp::nowNs;

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::size_t kVideoBytes = std::size_t{kWidth} * kHeight * 3 / 2;
constexpr std::uint32_t kAudioFrames = 2000;
constexpr std::size_t kAudioBytes = kAudioFrames * 2 * 2;
constexpr std::uint64_t kQueueCapacity = 100663296;  // the High Quality profile's bound
constexpr std::int64_t kFrameNs = 1'000'000'000 / 24;

// What the route brings, made once; each frame copies it into a fresh buffer.
struct Source {
  std::vector<std::uint8_t> video;
  std::vector<std::uint8_t> audio;
  Source() : video(kVideoBytes), audio(kAudioBytes) {
    for (std::size_t i = 0; i < video.size(); ++i) {
      video[i] = static_cast<std::uint8_t>((i * 7) >> 3);
    }
    for (std::size_t i = 0; i < audio.size(); ++i) {
      audio[i] = static_cast<std::uint8_t>(i * 13);
    }
  }
};

// A buffer as the input loop's receive leaves it: sized to the payload, then filled.
std::vector<std::uint8_t> received(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> payload;
  payload.resize(bytes.size());
  std::memcpy(payload.data(), bytes.data(), bytes.size());
  return payload;
}

// One frame's item of `kind` at `sequence`, carrying a fresh copy of `bytes`.
kn::MediaQueueItem frameItem(kn::MediaKind kind, std::uint64_t sequence,
                             const std::vector<std::uint8_t>& bytes) {
  kn::MediaQueueItem item;
  item.kind = kind;
  item.generation = 1;
  item.sequence = sequence;
  item.ptsNs = sequence * static_cast<std::uint64_t>(kFrameNs);
  item.durationNs = static_cast<std::uint64_t>(kFrameNs);
  item.payload = received(bytes);
  return item;
}

kn::MediaQueueItem videoItem(const Source& source, std::uint64_t sequence) {
  kn::MediaQueueItem item = frameItem(kn::MediaKind::video, sequence, source.video);
  item.videoFormat = {kWidth, kHeight, kWidth, 24, 1, "NV12", "high-quality", 1};
  return item;
}

kn::MediaQueueItem audioItem(const Source& source, std::uint64_t sequence) {
  kn::MediaQueueItem item = frameItem(kn::MediaKind::audio, sequence, source.audio);
  item.audioFormat = {48000, 2, kAudioFrames, "S16LE", "high-quality", 1};
  return item;
}

double processCpuSeconds() { return kb::processCpuSeconds(kp::currentProcessId()); }

struct Result {
  std::uint64_t frames = 0;
  double seconds = 0;
  double cpuSeconds = 0;
  std::uint64_t dropped = 0;  // video frames and audio blocks not sent
  std::string error;
  double rate() const { return seconds > 0 ? static_cast<double>(frames) / seconds : 0; }
  double share() const { return seconds > 0 ? cpuSeconds / seconds : 0; }
};

// Frames until `seconds` have passed; paced to 24/1 when `paced`. `step` makes one frame.
template <class Step>
Result runFor(double seconds, bool paced, const std::string& name, Step step) {
  Result result;
  const std::int64_t start = nowNs();
  const double cpuStart = processCpuSeconds();
  const auto end = start + static_cast<std::int64_t>(seconds * 1e9);
  std::int64_t nextProgress = start + 10'000'000'000;
  for (std::int64_t tick = start; nowNs() < end; tick += kFrameNs) {
    if (paced) {
      kp::sleepUntilNs(tick);
    }
    if (!step(result.frames)) {
      break;
    }
    ++result.frames;
    if (nowNs() >= nextProgress) {
      kb::progress(name + ": " + std::to_string((nextProgress - start) / 1'000'000'000) + " s, " +
                   std::to_string(result.frames) + " frames");
      nextProgress += 10'000'000'000;
    }
  }
  result.seconds = static_cast<double>(nowNs() - start) / 1e9;
  result.cpuSeconds = processCpuSeconds() - cpuStart;
  return result;
}

Result fillLoop(const Source& source, double seconds, bool paced) {
  return runFor(seconds, paced, paced ? "fill loop, paced" : "fill loop", [&](std::uint64_t n) {
    const kn::MediaQueueItem video = videoItem(source, n);
    const kn::MediaQueueItem audio = audioItem(source, n);
    return !video.payload.empty() && !audio.payload.empty();
  });
}

// The queue and a sender thread as the adapter runs them, fed by the fill loop. The frame count
// is of frames whose video and audio were both sent; the run ends once the queue has drained.
Result queueAndSender(const Source& source, kn::NdiRuntime& runtime, double seconds, bool paced) {
  kn::MediaQueue queue(kQueueCapacity);
  queue.beginGeneration(1);
  std::atomic<std::uint64_t> sentItems{0};
  std::atomic<bool> failed{false};
  std::string sendError;  // the sender thread's; read after the join
  std::thread sender([&] {
    kn::MediaQueueItem item;
    std::string error;
    while (queue.pop(item)) {
      if (!kn::NdiSender::send(runtime, item, error) && !failed.exchange(true)) {
        sendError = error;
      }
      sentItems.fetch_add(1, std::memory_order_release);
    }
  });
  std::uint64_t pushedItems = 0;
  const std::int64_t start = nowNs();
  Result result = runFor(seconds, paced, paced ? "queue and sender, paced" : "queue and sender",
                         [&](std::uint64_t n) {
    // Unpaced, the queue would fill and evict: wait for room instead, so that the rate is what
    // the sender sustains without a drop.
    while (queue.statistics().queueBytes + kVideoBytes + kAudioBytes > kQueueCapacity) {
      std::this_thread::yield();
    }
    queue.push(videoItem(source, n));
    queue.push(audioItem(source, n));
    pushedItems += 2;
    return true;
  });
  while (sentItems.load(std::memory_order_acquire) < pushedItems && !failed.load()) {
    std::this_thread::yield();
  }
  result.seconds = static_cast<double>(nowNs() - start) / 1e9;
  queue.close();
  sender.join();
  const kn::MediaQueueStatistics statistics = queue.statistics();
  result.dropped = statistics.droppedVideoFrames + statistics.droppedAudioBlocks +
                   statistics.staleGenerationDrops;
  result.error = sendError;
  return result;
}

// The stub's own cost per frame: the same sends of one frame and block made once, no queue and
// no fill. What a runtime spends inside its send calls is the runtime's, so this row shows how
// much of the queue and sender's time is not ours.
Result stubAlone(const Source& source, kn::NdiRuntime& runtime, double seconds) {
  const kn::MediaQueueItem video = videoItem(source, 0);
  const kn::MediaQueueItem audio = audioItem(source, 0);
  Result result;
  result = runFor(seconds, false, "stub sends alone", [&](std::uint64_t) {
    return kn::NdiSender::send(runtime, video, result.error) &&
           kn::NdiSender::send(runtime, audio, result.error);
  });
  return result;
}

}  // namespace

int main() {
  kb::findBuiltPrograms();
  // The allocator as the adapter's host sets it up.
  kp::keepLargeBuffersResident(kn::kResidentHeapBytes);
  // The stub, and nothing recorded: the runtime's own cost is the vendor's, not ours.
  kp::setEnvironmentVariable("NDI_RUNTIME_DIR_V6", KESTOVA_NDI_STUB_DIR);
  kp::setEnvironmentVariable("NDI_STUB_RECORD", "");
  kp::setEnvironmentVariable("NDI_STUB_SEND_DELAY_MS", "");
  const int pacedSeconds = kb::secondsFromEnvironment("KESTOVA_BENCH_NDI_SECONDS", 30);
  const double unpacedSeconds = std::max(2.0, pacedSeconds / 3.0);
  std::printf("NDI adapter queue and sender into the stub runtime: 1920x1080 NV12 + 2000 stereo "
              "samples per frame, unpaced %.0f s and paced 24/1 %d s per run (%s)\n",
              unpacedSeconds, pacedSeconds, kb::loadAverages().c_str());
  std::fflush(stdout);

  kn::NdiRuntime runtime;
  std::string error;
  if (!kn::NdiSender::create(runtime, "Kestova benchmark", error)) {
    std::fprintf(stderr, "the stub runtime did not load: %s\n", error.c_str());
    return 1;
  }
  const Source source;
  const Result floor = fillLoop(source, unpacedSeconds, false);
  const Result subject = queueAndSender(source, runtime, unpacedSeconds, false);
  const Result stub = stubAlone(source, runtime, unpacedSeconds);
  const Result pacedFloor = fillLoop(source, pacedSeconds, true);
  const Result pacedSubject = queueAndSender(source, runtime, pacedSeconds, true);
  runtime.release();

  std::printf("\n%-28s %10s %10s %12s %10s %8s\n", "run", "frames", "s", "frames/s", "of a core",
              "dropped");
  for (const auto& [name, r] : {std::pair{"fill loop (floor)", floor},
                                std::pair{"queue + sender", subject},
                                std::pair{"stub sends alone", stub},
                                std::pair{"fill loop, paced 24/1", pacedFloor},
                                std::pair{"queue + sender, paced 24/1", pacedSubject}}) {
    std::printf("%-28s %10llu %10.2f %12.1f %9.2f%% %8llu\n", name,
                static_cast<unsigned long long>(r.frames), r.seconds, r.rate(), 100.0 * r.share(),
                static_cast<unsigned long long>(r.dropped));
  }
  std::printf("(%s at the end)\n\n", kb::loadAverages().c_str());

  bool ok = true;
  for (const Result* r : {&subject, &pacedSubject}) {
    if (!r->error.empty() || r->dropped != 0) {
      std::printf("the queue and sender failed: %llu dropped, send error \"%s\"\n",
                  static_cast<unsigned long long>(r->dropped), r->error.c_str());
      ok = false;
    }
  }
  const double ratio = floor.rate() > 0 ? subject.rate() / floor.rate() : 0;
  std::printf("unpaced: the queue and sender run at %.1f%% of the fill loop's %.1f frames/s "
              "(target at least 50%%: %s)\n",
              100.0 * ratio, floor.rate(), ratio >= 0.5 ? "met" : "MISSED");
  if (stub.rate() > 0) {
    std::printf("the stub itself takes %.3f ms a frame (%.1f frames/s at most), of which the "
                "queue and sender's frames take %.1f%%\n",
                1000.0 / stub.rate(), stub.rate(), 100.0 * subject.rate() / stub.rate());
  }
  const double points = 100.0 * (pacedSubject.share() - pacedFloor.share());
  std::printf("paced 24/1: %.2f%% of one core against the fill loop's %.2f%%: %+.2f points "
              "(target at most +1: %s)\n",
              100.0 * pacedSubject.share(), 100.0 * pacedFloor.share(), points,
              points <= 1.0 ? "met" : "MISSED");
  return ok ? 0 : 1;
}
