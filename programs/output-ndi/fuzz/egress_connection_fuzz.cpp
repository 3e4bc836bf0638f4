// A byte stream from a route, cut into packets as the input loop does, through one connection's
// checks into a real queue. Nothing the peer sends may crash, overflow or leak.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kestova/media/packet.hpp"
#include "kestova/output_ndi/egress_input.hpp"
#include "kestova/output_ndi/media_queue.hpp"

namespace {

struct QueueSink : kestova::output_ndi::EgressSink {
  kestova::output_ndi::MediaQueue queue{1 << 20};
  void barrierAccepted(const kestova::output_ndi::AcceptedBarrier& barrier) override {
    queue.beginGeneration(barrier.generation);
  }
  void mediaAccepted(kestova::output_ndi::MediaQueueItem&& item, std::uint64_t) override {
    queue.push(std::move(item));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace media = kestova::media;
  QueueSink sink;
  kestova::output_ndi::EgressConnection connection("live", sink);
  std::size_t at = 0;
  while (size - at >= media::kMediaPacketHeaderSize) {
    media::MediaPacket packet;
    if (!media::decodePacketHeader(data + at, media::kMediaPacketHeaderSize, packet.header)) {
      break;
    }
    at += media::kMediaPacketHeaderSize;
    if (size - at < packet.header.payloadLength) {
      break;
    }
    packet.payload.assign(data + at, data + at + packet.header.payloadLength);
    at += packet.header.payloadLength;
    if (connection.handle(std::move(packet)) != kestova::output_ndi::EgressConnection::Outcome::next) {
      break;
    }
  }
  return 0;
}
