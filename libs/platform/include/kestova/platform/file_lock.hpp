#pragma once
// An exclusive lock on a file, held for as long as the owning object lives.
//
// Replaces a Windows open with share mode 0: while one holder has the file locked, every other
// attempt (from this process or another) fails at once with code 32, the sharing violation. The
// lock is tied to the open file: when the holder's process ends, however abruptly, the lock is
// free. Readers of other files never touch the lock file.

#include <cstdint>
#include <filesystem>

namespace kestova::platform {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens the file (creating it when missing, never writing it) and locks it exclusively
  // without waiting. Returns 0 on success. When another holder has it locked the result is 32;
  // when the file cannot be opened (a directory, a missing folder, no permission) the
  // Win32-equivalent code of that failure. A lock this object already holds is released first.
  //
  // After locking, the path must still name the file that was locked: a holder that replaced or
  // removed the path between the open and the lock would otherwise leave two owners of one name.
  std::uint32_t acquire(const std::filesystem::path& path);

  bool held() const noexcept { return fd_ >= 0; }

  // Unlocks and closes; nothing happens when no lock is held.
  void release() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace kestova::platform
