/*
 * Checks the text of UTC timestamps, the conversion of performance counter ticks to 100 ns units,
 * and frame rates as fractions. Fixed inputs are compared with exact results; live clock reads can
 * only be checked for shape and order.
 */
#include <cstdint>
#include <limits>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "kestova/common/frame_rate.hpp"
#include "kestova/common/time.hpp"
#include "kestova/platform/clock.hpp"

namespace {

TEST(UtcTimestamp, FixedWidthWithTruncatedMilliseconds) {
  // 2027-03-01T00:00:00.007Z
  EXPECT_EQ(poc::formatUtcTimestamp(kestova::platform::utcFromMs(1803859200007)),
            "2027-03-01T00:00:00.007Z");
  EXPECT_EQ(poc::formatUtcTimestamp(kestova::platform::utcFromMs(1803859200999)),
            "2027-03-01T00:00:00.999Z");
  EXPECT_EQ(poc::formatUtcTimestamp(kestova::platform::utcFromMs(0)), "1970-01-01T00:00:00.000Z");
  // Fields beyond their usual width are written in full, never cut.
  EXPECT_EQ(poc::formatUtcTimestamp({12345, 1, 2, 3, 4, 5, 6}), "12345-01-02T03:04:05.006Z");
  constexpr int kLow = std::numeric_limits<int>::min();
  // Seven fields of 11 characters, six separators and the Z make 84 characters, against the usual
  // 24. A double dash is a separator followed by a minus sign.
  EXPECT_EQ(poc::formatUtcTimestamp({kLow, kLow, kLow, kLow, kLow, kLow, kLow}),
            "-2147483648--2147483648--2147483648T-2147483648:-2147483648:-2147483648."
            "-2147483648Z");
  const std::string now = poc::utcTimestamp();
  EXPECT_EQ(now.size(), 24u);
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << now;
}

TEST(Qpc, ConversionIsExactAndTruncatesTowardZero) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Row {
    std::int64_t counter;
    std::int64_t frequency;
    std::int64_t expected;
  };
  // The result is counter * 10,000,000 / frequency: 3,000,001 at 3 MHz is 10,000,003.33, cut to
  // 10,000,003. With both at the maximum the product exceeds 64 bits but the quotient fits, so
  // only an overflowing quotient may saturate. A frequency of zero or less gives 0.
  const Row rows[] = {
      // At the counter's own frequency the conversion is the identity, also where a double
      // product would come out one unit low.
      {258172324850, 10'000'000, 258172324850},
      {kMax, 10'000'000, kMax},
      {1, 3'000'000, 3},  // 3.33 truncated
      {-1, 3'000'000, -3},
      {3'000'001, 3'000'000, 10'000'003},
      {1, 1, 10'000'000},
      {kMax, 1, kMax},  // saturates instead of wrapping
      {kMin, 1, kMin},
      {kMax, kMax, 10'000'000},
      {5, 0, 0},
      {5, -1, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(poc::qpcTo100ns(row.counter, row.frequency), row.expected)
        << row.counter << " at " << row.frequency;
  }
}

TEST(Qpc, ReadsShareTheMonotonicClockAtTenMegahertz) {
  const std::int64_t frequency = poc::queryPerformanceFrequency();
  EXPECT_EQ(frequency, 10'000'000);
  // The order of the four reads matters, since each is compared with the one before it. Equality
  // is allowed because neighbouring reads can fall into the same 100 ns tick.
  const std::int64_t before = poc::readQpcTicks();
  const std::int64_t converted = poc::readQpc100ns(frequency);
  const std::int64_t ns = kestova::platform::nowNs();
  const std::int64_t after = poc::readQpcTicks();
  EXPECT_LE(before, converted);
  EXPECT_LE(converted, ns / 100);
  EXPECT_LE(ns / 100, after);
}

TEST(FrameRate, TextAndValue) {
  EXPECT_EQ(poc::formatFrameRate({60000, 1001}), "60000/1001");
  EXPECT_EQ(poc::formatFrameRate({4294967295u, 1}), "4294967295/1");
  EXPECT_EQ(poc::formatFrameRate({0, 1}), "0/1");
  EXPECT_DOUBLE_EQ(poc::frameRateToDouble({60000, 1001}), 60000.0 / 1001.0);
  EXPECT_DOUBLE_EQ(poc::frameRateToDouble({120, 2}), 60.0);
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces. The default denominator is 1, not 0.
  EXPECT_EQ(poc::FrameRate{}, (poc::FrameRate{0, 1}));
}

}  // namespace
