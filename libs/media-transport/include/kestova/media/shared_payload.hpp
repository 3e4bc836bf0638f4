#pragma once
// Payloads that many packets hold at once without copying: a picture that goes to two routes, the
// black picture that every idle tick sends, the last picture that repeats. A SharedPayload is
// immutable once made and reference counted; copying one copies a pointer, never the bytes, and
// the bytes live until the last copy is gone (the last queued packet sent or dropped).
//
// Bytes that are about to be overwritten whole (a received payload, a scaled picture) are never
// zero-filled first: allocateForOverwrite and PayloadPool hand out storage with unspecified
// contents that the caller fills before it shares it.
//
// Thread safety: a SharedPayload may be copied and read from any thread; one PayloadPool belongs
// to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kestova/media/packet.hpp"

namespace kestova::media {

class SharedPayload {
 public:
  SharedPayload() = default;
  // Shares `size` bytes at `bytes.get()`; `bytes` may alias a larger owner.
  SharedPayload(std::shared_ptr<const std::uint8_t[]> bytes, std::size_t size)
      : bytes_(std::move(bytes)), size_(bytes_ ? size : 0) {}

  // Takes a vector's storage over without copying it.
  static SharedPayload adopt(std::vector<std::uint8_t>&& bytes);
  // A copy of the given bytes in storage of its own.
  static SharedPayload copyOf(std::span<const std::uint8_t> bytes);

  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {data(), size_}; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::uint8_t operator[](std::size_t index) const { return bytes_[index]; }
  // How many holders share these bytes (0 for an empty payload made without storage).
  long useCount() const { return bytes_.use_count(); }

 private:
  std::shared_ptr<const std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// Writable storage of `size` bytes whose contents are unspecified (not zero-filled), and the
// payload that shares it. Fill `data` before `payload` is handed to anyone else.
struct PayloadStorage {
  std::uint8_t* data = nullptr;
  SharedPayload payload;
};
PayloadStorage allocateForOverwrite(std::size_t size);

// A packet whose payload is shared. On the wire it is the same as a MediaPacket with the same
// header and bytes.
struct SharedMediaPacket {
  SharedMediaPacket() = default;
  SharedMediaPacket(const MediaPacketHeader& packetHeader, SharedPayload packetPayload)
      : header(packetHeader), payload(std::move(packetPayload)) {}
  // Takes a plain packet's payload over without copying the bytes (as shareMediaPacket). Only
  // from an rvalue, so that no copy of a payload can happen unseen.
  SharedMediaPacket(MediaPacket&& packet)  // NOLINT(google-explicit-constructor)
      : header(packet.header), payload(SharedPayload::adopt(std::move(packet.payload))) {}

  MediaPacketHeader header;
  SharedPayload payload;
};

// The header of `packet` with its payload moved into shared storage (no copy of the bytes).
SharedMediaPacket shareMediaPacket(MediaPacket&& packet);

// A shared packet with the given header values.
SharedMediaPacket makeSharedMediaPacket(MediaPacketType type, MediaStream stream,
                                        std::uint64_t sequence, std::uint64_t ptsNs,
                                        std::uint64_t durationNs, SharedPayload payload);

// Buffers of one size that come back for reuse once no packet references them any more. acquire
// looks for a buffer that only the pool still holds; it allocates a new one only when every
// buffer is still in some packet, so callers that must not allocate in a critical section take a
// buffer before they enter it. The pool never shrinks; it holds at most as many buffers as were
// referenced at once.
class PayloadPool {
 public:
  explicit PayloadPool(std::size_t bufferBytes) : bufferBytes_(bufferBytes) {}
  PayloadPool(const PayloadPool&) = delete;
  PayloadPool& operator=(const PayloadPool&) = delete;

  // A buffer of bufferBytes() bytes with unspecified contents, referenced by nobody else.
  PayloadStorage acquire();

  std::size_t bufferBytes() const { return bufferBytes_; }
  // How many buffers the pool owns (in use or free).
  std::size_t buffers() const { return buffers_.size(); }

 private:
  std::size_t bufferBytes_;
  std::vector<std::shared_ptr<std::uint8_t[]>> buffers_;
};

}  // namespace kestova::media
