#pragma once
// Header encoding shared by encodePacket and the transport's vectored writes.

#include <cstdint>

#include "kestova/media/packet.hpp"

namespace kestova::media::detail {

// Throws std::length_error "payload too large" when the payload exceeds 8 MiB.
void checkPayloadSize(const MediaPacket& packet);

// The 40 header bytes of `packet` with its real payload size (size checked by the caller).
void writeHeaderBytes(const MediaPacket& packet, std::uint8_t* out);

}  // namespace kestova::media::detail
