#pragma once
// The state of one `run` of the Core: the validated configuration, the runtime directory and its
// paths, ownership, the run's identity and times, its failure, and the counters of its events
// and state documents. The parts that plan, start and supervise children extend it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configuration.hpp"
#include "kestova/common/failure_streak.hpp"
#include "kestova/platform/file_io.hpp"
#include "kestova/platform/file_lock.hpp"
#include "kestova/platform/process.hpp"
#include "process_plan.hpp"

namespace kestova::core {

// Every path of the runtime directory that a run uses, computed once at the start.
struct RuntimeDirectory {
  std::filesystem::path runtimeDirectory;  // absolute, normalised
  std::filesystem::path stateDocument;     // core.state.path below the directory
  std::filesystem::path statePointer;      // state-pointer.json
  std::filesystem::path diagnostics;       // core.diagnostics.path below the directory
  std::filesystem::path ownerRecord;       // owner.json
  std::filesystem::path lock;              // core.lock
  std::filesystem::path stopRequest;       // stop.request
  std::filesystem::path mediaRuntimeTelemetry;  // media-runtime.telemetry.json
  std::filesystem::path mediaRuntimeStop;       // media-runtime.stop
};

// The paths for an absolute runtime directory and a validated configuration.
RuntimeDirectory makeRuntimeDirectory(const std::filesystem::path& absoluteRuntimeDirectory,
                              const CoreConfiguration& configuration);

struct RunState {
  CoreConfiguration configuration;

  // "starting", "running", "stopping", "stopped" or "failed".
  std::string coreState = "starting";
  std::string instanceId;
  std::string previousInstanceId;  // empty when there is none
  std::string startedAtUtc;
  std::string lastStateTransitionAtUtc;
  std::string completedAtUtc;  // empty until the end of the run

  std::filesystem::path configPath;  // absolute
  std::string configSha256;

  RuntimeDirectory paths;
  std::string stateRelativePath;  // core.state.path as written in the configuration

  // A failure is a fixed snake_case reason plus free text.
  std::string failureReason;
  std::string failureDetail;
  std::vector<std::uint32_t> forcedProcessIds;
  std::vector<std::string> cleanupFailures;

  // The children: their endpoint names and specs (routers, output windows, the runtime).
  EndpointNames endpoints;
  std::vector<ManagedProcessSpec> processes;
  // The last telemetry document of the canonical runtime that was read whole; null while there
  // is none.
  Json telemetry;

  std::uint64_t eventCounter = 0;     // events written so far in this run
  std::uint64_t stateRevision = 0;    // state documents built so far in this run
  // Failing publications and event appends are reported when they start and when they end, not
  // at every attempt.
  common::FailureStreak statePublishing;
  common::FailureStreak eventWriting;
  // Identity of the telemetry file as last read (see loadTelemetry); unset before the first read.
  std::optional<platform::FileIdentity> telemetryIdentity;

  // Ownership: the exclusive lock of core.lock, and the job that ends every child when the Core
  // ends (or when it is closed).
  platform::FileLock lock;
  std::unique_ptr<platform::Job> job;
};

}  // namespace kestova::core
