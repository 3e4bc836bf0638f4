// The video descriptor parser on any payload bytes; an accepted descriptor's black reference
// stays within the payload limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kestova/output_window/payloads.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestova::media::MediaPacket packet;
  packet.payload.assign(data, data + size);
  if (const auto format = media_poc::parseVideoFormatPayload(packet)) {
    if (format->width == 0 || format->height == 0) {
      std::abort();
    }
    if (media_poc::blackReferenceFor(*format).size() > kestova::media::kMaxMediaPayloadBytes) {
      std::abort();
    }
  }
  return 0;
}
