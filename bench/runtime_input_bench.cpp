// The canonical runtime's input path as a whole system, with real processes over loopback.
//
// GlassToGlass: the time from the publisher's send of a frame to a consumer's receipt of that
// frame, through kestova-canonical-runtime and kestova-router (Live route), next to the same
// publisher-to-consumer path through kestova-router alone, in the same run. The difference is what
// the runtime adds: its ready reservoir (4 frames), the 24/1 clock and the scaling.
//
// RuntimeMemory: the runtime's peak resident memory while a publisher sends faster than 24/1,
// as fast as it can, stalls in the middle of a frame, or overfills the negotiation queue, with
// Live and High Quality going to real routers. The bound is the idle runtime plus the 64 MiB
// negotiation queue, the route queues (16 + 64 MiB), the staging (8 pictures with their scaled
// Live copies, 2 s of audio) and one packet being read.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kestova/canonical/canonical_staging.hpp"
#include "kestova/canonical/input_session.hpp"
#include "kestova/canonical/media.hpp"
#include "kestova/media/packet.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "publisher.hpp"
#include "runtime_run.hpp"

namespace kb = kestova::bench;
namespace kc = kestova::canonical;
namespace kp = kestova::platform;
namespace media = kestova::media;
namespace pub = kestova::publisher;

namespace {

// Frame index (mod 256) of a test-pattern picture of any width: luma (0,0) is n, luma (0,1) is
// 7 + n, and the source column of output column 1 is 1 after 1920 to 1280 scaling too. Black
// (luma 16 everywhere) is told apart by the second byte.
bool patternIndex(const std::vector<std::uint8_t>& payload, std::uint8_t& index) {
  if (payload.size() < 2 || static_cast<std::uint8_t>(payload[1] - payload[0]) != 7) {
    return false;
  }
  index = payload[0];
  return true;
}

// Connects to a router's egress and notes the first arrival of every test-pattern frame.
class LatencyConsumer {
 public:
  explicit LatencyConsumer(std::uint16_t port) {
    socket_ = media::connectLoopback(port, 5000);
    if (socket_ && media::writePacket(socket_.get(), media::buildHelloPayload("bench-consumer", ""))) {
      thread_ = std::thread([this] { run(); });
    }
  }
  ~LatencyConsumer() {
    stop_ = true;
    kp::shutdownSocket(socket_.get());
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  bool valid() const { return thread_.joinable(); }
  std::map<std::uint8_t, std::int64_t> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  void run() {
    media::MediaPacket packet;
    while (!stop_ && media::readPacket(socket_.get(), packet)) {
      const std::int64_t now = kp::nowNs();
      std::uint8_t index = 0;
      if (packet.header.type == media::MediaPacketType::videoFrame && patternIndex(packet.payload, index)) {
        std::lock_guard lock(mutex_);
        arrivals_.emplace(index, now);
      }
    }
  }

  kp::Socket socket_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::uint8_t, std::int64_t> arrivals_;
  std::thread thread_;
};

struct Latencies {
  double medianMs = 0;
  double p99Ms = 0;
  std::size_t frames = 0;
};

Latencies summarize(const std::map<std::uint64_t, std::int64_t>& sent,
                    const std::map<std::uint8_t, std::int64_t>& arrived) {
  std::vector<double> ms;
  for (const auto& [n, sentAt] : sent) {
    const auto it = arrived.find(static_cast<std::uint8_t>(n & 0xFF));
    if (it != arrived.end() && it->second >= sentAt) {
      ms.push_back(static_cast<double>(it->second - sentAt) / 1e6);
    }
  }
  Latencies result;
  result.frames = ms.size();
  if (ms.empty()) {
    return result;
  }
  std::sort(ms.begin(), ms.end());
  result.medianMs = ms[ms.size() / 2];
  result.p99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return result;
}

constexpr std::uint64_t kLatencyFrames = 200;  // under 256, so the pattern index is unique

// Publisher -> runtime -> router -> consumer.
Latencies throughRuntime() {
  kb::TempDir dir;
  const std::uint16_t ingress = kestova::testing::freePort();
  const std::uint16_t egress = kestova::testing::freePort();
  const auto router = kb::startRouter(dir, "router", ingress, egress);
  kb::RuntimeProcess runtime(dir, {"--live-endpoint", std::to_string(ingress), "--disable-high-quality"});
  Latencies result;
  {
    LatencyConsumer consumer(egress);
    if (router->started() && runtime.started() && consumer.valid()) {
      pub::PublisherOptions options;
      options.endpoint = std::to_string(runtime.inputPort());
      options.frames = kLatencyFrames;
      std::map<std::uint64_t, std::int64_t> sent;
      std::atomic<bool> stop{false};
      pub::TestPublisher(options).run(stop, [&](std::uint64_t n, std::int64_t at) { sent[n] = at; });
      kp::sleepForMs(500);

      result = summarize(sent, consumer.arrivals());
    }
  }
  runtime.stop();
  return result;
}

// Publisher -> router -> consumer: the publisher's frames behind a route barrier, at 24/1.
Latencies throughRouterAlone() {
  kb::TempDir dir;
  const std::uint16_t ingress = kestova::testing::freePort();
  const std::uint16_t egress = kestova::testing::freePort();
  const auto router = kb::startRouter(dir, "router", ingress, egress);
  Latencies result;
  {
    LatencyConsumer consumer(egress);
    kp::Socket link = media::connectLoopback(ingress, 5000);
    if (!router->started() || !consumer.valid() || !link) {
      return result;
    }
    const auto send = [&](const media::MediaPacket& packet) {
      return media::writePacket(link.get(), packet);
    };
    send(media::buildHelloPayload("bench-publisher", ""));
    send(media::buildVideoDescriptorPacket(1920, 1080, 1920, 24, 1, "NV12", "live", 1));
    send(media::buildAudioDescriptorPacket("live", 1, 48000, 2, "S16LE", 480));
    send(media::buildSignalStatePacket("active", 1, 1, "bench", ""));
    kp::sleepForMs(200);
    std::map<std::uint64_t, std::int64_t> sent;
    const std::int64_t t0 = kp::nowNs();
    for (std::uint64_t n = 0; n < kLatencyFrames; ++n) {
      kp::sleepUntilNs(t0 + static_cast<std::int64_t>(n * 41'666'667));
      media::MediaPacket frame = media::makeMediaPacket(
          media::MediaPacketType::videoFrame, media::MediaStream::video, n, n * 41'666'667,
          41'666'667, pub::testPattern(1920, 1080, n));
      sent[n] = kp::nowNs();
      if (!send(frame)) {
        break;
      }
      for (std::uint64_t b = 0; b < 4; ++b) {
        send(media::makeMediaPacket(media::MediaPacketType::audioBlock, media::MediaStream::audio,
                                    n * 4 + b, n * 41'666'667, 10'000'000,
                                    pub::testAudioBlock(480, n * 4 + b)));
      }
    }
    kp::sleepForMs(500);
    result = summarize(sent, consumer.arrivals());
  }
  return result;
}

void GlassToGlass(benchmark::State& state) {
  for (auto _ : state) {
    const Latencies runtime = throughRuntime();
    const Latencies router = throughRouterAlone();
    if (runtime.frames == 0 || router.frames == 0) {
      state.SkipWithError(("no frame arrived: " + std::to_string(runtime.frames) + " through the runtime, " +
                           std::to_string(router.frames) + " through the router alone").c_str());
      return;
    }
    state.counters["runtime_router_median_ms"] = runtime.medianMs;
    state.counters["runtime_router_p99_ms"] = runtime.p99Ms;
    state.counters["router_only_median_ms"] = router.medianMs;
    state.counters["router_only_p99_ms"] = router.p99Ms;
    state.counters["runtime_adds_median_ms"] = runtime.medianMs - router.medianMs;
    state.counters["frames_measured"] = static_cast<double>(runtime.frames);
  }
}
BENCHMARK(GlassToGlass)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::uint64_t peakResidentKiB(int pid) { return kestova::bench::residentMemory(pid).peakBytes / 1024; }

// What the runtime may hold beyond its idle figure: the negotiation queue, the Live (16 MiB) and
// High Quality (64 MiB) route queues, canonical staging (each picture with its scaled Live copy),
// and one packet being read.
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kQueueBoundsMiB =
    (static_cast<double>(kc::kNegotiationQueueLimitBytes) + 16.0 * kMiB + 64.0 * kMiB +
     static_cast<double>(kc::kStagingVideoFrames *
                         (kc::kCanonicalPictureBytes + kc::kLivePictureBytes +
                          media::kMediaPacketHeaderSize)) +
     static_cast<double>(kc::kStagingAudioBytes) + static_cast<double>(media::kMaxMediaPayloadBytes)) /
    kMiB;

void RuntimeMemory(benchmark::State& state, std::vector<std::string> publisherArguments) {
  for (auto _ : state) {
    kb::TempDir dir;
    const std::uint16_t liveIngress = kestova::testing::freePort();
    const std::uint16_t highQualityIngress = kestova::testing::freePort();
    const auto liveRouter =
        kb::startRouter(dir, "live-router", liveIngress, kestova::testing::freePort());
    const auto highQualityRouter =
        kb::startRouter(dir, "high-quality-router", highQualityIngress, kestova::testing::freePort());
    kb::RuntimeProcess runtime(dir, {"--live-endpoint", std::to_string(liveIngress),
                                     "--high-quality-endpoint", std::to_string(highQualityIngress)});
    if (!runtime.started()) {
      state.SkipWithError("cannot start the runtime");
      return;
    }
    kp::sleepForMs(3000);  // route queues fill with black and silence
    const std::uint64_t idleKiB = peakResidentKiB(runtime.pid());
    if (!publisherArguments.empty()) {
      std::string error;
      std::vector<std::string> arguments = {"--endpoint", std::to_string(runtime.inputPort())};
      arguments.insert(arguments.end(), publisherArguments.begin(), publisherArguments.end());
      pub::PublisherOptions options = pub::parsePublisherOptions(arguments, error);
      std::atomic<bool> stop{false};
      // A stalled publisher is released after 10 s.
      std::thread stopper([&] {
        const std::int64_t deadline = kp::nowNs() + 10'000'000'000;
        while (!stop && kp::nowNs() < deadline) {
          kp::sleepForMs(10);
        }
        stop = true;
      });
      pub::TestPublisher(options).run(stop);
      stop = true;
      stopper.join();
    }
    const std::uint64_t peakKiB = peakResidentKiB(runtime.pid());
    runtime.stop();
    state.counters["idle_peak_MiB"] = static_cast<double>(idleKiB) / 1024;
    state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024;
    state.counters["bound_MiB"] = static_cast<double>(idleKiB) / 1024 + kQueueBoundsMiB;
    if (static_cast<double>(peakKiB) / 1024 > static_cast<double>(idleKiB) / 1024 + kQueueBoundsMiB) {
      state.SkipWithError("the runtime grew past its queue bounds");
    }
  }
}
BENCHMARK_CAPTURE(RuntimeMemory, idle, std::vector<std::string>{})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(RuntimeMemory, four_times_24fps, std::vector<std::string>{"--frames", "480", "--speed", "4"})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(RuntimeMemory, unpaced, std::vector<std::string>{"--frames", "600", "--speed", "0"})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(RuntimeMemory, stall_mid_frame, std::vector<std::string>{"--frames", "48", "--violation", "stall-mid-packet"})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(RuntimeMemory, negotiation_overflow, std::vector<std::string>{"--frames", "48", "--violation", "queue-overflow"})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kb::findBuiltPrograms();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
