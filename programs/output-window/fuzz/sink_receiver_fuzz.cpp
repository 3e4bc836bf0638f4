// The route receiver fed packets decoded from the input bytes, without a player; the summary of
// whatever arrived must be valid JSON with the same member order every time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "kestova/output_window/receiver.hpp"
#include "kestova/output_window/summary.hpp"

// Byte 0 sets the options, and the rest is read as header and payload pairs until a header is
// refused, the receiver declines a packet or too few bytes remain. The summary is built from the
// status the receiver was given, after finish().
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestova::media::kMediaPacketHeaderSize;
  media_poc::SinkOptions options;
  options.diagnostics = (size > 0 && (data[0] & 1) != 0);
  options.measurementBoundaryAfterMs = 1;
  if (size > 0 && (data[0] & 2) != 0) {
    options.profile = "live";
  }
  media_poc::SinkRunStatus status;
  media_poc::RouteReceiver receiver(options, status, nullptr, [](std::string_view) {});
  std::size_t at = size > 0 ? 1 : 0;
  // The offset never passes size, so this unsigned subtraction cannot wrap; empty input gives 0 -
  // 0 and skips the loop.
  while (size - at >= kMediaPacketHeaderSize) {
    kestova::media::MediaPacket packet;
    if (!kestova::media::decodePacketHeader(data + at, size - at, packet.header)) {
      break;
    }
    at += kMediaPacketHeaderSize;
    // A header may claim more than is left: with 10 bytes remaining and a payloadLength of 500, 10
    // are taken.
    const std::size_t length = std::min<std::size_t>(packet.header.payloadLength, size - at);
    packet.payload.assign(data + at, data + at + length);
    at += length;
    if (!receiver.handlePacket(std::move(packet))) {
      break;
    }
  }
  receiver.finish();
  const std::string document = media_poc::writeSummaryJson(media_poc::snapshotRunStatus(status));
  const auto parsed = nlohmann::ordered_json::parse(document, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.begin().key() != "selectedProfileId" ||
      parsed.back().is_null()) {
    std::abort();
  }
  return 0;
}
