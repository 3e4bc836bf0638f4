// The byte-bounded queue between the input loop and the NDI sender: what it keeps, what it drops,
// and that every loss is counted once.

#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestova/output_ndi/media_queue.hpp"

using namespace kestova::output_ndi;

namespace {

// The sequence number also fills the payload with its low byte, and the default generation of 1
// matches the beginGeneration(1) that most tests call, so these items are current unless a test
// passes another generation.
MediaQueueItem item(MediaKind kind, std::uint64_t bytes, std::uint64_t sequence,
                    std::uint32_t generation = 1) {
  MediaQueueItem i;
  i.kind = kind;
  i.generation = generation;
  i.sequence = sequence;
  i.payload.assign(bytes, static_cast<std::uint8_t>(sequence));
  return i;
}

// accepted is the return value of that one push. An accepted item can still be evicted by a later
// push, as video 1 is in the first case.
struct Push {
  MediaKind kind;
  std::uint64_t bytes;
  bool accepted;
};

struct Expect {
  std::uint64_t queueBytes;
  std::uint64_t droppedVideo;
  std::uint64_t droppedAudio;
  std::uint64_t stale;
  std::vector<std::uint64_t> remaining;  // sequences left in order
};

constexpr MediaKind V = MediaKind::video;
constexpr MediaKind A = MediaKind::audio;

}  // namespace

TEST(MediaQueue, EvictionAndDropRulesInExactBytes) {
  struct Case {
    const char* what;
    std::uint64_t capacity;
    std::vector<Push> pushes;  // sequences are 1, 2, 3 ... in push order
    Expect expect;
  };
  // Worked totals: in the first case 8,008,000 bytes are queued and another 4,000,000 would pass
  // the limit, so video 1 goes and 8,008,000 remain. In the fourth, 10,000 + 7,000 needs two audio
  // blocks gone, since dropping one still leaves 13,000. A refused oversized item counts as a drop
  // of its own kind and evicts nothing.
  const Case cases[] = {
      {"a new video evicts only the oldest video", 10'000'000,
       {{V, 4'000'000, true}, {A, 8'000, true}, {V, 4'000'000, true}, {V, 4'000'000, true}},
       {8'008'000, 1, 0, 0, {2, 3, 4}}},
      {"a new audio block also evicts video first", 10'000'000,
       {{V, 4'000'000, true}, {A, 8'000, true}, {V, 5'990'000, true}, {A, 8'000, true}},
       {6'006'000, 1, 0, 0, {2, 3, 4}}},
      {"a video evicts audio when no video is queued", 10'000,
       {{A, 4'000, true}, {A, 4'000, true}, {V, 6'000, true}},
       {10'000, 0, 1, 0, {2, 3}}},
      {"with only audio queued the oldest blocks go until it fits", 10'000,
       {{A, 4'000, true}, {A, 4'000, true}, {A, 2'000, true}, {A, 7'000, true}},
       {9'000, 0, 2, 0, {3, 4}}},
      {"exactly full is not over", 10'000, {{A, 4'000, true}, {V, 6'000, true}},
       {10'000, 0, 0, 0, {1, 2}}},
      {"an item larger than the capacity is dropped, the queue unchanged", 10'000,
       {{A, 4'000, true}, {V, 10'001, false}, {A, 10'001, false}},
       {4'000, 1, 1, 0, {1}}},
      {"a capacity of 0 becomes 1", 0,
       {{A, 1, true}, {A, 2, false}, {V, 1, true}},
       {1, 0, 2, 0, {3}}},
  };
  for (const auto& c : cases) {
    MediaQueue queue(c.capacity);
    // Without a current generation every push would be refused as stale, so this has to come
    // before the pushes.
    queue.beginGeneration(1);
    std::uint64_t sequence = 0;
    for (const auto& p : c.pushes) {
      EXPECT_EQ(queue.push(item(p.kind, p.bytes, ++sequence)), p.accepted)
          << c.what << ", push " << sequence;
    }
    const auto stats = queue.statistics();
    EXPECT_EQ(stats.queueBytes, c.expect.queueBytes) << c.what;
    EXPECT_EQ(stats.queueCapacityBytes, c.capacity == 0 ? 1 : c.capacity) << c.what;
    EXPECT_EQ(stats.droppedVideoFrames, c.expect.droppedVideo) << c.what;
    EXPECT_EQ(stats.droppedAudioBlocks, c.expect.droppedAudio) << c.what;
    EXPECT_EQ(stats.staleGenerationDrops, c.expect.stale) << c.what;

    std::vector<std::uint64_t> remaining;
    // Pop only as many items as are expected, because pop waits while an open queue is empty.
    // Anything left over shows up in the byte check after the loop.
    for (std::size_t i = 0; i < c.expect.remaining.size(); ++i) {
      MediaQueueItem popped;
      ASSERT_TRUE(queue.pop(popped)) << c.what;
      // Sequences start at 1 and the pushes vector at 0, hence the subtraction.
      EXPECT_EQ(popped.payload.size(), c.pushes[popped.sequence - 1].bytes) << c.what;
      remaining.push_back(popped.sequence);
    }
    EXPECT_EQ(remaining, c.expect.remaining) << c.what;
    EXPECT_EQ(queue.statistics().queueBytes, 0u) << c.what;
  }
}

TEST(MediaQueue, GenerationsAndCloseCountEachLossOnce) {
  MediaQueue queue(1'000'000);
  // Before the first barrier nothing is current.
  EXPECT_FALSE(queue.push(item(V, 10, 1, 0)));
  EXPECT_FALSE(queue.push(item(A, 10, 2, 1)));
  EXPECT_EQ(queue.statistics().staleGenerationDrops, 2u);

  queue.beginGeneration(5);
  EXPECT_EQ(queue.statistics().generation, 5u);
  EXPECT_FALSE(queue.push(item(V, 10, 3, 4))) << "an older generation is stale";
  // These items total 350 bytes with the audio block below, far under the capacity, so no eviction
  // can blur the counts that follow.
  for (std::uint64_t s = 0; s < 3; ++s) {
    EXPECT_TRUE(queue.push(item(V, 100, 10 + s, 5)));
  }
  EXPECT_TRUE(queue.push(item(A, 50, 20, 5)));

  // A barrier with four items queued: each counts as dropped and as stale.
  queue.beginGeneration(6);
  auto stats = queue.statistics();
  EXPECT_EQ(stats.queueBytes, 0u);
  EXPECT_EQ(stats.droppedVideoFrames, 3u);
  EXPECT_EQ(stats.droppedAudioBlocks, 1u);
  // Three refused pushes (sequences 1, 2 and 3) plus the four items the barrier discarded. The
  // refused ones are absent from the dropped counts above.
  EXPECT_EQ(stats.staleGenerationDrops, 3u + 4u);

  EXPECT_TRUE(queue.push(item(A, 70, 30, 6)));
  queue.close();
  EXPECT_FALSE(queue.push(item(A, 70, 31, 6)));
  stats = queue.statistics();
  EXPECT_EQ(stats.queueBytes, 0u) << "close discards what is queued";
  EXPECT_EQ(stats.droppedAudioBlocks, 1u) << "close and pushes after it count nothing";
  EXPECT_EQ(stats.staleGenerationDrops, 7u);
  MediaQueueItem popped;
  EXPECT_FALSE(queue.pop(popped));
}

TEST(MediaQueue, CloseWakesABlockedPopAndPushWakesIt) {
  MediaQueue queue(1000);
  queue.beginGeneration(1);
  // Plain variables are enough here, because the main thread reads them only after join.
  bool got = false;
  std::uint64_t sequence = 0;
  std::thread consumer([&] {
    MediaQueueItem popped;
    got = queue.pop(popped);
    sequence = popped.sequence;
  });
  // The push may run before or after the consumer starts waiting, and the pop has to return the
  // item in both orders.
  EXPECT_TRUE(queue.push(item(A, 10, 42)));
  consumer.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(sequence, 42u);

  std::thread waiter([&] {
    MediaQueueItem popped;
    got = queue.pop(popped);
  });
  queue.close();
  waiter.join();
  // got was true after the first pop, so false proves that the second pop returned and reported
  // the close.
  EXPECT_FALSE(got);
}

TEST(MediaQueue, PayloadIsMovedNotCopied) {
  MediaQueue queue(1 << 20);
  queue.beginGeneration(1);
  MediaQueueItem in = item(V, 4096, 1);
  const std::uint8_t* buffer = in.payload.data();
  ASSERT_TRUE(queue.push(std::move(in)));
  MediaQueueItem out;
  ASSERT_TRUE(queue.pop(out));
  // Moving a vector hands over its buffer, so an equal address means that no step between push and
  // pop copied the bytes.
  EXPECT_EQ(out.payload.data(), buffer);
}
