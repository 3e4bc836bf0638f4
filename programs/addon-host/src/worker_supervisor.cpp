/*
 * Runs a set of worker processes, each launch in a job of its own, and takes them through start,
 * readiness, heartbeat, restart and stop. No timer runs here: ready and heartbeat deadlines and
 * due restarts take effect only when pollWorker runs, so a caller has to keep polling. Group calls
 * walk the records in turn, and a record's mutex is held for each step on it. Stopping takes two
 * passes, requestWorkerStop on every chosen record and then stopWorker, which waits. Failures go
 * through setObservedState, which also decides whether a relaunch is due.
 */
#include "kestova/addon_host/worker_supervisor.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "kestova/common/time.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"

namespace kestova::addon_host {

namespace platform = kestova::platform;

namespace {

constexpr std::uint32_t kWaitTimeout = 258;         // what a timed-out wait reports
constexpr std::uint32_t kExitTimeout = 1460;         // ERROR_TIMEOUT: a missed deadline
constexpr std::uint32_t kExitProcessAborted = 1067;  // a stop overrun, a failed launch's clean-up
// The longest wait for a worker to end after it was killed. Such waits happen with the record's
// mutex held, so this also bounds how long they hold up other callers.
constexpr std::int64_t kTerminationWaitMs = 2000;
constexpr std::int64_t kNsPerMs = 1'000'000;

// Keeps a negative setting from turning into a huge unsigned number in the status. msToNs also
// takes negatives as 0, so the reported and the applied timeouts agree.
std::uint64_t nonNegative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Clamps before multiplying, so the product cannot overflow: the largest accepted value is
// 9,223,372,036,854 ms, and anything above it counts as that. A negative value gives 0, a deadline
// that has passed as soon as it is set.
std::int64_t msToNs(std::int64_t ms) {
  const std::int64_t clamped = std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::int64_t>::max() / kNsPerMs);
  return clamped * kNsPerMs;
}

}  // namespace

// One configured worker. Every field but `spec` and `faults` is guarded by `mutex`.
struct WorkerRecord {
  WorkerSpec spec;
  const WorkerFaultInjector* faults = nullptr;
  std::mutex mutex;
  // Copied out to callers under the mutex; they never get a reference to it.
  WorkerStatus status;
  // Created before the process in each launch, so a held process implies a job. terminateWorkerJob
  // relies on that and does not check the pointer.
  std::unique_ptr<platform::Job> job;
  // Holding a value means the worker has not been reaped yet, not that it still runs: an exited
  // worker stays held until a poll or a stop closes it.
  std::optional<platform::Process> process;
  std::optional<platform::NamedEvent> stopEvent;
  std::optional<platform::NamedEvent> readyEvent;
  std::optional<platform::NamedEvent> heartbeatEvent;
  // This and the next three are points on the platform::nowNs() scale. Each has a meaning only in
  // its own phase: starting, running, stopping, or waiting for a restart.
  std::int64_t readyDeadline = 0;
  std::int64_t heartbeatDeadline = 0;
  std::int64_t stopDeadline = 0;
  std::int64_t restartDueTime = 0;
  // A termination failed: the worker may still run, and whatever ends it later must not bring a
  // relaunch (the failure already refused one). Cleared by an explicit start.
  bool terminationFailed = false;

  // An unnamed worker becomes "worker", since the name goes into event names, failures and
  // lookups. The name must be settled before it is copied into the status.
  WorkerRecord(WorkerSpec s, const WorkerFaultInjector* f) : spec(std::move(s)), faults(f) {
    if (spec.name.empty()) {
      spec.name = "worker";
    }
    status.component = spec.name;
    status.restartLimit = spec.restartLimit;
    status.readyTimeoutMs = nonNegative(spec.readyTimeoutMs);
    status.heartbeatTimeoutMs = nonNegative(spec.heartbeatTimeoutMs);
    status.stopTimeoutMs = nonNegative(spec.stopTimeoutMs);
  }
  WorkerRecord(const WorkerRecord&) = delete;
  WorkerRecord& operator=(const WorkerRecord&) = delete;
  ~WorkerRecord();

  // Returns 0 for "no fault". The pointer and the function behind it are both tested, because a
  // supervisor built without an injector still passes the address of an empty one.
  std::uint32_t injected(WorkerFaultPoint point) const {
    return (faults != nullptr && *faults) ? (*faults)(point, spec.name) : 0;
  }
};

namespace {

bool isProcessHeld(const WorkerRecord& r) { return r.process.has_value(); }

// Raises changeCount only on a real change, so setting the same state twice is not counted here.
// Callers that change other fields raise the counter themselves.
void setState(WorkerRecord& r, WorkerState state) {
  if (r.status.observedState != state) {
    r.status.observedState = state;
    ++r.status.changeCount;
  }
}

// Stamps the failure with the record's current generation, so it must be built before a later
// launch raises that number.
AddonErrorObject makeFailure(const WorkerRecord& r, std::string code, std::uint32_t nativeCode,
                             std::string message) {
  return AddonErrorObject{r.spec.name,   std::move(code),          nativeCode,
                          std::move(message), r.status.generation, poc::utcTimestamp()};
}

// A failure of a system call: the operation, then the system's text for the code when it has one.
AddonErrorObject recordWorkerFailure(const WorkerRecord& r, std::string code,
                                     std::uint32_t nativeError, std::string operationText) {
  std::string text = platform::systemMessage(nativeError);
  // System texts may end in a line break: "Access is denied." followed by CR LF is joined as
  // "CreateJobObjectW failed: Access is denied." If nothing is left after trimming, the operation
  // text stands alone, without a colon.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.pop_back();
  }
  if (!text.empty()) {
    operationText += ": " + text;
  }
  return makeFailure(r, std::move(code), nativeError, std::move(operationText));
}

// Leaves lastExitCode as it was when no process is held or it still runs. It must come before
// closeWorkerHandles, which drops the process. An exit code of -1 is stored as 4294967295.
void captureExitCode(WorkerRecord& r) {
  if (r.process) {
    if (const auto code = r.process->exitCode()) {
      // Exit codes are 32-bit values read unsigned, as the protocol shows them.
      r.status.lastExitCode = static_cast<std::int64_t>(static_cast<std::uint32_t>(*code));
    }
  }
}

// Ends the worker's job (whatever the worker left running in it dies with it), reaps the worker
// so no zombie stays behind, and drops the events.
void closeWorkerHandles(WorkerRecord& r) {
  // The job is closed before the wait below; in the other order a live worker would keep running
  // and use up the whole wait.
  if (r.job) {
    r.job->close();
  }
  if (r.process && !r.process->exitCode()) {
    r.process->waitForExit(kTerminationWaitMs);
  }
  r.process.reset();
  r.job.reset();
  r.stopEvent.reset();
  r.readyEvent.reset();
  r.heartbeatEvent.reset();
  // Only the current pid is cleared; lastPid keeps the number for later status reports.
  r.status.pid.reset();
}

// Doubles the base delay once per restart already made and caps it. With a base of 500 and a
// maximum of 3000, counts 0, 1, 2 and 3 give 500, 1000, 2000 and 3000, the last one cut from 4000.
// A base above the maximum gives the maximum.
std::int64_t restartDelayMs(const WorkerSpec& spec, std::uint32_t restartCount) {
  const std::int64_t maximum = std::max<std::int64_t>(spec.restartBackoffMaxMs, 0);
  std::int64_t delay = std::max<std::int64_t>(spec.restartBackoffMs, 0);
  for (std::uint32_t i = 0; i < restartCount && delay < maximum; ++i) {
    // Jumps to the maximum where doubling would overflow; that also ends the loop.
    delay = delay > std::numeric_limits<std::int64_t>::max() / 2 ? maximum : delay * 2;
  }
  return std::min(delay, maximum);
}

// Records a failure along with the state and, if mayRestart is set, works out the restart fields.
// With mayRestart false those fields stay as the caller left them. The caller holds the mutex.
void setObservedState(WorkerRecord& r, WorkerState state, const AddonErrorObject& failure,
                      bool mayRestart) {
  auto& st = r.status;
  st.error = failure;
  st.lastFailureState = state;
  st.lastFailure = failure;
  ++st.changeCount;
  setState(r, state);
  if (!mayRestart) {
    return;
  }
  // Cleared before the desired state is looked at, so a failure during a stop leaves no restart
  // pending.
  st.restartPending = false;
  st.restartBackoffMs = 0;
  if (st.desiredState != "running") {
    return;
  }
  // With a restartLimit of 2 there can be three launches: the explicit start at count 0 and
  // relaunches that raise the count to 1 and 2. A failure at count 2 sets restartExhausted. The
  // count is not reset when a worker reaches running, only by startWorker.
  if (!r.terminationFailed && st.restartCount < st.restartLimit) {
    const std::int64_t delay = restartDelayMs(r.spec, st.restartCount);
    st.restartPending = true;
    st.restartExhausted = false;
    st.restartBackoffMs = static_cast<std::uint64_t>(delay);
    r.restartDueTime = platform::nowNs() + msToNs(delay);
  } else {
    st.restartExhausted = true;
  }
  ++st.changeCount;
}

// True once the job is terminated and its worker seen to end; else `error` says why not.
bool terminateWorkerJob(WorkerRecord& r, int exitCode, std::uint32_t& error) {
  // Nothing to end counts as success, and lastExitCode is then left alone.
  if (!isProcessHeld(r)) {
    return true;
  }
  if (const std::uint32_t fault = r.injected(WorkerFaultPoint::terminate)) {
    error = fault;
    return false;
  }
  r.job->terminate(exitCode);
  // On a timeout the handles stay, so later polls can still see the worker end, and startWorker
  // refuses to launch a second one beside it.
  if (!r.process->waitForExit(kTerminationWaitMs)) {
    error = kExitTimeout;
    return false;
  }
  captureExitCode(r);
  closeWorkerHandles(r);
  return true;
}

// Terminates after a missed deadline or failed wait; a failed termination refuses every relaunch.
void failAndTerminate(WorkerRecord& r, WorkerState state, const AddonErrorObject& failure,
                      const char* terminateCode, const char* terminateText) {
  std::uint32_t error = 0;
  if (terminateWorkerJob(r, static_cast<int>(kExitTimeout), error)) {
    setObservedState(r, state, failure, true);
    return;
  }
  // Set before setObservedState is called with mayRestart false, which leaves these restart fields
  // untouched. The flag lasts until an explicit start, so the later exit of this worker ends in
  // restartExhausted, not in a relaunch.
  r.terminationFailed = true;
  r.status.restartPending = false;
  r.status.restartExhausted = true;
  // The termination failure takes the place of the one that led here; the state still tells which
  // deadline or wait it was.
  setObservedState(r, state, recordWorkerFailure(r, terminateCode, error, terminateText), false);
}

// Makes one attempt, with the mutex held and no process held. Each failure path closes what was
// opened and goes through fail, which may schedule the next attempt, so false does not mean the
// worker is given up.
bool launchWorkerProcess(WorkerRecord& r, bool isRestart) {
  auto& st = r.status;
  st.restartPending = false;
  st.restartBackoffMs = 0;
  if (isRestart) {
    // Counted before the attempt, so a relaunch that fails at once also uses up the limit and gets
    // the next longer delay.
    ++st.restartCount;
  }
  // The generation is part of the event names, so each launch gets fresh names and a late signal
  // meant for an earlier worker cannot mark this one as ready.
  ++st.generation;
  ++st.changeCount;
  st.lastStopForced = false;
  st.error.reset();
  setState(r, WorkerState::starting);

  const auto fail = [&](const AddonErrorObject& failure) {
    setObservedState(r, WorkerState::startup_failed, failure, true);
    return false;
  };
  if (r.spec.executable.empty()) {
    return fail(makeFailure(r, "worker_not_configured", 0, "no worker executable was configured"));
  }

  // The events exist before the worker does, so it finds them however fast it starts.
  const std::uint64_t hostPid = static_cast<std::uint64_t>(platform::currentProcessId());
  const std::string stopName = workerEventName(r.spec.name, "stop", hostPid, st.generation);
  const std::string readyName = workerEventName(r.spec.name, "ready", hostPid, st.generation);
  const std::string heartbeatName =
      workerEventName(r.spec.name, "heartbeat", hostPid, st.generation);
  std::uint32_t error = r.injected(WorkerFaultPoint::eventCreate);
  if (error == 0) {
    // Each event is created only if the one before it succeeded, so error keeps the first cause.
    // Stop and ready are manual-reset and stay set once signalled; a test of ready does not use it
    // up.
    r.stopEvent = platform::NamedEvent::create(stopName, platform::EventReset::manual, false, &error);
  }
  if (error == 0 && r.stopEvent) {
    r.readyEvent =
        platform::NamedEvent::create(readyName, platform::EventReset::manual, false, &error);
  }
  if (error == 0 && r.readyEvent) {
    r.heartbeatEvent =
        platform::NamedEvent::create(heartbeatName, platform::EventReset::automatic, false, &error);
  }
  if (error != 0 || !r.stopEvent || !r.readyEvent || !r.heartbeatEvent) {
    closeWorkerHandles(r);
    return fail(recordWorkerFailure(r, "worker_event_create_failed",
                                    error != 0 ? error : platform::kErrorGenFailure,
                                    "CreateEventW(worker lifecycle) failed"));
  }

  if ((error = r.injected(WorkerFaultPoint::jobCreate)) != 0) {
    closeWorkerHandles(r);
    return fail(recordWorkerFailure(r, "job_create_failed", error, "CreateJobObjectW failed"));
  }
  // The keeper makes the job hold when the host is killed: the worker and everything it started
  // end with it.
  r.job = std::make_unique<platform::Job>(platform::Job::OwnerDeath::killMembers);
  if ((error = r.injected(WorkerFaultPoint::jobConfigure)) != 0) {
    closeWorkerHandles(r);
    return fail(recordWorkerFailure(r, "job_configure_failed", error,
                                    "SetInformationJobObject failed"));
  }

  platform::ProcessOptions options;
  options.executable = r.spec.executable;
  options.arguments = buildWorkerArguments(r.spec, stopName, readyName, heartbeatName);
  options.workingDirectory = r.spec.workingDirectory.value_or(std::string{});
  options.standardInput = platform::ChildStdio::null();
  options.standardOutput = platform::ChildStdio::null();
  options.standardError = platform::ChildStdio::null();
  // A direct child dies with the host even before the job's keeper has its group.
  options.killWithParent = true;
  error = r.injected(WorkerFaultPoint::processCreate);
  bool joiningFailed = false;
  if (error == 0) {
    platform::StartError startError;
    r.process = platform::Process::start(options, r.job.get(), &startError);
    if (!r.process) {
      // A start that fails without a code still needs a nonzero one, since the checks below take 0
      // as success.
      error = startError.code != 0 ? startError.code : platform::kErrorGenFailure;
      // The child never ran: it is held until its job holds it, and ends when that fails.
      joiningFailed = startError.stage == platform::StartError::Stage::job;
    }
  }
  if (error != 0 && joiningFailed) {
    closeWorkerHandles(r);
    return fail(recordWorkerFailure(r, "job_assign_failed", error,
                                    "AssignProcessToJobObject failed"));
  }
  if (error != 0) {
    closeWorkerHandles(r);
    return fail(recordWorkerFailure(r, "process_create_failed", error,
                                    "CreateProcessW(worker) failed"));
  }

  // The process joins its job as it starts and is let run once the job holds it: these two
  // failures have no trigger of their own afterwards and are reached by an injected fault.
  if ((error = r.injected(WorkerFaultPoint::jobAssign)) != 0) {
    // Ends the process itself and not its job, as this case stands for a worker the job does not
    // hold.
    r.process->terminate(static_cast<int>(kExitProcessAborted));
    r.process->waitForExit(kTerminationWaitMs);
    closeWorkerHandles(r);
    return fail(recordWorkerFailure(r, "job_assign_failed", error,
                                    "AssignProcessToJobObject failed"));
  }
  if ((error = r.injected(WorkerFaultPoint::processResume)) != 0) {
    r.job->terminate(static_cast<int>(kExitProcessAborted));
    r.process->waitForExit(kTerminationWaitMs);
    closeWorkerHandles(r);
    return fail(recordWorkerFailure(r, "process_resume_failed", error,
                                    "ResumeThread(worker) failed"));
  }

  const auto pid = static_cast<std::uint32_t>(r.process->pid());
  st.pid = pid;
  st.lastPid = pid;
  // Counted from the end of the launch, so time spent creating events and the process does not
  // shorten the worker's time to get ready.
  r.readyDeadline = platform::nowNs() + msToNs(r.spec.readyTimeoutMs);
  return true;
}

// Moves one worker forward by at most one step; the caller holds the mutex. The exit check comes
// before the state checks, so a worker that has ended is never reported as hung or late.
void pollWorker(WorkerRecord& r) {
  const std::int64_t now = platform::nowNs();
  auto& st = r.status;
  if (!isProcessHeld(r)) {
    // After a failure this is the only way back to a launch. The due time is a lower bound: the
    // relaunch happens at the first poll at or after it.
    if (st.desiredState == "running" && st.restartPending && now >= r.restartDueTime) {
      launchWorkerProcess(r, true);
    }
    return;
  }

  if (const std::uint32_t fault = r.injected(WorkerFaultPoint::processWait)) {
    // Without a usable wait the worker cannot be watched any more, so its job is ended before a
    // relaunch could put a second worker beside it.
    closeWorkerHandles(r);
    setObservedState(r, WorkerState::crashed,
                     recordWorkerFailure(r, "process_wait_failed", fault,
                                         "WaitForSingleObject(worker) failed"),
                     true);
    return;
  }

  if (r.process->exitCode()) {
    captureExitCode(r);
    const auto exit = static_cast<std::uint32_t>(st.lastExitCode.value_or(0));
    const bool wasStarting = st.observedState == WorkerState::starting;
    // Read before the handles go, as closing drops the ready event. A worker that signalled ready
    // and exited between two polls counts as crashed, not as a failed startup.
    const bool readyBeforeExit = wasStarting && r.readyEvent && r.readyEvent->test();
    closeWorkerHandles(r);
    if (st.desiredState == "running") {
      if (wasStarting && !readyBeforeExit) {
        setObservedState(r, WorkerState::startup_failed,
                         makeFailure(r, "startup_exit", exit, "worker exited before signaling ready"),
                         true);
      } else if (r.spec.isGenericWorker) {
        setObservedState(r, WorkerState::crashed,
                         makeFailure(r, "child_exited", exit,
                                     "worker exited without a system.stop command"),
                         true);
      } else {
        setObservedState(r, WorkerState::crashed,
                         makeFailure(r, "process_crashed", exit,
                                     "component process exited unexpectedly"),
                         true);
      }
    } else {
      // An exit after a stop request is the wanted outcome whatever the exit code was, so no
      // failure is recorded.
      st.error.reset();
      ++st.changeCount;
      setState(r, WorkerState::stopped);
    }
    return;
  }

  if (st.observedState == WorkerState::running) {
    // Auto-reset: the test consumes the pulse, so several pulses between polls count as one.
    if (r.heartbeatEvent && r.heartbeatEvent->test()) {
      // Counted from the poll, not from the pulse. With a timeout of 5000 ms, a pulse seen at
      // 12000 moves the deadline to 17000; the first poll from then on that finds no new pulse
      // reports the worker as hung. A late pulse found by that poll still saves it.
      r.heartbeatDeadline = now + msToNs(r.spec.heartbeatTimeoutMs);
    }
    if (now < r.heartbeatDeadline) {
      return;
    }
    failAndTerminate(r, WorkerState::hung,
                     makeFailure(r, "heartbeat_timeout", kWaitTimeout,
                                 "worker stopped sending heartbeat notifications"),
                     "hang_terminate_failed", "failed to terminate hung worker");
    return;
  }

  if (st.observedState == WorkerState::starting) {
    if (const std::uint32_t fault = r.injected(WorkerFaultPoint::readyWait)) {
      failAndTerminate(r, WorkerState::startup_failed,
                       recordWorkerFailure(r, "ready_wait_failed", fault,
                                           "waiting for worker ready notification failed"),
                       "ready_wait_terminate_failed",
                       "failed to terminate worker after ready wait failure");
      return;
    }
    // Tested before the deadline, so a worker that became ready late but before this poll is
    // accepted. The heartbeat deadline is set here, before the first check in the running state
    // needs it.
    if (r.readyEvent && r.readyEvent->test()) {
      r.heartbeatDeadline = now + msToNs(r.spec.heartbeatTimeoutMs);
      setState(r, WorkerState::running);
      return;
    }
    if (now < r.readyDeadline) {
      return;
    }
    failAndTerminate(r, WorkerState::startup_failed,
                     makeFailure(r, "ready_timeout", kWaitTimeout,
                                 "worker did not signal ready before the startup deadline"),
                     "startup_terminate_failed", "failed to terminate worker after ready timeout");
  }
  // Stopping and the failure states: stopWorker handles a stop; a worker left by a failed
  // termination is watched for its exit above.
}

// Refuses while a process is held or a restart is still to come; a worker that used up its
// restarts may be started again. The poll comes first, so a worker that has just exited is judged
// by its present state.
WorkerOperationResult startWorker(WorkerRecord& r) {
  std::lock_guard<std::mutex> lock(r.mutex);
  pollWorker(r);
  auto& st = r.status;
  if (isProcessHeld(r) || (st.desiredState == "running" && !st.restartExhausted)) {
    return {false, st,
            AddonErrorObject{r.spec.name, "already_running", 0,
                             "worker is already running or awaiting restart", st.generation,
                             poc::utcTimestamp()}};
  }
  st.desiredState = "running";
  st.restartCount = 0;
  st.restartPending = false;
  st.restartExhausted = false;
  st.restartBackoffMs = 0;
  st.lastExitCode.reset();
  st.error.reset();
  st.lastFailureState.reset();
  st.lastFailure.reset();
  r.terminationFailed = false;
  ++st.changeCount;
  // On failure the returned status may already show restartPending: the start is reported as
  // failed, yet later polls try again.
  const bool ok = launchWorkerProcess(r, false);
  return {ok, st, ok ? std::nullopt : st.error};
}

// First half of a stop: it signals and sets the deadline but does not wait for the worker to exit
// on its own, so that several workers can shut down side by side.
void requestWorkerStop(WorkerRecord& r) {
  std::lock_guard<std::mutex> lock(r.mutex);
  auto& st = r.status;
  if (st.desiredState != "stopped") {
    // Must come before the poll below. If that poll finds a crash or a hang, setObservedState sees
    // "stopped" and schedules no restart.
    st.desiredState = "stopped";
    ++st.changeCount;
  }
  st.restartPending = false;
  st.restartExhausted = false;
  st.restartBackoffMs = 0;
  pollWorker(r);
  if (isProcessHeld(r)) {
    setState(r, WorkerState::stopping);
    if (r.stopEvent) {
      r.stopEvent->set();
    }
    r.stopDeadline = platform::nowNs() + msToNs(r.spec.stopTimeoutMs);
  } else {
    st.error.reset();
    ++st.changeCount;
    setState(r, WorkerState::stopped);
  }
}

// Second half of a stop; it relies on the deadline set by requestWorkerStop. The mutex is held
// during the wait, so a poll of this worker from another thread blocks until the stop is over.
WorkerOperationResult stopWorker(WorkerRecord& r) {
  std::lock_guard<std::mutex> lock(r.mutex);
  pollWorker(r);
  auto& st = r.status;
  const auto stoppedCleanly = [&] {
    // Clears the current error but leaves lastFailure and lastFailureState, so an earlier crash
    // stays visible after the stop.
    st.error.reset();
    ++st.changeCount;
    setState(r, WorkerState::stopped);
    return WorkerOperationResult{true, st, std::nullopt};
  };
  if (!isProcessHeld(r)) {
    return stoppedCleanly();
  }
  if (const std::uint32_t fault = r.injected(WorkerFaultPoint::stopWait)) {
    const auto failure =
        recordWorkerFailure(r, "process_stop_failed", fault, "waiting for worker stop failed");
    setObservedState(r, WorkerState::stop_timeout, failure, true);
    return {false, st, failure};
  }
  // Whole milliseconds, rounded down: 2,500,000 ns left gives 2. A deadline already passed gives
  // 0, so the wait becomes a mere check.
  const std::int64_t leftMs = std::max<std::int64_t>(0, r.stopDeadline - platform::nowNs()) / kNsPerMs;
  if (r.process->waitForExit(leftMs)) {
    captureExitCode(r);
    closeWorkerHandles(r);
    return stoppedCleanly();
  }
  st.lastStopForced = true;
  auto failure = makeFailure(r, "stop_timeout", kWaitTimeout,
                             "worker exceeded the stop deadline and was terminated");
  std::uint32_t error = 0;
  if (!terminateWorkerJob(r, static_cast<int>(kExitProcessAborted), error)) {
    r.terminationFailed = true;
    failure = recordWorkerFailure(r, "stop_terminate_failed", error,
                                  "TerminateJobObject(worker) failed");
  }
  // The desired state is "stopped" after requestWorkerStop, so passing true here clears the
  // restart fields and schedules nothing.
  setObservedState(r, WorkerState::stop_timeout, failure, true);
  return {false, st, failure};
}

WorkerStatus polledStatus(WorkerRecord& r) {
  std::lock_guard<std::mutex> lock(r.mutex);
  pollWorker(r);
  return r.status;
}

AddonErrorObject componentNotConfigured() {
  return AddonErrorObject{"protocol", "component_not_configured", 0,
                          "requested component is not configured", 0, poc::utcTimestamp()};
}

// Adds the status whether or not the operation succeeded, but keeps only the first failure of the
// group.
void addResult(WorkerGroupResult& group, WorkerOperationResult result) {
  if (!result.ok) {
    group.ok = false;
    if (!group.failure) {
      group.failure = std::move(result.failure);
    }
  }
  group.statuses.push_back(std::move(result.status));
}

// For a name without a record: no status is added, so a group may hold fewer statuses than names
// were asked for.
void fail(WorkerGroupResult& group, AddonErrorObject failure) {
  group.ok = false;
  if (!group.failure) {
    group.failure = std::move(failure);
  }
}

// A failed worker counts as settled once no restart is pending; an empty list is settled too.
bool settled(const std::vector<WorkerStatus>& statuses) {
  return std::none_of(statuses.begin(), statuses.end(), [](const WorkerStatus& s) {
    return s.observedState == WorkerState::starting || s.restartPending;
  });
}

// Anything but running fails the group. A stopped worker carries no error, so ok can be false with
// no failure set. A failure already in the group is kept.
void judgeTransition(WorkerGroupResult& group) {
  for (const auto& status : group.statuses) {
    if (status.observedState != WorkerState::running) {
      group.ok = false;
      if (!group.failure && status.error) {
        group.failure = status.error;
      }
    }
  }
}

}  // namespace

// Defined down here because closeWorkerHandles is declared after the struct. It takes no lock, so
// no other thread may still use the record.
WorkerRecord::~WorkerRecord() { closeWorkerHandles(*this); }

std::string_view workerStateName(WorkerState state) {
  switch (state) {
    case WorkerState::stopped: return "stopped";
    case WorkerState::starting: return "starting";
    case WorkerState::running: return "running";
    case WorkerState::stopping: return "stopping";
    case WorkerState::startup_failed: return "startup_failed";
    case WorkerState::crashed: return "crashed";
    case WorkerState::hung: return "hung";
    case WorkerState::stop_timeout: return "stop_timeout";
  }
  // Reached only for a value outside the enumerators; the switch has no default case.
  return "crashed";
}

// Component "border", kind "stop", host process 4120 and generation 2 give
// Local\talovin2-addon-border-stop-4120-2. The process id keeps two hosts running at once from
// sharing events.
std::string workerEventName(std::string_view component, std::string_view kind,
                            std::uint64_t hostProcessId, std::uint64_t generation) {
  std::string name = "Local\\talovin2-addon-";
  name.append(component).append("-").append(kind).append("-");
  name += std::to_string(hostProcessId) + "-" + std::to_string(generation);
  return name;
}

std::vector<std::string> buildWorkerArguments(const WorkerSpec& spec, const std::string& stopName,
                                              const std::string& readyName,
                                              const std::string& heartbeatName) {
  std::vector<std::string> arguments = spec.arguments;
  arguments.insert(arguments.end(), {"--stop-event", stopName, "--ready-event", readyName,
                                     "--heartbeat-event", heartbeatName});
  return arguments;
}

// Quotes one argument by the rules the Windows C runtime uses to split a command line. Text
// without blanks or quotes is passed as it is, and empty text becomes a pair of quotes so the
// argument is not lost.
std::string quoteArgument(std::string_view text) {
  if (!text.empty() && text.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(text);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes are special only in front of a quote: each is doubled and one more escapes the
      // quote, so one backslash and a quote become three backslashes and a quote. Before other
      // characters they stay as they are.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

WorkerSupervisor::WorkerSupervisor(std::vector<WorkerSpec> specs, WorkerFaultInjector faults)
    : faults_(std::move(faults)) {
  records_.reserve(specs.size());
  for (auto& spec : specs) {
    // Held by pointer since a record has a mutex and cannot be moved. Each record points at
    // faults_ in this object, so the injector must stay at that address.
    records_.push_back(std::make_unique<WorkerRecord>(std::move(spec), &faults_));
  }
}

WorkerSupervisor::~WorkerSupervisor() {
  // Every stop event is set before the first wait, so the end takes about the largest stop
  // timeout rather than their sum.
  for (auto& record : records_) {
    requestWorkerStop(*record);
  }
  for (auto& record : records_) {
    stopWorker(*record);
  }
}

// Returns the first match, so a second record with the same name cannot be reached by name. The
// record stays owned by records_.
WorkerRecord* WorkerSupervisor::find(std::string_view name) const {
  for (const auto& record : records_) {
    if (record->spec.name == name) {
      return record.get();
    }
  }
  return nullptr;
}

bool WorkerSupervisor::hasComponent(std::string_view name) const { return find(name) != nullptr; }

// Does not wait for readiness; waitForTransition does that. A worker already running or awaiting
// restart makes the group fail, unlike in startComponents.
WorkerGroupResult WorkerSupervisor::startAllWorkers() {
  WorkerGroupResult group;
  for (auto& record : records_) {
    addResult(group, startWorker(*record));
  }
  return group;
}

WorkerGroupResult WorkerSupervisor::startComponents(const std::vector<std::string>& names) {
  WorkerGroupResult group;
  for (const auto& name : names) {
    WorkerRecord* record = find(name);
    if (record == nullptr) {
      fail(group, componentNotConfigured());
      continue;
    }
    WorkerStatus status = polledStatus(*record);
    // Asking for a worker that is already up, or will be restarted, counts as success and just
    // reports its status.
    if (status.desiredState == "running" && !status.restartExhausted) {
      group.statuses.push_back(std::move(status));
      continue;
    }
    addResult(group, startWorker(*record));
  }
  return group;
}

WorkerGroupResult WorkerSupervisor::stopAllWorkers() {
  WorkerGroupResult group;
  // Signals every worker before waiting for the first. With stop timeouts of 5000, 3000 and 4000
  // ms the deadlines run together and pass after about 5000, not 12000.
  for (auto& record : records_) {
    requestWorkerStop(*record);
  }
  for (auto& record : records_) {
    addResult(group, stopWorker(*record));
  }
  return group;
}

WorkerGroupResult WorkerSupervisor::stopComponents(const std::vector<std::string>& names) {
  WorkerGroupResult group;
  std::vector<WorkerRecord*> known;
  for (const auto& name : names) {
    if (WorkerRecord* record = find(name)) {
      // A name given twice is signalled twice and gets two statuses; the second stopWorker
      // normally finds nothing held and reports a clean stop.
      requestWorkerStop(*record);
      known.push_back(record);
    } else {
      fail(group, componentNotConfigured());
    }
  }
  for (WorkerRecord* record : known) {
    addResult(group, stopWorker(*record));
  }
  return group;
}

// Records are locked one after another, so the statuses are not a snapshot of a single moment. The
// poll itself may relaunch or terminate workers.
std::vector<WorkerStatus> WorkerSupervisor::pollAllWorkers() {
  std::vector<WorkerStatus> statuses;
  statuses.reserve(records_.size());
  for (auto& record : records_) {
    statuses.push_back(polledStatus(*record));
  }
  return statuses;
}

WorkerGroupResult WorkerSupervisor::waitForTransition() {
  std::vector<WorkerStatus> statuses = pollAllWorkers();
  std::uint64_t largestReady = 0;
  for (const auto& status : statuses) {
    largestReady = std::max(largestReady, status.readyTimeoutMs);
  }
  // The largest ready timeout plus 100 ms, so that a worker missing its own deadline can still be
  // polled as failed. With 5000 as the largest, the loop ends after about 5100 ms. The cap keeps
  // the cast and the addition in range.
  const std::int64_t deadline =
      platform::nowNs() + msToNs(static_cast<std::int64_t>(std::min<std::uint64_t>(largestReady, 1ull << 40)) + 100);
  for (;;) {
    // These polls also drive the workers, so a restart that falls due during the wait is launched
    // from here, and its new start must settle as well.
    statuses = pollAllWorkers();
    if (statuses.empty() || settled(statuses) || platform::nowNs() >= deadline) {
      break;
    }
    platform::sleepForMs(1);
  }
  WorkerGroupResult group;
  group.statuses = std::move(statuses);
  judgeTransition(group);
  return group;
}

WorkerGroupResult WorkerSupervisor::waitForComponentTransition(
    const std::vector<std::string>& names) {
  WorkerGroupResult group;
  std::vector<WorkerRecord*> known;
  std::uint64_t largestReady = 0;
  for (const auto& name : names) {
    if (WorkerRecord* record = find(name)) {
      known.push_back(record);
      largestReady = std::max(largestReady, polledStatus(*record).readyTimeoutMs);
    } else {
      // Unknown names fail the group at once, but the known workers are still waited for. With no
      // known name the list is empty and the loop ends on its first pass.
      fail(group, componentNotConfigured());
    }
  }
  const std::int64_t deadline =
      platform::nowNs() + msToNs(static_cast<std::int64_t>(std::min<std::uint64_t>(largestReady, 1ull << 40)) + 100);
  std::vector<WorkerStatus> statuses;
  for (;;) {
    statuses.clear();
    for (WorkerRecord* record : known) {
      statuses.push_back(polledStatus(*record));
    }
    if (statuses.empty() || settled(statuses) || platform::nowNs() >= deadline) {
      break;
    }
    platform::sleepForMs(1);
  }
  group.statuses = std::move(statuses);
  judgeTransition(group);
  return group;
}

}  // namespace kestova::addon_host
