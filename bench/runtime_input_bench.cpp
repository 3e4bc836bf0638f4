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
// negotiation queue, the route queues (16 + 64 MiB), the staging (8 pictures, 2 s of audio) and
// one packet being read.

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

#include "kestova/media/transport.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "publisher.hpp"
#include "runtime_run.hpp"

namespace fs = std::filesystem;
namespace kp = kestova::platform;
namespace media = kestova::media;
namespace pub = kestova::publisher;

namespace {

const std::string kBin = KESTOVA_BIN_DIR;

// Ports reserved for this process, all different (the tests' reservation, shared across processes).
std::vector<std::uint16_t> freeBenchPorts(std::size_t count) {
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < count; ++i) {
    ports.push_back(kestova::testing::freePort());
  }
  return ports;
}

std::unique_ptr<kp::Process> startProgram(const std::string& name,
                                          const std::vector<std::string>& arguments) {
  kp::ProcessOptions options;
  options.executable = kBin + "/" + name;
  options.arguments = arguments;
  options.standardInput = kp::ChildStdio::null();
  options.standardOutput = kp::ChildStdio::null();
  options.standardError = kp::ChildStdio::null();
  auto process = kp::Process::start(options, nullptr, nullptr);
  return process ? std::make_unique<kp::Process>(std::move(*process)) : nullptr;
}

void stopProgram(std::unique_ptr<kp::Process>& process) {
  if (process) {
    process->sendSignal(kp::Process::Signal::terminate);
    if (!process->waitForExit(5000)) {
      process->terminate(1);
      process->waitForExit(5000);
    }
    process.reset();
  }
}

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

std::unique_ptr<kp::Process> startRouter(std::uint16_t ingress, std::uint16_t egress) {
  return startProgram("kestova-router", {"--ingress-name", std::to_string(ingress),
                                         "--egress-name", std::to_string(egress)});
}

// Publisher -> runtime -> router -> consumer.
Latencies throughRuntime() {
  const std::vector<std::uint16_t> ports = freeBenchPorts(3);
  const std::uint16_t input = ports[0];
  const std::uint16_t ingress = ports[1];
  const std::uint16_t egress = ports[2];
  auto router = startRouter(ingress, egress);
  const fs::path dir = fs::temp_directory_path() / ("kestova-bench-input-" + std::to_string(kp::currentProcessId()));
  fs::create_directories(dir);
  auto runtime = startProgram("kestova-canonical-runtime",
                              {"--input-endpoint", std::to_string(input), "--live-endpoint",
                               std::to_string(ingress), "--disable-high-quality", "--state-path",
                               (dir / "state.json").string(), "--stop-file", (dir / "stop").string()});
  Latencies result;
  {
    LatencyConsumer consumer(egress);
    if (router && runtime && consumer.valid()) {
      pub::PublisherOptions options;
      options.endpoint = std::to_string(input);
      options.frames = kLatencyFrames;
      std::map<std::uint64_t, std::int64_t> sent;
      std::atomic<bool> stop{false};
      pub::TestPublisher(options).run(stop, [&](std::uint64_t n, std::int64_t at) { sent[n] = at; });
      kp::sleepForMs(500);

      result = summarize(sent, consumer.arrivals());
    }
  }
  stopProgram(runtime);
  stopProgram(router);
  fs::remove_all(dir);
  return result;
}

// Publisher -> router -> consumer: the publisher's frames behind a route barrier, at 24/1.
Latencies throughRouterAlone() {
  const std::vector<std::uint16_t> ports = freeBenchPorts(2);
  const std::uint16_t ingress = ports[0];
  const std::uint16_t egress = ports[1];
  auto router = startRouter(ingress, egress);
  Latencies result;
  {
    LatencyConsumer consumer(egress);
    kp::Socket link = media::connectLoopback(ingress, 5000);
    if (!router || !consumer.valid() || !link) {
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
  stopProgram(router);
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

constexpr double kQueueBoundsMiB = 64.0 + 16.0 + 64.0 + 8 * 3110440.0 / 1048576 + 384000.0 / 1048576 + 8.0;

void RuntimeMemory(benchmark::State& state, std::vector<std::string> publisherArguments) {
  for (auto _ : state) {
    const std::vector<std::uint16_t> ports = freeBenchPorts(5);
    const std::uint16_t input = ports[0];
    auto liveRouter = startRouter(ports[1], ports[3]);
    auto highQualityRouter = startRouter(ports[2], ports[4]);
    const fs::path dir = fs::temp_directory_path() / ("kestova-bench-memory-" + std::to_string(kp::currentProcessId()));
    fs::create_directories(dir);
    auto runtime = startProgram("kestova-canonical-runtime",
                                {"--input-endpoint", std::to_string(input), "--live-endpoint",
                                 std::to_string(ports[1]), "--high-quality-endpoint",
                                 std::to_string(ports[2]), "--state-path",
                                 (dir / "state.json").string(), "--stop-file", (dir / "stop").string()});
    if (!runtime) {
      state.SkipWithError("cannot start the runtime");
      return;
    }
    kp::sleepForMs(3000);  // route queues fill with black and silence
    const std::uint64_t idleKiB = peakResidentKiB(runtime->pid());
    if (!publisherArguments.empty()) {
      std::string error;
      std::vector<std::string> arguments = {"--endpoint", std::to_string(input)};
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
    const std::uint64_t peakKiB = peakResidentKiB(runtime->pid());
    stopProgram(runtime);
    stopProgram(liveRouter);
    stopProgram(highQualityRouter);
    fs::remove_all(dir);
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

BENCHMARK_MAIN();
