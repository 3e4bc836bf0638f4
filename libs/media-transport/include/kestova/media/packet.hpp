#pragma once
// The media packet protocol: every media link carries a stream of packets, each a 40-byte
// little-endian header followed by its payload.
//
// Header layout (no padding):
//   0 u32 magic "MKTL"   4 u16 version 2    6 u16 type      8 u32 payloadLength (<= 8 MiB)
//  12 u32 stream        16 u64 sequence    24 u64 ptsNs    32 u64 durationNs
//
// Control, format and signal packets carry a text payload of "key=value\n" lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestova::media {

inline constexpr std::uint32_t kMediaPacketMagic = 0x4C544B4Du;  // "MKTL" read little-endian
inline constexpr std::uint16_t kMediaPacketVersion = 2;
inline constexpr std::size_t kMediaPacketHeaderSize = 40;
inline constexpr std::size_t kMaxMediaPayloadBytes = 8u * 1024u * 1024u;  // 8,388,608

// Any 16-bit value may arrive on the wire; the named ones are the types the system sends.
enum class MediaPacketType : std::uint16_t {
  hello = 1,
  videoFormat = 2,
  audioFormat = 3,
  videoFrame = 4,
  audioBlock = 5,
  eof = 6,
  error = 7,
  signalState = 8,
  videoFrameReference = 9,
  videoFrameWithSharedReference = 10,
  programSharedVideoFormat = 11,
};

enum class MediaStream : std::uint32_t {
  control = 0,
  video = 1,
  audio = 2,
};

struct MediaPacketHeader {
  std::uint32_t magic = kMediaPacketMagic;
  std::uint16_t version = kMediaPacketVersion;
  MediaPacketType type{};
  std::uint32_t payloadLength = 0;
  MediaStream stream{};
  std::uint64_t sequence = 0;
  std::uint64_t ptsNs = 0;
  std::uint64_t durationNs = 0;
};

// A packet in memory. The encoder ignores header.magic, header.version and header.payloadLength
// and writes the constants and the payload's real size.
struct MediaPacket {
  MediaPacketHeader header;
  std::vector<std::uint8_t> payload;
};

// --- Encoding ---------------------------------------------------------------------------------

// Appends 4 or 8 bytes, least significant first.
void appendU32LE(std::vector<std::uint8_t>& bytes, std::uint32_t value);
void appendU64LE(std::vector<std::uint8_t>& bytes, std::uint64_t value);

// Appends key, "=", value and a line feed.
void appendKeyValue(std::vector<std::uint8_t>& payload, std::string_view key,
                    std::string_view value);

// The whole packet (header and payload) in one buffer, reserved once. Throws std::length_error
// "payload too large" when the payload holds more than 8,388,608 bytes.
std::vector<std::uint8_t> encodePacket(const MediaPacket& packet);

// --- Builders (header fields not named are 0) -------------------------------------------------

// hello: role, then sharedSessionId when it is not empty.
MediaPacket buildHelloPayload(std::string_view role, std::string_view sharedSessionId);

MediaPacket buildVideoFormatPacket(std::uint32_t width, std::uint32_t height,
                                   std::uint32_t strideBytes, std::uint32_t frameRateNumerator,
                                   std::uint32_t frameRateDenominator,
                                   std::string_view pixelFormat);

// A route's video descriptor: the video format followed by profileId and generation.
MediaPacket buildVideoDescriptorPacket(std::uint32_t width, std::uint32_t height,
                                       std::uint32_t strideBytes,
                                       std::uint32_t frameRateNumerator,
                                       std::uint32_t frameRateDenominator,
                                       std::string_view pixelFormat, std::string_view profileId,
                                       std::uint32_t generation);

// The same from a route record with the fields width, height, strideBytes, frameRateNumerator,
// frameRateDenominator, pixelFormat, profileId and generation.
template <class Route>
MediaPacket buildVideoDescriptorPacket(const Route& route) {
  return buildVideoDescriptorPacket(route.width, route.height, route.strideBytes,
                                    route.frameRateNumerator, route.frameRateDenominator,
                                    route.pixelFormat, route.profileId, route.generation);
}

MediaPacket buildAudioFormatPacket(std::uint32_t sampleRate, std::uint32_t channels,
                                   std::string_view sampleFormat, std::uint32_t framesPerBlock);

// A route's audio descriptor: the audio format followed by profileId and generation.
MediaPacket buildAudioDescriptorPacket(std::string_view profileId, std::uint32_t generation,
                                       std::uint32_t sampleRate, std::uint32_t channels,
                                       std::string_view sampleFormat,
                                       std::uint32_t framesPerBlock);

// The same from a route record with the fields profileId and generation.
template <class Route>
MediaPacket buildAudioDescriptorPacket(const Route& route, std::uint32_t sampleRate,
                                       std::uint32_t channels, std::string_view sampleFormat,
                                       std::uint32_t framesPerBlock) {
  return buildAudioDescriptorPacket(route.profileId, route.generation, sampleRate, channels,
                                    sampleFormat, framesPerBlock);
}

// signalState: state, generation, inputGeneration, reason, then sharedSessionId when not empty.
MediaPacket buildSignalStatePacket(std::string_view state, std::uint32_t generation,
                                   std::uint32_t inputGeneration, std::string_view reason,
                                   std::string_view sharedSessionId);

// eof on the control stream, empty payload, durationNs 0.
MediaPacket buildEofPacket(std::uint64_t sequence, std::uint64_t ptsNs);

// videoFrameReference: empty payload naming a picture that travels as a shared texture.
MediaPacket buildVideoReferencePacket(std::uint64_t sequence, std::uint64_t ptsNs,
                                      std::uint64_t durationNs);

// A media packet with the given header values; the payload is moved in.
MediaPacket makeMediaPacket(MediaPacketType type, MediaStream stream, std::uint64_t sequence,
                            std::uint64_t ptsNs, std::uint64_t durationNs,
                            std::vector<std::uint8_t>&& payload);

// --- Decoding ---------------------------------------------------------------------------------

// Reads the eight fields of the first 40 bytes. False when fewer than 40 bytes are given; otherwise
// true exactly when magic is "MKTL", version is 2 and payloadLength is at most 8 MiB. Type and
// stream are left to the reader, which knows what it expects.
bool decodePacketHeader(const void* bytes, std::size_t length, MediaPacketHeader& header);

// The value of the first line whose key equals `key` byte for byte. A carriage return before the
// line feed stays in the value; lines without "=" are skipped.
bool findPayloadValue(const MediaPacket& packet, std::string_view key, std::string& value);

// findPayloadValue, then a strict decimal parse: one or more ASCII digits and nothing else,
// leading zeros allowed, at most 4294967295. Anything else counts as not found.
bool findPayloadU32(const MediaPacket& packet, std::string_view key, std::uint32_t& value);

}  // namespace kestova::media
