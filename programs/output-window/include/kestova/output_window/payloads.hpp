#pragma once
// The three descriptor payloads a route sends before the media of each generation: video format,
// audio format and signal state. Each parser reads "key=value\n" lines with the shared payload
// lookups and returns nothing when a required key is missing or invalid. Values are taken byte
// for byte: a carriage return before the line feed stays in a text value (so "active\r" is not a
// state) and makes a number invalid.

#include <cstdint>
#include <optional>
#include <string>

#include "kestova/media/packet.hpp"

namespace media_poc {

struct VideoFormatPayload {
  std::string profileId;         // optional, empty when absent
  std::uint32_t generation = 0;  // optional, 0 when absent
  std::string pixelFormat;       // "NV12" or "BGRA8"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t strideBytes = 0;
  std::uint32_t frameRateNumerator = 0;
  std::uint32_t frameRateDenominator = 0;
};

struct AudioFormatPayload {
  std::string profileId;
  std::uint32_t generation = 0;
  std::uint32_t sampleRate = 0;  // always 48000
  std::uint32_t channels = 0;    // always 2
  std::uint32_t framesPerBlock = 0;
};

struct SignalStatePayload {
  std::string state;  // "active", "black_silence" or "no_input"
  std::string reason;
  std::uint32_t generation = 0;  // above 0
  std::uint32_t inputGeneration = 0;
};

// Width and height above 0; strideBytes equal to the width (NV12) or four times the width (BGRA8),
// compared in 64 bits; both frame-rate terms above 0.
std::optional<VideoFormatPayload> parseVideoFormatPayload(const kestova::media::MediaPacket& packet);

// S16LE, 48000 Hz, 2 channels, framesPerBlock above 0.
std::optional<AudioFormatPayload> parseAudioFormatPayload(const kestova::media::MediaPacket& packet);

// state one of the three names, reason present (any text), generation above 0, inputGeneration
// present.
std::optional<SignalStatePayload> parseSignalStatePayload(const kestova::media::MediaPacket& packet);

// Bytes of one picture of the descriptor: stride x height x 3 / 2 for NV12, stride x height for
// BGRA8; 64-bit, so no legal descriptor overflows.
std::uint64_t videoFramePayloadBytes(const VideoFormatPayload& format);

// The picture that counts as black for the content checks: NV12 luma 0x10 and chroma 0x80, BGRA8
// zeros with every alpha byte 0xFF. Empty when a picture would exceed the largest payload a packet
// can carry: no frame can then equal it, so none counts as black, and no huge buffer is made for a
// descriptor that nothing bounds.
std::vector<std::uint8_t> blackReferenceFor(const VideoFormatPayload& format);

// Whether `payload` is byte for byte `reference`, a black picture that blackReferenceFor made
// for a format whose luma part is `lumaBytes` long (0 for BGRA8). It uses the reference's shape
// (each NV12 part one value, BGRA8 one pixel repeated) to read the payload once and the
// reference hardly at all: the check runs on every picture of a black route.
bool matchesBlackReference(const std::vector<std::uint8_t>& payload,
                           const std::vector<std::uint8_t>& reference, std::size_t lumaBytes);

}  // namespace media_poc
