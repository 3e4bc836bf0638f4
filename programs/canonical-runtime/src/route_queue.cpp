/*
 * A byte-bounded queue between the threads that produce a route's batches and the sender that pops
 * them. mutex_ guards all state; notEmpty_ wakes the sender and space_ wakes producers waiting for
 * room. Entries before head_ have been taken already, so pending work starts at head_. Only
 * batches of the current generation are admitted, and admitBarrier is what moves the queue to
 * another one.
 */
#include "kestova/canonical/route_queue.hpp"

#include <algorithm>
#include <stdexcept>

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

void RoutePackets::push_back(SharedMediaPacket packet) {
  if (count_ == kCapacity) {
    throw std::length_error("route batch holds at most three packets");
  }
  packets_[count_++] = std::move(packet);
}

const SharedMediaPacket& RoutePackets::at(std::size_t index) const {
  if (index >= count_) {
    throw std::out_of_range("route batch packet index");
  }
  return packets_[index];
}

// Shared or not, every packet counts with its whole wire size: the bound is on what the sender
// still has to write, which is the same whether or not another route holds the same bytes.
std::uint64_t batchSizeBytes(const RouteBatch& batch) {
  // Payloads of 100, 60 and 20 bytes give 180 + 3 * 40 = 300.
  std::uint64_t size = 0;
  for (const SharedMediaPacket& packet : batch.packets) {
    size += kPacketHeaderBytes + packet.payload.size();
  }
  return size;
}

void RouteQueue::configure(std::uint64_t capacityBytes, bool rejectNewest) {
  std::lock_guard lock(mutex_);
  capacityBytes_ = capacityBytes;
  rejectNewest_ = rejectNewest;
}

// The caller holds mutex_ and has already checked that size fits; nothing is checked here.
void RouteQueue::admitLocked(RouteBatch&& batch, std::uint64_t size) {
  currentBytes_ += size;
  maxObservedBytes_ = std::max(maxObservedBytes_, currentBytes_);
  // With 8 slots full and head_ at 3, the erase leaves 5 entries and the push needs no
  // reallocation.
  if (head_ != 0 && batches_.size() == batches_.capacity()) {
    // Reuse the slots of batches already taken before the vector would grow. They were moved
    // from, so they hold no payload.
    batches_.erase(batches_.begin(), batches_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  batches_.push_back(Entry{std::move(batch), size});
}

QueueAdmission RouteQueue::tryPush(RouteBatch batch, SenderWake wake) {
  QueueAdmission admission;
  const std::uint64_t size = batchSizeBytes(batch);
  {
    std::lock_guard lock(mutex_);
    // A closed queue reports the batch as stale too, whatever its generation.
    if (closed_ || batch.generation != generation_) {
      ++admission.staleGeneration;
      return admission;
    }
    if (size <= capacityBytes_) {
      if (!rejectNewest_) {
        // Make room by dropping the oldest pending video; audio, control and barriers stay.
        auto it = batches_.begin() + static_cast<std::ptrdiff_t>(head_);
        // With capacity 100, 90 bytes queued and 30 arriving, dropping a 40-byte video leaves 50,
        // and 80 fits. The search resumes where the last erase ended, since everything before it
        // is not video.
        while (currentBytes_ + size > capacityBytes_) {
          it = std::find_if(it, batches_.end(),
                            [](const Entry& entry) { return entry.batch.kind == BatchKind::video; });
          if (it == batches_.end()) {
            break;
          }
          currentBytes_ -= it->size;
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
  // With a deferred wake the caller must call wakeSender later, or a sleeping sender stays asleep.
  // A sender already awake may take the batch earlier.
  if (admission.admitted && wake == SenderWake::now) {
    notEmpty_.notify_one();
  }
  return admission;
}

void RouteQueue::wakeSender() { notEmpty_.notify_one(); }

QueueAdmission RouteQueue::pushWaiting(RouteBatch batch) {
  QueueAdmission admission;
  const std::uint64_t size = batchSizeBytes(batch);
  {
    std::unique_lock lock(mutex_);
    // Such a batch could not fit even in an empty queue, so it is refused without waiting or
    // counting.
    if (size > capacityBytes_) {
      return admission;
    }
    if (batch.generation != generation_) {
      ++admission.staleGeneration;
      return admission;
    }
    space_.wait(lock, [&] { return closed_ || currentBytes_ + size <= capacityBytes_; });
    // The wait releases the mutex, so a barrier may have changed the generation meanwhile; it must
    // be checked again.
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

// Clearing the old batches and switching generation happen under one lock, so no older batch can
// follow the barrier. If the queue is closed or the barrier is too large, everything stays as it
// was.
QueueAdmission RouteQueue::admitBarrier(std::uint32_t generation, RouteBatch barrier) {
  QueueAdmission admission;
  const std::uint64_t size = batchSizeBytes(barrier);
  {
    std::lock_guard lock(mutex_);
    if (size > capacityBytes_ || closed_) {
      return admission;
    }
    // Must be read before the clear; it counts discarded batches of every kind.
    admission.staleGeneration = pendingLocked();
    batches_.clear();
    head_ = 0;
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

// Blocks until a batch is pending or the queue is closed. After close it still hands out what is
// left, so a queued end of stream is delivered; empty means closed and drained.
std::optional<RouteBatch> RouteQueue::pop() {
  std::optional<RouteBatch> batch;
  {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, [&] { return closed_ || pendingLocked() != 0; });
    if (pendingLocked() == 0) {
      return batch;
    }
    Entry& front = batches_[head_];
    batch.emplace(std::move(front.batch));
    currentBytes_ -= front.size;
    front.batch = RouteBatch{};  // the payload references leave with the batch
    // Advancing head_ avoids shifting the remaining entries on each pop.
    ++head_;
    if (head_ == batches_.size()) {
      batches_.clear();
      head_ = 0;
    }
  }
  // Waiting producers may need different amounts of room, so all of them recheck.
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
  snap.currentPackets = pendingLocked();
  snap.closed = closed_;
  return snap;
}

}  // namespace kestova::canonical
