// The Program shared producer on the video thread: what `submitFrame` costs for a 1920x1080 NV12
// frame (slot copy, ready fence, 76-byte metadata send) next to memcpy of its 3,110,400 bytes, and
// how long a frame takes from `submitFrame` until the presenter's ready wait has passed (median
// and p99) next to a one-way 76-byte loopback message. The presenter is the test presenter in
// this process, releasing every frame as soon as it has seen it.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.hpp"
#include "nv12_source_picture.hpp"
#include "kestova/input_adapter/program_shared_producer.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/shared_gpu.hpp"
#include "kestova/platform/socket.hpp"
#include "test_presenter.hpp"

namespace kp = kestova::platform;
using kestova::bench::reportFrames;

namespace {

constexpr std::uint32_t kWidth = kestova::bench::kSharedPictureWidth;
constexpr std::uint32_t kHeight = kestova::bench::kSharedPictureHeight;
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 3 / 2;  // 3,110,400
constexpr std::size_t kMessageBytes = 76;

// A producer with its pool accepted by an in-process presenter.
struct Link {
  Link() {
    poc::testing::TestPresenterOptions options;
    options.checksumSlots = false;
    presenter = std::make_unique<poc::testing::TestPresenter>(options);
    producer = poc::createProgramSharedProducer();
    source = device ? kestova::bench::nv12SourcePicture(*device) : nullptr;
    if (!device || !source || !presenter->listening()) {
      return;
    }
    poc::ProgramSharedProducerConfig config;
    config.endpoint = std::to_string(presenter->port());
    config.consumerPid = static_cast<std::uint32_t>(kp::currentProcessId());
    config.frameRateNumerator = 24;
    std::string error;
    if (!producer->start(device.get(), &device->immediateContext(), config, error)) {
      return;
    }
    const std::int64_t deadline = kp::nowNs() + 10'000'000'000;
    while (!producer->status().poolReady && kp::nowNs() < deadline) {
      kp::sleepForMs(1);
    }
    ready = producer->status().poolReady;
  }

  std::shared_ptr<kp::GpuDevice> device = kp::GpuDevice::create();
  std::unique_ptr<poc::testing::TestPresenter> presenter;
  std::unique_ptr<poc::ProgramSharedProducer> producer;
  std::unique_ptr<kp::GpuTexture> source;
  bool ready = false;
};

void reportLatencies(benchmark::State& state, std::vector<std::int64_t>& samplesNs) {
  if (samplesNs.empty()) {
    return;
  }
  std::sort(samplesNs.begin(), samplesNs.end());
  const auto at = [&](double fraction) {
    return static_cast<double>(
               samplesNs[std::min(samplesNs.size() - 1,
                                  static_cast<std::size_t>(fraction * samplesNs.size()))]) /
           1000.0;
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

void BM_SubmitFrame(benchmark::State& state) {
  Link link;
  if (!link.ready) {
    state.SkipWithError("no pool");
    return;
  }
  std::uint64_t sequence = 0;
  std::string error;
  for (auto _ : state) {
    const std::size_t before = link.presenter->frameCount();
    const poc::SharedFrameMetadata metadata{1, ++sequence, sequence * 41'666'666, 41'666'666, 0};
    const std::int64_t begin = kp::nowNs();
    const auto result = link.producer->submitFrame(link.source.get(), 0, metadata, error);
    state.SetIterationTime(static_cast<double>(kp::nowNs() - begin) / 1e9);
    if (result != poc::SharedSubmitResult::sent) {
      state.SkipWithError(("submit failed: " + error).c_str());
      return;
    }
    // Untimed: the presenter releases the slot, as it does between frames 42 ms apart, so every
    // timed call is the copying path and never the cheap drop of a full pool.
    if (!link.presenter->waitUntil(
            [before](const poc::testing::TestPresenter& p) { return p.frameCount() > before; },
            5000)) {
      state.SkipWithError("the presenter never saw the frame");
      return;
    }
  }
  reportFrames(state, kFrameBytes);
}

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<std::uint8_t> source(kFrameBytes);
  for (std::size_t i = 0; i < source.size(); ++i) {
    source[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
  }
  std::vector<std::vector<std::uint8_t>> outputs(8, std::vector<std::uint8_t>(kFrameBytes));
  std::size_t next = 0;
  for (auto _ : state) {
    std::memcpy(outputs[next++ % 8].data(), source.data(), kFrameBytes);
    benchmark::ClobberMemory();
  }
  reportFrames(state, kFrameBytes);
}

// From submitFrame until the presenter's ready wait has returned: the whole call (slot copy,
// fence, metadata send) and, apart, the link alone: from the call's return, when the metadata has
// been sent, until the ready wait returned. The second compares with a one-way loopback message.
void BM_SubmitToPresenterReady(benchmark::State& state) {
  Link link;
  if (!link.ready) {
    state.SkipWithError("no pool");
    return;
  }
  std::vector<std::int64_t> samples;
  std::vector<std::int64_t> linkSamples;
  std::uint64_t sequence = 0;
  std::string error;
  for (auto _ : state) {
    const std::size_t before = link.presenter->frameCount();
    const std::int64_t begin = kp::nowNs();
    const poc::SharedFrameMetadata metadata{1, ++sequence, sequence * 41'666'666, 41'666'666, 0};
    if (link.producer->submitFrame(link.source.get(), 0, metadata, error) !=
        poc::SharedSubmitResult::sent) {
      state.SkipWithError(("submit failed: " + error).c_str());
      return;
    }
    const std::int64_t sent = kp::nowNs();
    if (!link.presenter->waitUntil(
            [before](const poc::testing::TestPresenter& p) { return p.frameCount() > before; },
            5000)) {
      state.SkipWithError("the presenter never saw the frame");
      return;
    }
    const std::int64_t readyAt = link.presenter->lastFrame().readyAtNs;
    const std::int64_t elapsed = std::max<std::int64_t>(0, readyAt - begin);
    samples.push_back(elapsed);
    linkSamples.push_back(std::max<std::int64_t>(0, readyAt - sent));
    state.SetIterationTime(static_cast<double>(elapsed) / 1e9);
  }
  reportLatencies(state, samples);
  if (!linkSamples.empty()) {
    std::sort(linkSamples.begin(), linkSamples.end());
    state.counters["link_p50_us"] =
        static_cast<double>(linkSamples[linkSamples.size() / 2]) / 1000.0;
    state.counters["link_p99_us"] = static_cast<double>(linkSamples[std::min(
                                        linkSamples.size() - 1,
                                        static_cast<std::size_t>(0.99 * linkSamples.size()))]) /
                                    1000.0;
  }
}

// One 76-byte message from one loopback socket to a reader blocked on the other end.
void BM_LoopbackMessage76(benchmark::State& state) {
  kp::Socket listener = kp::listenTcpLoopback(0, 1);
  kp::Socket sender = kp::newTcpSocket();
  if (!listener || !sender ||
      !kp::connectTcpLoopback(sender.get(), kp::localPort(listener.get()), kp::nowNs() + 1'000'000'000)) {
    state.SkipWithError("no loopback connection");
    return;
  }
  kp::Socket receiver = kp::acceptTcp(listener.get());
  std::atomic<std::int64_t> receivedAt{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::uint8_t buffer[kMessageBytes];
    while (!done) {
      std::int64_t started = -1;
      if (!kp::receiveExact(receiver.get(), buffer, sizeof buffer, started, 2'000'000'000)) {
        return;
      }
      receivedAt.store(kp::nowNs());
    }
  });
  std::vector<std::int64_t> samples;
  std::uint8_t message[kMessageBytes] = {};
  for (auto _ : state) {
    receivedAt.store(0);
    const std::int64_t begin = kp::nowNs();
    if (kp::sendSome(sender.get(), message, sizeof message) != static_cast<long>(sizeof message)) {
      state.SkipWithError("send failed");
      break;
    }
    std::int64_t at = 0;
    while ((at = receivedAt.load()) == 0) {
    }
    samples.push_back(at - begin);
    state.SetIterationTime(static_cast<double>(at - begin) / 1e9);
  }
  done = true;
  kp::shutdownSocket(receiver.get());
  reader.join();
  reportLatencies(state, samples);
}

}  // namespace

BENCHMARK(BM_SubmitFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_MemcpyFrame)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_SubmitToPresenterReady)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_LoopbackMessage76)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

int main(int argc, char** argv) {
  return kestova::bench::runBenchmarks(
      argc, argv,
      {{"BM_SubmitFrame", "BM_MemcpyFrame", 0},
       {"BM_SubmitToPresenterReady", "BM_LoopbackMessage76", 0}});
}
