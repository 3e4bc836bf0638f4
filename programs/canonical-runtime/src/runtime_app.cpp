#include "kestova/canonical/runtime_app.hpp"

#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "kestova/canonical/low_latency.hpp"
#include "kestova/canonical/output_clock.hpp"
#include "kestova/canonical/route_feed.hpp"
#include "kestova/canonical/route_sender.hpp"
#include "kestova/canonical/state_document.hpp"
#include "kestova/canonical/transitions.hpp"
#include "kestova/common/failure_streak.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/stop_signal.hpp"

namespace kestova::canonical {

namespace {

constexpr int kExitOptions = 2;
constexpr int kExitBarrier = 3;
constexpr int kExitFailed = 4;

// The clock wakes on a deadline and the senders carry its frames on at once: both ask for timely
// scheduling (precise timers; real-time where the process may have it). The clock ranks above the
// senders, so a sender's long write never delays a tick.
constexpr int kClockRealTimePriority = 2;
constexpr int kSenderRealTimePriority = 1;

void createParentDirectories(const std::string& path) {
  if (path.empty()) {
    return;
  }
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
  }
}

// Publishes the state document; one line on standard error for the first failure after a
// success (or at the start), with its cause, and one when it works again, not one every period.
class DocumentPublisher {
 public:
  DocumentPublisher(CanonicalRuntime& runtime, std::uint32_t processId)
      : runtime_(runtime), processId_(processId) {}

  void publish() {
    const std::string text = writeStateDocument(runtime_, processId_);
    std::uint32_t error = 0;
    const bool written = writeFileAtomically(runtime_.options.statePath, text, &error);
    switch (streak_.record(written)) {
      case common::FailureStreak::Change::started: {
        const std::string cause = platform::systemMessage(error);
        runtime_.logErr("core: failed to write state document: " + runtime_.options.statePath +
                        " error=" + std::to_string(error) +
                        (cause.empty() ? std::string() : " (" + cause + ")"));
        break;
      }
      case common::FailureStreak::Change::ended:
        runtime_.logErr("core: state document written again: " + runtime_.options.statePath +
                        " after " + std::to_string(streak_.endedFailures()) + " failed attempts");
        break;
      case common::FailureStreak::Change::none:
        break;
    }
  }

  void publishFinal() {
    publish();
    if (!runtime_.options.summaryPath.empty()) {
      media::writeTextFile(runtime_.options.summaryPath,
                           writeStateDocument(runtime_, processId_));
    }
  }

 private:
  CanonicalRuntime& runtime_;
  std::uint32_t processId_;
  common::FailureStreak streak_;
};

// A thread started by the runtime; the stop sequence joins only those that started.
class RuntimeThread {
 public:
  template <class Body>
  bool start(CanonicalRuntime& runtime, Body body) {
    try {
      thread_ = std::thread([&runtime, body = std::move(body)]() mutable {
        // Whatever escapes a thread ends the run as failed; the stop sequence still joins every
        // thread and writes the final document instead of the process aborting.
        try {
          body();
        } catch (...) {
          failRuntime(runtime, "internal_error");
        }
      });
      return true;
    } catch (const std::system_error&) {
      failRuntime(runtime, "thread_start_failed");
      return false;
    }
  }
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  bool started() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

constexpr std::int64_t kLowLatencyStopGraceNs = 250'000'000;
constexpr std::int64_t kSenderStopGraceNs = 2'000'000'000;

// Waits until the route's sender has finished (one that never started counts as finished) or
// the deadline has passed; then makes it stop at once, waking it from a blocked send.
void stopSenderBy(OutputRoute& route, const RuntimeThread& sender, std::int64_t deadlineNs) {
  if (!sender.started()) {
    return;
  }
  while (!route.finished.load() && media::nowNs() < deadlineNs) {
    platform::sleepForMs(5);
  }
  if (!route.finished.load()) {
    route.stopRequested.store(true);
    route.socket.shutdownFromOutside();
  }
}

void printBanner(const CanonicalRuntime& runtime) {
  const RuntimeOptions& o = runtime.options;
  runtime.logOut(
      "core: running without input; Live/High Quality routes use 1920x1080/24 NV12 black + "
      "48000Hz stereo S16LE silence; Program Thru waits for the first complete input A/V sample "
      "independently of the Canonical reservoir");
  runtime.logOut("core: input endpoint=" + o.inputEndpoint + " live endpoint=" + o.liveEndpoint +
                 " high-quality endpoint=" + o.highQualityEndpoint +
                 " program-thru endpoint=" + o.programThruEndpoint);
  runtime.logOut(std::string("core: program shared fast path=") +
                 (o.programSharedFastPath ? "enabled" : "disabled"));
  runtime.logOut("core: ready video reservoir frames=" +
                 std::to_string(o.configuredReadyVideoFrames) + " source=" +
                 (o.diagnosticOverride ? "diagnostic-environment" : "production-default"));
}

}  // namespace

int runCanonicalRuntime(const std::vector<std::string>& arguments,
                        const RuntimeEnvironment& environment, const RuntimeHooks& hooks) {
  const RuntimeOptions options = parseRuntimeOptions(arguments, environment.readyVideoFrames);
  if (const std::string problem = checkRuntimeOptions(options); !problem.empty()) {
    writeStderrLine("core: " + problem);
    return kExitOptions;
  }
  createParentDirectories(options.statePath);
  createParentDirectories(options.summaryPath);

  CanonicalRuntime runtime(options);
  {
    std::lock_guard lock(runtime.mutex);
    const std::int64_t now = media::nowNs();
    runtime.core.startedAtNs = now;
    runtime.core.updatedAtNs = now;
    runtime.input.state = "no_input";
    runtime.input.reason = "core_start";
    runtime.input.stateChangedAtNs = now;
    appendInputStateLocked(runtime, {"no_input", 0, now, "core_start"});
  }
  DocumentPublisher publisher(runtime, environment.processId);
  [[maybe_unused]] const media::WinsockSession winsock;

  platform::Socket listener = media::listenLoopback(media::endpointPort(options.inputEndpoint));
  if (!listener || !media::setSocketNonBlocking(listener.get(), true)) {
    const std::string reason = media::wsaErrorText();
    {
      std::lock_guard lock(runtime.mutex);
      runtime.core.state = "failed";
      runtime.core.exitReason = "input_listener_failed";
      for (RouteStatusRecord& status : runtime.outputs) {
        status.state = "failed";
      }
      runtime.core.updatedAtNs = media::nowNs();
    }
    publisher.publishFinal();
    writeStderrLine("core: failed to listen on input endpoint: " + reason);
    return kExitOptions;
  }

  if (!outputsTransition(runtime, "black_silence", 0, "core_start", kCanonicalFramesPerBlock)) {
    failRuntime(runtime, "initial_generation_barrier_admission_failed");
    publisher.publishFinal();
    return kExitBarrier;
  }
  if (runtime.routes[kLowLatency].enabled &&
      !lowLatencyTransition(runtime, "black_silence", 0, "core_start", kCanonicalFramesPerBlock)) {
    runtime.logErr("core: initial low-latency barrier dropped locally");
  }
  if (options.programSharedFastPath && runtime.routes[kProgramThru].enabled) {
    programThruStartupTransition(runtime);
    bool refused = false;
    {
      std::lock_guard lock(runtime.mutex);
      refused = runtime.programThruBarrierRefused;
    }
    if (refused) {
      failRuntime(runtime, "initial_program_barrier_admission_failed");
      publisher.publishFinal();
      return kExitBarrier;
    }
  }
  {
    std::lock_guard lock(runtime.mutex);
    runtime.core.state = "running";
    runtime.core.updatedAtNs = media::nowNs();
  }
  printBanner(runtime);

  RuntimeThread senders[kRouteCount];
  RuntimeThread lowLatencyLoop;
  RuntimeThread clockOrLiveLoop;
  RuntimeThread acceptLoop;
  {
    // Worker threads inherit a mask without the stop signals, so the handler always runs on this
    // thread and never interrupts a send or a wait elsewhere.
    const platform::StopSignalBlock block;
    bool ok = true;
    for (int i = 0; i < kRouteCount && ok; ++i) {
      OutputRoute& route = runtime.routes[i];
      if (route.enabled) {
        ok = senders[i].start(runtime, [&runtime, &route] {
          platform::preferTimelyThread(kSenderRealTimePriority);
          routeSenderLoop(runtime, route);
        });
      }
    }
    if (ok && runtime.routes[kLowLatency].enabled) {
      ok = lowLatencyLoop.start(runtime, [&runtime] { lowLatencyRouteLoop(runtime, kLowLatency); });
    }
    if (ok && runtime.liveOrHighQualityEnabled()) {
      if (options.lowLatencyLive) {
        ok = clockOrLiveLoop.start(runtime, [&runtime] { lowLatencyRouteLoop(runtime, kLive); });
      } else {
        ok = clockOrLiveLoop.start(runtime, [&runtime] {
          platform::preferTimelyThread(kClockRealTimePriority);
          outputClockLoop(runtime);
        });
      }
    }
    if (ok && hooks.acceptInputLoop) {
      const platform::SocketHandle listenerHandle = listener.get();
      acceptLoop.start(runtime, [&runtime, &hooks, listenerHandle] {
        hooks.acceptInputLoop(runtime, listenerHandle);
      });
    }
  }

  bool stoppedByFile = false;
  std::int64_t nextWriteNs = media::nowNs();
  try {
    while (runtime.running.load()) {
      if (platform::stopSignalled()) {
        runtime.running.store(false);
        break;
      }
      std::error_code error;
      const bool stopFileExists = std::filesystem::exists(options.stopFile, error);
      if (error) {
        failRuntime(runtime, "stop_file_check_failed");
        break;
      }
      if (stopFileExists) {
        stoppedByFile = true;
        break;
      }
      if (media::nowNs() >= nextWriteNs) {
        publisher.publish();
        nextWriteNs = media::nowNs() + kStatePublishIntervalNs;
      }
      platform::waitForStopSignal(kStopFilePollMs);
    }
  } catch (...) {
    // The threads are running: leave through the stop sequence, never past joinable threads.
    stoppedByFile = false;
    failRuntime(runtime, "internal_error");
  }

  // Stop sequence.
  {
    std::lock_guard lock(runtime.mutex);
    if (runtime.core.state != "failed") {
      runtime.core.state = "stopping";
      runtime.core.exitReason = stoppedByFile ? "stop_file" : "signal";
    }
    runtime.core.stopRequested = true;
    runtime.core.updatedAtNs = media::nowNs();
  }
  runtime.running.store(false);
  const platform::SocketHandle activeInput =
      runtime.activeInputSocket.exchange(platform::kInvalidSocket);
  platform::shutdownSocket(activeInput);
  acceptLoop.join();
  // The input socket and the listener are closed only once nobody uses them any more.
  platform::Socket(activeInput).reset();
  media::closeSocket(listener);
  clockOrLiveLoop.join();
  lowLatencyLoop.join();

  if (stoppedByFile) {
    bool admitted = false;
    {
      std::lock_guard transitionLock(runtime.transitionMutex);
      admitted = enqueueShutdownEof(runtime);
    }
    if (!admitted) {
      failRuntime(runtime, "shutdown_eof_admission_failed");
    }
  }
  for (int index : {kLive, kHighQuality, kProgramThru}) {
    if (runtime.routes[index].enabled) {
      closeRouteQueue(runtime.routes[index].queue);
    }
  }
  if (runtime.routes[kLowLatency].enabled) {
    closeRouteQueue(runtime.routes[kLowLatency].queue);
    stopSenderBy(runtime.routes[kLowLatency], senders[kLowLatency],
                 media::nowNs() + kLowLatencyStopGraceNs);
  }
  // A router that accepts but stops reading lets bytes trickle through for a long time, so a
  // blocked send can outlast its send timeout; the stop does not wait for it beyond a grace.
  const std::int64_t sendersDeadline = media::nowNs() + kSenderStopGraceNs;
  for (int index : {kLive, kHighQuality, kProgramThru}) {
    stopSenderBy(runtime.routes[index], senders[index], sendersDeadline);
  }
  for (RuntimeThread& sender : senders) {
    sender.join();
  }

  bool failed = false;
  std::string exitReason;
  {
    std::lock_guard lock(runtime.mutex);
    if (OutputGenerationRecord* last = newestGenerationLocked(runtime);
        last && last->endedAtNs == 0) {
      last->endedAtNs = media::nowNs();
    }
    if (runtime.core.state != "failed") {
      runtime.core.state = "stopped";
    }
    runtime.core.updatedAtNs = media::nowNs();
    failed = runtime.core.state == "failed";
    exitReason = runtime.core.exitReason;
  }
  publisher.publishFinal();
  runtime.logOut(std::string("core: ") + (failed ? "failed" : "stopped") +
                 " reason=" + exitReason);
  return failed ? kExitFailed : 0;
}

}  // namespace kestova::canonical
