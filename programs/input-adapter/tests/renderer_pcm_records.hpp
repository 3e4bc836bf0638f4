#pragma once
// Renderer PCM records as a renderer writes them, for the tests of the stream reader and the pipe
// source.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kestova/common/renderer_pcm.hpp"

namespace poc::testing {

using Bytes = std::vector<std::byte>;

// A valid header of `frames` frames; the record ends at (sequence + 1) x 10 ms renderer time.
inline RendererPcmFrameHeader pcmHeader(std::uint32_t frames, std::uint64_t sequence) {
  RendererPcmFrameHeader header;
  header.frameCount = frames;
  header.payloadBytes = frames * 8;
  header.sequence = sequence;
  header.samplePosition = sequence * frames;
  header.timestampNs = (sequence + 1) * 10'000'000;
  return header;
}

inline void appendFloat(Bytes& out, float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::byte>((bits >> (8 * i)) & 0xFF));
  }
}

// The float sample `index` (left then right) of the record with this sequence: distinct across
// records and positions, so a payload taken from the wrong place never passes for the right one.
inline float pcmSample(std::uint64_t sequence, std::size_t index) {
  return static_cast<float>(static_cast<double>(sequence % 97) * 0.01 +
                            static_cast<double>(index) * 1e-6) *
         (index % 2 == 0 ? 1.0f : -1.0f);
}

// Header and payload; `samples` replaces the first samples of the generated payload.
inline Bytes pcmRecord(const RendererPcmFrameHeader& header, const std::vector<float>& samples = {}) {
  const auto encoded = encodeRendererPcmHeader(header);
  Bytes out(encoded.begin(), encoded.end());
  for (std::size_t i = 0; i < header.payloadBytes / 4; ++i) {
    appendFloat(out, i < samples.size() ? samples[i] : pcmSample(header.sequence, i));
  }
  return out;
}

inline Bytes pcmRecord(std::uint32_t frames, std::uint64_t sequence) {
  return pcmRecord(pcmHeader(frames, sequence));
}

}  // namespace poc::testing
