// Header decoding followed by its payload, as a reader sees a byte stream: every packet whose
// header is accepted is taken from the bytes that follow, and must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kestova/media/packet.hpp"

namespace km = kestova::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t offset = 0;
  while (offset < size) {
    km::MediaPacketHeader header;
    if (!km::decodePacketHeader(data + offset, size - offset, header)) {
      break;
    }
    if (header.payloadLength > km::kMaxMediaPayloadBytes) {
      std::abort();  // an accepted header never claims more than the limit
    }
    const std::size_t available = size - offset - km::kMediaPacketHeaderSize;
    if (header.payloadLength > available) {
      break;  // the rest of the packet has not arrived
    }
    const std::uint8_t* payload = data + offset + km::kMediaPacketHeaderSize;
    km::MediaPacket packet;
    packet.header = header;
    packet.payload.assign(payload, payload + header.payloadLength);
    const std::vector<std::uint8_t> encoded = km::encodePacket(packet);
    const std::size_t packetSize = km::kMediaPacketHeaderSize + header.payloadLength;
    if (encoded.size() != packetSize || std::memcmp(encoded.data(), data + offset, packetSize) != 0) {
      std::abort();  // decode and encode disagree
    }
    std::string value;
    km::findPayloadValue(packet, "role", value);
    offset += packetSize;
  }
  return 0;
}
