/*
 * Takes an exclusive, non-blocking flock on a file, creating it if absent, and holds it while fd_
 * stays open. acquire keeps the descriptor only once the path is seen to name the locked file.
 * Failures come back as Win32 codes, success as 0.
 */
#include "kestova/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kestova/platform/errors.hpp"

namespace kestova::platform {

namespace {
// A path that keeps being replaced under us is treated as held by someone else.
constexpr int kMaxAttempts = 16;
}  // namespace

FileLock::~FileLock() { release(); }

// The source drops to -1 so its destructor cannot unlock the moved descriptor.
FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileLock::release() noexcept {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

std::uint32_t FileLock::acquire(const std::filesystem::path& path) {
  // Any lock already held is lost even if this attempt fails.
  release();
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      return win32ErrorFromErrno(errno);
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // Saved because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return err == EWOULDBLOCK ? kErrorSharingViolation : win32ErrorFromErrno(err);
    }
    struct stat locked {};
    struct stat named {};
    if (::fstat(fd, &locked) != 0) {
      const int err = errno;
      ::close(fd);
      return win32ErrorFromErrno(err);
    }
    // The path can be replaced between open and flock. If inode 7 is locked but the path now names
    // inode 9, the next attempt opens 9.
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == locked.st_dev &&
        named.st_ino == locked.st_ino) {
      fd_ = fd;
      return 0;
    }
    // The name now refers to another file (or to none): lock whatever it names now.
    ::close(fd);
  }
  return kErrorSharingViolation;
}

}  // namespace kestova::platform
