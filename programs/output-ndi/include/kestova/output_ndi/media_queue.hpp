#pragma once
// The byte-bounded queue between the input loop and the NDI sender.
//
// The input thread never blocks on it: when memory runs short the oldest video frame goes first,
// so audio is kept in preference to video, and every item that is not sent is counted in exactly
// one dropped counter (and, when its generation went stale, in staleGenerationDrops as well).
// Items of an older generation are never delivered once a new barrier was accepted.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "kestova/output_ndi/media.hpp"

namespace kestova::output_ndi {

struct MediaQueueStatistics {
  std::uint64_t queueBytes = 0;
  std::uint64_t queueCapacityBytes = 0;
  std::uint64_t droppedVideoFrames = 0;
  std::uint64_t droppedAudioBlocks = 0;
  std::uint64_t staleGenerationDrops = 0;
  std::uint32_t generation = 0;
};

class MediaQueue {
 public:
  // A capacity of 0 becomes 1.
  explicit MediaQueue(std::uint64_t capacityBytes);

  // Takes the item (its payload is moved in) or drops it; never waits.
  bool push(MediaQueueItem&& item);
  // Waits for an item of the current generation; false once the queue is closed and empty.
  bool pop(MediaQueueItem& item);
  // Discards what is queued (not counted) and wakes every waiter; later pushes are discarded.
  void close();
  MediaQueueStatistics statistics() const;
  // Makes `generation` current: every queued item is discarded and counted as dropped and stale.
  void beginGeneration(std::uint32_t generation);

 private:
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::deque<MediaQueueItem> items_;
  std::uint64_t capacity_ = 1;
  std::uint64_t queueBytes_ = 0;
  std::uint64_t droppedVideoFrames_ = 0;
  std::uint64_t droppedAudioBlocks_ = 0;
  std::uint64_t staleGenerationDrops_ = 0;
  std::uint32_t generation_ = 0;
  bool closed_ = false;
};

}  // namespace kestova::output_ndi
