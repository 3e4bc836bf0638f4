#pragma once
// What the input publisher announces (formats, the hello's shared session id) and the runtime's
// input records that the state document reports: the input state and its history, per-packet
// statistics with pts diagnostics, the descriptors seen, the end of an input generation and the
// sample-timeout fallback.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kestova/canonical/runtime_model.hpp"

namespace kestova::canonical {

// 2 s without a sample on either stream is a lost input.
inline constexpr std::int64_t kSampleTimeoutNs = 2'000'000'000;

// Pictures and references share the video stream and its sequence numbers.
bool isVideoPacketType(MediaPacketType type);

// A video format the input announced and the runtime accepted.
struct VideoDescriptorRecord {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t strideBytes = 0;
  std::uint32_t frameRateNumerator = 0;
  std::uint32_t frameRateDenominator = 0;
  std::string pixelFormat;
  std::string profileLabel;  // "canonical-input" or "program-thru"
  std::uint32_t inputGeneration = 0;

  RoutePicture picture() const;
};

// A videoFormat (or programSharedVideoFormat) packet of the expected type: even, non-zero width
// and height within the limits, stride equal to the width, a frame rate of at most 60 frames a
// second, "NV12"; strict asks for exactly 1920x1080.
bool validateVideoFormat(const MediaPacket& packet, std::uint32_t inputGeneration,
                         MediaPacketType expectedType, std::uint32_t maxWidth,
                         std::uint32_t maxHeight, bool strict, VideoDescriptorRecord& record);

// The one audio format the input may announce, but for its block size.
inline constexpr std::uint32_t kInputSampleRate = 48000;
inline constexpr std::uint32_t kInputChannels = 2;
inline constexpr const char* kInputSampleFormat = "S16LE";

// An audioFormat of 48000 Hz, 2 channels, "S16LE" and 1 to 2,147,483,647 frames per block.
bool validateAudioFormat(const MediaPacket& packet, std::uint32_t& framesPerBlock);

// 1 to 20 decimal digits, a non-zero value that fits in 64 bits.
bool isValidSharedSessionId(std::string_view text);

// Sets the input state and appends a history entry.
void setInputState(CanonicalRuntime& runtime, const std::string& state,
                   std::uint32_t inputGeneration, bool connected, const std::string& reason,
                   bool countConnection, bool countRecovery);

// Changes the record of an input generation (the newest one with that number) under the runtime
// mutex and stamps the last-update time; nothing when the record was dropped already.
void updateInputGeneration(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                           const std::function<void(InputGenerationRecord&)>& change);

// Appends a fresh record for an accepted transport.
void openInputGeneration(CanonicalRuntime& runtime, std::uint32_t inputGeneration);

// Statistics and pts diagnostics of one admitted media packet. False (and staleDrops + 1) when the
// generation is no longer the active one.
bool recordInputPacket(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                       const media::MediaPacketHeader& header);

// The descriptors a generation announced and the runtime accepted, into its record.
void recordVideoDescriptor(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                           const VideoDescriptorRecord& accepted);
void recordAudioDescriptor(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                           std::uint32_t framesPerBlock);

// The fallback after a sample timeout: Program Thru and the low-latency route go inactive, the
// canonical outputs fall back to black and silence (when the generation was active), the staging
// is released and the input shows "fallback". False when the fallback barrier was refused; the
// runtime has then failed.
bool handleSampleTimeout(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                         bool wasActive, const std::string& reason);

// Records the end of an input generation ("failed" becomes the input state "input_error", any
// other state "no_input"). Does not record when the fallback barrier was refused (the runtime has
// then failed).
void endInputGeneration(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                        const std::string& state, const std::string& reason, bool wasActive,
                        bool isEof);

}  // namespace kestova::canonical
