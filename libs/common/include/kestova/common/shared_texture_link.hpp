#pragma once
// The Program shared-texture link: the small fixed-size control messages that the Input Adapter
// (producer, connects) and the output window's Program Thru presenter (consumer, listens) exchange
// over one loopback TCP connection, while the pictures themselves travel in a pool of 8 shared
// NV12 textures ordered by a ready fence and a release fence.
//
// Every message starts with a 12-byte header and has the fixed size of its type; all integers are
// little-endian with no padding:
//
//   header            0 u32 magic "KTEX"   4 u16 version 4   6 u16 type   8 u32 messageSize
//   1 ConsumerHello   28 bytes: 12 u32 consumerPid, 16 u32 textureCount, 20 u64 sessionNonce
//   2 SharedTexturePool 152 bytes: 12 u64 poolId, 20 u64 sessionNonce, 28 u32 producerPid,
//                     32 i32 adapterLuidHighPart, 36 u32 adapterLuidLowPart, 40 u32 width,
//                     44 u32 height, 48 u32 frameRateNumerator, 52 u32 frameRateDenominator,
//                     56 u32 format (103, NV12), 60 u32 colorMatrix, 64 u32 nominalRange,
//                     68 u32 textureCount, 72 u64 readyFence, 80 u64 releaseFence,
//                     88 u64 texture[8]
//   3 PoolAcknowledgement 36 bytes: 12 u64 poolId, 20 u64 sessionNonce, 28 u32 status,
//                     32 u32 reserved
//   4 FrameMetadata   76 bytes: 12 u64 poolId, 20 u64 sharedSessionId, 28 u64 sequence,
//                     36 u64 ptsNs, 44 u64 durationNs, 52 u64 readyFenceValue,
//                     60 u64 releaseFenceValue, 68 u32 slotIndex, 72 u32 flags
//   5 EndSession      the header alone
//
// The order of a session: the consumer sends a hello, the producer answers with the pool (handle
// values valid in the consumer's process), the consumer acknowledges, then the producer sends one
// FrameMetadata per frame. Any violation ends the connection; nothing on the link reports errors.
//
// Who may rely on what:
// - Decoding never fails: it reads the fixed offsets. The `validate...` functions decide whether a
//   reader takes a message and give the exact refusal text a reader records when it does not.
// - What a validator accepts encodes back to the very same bytes (every field is carried), so
//   a message can be logged, compared or forwarded after decoding without loss.
// - Range checks use 64-bit products, so no field value can wrap a check into a wrong answer.
// - Reading a message never blocks without bound once its first byte has arrived: the rest must
//   come within kSharedTextureRestBoundNs, else the connection counts as lost. A peer that stalls
//   in the middle of a message cannot hold a session thread.
//
// Every function may be called from any thread; none keeps state.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kestova/common/hresult.hpp"
#include "kestova/platform/socket.hpp"

namespace poc {

inline constexpr std::uint32_t kSharedTextureMagic = 0x5845544B;  // "KTEX"
inline constexpr std::uint16_t kSharedTextureVersion = 4;
inline constexpr std::uint32_t kSharedTextureHeaderBytes = 12;
inline constexpr std::uint32_t kSharedTextureMaxMessageBytes = 1024;
inline constexpr std::uint32_t kSharedTextureCount = 8;
inline constexpr std::uint32_t kSharedTextureMaxDimension = 8192;
inline constexpr std::uint32_t kSharedTextureMaxFramesPerSecond = 240;
inline constexpr std::uint32_t kSharedTextureFormatNv12 = 103;
// Handle values that never name an object in the consumer's process: null and the all-ones value.
inline constexpr std::uint64_t kSharedTextureInvalidHandle = 0xFFFFFFFFFFFFFFFFull;
// How long the rest of a message may take once its first byte has arrived.
inline constexpr std::int64_t kSharedTextureRestBoundNs = 2'000'000'000;
// The largest message of any known type; a reader never takes a body beyond it.
inline constexpr std::size_t kSharedTextureLargestMessageBytes = 152;

enum class SharedTextureMessageType : std::uint16_t {
  consumerHello = 1,
  sharedTexturePool = 2,
  poolAcknowledgement = 3,
  frameMetadata = 4,
  endSession = 5,
};

inline constexpr std::uint32_t kConsumerHelloBytes = 28;
inline constexpr std::uint32_t kSharedTexturePoolBytes = 152;
inline constexpr std::uint32_t kPoolAcknowledgementBytes = 36;
inline constexpr std::uint32_t kFrameMetadataBytes = 76;
inline constexpr std::uint32_t kEndSessionBytes = 12;

// The fixed size of a type, 0 for a number that names no type.
std::uint32_t sharedTextureMessageBytes(std::uint16_t type);

// Refusal texts, as the two ends record them.
inline constexpr std::string_view kInvalidWireHeaderText =
    "invalid Program shared-texture wire header";
inline constexpr std::string_view kInvalidConsumerHelloText =
    "invalid Program shared-texture consumer hello";
inline constexpr std::string_view kInvalidPoolDescriptorText =
    "invalid Program shared-texture pool descriptor";
inline constexpr std::string_view kInvalidPoolHandleText =
    "invalid Program shared-texture pool handle";
inline constexpr std::string_view kDuplicatePoolHandleText =
    "duplicate Program shared-texture pool handle";
inline constexpr std::string_view kRejectedPoolText =
    "presenter rejected Program shared-texture pool";
inline constexpr std::string_view kInvalidFrameMetadataText =
    "invalid Program shared-texture frame metadata";
inline constexpr std::string_view kInvalidControlMessageText =
    "invalid Program shared-texture control message";
inline constexpr std::string_view kInvalidProducerConfigurationText =
    "invalid Program shared-texture producer configuration";

struct SharedTextureHeader {
  std::uint32_t magic = kSharedTextureMagic;
  std::uint16_t version = kSharedTextureVersion;
  std::uint16_t type = 0;
  std::uint32_t messageSize = 0;
  friend bool operator==(const SharedTextureHeader&, const SharedTextureHeader&) = default;
};

struct ConsumerHello {
  std::uint32_t consumerPid = 0;
  std::uint32_t textureCount = kSharedTextureCount;
  std::uint64_t sessionNonce = 0;
  friend bool operator==(const ConsumerHello&, const ConsumerHello&) = default;
};

struct SharedTexturePool {
  std::uint64_t poolId = 0;
  std::uint64_t sessionNonce = 0;
  std::uint32_t producerPid = 0;
  std::int32_t adapterLuidHighPart = 0;
  std::uint32_t adapterLuidLowPart = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frameRateNumerator = 0;
  std::uint32_t frameRateDenominator = 0;
  std::uint32_t format = kSharedTextureFormatNv12;
  std::uint32_t colorMatrix = 1;   // 0 BT.601, 1 BT.709
  std::uint32_t nominalRange = 1;  // 1 studio, 2 full
  std::uint32_t textureCount = kSharedTextureCount;
  std::uint64_t readyFenceHandle = 0;
  std::uint64_t releaseFenceHandle = 0;
  std::array<std::uint64_t, kSharedTextureCount> textureHandles{};
  friend bool operator==(const SharedTexturePool&, const SharedTexturePool&) = default;
};

struct PoolAcknowledgement {
  std::uint64_t poolId = 0;
  std::uint64_t sessionNonce = 0;
  std::uint32_t status = 0;  // 0 accepted, 1 rejected
  std::uint32_t reserved = 0;
  friend bool operator==(const PoolAcknowledgement&, const PoolAcknowledgement&) = default;
};

struct FrameMetadata {
  std::uint64_t poolId = 0;
  std::uint64_t sharedSessionId = 0;
  std::uint64_t sequence = 0;
  std::uint64_t ptsNs = 0;
  std::uint64_t durationNs = 0;
  std::uint64_t readyFenceValue = 0;
  std::uint64_t releaseFenceValue = 0;
  std::uint32_t slotIndex = 0;
  std::uint32_t flags = 0;
  friend bool operator==(const FrameMetadata&, const FrameMetadata&) = default;
};

// Encoders: the whole message, header included, with the type's own type number and size.
std::array<std::uint8_t, kSharedTextureHeaderBytes> encodeSharedTextureHeader(
    const SharedTextureHeader& header);
std::array<std::uint8_t, kConsumerHelloBytes> encodeConsumerHello(const ConsumerHello& hello);
std::array<std::uint8_t, kSharedTexturePoolBytes> encodeSharedTexturePool(
    const SharedTexturePool& pool);
std::array<std::uint8_t, kPoolAcknowledgementBytes> encodePoolAcknowledgement(
    const PoolAcknowledgement& acknowledgement);
std::array<std::uint8_t, kFrameMetadataBytes> encodeFrameMetadata(const FrameMetadata& metadata);
std::array<std::uint8_t, kEndSessionBytes> encodeEndSession();

// Decoders: the fields at their offsets, checked or not. The span must hold at least the
// message's size (the header alone for the header).
SharedTextureHeader decodeSharedTextureHeader(std::span<const std::uint8_t> bytes);
ConsumerHello decodeConsumerHello(std::span<const std::uint8_t> message);
SharedTexturePool decodeSharedTexturePool(std::span<const std::uint8_t> message);
PoolAcknowledgement decodePoolAcknowledgement(std::span<const std::uint8_t> message);
FrameMetadata decodeFrameMetadata(std::span<const std::uint8_t> message);

// The check every reader applies to a header first: magic, version 4, type 1 to 5, messageSize 12
// to 1024.
bool sharedTextureHeaderValid(const SharedTextureHeader& header);

// The header check, then the expected type with that type's exact size.
bool sharedTextureHeaderIs(const SharedTextureHeader& header, SharedTextureMessageType type);

// The picture a pool or a producer configuration describes: width and height even and 1 to 8192,
// both frame-rate terms non-zero with the numerator at most denominator x 240, colorMatrix 0 or 1,
// nominalRange 1 or 2.
bool sharedTexturePictureValid(std::uint32_t width, std::uint32_t height,
                               std::uint32_t frameRateNumerator, std::uint32_t frameRateDenominator,
                               std::uint32_t colorMatrix, std::uint32_t nominalRange);

// Validators. Each takes a whole message (header included; any other length is refused), fills
// the decoded value when it accepts and returns an empty view; otherwise it returns the refusal
// text.
//
// The producer's check of the hello: type 1, size 28, consumerPid and sessionNonce not 0,
// textureCount 8. Every failure: kInvalidConsumerHelloText.
std::string_view validateConsumerHello(std::span<const std::uint8_t> message, ConsumerHello& hello);

// The consumer's check of the pool against the nonce of its hello. A message that fails the header
// check: kInvalidWireHeaderText; another type or size, poolId 0, a foreign nonce, a picture outside
// sharedTexturePictureValid, a format other than NV12 or a textureCount other than 8:
// kInvalidPoolDescriptorText; a handle value of 0 or all ones: kInvalidPoolHandleText; two equal
// handle values among the ten: kDuplicatePoolHandleText.
std::string_view validateSharedTexturePool(std::span<const std::uint8_t> message,
                                           std::uint64_t expectedSessionNonce,
                                           SharedTexturePool& pool);

// The producer's check of the answer to the pool it sent: type 3, size 36, the pool's poolId and
// sessionNonce echoed, status 0 and reserved 0. Anything else, a rejection included:
// kRejectedPoolText.
std::string_view validatePoolAcknowledgement(std::span<const std::uint8_t> message,
                                             std::uint64_t poolId, std::uint64_t sessionNonce,
                                             PoolAcknowledgement& acknowledgement);

// The consumer's check of one frame: type 4, size 76, the open pool's poolId, slotIndex below 8,
// readyFenceValue and releaseFenceValue each above the previous message's values (0 before the
// first frame of a pool, so 0 is never taken). Every failure: kInvalidFrameMetadataText.
std::string_view validateFrameMetadata(std::span<const std::uint8_t> message, std::uint64_t poolId,
                                       std::uint64_t previousReadyFenceValue,
                                       std::uint64_t previousReleaseFenceValue,
                                       FrameMetadata& metadata);

// What the producer takes from the consumer once the pool is acknowledged: EndSession only (a
// normal end, empty result). Anything else, a second hello included: kInvalidControlMessageText.
std::string_view validateProducerControlMessage(std::span<const std::uint8_t> message);

// A message as a reader receives it. `bytes` holds header and body; only the first
// header.messageSize bytes are meaningful.
struct SharedTextureMessage {
  SharedTextureHeader header;
  std::array<std::uint8_t, kSharedTextureLargestMessageBytes> bytes{};
  // Never beyond the buffer, whatever a refused header claimed.
  std::span<const std::uint8_t> view() const {
    return {bytes.data(), std::min<std::size_t>(header.messageSize, bytes.size())};
  }
};

enum class SharedTextureReadResult {
  message,        // a whole message with a valid header and its type's size
  noMessage,      // nothing arrived before the first-byte deadline
  closed,         // the peer closed, or the socket was shut down, before the message started
  lost,           // a failure, or the message stalled or was cut off after it started
  invalidHeader,  // the header failed the check, or its size is not its type's; body not read
};

// Reads one message: the header and then the body of its type's size, with exact receives. The
// first byte must arrive by firstByteDeadlineNs (monotonic nanoseconds, clock.hpp; < 0: no limit);
// everything after it must arrive within kSharedTextureRestBoundNs of the first byte. Works on
// blocking and non-blocking sockets alike, and a socket shut down from another thread ends the
// wait at once. On failure the socket's last-error slot keeps the cause.
SharedTextureReadResult readSharedTextureMessage(kestova::platform::SocketHandle socket,
                                                 std::int64_t firstByteDeadlineNs,
                                                 SharedTextureMessage& message);

// Sends all `length` bytes with blocking sends of at most 64 KiB each; a send that moves nothing
// or fails makes the whole call fail. A length of 0 succeeds at once.
bool sendExact(kestova::platform::SocketHandle socket, const void* bytes, std::size_t length);

// "<operation> failed (HRESULT=0x<hr in lower-case hex, no leading zeros>)". Throws nothing and
// adds no system text.
std::string formatSharedTextureHResult(std::string_view operation, HResult hr);

}  // namespace poc
