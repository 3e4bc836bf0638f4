/*
 * Checks that stop signals are turned into a recorded number and a wake-up for waiting threads
 * instead of ending the process. Tests on the fixture raise real signals in this process, where
 * handlers stay installed from one test to the next. Cases that need default signal actions run in
 * another process, a forked child or the peer program, and are judged by exit status.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/stop_signal.hpp"
#include "support/platform_test_support.hpp"

namespace kp = kestova::platform;

namespace {

// The recorded signal is shared by the whole process, so it is cleared on both sides of each test;
// a leftover one would end the next test's waits at once.
class StopSignalTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kp::installStopSignalHandlers());
    kp::resetStopSignal();
  }
  void TearDown() override { kp::resetStopSignal(); }
};

bool blockedInThisThread(int signalNumber) {
  sigset_t mask;
  // With a null new set the call changes nothing and only reads the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signalNumber) == 1;
}

}  // namespace

TEST_F(StopSignalTest, EachStopSignalSetsTheFlagAndKeepsTheFirstNumber) {
  for (const int signalNumber : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(signalNumber);
    // The first number sticks until a reset, so without this the second round would still report
    // SIGINT.
    kp::resetStopSignal();
    EXPECT_FALSE(kp::stopSignalled());
    EXPECT_FALSE(kp::waitForStopSignal(0));
    ASSERT_EQ(::raise(signalNumber), 0);  // the process survives: the handler took it
    EXPECT_TRUE(kp::stopSignalled());
    EXPECT_EQ(kp::stopSignalNumber(), signalNumber);
    EXPECT_TRUE(kp::waitForStopSignal(0));
  }
  ::raise(SIGINT);
  EXPECT_EQ(kp::stopSignalNumber(), SIGTERM) << "a later signal replaced the first";
  EXPECT_TRUE(kp::installStopSignalHandlers()) << "installing twice";
}

TEST_F(StopSignalTest, WaitTimesOutWithoutASignal) {
  const auto start = kp::nowNs();
  EXPECT_FALSE(kp::waitForStopSignal(40));
  // 40 ms is 40,000,000 ns, the unit of the clock.
  EXPECT_GE(kp::nowNs() - start, 40'000'000);
}

TEST_F(StopSignalTest, EveryWaiterWakesWhenASignalArrives) {
  std::atomic<int> woken{0};
  std::thread first([&] { woken += kp::waitForStopSignal(-1) ? 1 : 0; });
  std::thread second([&] { woken += kp::waitForStopSignal(30000) ? 1 : 0; });
  // Gives both threads time to enter their waits, so the signal finds them blocked.
  kp::sleepForMs(50);
  const auto start = kp::nowNs();
  ::kill(::getpid(), SIGTERM);
  first.join();
  second.join();
  EXPECT_EQ(woken, 2);
  // Woken by the signal, long before the second waiter's own limit.
  EXPECT_LT(kp::nowNs() - start, 15'000'000'000);
  EXPECT_GE(kp::stopSignalEventHandle(), 0);
}

TEST_F(StopSignalTest, BlockGuardKeepsSignalsOffWorkerThreads) {
  ASSERT_FALSE(blockedInThisThread(SIGINT));
  bool workerBlocksAll = false;
  std::thread worker;
  {
    kp::StopSignalBlock block;
    EXPECT_TRUE(blockedInThisThread(SIGINT));
    // Started under the guard: inherits the mask.
    worker = std::thread([&] {
      workerBlocksAll = blockedInThisThread(SIGINT) && blockedInThisThread(SIGTERM) &&
                        blockedInThisThread(SIGQUIT) && blockedInThisThread(SIGHUP);
      // A process-directed signal goes to a thread that does not block it: the main thread.
      ::kill(::getpid(), SIGHUP);
    });
    // The main thread blocks SIGHUP too until the guard's scope ends, so the signal stays pending
    // and is delivered once the mask is restored. Joining first also makes the worker's result
    // safe to read.
    worker.join();
  }
  EXPECT_TRUE(workerBlocksAll);
  EXPECT_FALSE(blockedInThisThread(SIGINT)) << "the guard did not restore the mask";
  EXPECT_TRUE(kp::waitForStopSignal(30000));
  EXPECT_EQ(kp::stopSignalNumber(), SIGHUP);

  bool blockedForGood = false;
  // Runs on its own thread because this block has no guard to undo it, and the main thread must
  // still receive signals.
  std::thread other([&] {
    kp::blockStopSignalsInThisThread();
    blockedForGood = blockedInThisThread(SIGTERM);
  });
  other.join();
  EXPECT_TRUE(blockedForGood);
}

TEST(BrokenPipe, IgnoredSigpipeTurnsAWriteToAClosedPipeIntoAnError) {
  // In a child, so the rest of this test program keeps the default SIGPIPE action.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kp::ignoreBrokenPipeSignal();
    int ends[2];
    if (::pipe(ends) != 0) {
      ::_exit(3);
    }
    ::close(ends[0]);
    const char byte = 'x';
    // With the read end closed, a default SIGPIPE would kill the child here and fail the WIFEXITED
    // check.
    const bool failedWithEpipe = ::write(ends[1], &byte, 1) == -1 && errno == EPIPE;
    ::_exit(failedWithEpipe ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StopSignalSet, SignalsOutsideTheChosenSetKeepTheirDefaultAction) {
  // In a fresh process each (the peer program), since this one has every handler installed.
  using E = kp::StopEvents;
  // A death by signal N is expected as 128 + N: the first row survives three signals, then SIGTERM
  // (15) gives 143.
  struct Row { const char* label; kp::StopEvents events; std::vector<int> raised; int exitCode; };
  const Row rows[] = {
      {"Ctrl+C, Ctrl+Break and close only", E::interrupt | E::quit | E::hangup,
       {SIGINT, SIGQUIT, SIGHUP, SIGTERM}, 128 + SIGTERM},
      {"every stop event", E::all, {SIGINT, SIGQUIT, SIGHUP, SIGTERM}, 0},
      {"Ctrl+C only", E::interrupt, {SIGINT, SIGHUP}, 128 + SIGHUP},
      {"none", E::none, {SIGINT}, 128 + SIGINT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The set travels as a decimal number, which the peer casts back to the enum.
    std::vector<std::string> arguments = {"stop-signals", std::to_string(static_cast<unsigned>(row.events))};
    for (const int signalNumber : row.raised) {
      arguments.push_back(std::to_string(signalNumber));
    }
    auto peer = kestova::platform::test::startPeer(arguments);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->waitForExit(kestova::platform::test::kGuardMs), row.exitCode);
  }
}
