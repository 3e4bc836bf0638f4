/*
 * Checks that a file lock admits one holder at a time, both between two lock objects in one
 * process and between a parent and its forked child. A refused acquire returns 32, while a path
 * that cannot be opened as a lock file gives other codes. Each test works in its own directory,
 * which the fixture recreates before the test and removes after it.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kestova/platform/file_lock.hpp"

namespace fs = std::filesystem;
namespace kp = kestova::platform;

namespace {

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kestova-file-lock-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    // Clears what a run with the same process id may have left behind if it ended before TearDown.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileLockTest, SecondHolderInTheSameProcessIsRefusedUntilRelease) {
  const fs::path path = dir_ / "core.lock";
  kp::FileLock first;
  ASSERT_EQ(first.acquire(path), 0u);
  EXPECT_TRUE(first.held());
  EXPECT_TRUE(fs::is_regular_file(path));

  kp::FileLock second;
  EXPECT_EQ(second.acquire(path), 32u);
  EXPECT_FALSE(second.held());

  first.release();
  EXPECT_FALSE(first.held());
  EXPECT_EQ(second.acquire(path), 0u);

  // Moving the lock keeps it held; destroying the owner frees it.
  {
    kp::FileLock moved = std::move(second);
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(first.acquire(path), 32u);
  }
  EXPECT_EQ(first.acquire(path), 0u);
}

TEST_F(FileLockTest, LockingNeverWritesTheFile) {
  const fs::path path = dir_ / "core.lock";
  { std::ofstream(path) << "content"; }
  kp::FileLock lock;
  ASSERT_EQ(lock.acquire(path), 0u);
  lock.release();
  std::ifstream in(path);
  std::string text;
  in >> text;
  // An acquire that truncated the file on opening would leave this string empty.
  EXPECT_EQ(text, "content");
}

TEST_F(FileLockTest, OpenFailuresAreNotSharingViolations) {
  kp::FileLock lock;
  EXPECT_EQ(lock.acquire(dir_ / "missing-folder" / "core.lock"), 2u);
  fs::create_directories(dir_ / "core.lock");
  EXPECT_EQ(lock.acquire(dir_ / "core.lock"), 336u);  // a folder where the lock file belongs
  std::ofstream(dir_ / "file") << "a file where a folder belongs";
  EXPECT_EQ(lock.acquire(dir_ / "file" / "core.lock"), 267u);
  EXPECT_FALSE(lock.held());
}

TEST_F(FileLockTest, LockHeldByAnotherProcessIsRefusedAndFreedWhenItDies) {
  const fs::path path = dir_ / "core.lock";
  // The child reports through this pipe once its acquire has returned, so the parent never races
  // it for the lock.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    kp::FileLock lock;
    const char status = lock.acquire(path) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &status, 1);
    // Keeps the lock object alive until the kill, and keeps the child from running on into the
    // parent's half of the test.
    for (;;) {
      ::pause();
    }
  }
  ::close(ready[1]);
  char status = 0;
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(status, 'y');

  kp::FileLock lock;
  EXPECT_EQ(lock.acquire(path), 32u);

  // An abrupt end of the holder frees the lock at once.
  ::kill(child, SIGKILL);
  int wstatus = 0;
  // kill only sends the signal; waiting for the child ensures it has ended before the lock is
  // tried again.
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  EXPECT_EQ(lock.acquire(path), 0u);
}

}  // namespace
