#include <cstdint>

#include <gtest/gtest.h>

#include "kestova/common/owned_handle.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/socket.hpp"

namespace kp = kestova::platform;

namespace {

// Whether a descriptor still is the open listener: a connection to its port succeeds.
bool listenerWorks(const kp::Socket& listener) {
  kp::Socket client = kp::newTcpSocket();
  return client.valid() &&
         kp::connectTcpLoopback(client.get(), kp::localPort(listener.get()),
                                kp::nowNs() + 5'000'000'000);
}

TEST(OwnedHandle, EmptySlotsCloseNothingAndStayEmpty) {
  int slot = poc::kNoHandle;
  poc::closeOwnedHandle(slot);
  EXPECT_EQ(slot, poc::kNoHandle);
  slot = -7;
  poc::closeOwnedHandle(slot);
  EXPECT_EQ(slot, poc::kNoHandle);
  poc::resetOwnedHandle(slot, -3);
  EXPECT_EQ(slot, poc::kNoHandle);
}

TEST(OwnedHandle, ASecondCloseNeverReachesTheNextOwnerOfTheNumber) {
  int slot = kp::listenTcpLoopback(0, 1).release();
  ASSERT_GE(slot, 0);
  const int number = slot;
  poc::closeOwnedHandle(slot);
  EXPECT_EQ(slot, poc::kNoHandle);

  // Linux hands the lowest free number to the next open: the same one.
  kp::Socket reuse = kp::listenTcpLoopback(0, 1);
  ASSERT_EQ(reuse.get(), number);
  poc::closeOwnedHandle(slot);
  poc::resetOwnedHandle(slot, poc::kNoHandle);
  EXPECT_TRUE(listenerWorks(reuse));
}

TEST(OwnedHandle, ResetClosesTheOldHandleAndKeepsTheNewOne) {
  int slot = kp::listenTcpLoopback(0, 1).release();
  ASSERT_GE(slot, 0);
  kp::Socket next = kp::listenTcpLoopback(0, 1);
  ASSERT_TRUE(next.valid());
  const int oldNumber = slot;
  poc::resetOwnedHandle(slot, next.get());
  EXPECT_EQ(slot, next.get());
  // The old number is free again: the next open receives it.
  kp::Socket probe = kp::listenTcpLoopback(0, 1);
  EXPECT_EQ(probe.get(), oldNumber);
  // Storing the held handle again keeps it open.
  poc::resetOwnedHandle(slot, next.get());
  EXPECT_TRUE(listenerWorks(next));
  next.release();  // the slot owns it now
  poc::closeOwnedHandle(slot);
}

}  // namespace
