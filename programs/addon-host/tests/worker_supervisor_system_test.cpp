// The worker supervisor with real workers: the pwsh stand-in, told to misbehave, with small
// timeouts. Tests wait on states (polling the supervisor as the monitor thread does) and judge
// times only by order and generous bounds.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "kestova/addon_host/worker_supervisor.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"

namespace kestova::addon_host {
// Failure messages show the state's word.
void PrintTo(WorkerState state, std::ostream* out) { *out << workerStateName(state); }
}  // namespace kestova::addon_host

namespace ah = kestova::addon_host;
namespace kp = kestova::platform;
using ah::WorkerState;
using kestova::testing::TempDir;

namespace {

// The default bound of pollUntil and eventually. It is reached only when a wait fails, so it can
// be generous without slowing a passing run.
constexpr std::int64_t kGuardMs = 20000;

std::string standInPath() { return std::string(KESTOVA_PWSH_STAND_IN_DIR) + "/pwsh"; }

ah::WorkerSpec standIn(const std::string& name, std::vector<std::string> misbehaviour,
                       const std::string& log = {}) {
  ah::WorkerSpec spec;
  spec.name = name;
  spec.executable = standInPath();
  spec.arguments = {"--heartbeat-ms", "50"};
  spec.arguments.insert(spec.arguments.end(), misbehaviour.begin(), misbehaviour.end());
  if (!log.empty()) {
    spec.arguments.insert(spec.arguments.end(), {"--log", log});
  }
  spec.readyTimeoutMs = 2000;
  spec.heartbeatTimeoutMs = 1000;
  spec.stopTimeoutMs = 1500;
  return spec;
}

std::int64_t nowMs() { return kp::nowNs() / 1'000'000; }

// Polls as the monitor thread does until `done` holds for the first worker's status; the last
// status seen comes back either way.
ah::WorkerStatus pollUntil(ah::WorkerSupervisor& supervisor,
                           const std::function<bool(const ah::WorkerStatus&)>& done,
                           std::int64_t timeoutMs = kGuardMs) {
  // The first poll is made before the deadline is looked at, so a state already reached is
  // returned at once. Only worker 0 is examined, though each poll serves all the workers. The 2 ms
  // pause is short enough to catch states that last only as long as a relaunch delay, such as
  // crashed for 100 ms.
  const std::int64_t deadline = nowMs() + timeoutMs;
  ah::WorkerStatus status = supervisor.pollAllWorkers().at(0);
  while (!done(status) && nowMs() < deadline) {
    kp::sleepForMs(2);
    status = supervisor.pollAllWorkers().at(0);
  }
  return status;
}

bool isRunning(const ah::WorkerStatus& s) { return s.observedState == WorkerState::running; }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of the first "<pid> <what> <value>" line of a stand-in's log.
std::optional<std::string> logValue(const std::string& path, const std::string& what) {
  std::istringstream lines(readFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string pid, word, value;
    if (words >> pid >> word && word == what) {
      // The rest of the line is taken whole, so a value with spaces survives: "12 cwd /tmp/a b"
      // gives "/tmp/a b".
      std::getline(words >> std::ws, value);
      return value;
    }
  }
  return std::nullopt;
}

// Unlike pollUntil, this does not poll the supervisor. A condition that depends on a worker's
// state has to call pollAllWorkers itself, or that state will not be brought up to date here.
bool eventually(const std::function<bool()>& done, std::int64_t timeoutMs = kGuardMs) {
  const std::int64_t deadline = nowMs() + timeoutMs;
  while (!done()) {
    if (nowMs() >= deadline) {
      return false;
    }
    kp::sleepForMs(5);
  }
  return true;
}

// Fails at one point for every worker while armed.
struct Fault {
  // Atomics let a test arm or disarm the fault while another thread runs the injector. The value
  // -1 is the disarmed state.
  std::atomic<int> point{-1};
  std::atomic<std::uint32_t> code{0};
  ah::WorkerFaultInjector injector() {
    // The lambda holds a pointer to this Fault, so the Fault must outlive the supervisor that was
    // given the injector. The tests declare it first, which makes it the later one to be
    // destroyed. A result of 0 means no fault at that point.
    return [this](ah::WorkerFaultPoint at, const std::string&) -> std::uint32_t {
      return static_cast<int>(at) == point.load() ? code.load() : 0;
    };
  }
  void arm(ah::WorkerFaultPoint at, std::uint32_t c) {
    // The code is stored before the point. A thread that sees the new point then also sees its
    // code, and not the 0 or the older code from before.
    code = c;
    point = static_cast<int>(at);
  }
  void disarm() { point = -1; }
};

}  // namespace

TEST(WorkerSupervisor, AWorkerRunsThroughItsHeartbeatsAndStopsCleanly) {
  auto spec = standIn("input", {});
  // With this timeout the loop below runs for 4 * 300 = 1200 ms, about 24 pulses. A supervisor
  // that missed them would report another state well within that time.
  spec.heartbeatTimeoutMs = 300;
  ah::WorkerSupervisor supervisor({spec});
  const auto started = supervisor.startAllWorkers();
  ASSERT_TRUE(started.ok);
  ASSERT_EQ(started.statuses.size(), 1u);
  EXPECT_EQ(started.statuses[0].generation, 1u);
  EXPECT_TRUE(started.statuses[0].pid.has_value());

  auto status = pollUntil(supervisor, isRunning);
  ASSERT_EQ(status.observedState, WorkerState::running);
  // Several heartbeat periods pass without a miss: pulses are seen.
  const std::int64_t until = nowMs() + 4 * spec.heartbeatTimeoutMs;
  while (nowMs() < until) {
    status = supervisor.pollAllWorkers().at(0);
    ASSERT_EQ(status.observedState, WorkerState::running);
    kp::sleepForMs(10);
  }

  const auto stopped = supervisor.stopAllWorkers();
  ASSERT_TRUE(stopped.ok);
  const auto& last = stopped.statuses.at(0);
  EXPECT_EQ(last.observedState, WorkerState::stopped);
  EXPECT_EQ(last.desiredState, "stopped");
  EXPECT_EQ(last.lastExitCode, 0);
  // pid is set only while a process is held; lastPid keeps the number afterwards. Tests that check
  // whether an ended process is gone therefore use lastPid, or a copy of pid taken earlier.
  EXPECT_FALSE(last.pid.has_value());
  EXPECT_EQ(last.lastPid, started.statuses[0].pid);
  EXPECT_FALSE(last.error.has_value());
  EXPECT_FALSE(last.restartPending);
}

TEST(WorkerSupervisor, FailuresAreRelaunchedAfter100Then200MsThenExhausted) {
  // Exits with 3 before ready: every launch fails as "startup_exit".
  ah::WorkerSupervisor supervisor({standIn("core", {"--exit-after-ms", "0", "--exit-code", "3"})});
  // The start itself succeeds, because the process is created. Its early exit is found only by the
  // polls that follow.
  ASSERT_TRUE(supervisor.startAllWorkers().ok);

  std::vector<std::uint64_t> delays;
  std::int64_t failureSeenFrom = -1;  // start of the poll that first showed the failure; -1: none
  std::uint64_t failedGeneration = 0;
  const std::int64_t deadline = nowMs() + kGuardMs;
  ah::WorkerStatus status;
  while (nowMs() < deadline) {
    // The clock is read on both sides of the poll so that the measured gap cannot come out shorter
    // than the real delay. If the failure shows in a poll that began at 1000 and the relaunch in
    // one that ended at 1104, the gap is 104, which passes for a delay of 100. Starting from the
    // end of the first poll could give less than 100 for a correct relaunch.
    const std::int64_t pollStart = nowMs();
    status = supervisor.pollAllWorkers().at(0);
    const std::int64_t pollEnd = nowMs();
    // Polls 1 ms apart see the same pending failure many times, and the generation check records
    // it once. failedGeneration starts at 0, below the first generation, so the first failure
    // counts too.
    if (status.restartPending && status.generation != failedGeneration) {
      EXPECT_EQ(status.observedState, WorkerState::startup_failed);
      ASSERT_TRUE(status.error);
      EXPECT_EQ(status.error->code, "startup_exit");
      EXPECT_EQ(status.error->nativeCode, 3u);
      EXPECT_EQ(status.error->attempt, status.generation);
      EXPECT_EQ(status.lastExitCode, 3);
      EXPECT_FALSE(status.pid.has_value());
      delays.push_back(status.restartBackoffMs);
      failedGeneration = status.generation;
      failureSeenFrom = pollStart;
    } else if (failureSeenFrom >= 0 && status.generation == failedGeneration + 1) {
      // The relaunch happened inside this poll or earlier, and not before its delay ran out.
      EXPECT_GE(pollEnd - failureSeenFrom, static_cast<std::int64_t>(delays.back()))
          << "relaunch " << delays.size();
      failureSeenFrom = -1;
    }
    if (status.restartExhausted) {
      break;
    }
    kp::sleepForMs(1);
  }
  // Generation 1 fails and waits 100 ms, generation 2 fails and waits 200 ms, and generation 3
  // fails with no relaunch left. The third failure is not pending, so it adds no delay to the
  // list.
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{100, 200}));
  EXPECT_TRUE(status.restartExhausted);
  EXPECT_FALSE(status.restartPending);
  EXPECT_EQ(status.restartBackoffMs, 0u);
  // restartCount counts relaunches only, while generation counts launches, the first included: two
  // relaunches make generation 3.
  EXPECT_EQ(status.restartCount, 2u);
  EXPECT_EQ(status.generation, 3u);
  EXPECT_EQ(status.lastFailureState, WorkerState::startup_failed);

  // An explicit start is accepted again and forgets the last failure.
  const auto again = supervisor.startAllWorkers();
  // An explicit start sets the relaunch count back to 0, but the generation goes on to 4. The
  // generation is part of the event names, so going on counting keeps the names of a new launch
  // apart from those of earlier ones.
  EXPECT_EQ(again.statuses.at(0).restartCount, 0u);
  EXPECT_EQ(again.statuses.at(0).generation, 4u);
  EXPECT_FALSE(again.statuses.at(0).lastFailure.has_value());
  supervisor.stopAllWorkers();
}

TEST(WorkerSupervisor, DeadlinesEndTheWorkerWithTheirCodes) {
  struct Row {
    const char* what;
    std::vector<std::string> misbehaviour;
    WorkerState state;
    const char* code;
  };
  const Row rows[] = {
      {"never ready", {"--never-ready"}, WorkerState::startup_failed, "ready_timeout"},
      {"stops pulsing", {"--stop-pulsing-after-ms", "100"}, WorkerState::hung, "heartbeat_timeout"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto spec = standIn("output", row.misbehaviour);
    spec.readyTimeoutMs = 500;
    spec.heartbeatTimeoutMs = 300;
    // With no relaunch allowed, the first failure is also the last one. The status then stays on
    // it, and restartExhausted is a condition that cannot be missed between two polls.
    spec.restartLimit = 0;
    ah::WorkerSupervisor supervisor({spec});
    ASSERT_TRUE(supervisor.startAllWorkers().ok);
    const auto status = pollUntil(supervisor, [](const auto& s) { return s.restartExhausted; });
    EXPECT_EQ(status.observedState, row.state);
    ASSERT_TRUE(status.error);
    EXPECT_EQ(status.error->code, row.code);
    // Two different numbers describe one timeout: nativeCode in the error has 258, while the ended
    // process reports 1460 as its exit code.
    EXPECT_EQ(status.error->nativeCode, 258u);
    EXPECT_EQ(status.lastExitCode, 1460);  // the job was terminated with the timeout code
    EXPECT_FALSE(status.pid.has_value());
    EXPECT_FALSE(kp::processIsAlive(static_cast<pid_t>(*status.lastPid)));
  }
}

TEST(WorkerSupervisor, AStopOverrunIsForcedAndNeverRelaunched) {
  auto spec = standIn("ndi", {"--ignore-stop"});
  spec.stopTimeoutMs = 300;
  ah::WorkerSupervisor supervisor({spec});
  ASSERT_TRUE(supervisor.startAllWorkers().ok);
  ASSERT_TRUE(isRunning(pollUntil(supervisor, isRunning)));

  const auto stopped = supervisor.stopAllWorkers();
  // The group result is not ok although the worker does end, because it had to be forced. Callers
  // learn from the status, not from ok, whether a process is still held.
  EXPECT_FALSE(stopped.ok);
  ASSERT_TRUE(stopped.failure);
  EXPECT_EQ(stopped.failure->code, "stop_timeout");
  EXPECT_EQ(stopped.failure->nativeCode, 258u);
  const auto& status = stopped.statuses.at(0);
  EXPECT_EQ(status.observedState, WorkerState::stop_timeout);
  EXPECT_TRUE(status.lastStopForced);
  // The exit code of a forced stop, different from the 1460 of a missed ready or heartbeat
  // deadline, so the two kinds of termination can be told apart afterwards.
  EXPECT_EQ(status.lastExitCode, 1067);
  EXPECT_FALSE(status.restartPending);

  // Later polls leave it there: nothing is relaunched for a worker asked to stop.
  const auto later = pollUntil(supervisor, [](const auto& s) { return s.generation > 1; }, 500);
  // The condition polled for above is one that must not come true, so the poll runs its full 500
  // ms. That is five times the first relaunch delay of 100 ms, long enough for an unwanted
  // relaunch to show.
  EXPECT_EQ(later.generation, 1u);
  EXPECT_EQ(later.observedState, WorkerState::stop_timeout);
}

TEST(WorkerSupervisor, AKilledWorkerIsACrashAndIsRelaunched) {
  ah::WorkerSupervisor supervisor({standIn("input", {})});
  ASSERT_TRUE(supervisor.startAllWorkers().ok);
  const auto running = pollUntil(supervisor, isRunning);
  ASSERT_TRUE(isRunning(running));
  ASSERT_TRUE(kp::signalProcess(static_cast<pid_t>(*running.pid), kp::Process::Signal::kill));

  // The crashed state can be seen only until the relaunch, here 100 ms later. Polling must
  // therefore start right after the kill, and anything slow put between the two could miss it.
  const auto crashed =
      pollUntil(supervisor, [](const auto& s) { return s.observedState == WorkerState::crashed; });
  ASSERT_EQ(crashed.observedState, WorkerState::crashed);
  ASSERT_TRUE(crashed.error);
  EXPECT_EQ(crashed.error->code, "process_crashed");
  EXPECT_EQ(crashed.error->message, "component process exited unexpectedly");
  // A death by signal is reported as 128 plus the signal's number: for the kill signal 128 + 9 =
  // 137.
  EXPECT_EQ(crashed.error->nativeCode, 137u);
  EXPECT_EQ(crashed.lastExitCode, 137);
  EXPECT_TRUE(crashed.restartPending);
  EXPECT_EQ(crashed.restartBackoffMs, 100u);

  const auto relaunched =
      pollUntil(supervisor, [](const auto& s) { return s.generation == 2 && isRunning(s); });
  EXPECT_TRUE(isRunning(relaunched));
  // The relaunched worker runs again, yet the status still tells of the crash through restartCount
  // and lastFailureState. Only an explicit start clears them.
  EXPECT_EQ(relaunched.restartCount, 1u);
  EXPECT_NE(relaunched.pid, running.pid);
  EXPECT_EQ(relaunched.lastFailureState, WorkerState::crashed);
}

TEST(WorkerSupervisor, EveryStopEventIsSetBeforeTheFirstWait) {
  // Four workers that ignore their stop: the stops overlap, so the whole takes about one stop
  // timeout; one after the other they would take four. Both ways of stopping: the group
  // operation and the supervisor's end.
  constexpr std::int64_t kStopMs = 1500;
  for (const bool byDestructor : {false, true}) {
    SCOPED_TRACE(byDestructor ? "destructor" : "stopAllWorkers");
    std::vector<ah::WorkerSpec> specs;
    for (const char* name : {"input", "core", "ndi", "operatorMonitor"}) {
      auto spec = standIn(name, {"--ignore-stop"});
      spec.stopTimeoutMs = kStopMs;
      specs.push_back(spec);
    }
    std::vector<std::uint32_t> pids;
    std::int64_t elapsed = 0;
    auto supervisor = std::make_unique<ah::WorkerSupervisor>(specs);
    ASSERT_TRUE(supervisor->startAllWorkers().ok);
    // The workers are polled as a group until all of them run. pollUntil would not do here, since
    // it looks at the first worker only.
    ASSERT_TRUE(eventually([&] {
      const auto statuses = supervisor->pollAllWorkers();
      return std::all_of(statuses.begin(), statuses.end(), isRunning);
    }));
    for (const auto& status : supervisor->pollAllWorkers()) {
      // The pids are copied now because the destructor case leaves no supervisor to ask
      // afterwards.
      pids.push_back(*status.pid);
    }
    const std::int64_t begin = nowMs();
    if (byDestructor) {
      // Destroying the supervisor has to stop the workers and wait for them, so the time and the
      // dead processes are judged just as after stopAllWorkers.
      supervisor.reset();
    } else {
      const auto stopped = supervisor->stopAllWorkers();
      for (const auto& status : stopped.statuses) {
        EXPECT_EQ(status.observedState, WorkerState::stop_timeout);
      }
    }
    elapsed = nowMs() - begin;
    // Overlapping stops take about 1500 ms and stops in sequence 4 * 1500 = 6000 ms. The bound of
    // 4500 ms lies between, with room for a slow machine on one side and a clear failure on the
    // other.
    EXPECT_LT(elapsed, 3 * kStopMs);
    for (const auto pid : pids) {
      EXPECT_FALSE(kp::processIsAlive(static_cast<pid_t>(pid)));
    }
  }
}

TEST(WorkerSupervisor, AMissingExecutableOrFolderIsAProcessCreateFailure) {
  struct Row {
    const char* what;
    std::string executable;
    std::optional<std::string> workingDirectory;
  };
  const Row rows[] = {
      {"executable", "/nonexistent-kestova-folder/pwsh", std::nullopt},
      {"working directory", standInPath(), "/nonexistent-kestova-folder"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto spec = standIn("input", {});
    spec.executable = row.executable;
    spec.workingDirectory = row.workingDirectory;
    ah::WorkerSupervisor supervisor({spec});
    // Unlike an early exit, which only a later poll finds, a launch that cannot create its process
    // is reported by the start itself, with ok false and the failure filled in.
    const auto started = supervisor.startAllWorkers();
    EXPECT_FALSE(started.ok);
    ASSERT_TRUE(started.failure);
    EXPECT_EQ(started.failure->code, "process_create_failed");
    // Both rows expect the same code and message, so a missing folder cannot be told from a
    // missing executable by the error alone.
    EXPECT_EQ(started.failure->nativeCode, 2u);
    EXPECT_EQ(started.failure->message, "CreateProcessW(worker) failed: " + kp::systemMessage(2));
    EXPECT_EQ(started.failure->component, "input");
    EXPECT_EQ(started.failure->attempt, 1u);
    const auto& status = started.statuses.at(0);
    EXPECT_EQ(status.observedState, WorkerState::startup_failed);
    EXPECT_FALSE(status.pid.has_value());
    EXPECT_TRUE(status.restartPending);  // a launch failure uses up relaunches like any other
  }
}

TEST(WorkerSupervisor, AWorkerGetsItsArgumentsEventNamesAndFolder) {
  TempDir dir;
  const std::string log = dir / "worker.log";
  auto spec = standIn("input", {}, log);
  spec.workingDirectory = dir.path().string();
  ah::WorkerSupervisor supervisor({spec});
  ASSERT_TRUE(supervisor.startAllWorkers().ok);
  ASSERT_TRUE(isRunning(pollUntil(supervisor, isRunning)));
  // The worker is stopped before its log is read, so the file is no longer being written while the
  // arguments are collected.
  supervisor.stopAllWorkers();

  std::vector<std::string> argv;
  // The log has one line per argument, "argv[0]", "argv[1]" and so on. The first index without a
  // line ends the list, so the count need not be known.
  for (int i = 0;; ++i) {
    const auto value = logValue(log, "argv[" + std::to_string(i) + "]");
    if (!value) {
      break;
    }
    argv.push_back(*value);
  }
  // The names end in this process's pid and the launch's generation: a host with pid 4321 gives
  // "-4321-1" for the first launch.
  const std::string suffix = "-" + std::to_string(kp::currentProcessId()) + "-1";
  const std::vector<std::string> tail{"--stop-event", "Local\\talovin2-addon-input-stop" + suffix,
                                      "--ready-event", "Local\\talovin2-addon-input-ready" + suffix,
                                      "--heartbeat-event",
                                      "Local\\talovin2-addon-input-heartbeat" + suffix};
  // The six expected entries plus the executable make at least seven. Without this check, stepping
  // back six places from the end below could leave the vector.
  ASSERT_GE(argv.size(), tail.size() + 1);
  EXPECT_EQ(argv[0], standInPath());
  EXPECT_EQ(std::vector<std::string>(argv.end() - static_cast<std::ptrdiff_t>(tail.size()), argv.end()), tail);
  EXPECT_EQ(logValue(log, "cwd"), dir.path().string());
}

TEST(WorkerSupervisor, ARelaunchFromAJoinedMonitorThreadKeepsRunning) {
  // Relaunches come from the monitor thread; the worker it starts must outlive that thread.
  ah::WorkerSupervisor supervisor({standIn("core", {})});
  ASSERT_TRUE(supervisor.startAllWorkers().ok);
  const auto first = pollUntil(supervisor, isRunning);
  ASSERT_TRUE(isRunning(first));
  ASSERT_TRUE(kp::signalProcess(static_cast<pid_t>(*first.pid), kp::Process::Signal::kill));
  ah::WorkerStatus relaunched;
  // Only this thread polls after the kill, so the relaunch is bound to happen on it. A poll on the
  // main thread before the join could do the relaunch there and make the test prove nothing.
  std::thread monitor([&] {
    relaunched =
        pollUntil(supervisor, [](const auto& s) { return s.generation == 2 && isRunning(s); });
  });
  monitor.join();
  ASSERT_TRUE(isRunning(relaunched));
  // A parent-death signal tied to the joined thread would end it now; it must keep running
  // (and pulsing) through several heartbeat periods.
  const auto later = pollUntil(
      supervisor, [](const auto& s) { return s.observedState != WorkerState::running; }, 1500);
  // The poll above waits for any state other than running, so a good run uses all of its 1500 ms.
  // That is longer than the heartbeat timeout of 1000 ms, so a worker that had stopped pulsing
  // would be found out as well.
  EXPECT_EQ(later.observedState, WorkerState::running);
  EXPECT_EQ(later.generation, 2u);
  EXPECT_TRUE(kp::processIsAlive(static_cast<pid_t>(*relaunched.pid)));
}

TEST(WorkerSupervisor, AWorkersJobEndsWhatItLeftRunningWhenItsExitIsSeen) {
  TempDir dir;
  const std::string log = dir / "worker.log";
  auto spec = standIn("input", {"--spawn-grandchild", "--exit-after-ms", "300"}, log);
  // A relaunch would spawn a further grandchild and move the status on from crashed; with none
  // allowed, there is one grandchild to follow and the state stays.
  spec.restartLimit = 0;
  ah::WorkerSupervisor supervisor({spec});
  ASSERT_TRUE(supervisor.startAllWorkers().ok);
  std::optional<std::string> grandchild;
  // The lambda stores what it finds, so the value is at hand once the wait succeeds. The
  // supervisor is not polled during this wait, so the worker's exit is first noticed by the
  // pollUntil below.
  ASSERT_TRUE(eventually([&] { return (grandchild = logValue(log, "grandchild")).has_value(); }));
  const pid_t grandchildPid = std::stoi(*grandchild);
  const auto crashed =
      pollUntil(supervisor, [](const auto& s) { return s.observedState == WorkerState::crashed; });
  EXPECT_EQ(crashed.observedState, WorkerState::crashed);
  // A process does not end just because its parent did, so the grandchild's end shows the job at
  // work. It is waited for, since the process may take a moment to vanish after the state has
  // changed.
  EXPECT_TRUE(eventually([&] { return !kp::processIsAlive(grandchildPid); }));
}

TEST(WorkerSupervisor, LaunchFailuresCarryTheirCodeAndLeaveNoProcess) {
  using P = ah::WorkerFaultPoint;
  struct Row {
    P point;
    const char* code;
    const char* operation;
  };
  // The rows cover the points of a launch from the first event to the resume. The later ones fail
  // when a process already exists, so those launches have something to clean up.
  const Row rows[] = {
      {P::eventCreate, "worker_event_create_failed", "CreateEventW(worker lifecycle) failed"},
      {P::jobCreate, "job_create_failed", "CreateJobObjectW failed"},
      {P::jobConfigure, "job_configure_failed", "SetInformationJobObject failed"},
      {P::processCreate, "process_create_failed", "CreateProcessW(worker) failed"},
      {P::jobAssign, "job_assign_failed", "AssignProcessToJobObject failed"},
      {P::processResume, "process_resume_failed", "ResumeThread(worker) failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    Fault fault;
    fault.arm(row.point, kp::kErrorAccessDenied);
    auto spec = standIn("core", {});
    spec.restartLimit = 0;
    ah::WorkerSupervisor supervisor({spec}, fault.injector());
    const auto started = supervisor.startAllWorkers();
    EXPECT_FALSE(started.ok);
    ASSERT_TRUE(started.failure);
    EXPECT_EQ(started.failure->code, row.code);
    // This is the armed kErrorAccessDenied coming back unchanged. The message below is built from
    // the same number, so code and text must agree.
    EXPECT_EQ(started.failure->nativeCode, 5u);
    EXPECT_EQ(started.failure->message, std::string(row.operation) + ": " + kp::systemMessage(5));
    const auto& status = started.statuses.at(0);
    EXPECT_EQ(status.observedState, WorkerState::startup_failed);
    EXPECT_TRUE(status.restartExhausted);
    EXPECT_FALSE(status.pid.has_value());
    if (status.lastPid) {  // started, then ended by the clean-up
      EXPECT_FALSE(kp::processIsAlive(static_cast<pid_t>(*status.lastPid)));
    }
  }
}

TEST(WorkerSupervisor, FailedWaitsEnterTheirStates) {
  using P = ah::WorkerFaultPoint;
  struct Row {
    P point;
    bool afterReady;  // armed once the worker runs
    WorkerState state;
    const char* code;
  };
  const Row rows[] = {
      {P::readyWait, false, WorkerState::startup_failed, "ready_wait_failed"},
      {P::processWait, true, WorkerState::crashed, "process_wait_failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    Fault fault;
    // Becoming ready 100 ms late keeps the worker in its starting phase while the first polls run,
    // so the wait for the ready event is really made and can fail.
    auto spec = standIn("core", {"--ready-after-ms", "100"});
    // One relaunch is allowed so that the failure leaves restartPending set, which the test
    // checks: a failed wait is treated like other failures and does not end the relaunches.
    spec.restartLimit = 1;
    ah::WorkerSupervisor supervisor({spec}, fault.injector());
    if (!row.afterReady) {
      fault.arm(row.point, kp::kErrorInvalidHandle);
    }
    ASSERT_TRUE(supervisor.startAllWorkers().ok);
    if (row.afterReady) {
      // The fault is armed only after the worker runs; armed earlier, it could strike during the
      // start and lead to a different state than this row expects.
      ASSERT_TRUE(isRunning(pollUntil(supervisor, isRunning)));
      fault.arm(row.point, kp::kErrorInvalidHandle);
    }
    // lastPid is used because the fault is already armed: this very poll may meet it and end the
    // worker, which would leave pid empty.
    const std::uint32_t pid = *supervisor.pollAllWorkers().at(0).lastPid;
    const auto failed = pollUntil(supervisor, [](const auto& s) { return s.error.has_value(); });
    fault.disarm();
    EXPECT_EQ(failed.observedState, row.state);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code, row.code);
    EXPECT_EQ(failed.error->nativeCode, 6u);
    EXPECT_TRUE(failed.restartPending);
    EXPECT_TRUE(eventually([&] { return !kp::processIsAlive(static_cast<pid_t>(pid)); }));
  }

  // A failed wait for the stop is a forced stop state, never relaunched.
  Fault fault;
  ah::WorkerSupervisor supervisor({standIn("core", {})}, fault.injector());
  ASSERT_TRUE(supervisor.startAllWorkers().ok);
  ASSERT_TRUE(isRunning(pollUntil(supervisor, isRunning)));
  fault.arm(P::stopWait, kp::kErrorInvalidHandle);
  const auto stopped = supervisor.stopAllWorkers();
  fault.disarm();
  EXPECT_FALSE(stopped.ok);
  ASSERT_TRUE(stopped.failure);
  EXPECT_EQ(stopped.failure->code, "process_stop_failed");
  // The state is the same as for a stop that ran out of time. Only the failure's code,
  // process_stop_failed against stop_timeout, tells the two apart.
  EXPECT_EQ(stopped.statuses.at(0).observedState, WorkerState::stop_timeout);
  EXPECT_FALSE(stopped.statuses.at(0).restartPending);
}

TEST(WorkerSupervisor, AfterAFailedTerminationALaterExitBringsNoRelaunch) {
  // The termination after a missed ready deadline fails: the worker still runs and no relaunch
  // may follow, not even when it ends on its own later.
  Fault fault;
  auto spec = standIn("input", {"--never-ready"});
  spec.readyTimeoutMs = 300;
  ah::WorkerSupervisor supervisor({spec}, fault.injector());
  // Only the termination is made to fail. The ready deadline still passes normally after 300 ms,
  // and the supervisor meets the fault when it tries to end the worker.
  fault.arm(ah::WorkerFaultPoint::terminate, kp::kErrorAccessDenied);
  ASSERT_TRUE(supervisor.startAllWorkers().ok);
  const auto failed = pollUntil(supervisor, [](const auto& s) { return s.error.has_value(); });
  fault.disarm();
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, "startup_terminate_failed");
  EXPECT_EQ(failed.error->nativeCode, 5u);
  EXPECT_EQ(failed.observedState, WorkerState::startup_failed);
  // Relaunches would still be allowed by the spec, but a relaunch now would put a second worker
  // beside the one that could not be ended.
  EXPECT_TRUE(failed.restartExhausted);
  ASSERT_TRUE(failed.pid.has_value());  // still held: it still runs

  ASSERT_TRUE(kp::signalProcess(static_cast<pid_t>(*failed.pid), kp::Process::Signal::kill));
  // The status already shows an error, so the wait is for the pid to go: that is the sign that the
  // supervisor has noticed the exit and let go of the process.
  const auto ended = pollUntil(supervisor, [](const auto& s) { return !s.pid.has_value(); });
  EXPECT_FALSE(ended.pid.has_value());
  EXPECT_EQ(ended.lastExitCode, 137);
  EXPECT_FALSE(ended.restartPending);
  EXPECT_TRUE(ended.restartExhausted);
  EXPECT_EQ(ended.generation, 1u);
}

// Every launch makes three events and a job; a host that relaunches its workers all day must give
// each of them back. After 200 launches the process holds the descriptors it held before, and no
// event object of any launch is left behind.
TEST(WorkerSupervisor, TwoHundredLaunchesLeaveNoDescriptorOrEventBehind) {
  constexpr std::uint64_t kLaunches = 200;
  ah::WorkerSupervisor supervisor({standIn("input", {})});
  // One launch first, so that whatever a first launch sets up once for good (the forking thread,
  // the job keeper's pieces) is counted in the baseline.
  ASSERT_TRUE(supervisor.startAllWorkers().ok);
  ASSERT_EQ(pollUntil(supervisor, isRunning).observedState, WorkerState::running);
  ASSERT_TRUE(supervisor.stopAllWorkers().ok);
  // The count is taken with no worker running, the same condition as at the end, so the two can be
  // compared exactly. Taken while one ran, it would include that worker's events and job.
  const auto before = kp::processOpenDescriptorCount(kp::currentProcessId());
  ASSERT_TRUE(before.has_value());

  for (std::uint64_t i = 0; i < kLaunches; ++i) {
    // Each start here is explicit, so the relaunch limit plays no part. The first launch was
    // generation 1, and these are generations 2 to 201.
    const auto started = supervisor.startAllWorkers();
    ASSERT_TRUE(started.ok) << "launch " << i;
    ASSERT_EQ(pollUntil(supervisor, isRunning).observedState, WorkerState::running) << "launch " << i;
    const auto stopped = supervisor.stopAllWorkers();
    ASSERT_TRUE(stopped.ok) << "launch " << i;
    ASSERT_EQ(stopped.statuses.at(0).observedState, WorkerState::stopped) << "launch " << i;
  }

  EXPECT_EQ(kp::processOpenDescriptorCount(kp::currentProcessId()), before);
  const auto hostPid = static_cast<std::uint64_t>(kp::currentProcessId());
  std::size_t left = 0;
  // The bound takes in the baseline launch: 200 + 1 generations with three names each make 603
  // names to try. An open that succeeds means that the event object still exists.
  for (std::uint64_t generation = 1; generation <= kLaunches + 1; ++generation) {
    for (const char* kind : {"stop", "ready", "heartbeat"}) {
      std::uint32_t error = 0;
      if (kp::NamedEvent::open(ah::workerEventName("input", kind, hostPid, generation), &error)) {
        ++left;
      }
    }
  }
  EXPECT_EQ(left, 0u) << "event objects of finished launches are still there";
}
