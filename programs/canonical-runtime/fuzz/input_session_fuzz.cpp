// Drives one input session with an arbitrary packet stream, as the socket loop would feed it.
//
// Input: one byte that picks the runtime's routes and modes, then packets as on the wire (a
// 40-byte header and its payload). A header the decoder rejects, or a packet cut short by the end
// of the data, ends the stream as a lost connection. Whatever arrives, the session must end its
// generation cleanly and the runtime must stay consistent.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "kestova/canonical/input_session.hpp"
#include "kestova/canonical/transitions.hpp"

using namespace kestova::canonical;
namespace media = kestova::media;

namespace {

RuntimeOptions optionsFor(std::uint8_t mode) {
  RuntimeOptions options;
  options.statePath = "unused.json";
  options.stopFile = "unused.stop";
  options.liveEndpoint = (mode & 0x01) ? "1" : "";
  options.highQualityEndpoint = (mode & 0x02) ? "2" : "";
  options.programThruEndpoint = (mode & 0x04) ? "3" : "";
  options.lowLatencyEndpoint = (mode & 0x08) ? "4" : "";
  options.programSharedFastPath = (mode & 0x10) != 0;
  // --low-latency-live only where the options allow it.
  options.lowLatencyLive = (mode & 0x20) && (mode & 0x01) && !(mode & 0x02) && !(mode & 0x08);
  static const std::uint32_t readyFrames[] = {1, 2, 4, 4};
  options.configuredReadyVideoFrames = readyFrames[(mode >> 6) & 0x03];
  if (options.liveEndpoint.empty() && options.highQualityEndpoint.empty() &&
      options.programThruEndpoint.empty() && options.lowLatencyEndpoint.empty()) {
    options.programThruEndpoint = "3";
  }
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  CanonicalRuntime runtime(optionsFor(data[0]));
  runtime.out = nullptr;
  runtime.err = nullptr;
  // The start-up barriers, as the runtime sends them.
  outputsTransition(runtime, "black_silence", 0, "core_start", kCanonicalFramesPerBlock);
  lowLatencyTransition(runtime, "black_silence", 0, "core_start", kCanonicalFramesPerBlock);
  if (runtime.programSharedFastPath) {
    programThruStartupTransition(runtime);
  }
  openInputGeneration(runtime, 1);
  runtime.activeInputGeneration = 1;

  std::size_t offset = 1;
  auto next = [&](MediaPacket& packet) {
    if (size - offset < media::kMediaPacketHeaderSize ||
        !media::decodePacketHeader(data + offset, size - offset, packet.header) ||
        size - offset - media::kMediaPacketHeaderSize < packet.header.payloadLength) {
      return false;
    }
    offset += media::kMediaPacketHeaderSize;
    packet.payload.assign(data + offset, data + offset + packet.header.payloadLength);
    offset += packet.header.payloadLength;
    return true;
  };

  InputSession session(runtime, 1);
  MediaPacket packet;
  if (session.start(next(packet) ? &packet : nullptr)) {
    for (;;) {
      packet = MediaPacket{};
      if (!next(packet)) {
        session.disconnect();
        break;
      }
      if (!session.handlePacket(media::shareMediaPacket(std::move(packet))) ||
          !session.handleIdle()) {
        break;
      }
    }
    session.finish();
  }
  // Every accepted generation ends with a state and a reason.
  std::lock_guard lock(runtime.mutex);
  if (runtime.running.load() && runtime.input.state != "no_input" &&
      runtime.input.state != "input_error") {
    __builtin_trap();
  }
  return 0;
}
