#include "kestova/common/hresult.hpp"

#include <cstdio>

#include "kestova/platform/errors.hpp"

namespace poc {

std::string formatHResultMessage(std::string_view operation, HResult hr) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(static_cast<std::uint32_t>(hr)));
  std::string message(operation);
  message += " failed (HRESULT 0x";
  message += hex;
  message += ")";
  const std::string text = win32ErrorMessage(static_cast<std::uint32_t>(hr));
  if (!text.empty()) {
    message += ": ";
    message += text;
  }
  return message;
}

HResultError::HResultError(HResult hrValue, std::string_view operation)
    : std::runtime_error(formatHResultMessage(operation, hrValue)), hr(hrValue) {}

void throwIfFailed(HResult hr, std::string_view operation) {
  if (hr < 0) {
    throw HResultError(hr, operation);
  }
}

void throwLastError(bool ok, std::string_view operation, std::uint32_t lastError) {
  if (ok) {
    return;
  }
  // Every non-zero code maps to a negative HRESULT; a failure without a code is still a failure.
  throw HResultError(lastError == 0 ? kEFail : hresultFromWin32(lastError), operation);
}

std::string trimTrailingLineEnds(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
    text.pop_back();
  }
  return text;
}

std::string win32ErrorMessage(std::uint32_t code) {
  // The Win32 facility wraps a plain Win32 code; the system table knows the plain code.
  if ((code & 0xFFFF0000u) == 0x80070000u) {
    code &= 0xFFFFu;
  }
  return trimTrailingLineEnds(kestova::platform::systemMessage(code));
}

}  // namespace poc
