// preferTimelyThread on machines that refuse real-time scheduling: the attempt falls back
// silently and the program goes on. The cases run in a child process that first gives up the
// rights this test may have (root in a container), so each one sees what an ordinary user sees.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <thread>

#include "kestova/platform/clock.hpp"

namespace kp = kestova::platform;

namespace {

// Runs `body` in a child process with RLIMIT_RTPRIO at `rtprioLimit` and, when this process is
// root, as an unprivileged user; the child's exit code (body's result), kCannotSetLimit when this
// machine does not let the limit be raised that far, or -1.
constexpr int kCannotSetLimit = 77;

template <typename Body>
int inUnprivilegedChild(rlim_t rtprioLimit, Body body) {
  const pid_t child = fork();
  if (child == 0) {
    const rlimit limit{rtprioLimit, rtprioLimit};
    if (setrlimit(RLIMIT_RTPRIO, &limit) != 0) {
      _exit(kCannotSetLimit);
    }
    if (geteuid() == 0 &&
        (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
      _exit(91);
    }
    _exit(body());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace

TEST(TimelyThread, RefusedRealTimeFallsBackSilentlyAndKeepsTheThreadAsItWas) {
  // Exit codes: 0 fine; 1 claimed real time it was refused; 2 the scheduling changed anyway;
  // 3 the timer slack was not set; 4 a priority above the limit was granted; 5 granted without
  // the reset on fork.
  struct Case {
    const char* name;
    rlim_t rtprioLimit;
    int asked;
  };
  const Case cases[] = {
      {"no real-time allowance", 0, 2},
      {"an allowance below the priority asked for", 1, 2},
      {"an allowance at the priority asked for", 1, 1},
  };
  for (const Case& c : cases) {
    const int code = inUnprivilegedChild(c.rtprioLimit, [&] {
      int result = 0;
      // On a thread of its own, as the runtime's threads do it.
      std::thread([&] {
        const kp::TimelyThread timely = kp::preferTimelyThread(c.asked);
        const kp::ThreadScheduling now = kp::currentThreadScheduling();
        if (timely.realTime != now.realTime) {
          result = now.realTime ? 2 : 1;
        } else if (!timely.preciseTimers || now.timerSlackNs != 1) {
          result = 3;
        } else if (now.realTime && now.priority > static_cast<int>(c.rtprioLimit)) {
          result = 4;
        } else if (now.realTime && !now.resetOnFork) {
          result = 5;
        } else if (c.rtprioLimit == 0 && now.realTime) {
          result = 1;
        }
      }).join();
      return result;
    });
    if (code == kCannotSetLimit) {
      std::printf("%s: skipped, RLIMIT_RTPRIO cannot be raised to %llu here\n", c.name,
                  static_cast<unsigned long long>(c.rtprioLimit));
      continue;
    }
    EXPECT_EQ(code, 0) << c.name;
  }
}

TEST(TimelyThread, AskingForNoRealTimeOnlySetsTheTimerSlack) {
  std::int64_t slack = 0;
  bool realTime = true;
  std::thread([&] {
    const kp::TimelyThread timely = kp::preferTimelyThread(0);
    realTime = timely.realTime || kp::currentThreadScheduling().realTime;
    slack = kp::currentThreadScheduling().timerSlackNs;
  }).join();
  EXPECT_FALSE(realTime);
  EXPECT_EQ(slack, 1);
}
