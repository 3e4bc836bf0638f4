#pragma once
// Windows-equivalent error codes for Linux failures.
//
// The system's messages carry Windows error numbers, HRESULTs and Winsock codes. Every module of
// the platform layer reports a Linux failure through this one table so that all programs agree.

#include <cstdint>
#include <string>

namespace kestova::platform {

// Win32 error codes used across the system.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorWriteProtect = 19;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorDiskFull = 112;
inline constexpr std::uint32_t kErrorSemTimeout = 121;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorFilenameExceedsRange = 206;
inline constexpr std::uint32_t kErrorFileTooLarge = 223;
inline constexpr std::uint32_t kErrorPipeBusy = 231;
inline constexpr std::uint32_t kErrorNoData = 232;
inline constexpr std::uint32_t kErrorPipeNotConnected = 233;
inline constexpr std::uint32_t kErrorDirectoryNameInvalid = 267;
inline constexpr std::uint32_t kErrorDirectoryNotSupported = 336;
inline constexpr std::uint32_t kErrorPipeConnected = 535;
inline constexpr std::uint32_t kErrorOperationAborted = 995;
inline constexpr std::uint32_t kErrorNoUnicodeTranslation = 1113;
inline constexpr std::uint32_t kErrorIoDevice = 1117;
inline constexpr std::uint32_t kErrorTimeout = 1460;
inline constexpr std::uint32_t kErrorCannotResolveFilename = 1921;

// Winsock codes.
inline constexpr int kWsaEAccess = 10013;
inline constexpr int kWsaEInvalid = 10022;
inline constexpr int kWsaEMFile = 10024;
inline constexpr int kWsaEWouldBlock = 10035;
inline constexpr int kWsaEAddrInUse = 10048;
inline constexpr int kWsaEAddrNotAvail = 10049;
inline constexpr int kWsaENetUnreach = 10051;
inline constexpr int kWsaEConnAborted = 10053;
inline constexpr int kWsaEConnReset = 10054;
inline constexpr int kWsaENotConn = 10057;
inline constexpr int kWsaETimedOut = 10060;
inline constexpr int kWsaEConnRefused = 10061;

enum class ErrorContext {
  general,  // files, processes, events
  pipe,     // local pipes: EADDRINUSE means "all pipe instances are busy"
};

// Win32 code of an errno value. Each cause that Windows has a code for keeps its own (a full disk
// is 112, a file where a folder should be 267, a folder where a file should be 336, a loop of
// symbolic links 1921, ...), so a message names the real cause; only errno values without a
// Windows equivalent give 31 (ERROR_GEN_FAILURE). Never 0 for a non-zero errno.
std::uint32_t win32ErrorFromErrno(int err, ErrorContext context = ErrorContext::general);

// Winsock code of an errno value from a socket call; unmapped values give the raw errno.
int wsaErrorFromErrno(int err);

// HRESULT_FROM_WIN32: 0x8007xxxx for a non-zero code, 0 for 0.
std::uint32_t hresultFromWin32(std::uint32_t code);

// The English Windows text of a code in the table (Win32 or Winsock), empty for others.
std::string systemMessage(std::uint32_t code);

}  // namespace kestova::platform
