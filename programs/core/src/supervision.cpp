#include "supervision.hpp"

#include <system_error>
#include <vector>

#include "events.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/process.hpp"
#include "runtime_ownership.hpp"
#include "state_document.hpp"
#include "telemetry.hpp"

namespace kestova::core {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kShutdownPassMs = 100;
constexpr std::int64_t kTerminationWaitMs = 3000;
constexpr int kForcedExitCode = 125;

// Where the GStreamer runtime lies below its root folder on this machine.
fs::path gstreamerRuntimeFile(const fs::path& root) {
  return root / "lib" / KESTOVA_LIBRARY_ARCHITECTURE / "libgstreamer-1.0.so.0";
}

// Whether PATH holds the folder as one of its entries (not merely as part of one).
bool pathHasEntry(const std::string& path, const std::string& entry) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    const std::string_view part = std::string_view(path).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (part == entry) {
      return true;
    }
    if (end == std::string::npos) {
      return false;
    }
    start = end + 1;
  }
}

// The children still running, for a wait that ends as soon as one of them exits.
std::vector<platform::Process*> runningProcesses(RunState& run) {
  std::vector<platform::Process*> running;
  for (ManagedProcessSpec& spec : run.processes) {
    if (spec.started && !spec.exited && spec.process) {
      running.push_back(&*spec.process);
    }
  }
  return running;
}

bool everyProcessExited(const RunState& run) {
  for (const ManagedProcessSpec& spec : run.processes) {
    if (!spec.exited) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool prepareGStreamerPath(std::string& error) {
  std::optional<std::string> root = platform::environmentVariable("KESTOVA_GSTREAMER_ROOT");
  if (!root) {
    root = platform::environmentVariable("TALOVIN_GSTREAMER_ROOT");
  }
  const fs::path rootFolder = root ? fs::path(*root) : fs::path("/usr");
  const fs::path runtimeFile = gstreamerRuntimeFile(rootFolder);
  // A failing query other than "not found" raises the library's error, as a missing file does not.
  if (!fs::is_regular_file(fs::status(runtimeFile))) {
    error = "GStreamer runtime was not found at " + runtimeFile.string();
    return false;
  }
  const std::string bin = (rootFolder / "bin").string();
  const std::string path = platform::environmentVariable("PATH").value_or("");
  if (pathHasEntry(path, bin)) {
    return true;
  }
  // No trailing separator on an empty PATH: an empty entry would mean the current folder.
  if (!platform::setEnvironmentVariable("PATH", path.empty() ? bin : bin + ":" + path)) {
    error = "failed to prepare GStreamer PATH";
    return false;
  }
  return true;
}

bool startManagedProcess(ManagedProcessSpec& spec, const fs::path& logsFolder, std::string& error,
                         platform::Job* job) {
  std::error_code ec;
  fs::create_directories(logsFolder, ec);  // a failure shows as the log files' failure
  if (job == nullptr) {
    error = "AssignProcessToJobObject failed with " + std::to_string(platform::kErrorInvalidHandle);
    return false;
  }
  platform::ProcessOptions options;
  options.executable = spec.executable.string();
  options.arguments = spec.arguments;
  options.workingDirectory = logsFolder.string();
  options.standardInput = platform::ChildStdio::inherit();
  options.standardOutput = platform::ChildStdio::file((logsFolder / (spec.id + ".stdout.log")).string());
  options.standardError = platform::ChildStdio::file((logsFolder / (spec.id + ".stderr.log")).string());
  // The Core runs on one thread, so the parent-death signal lasts as long as the Core.
  options.killWithParent = true;
  platform::StartError failure;
  auto process = platform::Process::start(options, job, &failure);
  if (!process) {
    switch (failure.stage) {
      case platform::StartError::Stage::stdio:
        error = "cannot create child log files";
        break;
      case platform::StartError::Stage::job:
        error = "AssignProcessToJobObject failed with " + std::to_string(failure.code);
        break;
      case platform::StartError::Stage::exec:
        error = "CreateProcess failed with " + std::to_string(failure.code);
        break;
    }
    return false;
  }
  spec.processId = static_cast<std::uint32_t>(process->pid());
  spec.process = std::move(process);
  spec.started = true;
  return true;
}

bool startManagedProcesses(RunState& run) {
  const fs::path logsFolder = run.paths.runtimeDirectory / "logs";
  for (std::size_t index = 0; index < run.processes.size(); ++index) {
    ManagedProcessSpec& spec = run.processes[index];
    std::string error;
    if (startManagedProcess(spec, logsFolder, error, run.job.get())) {
      appendEvent(run, "process_started", "info", "process_started", spec.kind, spec.id,
                  "processId=" + std::to_string(spec.processId));
      continue;
    }
    if (isRequiredProcess(run, spec)) {
      run.failureReason = "adapter_initialization_failed";
      run.failureDetail = spec.id + ": " + error;
      appendEvent(run, "process_start_failed", "error", "adapter_initialization_failed", spec.kind,
                  spec.id, error);
      // The start is given up for this child and every one after it. Recorded as ended, none of
      // them shows as running in the final document, and the shutdown waits only for the
      // children that did start instead of its whole deadline.
      for (std::size_t rest = index; rest < run.processes.size(); ++rest) {
        run.processes[rest].exited = true;
        run.processes[rest].exitCode = kStartFailedExitCode;
      }
      return false;
    }
    spec.exited = true;
    spec.exitCode = kStartFailedExitCode;
    appendEvent(run, "process_start_failed", "error", "optional_consumer_unavailable", spec.kind,
                spec.id, error);
  }
  return true;
}

bool refreshExitState(ManagedProcessSpec& spec) {
  if (!spec.started || spec.exited) {
    return spec.exited;
  }
  const std::optional<int> code = spec.process ? spec.process->exitCode() : std::nullopt;
  if (!code) {
    return false;
  }
  spec.exitCode = static_cast<std::uint32_t>(*code);
  spec.exited = true;
  return true;
}

void monitorManagedProcesses(RunState& run, bool stopping) {
  for (ManagedProcessSpec& spec : run.processes) {
    if (spec.exited || !refreshExitState(spec)) {
      continue;
    }
    spec.exitedWhileStopping = stopping;
    const bool window = spec.kind == "output-adapter";
    const bool clean = spec.exitCode == 0;
    const char* severity = stopping || clean ? "info" : "error";
    const char* reason = stopping  ? "operator_stop"
                         : window  ? (clean ? "consumer_stopped" : "consumer_disconnected")
                                   : (clean ? "process_stopped" : "process_unexpected_exit");
    appendEvent(run, "process_exited", severity, reason, spec.kind, spec.id,
                "exitCode=" + std::to_string(spec.exitCode));
  }
}

void shutdownManagedProcesses(RunState& run) {
  // Not checked: the deadline and the forced termination still end a runtime that never sees it.
  writeWholeFile(run.paths.mediaRuntimeStop, "stop\n");
  appendEvent(run, "shutdown_requested", "info", "operator_stop", "core", "core",
              "bounded managed-process shutdown started");
}

void terminateManagedProcesses(RunState& run) {
  shutdownManagedProcesses(run);
  const std::int64_t deadline =
      platform::nowNs() +
      static_cast<std::int64_t>(run.configuration.shutdownDeadlineMilliseconds) * 1'000'000;
  for (;;) {
    if (platform::nowNs() >= deadline) {
      break;
    }
    monitorManagedProcesses(run, true);
    if (everyProcessExited(run)) {
      break;
    }
    loadTelemetry(run);
    publishStateDocument(run, false);
    // One pass at most every 100 ms, sooner when a child ends.
    platform::Process::waitForAny(runningProcesses(run), kShutdownPassMs);
  }
  // The deadline can run out between two looks: a child that ended since the last one stopped by
  // itself, and is reported like the others rather than silently.
  monitorManagedProcesses(run, true);

  for (ManagedProcessSpec& spec : run.processes) {
    if (refreshExitState(spec) || !spec.process) {
      continue;
    }
    spec.forced = true;
    run.forcedProcessIds.push_back(spec.processId);
    spec.process->terminate(kForcedExitCode);
    spec.process->waitForExit(kTerminationWaitMs);
    refreshExitState(spec);
    appendEvent(run, "process_forced_termination", "error", "forced_termination", spec.kind,
                spec.id, "");
  }
  for (ManagedProcessSpec& spec : run.processes) {
    spec.process.reset();
  }
}

void finishRun(RunState& run, bool failed) {
  removeRuntimeFile(run, run.paths.stopRequest, "stop.request");
  removeRuntimeFile(run, run.paths.mediaRuntimeStop, "media-runtime.stop");
  removeRuntimeFile(run, run.paths.mediaRuntimeTelemetry, "media-runtime.telemetry.json");
  publishStateDocument(run, true);
  if (failed) {
    appendEvent(run, "core_terminal", "error", run.failureReason, "core", "core", "");
  } else {
    appendEvent(run, "core_terminal", "info",
                run.forcedProcessIds.empty() ? "clean_shutdown" : "shutdown_timeout", "core",
                "core", "");
  }
  removeRuntimeFile(run, run.paths.ownerRecord, "owner.json");
  if (!run.cleanupFailures.empty()) {
    publishStateDocument(run, true);
  }
  releaseRuntimeOwnership(run);
}

}  // namespace kestova::core
