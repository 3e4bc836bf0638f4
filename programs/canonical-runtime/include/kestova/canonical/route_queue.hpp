#pragma once
// Byte-bounded queue of batches between the producers of a route and its sender thread.
//
// A queue accepts batches of one route generation. A generation barrier replaces everything
// still pending, so a consumer never sees media of an old generation after the descriptors of a
// new one.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "kestova/canonical/media.hpp"

namespace kestova::canonical {

enum class BatchKind : std::uint32_t { barrier = 0, video = 1, audio = 2, control = 3 };

struct RouteBatch {
  std::uint32_t generation = 0;
  BatchKind kind = BatchKind::video;
  std::vector<MediaPacket> packets;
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
  QueueAdmission tryPush(RouteBatch batch);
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
  void admitLocked(RouteBatch&& batch, std::uint64_t size);

  mutable std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable space_;
  std::deque<std::pair<RouteBatch, std::uint64_t>> batches_;
  std::uint64_t capacityBytes_ = 0;
  bool rejectNewest_ = false;
  std::uint64_t currentBytes_ = 0;
  std::uint64_t maxObservedBytes_ = 0;
  std::uint32_t generation_ = 0;
  bool closed_ = false;
};

}  // namespace kestova::canonical

namespace kestova::canonical {

inline QueueAdmission tryPushRouteBatch(RouteQueue& queue, RouteBatch batch) {
  return queue.tryPush(std::move(batch));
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
