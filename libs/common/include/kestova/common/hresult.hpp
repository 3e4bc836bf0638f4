#pragma once
// Failed system calls as exceptions that carry an HRESULT.
//
// The system reports a failed step with the step's name, the HRESULT in upper-case hexadecimal
// and, where one exists, the Windows text of the code: "OpenEventW failed (HRESULT 0x80070002):
// The system cannot find the file specified." Programs catch these as std::exception at the top
// and print what(). The codes are the Windows-equivalent codes of the platform layer's `errors`
// table; nothing here reads errno, because by the time a helper ran, other calls (a destructor
// closing a descriptor) may have overwritten it. Callers pass the failing call's code explicitly.
//
// Every function may be called from any thread; none keeps state.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace poc {

// A signed 32-bit HRESULT; negative values are failures.
using HResult = std::int32_t;

inline constexpr HResult kSOk = 0;
inline constexpr HResult kSFalse = 1;
// E_FAIL: what a failed call reports when it left no error code of its own.
inline constexpr HResult kEFail = static_cast<HResult>(0x80004005u);

// The HRESULT of a Win32 error code: 0 and codes that are already negative as signed 32-bit
// values stay as they are; any other becomes 0x80070000 | (code & 0xFFFF).
constexpr HResult hresultFromWin32(std::uint32_t code) {
  const auto asSigned = static_cast<HResult>(code);
  if (asSigned <= 0) {
    return asSigned;
  }
  return static_cast<HResult>(0x80070000u | (code & 0xFFFFu));
}

// "<operation> failed (HRESULT 0x<hr in upper-case hex, no leading zeros>)", followed by ": " and
// win32ErrorMessage(hr) when that text is not empty.
std::string formatHResultMessage(std::string_view operation, HResult hr);

// The exception for a failed step. what() is formatHResultMessage(operation, hr).
struct HResultError : std::runtime_error {
  HResultError(HResult hr, std::string_view operation);
  HResult hr;
};

// Throws HResultError when hr is negative; success codes (S_FALSE included) pass.
void throwIfFailed(HResult hr, std::string_view operation);

// For a call that reports success as a boolean: when `ok` is false, throws HResultError with
// hresultFromWin32(lastError). A failure that left no code (lastError 0) still throws, with
// E_FAIL, so a failed call can never pass as a success.
void throwLastError(bool ok, std::string_view operation, std::uint32_t lastError);

// The English system text of a code, without trailing line ends; empty for codes without text.
// An HRESULT of the Win32 facility (0x8007xxxx) is first unwrapped to its Win32 code.
std::string win32ErrorMessage(std::uint32_t code);

// Removes every carriage return and line feed at the end of `text`, in any number and mix;
// line ends inside the text stay.
std::string trimTrailingLineEnds(std::string text);

}  // namespace poc
