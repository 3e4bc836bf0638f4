// The Input Adapter's Core input publisher sending 1920x1080 NV12 frames (3,110,400 bytes) and
// 480-frame audio blocks to a reader thread over loopback TCP, next to the media transport's own
// writePacket of the same frames.
//
// The publisher copies each frame into its reused packet buffer once and sends it in calls of at
// most 64 KiB (each call pushes the loopback transmit on its own, which writePacket's single
// vectored call does not), so it is slower than writePacket. Target: at least 25% of
// writePacket's speed, also while audio goes out on the same connection. At writePacket's usual
// 0.5-1 ms a frame, that keeps a frame at a few ms, a small part of the 41.7 ms of a 24/1 frame.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.hpp"
#include "kestova/input_adapter/core_publisher.hpp"
#include "kestova/media/packet.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/platform/socket.hpp"

namespace km = kestova::media;
namespace kp = kestova::platform;
using kestova::bench::reportFrames;

namespace {

std::vector<std::uint8_t> framePayload() {
  std::vector<std::uint8_t> frame(poc::kPublishedFrameBytes);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    frame[i] = static_cast<std::uint8_t>(i * 7);
  }
  return frame;
}

// A listener whose thread reads every packet of one connection into one reused buffer, as the
// runtime's input session does, until the connection ends. The connection is handed over under a
// lock, so the destructor can shut it down whether or not the thread has taken it yet.
class Reader {
 public:
  Reader() : listener_(km::listenLoopback(0)), port_(kp::localPort(listener_.get())) {
    thread_ = std::thread([this] {
      km::Socket accepted = km::acceptConnection(listener_.get());
      {
        std::lock_guard lock(mutex_);
        if (stopping_ || !accepted) {
          return;
        }
        connection_ = std::move(accepted);
      }
      km::MediaPacket packet;
      while (km::readPacket(connection_.get(), packet)) {
        packets_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ~Reader() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      kp::shutdownSocket(listener_.get());
      kp::shutdownSocket(connection_.get());
    }
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  km::Socket listener_;
  std::uint16_t port_;
  std::mutex mutex_;
  bool stopping_ = false;
  km::Socket connection_;
  std::atomic<std::uint64_t> packets_{0};
  std::thread thread_;
};

// One frame an iteration, 24/1 timestamps apart, until the benchmark has enough or a publish
// fails (the run is then marked as failed).
void publishFrames(benchmark::State& state, poc::CorePublisher& publisher) {
  const std::vector<std::uint8_t> source = framePayload();
  std::int64_t timestamp = 0;
  for (auto _ : state) {
    state.PauseTiming();  // the caller's copy of the picture is not the publisher's cost
    std::vector<std::uint8_t> frame = source;
    state.ResumeTiming();
    timestamp += 416'667;
    if (!publisher.publishVideo(std::move(frame), timestamp, nullptr)) {
      state.SkipWithError("publishVideo failed");
      break;
    }
  }
}

void BM_PublishVideo(benchmark::State& state) {
  Reader reader;
  poc::CorePublisher publisher;
  publisher.startPublisher(std::to_string(reader.port()), 24, 1, 0, {});
  publishFrames(state, publisher);
  if (publisher.snapshotPublisherStatus().droppedVideoFramesDisconnected != 0) {
    state.SkipWithError("frames were dropped");
  }
  publisher.stopPublisher();
  reportFrames(state, poc::kPublishedFrameBytes);
}

// Video on this thread while a second thread sends a 480-frame block every 10 ms, as the renderer
// pipe thread does: both go through the publisher's one mutex.
void BM_PublishVideoWithAudio(benchmark::State& state) {
  Reader reader;
  poc::CorePublisher publisher;
  publisher.startPublisher(std::to_string(reader.port()), 24, 1, 0, {});
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    const std::vector<std::int16_t> block(960, 1000);
    std::int64_t timestamp = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      timestamp += 100'000;
      publisher.publishAudio(block, 480, timestamp);
      kp::sleepForMs(10);
    }
  });
  publishFrames(state, publisher);
  stop = true;
  audio.join();
  publisher.stopPublisher();
  reportFrames(state, poc::kPublishedFrameBytes);
}

void BM_WritePacket(benchmark::State& state) {
  Reader reader;
  km::Socket socket = km::connectLoopback(reader.port(), 1000);
  const km::MediaPacket frame = km::makeMediaPacket(
      km::MediaPacketType::videoFrame, km::MediaStream::video, 0, 0, 41'666'667, framePayload());
  for (auto _ : state) {
    if (!km::writePacket(socket.get(), frame)) {
      state.SkipWithError("writePacket failed");
      break;
    }
  }
  reportFrames(state, poc::kPublishedFrameBytes);
}

void BM_PublishAudio(benchmark::State& state) {
  Reader reader;
  poc::CorePublisher publisher;
  publisher.startPublisher(std::to_string(reader.port()), 24, 1, 0, {});
  const std::vector<std::int16_t> block(960, 1000);
  std::int64_t timestamp = 0;
  for (auto _ : state) {
    timestamp += 100'000;
    if (!publisher.publishAudio(block, 480, timestamp)) {
      state.SkipWithError("publishAudio failed");
      break;
    }
  }
  publisher.stopPublisher();
  reportFrames(state, 1920);
}

}  // namespace

BENCHMARK(BM_PublishVideo)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_PublishVideoWithAudio)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_WritePacket)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_PublishAudio)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

int main(int argc, char** argv) {
  return kestova::bench::runBenchmarks(argc, argv,
                                       {{"BM_PublishVideo", "BM_WritePacket", 0.25},
                                        {"BM_PublishVideoWithAudio", "BM_WritePacket", 0.25}});
}
