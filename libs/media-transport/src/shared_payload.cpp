/*
 * Creates payloads whose bytes are shared by reference count, so that packets can pass them on
 * without copying. Bytes come from an adopted vector, a copy, or fresh storage that is written
 * through PayloadStorage's raw pointer while its payload keeps the memory alive. PayloadPool
 * reuses such storage once its packets have let go.
 */
#include "kestova/media/shared_payload.hpp"

#include <algorithm>
#include <atomic>

namespace kestova::media {

SharedPayload SharedPayload::adopt(std::vector<std::uint8_t>&& bytes) {
  if (bytes.empty()) {
    return SharedPayload();
  }
  // The vector moves to the heap and the result points at its bytes while sharing ownership of the
  // vector, so no byte is copied.
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  // Pointer and size are read first because `owner` is null once moved from.
  const std::uint8_t* data = owner->data();
  const std::size_t size = owner->size();
  return SharedPayload(std::shared_ptr<const std::uint8_t[]>(std::move(owner), data), size);
}

SharedPayload SharedPayload::copyOf(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return SharedPayload();
  }
  PayloadStorage storage = allocateForOverwrite(bytes.size());
  std::copy(bytes.begin(), bytes.end(), storage.data);
  return std::move(storage.payload);
}

// The bytes start out indeterminate, so the caller must write all of them before anyone reads the
// payload. Size 0 allocates nothing.
PayloadStorage allocateForOverwrite(std::size_t size) {
  PayloadStorage storage;
  if (size == 0) {
    return storage;
  }
  std::shared_ptr<std::uint8_t[]> bytes = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  storage.data = bytes.get();
  storage.payload = SharedPayload(std::move(bytes), size);
  return storage;
}

SharedMediaPacket shareMediaPacket(MediaPacket&& packet) {
  return SharedMediaPacket{packet.header, SharedPayload::adopt(std::move(packet.payload))};
}

SharedMediaPacket makeSharedMediaPacket(MediaPacketType type, MediaStream stream,
                                        std::uint64_t sequence, std::uint64_t ptsNs,
                                        std::uint64_t durationNs, SharedPayload payload) {
  SharedMediaPacket packet;
  packet.header.type = type;
  packet.header.stream = stream;
  packet.header.sequence = sequence;
  packet.header.ptsNs = ptsNs;
  packet.header.durationNs = durationNs;
  // Read before the move below, which may leave `payload` empty.
  packet.header.payloadLength = static_cast<std::uint32_t>(payload.size());
  packet.payload = std::move(payload);
  return packet;
}

// Returned storage may still hold an earlier packet's bytes, and its payload spans the full buffer
// size. If every buffer is in use the pool grows by one. No lock is taken, so calls on one pool
// must not overlap.
PayloadStorage PayloadPool::acquire() {
  for (std::shared_ptr<std::uint8_t[]>& buffer : buffers_) {
    // A count of 1 means only the pool holds the buffer: every packet that referenced it is gone.
    // The count is read relaxed; the fence orders our coming writes after the last holder's reads
    // (its release came with the decrement that we observed).
    if (buffer.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      return PayloadStorage{buffer.get(), SharedPayload(buffer, bufferBytes_)};
    }
  }
  if (bufferBytes_ == 0) {
    return PayloadStorage{};
  }
  buffers_.push_back(std::make_shared_for_overwrite<std::uint8_t[]>(bufferBytes_));
  std::shared_ptr<std::uint8_t[]>& buffer = buffers_.back();
  return PayloadStorage{buffer.get(), SharedPayload(buffer, bufferBytes_)};
}

}  // namespace kestova::media
