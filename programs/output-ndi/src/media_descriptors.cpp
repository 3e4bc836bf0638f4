/*
 * Reads video and audio descriptors from packet fields, checks them against the adapter's limits
 * and works out how a picture lies in its payload. Parsing only requires that the fields are
 * present and readable; the validate functions judge their values. computeVideoLayout does the
 * size arithmetic for both descriptor validation and the payload check, so the two cannot disagree
 * about the bytes a picture needs.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "kestova/output_ndi/media.hpp"
#include "kestova/platform/utf8.hpp"

namespace kestova::output_ndi {

namespace {

// Only validateVideoDescriptor applies these two limits; computeVideoLayout alone accepts larger
// sizes as long as the stride and total fit.
constexpr std::uint32_t kMaxWidth = 8192;
constexpr std::uint32_t kMaxHeight = 4320;
// The NDI API takes rates and strides as signed 32-bit ints.
constexpr std::uint64_t kMaxApiInt = 0x7FFFFFFFu;
// 8,388,608 bytes. A 1920 x 1080 BGRA8 picture without padding takes 7680 * 1080 = 8,294,400 and
// fits; a 3840 x 2160 NV12 picture takes 12,441,600 and does not.
constexpr std::uint64_t kMaxVideoPayloadBytes = 0x800000u;
constexpr std::uint32_t kMinSampleRate = 8000;
constexpr std::uint32_t kMaxSampleRate = 192000;
constexpr std::uint32_t kMaxChannels = 32;

bool isSupportedProfile(const std::string& profile) {
  return profile == "live" || profile == "high-quality";
}

// A peer text as it may appear in a message: valid UTF-8, and short. The message ends up in the
// status line, whose reader takes at most 64 KiB, so a peer could otherwise make the status
// unreadable with one long value.
std::string peerTextForMessage(const std::string& text) {
  constexpr std::size_t kMaxBytes = 64;
  std::string repaired = platform::decodeUtf8Lenient(text);
  if (repaired.size() <= kMaxBytes) {
    return repaired;
  }
  // repaired[cut] is the first byte to be dropped. If a three-byte character starts at byte 63,
  // byte 64 is a continuation byte, so the cut moves back to 63 and the whole character goes. With
  // the ellipsis the result is at most 67 bytes.
  std::size_t cut = kMaxBytes;
  while (cut > 0 && (static_cast<unsigned char>(repaired[cut]) & 0xC0u) == 0x80u) {
    --cut;  // never split a character
  }
  repaired.resize(cut);
  return repaired + "\xE2\x80\xA6";  // U+2026 HORIZONTAL ELLIPSIS
}

bool fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

// a * b without wrapping; false when the product does not fit in 64 bits.
bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& product) {
  // Dividing the maximum by a tests the product before it is formed; zero is excluded first to
  // avoid dividing by it.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return false;
  }
  product = a * b;
  return true;
}

}  // namespace

bool parseVideoDescriptor(const media::MediaPacket& packet, VideoDescriptor& descriptor) {
  // Filled as a local copy, so a missing field leaves the caller's descriptor unchanged instead of
  // half updated.
  VideoDescriptor parsed;
  if (!media::findPayloadU32(packet, "width", parsed.width) ||
      !media::findPayloadU32(packet, "height", parsed.height) ||
      !media::findPayloadU32(packet, "strideBytes", parsed.strideBytes) ||
      !media::findPayloadU32(packet, "frameRateNumerator", parsed.frameRateNumerator) ||
      !media::findPayloadU32(packet, "frameRateDenominator", parsed.frameRateDenominator) ||
      !media::findPayloadU32(packet, "generation", parsed.generation) ||
      !media::findPayloadValue(packet, "pixelFormat", parsed.pixelFormat) ||
      !media::findPayloadValue(packet, "profileId", parsed.profileId)) {
    return false;
  }
  descriptor = std::move(parsed);
  return true;
}

// As for video, the caller's descriptor changes only when every field was found.
bool parseAudioDescriptor(const media::MediaPacket& packet, AudioDescriptor& descriptor) {
  AudioDescriptor parsed;
  if (!media::findPayloadU32(packet, "sampleRate", parsed.sampleRate) ||
      !media::findPayloadU32(packet, "channels", parsed.channels) ||
      !media::findPayloadU32(packet, "framesPerBlock", parsed.framesPerBlock) ||
      !media::findPayloadU32(packet, "generation", parsed.generation) ||
      !media::findPayloadValue(packet, "sampleFormat", parsed.sampleFormat) ||
      !media::findPayloadValue(packet, "profileId", parsed.profileId)) {
    return false;
  }
  descriptor = std::move(parsed);
  return true;
}

// Writes layout only on success. Sizes are in bytes and follow the stride, so the padding of each
// row, the last included, is part of the total.
bool computeVideoLayout(const VideoDescriptor& descriptor, VideoLayout& layout, std::string& error) {
  const bool nv12 = descriptor.pixelFormat == "NV12";
  const bool bgra = descriptor.pixelFormat == "BGRA8";
  if (!nv12 && !bgra) {
    return fail(error,
                "unsupported KESTOVA video pixel format: " + peerTextForMessage(descriptor.pixelFormat));
  }
  if (descriptor.width == 0 || descriptor.height == 0) {
    return fail(error, "invalid KESTOVA video dimensions");
  }
  // NV12 halves the colour resolution both ways; with an odd height, height / 2 below would lose a
  // row.
  if (nv12 && ((descriptor.width % 2) != 0 || (descriptor.height % 2) != 0)) {
    return fail(error, "KESTOVA NV12 requires even width and height");
  }
  VideoLayout result;
  if (!multiply(nv12 ? 1u : 4u, descriptor.width, result.rowBytes)) {
    return fail(error, "KESTOVA video row size overflow");
  }
  // A stride above the row size is allowed and means padding at the end of each row.
  if (descriptor.strideBytes < result.rowBytes) {
    return fail(error, nv12 ? "KESTOVA NV12 stride is smaller than width"
                            : "KESTOVA BGRA8 stride is smaller than width * 4");
  }
  result.yStride = descriptor.strideBytes;
  if (!multiply(result.yStride, descriptor.height, result.yPlaneBytes)) {
    return fail(error, "KESTOVA video Y plane size overflow");
  }
  if (nv12) {
    // A colour row has width / 2 pairs of two bytes, so it is as long as a Y row and shares its
    // stride.
    result.uvRowBytes = descriptor.width;
    result.uvStride = descriptor.strideBytes;
    result.uvOffset = result.yPlaneBytes;
    // Half as many rows as the Y plane, placed right after it. For 1920 x 1080 with stride 2048: Y
    // 2,211,840 bytes, UV 1,105,920, total 3,317,760.
    if (!multiply(descriptor.strideBytes, descriptor.height / 2, result.uvPlaneBytes) ||
        result.uvPlaneBytes > std::numeric_limits<std::uint64_t>::max() - result.yPlaneBytes) {
      return fail(error, "KESTOVA NV12 buffer size overflow");
    }
    result.totalBytes = result.yPlaneBytes + result.uvPlaneBytes;
  } else {
    result.totalBytes = result.yPlaneBytes;
  }
  if (descriptor.strideBytes > kMaxApiInt) {
    return fail(error, "KESTOVA video stride exceeds the NDI API limit");
  }
  if (result.totalBytes > kMaxVideoPayloadBytes) {
    return fail(error, "KESTOVA video payload exceeds the protocol limit");
  }
  layout = result;
  error.clear();
  return true;
}

bool validateVideoDescriptor(const VideoDescriptor& descriptor, std::string& error) {
  if (!isSupportedProfile(descriptor.profileId)) {
    return fail(error, "unsupported KESTOVA profile ID");
  }
  if (descriptor.generation == 0) {
    return fail(error, "video descriptor generation must be nonzero");
  }
  if (descriptor.width == 0 || descriptor.height == 0 || descriptor.width > kMaxWidth ||
      descriptor.height > kMaxHeight) {
    return fail(error, "invalid KESTOVA video dimensions");
  }
  if (descriptor.frameRateNumerator == 0 || descriptor.frameRateDenominator == 0 ||
      descriptor.frameRateNumerator > kMaxApiInt || descriptor.frameRateDenominator > kMaxApiInt) {
    return fail(error, "invalid KESTOVA frame rate");
  }
  // The layout itself is discarded; the call is made for its checks of format, stride and total
  // size.
  VideoLayout layout;
  return computeVideoLayout(descriptor, layout, error);
}

bool validateAudioDescriptor(const AudioDescriptor& descriptor, std::string& error) {
  if (!isSupportedProfile(descriptor.profileId)) {
    return fail(error, "unsupported KESTOVA audio profile ID");
  }
  if (descriptor.generation == 0) {
    return fail(error, "audio descriptor generation must be nonzero");
  }
  if (descriptor.sampleFormat != "S16LE") {
    return fail(error, "only KESTOVA S16LE audio is supported");
  }
  if (descriptor.sampleRate < kMinSampleRate || descriptor.sampleRate > kMaxSampleRate) {
    return fail(error, "invalid KESTOVA audio sample rate");
  }
  if (descriptor.channels < 1 || descriptor.channels > kMaxChannels) {
    return fail(error, "invalid KESTOVA audio channel count");
  }
  // More than two seconds per block is no live stream; 64-bit so the doubled rate cannot wrap.
  if (descriptor.framesPerBlock == 0 ||
      descriptor.framesPerBlock > 2ull * static_cast<std::uint64_t>(descriptor.sampleRate)) {
    return fail(error, "invalid KESTOVA audio block size");
  }
  error.clear();
  return true;
}

// The payload must match the layout exactly, in both directions. On a size mismatch layout has
// already been filled, so callers must go by the result.
bool checkVideoPayload(const VideoDescriptor& descriptor, std::uint64_t payloadBytes,
                       VideoLayout& layout, std::string& error) {
  if (!computeVideoLayout(descriptor, layout, error)) {
    return false;
  }
  if (payloadBytes < layout.totalBytes) {
    return fail(error, "KESTOVA video payload is smaller than the descriptor layout");
  }
  if (payloadBytes > layout.totalBytes) {
    return fail(error, "KESTOVA video payload size does not match the descriptor layout");
  }
  error.clear();
  return true;
}

}  // namespace kestova::output_ndi
