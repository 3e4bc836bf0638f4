// The audio descriptor parser on any payload bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kestova/output_window/payloads.hpp"

// Copies the input into the payload alone, leaving the header at its defaults; an accepted format
// must be 48000 Hz, two channels and at least one frame per block.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestova::media::MediaPacket packet;
  packet.payload.assign(data, data + size);
  if (const auto format = media_poc::parseAudioFormatPayload(packet)) {
    if (format->sampleRate != 48000 || format->channels != 2 || format->framesPerBlock == 0) {
      std::abort();
    }
  }
  return 0;
}
