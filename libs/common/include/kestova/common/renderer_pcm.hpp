#pragma once
// The records of the renderer PCM pipe: the host application's renderer writes
// its final mix as a stream of records, each a 64-byte header followed by
// interleaved 32-bit float stereo frames at 48 kHz. Writers (the renderer, the
// host stand-in) and the reader (the Input Adapter) share this one layout. All
// fields are little-endian.
//
//   offset  0  u32 magic "KAU1" (0x3155414B)
//   offset  4  u16 version 1
//   offset  6  u16 headerBytes 64
//   offset  8  u32 payloadBytes = frameCount * 8, at most 384000
//   offset 12  u32 sampleRate 48000
//   offset 16  u16 channels 2
//   offset 18  u16 sampleFormat 1 (interleaved float32)
//   offset 20  u32 frameCount, 1 to 48000
//   offset 24  u64 reserved
//   offset 32  u64 sequence (previous + 1 when continuous)
//   offset 40  u64 timestampNs: the renderer's time of the record's end, in
//   nanoseconds offset 48  u64 samplePosition of the first frame (previous
//   position + previous frameCount) offset 56  u32 producerDroppedFrames before
//   this record offset 60  u32 reserved

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace poc {

inline constexpr std::uint32_t kRendererPcmMagic = 0x3155414B;  // "KAU1"
inline constexpr std::uint16_t kRendererPcmVersion = 1;
inline constexpr std::size_t kRendererPcmHeaderBytes = 64;
inline constexpr std::uint32_t kRendererPcmSampleRate = 48000;
inline constexpr std::uint16_t kRendererPcmChannels = 2;
inline constexpr std::uint16_t kRendererPcmFloat32 = 1;
inline constexpr std::uint32_t kRendererPcmMaxFrames = 48000;
inline constexpr std::uint32_t kRendererPcmMaxPayloadBytes = 384000;

struct RendererPcmFrameHeader {
  std::uint32_t magic = kRendererPcmMagic;
  std::uint16_t version = kRendererPcmVersion;
  std::uint16_t headerBytes = static_cast<std::uint16_t>(kRendererPcmHeaderBytes);
  std::uint32_t payloadBytes = 0;
  std::uint32_t sampleRate = kRendererPcmSampleRate;
  std::uint16_t channels = kRendererPcmChannels;
  std::uint16_t sampleFormat = kRendererPcmFloat32;
  std::uint32_t frameCount = 0;
  std::uint64_t reserved0 = 0;
  std::uint64_t sequence = 0;
  std::uint64_t timestampNs = 0;
  std::uint64_t samplePosition = 0;
  std::uint32_t producerDroppedFrames = 0;
  std::uint32_t reserved1 = 0;

  friend bool operator==(const RendererPcmFrameHeader&, const RendererPcmFrameHeader&) = default;
};

// The 64 header bytes of `header`, as written.
std::array<std::byte, kRendererPcmHeaderBytes> encodeRendererPcmHeader(
    const RendererPcmFrameHeader& header);

// The fields of 64 header bytes, checked or not.
RendererPcmFrameHeader decodeRendererPcmHeader(
    std::span<const std::byte, kRendererPcmHeaderBytes> bytes);

// True when a reader takes the header: magic, version 1, headerBytes 64, 48000
// Hz, 2 channels, float32, frameCount 1 to 48000, payloadBytes equal to
// frameCount * 8 (a 64-bit product) and at most 384000.
bool rendererPcmHeaderValid(const RendererPcmFrameHeader& header);

}  // namespace poc
