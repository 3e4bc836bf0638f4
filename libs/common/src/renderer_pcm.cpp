/*
 * Converts the PCM frame header to and from a fixed little-endian byte layout, and checks a
 * header's fields. Shifts build the bytes, so the result depends neither on the machine's byte
 * order nor on struct padding. Encoding and decoding check nothing: a receiver decodes first and
 * then asks rendererPcmHeaderValid before it relies on the sizes.
 */
#include "kestova/common/renderer_pcm.hpp"

namespace poc {
namespace {

template <typename T>
void put(std::array<std::byte, kRendererPcmHeaderBytes>& out, std::size_t offset, T value) {
  // Lowest byte first: a 16-bit 0x0102 is stored as 02 01.
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[offset + i] = static_cast<std::byte>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF);
  }
}

template <typename T>
T get(std::span<const std::byte, kRendererPcmHeaderBytes> bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
  }
  return static_cast<T>(value);
}

}  // namespace

std::array<std::byte, kRendererPcmHeaderBytes> encodeRendererPcmHeader(
    const RendererPcmFrameHeader& header) {
  std::array<std::byte, kRendererPcmHeaderBytes> out{};
  // The width written is that of the field's own type, so changing a field's type in the struct
  // shifts or overlaps its neighbours here. The offsets must match those in
  // decodeRendererPcmHeader.
  put(out, 0, header.magic);
  put(out, 4, header.version);
  put(out, 6, header.headerBytes);
  put(out, 8, header.payloadBytes);
  put(out, 12, header.sampleRate);
  put(out, 16, header.channels);
  put(out, 18, header.sampleFormat);
  put(out, 20, header.frameCount);
  put(out, 24, header.reserved0);
  put(out, 32, header.sequence);
  put(out, 40, header.timestampNs);
  put(out, 48, header.samplePosition);
  put(out, 56, header.producerDroppedFrames);
  put(out, 60, header.reserved1);
  return out;
}

RendererPcmFrameHeader decodeRendererPcmHeader(
    std::span<const std::byte, kRendererPcmHeaderBytes> bytes) {
  RendererPcmFrameHeader header;
  header.magic = get<std::uint32_t>(bytes, 0);
  header.version = get<std::uint16_t>(bytes, 4);
  header.headerBytes = get<std::uint16_t>(bytes, 6);
  header.payloadBytes = get<std::uint32_t>(bytes, 8);
  header.sampleRate = get<std::uint32_t>(bytes, 12);
  header.channels = get<std::uint16_t>(bytes, 16);
  header.sampleFormat = get<std::uint16_t>(bytes, 18);
  header.frameCount = get<std::uint32_t>(bytes, 20);
  header.reserved0 = get<std::uint64_t>(bytes, 24);
  header.sequence = get<std::uint64_t>(bytes, 32);
  header.timestampNs = get<std::uint64_t>(bytes, 40);
  header.samplePosition = get<std::uint64_t>(bytes, 48);
  header.producerDroppedFrames = get<std::uint32_t>(bytes, 56);
  header.reserved1 = get<std::uint32_t>(bytes, 60);
  return header;
}

// A payload is exactly 8 bytes per frame, so 480 frames need payloadBytes of 3840, and an empty
// frame is refused. The reserved fields, sequence, timestamp, sample position and drop count are
// not looked at; a header with any values there passes.
bool rendererPcmHeaderValid(const RendererPcmFrameHeader& header) {
  // The frame count is checked before the product, and the product is 64-bit
  // anyway: a count of 0x20000000 must not wrap to a payload of 0.
  return header.magic == kRendererPcmMagic && header.version == kRendererPcmVersion &&
         header.headerBytes == kRendererPcmHeaderBytes &&
         header.sampleRate == kRendererPcmSampleRate && header.channels == kRendererPcmChannels &&
         header.sampleFormat == kRendererPcmFloat32 && header.frameCount >= 1 &&
         header.frameCount <= kRendererPcmMaxFrames &&
         std::uint64_t{header.payloadBytes} == std::uint64_t{header.frameCount} * 8 &&
         header.payloadBytes <= kRendererPcmMaxPayloadBytes;
}

}  // namespace poc
