#include <cerrno>
#include <cstdint>

#include <gtest/gtest.h>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"

namespace kp = kestova::platform;

TEST(Errors, Win32TableMapsEveryListedErrno) {
  struct Row { int err; std::uint32_t code; };
  const Row rows[] = {{ENOENT, 2}, {EACCES, 5}, {EPERM, 5}, {EBADF, 6}, {ENOMEM, 8},
                      {EEXIST, 183}, {EINVAL, 87}, {ESRCH, 87}, {EPIPE, 109}, {ECONNRESET, 109},
                      {ETIMEDOUT, 1460}, {ELOOP, 31}, {EADDRINUSE, 31}};
  for (const auto& row : rows) {
    EXPECT_EQ(kp::win32ErrorFromErrno(row.err), row.code) << "errno " << row.err;
  }
  EXPECT_EQ(kp::win32ErrorFromErrno(EADDRINUSE, kp::ErrorContext::pipe), 231u);
}

TEST(Errors, SocketTableMapsEveryListedErrnoAndKeepsOthersRaw) {
  struct Row { int err; int code; };
  const Row rows[] = {{EWOULDBLOCK, 10035}, {EAGAIN, 10035}, {EINVAL, 10022}, {EMFILE, 10024},
                      {EACCES, 10013}, {EADDRINUSE, 10048}, {EADDRNOTAVAIL, 10049},
                      {ENETUNREACH, 10051}, {ECONNABORTED, 10053}, {ECONNRESET, 10054},
                      {ENOTCONN, 10057}, {ETIMEDOUT, 10060}, {ECONNREFUSED, 10061}, {ELOOP, ELOOP}};
  for (const auto& row : rows) {
    EXPECT_EQ(kp::wsaErrorFromErrno(row.err), row.code) << "errno " << row.err;
  }
}

TEST(Errors, HresultAndMessages) {
  EXPECT_EQ(kp::hresultFromWin32(5), 0x80070005u);
  EXPECT_EQ(kp::hresultFromWin32(1460), 0x800705B4u);
  EXPECT_EQ(kp::hresultFromWin32(0), 0u);
  EXPECT_EQ(kp::systemMessage(2), "The system cannot find the file specified.");
  EXPECT_EQ(kp::systemMessage(31), "A device attached to the system is not functioning.");
  EXPECT_EQ(kp::systemMessage(1113),
            "No mapping for the Unicode character exists in the target multi-byte code page.");
  EXPECT_FALSE(kp::systemMessage(10048).empty());
  EXPECT_TRUE(kp::systemMessage(12345).empty());
}

TEST(Clock, MonotonicSleepAndUtcFields) {
  const auto a = kp::nowNs();
  kp::sleepForMs(5);
  const auto b = kp::nowNs();
  EXPECT_GE(b - a, 5'000'000);
  // The 100 ns counter is the same clock: a nanosecond reading lies between two counter readings.
  const auto before100ns = kp::nowQpc100ns();
  const auto between = kp::nowNs();
  const auto after100ns = kp::nowQpc100ns();
  EXPECT_LE(before100ns, between / 100);
  EXPECT_GE(after100ns, between / 100);

  // 2024-02-29T23:59:59.999Z and a time before the epoch.
  const auto leap = kp::utcFromMs(1709251199999);
  EXPECT_EQ(leap.year, 2024);
  EXPECT_EQ(leap.month, 2);
  EXPECT_EQ(leap.day, 29);
  EXPECT_EQ(leap.hour, 23);
  EXPECT_EQ(leap.second, 59);
  EXPECT_EQ(leap.millisecond, 999);
  const auto before = kp::utcFromMs(-1);
  EXPECT_EQ(before.year, 1969);
  EXPECT_EQ(before.millisecond, 999);
}

TEST(Clock, LocalTimeDiffersFromUtcOnlyByTheZoneOffset) {
  // Every zone in use since 1972 is offset by whole minutes, so seconds and milliseconds agree.
  for (const std::int64_t ms : {std::int64_t{1803859200007}, std::int64_t{1709251199999}}) {
    const auto local = kp::localFromMs(ms);
    const auto utc = kp::utcFromMs(ms);
    EXPECT_EQ(local.second, utc.second);
    EXPECT_EQ(local.millisecond, utc.millisecond);
    EXPECT_GE(local.month, 1);
    EXPECT_LE(local.month, 12);
  }
  const auto now = kp::localNow();
  EXPECT_GE(now.year, 2020);
}
