/*
 * Tests how HRESULT codes become messages and exceptions. Tables of codes go through the
 * formatter, the system text lookup and the throwing helpers, and the exception must carry both
 * the code and the same message as the formatter. The expected texts are spelled out in full, so a
 * change of wording or digit case shows up here.
 */
#include <cstdint>
#include <exception>
#include <string>

#include <gtest/gtest.h>

#include "kestova/common/hresult.hpp"

namespace {

// Codes with the top bit set are unsigned literals, while HResult is signed; the cast keeps the
// bits.
poc::HResult hr(std::uint32_t bits) { return static_cast<poc::HResult>(bits); }

TEST(HResultMessage, HexIsUpperCaseWithoutPaddingAndSystemTextFollows) {
  struct Row {
    const char* operation;
    std::uint32_t hr;
    const char* message;
  };
  const Row rows[] = {
      {"OpenEventW", 0x80070002u,
       "OpenEventW failed (HRESULT 0x80070002): The system cannot find the file specified."},
      {"OpenProcess(audio PID)", 0x80070057u,
       "OpenProcess(audio PID) failed (HRESULT 0x80070057): The parameter is incorrect."},
      {"WideCharToMultiByte(size)", 0x80070459u,
       "WideCharToMultiByte(size) failed (HRESULT 0x80070459): No mapping for the Unicode "
       "character exists in the target multi-byte code page."},
      // Codes without a system text end at the bracket.
      {"Step", 0x1u, "Step failed (HRESULT 0x1)"},
      {"Step", 0x8000FFFFu, "Step failed (HRESULT 0x8000FFFF)"},
      {"QueryPerformanceFrequency", 0x80004005u,
       "QueryPerformanceFrequency failed (HRESULT 0x80004005)"},
      {"Step", 0x8007ABCDu, "Step failed (HRESULT 0x8007ABCD)"},
      {"", 0x0u, " failed (HRESULT 0x0)"},
  };
  // Each row is checked twice, through the free function and through the exception, so the two
  // cannot drift apart.
  for (const Row& row : rows) {
    EXPECT_EQ(poc::formatHResultMessage(row.operation, hr(row.hr)), row.message);
    const poc::HResultError error(hr(row.hr), row.operation);
    EXPECT_STREQ(error.what(), row.message);
    EXPECT_EQ(error.hr, hr(row.hr));
  }
}

TEST(HResultMessage, SystemTextUnwrapsTheWin32FacilityAndDropsTrailingLineEnds) {
  // 87 is 0x57, so the plain code and its HRESULT form 0x80070057 must find the same text; 1113 is
  // 0x459.
  EXPECT_EQ(poc::win32ErrorMessage(87), "The parameter is incorrect.");
  EXPECT_EQ(poc::win32ErrorMessage(0x80070057u), "The parameter is incorrect.");
  EXPECT_EQ(poc::win32ErrorMessage(1113),
            "No mapping for the Unicode character exists in the target multi-byte code page.");
  // Another facility with the same low bits is not a Win32 code.
  EXPECT_EQ(poc::win32ErrorMessage(0x80040057u), "");
  EXPECT_EQ(poc::win32ErrorMessage(12345), "");

  struct Row {
    std::string text;
    std::string trimmed;
  };
  // Carriage returns and line feeds go in any mix and number, but only at the end: the break
  // inside "Two\r\nlines" stays.
  const Row rows[] = {
      {"Access is denied.\r\n", "Access is denied."},
      {"Access is denied.\r\n\r\n", "Access is denied."},
      {"Access is denied.\n\r\r\n\n", "Access is denied."},
      {"Access is denied.", "Access is denied."},
      {"Two\r\nlines\r\n", "Two\r\nlines"},
      {"\r\n", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(poc::trimTrailingLineEnds(row.text), row.trimmed);
  }
}

TEST(HResultError, IsARuntimeErrorThatCopiesWhole) {
  // Catching by std::exception shows that a general handler sees the error, and the cast that its
  // code is still reachable from there.
  try {
    poc::throwIfFailed(hr(0x8000FFFFu), "Step");
    FAIL() << "no exception";
  } catch (const std::exception& caught) {
    const auto* error = dynamic_cast<const poc::HResultError*>(&caught);
    ASSERT_NE(error, nullptr);
    const poc::HResultError copy = *error;
    EXPECT_EQ(copy.hr, hr(0x8000FFFFu));
    EXPECT_STREQ(copy.what(), caught.what());
  }
}

TEST(ThrowHelpers, OnlyFailuresThrowAndAFailureWithoutCodeIsEFail) {
  EXPECT_NO_THROW(poc::throwIfFailed(poc::kSOk, "Step"));
  EXPECT_NO_THROW(poc::throwIfFailed(poc::kSFalse, "Step"));
  // The largest value without the sign bit: success is any code that is not negative, not just
  // zero.
  EXPECT_NO_THROW(poc::throwIfFailed(0x7FFFFFFF, "Step"));
  // A succeeded call never looks at the code it is given.
  EXPECT_NO_THROW(poc::throwLastError(true, "Step", 5));

  struct Row {
    std::uint32_t lastError;
    std::uint32_t expected;
  };
  // A plain Win32 code is put under 0x80070000: 5 becomes 0x80070005, and 0x12345 is first cut to
  // 0x2345.
  const Row rows[] = {
      {5, 0x80070005u},
      {87, 0x80070057u},
      {0x12345, 0x80072345u},  // only the low 16 bits survive
      {0x80004005u, 0x80004005u},  // already an HRESULT
      {0, 0x80004005u},  // a failure that left no code must not pass as success
  };
  for (const Row& row : rows) {
    try {
      poc::throwLastError(false, "Step", row.lastError);
      // Records the failure without leaving the loop, so the remaining rows are still tried.
      ADD_FAILURE() << "no exception for " << row.lastError;
    } catch (const poc::HResultError& error) {
      EXPECT_EQ(error.hr, hr(row.expected)) << row.lastError;
    }
  }
  // The plain conversion keeps 0 as success; it is throwLastError that turns a missing code into a
  // failure.
  EXPECT_EQ(poc::hresultFromWin32(0), 0);
}

}  // namespace
