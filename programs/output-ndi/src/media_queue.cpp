/*
 * Passes media items from producers to a consumer through a queue bounded by payload bytes, with
 * one mutex guarding the items and counters. Items are accepted only for the current generation,
 * so beginGeneration must be called before the first push. When space runs out, older items are
 * dropped and counted instead of making the producer wait.
 */
#include "kestova/output_ndi/media_queue.hpp"

#include <algorithm>
#include <utility>

namespace kestova::output_ndi {

namespace {

void countDropped(const MediaQueueItem& item, std::uint64_t& video, std::uint64_t& audio) {
  if (item.kind == MediaKind::audio) {
    ++audio;
  } else {
    ++video;
  }
}

}  // namespace

MediaQueue::MediaQueue(std::uint64_t capacityBytes)
    : capacity_(capacityBytes == 0 ? 1 : capacityBytes) {}

bool MediaQueue::push(MediaQueueItem&& item) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return false;
    }
    // Generation 0 means that none has begun. A refused item is not moved from, so the caller
    // still holds it.
    if (generation_ == 0 || item.generation != generation_) {
      ++staleGenerationDrops_;
      return false;
    }
    const std::uint64_t size = item.payload.size();
    if (size > capacity_) {
      countDropped(item, droppedVideoFrames_, droppedAudioBlocks_);
      return false;
    }
    // Make room: video goes first, whatever the incoming kind, so that sound survives a shortage
    // of memory longer than pictures do. queueBytes never exceeds the capacity, so the
    // subtraction below cannot wrap.
    while (!items_.empty() && queueBytes_ > capacity_ - size) {
      // Searching from the front finds the oldest video. With capacity 100, audio 30 and video 50
      // queued, an incoming 40 needs at most 60 in use, so the video goes and 30 remain.
      auto victim = std::find_if(items_.begin(), items_.end(), [](const MediaQueueItem& queued) {
        return queued.kind == MediaKind::video;
      });
      if (victim == items_.end()) {
        victim = items_.begin();
      }
      queueBytes_ -= victim->payload.size();
      countDropped(*victim, droppedVideoFrames_, droppedAudioBlocks_);
      items_.erase(victim);
    }
    queueBytes_ += size;
    items_.push_back(std::move(item));
  }
  available_.notify_one();
  return true;
}

bool MediaQueue::pop(MediaQueueItem& item) {
  std::unique_lock lock(mutex_);
  for (;;) {
    available_.wait(lock, [this] { return closed_ || !items_.empty(); });
    while (!items_.empty()) {
      MediaQueueItem front = std::move(items_.front());
      items_.pop_front();
      queueBytes_ -= front.payload.size();
      if (front.generation == generation_) {
        item = std::move(front);
        return true;
      }
      ++staleGenerationDrops_;
    }
    // Only a closed queue ends the consumer; a queue that held nothing but stale items is merely
    // empty again.
    if (closed_) {
      return false;
    }
  }
}

// Queued items are discarded without being counted as dropped, and a waiting pop returns false.
void MediaQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    queueBytes_ = 0;
  }
  available_.notify_all();
}

MediaQueueStatistics MediaQueue::statistics() const {
  std::lock_guard lock(mutex_);
  MediaQueueStatistics statistics;
  statistics.queueBytes = queueBytes_;
  statistics.queueCapacityBytes = capacity_;
  statistics.droppedVideoFrames = droppedVideoFrames_;
  statistics.droppedAudioBlocks = droppedAudioBlocks_;
  statistics.staleGenerationDrops = staleGenerationDrops_;
  statistics.generation = generation_;
  return statistics;
}

void MediaQueue::beginGeneration(std::uint32_t generation) {
  {
    std::lock_guard lock(mutex_);
    generation_ = generation;
    // Each discarded item counts twice, once under its media kind and once as stale. This happens
    // even if the generation number is unchanged.
    for (const MediaQueueItem& item : items_) {
      countDropped(item, droppedVideoFrames_, droppedAudioBlocks_);
      ++staleGenerationDrops_;
    }
    items_.clear();
    queueBytes_ = 0;
  }
  available_.notify_all();
}

}  // namespace kestova::output_ndi
