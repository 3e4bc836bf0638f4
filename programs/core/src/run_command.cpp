#include "run_command.hpp"

#include <algorithm>
#include <iostream>
#include <optional>
#include <system_error>

#include "events.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/crypto.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/stop_signal.hpp"
#include "runtime_ownership.hpp"
#include "state_document.hpp"
#include "supervision.hpp"
#include "telemetry.hpp"

namespace kestova::core {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kStartupPassMs = 100;
// How often the start-up wait looks whether the runtime replaced its telemetry.
constexpr std::int64_t kTelemetryLookMs = 5;
constexpr std::int64_t kRunPassMs = 25;
constexpr int kMaxInstanceIdDraws = 16;

void setCoreState(RunState& run, const char* state) {
  run.coreState = state;
  run.lastStateTransitionAtUtc = formatUtcTimestamp();
}

// Standard output may be a pipe read by a supervisor: every line goes out when it is complete.
void printLine(const std::string& line) { std::cout << line << "\n" << std::flush; }

bool startupFailed(RunState& run, const char* reason, const std::string& detail) {
  run.failureReason = reason;
  run.failureDetail = detail;
  return false;
}

std::optional<fs::file_time_type> writeTime(const fs::path& path) {
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  return ec ? std::nullopt : std::optional<fs::file_time_type>(time);
}

// The sleep between two start-up passes: at most one pass long, shorter when a stop signal
// arrives or the runtime replaces its telemetry after `seen` (the runtime writes it every 200 ms;
// waiting out the whole pass after a write would add most of a pass to every start-up).
void waitForNextStartupPass(const fs::path& telemetry, const std::optional<fs::file_time_type>& seen) {
  const std::int64_t deadline = platform::nowNs() + kStartupPassMs * 1'000'000;
  for (;;) {
    const std::int64_t leftMs = (deadline - platform::nowNs()) / 1'000'000;
    if (leftMs <= 0 || platform::waitForStopSignal(std::min(leftMs, kTelemetryLookMs))) {
      return;
    }
    if (const auto now = writeTime(telemetry); now && now != seen) {
      return;
    }
  }
}

// Waits until the canonical runtime reports its signal path ready. False (with the failure set)
// on the deadline, a stop signal, or the exit of a required child.
bool waitForStartup(RunState& run) {
  const std::int64_t deadline =
      platform::nowNs() +
      static_cast<std::int64_t>(run.configuration.startupDeadlineMilliseconds) * 1'000'000;
  for (;;) {
    if (platform::nowNs() >= deadline || platform::stopSignalled()) {
      return startupFailed(run, "startup_timeout",
                           "managed media runtime did not become ready before the deadline");
    }
    monitorManagedProcesses(run, false);
    for (const ManagedProcessSpec& spec : run.processes) {
      if (spec.exited && isRequiredProcess(run, spec)) {
        return startupFailed(run, "process_unexpected_exit", spec.id + " exited during startup");
      }
    }
    const auto seen = writeTime(run.paths.mediaRuntimeTelemetry);
    if (loadTelemetry(run) && isMediaRuntimeReady(run, run.telemetry)) {
      return true;
    }
    publishStateDocument(run, false);
    waitForNextStartupPass(run.paths.mediaRuntimeTelemetry, seen);
  }
}

bool planManagedProcesses(RunState& run, const fs::path& programPath) {
  std::string error;
  if (!prepareGStreamerPath(error)) {
    return startupFailed(run, "adapter_initialization_failed", error);
  }
  return buildManagedProcessPlan(run, programPath) && startManagedProcesses(run) &&
         waitForStartup(run);
}

// Whether the exit of this child ends a running Core. Output windows, the Program Thru router and
// the ultra-low-latency routers may come and go; every other required child may not.
bool exitFailsRun(const RunState& run, const ManagedProcessSpec& spec) {
  if (spec.kind == "output-adapter" || isUltraLowLatencyRouter(run, spec)) {
    return false;
  }
  if (run.configuration.programThruConfigured &&
      spec.id == run.configuration.programThru.id + "-router") {
    return false;
  }
  return isRequiredProcess(run, spec);
}

// Supervises the running children until a stop request, a stop signal or a child failure.
// True for a stop, false (with the failure set) for a failure.
bool runUntilStopped(RunState& run) {
  if (platform::stopSignalled()) {
    return true;
  }
  const std::int64_t interval =
      static_cast<std::int64_t>(run.configuration.statePublishIntervalMilliseconds) * 1'000'000;
  std::int64_t nextPublication = platform::nowNs();
  for (;;) {
    if (fs::exists(run.paths.stopRequest)) {  // a failing query raises the library's error
      return true;
    }
    monitorManagedProcesses(run, false);
    for (const ManagedProcessSpec& spec : run.processes) {
      if (spec.exited && exitFailsRun(run, spec)) {
        run.failureReason = "process_unexpected_exit";
        run.failureDetail = spec.id + " exited while Core was running";
        return false;
      }
    }
    const std::int64_t now = platform::nowNs();
    if (now >= nextPublication) {
      loadTelemetry(run);
      publishStateDocument(run, false);
      nextPublication = now + interval;
    }
    platform::waitForStopSignal(kRunPassMs);
    if (platform::stopSignalled()) {
      return true;
    }
  }
}

void reportOwnershipFailure(const RunState& run) {
  std::cerr << run.failureReason << ": " << run.failureDetail << "\n" << std::flush;
}

}  // namespace

std::string makeInstanceId() {
  std::string guid = platform::randomGuidText();
  return guid.empty() ? std::to_string(platform::nowNs()) : guid;
}

std::string drawInstanceId(const CoreConfiguration& configuration) {
  std::string instanceId;
  for (int draw = 0; draw < kMaxInstanceIdDraws; ++draw) {
    instanceId = makeInstanceId();
    const auto clash = findEndpointClash(configuration, makeEndpointNames(configuration, instanceId));
    // Equal names stay equal whatever the id; the plan reports them.
    if (!clash || clash->sameText) {
      break;
    }
  }
  return instanceId;
}

int runCoreCommand(const CommandLine& commandLine, ConfigurationValidationResult& configuration,
                   const fs::path& programPath) {
  RunState run;
  run.configuration = configuration.configuration;
  run.configPath = makeAbsolute(commandLine.configPath);
  run.configSha256 = computeConfigSha256(configuration.sourceText);
  run.instanceId = drawInstanceId(run.configuration);
  run.startedAtUtc = formatUtcTimestamp();
  run.lastStateTransitionAtUtc = run.startedAtUtc;
  run.paths = makeRuntimeDirectory(makeAbsolute(commandLine.runtimeDirectory), run.configuration);
  run.stateRelativePath = run.configuration.statePath;

  std::error_code ec;
  fs::create_directories(run.paths.runtimeDirectory, ec);
  if (ec) {
    std::cerr << "runtime_owner_failed: cannot create runtime directory: "
              << platform::systemMessage(platform::win32ErrorFromErrno(ec.value())) << "\n";
    return 5;
  }
  if (!acquireRuntimeOwnership(run)) {
    reportOwnershipFailure(run);
    releaseRuntimeOwnership(run);
    return run.failureReason == "runtime_already_owned" ? 7 : 5;
  }
  removeStaleTempFiles(run);
  if (!publishOwnerRecord(run)) {
    reportOwnershipFailure(run);
    removeRuntimeFile(run, run.paths.ownerRecord, "owner.json");
    releaseRuntimeOwnership(run);
    return 5;
  }

  appendEvent(run, "core_starting", "info", "core_start", "core", "core", "");
  publishStateDocument(run, false);

  if (!planManagedProcesses(run, programPath)) {
    setCoreState(run, "failed");
    appendEvent(run, "startup_failed", "error", run.failureReason, "core", "core",
                run.failureDetail);
    terminateManagedProcesses(run);
    run.completedAtUtc = formatUtcTimestamp();
    run.lastStateTransitionAtUtc = run.completedAtUtc;
    finishRun(run, true);
    return run.failureReason == "startup_timeout" ? 4 : 3;
  }

  setCoreState(run, "running");
  appendEvent(run, "core_running", "info", "ready", "core", "core", "");
  publishStateDocument(run, false);
  printLine("kestova-core: running instance=" + run.instanceId +
            " inputEndpoint=" + run.endpoints.canonicalInput);

  const bool failed = !runUntilStopped(run);
  setCoreState(run, failed ? "failed" : "stopping");
  if (failed) {
    appendEvent(run, "runtime_failed", "error", run.failureReason, "core", "core",
                run.failureDetail);
  }
  publishStateDocument(run, false);
  terminateManagedProcesses(run);
  run.completedAtUtc = formatUtcTimestamp();
  run.lastStateTransitionAtUtc = run.completedAtUtc;
  if (!failed) {
    run.coreState = "stopped";
  }
  finishRun(run, failed);
  printLine("kestova-core: " + run.coreState + " instance=" + run.instanceId);
  if (failed) {
    return 5;
  }
  return run.forcedProcessIds.empty() && run.cleanupFailures.empty() ? 0 : 6;
}

}  // namespace kestova::core
