// Renderer record to audioBlock on the runtime's input socket, in this process: a local pipe
// client writes one 10 ms record (480 frames, 3,904 bytes) as the renderer does; the renderer PCM
// pipe source reads it, converts it, runs the audio block sink (levels, marker, tones, the WAV
// file) and hands the block to a real CorePublisher, which sends the audioBlock packet over
// loopback TCP to a listener standing in for the runtime's input. The latency runs from just
// before the client's write to the moment the listener has read the whole packet.
//
// Its floor is measured in the same run: one 3,840-byte write on a local pipe and the read of
// all of it on the server's side, between the same kinds of threads.
//
// Both are paced at one record per 10 ms, as the renderer writes them, and each record is
// awaited before the next is written, so no queue builds up: what is measured is the way through
// the source and the publisher, not a backlog. Target: p99 under one record period (10 ms), so a
// record is on its way to the runtime before the next one is due.
//
// 2,000 records each (20 s); median, p99 and largest latency are counters of each benchmark.

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kestova/common/renderer_pcm.hpp"
#include "kestova/common/time.hpp"
#include "kestova/input_adapter/core_publisher.hpp"
#include "kestova/input_adapter/measurement_recorder.hpp"
#include "kestova/input_adapter/renderer_pcm_pipe_source.hpp"
#include "kestova/media/packet.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/socket.hpp"

namespace km = kestova::media;
namespace kp = kestova::platform;

namespace {

constexpr std::uint32_t kFrames = 480;
constexpr std::size_t kPayloadBytes = kFrames * 8;
constexpr std::int64_t kPeriodNs = 10'000'000;
constexpr int kRecords = 2000;
constexpr std::int64_t kArrivalTimeoutNs = 5'000'000'000;

// A pipe name of this process alone, so that parallel runs never meet.
std::string pipeName(const std::string& what) {
  return std::string(kp::kPipeNamePrefix) + "kestova-bench-" +
         std::to_string(kp::currentProcessId()) + "-" + what;
}

std::u16string utf16(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

// Arrival times (monotonic ns) noted by a reader thread, awaited one by one by the writer.
class Arrivals {
 public:
  void note(std::int64_t atNs) {
    {
      std::lock_guard lock(mutex_);
      times_.push_back(atNs);
    }
    changed_.notify_all();
  }

  // The arrival with this index (0 = the first), or none when it has not come within 5 s.
  std::optional<std::int64_t> await(std::size_t index) {
    std::unique_lock lock(mutex_);
    const bool came = changed_.wait_for(lock, std::chrono::nanoseconds(kArrivalTimeoutNs),
                                        [&] { return times_.size() > index; });
    return came ? std::optional<std::int64_t>(times_[index]) : std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::int64_t> times_;
};

// The runtime's input as far as the benchmark needs it: a loopback listener whose thread reads
// every packet of one connection and notes when each audioBlock has been read whole.
class AudioBlockListener {
 public:
  AudioBlockListener()
      : listener_(km::listenLoopback(0)), port_(kp::localPort(listener_.get())) {
    if (listener_) {
      thread_ = std::thread([this] { run(); });
    }
  }
  ~AudioBlockListener() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      kp::shutdownSocket(listener_.get());
      kp::shutdownSocket(connection_.get());
    }
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  AudioBlockListener(const AudioBlockListener&) = delete;
  AudioBlockListener& operator=(const AudioBlockListener&) = delete;

  bool valid() const { return thread_.joinable(); }
  std::uint16_t port() const { return port_; }
  Arrivals& arrivals() { return arrivals_; }

 private:
  void run() {
    km::MediaPacket packet;
    for (;;) {
      kp::Socket connection = km::acceptConnection(listener_.get());
      {
        std::lock_guard lock(mutex_);
        if (stopping_ || !connection) {
          return;
        }
        connection_ = std::move(connection);
      }
      while (km::readPacket(connection_.get(), packet)) {
        const std::int64_t arrivalNs = kp::nowNs();
        if (packet.header.type == km::MediaPacketType::audioBlock) {
          arrivals_.note(arrivalNs);
        }
      }
      std::lock_guard lock(mutex_);
      km::closeSocket(connection_);
      if (stopping_) {
        return;
      }
    }
  }

  kp::Socket listener_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  bool stopping_ = false;
  kp::Socket connection_;
  Arrivals arrivals_;
  std::thread thread_;
};

// 480 frames of a 1 kHz tone at -20 dBFS as little-endian float32 stereo.
std::vector<std::byte> tonePayload() {
  std::vector<std::byte> payload;
  payload.reserve(kPayloadBytes);
  for (std::uint32_t n = 0; n < kFrames; ++n) {
    const auto value =
        static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * 1000.0 * n / 48000.0));
    std::byte sample[4];
    std::memcpy(sample, &value, sizeof sample);
    payload.insert(payload.end(), sample, sample + 4);
    payload.insert(payload.end(), sample, sample + 4);
  }
  return payload;
}

// Median, p99 (nearest rank) and largest of the latencies, in ms, as counters; kept for the
// closing lines.
struct Spread {
  double medianMs = 0;
  double p99Ms = 0;
  double maxMs = 0;
};
std::map<std::string, Spread> spreads;

void reportLatencies(benchmark::State& state, const std::string& name,
                     std::vector<std::int64_t> latencies) {
  if (latencies.empty()) {
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  const auto rank = [&](double fraction) {
    const auto index = static_cast<std::size_t>(
                           std::ceil(fraction * static_cast<double>(latencies.size()))) - 1;
    return static_cast<double>(latencies[std::min(index, latencies.size() - 1)]) / 1e6;
  };
  const Spread spread{rank(0.5), rank(0.99), static_cast<double>(latencies.back()) / 1e6};
  spreads[name] = spread;
  state.counters["median_ms"] = spread.medianMs;
  state.counters["p99_ms"] = spread.p99Ms;
  state.counters["max_ms"] = spread.maxMs;
}

// Writes one message per 10 ms on absolute deadlines with `write`, awaits its arrival and takes
// the time from just before the write to the arrival as the iteration's time.
template <class Write>
void pacedRoundTrips(benchmark::State& state, const std::string& name, Arrivals& arrivals,
                     Write write) {
  std::vector<std::int64_t> latencies;
  latencies.reserve(kRecords);
  std::int64_t deadline = kp::nowNs();
  std::size_t index = 0;
  for (auto _ : state) {
    deadline += kPeriodNs;
    kp::sleepUntilNs(deadline);
    const std::int64_t startNs = kp::nowNs();
    if (!write(index)) {
      state.SkipWithError("the write failed");
      break;
    }
    const std::optional<std::int64_t> arrivalNs = arrivals.await(index);
    if (!arrivalNs) {
      state.SkipWithError("nothing arrived within 5 s");
      break;
    }
    ++index;
    latencies.push_back(*arrivalNs - startNs);
    state.SetIterationTime(static_cast<double>(*arrivalNs - startNs) / 1e9);
  }
  reportLatencies(state, name, std::move(latencies));
}

void RecordToAudioBlock(benchmark::State& state) {
  AudioBlockListener listener;
  if (!listener.valid()) {
    state.SkipWithError("no loopback listener");
    return;
  }
  const std::string name = pipeName("record-to-block");
  const std::filesystem::path wav =
      std::filesystem::temp_directory_path() /
      ("kestova-renderer-pcm-publish-bench-" + std::to_string(kp::currentProcessId()) + ".wav");
  const std::int64_t frequency = poc::queryPerformanceFrequency();
  poc::CorePublisher publisher;
  try {
    publisher.startPublisher(std::to_string(listener.port()), 24, 1, poc::readQpc100ns(frequency),
                             {});
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  poc::AudioConfiguration configuration;
  configuration.pipeName = utf16(name);
  configuration.wavPath = wav;
  configuration.publish = [&publisher](std::span<const std::int16_t> samples,
                                       std::uint32_t frames, std::int64_t time) {
    return publisher.publishAudio(samples, frames, time);
  };
  poc::MeasurementRecorder recorder;
  {
    poc::RendererPcmPipeSource source(configuration, &recorder, frequency);
    std::optional<kp::PipeConnection> client;
    try {
      source.start();
      std::uint32_t error = 0;
      client = kp::connectPipe(name, &error);
      if (!client) {
        throw std::runtime_error("connecting to the renderer pipe failed: " +
                                 std::to_string(error));
      }
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }

    const std::vector<std::byte> payload = tonePayload();
    std::vector<std::byte> record(poc::kRendererPcmHeaderBytes + kPayloadBytes);
    std::copy(payload.begin(), payload.end(), record.begin() + poc::kRendererPcmHeaderBytes);
    poc::RendererPcmFrameHeader header;
    header.frameCount = kFrames;
    header.payloadBytes = kPayloadBytes;
    pacedRoundTrips(state, "RecordToAudioBlock", listener.arrivals(), [&](std::size_t index) {
      header.sequence = index;
      header.samplePosition = std::uint64_t{index} * kFrames;
      header.timestampNs = static_cast<std::uint64_t>(kp::nowNs());
      const auto bytes = poc::encodeRendererPcmHeader(header);
      std::copy(bytes.begin(), bytes.end(), record.begin());
      return client->write(record).ok();
    });
    client.reset();
    source.stop();
    if (!source.errorText().empty()) {
      state.SkipWithError(("the pipe source failed: " + source.errorText()).c_str());
    }
  }
  publisher.stopPublisher();
  std::error_code ignored;
  std::filesystem::remove(wav, ignored);
}

// The floor: the same bytes of samples through a local pipe alone.
void PipeWriteAndRead(benchmark::State& state) {
  const std::string name = pipeName("one-way");
  std::uint32_t error = 0;
  std::optional<kp::PipeServer> server = kp::PipeServer::create(name, &error);
  if (!server) {
    state.SkipWithError(("the pipe server failed: " + std::to_string(error)).c_str());
    return;
  }
  Arrivals arrivals;
  std::thread reader([&] {
    kp::PipeAcceptResult accepted = server->accept(-1, 10000);
    if (!accepted.connected()) {
      return;
    }
    std::vector<std::byte> buffer(65536);
    std::size_t got = 0;
    for (;;) {
      const kp::PipeIoResult result = accepted.connection.read(buffer);
      if (!result.ok()) {
        return;
      }
      // Each message is awaited before the next is written, so a read never spans two.
      got += result.bytes;
      if (got >= kPayloadBytes) {
        arrivals.note(kp::nowNs());
        got -= kPayloadBytes;
      }
    }
  });
  std::optional<kp::PipeConnection> client = kp::connectPipe(name, &error);
  if (!client) {
    state.SkipWithError(("connecting to the pipe failed: " + std::to_string(error)).c_str());
  } else {
    const std::vector<std::byte> payload = tonePayload();
    pacedRoundTrips(state, "PipeWriteAndRead", arrivals,
                    [&](std::size_t) { return client->write(payload).ok(); });
    client.reset();  // the reader's next read ends
  }
  reader.join();
}

BENCHMARK(RecordToAudioBlock)->UseManualTime()->Iterations(kRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(PipeWriteAndRead)->UseManualTime()->Iterations(kRecords)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto record = spreads.find("RecordToAudioBlock");
  const auto pipe = spreads.find("PipeWriteAndRead");
  if (record == spreads.end()) {
    std::printf("record to audioBlock: not measured in this run\n");
    return 0;
  }
  std::printf("record to audioBlock: median %.3f ms, p99 %.3f ms, max %.3f ms (target p99 under "
              "10 ms: %s)\n",
              record->second.medianMs, record->second.p99Ms, record->second.maxMs,
              record->second.p99Ms < 10.0 ? "met" : "MISSED");
  if (pipe != spreads.end()) {
    std::printf("3,840-byte local pipe write and read: median %.3f ms, p99 %.3f ms, max %.3f ms; "
                "the source and the publisher add %.3f ms at the median\n",
                pipe->second.medianMs, pipe->second.p99Ms, pipe->second.maxMs,
                record->second.medianMs - pipe->second.medianMs);
  }
  return 0;
}
