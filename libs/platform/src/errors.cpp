/*
 * Translates errno values into Win32 or Winsock error codes, wraps Win32 codes as HRESULTs and
 * supplies English message text for them. File code goes through win32ErrorFromErrno, while
 * wsaErrorFromErrno covers socket errors; the same errno can give a different code in each.
 * systemMessage accepts the results of both. The functions hold no state and don't read errno
 * themselves, so the caller has to save it before another call overwrites it.
 */
#include "kestova/platform/errors.hpp"

#include <cerrno>

namespace kestova::platform {

// Call this only after a failure: an err of 0 matches no case and comes back as kErrorGenFailure,
// not as success. Several errno values share one code, so the original can't be recovered from the
// result; callers that need the detail must keep the errno or its text as well.
std::uint32_t win32ErrorFromErrno(int err, ErrorContext context) {
  switch (err) {
    case ENOENT: return kErrorFileNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EEXIST: return kErrorAlreadyExists;
    // EINVAL is also chosen by the file code itself, for example when RecordingFile::overwrite is
    // given a range past the recorded size.
    case EINVAL:
    case ESRCH: return kErrorInvalidParameter;
    case EPIPE:
    case ECONNRESET: return kErrorBrokenPipe;
    case EADDRINUSE:
      // This is the one case where the context matters: an address in use means a busy pipe only
      // to pipe callers.
      return context == ErrorContext::pipe ? kErrorPipeBusy : kErrorGenFailure;
    case ETIMEDOUT: return kErrorTimeout;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case ENOTDIR:
      return kErrorDirectoryNameInvalid;
    case EROFS:
      return kErrorWriteProtect;
    case EFBIG:
      // Besides the kernel's own limit, this reports a file larger than the maximum passed to
      // readRegularFile.
      return kErrorFileTooLarge;
    case ENAMETOOLONG:
      return kErrorFilenameExceedsRange;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case EIO:
      // The write loops also use EIO when a write accepts zero bytes, so this code doesn't prove
      // that the kernel reported a device fault.
      return kErrorIoDevice;
    // Windows refuses to open or replace a folder as a file with "access denied"; that would
    // send a reader looking for a permission problem, so the folder is named instead.
    case EISDIR:
      return kErrorDirectoryNotSupported;
    // Too many levels of symbolic links: what Windows reports for too many reparse points.
    case ELOOP:
      return kErrorCannotResolveFilename;
    default: return kErrorGenFailure;
  }
}

int wsaErrorFromErrno(int err) {
  switch (err) {
    case EWOULDBLOCK: return kWsaEWouldBlock;
#if EAGAIN != EWOULDBLOCK
    // Where both names have the same value, as on Linux, a second label would be a duplicate case
    // and fail to compile.
    case EAGAIN: return kWsaEWouldBlock;
#endif
    // A non-blocking connect that is still under way gives EINPROGRESS on POSIX, where Winsock
    // reports "would block".
    case EINPROGRESS: return kWsaEWouldBlock;
    case EINVAL: return kWsaEInvalid;
    case EMFILE: return kWsaEMFile;
    case EACCES: return kWsaEAccess;
    case EADDRINUSE: return kWsaEAddrInUse;
    case EADDRNOTAVAIL: return kWsaEAddrNotAvail;
    case ENETUNREACH: return kWsaENetUnreach;
    case ECONNABORTED: return kWsaEConnAborted;
    case ECONNRESET:
    case EPIPE: return kWsaEConnReset;
    case ENOTCONN: return kWsaENotConn;
    case ETIMEDOUT: return kWsaETimedOut;
    case ECONNREFUSED: return kWsaEConnRefused;
    // Unlike win32ErrorFromErrno, unmapped values pass through unchanged: ENOENT comes back as
    // ENOENT. The result is therefore not guaranteed to be a Winsock code.
    default: return err;
  }
}

std::uint32_t hresultFromWin32(std::uint32_t code) {
  // Without this, success would turn into 0x80070000, which has the failure bit set.
  if (code == 0) {
    return 0;
  }
  // The low 16 bits are kept under the Win32 facility, so 5 becomes 0x80070005. Passing that value
  // in again returns it unchanged, but an HRESULT from another facility would lose its facility.
  return 0x80070000u | (code & 0xFFFFu);
}

// The text is fixed here and doesn't depend on the locale. Win32 and Winsock codes share this one
// switch, so their constants must stay distinct or it won't compile.
std::string systemMessage(std::uint32_t code) {
  switch (code) {
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    // The text doesn't mention the descriptor limit, so show the code too when the cause matters.
    case kErrorTooManyOpenFiles:
      return "The system cannot open the file.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorNotEnoughMemory: return "Not enough memory resources are available to process this command.";
    case kErrorWriteProtect:
      return "The media is write protected.";
    // This is also the text for each errno that win32ErrorFromErrno doesn't map, so it need not
    // point to a real device.
    case kErrorGenFailure: return "A device attached to the system is not functioning.";
    // win32ErrorFromErrno doesn't produce this code; it gets here only when a caller passes it in
    // directly.
    case kErrorSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorBrokenPipe: return "The pipe has been ended.";
    case kErrorDiskFull:
      return "There is not enough space on the disk.";
    case kErrorSemTimeout: return "The semaphore timeout period has expired.";
    case kErrorInsufficientBuffer: return "The data area passed to a system call is too small.";
    case kErrorInvalidName:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrorAlreadyExists: return "Cannot create a file when that file already exists.";
    case kErrorFilenameExceedsRange:
      return "The filename or extension is too long.";
    case kErrorFileTooLarge:
      return "The file size exceeds the limit allowed and cannot be saved.";
    case kErrorPipeBusy: return "All pipe instances are busy.";
    case kErrorNoData: return "The pipe is being closed.";
    case kErrorPipeNotConnected: return "No process is on the other end of the pipe.";
    case kErrorDirectoryNameInvalid:
      return "The directory name is invalid.";
    case kErrorDirectoryNotSupported:
      return "An operation is not supported on a directory.";
    case kErrorPipeConnected: return "There is a process on other end of the pipe.";
    case kErrorOperationAborted:
      return "The I/O operation has been aborted because of either a thread exit or an application "
             "request.";
    case kErrorNoUnicodeTranslation:
      return "No mapping for the Unicode character exists in the target multi-byte code page.";
    case kErrorIoDevice:
      return "The request could not be performed because of an I/O device error.";
    case kErrorTimeout: return "This operation returned because the timeout period expired.";
    case kErrorCannotResolveFilename:
      return "The name of the file cannot be resolved by the system.";
    case kWsaEAccess:
      return "An attempt was made to access a socket in a way forbidden by its access permissions.";
    case kWsaEInvalid: return "An invalid argument was supplied.";
    case kWsaEMFile: return "Too many open sockets.";
    case kWsaEWouldBlock: return "A non-blocking socket operation could not be completed immediately.";
    case kWsaEAddrInUse:
      return "Only one usage of each socket address (protocol/network address/port) is normally permitted.";
    case kWsaEAddrNotAvail: return "The requested address is not valid in its context.";
    case kWsaENetUnreach: return "A socket operation was attempted to an unreachable network.";
    case kWsaEConnAborted: return "An established connection was aborted by the software in your host machine.";
    case kWsaEConnReset: return "An existing connection was forcibly closed by the remote host.";
    case kWsaENotConn:
      return "A request to send or receive data was disallowed because the socket is not connected and "
             "(when sending on a datagram socket using a sendto call) no address was supplied.";
    case kWsaETimedOut:
      return "A connection attempt failed because the connected party did not properly respond after a "
             "period of time, or established connection failed because connected host has failed to respond.";
    case kWsaEConnRefused: return "No connection could be made because the target machine actively refused it.";
    // An unlisted code gives an empty string, so a caller that shows the text needs its own
    // fallback, such as the number.
    default: return {};
  }
}

}  // namespace kestova::platform
