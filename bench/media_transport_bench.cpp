// 1920x1080 NV12 frames (3,110,400 bytes) from one thread to another over loopback TCP:
// writePacket/readPacket next to three plain socket loops of the same bytes (blocking recv,
// non-blocking recv with poll, recv with MSG_WAITALL; the fastest of them is the reference) and
// next to memcpy of them. The packet path adds a 40-byte header per frame; anything beyond that
// is our own overhead.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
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

// readPacket into a fresh shared payload each time, whose storage is not zero-filled before the
// bytes arrive, handed on by reference: what the runtime's input thread does now.
void BM_PacketPathFreshSharedPayload(benchmark::State& state) {
  Link link = connect();
  const km::MediaPacket frame = km::makeMediaPacket(
      km::MediaPacketType::videoFrame, km::MediaStream::video, 0, 0, 41'666'667, framePayload());
  std::atomic<bool> stop{false};
  std::thread writer = startWriter(link, stop, [&frame](km::SocketHandle socket) {
    return km::writePacket(socket, frame);
  });
  km::SharedPayload handedOn;
  for (auto _ : state) {
    km::SharedMediaPacket received;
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

// The writer side of the plain loops: blocking sends of the frame's bytes, no header.
std::thread startPlainWriter(Link& link, std::atomic<bool>& stop, const std::vector<std::uint8_t>& frame) {
  return startWriter(link, stop, [&frame](km::SocketHandle socket) {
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
}

// One plain loop: `receiveFrame` fills the buffer with one frame's bytes, no header, no framing.
template <class ReceiveFrame>
void plainLoop(benchmark::State& state, ReceiveFrame receiveFrame) {
  Link link = connect();
  const std::vector<std::uint8_t> frame = framePayload();
  std::atomic<bool> stop{false};
  std::thread writer = startPlainWriter(link, stop, frame);
  std::vector<std::uint8_t> received(kFrameBytes);
  for (auto _ : state) {
    if (!receiveFrame(link.reader.get(), received)) {
      state.SkipWithError("recv failed");
      break;
    }
    benchmark::DoNotOptimize(received.data());
  }
  finish(link, stop, writer);
  reportFrames(state, kFrameBytes);
}

// Blocking recv calls until the frame is complete.
void BM_PlainBlockingRecv(benchmark::State& state) {
  plainLoop(state, [](km::SocketHandle socket, std::vector<std::uint8_t>& buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
      const long result = kp::receiveSome(socket, buffer.data() + got, buffer.size() - got);
      if (result < 1) {
        return false;
      }
      got += static_cast<std::size_t>(result);
    }
    return true;
  });
}

// Non-blocking recv calls, and poll whenever the socket is drained: the shape of the packet
// path's own reads.
void BM_PlainNonBlockingRecvPoll(benchmark::State& state) {
  plainLoop(state, [](km::SocketHandle socket, std::vector<std::uint8_t>& buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
      const long result =
          kp::receiveSome(socket, buffer.data() + got, buffer.size() - got, /*dontWait=*/true);
      if (result > 0) {
        got += static_cast<std::size_t>(result);
        continue;
      }
      if (result == 0 || kp::waitReadableUntil(socket, -1) != kp::WaitResult::ready) {
        return false;
      }
    }
    return true;
  });
}

// One recv that waits for the whole frame (MSG_WAITALL), repeated only when it comes back short.
void BM_PlainRecvWaitAll(benchmark::State& state) {
  plainLoop(state, [](km::SocketHandle socket, std::vector<std::uint8_t>& buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
      const long result = kp::receiveWaitAll(socket, buffer.data() + got, buffer.size() - got);
      if (result < 1) {
        return false;
      }
      got += static_cast<std::size_t>(result);
    }
    return true;
  });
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
BENCHMARK(BM_PacketPathFreshSharedPayload)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_PlainBlockingRecv)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_PlainNonBlockingRecvPoll)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_PlainRecvWaitAll)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_Memcpy)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

int main(int argc, char** argv) {
  // The target is against the fastest plain loop of the run; each loop is shown as well, so a
  // slow loop can never flatter the packet path.
  const std::vector<std::string> plainLoops = {"BM_PlainBlockingRecv", "BM_PlainNonBlockingRecvPoll",
                                               "BM_PlainRecvWaitAll"};
  std::vector<kestova::bench::Comparison> comparisons;
  for (const char* subject :
       {"BM_PacketPath", "BM_PacketPathFreshPayload", "BM_PacketPathFreshSharedPayload"}) {
    comparisons.push_back({subject, "the fastest plain loop", 0.85, plainLoops});
    for (const std::string& loop : plainLoops) {
      comparisons.push_back({subject, loop, 0, {}});
    }
  }
  return kestova::bench::runBenchmarks(argc, argv, std::move(comparisons));
}
