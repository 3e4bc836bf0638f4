// The worker supervisor without worker processes: names, quoting, and the bookkeeping of workers
// whose launch fails before any process exists (no executable configured).

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestova/addon_host/worker_supervisor.hpp"
#include "kestova/platform/clock.hpp"

namespace ah = kestova::addon_host;
namespace kp = kestova::platform;
using ah::WorkerState;

namespace {

// Leaves all but the name and restart limit at their defaults, so no executable is set and a
// launch fails with worker_not_configured. Tests that need particular back-off times set them on
// the returned spec.
ah::WorkerSpec unconfigured(const std::string& name, std::uint32_t limit) {
  ah::WorkerSpec spec;
  spec.name = name;
  spec.restartLimit = limit;
  return spec;
}

}  // namespace

TEST(WorkerSupervisorNames, QuotingKeepsEveryArgumentWhole) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"plain", "plain"},
      {"a b", R"("a b")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {"", R"("")"},
      {"tab\there", "\"tab\there\""},
      {R"(x\\"y)", R"("x\\\\\"y")"},
      {R"(a\\b c)", R"("a\\b c")"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ah::quoteArgument(row.in), row.out) << row.in;
  }
}

TEST(WorkerSupervisorNames, EventNamesAndArguments) {
  EXPECT_EQ(ah::workerEventName("input", "ready", 512, 3), R"(Local\talovin2-addon-input-ready-512-3)");
  ah::WorkerSpec spec;
  spec.arguments = {"-File", "a b.ps1", ""};
  // The event options follow the spec's own arguments. The empty argument keeps its place, and "a
  // b.ps1" is still unquoted at this stage.
  EXPECT_EQ(ah::buildWorkerArguments(spec, "S", "R", "H"),
            (std::vector<std::string>{"-File", "a b.ps1", "", "--stop-event", "S",
                                      "--ready-event", "R", "--heartbeat-event", "H"}));
}

TEST(WorkerSupervisorNames, StateWords) {
  // Indexed by the numeric value of WorkerState, so reordering the enum breaks this table.
  const char* words[] = {"stopped", "starting",       "running", "stopping",
                         "startup_failed", "crashed", "hung",    "stop_timeout"};
  for (std::uint32_t value = 0; value < 8; ++value) {
    EXPECT_EQ(ah::workerStateName(static_cast<WorkerState>(value)), words[value]);
  }
  // 8 is the first value past the last word; values out of range read as a crash.
  EXPECT_EQ(ah::workerStateName(static_cast<WorkerState>(8)), "crashed");
  EXPECT_EQ(ah::workerStateName(static_cast<WorkerState>(0xFFFFFFFF)), "crashed");
}

TEST(WorkerSupervisor, ConstructionLaunchesNothingAndNamesTheNamelessWorker) {
  ah::WorkerSpec spec;
  // The name is left at its default here, and the supervisor is expected to report it as "worker".
  spec.readyTimeoutMs = -5;
  spec.restartLimit = 7;
  ah::WorkerSupervisor supervisor({spec});
  EXPECT_TRUE(supervisor.hasComponent("worker"));
  EXPECT_FALSE(supervisor.hasComponent("Worker"));
  const auto status = supervisor.pollAllWorkers().at(0);
  EXPECT_EQ(status.component, "worker");
  EXPECT_EQ(status.desiredState, "stopped");
  EXPECT_EQ(status.observedState, WorkerState::stopped);
  EXPECT_EQ(status.generation, 0u);
  EXPECT_EQ(status.readyTimeoutMs, 0u);  // a negative timeout shows as 0
  EXPECT_EQ(status.restartLimit, 7u);
  EXPECT_EQ(status.changeCount, 0u);
}

TEST(WorkerSupervisor, TheBackOffDoublesUpToItsMaximumWithinTheLimit) {
  // Every launch fails at once (no executable), so each relaunch is only its delay away.
  auto spec = unconfigured("core", 10);
  spec.restartBackoffMs = 10;
  spec.restartBackoffMaxMs = 100;
  ah::WorkerSupervisor supervisor({spec});
  const auto started = supervisor.startAllWorkers();
  EXPECT_FALSE(started.ok);
  ASSERT_TRUE(started.failure);
  EXPECT_EQ(started.failure->code, "worker_not_configured");
  EXPECT_EQ(started.failure->message, "no worker executable was configured");
  EXPECT_EQ(started.failure->nativeCode, 0u);

  // The first launch has already failed inside the start call, so its status holds the first
  // delay, 10 ms.
  std::vector<std::uint64_t> delays{started.statuses.at(0).restartBackoffMs};
  std::uint64_t generation = started.statuses.at(0).generation;
  ah::WorkerStatus status = started.statuses.at(0);
  // Bounds the loop so that a relaunch that never comes fails the checks below instead of hanging.
  // The expected delays add up to only 750 ms.
  const std::int64_t deadline = kp::nowNs() + 20'000'000'000;
  while (!status.restartExhausted && kp::nowNs() < deadline) {
    // Well below the shortest delay of 10 ms, so that polling can see each generation while its
    // relaunch is pending.
    kp::sleepForMs(2);
    status = supervisor.pollAllWorkers().at(0);
    // Many polls see the same pending delay; a changed generation records it once. The last
    // failure has no relaunch pending and adds no entry.
    if (status.generation != generation && status.restartPending) {
      delays.push_back(status.restartBackoffMs);
      generation = status.generation;
    }
  }
  // 80 would double to 160 but is capped at 100. Ten entries match the limit of ten relaunches.
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{10, 20, 40, 80, 100, 100, 100, 100, 100, 100}));
  EXPECT_TRUE(status.restartExhausted);
  EXPECT_EQ(status.restartCount, 10u);
  // The explicit start is generation 1, and the ten relaunches bring it to 11.
  EXPECT_EQ(status.generation, 11u);
}

TEST(WorkerSupervisor, StartsAreRefusedWhileARelaunchIsAwaited) {
  auto spec = unconfigured("input", 2);
  spec.restartBackoffMs = 60000;  // the relaunch stays pending through the test
  spec.restartBackoffMaxMs = 60000;
  ah::WorkerSupervisor supervisor({spec, unconfigured("worker", 0)});
  supervisor.startComponents({"input"});
  const auto before = supervisor.pollAllWorkers().at(0);
  ASSERT_TRUE(before.restartPending);

  // A direct start is refused and changes nothing.
  const auto refused = supervisor.startAllWorkers();
  EXPECT_FALSE(refused.ok);
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.failure->code, "already_running");
  EXPECT_EQ(refused.failure->component, "input");
  // An unchanged change count shows that the refusal left no trace on the waiting worker.
  EXPECT_EQ(refused.statuses.at(0).changeCount, before.changeCount);
  EXPECT_EQ(refused.statuses.at(0).generation, before.generation);

  // By name, a worker wanted running is only reported; an unknown name is the request's fault.
  const auto named = supervisor.startComponents({"nosuch", "input"});
  EXPECT_FALSE(named.ok);
  ASSERT_TRUE(named.failure);
  EXPECT_EQ(named.failure->component, "protocol");
  EXPECT_EQ(named.failure->code, "component_not_configured");
  EXPECT_EQ(named.failure->attempt, 0u);
  // Only the known name yields a status, even though the unknown one comes first in the request.
  ASSERT_EQ(named.statuses.size(), 1u);
  EXPECT_EQ(named.statuses[0].component, "input");
  EXPECT_EQ(named.statuses[0].generation, before.generation);

  // A stop cancels the relaunch; the worker then starts again.
  const auto stopped = supervisor.stopComponents({"input", "nosuch"});
  // The unknown name fails the request as a whole, yet "input" is still stopped.
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.failure->code, "component_not_configured");
  ASSERT_EQ(stopped.statuses.size(), 1u);
  EXPECT_EQ(stopped.statuses[0].observedState, WorkerState::stopped);
  EXPECT_FALSE(stopped.statuses[0].restartPending);
  EXPECT_FALSE(stopped.statuses[0].error.has_value());
  EXPECT_TRUE(stopped.statuses[0].lastFailure.has_value());  // kept until an explicit start
  const auto again = supervisor.startComponents({"input"});
  // Generations carry on across a stop, while the explicit start sets the relaunch count back to
  // 0.
  EXPECT_EQ(again.statuses.at(0).generation, before.generation + 1);
  EXPECT_EQ(again.statuses.at(0).restartCount, 0u);
}

TEST(WorkerSupervisor, WaitingForATransitionEndsWhenRelaunchesAreUsedUp) {
  auto spec = unconfigured("core", 2);
  spec.restartBackoffMs = 10;
  spec.restartBackoffMaxMs = 20;
  ah::WorkerSupervisor supervisor({spec});
  supervisor.startAllWorkers();
  // Relaunches are due after 10 and 20 ms, so the wait has to outlast both before it reports the
  // failure.
  const auto waited = supervisor.waitForTransition();
  EXPECT_FALSE(waited.ok);
  ASSERT_TRUE(waited.failure);
  EXPECT_EQ(waited.failure->code, "worker_not_configured");
  EXPECT_TRUE(waited.statuses.at(0).restartExhausted);

  // "core" is listed first and has itself failed, but the unknown name supplies the reported
  // failure.
  const auto named = supervisor.waitForComponentTransition({"core", "nosuch"});
  EXPECT_FALSE(named.ok);
  ASSERT_TRUE(named.failure);
  EXPECT_EQ(named.failure->code, "component_not_configured");  // the first failure met
  EXPECT_EQ(named.statuses.size(), 1u);
}
