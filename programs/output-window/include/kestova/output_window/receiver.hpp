#pragma once
// The route receiver of the standard mode: connects to the egress endpoint, says hello, reads
// packets until the stream ends or fails, checks descriptors, generations and signal states,
// keeps the run status and hands media to the player.
//
// The packet handling (`RouteReceiver`) is separate from the socket, so tests and fuzzers can feed
// it packets straight from bytes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kestova/media/packet.hpp"
#include "kestova/output_window/options.hpp"
#include "kestova/output_window/playback.hpp"
#include "kestova/output_window/run_status.hpp"

namespace media_poc {

// Receives whole console lines (each ends with a line feed).
using LineWriter = std::function<void(std::string_view line)>;

inline constexpr std::int64_t kConnectGiveUpNs = 5'000'000'000;

// "hello", "videoFormat", ..., "unknown" for any value without a name.
std::string_view packetTypeName(std::uint16_t type);

class RouteReceiver {
 public:
  // `playback` may be null (headless: the receiver only counts).
  RouteReceiver(const SinkOptions& options, SinkRunStatus& status, Playback* playback,
                LineWriter out);

  // Handles one packet that was read whole. False when the packet ended the run (its exit reason
  // is then stored); true to go on reading.
  bool handlePacket(kestova::media::MediaPacket&& packet);

  // The end of the packet loop: a run still "running" ends "disconnected".
  void finish();

 private:
  bool fail(const char* exitReason, const char* connectionState);
  bool handleVideoFormat(const kestova::media::MediaPacket& packet);
  bool handleAudioFormat(const kestova::media::MediaPacket& packet);
  bool handleSignalState(const kestova::media::MediaPacket& packet);
  void recordMedia(const kestova::media::MediaPacket& packet, std::uint64_t receiveNs, bool checked,
                   bool blackOrSilent);

  const SinkOptions& options_;
  SinkRunStatus& status_;
  Playback* playback_;
  LineWriter out_;
  std::vector<std::uint8_t> blackReference_;
  std::size_t blackLumaBytes_ = 0;  // the NV12 luma part of the reference, 0 for BGRA8
  // Per signal segment, reset only when a new segment opens.
  std::string currentState_ = "waiting";
  std::uint64_t segmentVideoCount_ = 0;
  std::uint64_t segmentAudioCount_ = 0;
  bool segmentNonBlackSeen_ = false;
  bool segmentNonSilentSeen_ = false;
};

// The receiver thread body. Always ends by setting `receiverFinished`.
void consumerReceiverLoop(const SinkOptions& options, SinkRunStatus& status,
                          ReceiverConnection& connection, Playback* playback,
                          std::atomic<bool>& receiverFinished, LineWriter out, LineWriter err);

}  // namespace media_poc
