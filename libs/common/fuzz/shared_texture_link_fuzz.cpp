// Feeds arbitrary bytes to the header check and to every validator of the shared-texture link.
//
// The first byte chooses the state a reader would be in (the nonce it sent, the pool it knows,
// the previous fence values); the rest is the message. Whatever a validator accepts must satisfy
// its rules as plain comparisons restate them, and must encode back to exactly the bytes it was
// read from: a field that a decoder drops or misplaces shows up here. A refusal must be one of the
// texts the validator documents.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "kestova/common/shared_texture_link.hpp"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "shared texture link fuzz: %s\n", what);
  std::abort();
}

template <std::size_t N>
void requireSameBytes(const std::array<std::uint8_t, N>& encoded,
                      std::span<const std::uint8_t> message, const char* what) {
  if (message.size() != N || !std::equal(encoded.begin(), encoded.end(), message.begin())) {
    fault(what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t state = data[0];
  const std::span<const std::uint8_t> message(data + 1, size - 1);

  // The header check: what it passes has the fields it names, and the header encodes back.
  bool headerPassed = false;
  if (message.size() >= poc::kSharedTextureHeaderBytes) {
    const poc::SharedTextureHeader header = poc::decodeSharedTextureHeader(message);
    headerPassed = poc::sharedTextureHeaderValid(header);
    if (headerPassed && (header.magic != 0x5845544B || header.version != 4 || header.type < 1 ||
                         header.type > 5 || header.messageSize < 12 || header.messageSize > 1024)) {
      fault("header check passed a broken header");
    }
    requireSameBytes(poc::encodeSharedTextureHeader(header), message.first(12), "header bytes");
  }

  poc::ConsumerHello hello;
  const std::string_view helloRefusal = poc::validateConsumerHello(message, hello);
  if (helloRefusal.empty()) {
    if (hello.consumerPid == 0 || hello.sessionNonce == 0 || hello.textureCount != 8) {
      fault("hello accepted against its rules");
    }
    requireSameBytes(poc::encodeConsumerHello(hello), message, "hello bytes");
  } else if (helloRefusal != poc::kInvalidConsumerHelloText) {
    fault("hello refused with another text");
  }

  // The nonce the consumer sent: the message's own (so that the other rules are reached) or
  // another one.
  std::uint64_t expectedNonce = 0x0123456789ABCDEF;
  if ((state & 1) != 0 && message.size() >= 152) {
    expectedNonce = poc::decodeSharedTexturePool(message).sessionNonce;
  }
  poc::SharedTexturePool pool;
  const std::string_view poolRefusal = poc::validateSharedTexturePool(message, expectedNonce, pool);
  if (poolRefusal.empty()) {
    if (!headerPassed || pool.poolId == 0 || pool.sessionNonce != expectedNonce ||
        pool.width == 0 || pool.width > 8192 || pool.width % 2 != 0 || pool.height == 0 ||
        pool.height > 8192 || pool.height % 2 != 0 || pool.frameRateDenominator == 0 ||
        pool.frameRateNumerator == 0 ||
        pool.frameRateNumerator / 240.0 > static_cast<double>(pool.frameRateDenominator) ||
        pool.format != 103 || pool.colorMatrix > 1 || pool.nominalRange < 1 ||
        pool.nominalRange > 2 || pool.textureCount != 8) {
      fault("pool accepted against its rules");
    }
    std::array<std::uint64_t, 10> handles{pool.readyFenceHandle, pool.releaseFenceHandle};
    std::copy(pool.textureHandles.begin(), pool.textureHandles.end(), handles.begin() + 2);
    for (std::size_t i = 0; i < handles.size(); ++i) {
      if (handles[i] == 0 || handles[i] == ~0ull) {
        fault("pool accepted with an unusable handle");
      }
      for (std::size_t j = i + 1; j < handles.size(); ++j) {
        if (handles[i] == handles[j]) {
          fault("pool accepted with a duplicate handle");
        }
      }
    }
    requireSameBytes(poc::encodeSharedTexturePool(pool), message, "pool bytes");
  } else if (poolRefusal != poc::kInvalidWireHeaderText &&
             poolRefusal != poc::kInvalidPoolDescriptorText &&
             poolRefusal != poc::kInvalidPoolHandleText &&
             poolRefusal != poc::kDuplicatePoolHandleText) {
    fault("pool refused with another text");
  } else if (!headerPassed && poolRefusal != poc::kInvalidWireHeaderText) {
    fault("pool with a broken header not refused as such");
  }

  // The pool the producer sent: the echoed values or others.
  std::uint64_t poolId = 42;
  std::uint64_t nonce = 43;
  if ((state & 2) != 0 && message.size() >= 36) {
    const poc::PoolAcknowledgement echoed = poc::decodePoolAcknowledgement(message);
    poolId = echoed.poolId;
    nonce = echoed.sessionNonce;
  }
  poc::PoolAcknowledgement ack;
  const std::string_view ackRefusal = poc::validatePoolAcknowledgement(message, poolId, nonce, ack);
  if (ackRefusal.empty()) {
    if (ack.poolId != poolId || ack.sessionNonce != nonce || ack.status != 0 || ack.reserved != 0) {
      fault("acknowledgement accepted against its rules");
    }
    requireSameBytes(poc::encodePoolAcknowledgement(ack), message, "acknowledgement bytes");
  } else if (ackRefusal != poc::kRejectedPoolText) {
    fault("acknowledgement refused with another text");
  }

  // The open pool and the previous fence values: those of the message or fixed ones.
  std::uint64_t openPool = 7;
  if ((state & 4) != 0 && message.size() >= 76) {
    openPool = poc::decodeFrameMetadata(message).poolId;
  }
  const std::uint64_t previousReady = (state >> 3) & 7;
  const std::uint64_t previousRelease = (state >> 6) & 3;
  poc::FrameMetadata metadata;
  const std::string_view metadataRefusal =
      poc::validateFrameMetadata(message, openPool, previousReady, previousRelease, metadata);
  if (metadataRefusal.empty()) {
    if (metadata.poolId != openPool || metadata.slotIndex >= 8 ||
        metadata.readyFenceValue <= previousReady ||
        metadata.releaseFenceValue <= previousRelease) {
      fault("frame metadata accepted against its rules");
    }
    requireSameBytes(poc::encodeFrameMetadata(metadata), message, "frame metadata bytes");
  } else if (metadataRefusal != poc::kInvalidFrameMetadataText) {
    fault("frame metadata refused with another text");
  }

  const std::string_view controlRefusal = poc::validateProducerControlMessage(message);
  if (controlRefusal.empty()) {
    requireSameBytes(poc::encodeEndSession(), message, "end session bytes");
  } else if (controlRefusal != poc::kInvalidControlMessageText) {
    fault("control message refused with another text");
  }
  return 0;
}
