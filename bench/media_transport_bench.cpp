// 1920x1080 NV12 frames (3,110,400 bytes) from one thread to another over loopback TCP:
// writePacket/readPacket next to a plain socket write/read loop of the same bytes and next to
// memcpy of them. The packet path adds a 40-byte header per frame; anything beyond that is our
// own overhead.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.hpp"
#include "kestova/media/packet.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/platform/socket.hpp"

namespace km = kestova::media;
namespace kp = kestova::platform;
using kestova::bench::reportFrames;

namespace {

constexpr std::size_t kFrameBytes = 1920 * 1080 * 3 / 2;

struct Link {
  km::Socket listener;
  km::Socket writer;
  km::Socket reader;
};

Link connect() {
  Link link;
  link.listener = km::listenLoopback(0);
  link.writer = km::connectLoopback(kp::localPort(link.listener.get()), 1000);
  link.reader = km::acceptConnection(link.listener.get());
  return link;
}

std::vector<std::uint8_t> framePayload() {
  std::vector<std::uint8_t> frame(kFrameBytes);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    frame[i] = static_cast<std::uint8_t>(i * 7);
  }
  return frame;
}

// The writer thread sends until the reader is done, then the reader shuts the link down.
template <class WriteOne>
std::thread startWriter(Link& link, std::atomic<bool>& stop, WriteOne writeOne) {
  return std::thread([&link, &stop, writeOne] {
    while (!stop.load(std::memory_order_relaxed) && writeOne(link.writer.get())) {
    }
  });
}

void finish(Link& link, std::atomic<bool>& stop, std::thread& writer) {
  stop = true;
  kp::shutdownSocket(link.reader.get());
  kp::shutdownSocket(link.writer.get());
  writer.join();
}

// readPacket into one packet that the reader keeps, as a reader loop that reuses its buffer does.
void BM_PacketPath(benchmark::State& state) {
  Link link = connect();
  const km::MediaPacket frame = km::makeMediaPacket(
      km::MediaPacketType::videoFrame, km::MediaStream::video, 0, 0, 41'666'667, framePayload());
  std::atomic<bool> stop{false};
  std::thread writer = startWriter(link, stop, [&frame](km::SocketHandle socket) {
    return km::writePacket(socket, frame);
  });
  km::MediaPacket received;
  for (auto _ : state) {
    if (!km::readPacket(link.reader.get(), received)) {
      state.SkipWithError("readPacket failed");
      break;
    }
    benchmark::DoNotOptimize(received.payload.data());
  }
  finish(link, stop, writer);
  reportFrames(state, kFrameBytes);
}

// readPacket into a fresh packet each time, whose payload is then handed on (moved out), as the
// runtime's input thread does.
void BM_PacketPathFreshPayload(benchmark::State& state) {
  Link link = connect();
  const km::MediaPacket frame = km::makeMediaPacket(
      km::MediaPacketType::videoFrame, km::MediaStream::video, 0, 0, 41'666'667, framePayload());
  std::atomic<bool> stop{false};
  std::thread writer = startWriter(link, stop, [&frame](km::SocketHandle socket) {
    return km::writePacket(socket, frame);
  });
  std::vector<std::uint8_t> handedOn;
  for (auto _ : state) {
    km::MediaPacket received;
    if (!km::readPacket(link.reader.get(), received)) {
      state.SkipWithError("readPacket failed");
      break;
    }
    handedOn = std::move(received.payload);
    benchmark::DoNotOptimize(handedOn.data());
  }
  finish(link, stop, writer);
  reportFrames(state, kFrameBytes);
}

// The same bytes with plain blocking send and recv calls, no header, no framing.
void BM_PlainSocketLoop(benchmark::State& state) {
  Link link = connect();
  const std::vector<std::uint8_t> frame = framePayload();
  std::atomic<bool> stop{false};
  std::thread writer = startWriter(link, stop, [&frame](km::SocketHandle socket) {
    std::size_t sent = 0;
    while (sent < frame.size()) {
      const long result = kp::sendSome(socket, frame.data() + sent, frame.size() - sent);
      if (result < 1) {
        return false;
      }
      sent += static_cast<std::size_t>(result);
    }
    return true;
  });
  std::vector<std::uint8_t> received(kFrameBytes);
  for (auto _ : state) {
    std::size_t got = 0;
    while (got < received.size()) {
      const long result = kp::receiveSome(link.reader.get(), received.data() + got, received.size() - got);
      if (result < 1) {
        state.SkipWithError("recv failed");
        break;
      }
      got += static_cast<std::size_t>(result);
    }
    benchmark::DoNotOptimize(received.data());
  }
  finish(link, stop, writer);
  reportFrames(state, kFrameBytes);
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<std::uint8_t> frame = framePayload();
  std::vector<std::uint8_t> copy(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(copy.data(), frame.data(), frame.size());
    benchmark::ClobberMemory();
  }
  reportFrames(state, kFrameBytes);
}

}  // namespace

BENCHMARK(BM_PacketPath)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_PacketPathFreshPayload)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_PlainSocketLoop)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_Memcpy)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

int main(int argc, char** argv) {
  return kestova::bench::runBenchmarks(argc, argv,
                                       {{"BM_PacketPath", "BM_PlainSocketLoop", 0.85},
                                        {"BM_PacketPathFreshPayload", "BM_PlainSocketLoop", 0.85}});
}
