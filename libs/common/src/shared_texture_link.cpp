/*
 * Turns the messages of the shared-texture link into bytes and back, checks received ones and
 * moves bytes over a socket. A message is a little-endian record of fixed size: magic, version,
 * type and size in bytes 0 to 11, then its fields at fixed offsets. readSharedTextureMessage takes
 * one message off the socket and checks its header alone; the validate function for its type then
 * checks the fields and fills the caller's struct. The decode functions check nothing themselves,
 * so received bytes belong in a validate function first. An encoder and its decoder repeat the
 * same offsets and must change together.
 */
#include "kestova/common/shared_texture_link.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "kestova/platform/clock.hpp"

namespace poc {

namespace platform = kestova::platform;

namespace {

// Writes the low sizeof(T) bytes of `value`, lowest first, whatever the byte order of the machine:
// a 16-bit 0x0102 at offset 4 puts 02 in byte 4 and 01 in byte 5. T is deduced from the argument,
// so the type of a struct field sets its width on the wire; widening a field would overwrite the
// one after it. The offset is not checked against N.
template <typename T, std::size_t N>
void put(std::array<std::uint8_t, N>& out, std::size_t offset, T value) {
  const auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[offset + i] = static_cast<std::uint8_t>((bits >> (8 * i)) & 0xFF);
  }
}

// The inverse of put. The caller names T, since nothing in the bytes tells the width, and
// guarantees that offset + sizeof(T) lies within the span.
template <typename T>
T get(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // The byte is widened before the shift: it would otherwise be promoted to int, where a shift
    // by 32 or more is undefined.
    value |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
  }
  return static_cast<T>(value);
}

// Fills bytes 0 to 11. The size field comes from the array's own length N, so it cannot disagree
// with the number of bytes the encoder returns.
template <std::size_t N>
void putHeader(std::array<std::uint8_t, N>& out, SharedTextureMessageType type) {
  put(out, 0, kSharedTextureMagic);
  put(out, 4, kSharedTextureVersion);
  put(out, 6, static_cast<std::uint16_t>(type));
  put(out, 8, static_cast<std::uint32_t>(N));
}

// The header of `message` when the message is exactly as long as its header says and the header
// is that of `type`.
bool messageIs(std::span<const std::uint8_t> message, SharedTextureMessageType type) {
  // The length test has to come first, because decoding the header reads 12 bytes without a bounds
  // check.
  if (message.size() < kSharedTextureHeaderBytes) {
    return false;
  }
  const SharedTextureHeader header = decodeSharedTextureHeader(message);
  // The lengths must be equal, not merely sufficient: a caller that reads into a larger buffer has
  // to pass just the first messageSize bytes of it.
  return sharedTextureHeaderIs(header, type) && message.size() == header.messageSize;
}

// Refuses the two values that stand for "no handle". It cannot tell whether another value names an
// open handle.
bool handleUsable(std::uint64_t handle) {
  return handle != 0 && handle != kSharedTextureInvalidHandle;
}

}  // namespace

// Takes the raw number from the wire, which may be no known type. Such a number matches no case
// and gives 0, a size that sharedTextureHeaderValid never lets through, so the size comparisons
// made with this result fail for it.
std::uint32_t sharedTextureMessageBytes(std::uint16_t type) {
  switch (static_cast<SharedTextureMessageType>(type)) {
    case SharedTextureMessageType::consumerHello:
      return kConsumerHelloBytes;
    case SharedTextureMessageType::sharedTexturePool:
      return kSharedTexturePoolBytes;
    case SharedTextureMessageType::poolAcknowledgement:
      return kPoolAcknowledgementBytes;
    case SharedTextureMessageType::frameMetadata:
      return kFrameMetadataBytes;
    case SharedTextureMessageType::endSession:
      return kEndSessionBytes;
  }
  return 0;
}

// Writes the header just as given, without checks; putHeader, in contrast, takes magic, version
// and size from constants. The result can therefore be a header that the readers here refuse.
std::array<std::uint8_t, kSharedTextureHeaderBytes> encodeSharedTextureHeader(
    const SharedTextureHeader& header) {
  std::array<std::uint8_t, kSharedTextureHeaderBytes> out{};
  put(out, 0, header.magic);
  put(out, 4, header.version);
  put(out, 6, header.type);
  put(out, 8, header.messageSize);
  return out;
}

std::array<std::uint8_t, kConsumerHelloBytes> encodeConsumerHello(const ConsumerHello& hello) {
  std::array<std::uint8_t, kConsumerHelloBytes> out{};
  putHeader(out, SharedTextureMessageType::consumerHello);
  put(out, 12, hello.consumerPid);
  put(out, 16, hello.textureCount);
  put(out, 20, hello.sessionNonce);
  return out;
}

std::array<std::uint8_t, kSharedTexturePoolBytes> encodeSharedTexturePool(
    const SharedTexturePool& pool) {
  std::array<std::uint8_t, kSharedTexturePoolBytes> out{};
  putHeader(out, SharedTextureMessageType::sharedTexturePool);
  // The 8-byte fields start at offsets such as 12 and 20, which are not multiples of 8. That is
  // fine for put and get, which go byte by byte, but rules out laying a plain struct over the
  // buffer.
  put(out, 12, pool.poolId);
  put(out, 20, pool.sessionNonce);
  put(out, 28, pool.producerPid);
  // The high part is signed and travels as its 32-bit pattern: -1 becomes FF FF FF FF, and the
  // decoder's cast back to int32 gives -1 again.
  put(out, 32, static_cast<std::uint32_t>(pool.adapterLuidHighPart));
  put(out, 36, pool.adapterLuidLowPart);
  put(out, 40, pool.width);
  put(out, 44, pool.height);
  put(out, 48, pool.frameRateNumerator);
  put(out, 52, pool.frameRateDenominator);
  put(out, 56, pool.format);
  put(out, 60, pool.colorMatrix);
  put(out, 64, pool.nominalRange);
  put(out, 68, pool.textureCount);
  put(out, 72, pool.readyFenceHandle);
  put(out, 80, pool.releaseFenceHandle);
  for (std::size_t slot = 0; slot < kSharedTextureCount; ++slot) {
    // The texture handles close the message, 8 bytes apart after the two fence handles: slot 0 at
    // 88, slot 1 at 96. Their order is the slot order that slotIndex in the frame metadata is
    // checked against.
    put(out, 88 + 8 * slot, pool.textureHandles[slot]);
  }
  return out;
}

std::array<std::uint8_t, kPoolAcknowledgementBytes> encodePoolAcknowledgement(
    const PoolAcknowledgement& acknowledgement) {
  std::array<std::uint8_t, kPoolAcknowledgementBytes> out{};
  putHeader(out, SharedTextureMessageType::poolAcknowledgement);
  put(out, 12, acknowledgement.poolId);
  put(out, 20, acknowledgement.sessionNonce);
  put(out, 28, acknowledgement.status);
  put(out, 32, acknowledgement.reserved);
  return out;
}

std::array<std::uint8_t, kFrameMetadataBytes> encodeFrameMetadata(const FrameMetadata& metadata) {
  std::array<std::uint8_t, kFrameMetadataBytes> out{};
  putHeader(out, SharedTextureMessageType::frameMetadata);
  put(out, 12, metadata.poolId);
  put(out, 20, metadata.sharedSessionId);
  put(out, 28, metadata.sequence);
  put(out, 36, metadata.ptsNs);
  put(out, 44, metadata.durationNs);
  put(out, 52, metadata.readyFenceValue);
  put(out, 60, metadata.releaseFenceValue);
  put(out, 68, metadata.slotIndex);
  put(out, 72, metadata.flags);
  return out;
}

// Carries no fields, so the type in the header is the whole content.
std::array<std::uint8_t, kEndSessionBytes> encodeEndSession() {
  std::array<std::uint8_t, kEndSessionBytes> out{};
  putHeader(out, SharedTextureMessageType::endSession);
  return out;
}

// Needs at least 12 bytes. The values come back unjudged; sharedTextureHeaderValid or
// sharedTextureHeaderIs has to follow before messageSize is used as a length.
SharedTextureHeader decodeSharedTextureHeader(std::span<const std::uint8_t> bytes) {
  SharedTextureHeader header;
  header.magic = get<std::uint32_t>(bytes, 0);
  header.version = get<std::uint16_t>(bytes, 4);
  header.type = get<std::uint16_t>(bytes, 6);
  header.messageSize = get<std::uint32_t>(bytes, 8);
  return header;
}

ConsumerHello decodeConsumerHello(std::span<const std::uint8_t> message) {
  ConsumerHello hello;
  hello.consumerPid = get<std::uint32_t>(message, 12);
  hello.textureCount = get<std::uint32_t>(message, 16);
  hello.sessionNonce = get<std::uint64_t>(message, 20);
  return hello;
}

// Reads up to the last texture handle without looking at the length, so the span must hold a full
// pool message. textureCount is returned as sent and does not steer the loop, which runs over the
// compiled-in slot count.
SharedTexturePool decodeSharedTexturePool(std::span<const std::uint8_t> message) {
  SharedTexturePool pool;
  pool.poolId = get<std::uint64_t>(message, 12);
  pool.sessionNonce = get<std::uint64_t>(message, 20);
  pool.producerPid = get<std::uint32_t>(message, 28);
  pool.adapterLuidHighPart = static_cast<std::int32_t>(get<std::uint32_t>(message, 32));
  pool.adapterLuidLowPart = get<std::uint32_t>(message, 36);
  pool.width = get<std::uint32_t>(message, 40);
  pool.height = get<std::uint32_t>(message, 44);
  pool.frameRateNumerator = get<std::uint32_t>(message, 48);
  pool.frameRateDenominator = get<std::uint32_t>(message, 52);
  pool.format = get<std::uint32_t>(message, 56);
  pool.colorMatrix = get<std::uint32_t>(message, 60);
  pool.nominalRange = get<std::uint32_t>(message, 64);
  pool.textureCount = get<std::uint32_t>(message, 68);
  pool.readyFenceHandle = get<std::uint64_t>(message, 72);
  pool.releaseFenceHandle = get<std::uint64_t>(message, 80);
  for (std::size_t slot = 0; slot < kSharedTextureCount; ++slot) {
    pool.textureHandles[slot] = get<std::uint64_t>(message, 88 + 8 * slot);
  }
  return pool;
}

PoolAcknowledgement decodePoolAcknowledgement(std::span<const std::uint8_t> message) {
  PoolAcknowledgement acknowledgement;
  acknowledgement.poolId = get<std::uint64_t>(message, 12);
  acknowledgement.sessionNonce = get<std::uint64_t>(message, 20);
  acknowledgement.status = get<std::uint32_t>(message, 28);
  acknowledgement.reserved = get<std::uint32_t>(message, 32);
  return acknowledgement;
}

FrameMetadata decodeFrameMetadata(std::span<const std::uint8_t> message) {
  FrameMetadata metadata;
  metadata.poolId = get<std::uint64_t>(message, 12);
  metadata.sharedSessionId = get<std::uint64_t>(message, 20);
  metadata.sequence = get<std::uint64_t>(message, 28);
  metadata.ptsNs = get<std::uint64_t>(message, 36);
  metadata.durationNs = get<std::uint64_t>(message, 44);
  metadata.readyFenceValue = get<std::uint64_t>(message, 52);
  metadata.releaseFenceValue = get<std::uint64_t>(message, 60);
  metadata.slotIndex = get<std::uint32_t>(message, 68);
  metadata.flags = get<std::uint32_t>(message, 72);
  return metadata;
}

// Checks a header without knowing which message is expected. The size only has to lie in the
// general range here; whether it fits the type is left to sharedTextureHeaderIs. A further message
// type needs the upper bound 5 raised as well as a case in sharedTextureMessageBytes.
bool sharedTextureHeaderValid(const SharedTextureHeader& header) {
  return header.magic == kSharedTextureMagic && header.version == kSharedTextureVersion &&
         header.type >= 1 && header.type <= 5 && header.messageSize >= kSharedTextureHeaderBytes &&
         header.messageSize <= kSharedTextureMaxMessageBytes;
}

bool sharedTextureHeaderIs(const SharedTextureHeader& header, SharedTextureMessageType type) {
  return sharedTextureHeaderValid(header) && header.type == static_cast<std::uint16_t>(type) &&
         header.messageSize == sharedTextureMessageBytes(header.type);
}

// Both sides must be even, as NV12 stores one colour sample pair for each 2 x 2 block of pixels.
// The frame rate is compared without dividing: 60000/1001 passes because 60000 is at most 1001 x
// 240 = 240240, while 241/1 is refused.
bool sharedTexturePictureValid(std::uint32_t width, std::uint32_t height,
                               std::uint32_t frameRateNumerator, std::uint32_t frameRateDenominator,
                               std::uint32_t colorMatrix, std::uint32_t nominalRange) {
  const auto dimensionValid = [](std::uint32_t value) {
    return value >= 1 && value <= kSharedTextureMaxDimension && value % 2 == 0;
  };
  // In 32 bits, denominator x 240 wraps from 17,895,698 on and would accept or refuse wrongly.
  const std::uint64_t maxNumerator =
      static_cast<std::uint64_t>(frameRateDenominator) * kSharedTextureMaxFramesPerSecond;
  return dimensionValid(width) && dimensionValid(height) && frameRateNumerator != 0 &&
         frameRateDenominator != 0 && frameRateNumerator <= maxNumerator &&
         (colorMatrix == 0 || colorMatrix == 1) && (nominalRange == 1 || nominalRange == 2);
}

// Like the other validate functions, returns an empty text on success and the reason otherwise.
// The caller's struct is assigned only after the last check, so a refused message leaves it as it
// was.
std::string_view validateConsumerHello(std::span<const std::uint8_t> message,
                                       ConsumerHello& hello) {
  if (!messageIs(message, SharedTextureMessageType::consumerHello)) {
    return kInvalidConsumerHelloText;
  }
  const ConsumerHello decoded = decodeConsumerHello(message);
  if (decoded.consumerPid == 0 || decoded.sessionNonce == 0 ||
      decoded.textureCount != kSharedTextureCount) {
    return kInvalidConsumerHelloText;
  }
  hello = decoded;
  return {};
}

std::string_view validateSharedTexturePool(std::span<const std::uint8_t> message,
                                           std::uint64_t expectedSessionNonce,
                                           SharedTexturePool& pool) {
  // A broken header is told apart from a sound one that is of another type or the wrong length;
  // messageIs alone would report both with the same text.
  if (message.size() < kSharedTextureHeaderBytes ||
      !sharedTextureHeaderValid(decodeSharedTextureHeader(message))) {
    return kInvalidWireHeaderText;
  }
  if (!messageIs(message, SharedTextureMessageType::sharedTexturePool)) {
    return kInvalidPoolDescriptorText;
  }
  const SharedTexturePool decoded = decodeSharedTexturePool(message);
  // The nonce must equal the one the caller expects, so a pool that belongs to another session is
  // refused even when it is otherwise well formed.
  if (decoded.poolId == 0 || decoded.sessionNonce != expectedSessionNonce ||
      !sharedTexturePictureValid(decoded.width, decoded.height, decoded.frameRateNumerator,
                                 decoded.frameRateDenominator, decoded.colorMatrix,
                                 decoded.nominalRange) ||
      decoded.format != kSharedTextureFormatNv12 || decoded.textureCount != kSharedTextureCount) {
    return kInvalidPoolDescriptorText;
  }
  // The two fence handles and all texture handles go into one array because they must differ
  // across both kinds, not just among the textures.
  std::array<std::uint64_t, kSharedTextureCount + 2> handles{};
  handles[0] = decoded.readyFenceHandle;
  handles[1] = decoded.releaseFenceHandle;
  std::copy(decoded.textureHandles.begin(), decoded.textureHandles.end(), handles.begin() + 2);
  // Runs before the search for duplicates, so two zero handles are reported as invalid and not as
  // a duplicate.
  if (!std::all_of(handles.begin(), handles.end(), handleUsable)) {
    return kInvalidPoolHandleText;
  }
  // Sorting brings equal values side by side, which is all adjacent_find can see: 8, 4, 12, 8
  // becomes 4, 8, 8, 12. Only the copy is sorted; `decoded` keeps its slot order.
  std::sort(handles.begin(), handles.end());
  if (std::adjacent_find(handles.begin(), handles.end()) != handles.end()) {
    return kDuplicatePoolHandleText;
  }
  pool = decoded;
  return {};
}

std::string_view validatePoolAcknowledgement(std::span<const std::uint8_t> message,
                                             std::uint64_t poolId, std::uint64_t sessionNonce,
                                             PoolAcknowledgement& acknowledgement) {
  if (!messageIs(message, SharedTextureMessageType::poolAcknowledgement)) {
    return kRejectedPoolText;
  }
  const PoolAcknowledgement decoded = decodePoolAcknowledgement(message);
  // Status 0 is the only one that counts as acceptance. Any other status, and an answer to another
  // pool or session, ends in the same rejection text.
  if (decoded.poolId != poolId || decoded.sessionNonce != sessionNonce || decoded.status != 0 ||
      decoded.reserved != 0) {
    return kRejectedPoolText;
  }
  acknowledgement = decoded;
  return {};
}

// The caller keeps the fence values of the last accepted frame and passes them in for the next
// one; this function remembers nothing between calls.
std::string_view validateFrameMetadata(std::span<const std::uint8_t> message, std::uint64_t poolId,
                                       std::uint64_t previousReadyFenceValue,
                                       std::uint64_t previousReleaseFenceValue,
                                       FrameMetadata& metadata) {
  if (!messageIs(message, SharedTextureMessageType::frameMetadata)) {
    return kInvalidFrameMetadataText;
  }
  const FrameMetadata decoded = decodeFrameMetadata(message);
  // Both fence values must rise strictly, though gaps are allowed: after 5, 5 is refused and 6 or
  // 9 passes. The slot bound makes slotIndex usable as an index into the pool's textures.
  if (decoded.poolId != poolId || decoded.slotIndex >= kSharedTextureCount ||
      decoded.readyFenceValue <= previousReadyFenceValue ||
      decoded.releaseFenceValue <= previousReleaseFenceValue) {
    return kInvalidFrameMetadataText;
  }
  metadata = decoded;
  return {};
}

std::string_view validateProducerControlMessage(std::span<const std::uint8_t> message) {
  if (!messageIs(message, SharedTextureMessageType::endSession)) {
    return kInvalidControlMessageText;
  }
  return {};
}

// Reads one message. A deadline of zero or more limits the wait for the first byte, while a
// negative one skips that wait and goes straight to the receive. The result `message` vouches for
// the header only; the fields still need their validate function.
SharedTextureReadResult readSharedTextureMessage(platform::SocketHandle socket,
                                                 std::int64_t firstByteDeadlineNs,
                                                 SharedTextureMessage& message) {
  // Clears what an earlier call left, so a return before the new header is decoded does not show
  // the old one.
  message.header = {};
  if (firstByteDeadlineNs >= 0) {
    switch (platform::waitReadableUntil(socket, firstByteDeadlineNs)) {
      case platform::WaitResult::ready:
        break;
      case platform::WaitResult::timeout:
        // No byte has been taken from the socket at this point, so the caller can simply call
        // again later.
        return SharedTextureReadResult::noMessage;
      case platform::WaitResult::error:
        return SharedTextureReadResult::lost;
    }
  }
  // Stays negative as long as no byte has arrived, which is how the failure below is classified.
  // The same variable goes into both receives, so the body is read with the start time of the
  // header.
  std::int64_t startedAtNs = -1;
  if (!platform::receiveExact(socket, message.bytes.data(), kSharedTextureHeaderBytes, startedAtNs,
                              kSharedTextureRestBoundNs)) {
    // Nothing of the message had arrived: an orderly end (peer close or our own shutdown), not a
    // message lost halfway.
    return startedAtNs < 0 &&
                   platform::lastSocketErrno() == static_cast<int>(std::errc::connection_reset)
               ? SharedTextureReadResult::closed
               : SharedTextureReadResult::lost;
  }
  const SharedTextureHeader header =
      decodeSharedTextureHeader(std::span<const std::uint8_t>(message.bytes));
  // Stored before the check, so a caller that gets invalidHeader can still see what was sent.
  message.header = header;
  // A size that is not its type's is refused before any body is read: a reader never takes more
  // than the largest known message, whatever the header claims.
  if (!sharedTextureHeaderValid(header) ||
      header.messageSize != sharedTextureMessageBytes(header.type)) {
    // The body, if there is one, is still unread in the socket. The next read would take it for a
    // header, so the stream cannot go on from here.
    return SharedTextureReadResult::invalidHeader;
  }
  // The subtraction cannot wrap, because the header check has already refused sizes below the
  // header's own.
  if (!platform::receiveExact(socket, message.bytes.data() + kSharedTextureHeaderBytes,
                              header.messageSize - kSharedTextureHeaderBytes, startedAtNs,
                              kSharedTextureRestBoundNs)) {
    return SharedTextureReadResult::lost;
  }
  return SharedTextureReadResult::message;
}

// Loops because one send may take only part of the data. With 100,000 bytes the first call offers
// 65,536 and, if all are taken, the second the remaining 34,464. A length of 0 succeeds without
// touching the socket. After false, part of the bytes may already be on their way, so sending the
// message again on the same connection would garble the stream.
bool sendExact(platform::SocketHandle socket, const void* bytes, std::size_t length) {
  constexpr std::size_t kChunkBytes = 65536;
  const auto* next = static_cast<const std::uint8_t*>(bytes);
  while (length > 0) {
    const long sent = platform::sendSome(socket, next, std::min(length, kChunkBytes));
    if (sent < 1) {
      return false;
    }
    next += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Gives, for example, "Open failed (HRESULT=0x8007000e)": lower-case digits without padding. The
// cast to 32 unsigned bits prints a negative code as its bit pattern; that is at most 8 digits, so
// 16 characters are enough.
std::string formatSharedTextureHResult(std::string_view operation, HResult hr) {
  char code[16];
  std::snprintf(code, sizeof code, "%x", static_cast<unsigned>(static_cast<std::uint32_t>(hr)));
  std::string text(operation);
  text += " failed (HRESULT=0x";
  text += code;
  text += ')';
  return text;
}

}  // namespace poc
