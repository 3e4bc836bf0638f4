/*
 * Reads named fields from media packets into video format, audio format and signal state records,
 * and builds and recognises black frames. A parser returns either a record that passed its checks
 * or nothing, so callers never see one whose required fields failed. The video record then drives
 * the rest: its stride, height and pixel format give the frame size, that size gives the black
 * reference, and incoming payloads are matched against the reference. The functions share no
 * state.
 */
#include "kestova/output_window/payloads.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace media_poc {

using kestova::media::findPayloadU32;
using kestova::media::findPayloadValue;
using kestova::media::MediaPacket;

std::optional<VideoFormatPayload> parseVideoFormatPayload(const MediaPacket& packet) {
  VideoFormatPayload format;
  // The result is ignored, so a packet without a profile id still parses; a missing generation
  // likewise becomes 0.
  findPayloadValue(packet, "profileId", format.profileId);
  if (!findPayloadU32(packet, "generation", format.generation)) {
    format.generation = 0;
  }
  if (!findPayloadValue(packet, "pixelFormat", format.pixelFormat) ||
      (format.pixelFormat != "NV12" && format.pixelFormat != "BGRA8")) {
    return std::nullopt;
  }
  if (!findPayloadU32(packet, "width", format.width) ||
      !findPayloadU32(packet, "height", format.height) ||
      !findPayloadU32(packet, "strideBytes", format.strideBytes) ||
      !findPayloadU32(packet, "frameRateNumerator", format.frameRateNumerator) ||
      !findPayloadU32(packet, "frameRateDenominator", format.frameRateDenominator)) {
    return std::nullopt;
  }
  if (format.width == 0 || format.height == 0 || format.frameRateNumerator == 0 ||
      format.frameRateDenominator == 0) {
    return std::nullopt;
  }
  // Rows must be packed without padding: a width of 1920 needs a stride of 1920 for NV12 and 7680
  // for BGRA8. The product is 64-bit because a width of 2^30 times 4 would wrap to 0 in 32 bits.
  const std::uint64_t expectedStride =
      format.pixelFormat == "NV12" ? std::uint64_t{format.width} : std::uint64_t{format.width} * 4;
  if (format.strideBytes != expectedStride) {
    return std::nullopt;
  }
  return format;
}

std::optional<AudioFormatPayload> parseAudioFormatPayload(const MediaPacket& packet) {
  AudioFormatPayload format;
  findPayloadValue(packet, "profileId", format.profileId);
  if (!findPayloadU32(packet, "generation", format.generation)) {
    format.generation = 0;
  }
  std::string sampleFormat;
  if (!findPayloadValue(packet, "sampleFormat", sampleFormat) || sampleFormat != "S16LE") {
    return std::nullopt;
  }
  if (!findPayloadU32(packet, "sampleRate", format.sampleRate) || format.sampleRate != 48000 ||
      !findPayloadU32(packet, "channels", format.channels) || format.channels != 2 ||
      !findPayloadU32(packet, "framesPerBlock", format.framesPerBlock) ||
      format.framesPerBlock == 0) {
    return std::nullopt;
  }
  return format;
}

std::optional<SignalStatePayload> parseSignalStatePayload(const MediaPacket& packet) {
  SignalStatePayload signal;
  if (!findPayloadValue(packet, "state", signal.state) ||
      (signal.state != "active" && signal.state != "black_silence" && signal.state != "no_input")) {
    return std::nullopt;
  }
  if (!findPayloadValue(packet, "reason", signal.reason)) {
    return std::nullopt;
  }
  // Stricter than the format parsers: the generation must be present and non-zero. The input
  // generation must be present too, but may be 0.
  if (!findPayloadU32(packet, "generation", signal.generation) || signal.generation == 0) {
    return std::nullopt;
  }
  if (!findPayloadU32(packet, "inputGeneration", signal.inputGeneration)) {
    return std::nullopt;
  }
  return signal;
}

std::uint64_t videoFramePayloadBytes(const VideoFormatPayload& format) {
  const std::uint64_t plane = std::uint64_t{format.strideBytes} * format.height;  // < 2^64
  if (format.pixelFormat != "NV12") {
    return plane;
  }
  // Saturates: the callers only compare against the 8 MiB payload limit.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // NV12 adds a half-size chroma plane: 1920x1080 gives 2073600 * 3 / 2 = 3110400 bytes. Testing
  // against kMax / 3 first keeps the multiplication from wrapping.
  return plane > kMax / 3 ? kMax : plane * 3 / 2;
}

std::vector<std::uint8_t> blackReferenceFor(const VideoFormatPayload& format) {
  const std::uint64_t bytes = videoFramePayloadBytes(format);
  // The empty result is a usable answer: matchesBlackReference never matches an empty reference.
  if (bytes == 0 || bytes > kestova::media::kMaxMediaPayloadBytes) {
    return {};
  }
  std::vector<std::uint8_t> reference(static_cast<std::size_t>(bytes));
  if (format.pixelFormat == "NV12") {
    const std::size_t luma = static_cast<std::size_t>(std::uint64_t{format.strideBytes} * format.height);
    // Limited-range black is luma 16 with neutral chroma 128, so the two planes need different
    // fills.
    std::fill(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(luma), std::uint8_t{0x10});
    std::fill(reference.begin() + static_cast<std::ptrdiff_t>(luma), reference.end(), std::uint8_t{0x80});
  } else {
    // The vector starts zeroed, so only each pixel's fourth byte, the alpha, has to be set.
    for (std::size_t at = 3; at < reference.size(); at += 4) {
      reference[at] = 0xFF;
    }
  }
  return reference;
}

namespace {

// Whether bytes [from, to) of `bytes` all hold the value at `from`: each byte against the next
// one, so the memory is read once.
bool uniform(const std::uint8_t* bytes, std::size_t from, std::size_t to) {
  // Ranges of zero or one byte count as uniform, which also keeps to - from - 1 from wrapping.
  return to - from < 2 || std::memcmp(bytes + from, bytes + from + 1, to - from - 1) == 0;
}

}  // namespace

// The two fast paths read only a byte per plane, or one pixel, of the reference, so they rely on
// it being uniform in the way blackReferenceFor builds it. A lumaBytes at or past the size falls
// through to the full comparison.
bool matchesBlackReference(const std::vector<std::uint8_t>& payload,
                           const std::vector<std::uint8_t>& reference, std::size_t lumaBytes) {
  const std::size_t size = reference.size();
  if (size == 0 || payload.size() != size) {
    return false;
  }
  const std::uint8_t* p = payload.data();
  if (lumaBytes > 0 && lumaBytes < size) {
    return p[0] == reference[0] && p[lumaBytes] == reference[lumaBytes] &&
           uniform(p, 0, lumaBytes) && uniform(p, lumaBytes, size);
  }
  if (lumaBytes == 0 && size >= 4 && size % 4 == 0) {
    // One pixel repeated: the payload against itself one pixel on.
    return std::memcmp(p, reference.data(), 4) == 0 && std::memcmp(p, p + 4, size - 4) == 0;
  }
  return payload == reference;
}

}  // namespace media_poc
