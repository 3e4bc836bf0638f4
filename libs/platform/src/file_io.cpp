#include "kestova/platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "kestova/platform/errors.hpp"

namespace kestova::platform {

namespace {

bool fail(std::uint32_t* error, int err) {
  if (error != nullptr) {
    *error = win32ErrorFromErrno(err);
  }
  return false;
}

bool succeed(std::uint32_t* error) {
  if (error != nullptr) {
    *error = 0;
  }
  return true;
}

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all bytes; false with errno set on failure.
bool writeAll(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Closes the descriptor; false with errno set when the close reports a failed write-back.
bool closeChecked(int fd) {
  if (::close(fd) != 0 && errno != EINTR) {
    return false;
  }
  return true;
}

// Opens for writing (created when missing, with the extra flag O_TRUNC or O_APPEND), writes all
// bytes and closes.
bool openAndWrite(const std::filesystem::path& path, int extraFlags, std::string_view bytes,
                  std::uint32_t* error) {
  const int fd = openRetrying(path.c_str(), O_WRONLY | O_CREAT | extraFlags, 0644);
  if (fd < 0) {
    return fail(error, errno);
  }
  if (!writeAll(fd, bytes)) {
    const int err = errno;
    ::close(fd);
    return fail(error, err);
  }
  if (!closeChecked(fd)) {
    return fail(error, errno);
  }
  return succeed(error);
}

// readToEnd's answer when more than its limit arrived; never an errno value.
constexpr int kReadTooLarge = -1;

// Appends everything `fd` still gives to `out`, resuming after a signal. 0 at the end of the
// file; kReadTooLarge as soon as `out` would pass maxBytes (the file grew after it was
// measured), before those bytes are taken; else the errno of the read that failed. The
// descriptor stays open either way.
int readToEnd(int fd, std::size_t maxBytes, std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (n == 0) {
      return 0;
    }
    if (static_cast<std::size_t>(n) > maxBytes - out.size()) {
      return kReadTooLarge;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool readWholeFile(const std::filesystem::path& path, std::string& bytes, std::uint32_t* error) {
  const int fd = openRetrying(path.c_str(), O_RDONLY);
  if (fd < 0) {
    return fail(error, errno);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(error, err);
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    return fail(error, EISDIR);
  }
  std::string out;
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    out.reserve(static_cast<std::size_t>(info.st_size));
  }
  if (const int err = readToEnd(fd, out.max_size(), out); err != 0) {
    ::close(fd);
    return fail(error, err == kReadTooLarge ? EFBIG : err);
  }
  ::close(fd);
  bytes = std::move(out);
  return succeed(error);
}

bool writeWholeFile(const std::filesystem::path& path, std::string_view bytes,
                    std::uint32_t* error) {
  return openAndWrite(path, O_TRUNC, bytes, error);
}

bool appendToFile(const std::filesystem::path& path, std::string_view bytes,
                  std::uint32_t* error) {
  return openAndWrite(path, O_APPEND, bytes, error);
}

namespace {

// The offset just after the last '\n' before `size`, 0 when there is none; -1 with errno set when
// a read fails. Lines are short, so the first block read from the end nearly always holds it.
off_t endOfLastWholeLine(int fd, off_t size) {
  char block[4096];
  off_t end = size;
  while (end > 0) {
    const off_t start = end > static_cast<off_t>(sizeof block) ? end - static_cast<off_t>(sizeof block) : 0;
    const auto length = static_cast<std::size_t>(end - start);
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(fd, block + got, length - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        if (n == 0) {
          errno = EIO;  // the file shrank under us: someone else writes it
        }
        return -1;
      }
      got += static_cast<std::size_t>(n);
    }
    for (std::size_t i = length; i > 0; --i) {
      if (block[i - 1] == '\n') {
        return start + static_cast<off_t>(i);
      }
    }
    end = start;
  }
  return 0;
}

bool truncateRetrying(int fd, off_t length) {
  int result;
  do {
    result = ::ftruncate(fd, length);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace

std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  FileIdentity identity;
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.inode = static_cast<std::uint64_t>(info.st_ino);
  identity.size = static_cast<std::uint64_t>(info.st_size);
  identity.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                        info.st_mtim.tv_nsec;
  return identity;
}

LineAppend appendWholeLine(const std::filesystem::path& path, std::string_view line) {
  LineAppend result;
  auto failed = [&result](int err) {
    result.error = win32ErrorFromErrno(err);
    result.cause = std::error_code(err, std::generic_category()).message();
    return result;
  };
  const int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOCTTY, 0644);
  if (fd < 0) {
    return failed(errno);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(err);
  }
  // Only a regular file has an end to check and to cut back to; anything else just takes the
  // bytes, as a plain append would.
  const bool regular = S_ISREG(info.st_mode);
  off_t size = regular ? info.st_size : 0;
  if (regular && size > 0) {
    const off_t whole = endOfLastWholeLine(fd, size);
    if (whole < 0 || (whole != size && !truncateRetrying(fd, whole))) {
      // Appending now would glue the new line to the torn one.
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
    result.cutBytes = static_cast<std::uint64_t>(size - whole);
    size = whole;
  }
  if (!writeAll(fd, line)) {
    const int err = errno;
    // Shrinking a file needs neither space nor a size allowance, so this nearly always works.
    if (!regular || !truncateRetrying(fd, size)) {
      result.undoFailed = regular;
    }
    ::close(fd);
    return failed(err);
  }
  if (!closeChecked(fd)) {
    // The bytes may not have reached the file; whatever did is cut off by the next append.
    result.undoFailed = true;
    return failed(errno);
  }
  result.written = true;
  return result;
}

RegularFileRead readRegularFile(const std::filesystem::path& path, std::size_t maxBytes,
                                std::string& bytes, std::uint32_t* error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    fail(error, errno);
    return RegularFileRead::Unavailable;
  }
  if (!S_ISREG(info.st_mode)) {
    fail(error, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    return RegularFileRead::Unavailable;
  }
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) {
    fail(error, EFBIG);
    return RegularFileRead::TooLarge;
  }
  // O_NONBLOCK: the path may have been replaced by a FIFO since the check, and opening a FIFO
  // for reading would wait for a writer. O_NOCTTY: a terminal must never become ours.
  const int fd = openRetrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    fail(error, errno);
    return RegularFileRead::Unavailable;
  }
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int err = S_ISREG(info.st_mode) ? errno : EINVAL;
    ::close(fd);
    fail(error, err);
    return RegularFileRead::Unavailable;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(info.st_size));
  if (const int err = readToEnd(fd, maxBytes, out); err != 0) {
    ::close(fd);
    if (err == kReadTooLarge) {
      fail(error, EFBIG);
      return RegularFileRead::TooLarge;
    }
    fail(error, err);
    return RegularFileRead::Unavailable;
  }
  ::close(fd);
  bytes = std::move(out);
  succeed(error);
  return RegularFileRead::Read;
}

std::filesystem::path temporaryPathFor(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  return temporary;
}

namespace {

std::string causeOf(int err) { return std::error_code(err, std::generic_category()).message(); }

FileWrite writeFailed(int err) {
  FileWrite result;
  result.error = win32ErrorFromErrno(err);
  result.cause = causeOf(err);
  return result;
}

FileWrite writeDone() {
  FileWrite result;
  result.ok = true;
  return result;
}

}  // namespace

FileReplace replaceFileWhole(const std::filesystem::path& target,
                             const std::filesystem::path& temporary, std::string_view bytes) {
  FileReplace result;
  const auto failed = [&result](ReplaceStage stage, int err) {
    result.stage = stage;
    result.error = win32ErrorFromErrno(err);
    result.cause = causeOf(err);
    return result;
  };
  // O_NOFOLLOW: a stale temporary that is a symbolic link must not redirect the write.
  const int fd = openRetrying(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    return failed(ReplaceStage::CreateTemporary, errno);
  }
  int err = 0;
  ReplaceStage stage = ReplaceStage::WriteTemporary;
  if (!writeAll(fd, bytes)) {
    err = errno;
  } else {
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      err = errno;
    }
  }
  if (!closeChecked(fd) && err == 0) {
    err = errno;
  }
  if (err == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) {
    err = errno;
    stage = ReplaceStage::Rename;
  }
  if (err != 0) {
    ::unlink(temporary.c_str());
    return failed(stage, err);
  }
  result.written = true;
  return result;
}

bool replaceFileAtomically(const std::filesystem::path& target,
                           const std::filesystem::path& temporary, std::string_view bytes,
                           std::uint32_t* error, ReplaceStage* stage) {
  const FileReplace result = replaceFileWhole(target, temporary, bytes);
  if (error != nullptr) {
    *error = result.error;
  }
  if (stage != nullptr) {
    *stage = result.stage;
  }
  return result.written;
}

std::optional<RecordingFile> RecordingFile::create(const std::filesystem::path& path,
                                                   FileWrite* failure) {
  const int fd = openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0644);
  if (fd < 0) {
    if (failure != nullptr) {
      *failure = writeFailed(errno);
    }
    return std::nullopt;
  }
  if (failure != nullptr) {
    *failure = writeDone();
  }
  return RecordingFile(fd);
}

RecordingFile::~RecordingFile() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

RecordingFile::RecordingFile(RecordingFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), size_(std::exchange(other.size_, 0)) {}

RecordingFile& RecordingFile::operator=(RecordingFile&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
    descriptor_ = std::exchange(other.descriptor_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FileWrite RecordingFile::append(std::string_view bytes) {
  if (descriptor_ < 0) {
    return writeFailed(EBADF);
  }
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n =
        ::pwrite(descriptor_, data, left, static_cast<off_t>(size_ + (bytes.size() - left)));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int err = n == 0 ? EIO : errno;
      // Shrinking needs neither room nor a size allowance: the part that did land goes again.
      int rc;
      do {
        rc = ::ftruncate(descriptor_, static_cast<off_t>(size_));
      } while (rc != 0 && errno == EINTR);
      return writeFailed(err);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  size_ += bytes.size();
  return writeDone();
}

FileWrite RecordingFile::overwrite(std::uint64_t offset, std::string_view bytes) {
  if (descriptor_ < 0) {
    return writeFailed(EBADF);
  }
  if (offset > size_ || bytes.size() > size_ - offset) {
    return writeFailed(EINVAL);
  }
  const char* data = bytes.data();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(descriptor_, data + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return writeFailed(n == 0 ? EIO : errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return writeDone();
}

FileWrite RecordingFile::close() {
  if (descriptor_ < 0) {
    return writeFailed(EBADF);
  }
  const int fd = std::exchange(descriptor_, -1);
  if (!closeChecked(fd)) {
    return writeFailed(errno);
  }
  return writeDone();
}

bool replaceFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                           std::uint32_t* error) {
  return replaceFileAtomically(target, temporaryPathFor(target), bytes, error);
}

std::uint32_t closeDescriptor(int descriptor) {
  if (descriptor < 0) {
    return kErrorInvalidHandle;
  }
  if (::close(descriptor) == 0 || errno == EINTR) {
    return 0;
  }
  return win32ErrorFromErrno(errno);
}

}  // namespace kestova::platform
