#pragma once
// What the adapter accepts from a route's egress endpoint, and the unit of work between the input
// loop and the NDI sender. Every check here runs before a byte reaches the NDI runtime: the
// runtime gets pointers into our buffers and trusts the sizes we give it.

#include <cstdint>
#include <string>
#include <vector>

#include "kestova/media/packet.hpp"

namespace kestova::output_ndi {

// Payload of a videoFormat packet as the adapter keeps it.
struct VideoDescriptor {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t strideBytes = 0;
  std::uint32_t frameRateNumerator = 0;
  std::uint32_t frameRateDenominator = 1;
  std::string pixelFormat;  // "NV12" or "BGRA8"
  std::string profileId;
  std::uint32_t generation = 0;
};

// Payload of an audioFormat packet as the adapter keeps it.
struct AudioDescriptor {
  std::uint32_t sampleRate = 0;
  std::uint32_t channels = 0;
  std::uint32_t framesPerBlock = 0;
  std::string sampleFormat;  // "S16LE"
  std::string profileId;
  std::uint32_t generation = 0;
};

// Plane geometry of one picture, in 64-bit so that no product can wrap.
struct VideoLayout {
  std::uint64_t rowBytes = 0;
  std::uint64_t yStride = 0;
  std::uint64_t yPlaneBytes = 0;
  std::uint64_t uvRowBytes = 0;
  std::uint64_t uvStride = 0;
  std::uint64_t uvOffset = 0;
  std::uint64_t uvPlaneBytes = 0;
  std::uint64_t totalBytes = 0;
};

enum class MediaKind : std::uint32_t { video = 0, audio = 1 };

// One video frame or audio block on its way to the NDI sender. The payload is moved, never
// copied, from the receive buffer to the sender.
struct MediaQueueItem {
  MediaKind kind = MediaKind::video;
  std::uint32_t generation = 0;
  std::uint64_t sequence = 0;
  std::uint64_t ptsNs = 0;
  std::uint64_t durationNs = 0;
  VideoDescriptor videoFormat;  // meaningful for video
  AudioDescriptor audioFormat;  // meaningful for audio
  std::vector<std::uint8_t> payload;
};

// Descriptor parsing: false when a key is missing or a number does not parse.
bool parseVideoDescriptor(const media::MediaPacket& packet, VideoDescriptor& descriptor);
bool parseAudioDescriptor(const media::MediaPacket& packet, AudioDescriptor& descriptor);

// Checks. Each returns false with the message of the first failed check in `error`, and clears
// `error` on success.
bool computeVideoLayout(const VideoDescriptor& descriptor, VideoLayout& layout, std::string& error);
bool validateVideoDescriptor(const VideoDescriptor& descriptor, std::string& error);
bool validateAudioDescriptor(const AudioDescriptor& descriptor, std::string& error);
bool checkVideoPayload(const VideoDescriptor& descriptor, std::uint64_t payloadBytes,
                       VideoLayout& layout, std::string& error);

}  // namespace kestova::output_ndi
