#include "kestova/canonical/route_queue.hpp"

#include <algorithm>

namespace kestova::canonical {

namespace {
constexpr std::uint64_t kPacketHeaderBytes = 40;

void countDropped(QueueAdmission& admission, BatchKind kind) {
  if (kind == BatchKind::video) {
    ++admission.droppedVideo;
  } else if (kind == BatchKind::audio) {
    ++admission.droppedAudio;
  }
}
}  // namespace

std::uint64_t batchSizeBytes(const RouteBatch& batch) {
  std::uint64_t size = 0;
  for (const MediaPacket& packet : batch.packets) {
    size += kPacketHeaderBytes + packet.payload.size();
  }
  return size;
}

void RouteQueue::configure(std::uint64_t capacityBytes, bool rejectNewest) {
  std::lock_guard lock(mutex_);
  capacityBytes_ = capacityBytes;
  rejectNewest_ = rejectNewest;
}

void RouteQueue::admitLocked(RouteBatch&& batch, std::uint64_t size) {
  currentBytes_ += size;
  maxObservedBytes_ = std::max(maxObservedBytes_, currentBytes_);
  batches_.emplace_back(std::move(batch), size);
}

QueueAdmission RouteQueue::tryPush(RouteBatch batch) {
  QueueAdmission admission;
  const std::uint64_t size = batchSizeBytes(batch);
  {
    std::lock_guard lock(mutex_);
    if (closed_ || batch.generation != generation_) {
      ++admission.staleGeneration;
      return admission;
    }
    if (size <= capacityBytes_) {
      if (!rejectNewest_) {
        // Make room by dropping the oldest pending video; audio, control and barriers stay.
        auto it = batches_.begin();
        while (currentBytes_ + size > capacityBytes_) {
          it = std::find_if(it, batches_.end(),
                            [](const auto& entry) { return entry.first.kind == BatchKind::video; });
          if (it == batches_.end()) {
            break;
          }
          currentBytes_ -= it->second;
          it = batches_.erase(it);
          ++admission.droppedVideo;
        }
      }
      if (currentBytes_ + size <= capacityBytes_) {
        admitLocked(std::move(batch), size);
        admission.admitted = true;
      }
    }
    if (!admission.admitted) {
      countDropped(admission, batch.kind);
    }
  }
  if (admission.admitted) {
    notEmpty_.notify_one();
  }
  return admission;
}

QueueAdmission RouteQueue::pushWaiting(RouteBatch batch) {
  QueueAdmission admission;
  const std::uint64_t size = batchSizeBytes(batch);
  {
    std::unique_lock lock(mutex_);
    if (size > capacityBytes_) {
      return admission;
    }
    if (batch.generation != generation_) {
      ++admission.staleGeneration;
      return admission;
    }
    space_.wait(lock, [&] { return closed_ || currentBytes_ + size <= capacityBytes_; });
    if (!closed_ && batch.generation == generation_) {
      admitLocked(std::move(batch), size);
      admission.admitted = true;
    } else if (batch.generation == generation_) {
      countDropped(admission, batch.kind);
    } else {
      ++admission.staleGeneration;
    }
  }
  if (admission.admitted) {
    notEmpty_.notify_one();
  }
  return admission;
}

QueueAdmission RouteQueue::admitBarrier(std::uint32_t generation, RouteBatch barrier) {
  QueueAdmission admission;
  const std::uint64_t size = batchSizeBytes(barrier);
  {
    std::lock_guard lock(mutex_);
    if (size > capacityBytes_ || closed_) {
      return admission;
    }
    admission.staleGeneration = batches_.size();
    batches_.clear();
    generation_ = generation;
    barrier.generation = generation;
    barrier.kind = BatchKind::barrier;
    currentBytes_ = 0;
    admitLocked(std::move(barrier), size);
    admission.admitted = true;
  }
  space_.notify_all();
  notEmpty_.notify_one();
  return admission;
}

std::optional<RouteBatch> RouteQueue::pop() {
  std::optional<RouteBatch> batch;
  {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, [&] { return closed_ || !batches_.empty(); });
    if (batches_.empty()) {
      return batch;
    }
    batch.emplace(std::move(batches_.front().first));
    currentBytes_ -= batches_.front().second;
    batches_.pop_front();
  }
  space_.notify_all();
  return batch;
}

void RouteQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  notEmpty_.notify_all();
  space_.notify_all();
}

bool RouteQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::uint32_t RouteQueue::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

RouteQueueSnapshot RouteQueue::snapshot() const {
  std::lock_guard lock(mutex_);
  RouteQueueSnapshot snap;
  snap.capacityBytes = capacityBytes_;
  snap.currentBytes = currentBytes_;
  snap.maxObservedBytes = maxObservedBytes_;
  snap.currentPackets = batches_.size();
  snap.closed = closed_;
  return snap;
}

}  // namespace kestova::canonical
