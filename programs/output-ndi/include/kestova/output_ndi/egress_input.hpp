#pragma once
// The receiving side of the adapter: which egress endpoint to connect to, and what one connection
// accepts from it.
//
// Rules every user can rely on:
// - The endpoint is resolved again before every connection attempt, so a new run of the Core
//   (a new instance id, hence a new endpoint name) is followed without a restart.
// - Files of the runtime directory are read only when they are regular files of at most 16 MiB,
//   opened without blocking: a FIFO or a device named there cannot hold the input loop.
// - An `EgressConnection` starts with no generation and no accepted descriptors: media are
//   refused until the route repeats its descriptors and barrier on this connection.
// - A rejected packet ends the connection; the message names the first failed check.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestova/media/packet.hpp"
#include "kestova/output_ndi/adapter_runtime.hpp"
#include "kestova/output_ndi/media.hpp"

namespace kestova::output_ndi {

// The most bytes read of one runtime-directory file.
inline constexpr std::size_t kMaxStateFileBytes = 16u * 1024u * 1024u;

// The egress endpoint name for these options, or "" with the reason in `error`.
std::string resolveEgressEndpoint(const AdapterOptions& options, std::string& error);

// The decoded value of the first JSON string member named `key` anywhere in `text`: a double
// quote, the key, a double quote, JSON white space, a colon, white space, then a non-empty JSON
// string. Not a JSON parse: it finds the member in any object and ignores what it cannot read.
// A key preceded by other characters ("previousInstanceId") does not match. A match whose value
// is empty or does not decode (bad escape, no closing quote) is skipped and the search goes on.
// "" when there is none.
std::string extractJsonStringField(std::string_view text, std::string_view key);

// The whole file, byte for byte, when it is a regular file of at most kMaxStateFileBytes; ""
// otherwise.
std::string readStateFile(const std::filesystem::path& path);

// The role the adapter announces in its hello: "kestova-output-ndi:" + profile.
std::string helloRole(std::string_view profile);

// A generation barrier as it was accepted.
struct AcceptedBarrier {
  std::uint32_t generation = 0;
  std::uint32_t inputGeneration = 0;
  std::string state;
  std::string reason;
  VideoDescriptor videoFormat;
  AudioDescriptor audioFormat;
};

// Where accepted barriers and media go. The adapter's runtime moves the queue's generation and
// publishes the status; a fuzzer or a test may only count.
class EgressSink {
 public:
  virtual ~EgressSink() = default;
  virtual void barrierAccepted(const AcceptedBarrier& barrier) = 0;
  // `audioFrames` is the sample frames (per channel) of an audio block, 0 for video.
  virtual void mediaAccepted(MediaQueueItem&& item, std::uint64_t audioFrames) = 0;
};

// The checks of one connection, fed whole packets in arrival order.
class EgressConnection {
 public:
  enum class Outcome {
    next,    // read the next packet
    ended,   // eof or error packet: the route ended this connection
    rejected,  // a check failed; the message is in error()
  };

  EgressConnection(std::string profile, EgressSink& sink);

  // The payload is moved on into the queued item when the packet is accepted.
  Outcome handle(media::MediaPacket&& packet);
  const std::string& error() const { return error_; }
  std::uint32_t currentGeneration() const { return generation_; }

 private:
  Outcome reject(std::string message);
  Outcome onVideoFormat(const media::MediaPacket& packet);
  Outcome onAudioFormat(const media::MediaPacket& packet);
  Outcome onSignalState(const media::MediaPacket& packet);
  Outcome onVideoFrame(media::MediaPacket&& packet);
  Outcome onAudioBlock(media::MediaPacket&& packet);

  std::string profile_;
  EgressSink& sink_;
  std::uint32_t generation_ = 0;
  VideoDescriptor video_;
  AudioDescriptor audio_;
  std::string error_;
};

}  // namespace kestova::output_ndi
