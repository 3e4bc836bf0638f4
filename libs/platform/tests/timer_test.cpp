/*
 * Drives kp::Timer against the live clock behind kp::nowNs: a test arms an absolute deadline,
 * waits, and judges the returned status. A timer from newTimer is armed again row after row, so
 * each row also depends on arming anew from whatever state the last one left. A wait of zero
 * serves as a poll, telling an expired timer from a pending one without sleeping.
 */
#include <climits>
#include <cstdint>

#include <gtest/gtest.h>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/timer.hpp"

namespace kp = kestova::platform;

namespace {

constexpr std::int64_t kGuardMs = 30000;
constexpr std::int64_t kNsPerMs = 1'000'000;

kp::Timer newTimer() {
  // Starts at a value success must not leave behind, so a create that never writes the code fails
  // the zero check.
  std::uint32_t code = 99;
  auto timer = kp::Timer::create(&code);
  EXPECT_TRUE(timer);
  EXPECT_EQ(code, 0u);
  return std::move(*timer);
}

}  // namespace

TEST(Timer, FiresAtItsAbsoluteDeadlineOnceInEitherTimeBase) {
  kp::Timer timer = newTimer();
  struct Row { const char* label; bool (kp::Timer::*arm)(std::int64_t, std::uint32_t*); std::int64_t nsPerUnit; };
  const Row rows[] = {{"nanoseconds", &kp::Timer::armAtNs, 1}, {"100 ns units", &kp::Timer::armAtQpc100ns, 100}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Division drops the remainder, so in 100 ns units the deadline may lie up to 99 ns earlier:
    // 1234567 ns becomes 12345 units, or 1234500 ns. The check after the wait multiplies this
    // rounded value back.
    const std::int64_t deadline = (kp::nowNs() + 30 * kNsPerMs) / row.nsPerUnit;
    std::uint32_t code = 99;
    ASSERT_TRUE((timer.*row.arm)(deadline, &code));
    EXPECT_EQ(code, 0u);
    const kp::Timer::WaitResult result = timer.wait(kGuardMs);
    ASSERT_TRUE(result.fired());
    EXPECT_GE(kp::nowNs(), deadline * row.nsPerUnit) << "fired before its deadline";
    // The expiry was consumed: the timer does not fire again without a new deadline.
    EXPECT_EQ(timer.wait(0).status, kp::Timer::WaitResult::Status::timeout);
  }
}

TEST(Timer, ADeadlineThatHasPassedFiresAtOnce) {
  // A zero time would disarm a timerfd; a late loop's past deadlines must fire instead.
  kp::Timer timer = newTimer();
  const std::int64_t rows[] = {kp::nowNs() - 1000 * kNsPerMs, kp::nowNs(), 1, 0, -5, LLONG_MIN};
  for (const std::int64_t deadline : rows) {
    SCOPED_TRACE(deadline);
    ASSERT_TRUE(timer.armAtNs(deadline));
    EXPECT_TRUE(timer.wait(0).fired());
  }
  // In 100 ns units the far past must not wrap into the far future when it becomes nanoseconds.
  const std::int64_t qpcRows[] = {0, -5, LLONG_MIN / 100 - 1, LLONG_MIN};
  // LLONG_MIN / 100 is -92233720368547758, which still fits when multiplied by 100; one less gives
  // -9223372036854775900, just below the 64-bit range.
  for (const std::int64_t deadline : qpcRows) {
    SCOPED_TRACE(deadline);
    ASSERT_TRUE(timer.armAtQpc100ns(deadline));
    EXPECT_TRUE(timer.wait(0).fired());
  }
}

TEST(Timer, ArmingAgainReplacesTheDeadlineAndForgetsAnUnclaimedExpiry) {
  kp::Timer timer = newTimer();
  ASSERT_TRUE(timer.armAtNs(kp::nowNs() - kNsPerMs));  // expired, nobody waited
  // Ten minutes ahead, so an immediate expiry here could only be the old one left over.
  ASSERT_TRUE(timer.armAtNs(kp::nowNs() + 600'000 * kNsPerMs));
  EXPECT_EQ(timer.wait(0).status, kp::Timer::WaitResult::Status::timeout);
  ASSERT_TRUE(timer.armAtQpc100ns(LLONG_MAX));  // saturates: never, rather than wrapping to the past
  EXPECT_EQ(timer.wait(0).status, kp::Timer::WaitResult::Status::timeout);

  // Disarming must drop an expiry that is already pending, not just a future deadline.
  ASSERT_TRUE(timer.armAtNs(kp::nowNs() - kNsPerMs));
  ASSERT_TRUE(timer.disarm());
  const std::int64_t start = kp::nowNs();
  EXPECT_EQ(timer.wait(40).status, kp::Timer::WaitResult::Status::timeout);
  EXPECT_GE(kp::nowNs() - start, 40 * kNsPerMs) << "a timeout ended early";
}

TEST(Timer, AnInvalidTimerFailsWithInvalidHandle) {
  kp::Timer timer = newTimer();
  kp::Timer moved = std::move(timer);
  EXPECT_TRUE(moved.valid());
  EXPECT_FALSE(timer.valid());
  // Starts at zero so that a failed call which leaves the code untouched is noticed.
  std::uint32_t code = 0;
  EXPECT_FALSE(timer.armAtNs(kp::nowNs(), &code));
  EXPECT_EQ(code, 6u);
  EXPECT_FALSE(timer.disarm(&code));
  EXPECT_EQ(code, 6u);
  const kp::Timer::WaitResult result = timer.wait(0);
  EXPECT_EQ(result.status, kp::Timer::WaitResult::Status::failed);
  EXPECT_EQ(result.error, 6u);
}
