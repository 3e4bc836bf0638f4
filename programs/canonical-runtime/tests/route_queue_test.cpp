/*
 * Checks how RouteQueue, a byte-bounded queue of media batches, admits, refuses, evicts and hands
 * back batches. Each test first sets the capacity and the full-queue policy with configure, then
 * admits a barrier for generation 1, and only then pushes batches, since a push is judged against
 * the generation of the current barrier. Results are read from the QueueAdmission counts of the
 * push itself and from snapshot. Because pop blocks on an empty open queue, a test closes the
 * queue before draining it, tracks what is pending, or pops on a second thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include "kestova/canonical/route_queue.hpp"

using namespace kestova::canonical;
using kestova::media::makeMediaPacket;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// A batch of one packet whose wire size (40 + payload) is exactly `wireBytes`.
RouteBatch batchOf(std::uint32_t generation, BatchKind kind, std::uint64_t wireBytes) {
  RouteBatch batch;
  batch.generation = generation;
  batch.kind = kind;
  // Barrier and control batches also carry a videoFrame packet; the drop counts checked below
  // follow the batch kind.
  const auto type = kind == BatchKind::audio ? MediaPacketType::audioBlock : MediaPacketType::videoFrame;
  // wireBytes must be at least 40: the subtraction is unsigned, so a smaller value would wrap to a
  // huge payload size.
  batch.packets.push_back(kestova::media::shareMediaPacket(
      makeMediaPacket(type, MediaStream::video, 0, 0, 1, std::vector<std::uint8_t>(wireBytes - 40))));
  return batch;
}

// The default 300 bytes count against the capacity, so they are part of the byte sums in the tests
// below.
RouteBatch barrierOf(std::uint32_t generation, std::uint64_t wireBytes = 300) {
  RouteBatch batch = batchOf(generation, BatchKind::barrier, wireBytes);
  return batch;
}

}  // namespace

TEST(RouteQueue, DropOldestVideoEvictsOnlyVideoUntilTheFrameFits) {
  RouteQueue queue;
  queue.configure(16 * kMiB, false);
  ASSERT_TRUE(queue.admitBarrier(1, barrierOf(1)).admitted);
  // 15 MiB of video in 1 MiB batches, then 0.5 MiB of audio.
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(queue.tryPush(batchOf(1, BatchKind::video, kMiB)).admitted);
  }
  ASSERT_TRUE(queue.tryPush(batchOf(1, BatchKind::audio, kMiB / 2)).admitted);
  const std::uint64_t before = queue.snapshot().currentBytes;
  // Pending is 300 + 15,728,640 + 524,288 = 16,253,228 bytes of 16,777,216, leaving 523,988 free.
  // The new frame is 858,452 bytes short, which one evicted 1,048,576-byte batch covers.
  const QueueAdmission admission = queue.tryPush(batchOf(1, BatchKind::video, 1'382'440));
  EXPECT_TRUE(admission.admitted);
  EXPECT_EQ(admission.droppedVideo, 1u);  // one 1 MiB batch frees enough
  EXPECT_EQ(admission.droppedAudio, 0u);
  EXPECT_EQ(queue.snapshot().currentBytes, before - kMiB + 1'382'440);
  EXPECT_LE(queue.snapshot().maxObservedBytes, 16 * kMiB);

  // The barrier and the audio are still the oldest two batches.
  EXPECT_EQ(queue.pop()->kind, BatchKind::barrier);
  int video = 0;
  bool sawAudio = false;
  // Without the close, the loop's last pop would block on the empty queue instead of returning an
  // empty optional.
  queue.close();
  while (auto batch = queue.pop()) {
    sawAudio = sawAudio || batch->kind == BatchKind::audio;
    video += batch->kind == BatchKind::video ? 1 : 0;
  }
  EXPECT_TRUE(sawAudio);
  // 15 pushed, one evicted, one admitted in its place.
  EXPECT_EQ(video, 15);
}

TEST(RouteQueue, AdmissionTable) {
  struct Row {
    const char* name;
    // True refuses the incoming batch when it does not fit; false evicts the oldest pending video
    // to make room.
    bool rejectNewest;
    std::uint64_t capacity;
    std::vector<std::pair<BatchKind, std::uint64_t>> pending;  // generation 1
    std::uint32_t pushGeneration;
    BatchKind pushKind;
    std::uint64_t pushBytes;
    // Filled in order as admitted, droppedVideo, droppedAudio, staleGeneration.
    QueueAdmission expected;
    std::uint64_t pendingAfter;  // batches, barrier included
  };
  // Every sum starts with the 300-byte barrier. In the audio refusal, 300 + 650 + 100 = 1050
  // exceeds 1000. In the audio-only row, 900 + 200 does not fit and there is no video to evict. In
  // the last row 750 are pending and 500 arrive: one eviction still gives 1050, the second gives
  // 850, leaving the barrier, the audio and the new frame. The 1001-byte batch could not fit even
  // an empty queue, so the pending video is kept.
  const Row rows[] = {
      {"full reject-newest refuses the newest and keeps the rest", true, 1000,
       {{BatchKind::video, 400}, {BatchKind::video, 300}}, 1, BatchKind::video, 400,
       {false, 1, 0, 0}, 3},
      {"reject-newest counts a refused audio block as audio", true, 1000,
       {{BatchKind::video, 650}}, 1, BatchKind::audio, 100, {false, 0, 1, 0}, 2},
      {"a push of the previous generation is stale", false, 1000, {}, 0, BatchKind::video, 100,
       {false, 0, 0, 1}, 1},
      {"a batch that fills the queue to exactly its capacity is admitted", true, 1000, {}, 1,
       BatchKind::video, 1000 - 300, {true, 0, 0, 0}, 2},
      {"a batch above the capacity is dropped without eviction", false, 1000,
       {{BatchKind::video, 100}}, 1, BatchKind::video, 1001, {false, 1, 0, 0}, 2},
      {"drop-oldest cannot evict audio: the new frame is dropped", false, 1000,
       {{BatchKind::audio, 600}}, 1, BatchKind::video, 200, {false, 1, 0, 0}, 2},
      {"drop-oldest evicts two frames for one", false, 1000,
       {{BatchKind::video, 200}, {BatchKind::audio, 50}, {BatchKind::video, 200}}, 1,
       BatchKind::video, 500, {true, 2, 0, 0}, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RouteQueue queue;
    queue.configure(row.capacity, row.rejectNewest);
    ASSERT_TRUE(queue.admitBarrier(1, barrierOf(1)).admitted);
    for (const auto& [kind, bytes] : row.pending) {
      ASSERT_TRUE(queue.tryPush(batchOf(1, kind, bytes)).admitted);
    }
    const QueueAdmission a = queue.tryPush(batchOf(row.pushGeneration, row.pushKind, row.pushBytes));
    EXPECT_EQ(a.admitted, row.expected.admitted);
    EXPECT_EQ(a.droppedVideo, row.expected.droppedVideo);
    EXPECT_EQ(a.droppedAudio, row.expected.droppedAudio);
    EXPECT_EQ(a.staleGeneration, row.expected.staleGeneration);
    EXPECT_EQ(queue.snapshot().currentPackets, row.pendingAfter);
    // The limit must hold whether the push was admitted or refused.
    EXPECT_LE(queue.snapshot().currentBytes, row.capacity);
  }
}

TEST(RouteQueue, BatchOfExactlyTheCapacityFitsAnEmptyQueue) {
  for (bool rejectNewest : {false, true}) {
    RouteQueue queue;
    queue.configure(1000, rejectNewest);
    ASSERT_TRUE(queue.admitBarrier(1, barrierOf(1)).admitted);
    // Taking the barrier frees its 300 bytes; with it still pending, 300 + 1000 would exceed the
    // capacity.
    ASSERT_TRUE(queue.pop());
    EXPECT_TRUE(queue.tryPush(batchOf(1, BatchKind::video, 1000)).admitted);
    EXPECT_EQ(queue.snapshot().maxObservedBytes, 1000u);
  }
}

TEST(RouteQueue, BarrierReplacesEverythingPending) {
  RouteQueue queue;
  queue.configure(1'000'000, true);
  ASSERT_TRUE(queue.admitBarrier(1, barrierOf(1)).admitted);
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(queue.tryPush(batchOf(1, BatchKind::video, 1000)).admitted);
  }
  // Only 9300 of 1,000,000 bytes are in use, so what is removed here goes because of the new
  // generation and not for lack of room. The size 321 tells the new barrier from the old one in
  // the byte count.
  const QueueAdmission a = queue.admitBarrier(2, barrierOf(2, 321));
  EXPECT_TRUE(a.admitted);
  // Nine video batches plus the barrier of generation 1.
  EXPECT_EQ(a.staleGeneration, 10u);
  const RouteQueueSnapshot snap = queue.snapshot();
  EXPECT_EQ(snap.currentPackets, 1u);
  EXPECT_EQ(snap.currentBytes, 321u);
  EXPECT_EQ(queue.generation(), 2u);
  // Old-generation media arriving after the barrier is stale; the new generation is admitted.
  EXPECT_EQ(queue.tryPush(batchOf(1, BatchKind::video, 100)).staleGeneration, 1u);
  EXPECT_TRUE(queue.tryPush(batchOf(2, BatchKind::video, 100)).admitted);
  auto first = queue.pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, BatchKind::barrier);
  EXPECT_EQ(first->generation, 2u);
}

TEST(RouteQueue, ClosedQueueRefusesButStillDelivers) {
  RouteQueue queue;
  queue.configure(10'000, false);
  ASSERT_TRUE(queue.admitBarrier(1, barrierOf(1)).admitted);
  ASSERT_TRUE(queue.tryPush(batchOf(1, BatchKind::video, 100)).admitted);
  queue.close();
  // A refused barrier must change nothing: the generation stays 1 and the batches already pending
  // are still popped below.
  EXPECT_FALSE(queue.admitBarrier(2, barrierOf(2)).admitted);
  EXPECT_EQ(queue.generation(), 1u);
  // The batch has the current generation, yet tryPush on a closed queue reports it as stale and
  // not as dropped audio, unlike pushWaiting below.
  EXPECT_EQ(queue.tryPush(batchOf(1, BatchKind::audio, 100)).staleGeneration, 1u);
  // A waiting push into a closed queue counts a drop by kind, and nothing for control.
  EXPECT_EQ(queue.pushWaiting(batchOf(1, BatchKind::video, 100)).droppedVideo, 1u);
  const QueueAdmission control = queue.pushWaiting(batchOf(1, BatchKind::control, 100));
  EXPECT_FALSE(control.admitted);
  EXPECT_EQ(control.droppedVideo + control.droppedAudio + control.staleGeneration, 0u);
  EXPECT_EQ(queue.pop()->kind, BatchKind::barrier);
  EXPECT_EQ(queue.pop()->kind, BatchKind::video);
  // Closed and drained, pop returns empty at once; this is how a consumer learns that the queue
  // has ended.
  EXPECT_FALSE(queue.pop().has_value());
}

TEST(RouteQueue, WaitersWakeOnPushPopAndClose) {
  RouteQueue queue;
  queue.configure(1000, true);
  // 600 pending and 500 arriving make 1100 of 1000 bytes, so the push below cannot fit until the
  // barrier is popped.
  ASSERT_TRUE(queue.admitBarrier(1, barrierOf(1, 600)).admitted);

  // A waiting push blocks until a pop makes room.
  auto pushed = std::async(std::launch::async,
                           [&] { return queue.pushWaiting(batchOf(1, BatchKind::control, 500)); });
  // A timeout shows only that the call has not returned yet. A thread that starts late passes too,
  // so a slow machine does not fail this check.
  EXPECT_EQ(pushed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(queue.pop()->kind, BatchKind::barrier);
  EXPECT_TRUE(pushed.get().admitted);
  EXPECT_EQ(queue.pop()->kind, BatchKind::control);

  // A pop blocks until a push, then until a close.
  auto popped = std::async(std::launch::async, [&] { return queue.pop(); });
  EXPECT_EQ(popped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(queue.tryPush(batchOf(1, BatchKind::audio, 100)).admitted);
  // Getting the result ends this waiter before the next one starts, so each wake-up has a single
  // thread to reach.
  EXPECT_EQ(popped.get()->kind, BatchKind::audio);
  // The clock's pushes leave the wake-up to wakeSender, which must reach a sender asleep in pop.
  auto deferred = std::async(std::launch::async, [&] { return queue.pop(); });
  EXPECT_EQ(deferred.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(queue.tryPush(batchOf(1, BatchKind::video, 100), SenderWake::deferred).admitted);
  queue.wakeSender();
  EXPECT_EQ(deferred.get()->kind, BatchKind::video);
  auto ended = std::async(std::launch::async, [&] { return queue.pop(); });
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  queue.close();
  EXPECT_FALSE(ended.get().has_value());

  // A waiting push on a full queue ends when the queue closes.
  RouteQueue full;
  full.configure(1000, true);
  // 900 + 500 exceeds 1000 and nothing pops from this queue, so only the close can end the wait.
  ASSERT_TRUE(full.admitBarrier(1, barrierOf(1, 900)).admitted);
  auto blocked = std::async(std::launch::async,
                            [&] { return full.pushWaiting(batchOf(1, BatchKind::audio, 500)); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  full.close();
  const QueueAdmission a = blocked.get();
  EXPECT_FALSE(a.admitted);
  EXPECT_EQ(a.droppedAudio, 1u);
}

// The queue reuses the slots of taken batches instead of allocating a node per batch. Pushes,
// pops and drop-oldest evictions interleaved in every proportion must still give the batches back
// in order, each exactly once, with the byte count matching what is pending.
TEST(RouteQueue, SlotReuseKeepsOrderAndBytes) {
  struct Row {
    const char* name;
    int pushesPerRound;
    int popsPerRound;
    std::uint64_t capacityBytes;  // small capacities make drop-oldest evict
  };
  // Batches are 1000 bytes each. The second row gains two per round and ends with 400 pending, far
  // below its capacity. The last row holds ten batches: it has 8 after four rounds, evicts one in
  // the fifth, and two in each round after that.
  const Row rows[] = {
      {"one in, one out", 1, 1, 16 * kMiB},
      {"grows, then drains", 3, 1, 64 * kMiB},
      {"drains faster than it fills", 2, 3, 16 * kMiB},
      {"full, evicting the oldest video", 3, 1, 10 * 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RouteQueue queue;
    queue.configure(row.capacityBytes, false);
    ASSERT_TRUE(queue.admitBarrier(1, barrierOf(1)).admitted);
    // With the barrier gone, everything pending is 1000-byte video, which the byte check at the
    // end of each round relies on.
    ASSERT_EQ(queue.pop()->kind, BatchKind::barrier);
    std::deque<std::uint64_t> expected;  // sequences still pending, oldest first
    std::uint64_t next = 0;
    for (int round = 0; round < 200; ++round) {
      for (int i = 0; i < row.pushesPerRound; ++i) {
        RouteBatch batch = batchOf(1, BatchKind::video, 1000);
        // The sequence identifies the batch when it comes back, and must be set before the batch
        // is moved into the queue.
        batch.packets[0].header.sequence = next;
        const QueueAdmission admission = queue.tryPush(std::move(batch));
        ASSERT_TRUE(admission.admitted);
        // Evictions make room before the new batch is queued, so the model drops its oldest
        // entries first and then appends the new one.
        for (std::uint64_t d = 0; d < admission.droppedVideo; ++d) {
          expected.pop_front();
        }
        expected.push_back(next++);
      }
      // The check for an empty model keeps pop from blocking forever: with two pushes and three
      // pops per round, the third pop would find nothing.
      for (int i = 0; i < row.popsPerRound && !expected.empty(); ++i) {
        const std::optional<RouteBatch> batch = queue.pop();
        ASSERT_TRUE(batch.has_value());
        EXPECT_EQ(batch->packets.at(0).header.sequence, expected.front());
        expected.pop_front();
      }
      const RouteQueueSnapshot snapshot = queue.snapshot();
      // Comparing after every round stops the test at the first round where the queue and the
      // model disagree.
      ASSERT_EQ(snapshot.currentPackets, expected.size());
      ASSERT_EQ(snapshot.currentBytes, expected.size() * 1000);
    }
  }
}
