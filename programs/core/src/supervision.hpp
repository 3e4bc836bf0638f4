#pragma once
// Starting the planned children, watching them, and the bounded shutdown that ends every run:
// the runtime's stop file, a deadline, then forced termination of whatever is left.

#include <filesystem>
#include <string>

#include "run_state.hpp"

namespace kestova::core {

// Finds the GStreamer runtime that the output windows need and puts its bin folder at the front
// of this process's PATH, which every child inherits. False with `error` set when the runtime
// is missing or PATH cannot be set.
bool prepareGStreamerPath(std::string& error);

// Starts one child in the logs folder with its output in <id>.stdout.log and <id>.stderr.log,
// inside the job and tied to the Core's life. On false, `error` holds the reason.
bool startManagedProcess(ManagedProcessSpec& spec, const std::filesystem::path& logsFolder,
                         std::string& error, platform::Job* job);

// Starts every planned child in order. A required child that cannot start fails the plan
// (false, with failureReason and failureDetail set; it and the children after it are recorded
// as exited with code 127); an optional one is recorded as exited with code 127 and the others
// still start.
bool startManagedProcesses(RunState& run);

// Records the exits seen since the last look, each with its process_exited event.
void monitorManagedProcesses(RunState& run, bool stopping);

// Asks the runtime to stop through its stop file (routers and windows follow the end of their
// stream) and records the shutdown_requested event.
void shutdownManagedProcesses(RunState& run);

// The whole bounded shutdown: stop request, wait until every child has ended or the deadline has
// passed, then terminate what is left (exit code 125) and release the process handles.
void terminateManagedProcesses(RunState& run);

// Ends the run: removes its transient files, publishes the final state document, writes
// core_terminal, removes owner.json and releases the job and the lock.
void finishRun(RunState& run, bool failed);

// One non-blocking look at a started child: whether it has exited, as its record's `exited` says afterwards.
bool refreshExitState(ManagedProcessSpec& spec);

}  // namespace kestova::core
