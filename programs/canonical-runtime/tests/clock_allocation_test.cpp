// The output clock must not allocate large buffers per tick once it has warmed up: black and
// silence are shared, the Live picture and the audio block come from recycled buffers. This
// executable replaces the global allocation functions to count, on the ticking thread only, the
// allocations of 64 KiB or more that a tick makes.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "kestova/canonical/canonical_staging.hpp"
#include "kestova/canonical/output_clock.hpp"
#include "kestova/canonical/transitions.hpp"
#include "runtime_fixture.hpp"

namespace {

constexpr std::size_t kLargeAllocationBytes = 64 * 1024;

thread_local bool tCounting = false;
std::atomic<std::uint64_t> gLargeAllocations{0};

void* allocate(std::size_t size) {
  if (tCounting && size >= kLargeAllocationBytes) {
    gLargeAllocations.fetch_add(1, std::memory_order_relaxed);
  }
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) {
    throw std::bad_alloc();
  }
  return pointer;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete[](void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { std::free(pointer); }

using namespace kestova::canonical;
using namespace kestova::canonical::testing;

namespace {

// Large allocations made by `work` on this thread.
template <class Work>
std::uint64_t largeAllocationsDuring(Work&& work) {
  const std::uint64_t before = gLargeAllocations.load();
  tCounting = true;
  work();
  tCounting = false;
  return gLargeAllocations.load() - before;
}

TEST(ClockAllocations, NoLargeAllocationPerTickAfterWarmUp) {
  // newPictures puts pictures into staging as they are, so the tick has to scale them itself;
  // stagedPictures stages them as the input side does, with their Live copies made beforehand.
  enum class Input { none, newPictures, stagedPictures, repeatedPicture };
  struct Row {
    const char* name;
    Input input;
    bool consumerReads;  // false: the queues fill up and stay full, as with a stalled router
  };
  const Row rows[] = {
      {"black, consumer reading", Input::none, true},
      {"black, stalled consumer", Input::none, false},
      {"new source pictures, consumer reading", Input::newPictures, true},
      {"new source pictures, stalled consumer", Input::newPictures, false},
      {"staged pictures, consumer reading", Input::stagedPictures, true},
      {"staged pictures, stalled consumer", Input::stagedPictures, false},
      {"repeated picture, stalled consumer", Input::repeatedPicture, false},
  };
  // Enough ticks to fill the Live (16 MiB) and High Quality (64 MiB) queues with whole pictures.
  constexpr std::uint64_t kWarmUpTicks = 40;
  constexpr std::uint64_t kCountedTicks = 40;
  // Input pictures are made by the input side, not by the clock: built ahead, outside the count.
  const SharedMediaPacket pictures[] = {
      kestova::media::shareMediaPacket(kestova::media::makeMediaPacket(
          MediaPacketType::videoFrame, MediaStream::video, 0, 0, 41'666'666,
          std::vector<std::uint8_t>(kCanonicalPictureBytes, 40))),
      kestova::media::shareMediaPacket(kestova::media::makeMediaPacket(
          MediaPacketType::videoFrame, MediaStream::video, 1, 0, 41'666'666,
          std::vector<std::uint8_t>(kCanonicalPictureBytes, 80))),
  };
  const std::vector<std::uint8_t> audioBlock(kTickAudioBytes, 3);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CapturedLog log;
    auto runtime = makeRuntime({"--live-endpoint", "1", "--high-quality-endpoint", "2"}, log);
    ASSERT_TRUE(outputsTransition(*runtime, "black_silence", 0, "core_start", 2000));
    if (row.input != Input::none) {
      ASSERT_TRUE(outputsTransition(*runtime, "active", 1, "input_ready", 2000));
      std::lock_guard lock(runtime->staging.mutex);
      runtime->staging.bound = true;
      runtime->staging.boundGeneration = 1;
      runtime->staging.lastPicture = pictures[0];
      runtime->staging.hasLastPicture = true;
    }
    OutputClockBuffers buffers;
    std::uint64_t counted = 0;
    for (std::uint64_t k = 0; k < kWarmUpTicks + kCountedTicks; ++k) {
      if (row.input == Input::stagedPictures) {
        ASSERT_TRUE(pushCanonicalStaging(*runtime, 1, pictures[k % 2]));
      }
      if (row.input != Input::none) {
        std::lock_guard lock(runtime->staging.mutex);
        if (row.input == Input::newPictures) {
          runtime->staging.videoFifo.push_back(pictures[k % 2]);
        }
        runtime->staging.audioFifo.append(audioBlock.data(), audioBlock.size());
      }
      const std::uint64_t made =
          largeAllocationsDuring([&] { outputClockTick(*runtime, buffers, k); });
      if (k >= kWarmUpTicks) {
        counted += made;
      }
      if (row.consumerReads) {
        drain(runtime->routes[kLive]);
        drain(runtime->routes[kHighQuality]);
      }
    }
    EXPECT_EQ(counted, 0u);
    // Pictures staged with their Live copies are sent as they are: the tick scales none of them.
    if (row.input == Input::stagedPictures) {
      EXPECT_EQ(buffers.picturesScaledOnTick, 0u);
    }
    std::lock_guard lock(runtime->mutex);
    EXPECT_EQ(runtime->clock.ticks, kWarmUpTicks + kCountedTicks);
    EXPECT_EQ(runtime->clock.fallbackVideoFrames, row.input == Input::none ? runtime->clock.ticks : 0);
  }
}

// The counter itself must see what it is meant to see, or the test above proves nothing.
TEST(ClockAllocations, TheCounterSeesALargeAllocation) {
  const std::uint64_t made = largeAllocationsDuring([] {
    std::vector<std::uint8_t> picture(kCanonicalPictureBytes);
    ASSERT_EQ(picture.size(), kCanonicalPictureBytes);
  });
  EXPECT_EQ(made, 1u);
}

}  // namespace
