#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"

namespace kp = kestova::platform;

namespace {

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// The block of one thread in the report: from its line to the next thread's.
std::string blockOf(const std::string& report, pid_t tid) {
  const std::size_t from = report.find("thread " + std::to_string(tid) + " ");
  if (from == std::string::npos) {
    return {};
  }
  const std::size_t to = report.find("\nthread ", from);
  return report.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Threads that wait in ways a stuck program does: on a condition variable, in a sleep (a system
// call that the signal interrupts), and one that blocks the report's signal altogether. The
// report lists every one of them, the deaf one without waiting for it.
TEST(ThreadStacks, ListsEveryThreadAndLeavesTheirWaitsAlone) {
  std::mutex mutex;
  std::condition_variable wake;
  bool release = false;
  std::atomic<pid_t> waiterId{0}, sleeperId{0}, deafId{0};
  std::atomic<int> ready{0};

  std::thread waiter([&] {
    waiterId = ::gettid();
    std::unique_lock lock(mutex);
    ++ready;
    wake.wait(lock, [&] { return release; });
  });
  std::thread sleeper([&] {
    sleeperId = ::gettid();
    ++ready;
    std::unique_lock lock(mutex);
    while (!release) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      lock.lock();
    }
  });
  std::thread deaf([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    deafId = ::gettid();
    ++ready;
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return release; });
  });
  const std::int64_t bound = kp::nowNs() + 10'000'000'000;
  while (ready < 3 && kp::nowNs() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ready, 3);

  const std::int64_t started = kp::nowNs();
  const std::string report = kp::threadStacksReport(300);
  const std::int64_t tookMs = (kp::nowNs() - started) / 1'000'000;

  {
    std::lock_guard lock(mutex);
    release = true;
  }
  wake.notify_all();
  waiter.join();
  sleeper.join();
  deaf.join();

  // Every thread has its block: these three, the test's own (the caller) and any that the test
  // framework or the runtime keep.
  EXPECT_GE(countOf(report, "\nthread ") + (report.starts_with("thread ") ? 1 : 0), 4u) << report;
  const std::string own = blockOf(report, ::gettid());
  EXPECT_NE(own.find("(this thread, reading the stacks)"), std::string::npos) << report;
  for (const pid_t answering : {waiterId.load(), sleeperId.load()}) {
    const std::string block = blockOf(report, answering);
    ASSERT_FALSE(block.empty()) << report;
    EXPECT_NE(block.find("#0 0x"), std::string::npos) << block;
    // Frames name their module and the offset in it, and exported functions by name.
    EXPECT_NE(block.find("libc.so"), std::string::npos) << block;
    EXPECT_EQ(block.find("did not answer"), std::string::npos) << block;
  }
  EXPECT_NE(blockOf(report, waiterId).find("pthread_cond_wait"), std::string::npos) << report;
  // A thread that blocks the signal is listed without holding the report up.
  EXPECT_NE(blockOf(report, deafId).find("blocks the signal that reads stacks"), std::string::npos)
      << report;
  EXPECT_LT(tookMs, 10'000);  // no wait for the deaf thread (judged generously)

  // A second report works the same (the late answers of the first are not taken for its own).
  const std::string again = kp::threadStacksReport(300);
  EXPECT_NE(again.find("(this thread, reading the stacks)"), std::string::npos) << again;
}

}  // namespace
