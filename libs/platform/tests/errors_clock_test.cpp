/*
 * Compares the translation of errno values into Windows codes, and of codes into message texts,
 * with tables of literals, then checks the clock functions. The Win32 path runs from errno to code
 * to text, while the socket path stops at the code. Clock readings are compared with one another
 * and calendar fields with fixed instants; just the final check of the current local time relies
 * on the machine's date.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"

namespace kp = kestova::platform;

TEST(Errors, Win32TableNamesTheCauseOfEveryListedErrno) {
  // Each row: the errno, its Windows code and the text a message carries with it.
  struct Row {
    int err;
    std::uint32_t code;
    const char* text;
  };
  // The text depends on the code alone, so rows that share a code, such as EACCES and EPERM with
  // 5, must carry the same text.
  const Row rows[] = {
      {ENOENT, 2, "The system cannot find the file specified."},
      {EMFILE, 4, "The system cannot open the file."},
      {ENFILE, 4, "The system cannot open the file."},
      {EACCES, 5, "Access is denied."},
      {EPERM, 5, "Access is denied."},
      {EBADF, 6, "The handle is invalid."},
      {ENOMEM, 8, "Not enough memory resources are available to process this command."},
      {EROFS, 19, "The media is write protected."},
      {EINVAL, 87, "The parameter is incorrect."},
      {ESRCH, 87, "The parameter is incorrect."},
      {EPIPE, 109, "The pipe has been ended."},
      {ECONNRESET, 109, "The pipe has been ended."},
      {ENOSPC, 112, "There is not enough space on the disk."},
      {EDQUOT, 112, "There is not enough space on the disk."},
      {EEXIST, 183, "Cannot create a file when that file already exists."},
      {ENAMETOOLONG, 206, "The filename or extension is too long."},
      {EFBIG, 223, "The file size exceeds the limit allowed and cannot be saved."},
      {ENOTDIR, 267, "The directory name is invalid."},
      {EISDIR, 336, "An operation is not supported on a directory."},
      {EIO, 1117, "The request could not be performed because of an I/O device error."},
      {ETIMEDOUT, 1460, "This operation returned because the timeout period expired."},
      {ELOOP, 1921, "The name of the file cannot be resolved by the system."},
      // Only what Windows has no code for stays a general failure.
      {EADDRINUSE, 31, "A device attached to the system is not functioning."},
      {ENOEXEC, 31, "A device attached to the system is not functioning."},
      {EXDEV, 31, "A device attached to the system is not functioning."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("errno " + std::to_string(row.err));
    EXPECT_EQ(kp::win32ErrorFromErrno(row.err), row.code);
    // Looks up the expected code, not the converted one, so a wrong mapping does not fail the text
    // check as well.
    EXPECT_EQ(kp::systemMessage(row.code), row.text);
  }
  // The pipe context changes the answer just where a pipe has a code of its own: EADDRINUSE turns
  // from 31 into 231, while EMFILE stays 4.
  EXPECT_EQ(kp::win32ErrorFromErrno(EADDRINUSE, kp::ErrorContext::pipe), 231u);
  EXPECT_EQ(kp::win32ErrorFromErrno(EMFILE, kp::ErrorContext::pipe), 4u);
}

TEST(Errors, SocketTableMapsEveryListedErrnoAndKeepsOthersRaw) {
  struct Row { int err; int code; };
  // ELOOP stands for the errnos without a socket code: it comes back as its own number.
  const Row rows[] = {{EWOULDBLOCK, 10035}, {EAGAIN, 10035}, {EINVAL, 10022}, {EMFILE, 10024},
                      {EACCES, 10013}, {EADDRINUSE, 10048}, {EADDRNOTAVAIL, 10049},
                      {ENETUNREACH, 10051}, {ECONNABORTED, 10053}, {ECONNRESET, 10054},
                      {ENOTCONN, 10057}, {ETIMEDOUT, 10060}, {ECONNREFUSED, 10061}, {ELOOP, ELOOP}};
  for (const auto& row : rows) {
    EXPECT_EQ(kp::wsaErrorFromErrno(row.err), row.code) << "errno " << row.err;
  }
}

TEST(Errors, HresultAndMessages) {
  // A failure keeps its code in the low 16 bits below 0x8007, so 1460, which is 0x5B4, gives
  // 0x800705B4. Zero means success and must stay 0, not become 0x80070000.
  EXPECT_EQ(kp::hresultFromWin32(5), 0x80070005u);
  EXPECT_EQ(kp::hresultFromWin32(1460), 0x800705B4u);
  EXPECT_EQ(kp::hresultFromWin32(0), 0u);
  EXPECT_EQ(kp::systemMessage(1113),
            "No mapping for the Unicode character exists in the target multi-byte code page.");
  EXPECT_FALSE(kp::systemMessage(10048).empty());
  EXPECT_TRUE(kp::systemMessage(12345).empty());
}

TEST(Clock, MonotonicSleepAndUtcFields) {
  const auto a = kp::nowNs();
  kp::sleepForMs(5);
  const auto b = kp::nowNs();
  // Only the lower bound is checked, since a busy machine may wake the sleeper much later.
  EXPECT_GE(b - a, 5'000'000);
  // The 100 ns counter is the same clock: a nanosecond reading lies between two counter readings.
  const auto before100ns = kp::nowQpc100ns();
  const auto between = kp::nowNs();
  const auto after100ns = kp::nowQpc100ns();
  // The division drops the part below 100 ns, so readings within one tick come out equal; hence
  // the bounds include equality.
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
  // One millisecond before the epoch must round down to 23:59:59.999 of the last day of 1969;
  // rounding toward zero would leave the year 1970 and a negative millisecond.
  const auto before = kp::utcFromMs(-1);
  EXPECT_EQ(before.year, 1969);
  EXPECT_EQ(before.millisecond, 999);
}

TEST(Clock, LocalTimeDiffersFromUtcOnlyByTheZoneOffset) {
  // Every zone in use since 1972 is offset by whole minutes, so seconds and milliseconds agree.
  for (const std::int64_t ms : {std::int64_t{1803859200007}, std::int64_t{1709251199999}}) {
    // Both instants lie next to midnight UTC at a month's end, so the zone can move the local day
    // and month. The month is therefore checked for its range of 1 to 12, not against UTC.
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
