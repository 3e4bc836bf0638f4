// Shared payloads and the recycling pool: sharing must never copy, and a recycled buffer must
// never be handed out while a packet still references it.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "kestova/media/shared_payload.hpp"

namespace km = kestova::media;

namespace {

TEST(SharedPayload, AdoptingAVectorKeepsItsStorage) {
  std::vector<std::uint8_t> bytes(4096, 7);
  const std::uint8_t* storage = bytes.data();
  km::MediaPacket packet = km::makeMediaPacket(km::MediaPacketType::audioBlock,
                                               km::MediaStream::audio, 3, 4, 5, std::move(bytes));
  const km::SharedMediaPacket shared = km::shareMediaPacket(std::move(packet));
  EXPECT_EQ(shared.payload.data(), storage);
  EXPECT_EQ(shared.payload.size(), 4096u);
  EXPECT_EQ(shared.header.sequence, 3u);

  // Copies share the bytes; the last copy keeps them alive.
  km::SharedPayload copy = shared.payload;
  EXPECT_EQ(copy.data(), storage);
  EXPECT_EQ(copy.useCount(), 2);

  EXPECT_TRUE(km::SharedPayload::adopt({}).empty());
  EXPECT_TRUE(km::allocateForOverwrite(0).payload.empty());
}

TEST(PayloadPool, ABufferComesBackOnlyWhenNoPacketHoldsIt) {
  km::PayloadPool pool(1000);
  std::vector<km::SharedPayload> held;
  // Three buffers in use at once: three distinct buffers, each filled with its own value.
  for (std::uint8_t value = 1; value <= 3; ++value) {
    km::PayloadStorage storage = pool.acquire();
    ASSERT_NE(storage.data, nullptr);
    ASSERT_EQ(storage.payload.size(), 1000u);
    std::fill_n(storage.data, 1000, value);
    held.push_back(std::move(storage.payload));
  }
  EXPECT_EQ(pool.buffers(), 3u);
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i].data()[0], i + 1);
    EXPECT_EQ(held[i].data()[999], i + 1);
  }

  // Releasing the middle one (and every copy of it) makes exactly that buffer available again;
  // the others keep their contents.
  const std::uint8_t* middle = held[1].data();
  km::SharedPayload extraCopy = held[1];
  held.erase(held.begin() + 1);
  km::PayloadStorage fresh = pool.acquire();
  EXPECT_NE(fresh.data, middle) << "handed out while a copy still referenced it";
  EXPECT_EQ(pool.buffers(), 4u);
  fresh = {};
  extraCopy = {};
  km::PayloadStorage reused = pool.acquire();
  EXPECT_EQ(pool.buffers(), 4u) << "a free buffer existed, yet the pool grew";
  std::fill_n(reused.data, 1000, 9);
  EXPECT_EQ(held[0].data()[500], 1);
  EXPECT_EQ(held[1].data()[500], 3);
}

}  // namespace
