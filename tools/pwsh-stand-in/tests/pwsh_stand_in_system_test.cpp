// The stand-in as the add-on host runs it: a child in a job of its own, handed three named
// events. Judged by the events' states, its exit and its log, with generous bounds.
#include <gtest/gtest.h>

#include <atomic>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/x11_window.hpp"

namespace kestova {
namespace {

using platform::EventReset;
using platform::NamedEvent;
using testing::eventually;
using testing::TempDir;

const std::string kPwsh = std::string(KESTOVA_PWSH_STAND_IN_DIR) + "/pwsh";

// One worker launch as the host makes it: the three events, a job, /dev/null streams.
class Worker {
 public:
  Worker(const TempDir& dir, std::vector<std::string> options, bool launcherPrefix = true,
         std::vector<std::pair<std::string, std::string>> environment = {}) {
    static std::atomic<int> serial{0};
    const std::string suffix =
        std::to_string(platform::currentProcessId()) + "-" + std::to_string(++serial);
    const std::string stopName = stopName_ = "Local\\pwsh-test-stop-" + suffix;
    const std::string readyName = readyName_ = "Local\\pwsh-test-ready-" + suffix;
    const std::string heartbeatName = "Local\\pwsh-test-heartbeat-" + suffix;
    std::uint32_t error = 0;
    stop_ = NamedEvent::create(stopName, EventReset::manual, false, &error);
    ready_ = NamedEvent::create(readyName, EventReset::manual, false, &error);
    heartbeat_ = NamedEvent::create(heartbeatName, EventReset::automatic, false, &error);
    logPath_ = dir / ("worker-" + suffix + ".log");
    platform::ProcessOptions o;
    o.executable = kPwsh;
    if (launcherPrefix) {
      o.arguments = {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                     "-File", dir / "worker.ps1", "--role", "input"};
    }
    o.arguments.insert(o.arguments.end(), options.begin(), options.end());
    o.arguments.insert(o.arguments.end(), {"--stop-event", stopName, "--ready-event", readyName,
                                           "--heartbeat-event", heartbeatName});
    o.arguments.push_back("--log");
    o.arguments.push_back(logPath_);
    o.workingDirectory = dir.path().string();
    o.standardInput = o.standardOutput = o.standardError = platform::ChildStdio::null();
    o.environment = std::move(environment);
    platform::StartError startError;
    startNs_ = platform::nowNs();
    process_ = platform::Process::start(o, &job_, &startError);
  }

  bool started() const { return stop_ && ready_ && heartbeat_ && process_.has_value(); }
  NamedEvent& stop() { return *stop_; }
  NamedEvent& ready() { return *ready_; }
  NamedEvent& heartbeat() { return *heartbeat_; }
  platform::Process& process() { return *process_; }
  platform::Job& job() { return job_; }
  std::int64_t startNs() const { return startNs_; }

  const std::string& stopName() const { return stopName_; }
  const std::string& readyName() const { return readyName_; }
  std::vector<std::string> log() const { return testing::splitLines(testing::readText(logPath_)); }
  // The value of the first record `what` in the log ("" when it has none), or nullopt.
  std::optional<std::string> record(const std::string& what) const {
    for (const std::string& line : log()) {
      const auto space = line.find(' ');
      const std::string rest = line.substr(space + 1);
      if (rest == what) {
        return std::string();
      }
      if (rest.rfind(what + " ", 0) == 0) {
        return rest.substr(what.size() + 1);
      }
    }
    return std::nullopt;
  }
  bool waitForRecord(const std::string& what) const {
    return eventually([&] { return record(what).has_value(); }, 10000);
  }

 private:
  std::optional<NamedEvent> stop_, ready_, heartbeat_;
  platform::Job job_;
  std::optional<platform::Process> process_;
  std::string logPath_;
  std::string stopName_, readyName_;
  std::int64_t startNs_ = 0;
};

constexpr std::int64_t kMs = 1'000'000;

TEST(PwshStandIn, SetsReadyPulsesAndExitsZeroOnStop) {
  for (const bool prefix : {true, false}) {
    SCOPED_TRACE(prefix ? "launcher prefix" : "bare");
    TempDir dir;
    Worker worker(dir, {}, prefix);
    ASSERT_TRUE(worker.started());
    ASSERT_TRUE(worker.ready().wait(10000).signalled());
    // Several pulses: each wait consumes one, so three waits need three separate sets.
    for (int pulse = 0; pulse < 3; ++pulse) {
      ASSERT_TRUE(worker.heartbeat().wait(10000).signalled()) << "pulse " << pulse;
    }
    ASSERT_TRUE(worker.stop().set());
    EXPECT_EQ(worker.process().waitForExit(10000), std::optional<int>(0));
    EXPECT_TRUE(worker.record("stop"));
    EXPECT_EQ(worker.record("exit"), std::optional<std::string>("0"));
  }
}

TEST(PwshStandIn, LogsItsArgumentsWorkingDirectoryAndSessionVariables) {
  TempDir dir;
  Worker worker(dir, {"--extra", "a b"}, true,
                {{"TALOVIN2_ADDON_CONTROLLER_PID", "1234"}, {"TALOVIN2_ADDON_HOST_PID", "5678"}});
  ASSERT_TRUE(worker.started());
  ASSERT_TRUE(worker.ready().wait(10000).signalled());
  EXPECT_EQ(worker.record("argv[0]"), std::optional<std::string>(kPwsh));
  EXPECT_EQ(worker.record("argv[1]"), std::optional<std::string>("-NoLogo"));
  EXPECT_EQ(worker.record("argv[11]"), std::optional<std::string>("a b"));
  EXPECT_EQ(worker.record("cwd"), std::optional<std::string>(dir.path().string()));
  EXPECT_EQ(worker.record("TALOVIN2_ADDON_CONTROLLER_PID"), std::optional<std::string>("1234"));
  EXPECT_EQ(worker.record("TALOVIN2_ADDON_HOST_PID"), std::optional<std::string>("5678"));
  worker.stop().set();
  EXPECT_EQ(worker.process().waitForExit(10000), std::optional<int>(0));
}

TEST(PwshStandIn, ReportsMissingSessionVariables) {
  TempDir dir;
  // The test runner may itself run under a host; the child must not see those values.
  Worker worker(dir, {}, true);
  ASSERT_TRUE(worker.started());
  ASSERT_TRUE(worker.waitForRecord("cwd"));
  if (!platform::environmentVariable("TALOVIN2_ADDON_HOST_PID")) {
    EXPECT_EQ(worker.record("TALOVIN2_ADDON_HOST_PID"), std::optional<std::string>("(unset)"));
  }
  worker.stop().set();
  EXPECT_EQ(worker.process().waitForExit(10000), std::optional<int>(0));
}

TEST(PwshStandIn, ReadyLateOrNever) {
  TempDir dir;
  Worker late(dir, {"--ready-after-ms", "300"});
  Worker never(dir, {"--never-ready"});
  ASSERT_TRUE(late.started());
  ASSERT_TRUE(never.started());
  ASSERT_TRUE(late.ready().wait(10000).signalled());
  EXPECT_GE(platform::nowNs() - late.startNs(), 300 * kMs);
  // The late one is ready; the other one, started at the same time, has come as far as its
  // event loop and still has not set it.
  ASSERT_TRUE(never.waitForRecord("cwd"));
  EXPECT_FALSE(never.ready().test());
  never.stop().set();
  EXPECT_EQ(never.process().waitForExit(10000), std::optional<int>(0));
  EXPECT_EQ(never.ready().setCount(), 0u);
  EXPECT_FALSE(never.record("ready"));
  late.stop().set();
  EXPECT_EQ(late.process().waitForExit(10000), std::optional<int>(0));
}

TEST(PwshStandIn, StopsPulsing) {
  TempDir dir;
  // Pulses from ready on, every 20 ms for half a second; a machine that holds the stand-in up
  // pulses it less often, but never not at all.
  Worker worker(dir, {"--heartbeat-ms", "20", "--stop-pulsing-after-ms", "500"});
  ASSERT_TRUE(worker.started());
  ASSERT_TRUE(worker.waitForRecord("heartbeat-stopped"));
  worker.heartbeat().test();  // a pulse still pending from before
  const std::uint64_t count = worker.heartbeat().setCount();
  // Ten periods without a single pulse.
  EXPECT_TRUE(worker.heartbeat().wait(200).timedOut());
  EXPECT_EQ(worker.heartbeat().setCount(), count);
  EXPECT_GE(count, 1u);
  worker.stop().set();
  EXPECT_EQ(worker.process().waitForExit(10000), std::optional<int>(0));
}

TEST(PwshStandIn, ExitsOnItsOwnWithTheGivenCode) {
  struct Case {
    std::vector<std::string> options;
    bool readyFirst;
    int code;
  };
  const std::vector<Case> cases = {
      {{"--never-ready", "--exit-code", "3", "--exit-after-ms", "0"}, false, 3},
      {{"--exit-after-ms", "200", "--exit-code", "7"}, true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    TempDir dir;
    Worker worker(dir, c.options);
    ASSERT_TRUE(worker.started());
    EXPECT_EQ(worker.process().waitForExit(10000), std::optional<int>(c.code));
    EXPECT_EQ(worker.ready().setCount() > 0, c.readyFirst);
  }
}

TEST(PwshStandIn, ExitsLateOrNeverOnStop) {
  TempDir dir;
  Worker late(dir, {"--stop-delay-ms", "300", "--stop-exit-code", "5"});
  Worker ignoring(dir, {"--ignore-stop"});
  ASSERT_TRUE(late.started());
  ASSERT_TRUE(ignoring.started());
  ASSERT_TRUE(late.ready().wait(10000).signalled());
  ASSERT_TRUE(ignoring.ready().wait(10000).signalled());
  const std::int64_t stopNs = platform::nowNs();
  late.stop().set();
  ignoring.stop().set();
  EXPECT_EQ(late.process().waitForExit(10000), std::optional<int>(5));
  EXPECT_GE(platform::nowNs() - stopNs, 300 * kMs);
  ASSERT_TRUE(ignoring.waitForRecord("stop-ignored"));
  // It keeps pulsing while it ignores the stop, as a worker stuck in its shutdown would.
  ASSERT_TRUE(ignoring.heartbeat().wait(10000).signalled());
  EXPECT_EQ(ignoring.process().exitCode(), std::nullopt);
  ignoring.job().terminate(1067);
  EXPECT_EQ(ignoring.process().waitForExit(10000), std::optional<int>(1067));
}

TEST(PwshStandIn, GrandchildStaysInTheWorkersGroup) {
  // Ending the worker's job ends the grandchild too, whether the worker still runs or has left it
  // behind: it was started into the worker's group, as a program the worker script starts stays
  // in the worker's job.
  for (const bool workerExitsFirst : {false, true}) {
    SCOPED_TRACE(workerExitsFirst ? "worker exits first" : "worker still running");
    TempDir dir;
    Worker worker(dir, {"--spawn-grandchild"});
    ASSERT_TRUE(worker.started());
    ASSERT_TRUE(worker.waitForRecord("grandchild"));
    const pid_t grandchild = std::stoi(*worker.record("grandchild"));
    ASSERT_TRUE(worker.ready().wait(10000).signalled());
    EXPECT_TRUE(platform::processIsAlive(grandchild));
    if (workerExitsFirst) {
      worker.stop().set();
      EXPECT_EQ(worker.process().waitForExit(10000), std::optional<int>(0));
      EXPECT_TRUE(platform::processIsAlive(grandchild));
      worker.job().close();
    } else {
      worker.job().terminate(1460);
      EXPECT_EQ(worker.process().waitForExit(10000), std::optional<int>(1460));
    }
    EXPECT_TRUE(eventually([&] { return !platform::processIsAlive(grandchild); }, 10000));
  }
}

TEST(PwshStandIn, VariablesMisbehaveWhenNoFlagIsGiven) {
  TempDir dir;
  Worker worker(dir, {}, true, {{"KESTOVA_PWSH_NEVER_READY", "1"},
                                {"KESTOVA_PWSH_EXIT_AFTER_MS", "0"},
                                {"KESTOVA_PWSH_EXIT_CODE", "4"}});
  ASSERT_TRUE(worker.started());
  EXPECT_EQ(worker.process().waitForExit(10000), std::optional<int>(4));
  EXPECT_EQ(worker.ready().setCount(), 0u);
}

TEST(PwshStandIn, AnEventThatCannotBeOpenedIsAnError) {
  TempDir dir;
  platform::ProcessOptions o;
  o.executable = kPwsh;
  o.arguments = {"--stop-event", "Local\\pwsh-test-missing-" +
                                     std::to_string(platform::currentProcessId())};
  o.standardInput = o.standardOutput = o.standardError = platform::ChildStdio::null();
  platform::StartError error;
  auto process = platform::Process::start(o, nullptr, &error);
  ASSERT_TRUE(process);
  EXPECT_EQ(process->waitForExit(10000), std::optional<int>(1));
}

// Runner mode: the stand-in runs a component (here a second stand-in, started bare, which opens
// the events it is handed and logs what it sees), pulses the heartbeat itself and returns the
// component's exit code.
std::vector<std::string> runnerOptions(const std::string& childLog,
                                       std::vector<std::string> childOptions) {
  std::vector<std::string> options = {"--run-component", kPwsh, "--component-arg", "--log",
                                      "--component-arg", childLog};
  for (std::string& option : childOptions) {
    options.push_back("--component-arg");
    options.push_back(std::move(option));
  }
  return options;
}

std::optional<std::string> recordIn(const std::string& path, const std::string& what) {
  for (const std::string& line : testing::splitLines(testing::readText(path))) {
    const std::string rest = line.substr(line.find(' ') + 1);
    if (rest.rfind(what + " ", 0) == 0) {
      return rest.substr(what.size() + 1);
    }
    if (rest == what) {
      return std::string();
    }
  }
  return std::nullopt;
}

TEST(PwshStandInRunner, TheComponentSetsReadyTheRunnerPulsesTheCodePassesThrough) {
  TempDir dir;
  const std::string childLog = dir / "component.log";
  Worker worker(dir, runnerOptions(childLog, {"--stop-exit-code", "42"}));
  ASSERT_TRUE(worker.started());
  ASSERT_TRUE(worker.ready().wait(10000).signalled());
  // The component set ready, not the runner: only the component's log has the record.
  ASSERT_TRUE(worker.waitForRecord("component-pid"));
  const std::string componentPid = *worker.record("component-pid");
  EXPECT_TRUE(eventually([&] { return recordIn(childLog, "ready").has_value(); }, 10000));
  EXPECT_FALSE(worker.record("ready"));
  // The component was handed the host's stop and ready names after its own arguments, and no
  // heartbeat: the pulses come from the runner.
  const std::vector<std::pair<std::string, std::string>> argv = {
      {"argv[0]", kPwsh},       {"argv[1]", "--log"},         {"argv[2]", childLog},
      {"argv[3]", "--stop-exit-code"}, {"argv[4]", "42"},     {"argv[5]", "--stop-event"},
      {"argv[6]", worker.stopName()},  {"argv[7]", "--ready-event"},
      {"argv[8]", worker.readyName()}};
  for (const auto& [what, value] : argv) {
    EXPECT_EQ(recordIn(childLog, what), std::optional<std::string>(value)) << what;
  }
  EXPECT_FALSE(recordIn(childLog, "argv[9]"));
  for (int pulse = 0; pulse < 3; ++pulse) {
    ASSERT_TRUE(worker.heartbeat().wait(10000).signalled()) << "pulse " << pulse;
  }
  EXPECT_EQ(worker.process().exitCode(), std::nullopt);
  worker.stop().set();
  EXPECT_EQ(worker.process().waitForExit(10000), std::optional<int>(42));
  EXPECT_EQ(worker.record("component-exit"), std::optional<std::string>("42"));
  EXPECT_EQ(worker.record("exit"), std::optional<std::string>("42"));
  EXPECT_FALSE(platform::processIsAlive(std::stoi(componentPid)));
}

TEST(PwshStandInRunner, AStopOnlyComponentGetsTheStopEventAndTheRunnerSetsReady) {
  // A component that never opens the ready event (the capture program): the runner sets it
  // once the component runs, and the component ends on the host's stop event by itself.
  TempDir dir;
  const std::string childLog = dir / "component.log";
  std::vector<std::string> options = runnerOptions(childLog, {"--stop-exit-code", "3"});
  options.push_back("--component-stop-only");
  Worker worker(dir, options);
  ASSERT_TRUE(worker.started());
  ASSERT_TRUE(worker.ready().wait(10000).signalled());
  ASSERT_TRUE(worker.waitForRecord("ready"));
  ASSERT_TRUE(worker.waitForRecord("component-pid"));
  EXPECT_TRUE(eventually([&] { return recordIn(childLog, "argv[4]").has_value(); }, 10000));
  EXPECT_EQ(recordIn(childLog, "argv[5]"), std::optional<std::string>("--stop-event"));
  EXPECT_EQ(recordIn(childLog, "argv[6]"), std::optional<std::string>(worker.stopName()));
  EXPECT_FALSE(recordIn(childLog, "argv[7]")) << "no ready event for the component";
  EXPECT_FALSE(recordIn(childLog, "ready"));
  ASSERT_TRUE(worker.heartbeat().wait(10000).signalled());
  worker.stop().set();
  EXPECT_EQ(worker.process().waitForExit(10000), std::optional<int>(3));
  EXPECT_EQ(worker.record("component-exit"), std::optional<std::string>("3"));
}

TEST(PwshStandInRunner, ExitCodesOfTheComponent) {
  enum class End { byItself, killed, runnerSignalled };
  struct Case {
    const char* name;
    std::vector<std::string> childOptions;
    End end;
    int code;
  };
  const std::vector<Case> cases = {
      {"exits by itself", {"--exit-after-ms", "0", "--exit-code", "7"}, End::byItself, 7},
      {"killed", {}, End::killed, 128 + 9},
      // A stop signal to the runner reaches the component as SIGTERM, its own stop.
      {"runner signalled", {"--stop-exit-code", "5"}, End::runnerSignalled, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Worker worker(dir, runnerOptions(dir / "component.log", c.childOptions));
    ASSERT_TRUE(worker.started());
    if (c.end != End::byItself) {
      ASSERT_TRUE(worker.ready().wait(10000).signalled());
      ASSERT_TRUE(worker.waitForRecord("component-pid"));
    }
    if (c.end == End::killed) {
      platform::signalProcess(std::stoi(*worker.record("component-pid")),
                              platform::Process::Signal::kill);
    } else if (c.end == End::runnerSignalled) {
      worker.process().sendSignal(platform::Process::Signal::terminate);
    }
    EXPECT_EQ(worker.process().waitForExit(10000), std::optional<int>(c.code));
  }
}

TEST(PwshStandInRunner, TheComponentEndsWithTheRunner) {
  // Killed alone (the parent-death signal) or with its group (the host's job kill).
  for (const bool groupKill : {false, true}) {
    SCOPED_TRACE(groupKill ? "group" : "runner alone");
    TempDir dir;
    Worker worker(dir, runnerOptions(dir / "component.log", {}));
    ASSERT_TRUE(worker.started());
    ASSERT_TRUE(worker.ready().wait(10000).signalled());
    ASSERT_TRUE(worker.waitForRecord("component-pid"));
    const pid_t component = std::stoi(*worker.record("component-pid"));
    if (groupKill) {
      worker.job().terminate(1460);
    } else {
      worker.process().sendSignal(platform::Process::Signal::kill);
    }
    EXPECT_TRUE(worker.process().waitForExit(10000).has_value());
    EXPECT_TRUE(eventually([&] { return !platform::processIsAlive(component); }, 10000));
  }
}

TEST(PwshStandInRunner, FailuresBeforeTheComponentRuns) {
  TempDir dir;
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"missing program", {"--run-component", dir / "no-such-program"}},
      {"no controller", {"--run-component", kPwsh, "--component-arg", "{controller-window}"}},
  };
  for (const auto& [name, options] : cases) {
    SCOPED_TRACE(name);
    Worker worker(dir, options, true, {{"TALOVIN2_ADDON_CONTROLLER_PID", "0"}});
    ASSERT_TRUE(worker.started());
    EXPECT_EQ(worker.process().waitForExit(10000), std::optional<int>(1));
    EXPECT_EQ(worker.ready().setCount(), 0u);
  }
}

TEST(PwshStandInRunner, ControllerWindowIsTheControllersFirstOwnWindow) {
  testing::XvfbServer& xvfb = testing::sharedXvfb();
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  std::uint32_t code = 0;
  auto loop = platform::WindowLoop::open(xvfb.display(), &code);
  ASSERT_TRUE(loop) << code;
  platform::WindowSpec spec;
  spec.title = "controller main";
  auto main = loop->createWindow(spec);
  ASSERT_TRUE(main);
  // A transient window of the controller, stacked above the main one, is not the target.
  spec.title = "controller dialog";
  spec.transientFor = main->id();
  auto dialog = loop->createWindow(spec);
  ASSERT_TRUE(dialog);
  loop->dispatchUntil(platform::nowNs());

  TempDir dir;
  const std::string childLog = dir / "component.log";
  Worker worker(dir,
                runnerOptions(childLog, {"--target-hwnd", "{controller-window}",
                                         "--exit-after-ms", "0"}),
                true,
                {{"DISPLAY", xvfb.display()},
                 {"TALOVIN2_ADDON_CONTROLLER_PID", std::to_string(platform::currentProcessId())}});
  ASSERT_TRUE(worker.started());
  EXPECT_EQ(worker.process().waitForExit(10000), std::optional<int>(0));
  EXPECT_EQ(recordIn(childLog, "argv[4]"), std::optional<std::string>(std::to_string(main->id())));
}

}  // namespace
}  // namespace kestova
