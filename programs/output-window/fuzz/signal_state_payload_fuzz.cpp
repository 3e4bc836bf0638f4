// The signal state parser on any payload bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kestova/output_window/payloads.hpp"

// An accepted payload must carry a nonzero generation and one of three state names, or the run
// aborts; a payload the parser refuses counts as a pass.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestova::media::MediaPacket packet;
  packet.payload.assign(data, data + size);
  if (const auto signal = media_poc::parseSignalStatePayload(packet)) {
    if (signal->generation == 0 ||
        (signal->state != "active" && signal->state != "black_silence" &&
         signal->state != "no_input")) {
      std::abort();
    }
  }
  return 0;
}
