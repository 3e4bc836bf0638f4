/*
 * Turns media packets into their little-endian wire form and back, and builds the packets whose
 * payload is key=value text. Builders start from emptyPacket and add lines through appendKeyValue;
 * encodePacket then checks the size, lets writeHeaderBytes fill the fixed header and appends the
 * payload. In the other direction decodePacketHeader reads and validates the header, while
 * findPayloadValue and findPayloadU32 look up single lines of the text. Nothing is kept between
 * calls, so each result depends on the arguments alone.
 */
#include "kestova/media/packet.hpp"

#include <charconv>
#include <cstring>
#include <stdexcept>

#include "header_codec.hpp"

namespace kestova::media {

namespace detail {

// A payload of exactly the limit passes; one byte more throws. Callers run this before
// writeHeaderBytes, whose cast of the size to 32 bits loses nothing within this bound.
void checkPayloadSize(std::size_t payloadBytes) {
  if (payloadBytes > kMaxMediaPayloadBytes) {
    throw std::length_error("payload too large");
  }
}

namespace {
// Shifting the value, rather than copying its memory, gives the same bytes on any host: 0x1234
// becomes 34 12.
void putU16(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
}
void putU32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}
void putU64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}
}  // namespace

// Fields sit at fixed offsets without padding: 4+2+2+4+4 bytes, then three 8-byte values, 40 in
// all. `out` must have room for all of them. An offset changed here has to change in
// decodePacketHeader too.
void writeHeaderBytes(const MediaPacketHeader& h, std::size_t payloadBytes, std::uint8_t* out) {
  // Magic, version and length don't come from `h`, so a packet whose builder never set those
  // fields still gets a correct header.
  putU32(out + 0, kMediaPacketMagic);
  putU16(out + 4, kMediaPacketVersion);
  putU16(out + 6, static_cast<std::uint16_t>(h.type));
  putU32(out + 8, static_cast<std::uint32_t>(payloadBytes));
  putU32(out + 12, static_cast<std::uint32_t>(h.stream));
  putU64(out + 16, h.sequence);
  putU64(out + 24, h.ptsNs);
  putU64(out + 32, h.durationNs);
}

}  // namespace detail

namespace {

std::uint16_t getU16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}
// Starts at the highest byte and shifts it up as lower ones arrive, undoing putU32: 04 03 02 01
// gives 0x01020304.
std::uint32_t getU32(const std::uint8_t* in) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | in[i];
  }
  return value;
}
std::uint64_t getU64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | in[i];
  }
  return value;
}

void appendDecimal(std::vector<std::uint8_t>& payload, std::string_view key, std::uint32_t value) {
  // Ten characters hold the largest value, 4294967295, so to_chars cannot run out of room. It
  // writes no terminating zero, hence the length taken from result.ptr.
  char digits[10];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  appendKeyValue(payload, key, std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

// Common start of the builders. It doesn't touch payloadLength, which therefore does not follow
// the payload as lines are added; the encoder uses the vector's size instead.
MediaPacket emptyPacket(MediaPacketType type, MediaStream stream) {
  MediaPacket packet;
  packet.header.type = type;
  packet.header.stream = stream;
  return packet;
}

}  // namespace

void appendU32LE(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

void appendU64LE(std::vector<std::uint8_t>& bytes, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

// Writes one "key=value" line, newline included. Nothing is escaped: findPayloadValue splits at
// the first '=' and at each newline, so a key may contain neither and a value no newline if it is
// to be read back whole. A '=' inside a value is fine.
void appendKeyValue(std::vector<std::uint8_t>& payload, std::string_view key,
                    std::string_view value) {
  payload.insert(payload.end(), key.begin(), key.end());
  payload.push_back('=');
  payload.insert(payload.end(), value.begin(), value.end());
  payload.push_back('\n');
}

std::vector<std::uint8_t> encodePacket(const MediaPacket& packet) {
  // Checked before anything is allocated, so an oversized packet throws without building a buffer.
  detail::checkPayloadSize(packet);
  std::vector<std::uint8_t> bytes;
  // One reservation covers header and payload, so the insert below doesn't reallocate. The resize
  // makes the header bytes exist before they are written through data(); a 100-byte payload ends
  // up as 140 bytes.
  bytes.reserve(kMediaPacketHeaderSize + packet.payload.size());
  bytes.resize(kMediaPacketHeaderSize);
  detail::writeHeaderBytes(packet, bytes.data());
  bytes.insert(bytes.end(), packet.payload.begin(), packet.payload.end());
  return bytes;
}

MediaPacket buildHelloPayload(std::string_view role, std::string_view sharedSessionId) {
  MediaPacket packet = emptyPacket(MediaPacketType::hello, MediaStream::control);
  appendKeyValue(packet.payload, "role", role);
  // An empty id leaves the line out entirely, so a lookup reports the key as missing rather than
  // as present with an empty value.
  if (!sharedSessionId.empty()) {
    appendKeyValue(packet.payload, "sharedSessionId", sharedSessionId);
  }
  return packet;
}

MediaPacket buildVideoFormatPacket(std::uint32_t width, std::uint32_t height,
                                   std::uint32_t strideBytes, std::uint32_t frameRateNumerator,
                                   std::uint32_t frameRateDenominator,
                                   std::string_view pixelFormat) {
  MediaPacket packet = emptyPacket(MediaPacketType::videoFormat, MediaStream::video);
  appendDecimal(packet.payload, "width", width);
  appendDecimal(packet.payload, "height", height);
  appendKeyValue(packet.payload, "pixelFormat", pixelFormat);
  appendDecimal(packet.payload, "strideBytes", strideBytes);
  appendDecimal(packet.payload, "frameRateNumerator", frameRateNumerator);
  appendDecimal(packet.payload, "frameRateDenominator", frameRateDenominator);
  return packet;
}

// Extends the format packet with two more lines and keeps its type, videoFormat. A receiver can
// tell the two apart only by the presence of profileId and generation.
MediaPacket buildVideoDescriptorPacket(std::uint32_t width, std::uint32_t height,
                                       std::uint32_t strideBytes,
                                       std::uint32_t frameRateNumerator,
                                       std::uint32_t frameRateDenominator,
                                       std::string_view pixelFormat, std::string_view profileId,
                                       std::uint32_t generation) {
  MediaPacket packet = buildVideoFormatPacket(width, height, strideBytes, frameRateNumerator,
                                              frameRateDenominator, pixelFormat);
  appendKeyValue(packet.payload, "profileId", profileId);
  appendDecimal(packet.payload, "generation", generation);
  return packet;
}

MediaPacket buildAudioFormatPacket(std::uint32_t sampleRate, std::uint32_t channels,
                                   std::string_view sampleFormat, std::uint32_t framesPerBlock) {
  MediaPacket packet = emptyPacket(MediaPacketType::audioFormat, MediaStream::audio);
  appendDecimal(packet.payload, "sampleRate", sampleRate);
  appendDecimal(packet.payload, "channels", channels);
  appendKeyValue(packet.payload, "sampleFormat", sampleFormat);
  appendDecimal(packet.payload, "framesPerBlock", framesPerBlock);
  return packet;
}

// Same scheme as the video descriptor: the type stays audioFormat and the extra keys follow the
// format lines.
MediaPacket buildAudioDescriptorPacket(std::string_view profileId, std::uint32_t generation,
                                       std::uint32_t sampleRate, std::uint32_t channels,
                                       std::string_view sampleFormat,
                                       std::uint32_t framesPerBlock) {
  MediaPacket packet = buildAudioFormatPacket(sampleRate, channels, sampleFormat, framesPerBlock);
  appendKeyValue(packet.payload, "profileId", profileId);
  appendDecimal(packet.payload, "generation", generation);
  return packet;
}

MediaPacket buildSignalStatePacket(std::string_view state, std::uint32_t generation,
                                   std::uint32_t inputGeneration, std::string_view reason,
                                   std::string_view sharedSessionId) {
  MediaPacket packet = emptyPacket(MediaPacketType::signalState, MediaStream::control);
  appendKeyValue(packet.payload, "state", state);
  appendDecimal(packet.payload, "generation", generation);
  appendDecimal(packet.payload, "inputGeneration", inputGeneration);
  // Written even when empty, as "reason=", in contrast to the optional session id below; a lookup
  // then succeeds with an empty string.
  appendKeyValue(packet.payload, "reason", reason);
  if (!sharedSessionId.empty()) {
    appendKeyValue(packet.payload, "sharedSessionId", sharedSessionId);
  }
  return packet;
}

MediaPacket buildEofPacket(std::uint64_t sequence, std::uint64_t ptsNs) {
  MediaPacket packet = emptyPacket(MediaPacketType::eof, MediaStream::control);
  packet.header.sequence = sequence;
  packet.header.ptsNs = ptsNs;
  return packet;
}

MediaPacket buildVideoReferencePacket(std::uint64_t sequence, std::uint64_t ptsNs,
                                      std::uint64_t durationNs) {
  MediaPacket packet = emptyPacket(MediaPacketType::videoFrameReference, MediaStream::video);
  packet.header.sequence = sequence;
  packet.header.ptsNs = ptsNs;
  packet.header.durationNs = durationNs;
  return packet;
}

// Takes over the payload's storage without copying it. The size is not checked here; an oversized
// payload throws only when the packet is encoded.
MediaPacket makeMediaPacket(MediaPacketType type, MediaStream stream, std::uint64_t sequence,
                            std::uint64_t ptsNs, std::uint64_t durationNs,
                            std::vector<std::uint8_t>&& payload) {
  MediaPacket packet = emptyPacket(type, stream);
  packet.header.sequence = sequence;
  packet.header.ptsNs = ptsNs;
  packet.header.durationNs = durationNs;
  packet.payload = std::move(payload);
  return packet;
}

// Returns false without touching `header` if the input is null or too short. Otherwise all fields
// are filled in before the checks, so after a false result they may hold rejected values. Type and
// stream are cast without a range check, so callers can meet values outside the enums.
bool decodePacketHeader(const void* bytes, std::size_t length, MediaPacketHeader& header) {
  if (bytes == nullptr || length < kMediaPacketHeaderSize) {
    return false;
  }
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  header.magic = getU32(in + 0);
  header.version = getU16(in + 4);
  header.type = static_cast<MediaPacketType>(getU16(in + 6));
  header.payloadLength = getU32(in + 8);
  header.stream = static_cast<MediaStream>(getU32(in + 12));
  header.sequence = getU64(in + 16);
  header.ptsNs = getU64(in + 24);
  header.durationNs = getU64(in + 32);
  // The length is bounded here so that a caller can size its payload buffer from it.
  return header.magic == kMediaPacketMagic && header.version == kMediaPacketVersion &&
         header.payloadLength <= kMaxMediaPayloadBytes;
}

// Returns the first line whose key matches exactly, so a repeated key later on is ignored. Lines
// without '=' are skipped, and `value` is left alone when nothing matches.
bool findPayloadValue(const MediaPacket& packet, std::string_view key, std::string& value) {
  const std::string_view text(reinterpret_cast<const char*>(packet.payload.data()),
                              packet.payload.size());
  const std::size_t n = text.size();
  std::size_t position = 0;
  while (position < n) {
    std::size_t lineEnd = text.find('\n', position);
    // True for text without a closing newline and for a newline that is the final byte: in "a=1\n"
    // the newline is at 3 and n is 4, so the search ends after this line.
    const bool lastLine = lineEnd == std::string_view::npos || lineEnd + 1 >= n;
    if (lineEnd == std::string_view::npos) {
      lineEnd = n;
    }
    // Only the "=" inside this line can matter; searching no further keeps the lookup linear.
    const std::string_view line = text.substr(position, lineEnd - position);
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos && line.substr(0, equals) == key) {
      value.assign(line.substr(equals + 1));
      return true;
    }
    if (lastLine) {
      return false;
    }
    position = lineEnd + 1;
  }
  return false;
}

// Accepts decimal digits only: an empty value, a sign or a space fails, while leading zeros pass
// ("007" gives 7). `value` is written only on success.
bool findPayloadU32(const MediaPacket& packet, std::string_view key, std::uint32_t& value) {
  std::string text;
  if (!findPayloadValue(packet, key, text) || text.empty()) {
    return false;
  }
  std::uint32_t accumulated = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    const auto digit = static_cast<std::uint32_t>(c - '0');
    // The maximum, 4294967295, is 429496729 * 10 + 5. After 429496729 a digit 5 therefore still
    // fits and a 6 does not; the test comes before the multiplication, which would wrap.
    if (accumulated > 429496729u || (accumulated == 429496729u && digit >= 6)) {
      overflow = true;  // keep consuming: a later non-digit still makes it malformed
      continue;
    }
    // Needed because accumulated stays at 429496729 after an overflow: in "42949672961" the final
    // 1 passes the test above and would otherwise be added.
    if (!overflow) {
      accumulated = accumulated * 10 + digit;
    }
  }
  if (overflow) {
    return false;
  }
  value = accumulated;
  return true;
}

}  // namespace kestova::media
