#pragma once
// Byte-bounded queue of batches between the producers of a route and its sender thread.
//
// A queue accepts batches of one route generation. A generation barrier replaces everything
// still pending, so a consumer never sees media of an old generation after the descriptors of a
// new one.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "kestova/canonical/media.hpp"

namespace kestova::canonical {

enum class BatchKind : std::uint32_t { barrier = 0, video = 1, audio = 2, control = 3 };

// When a push wakes the route's sender: at once, or only when the producer calls wakeSender.
// The output clock pushes every route's packets of a tick first and wakes the senders after: a
// sender woken mid-tick is often run at once on the clock's own processor and would hold the rest
// of the tick up for the length of its write.
enum class SenderWake { now, deferred };

// The packets of one batch, held inline: a generation barrier has three, a media batch one, so
// making and queueing a batch allocates nothing. Payloads are shared: a batch holds references,
// and the same picture may sit in the queues of several routes at once.
class RoutePackets {
 public:
  static constexpr std::size_t kCapacity = 3;

  // Throws std::length_error beyond kCapacity packets.
  void push_back(SharedMediaPacket packet);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  SharedMediaPacket& operator[](std::size_t index) { return packets_[index]; }
  const SharedMediaPacket& operator[](std::size_t index) const { return packets_[index]; }
  // Throws std::out_of_range past size().
  const SharedMediaPacket& at(std::size_t index) const;
  SharedMediaPacket* begin() { return packets_.data(); }
  SharedMediaPacket* end() { return packets_.data() + count_; }
  const SharedMediaPacket* begin() const { return packets_.data(); }
  const SharedMediaPacket* end() const { return packets_.data() + count_; }

 private:
  std::array<SharedMediaPacket, kCapacity> packets_;
  std::size_t count_ = 0;
};

struct RouteBatch {
  std::uint32_t generation = 0;
  BatchKind kind = BatchKind::video;
  RoutePackets packets;
};

// Header plus payload of every packet, as on the wire.
std::uint64_t batchSizeBytes(const RouteBatch& batch);

struct QueueAdmission {
  bool admitted = false;
  std::uint64_t droppedVideo = 0;
  std::uint64_t droppedAudio = 0;
  std::uint64_t staleGeneration = 0;
};

struct RouteQueueSnapshot {
  std::uint64_t capacityBytes = 0;
  std::uint64_t currentBytes = 0;
  std::uint64_t maxObservedBytes = 0;
  std::uint64_t currentPackets = 0;
  bool closed = false;
};

class RouteQueue {
 public:
  RouteQueue() = default;
  RouteQueue(const RouteQueue&) = delete;
  RouteQueue& operator=(const RouteQueue&) = delete;

  // Set once at construction of the route, before any thread uses the queue.
  void configure(std::uint64_t capacityBytes, bool rejectNewest);

  // Never waits. With drop-oldest-video, pending video batches make room for a new batch.
  QueueAdmission tryPush(RouteBatch batch, SenderWake wake = SenderWake::now);
  // Wakes a sender waiting in pop (after pushes with SenderWake::deferred).
  void wakeSender();
  // Waits for room; only the shutdown end-of-stream uses it.
  QueueAdmission pushWaiting(RouteBatch batch);
  // Replaces every pending batch with the barrier and moves the queue to its generation.
  QueueAdmission admitBarrier(std::uint32_t generation, RouteBatch barrier);
  // Waits for a batch; nothing once the queue is closed and drained.
  std::optional<RouteBatch> pop();
  // No batch is taken any more; waiters wake. Pending batches are still delivered.
  void close();

  bool closed() const;
  std::uint32_t generation() const;
  RouteQueueSnapshot snapshot() const;

 private:
  struct Entry {
    RouteBatch batch;
    std::uint64_t size = 0;
  };

  void admitLocked(RouteBatch&& batch, std::uint64_t size);
  std::size_t pendingLocked() const { return batches_.size() - head_; }

  mutable std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable space_;
  // Pending batches are batches_[head_..]. Popping advances head_ and the taken slots are reused
  // once the front part is compacted away, so after warm-up a push allocates nothing (the vector
  // keeps its capacity; a queue node per batch would be an allocation per packet).
  std::vector<Entry> batches_;
  std::size_t head_ = 0;
  std::uint64_t capacityBytes_ = 0;
  bool rejectNewest_ = false;
  std::uint64_t currentBytes_ = 0;
  std::uint64_t maxObservedBytes_ = 0;
  std::uint32_t generation_ = 0;
  bool closed_ = false;
};

}  // namespace kestova::canonical

namespace kestova::canonical {

inline QueueAdmission tryPushRouteBatch(RouteQueue& queue, RouteBatch batch,
                                        SenderWake wake = SenderWake::now) {
  return queue.tryPush(std::move(batch), wake);
}
inline QueueAdmission pushRouteBatchWaiting(RouteQueue& queue, RouteBatch batch) {
  return queue.pushWaiting(std::move(batch));
}
inline QueueAdmission admitGenerationBarrier(RouteQueue& queue, std::uint32_t generation,
                                             RouteBatch barrier) {
  return queue.admitBarrier(generation, std::move(barrier));
}
inline std::optional<RouteBatch> popRouteBatch(RouteQueue& queue) { return queue.pop(); }
inline void closeRouteQueue(RouteQueue& queue) { queue.close(); }

}  // namespace kestova::canonical
