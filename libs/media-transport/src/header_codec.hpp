#pragma once
// Header encoding shared by encodePacket and the transport's vectored writes.

#include <cstddef>
#include <cstdint>

#include "kestova/media/packet.hpp"

namespace kestova::media::detail {

// Throws std::length_error "payload too large" when the payload exceeds 8 MiB.
void checkPayloadSize(std::size_t payloadBytes);
inline void checkPayloadSize(const MediaPacket& packet) { checkPayloadSize(packet.payload.size()); }

// The 40 header bytes of `header` with the real payload size (size checked by the caller).
void writeHeaderBytes(const MediaPacketHeader& header, std::size_t payloadBytes,
                      std::uint8_t* out);
inline void writeHeaderBytes(const MediaPacket& packet, std::uint8_t* out) {
  writeHeaderBytes(packet.header, packet.payload.size(), out);
}

}  // namespace kestova::media::detail
