#pragma once
// The add-on host's worker supervisor: it launches every configured worker in a kill-on-close job
// of its own, hands it three lifecycle events by name, watches for ready, heartbeats and exit
// without blocking, stops it through its stop event with a deadline, kills its job when a deadline
// is overrun and relaunches it after a failure with an exponential back-off within a limit.
//
// Two threads drive it: the control thread (group operations for the host application's
// commands) and the monitor thread (pollAllWorkers every 25 ms). Each worker has its own mutex;
// no operation holds two at once, and every status handed out is a copy taken under that mutex,
// so it is never torn. Failures never throw: each becomes an AddonErrorObject in the status and
// in the result.
//
// Worker contract: a worker receives "--stop-event NAME --ready-event NAME --heartbeat-event NAME"
// after its configured arguments, opens the events by name, sets ready once it is ready, sets the
// heartbeat at least once per heartbeat timeout after that, and exits within the stop timeout
// once the stop event is set.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestova/addon_host/host_options.hpp"

namespace kestova::addon_host {

// The observed state of a worker. The numbers are those the protocol shows.
enum class WorkerState : std::uint32_t {
  stopped = 0,
  starting = 1,
  running = 2,
  stopping = 3,
  startup_failed = 4,
  crashed = 5,
  hung = 6,
  stop_timeout = 7,
};

// The protocol's word for a state; any value outside the enumeration reads "crashed".
std::string_view workerStateName(WorkerState state);

// A failure of one worker, or of a request ("protocol").
struct AddonErrorObject {
  std::string component;        // the worker's name, or "protocol"
  std::string code;             // "ready_timeout", "process_create_failed", ...
  std::uint32_t nativeCode = 0;  // Win32-equivalent error, 258 (a wait timed out), or exit code
  std::string message;          // UTF-8
  std::uint64_t attempt = 0;    // the worker's generation when recorded; 0 for "protocol"
  std::string timestamp;        // UTC, taken when the record is made

  friend bool operator==(const AddonErrorObject&, const AddonErrorObject&) = default;
};

// A copy of one worker's state. The field names are the status document's keys.
struct WorkerStatus {
  std::string component;
  std::string desiredState = "stopped";  // "stopped" or "running"
  WorkerState observedState = WorkerState::stopped;
  std::uint64_t generation = 0;           // +1 at every launch, never reset
  std::optional<std::uint32_t> pid;       // the live worker
  std::optional<std::uint32_t> lastPid;   // kept after it ends
  std::optional<std::int64_t> lastExitCode;  // 0..4294967295
  bool lastStopForced = false;
  std::uint32_t restartCount = 0;         // automatic relaunches since the latest explicit start
  std::uint32_t restartLimit = 0;
  bool restartPending = false;
  bool restartExhausted = false;
  std::uint64_t restartBackoffMs = 0;     // delay of the scheduled relaunch, 0 when none
  std::uint64_t readyTimeoutMs = 0;
  std::uint64_t heartbeatTimeoutMs = 0;
  std::uint64_t stopTimeoutMs = 0;
  std::optional<AddonErrorObject> error;  // behind the current failure state
  std::optional<WorkerState> lastFailureState;
  std::optional<AddonErrorObject> lastFailure;
  std::uint64_t changeCount = 0;          // rises with every visible change
};

struct WorkerOperationResult {
  bool ok = false;
  WorkerStatus status;
  std::optional<AddonErrorObject> failure;
};

struct WorkerGroupResult {
  bool ok = true;
  std::vector<WorkerStatus> statuses;       // one per worker handled, in the order handled
  std::optional<AddonErrorObject> failure;  // the first failure met
};

// The points of a launch and of the waits around a worker where the system can fail but Linux
// gives no way to make it fail on purpose. Tests inject a Win32-equivalent code at one of them.
enum class WorkerFaultPoint {
  eventCreate,      // creating the three lifecycle events
  jobCreate,        // creating the worker's job
  jobConfigure,     // making the job kill-on-close
  processCreate,    // starting the process
  jobAssign,        // putting the process into its job
  processResume,    // letting the started process run
  processWait,      // the 0 ms check of the process in a poll
  readyWait,        // the 0 ms check of the ready event
  stopWait,         // the wait for the exit after a stop request
  terminate,        // terminating the job
};

// Returns the code to fail with at that point for that worker, or 0 to go on normally.
using WorkerFaultInjector =
    std::function<std::uint32_t(WorkerFaultPoint point, const std::string& component)>;

// The name of one lifecycle event of one launch: "Local\talovin2-addon-" + component + "-" + kind
// + "-" + host process id + "-" + generation. Every launch has new names, so a signal left on an
// earlier generation's event never counts.
std::string workerEventName(std::string_view component, std::string_view kind,
                            std::uint64_t hostProcessId, std::uint64_t generation);

// The worker's arguments after its executable: the configured ones, then the three event options.
std::vector<std::string> buildWorkerArguments(const WorkerSpec& spec, const std::string& stopName,
                                              const std::string& readyName,
                                              const std::string& heartbeatName);

// Command-line quoting of one argument, for log lines that show a launch (workers receive an
// argument vector; nothing is re-parsed).
std::string quoteArgument(std::string_view text);

struct WorkerRecord;

class WorkerSupervisor {
 public:
  // One record per spec, in order; launches nothing.
  explicit WorkerSupervisor(std::vector<WorkerSpec> specs, WorkerFaultInjector faults = {});
  // Sets every worker's stop event first, then waits for each in order (each up to its stop
  // timeout, killing its job on overrun), so the host's end takes about the largest stop timeout.
  ~WorkerSupervisor();
  WorkerSupervisor(const WorkerSupervisor&) = delete;
  WorkerSupervisor& operator=(const WorkerSupervisor&) = delete;

  WorkerGroupResult startAllWorkers();
  WorkerGroupResult startComponents(const std::vector<std::string>& names);
  WorkerGroupResult stopAllWorkers();
  WorkerGroupResult stopComponents(const std::vector<std::string>& names);
  // Polls until no worker is starting or awaiting a relaunch, or the largest ready timeout
  // + 100 ms has passed; ok only when every worker runs.
  WorkerGroupResult waitForTransition();
  WorkerGroupResult waitForComponentTransition(const std::vector<std::string>& names);
  // One non-blocking poll of every worker (ready, heartbeat, deadlines, exits, relaunches).
  std::vector<WorkerStatus> pollAllWorkers();
  bool hasComponent(std::string_view name) const;

 private:
  WorkerRecord* find(std::string_view name) const;

  WorkerFaultInjector faults_;
  std::vector<std::unique_ptr<WorkerRecord>> records_;
};

}  // namespace kestova::addon_host
