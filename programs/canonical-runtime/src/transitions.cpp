/*
 * Moves the output routes from one generation to the next. A transition works out the next number,
 * builds a barrier for it, offers that to the route's queue, and publishes the new signal only
 * once the queue has taken it. Live and high quality move together under one number, while
 * program-thru and low latency each count on their own. The runtime mutex is held just to read the
 * old number and to publish the new state, not while a barrier is offered. Route or transition
 * locks are taken before it and keep the number from being used twice.
 */
#include "kestova/canonical/transitions.hpp"

#include <mutex>

#include "kestova/canonical/route_feed.hpp"

namespace kestova::canonical {

namespace {

// The packets are taken by value and moved on, so a caller passing a temporary causes no copy.
RouteBatch barrierBatch(std::uint32_t generation, RoutePackets packets) {
  RouteBatch batch;
  batch.generation = generation;
  batch.kind = BatchKind::barrier;
  batch.packets = std::move(packets);
  return batch;
}

// Moves the steady runs that ended with this transition from the steady to the switching counts.
void rebookSteadyRunsLocked(CanonicalRuntime& runtime, OutputGenerationRecord& record) {
  // The caller holds the runtime mutex and passes the record that is closing. Repeats and
  // underflows are kept both in the overall clock and in the record, so each move is made in both
  // and their totals stay the same.
  OutputClockCounters& clock = runtime.clock;
  if (const std::uint64_t run = record.steadyRepeatRun; run != 0) {
    // With a run of 3, a clock count of 10 and a record count of 5, the steady counts become 7 and
    // 2 and both switching counts grow by 3. If either count is below the run, nothing moves,
    // since subtracting would take it below zero.
    if (clock.steadyRepeatVideoFrames >= run && record.steadyRepeatVideoFrames >= run) {
      clock.steadyRepeatVideoFrames -= run;
      clock.switchingRepeatVideoFrames += run;
      record.steadyRepeatVideoFrames -= run;
      record.switchingRepeatVideoFrames += run;
    }
  }
  // Tested apart from the repeats, so one kind of run can be moved while the other is left alone.
  if (const std::uint64_t run = record.steadyUnderflowRun; run != 0) {
    if (clock.steadyAudioUnderflowBlocks >= run && record.steadyAudioUnderflowBlocks >= run) {
      clock.steadyAudioUnderflowBlocks -= run;
      clock.switchingAudioUnderflowBlocks += run;
      record.steadyAudioUnderflowBlocks -= run;
      record.switchingAudioUnderflowBlocks += run;
    }
  }
  if (const std::uint64_t run = record.steadyEmptyFifoRun; run != 0) {
    ReadyReservoirRecord& reservoir = record.readyReservoir;
    // An empty reading was counted twice, as an empty one and as a depth sample, so both counts
    // must cover the run.
    if (reservoir.steadyVideoFifoEmptyBeforeOutputCount >= run &&
        reservoir.steadyVideoFifoDepthSamples >= run) {
      reservoir.steadyVideoFifoEmptyBeforeOutputCount -= run;
      reservoir.switchingVideoFifoEmptyBeforeOutputCount += run;
      reservoir.steadyVideoFifoDepthSamples -= run;
      // With no steady samples left, the old minimum and maximum describe nothing, so they are
      // cleared along with their flag.
      if (reservoir.steadyVideoFifoDepthSamples == 0) {
        reservoir.steadyDepthObserved = false;
        reservoir.steadyVideoFifoMinDepthBeforeOutput = 0;
        reservoir.steadyVideoFifoMaxDepthBeforeOutput = 0;
      } else if (reservoir.steadyVideoFifoEmptyBeforeOutputCount == 0) {
        // The empty readings had held the minimum at 0. For depths 3, 2, 4, 0, 0 and a run of 2,
        // three samples and no empty ones remain, so the minimum becomes 2. If some empty readings
        // remain, 0 is still right.
        reservoir.steadyVideoFifoMinDepthBeforeOutput = reservoir.steadyMinNonEmptyDepth;
      }
    }
  }
  // Cleared even when nothing was moved, so the same run cannot be booked again.
  record.steadyRepeatRun = 0;
  record.steadyUnderflowRun = 0;
  record.steadyEmptyFifoRun = 0;
}

// Used for the log line only; gives text such as 1280x720@24/1 followed by the pixel format.
std::string pictureText(const RoutePicture& picture) {
  return std::to_string(picture.width) + "x" + std::to_string(picture.height) + "@" +
         std::to_string(picture.frameRateNumerator) + "/" +
         std::to_string(picture.frameRateDenominator) + " pixelFormat=" + picture.pixelFormat;
}

// Shared by the startup and the active transition. A disabled route counts as success, since there
// is nothing to do. On refusal the route keeps its picture, generation and signal.
bool programThruTransitionTo(CanonicalRuntime& runtime, const std::string& state,
                             const RoutePicture& picture, std::uint32_t inputGeneration,
                             std::uint32_t framesPerBlock, const std::string& reason,
                             const std::string& sharedSessionId) {
  OutputRoute& route = runtime.routes[kProgramThru];
  if (!route.enabled) {
    return true;
  }
  // Held to the end, so programThruInactive or another transition cannot pick the same number in
  // between.
  std::lock_guard sendLock(route.sendMutex);
  RouteSignalRecord next;
  {
    std::lock_guard lock(runtime.mutex);
    // Only a proposal until the barrier is admitted. From generation 7 this gives 8, and after a
    // refusal the next attempt gives 8 again.
    next.generation = runtime.programThruSignal.generation + 1;
  }
  next.state = state;
  next.inputGeneration = inputGeneration;
  next.framesPerBlock = framesPerBlock;
  next.transitionedAtNs = media::nowNs();
  next.activationVideoFrames = 0;
  next.reason = reason;
  next.sharedSessionId = sharedSessionId;

  // The picture becomes the route's only once its barrier is in the queue.
  QueueAdmission admission = admitGenerationBarrier(
      route.queue, next.generation,
      barrierBatch(next.generation, buildGenerationBarrier(route.profileId, picture, next)));
  // Comes before the check, so a refused barrier is counted too.
  countRouteAdmission(runtime, kProgramThru, admission);
  if (!admission.admitted) {
    return false;
  }
  route.picture = picture;
  // Stored after admission, so the route does not show a generation whose barrier is not yet
  // queued.
  route.generation.store(next.generation);
  {
    std::lock_guard lock(runtime.mutex);
    // The signal, the route status and the update time change under one lock, so
    // writeStateDocument sees them together.
    runtime.programThruSignal = next;
    applyTransitionToRouteLocked(runtime, kProgramThru, next);
    runtime.core.updatedAtNs = next.transitionedAtNs;
  }
  runtime.logOut("core: program-thru generation=" + std::to_string(next.generation) +
                 " inputGeneration=" + std::to_string(inputGeneration) +
                 " format=" + pictureText(picture));
  return true;
}

}  // namespace

// Moves live and high quality to one common generation. Returns true when both are disabled, and
// otherwise only if each enabled route admitted its barrier.
bool outputsTransition(CanonicalRuntime& runtime, const std::string& state,
                       std::uint32_t inputGeneration, const std::string& reason,
                       std::uint32_t framesPerBlock) {
  OutputRoute& live = runtime.routes[kLive];
  OutputRoute& highQuality = runtime.routes[kHighQuality];
  if (!live.enabled && !highQuality.enabled) {
    return true;
  }
  // Both send locks are taken in one step, which avoids a deadlock with code that takes them in
  // the other order. They are taken even if one route is disabled.
  std::scoped_lock sendLocks(live.sendMutex, highQuality.sendMutex);
  std::lock_guard transitionLock(runtime.transitionMutex);

  RouteSignalRecord next;
  {
    std::lock_guard lock(runtime.mutex);
    next.generation = runtime.signal.generation + 1;
  }
  next.state = state;
  next.inputGeneration = inputGeneration;
  next.framesPerBlock = framesPerBlock;
  next.transitionedAtNs = media::nowNs();
  // Only the active state asks for frames: with 4 configured it gives 4, or 1 when live runs in
  // low-latency mode. Other states give 0.
  next.activationVideoFrames =
      state == "active" ? (runtime.lowLatencyLive ? 1 : runtime.configuredReadyVideoFrames) : 0;
  next.reason = reason;

  // Indexed by the route constants themselves, so kLive and kHighQuality have to be 0 and 1.
  QueueAdmission admissions[2];
  bool refused = false;
  for (int index : {kLive, kHighQuality}) {
    OutputRoute& route = runtime.routes[index];
    if (!route.enabled) {
      continue;
    }
    admissions[index] = admitGenerationBarrier(
        route.queue, next.generation, barrierBatch(next.generation, buildGenerationBarrier(route, next)));
    if (admissions[index].admitted) {
      route.generation.store(next.generation);
    } else {
      refused = true;
    }
  }
  if (refused) {
    runtime.logErr("core: failed to admit required generation barrier " +
                   std::to_string(next.generation));
    return false;
  }
  for (int index : {kLive, kHighQuality}) {
    if (runtime.routes[index].enabled) {
      countRouteAdmission(runtime, index, admissions[index]);
    }
  }
  {
    std::lock_guard lock(runtime.mutex);
    const std::int64_t now = media::nowNs();
    // There is no record to close on the first transition. This must come before the new record is
    // added, because the newest one would then be the wrong one.
    if (OutputGenerationRecord* closing = newestGenerationLocked(runtime)) {
      // The time is read again after the barriers were queued, so this end can be slightly later
      // than the start of the next generation.
      closing->endedAtNs = now;
      rebookSteadyRunsLocked(runtime, *closing);
    }
    runtime.signal = next;
    ++runtime.signalTransitionCount;
    OutputGenerationRecord record;
    record.outputGeneration = next.generation;
    record.inputGeneration = next.inputGeneration;
    record.signal = next.state;
    record.reason = next.reason;
    record.audioFramesPerBlock = next.framesPerBlock;
    record.startedAtNs = next.transitionedAtNs;
    runtime.generations.push_back(std::move(record));
    // The oldest records go first, so the history keeps the latest generations, including the one
    // just added.
    while (runtime.generations.size() > kOutputGenerationLimit) {
      runtime.generations.pop_front();
    }
    for (int index : {kLive, kHighQuality}) {
      if (runtime.routes[index].enabled) {
        applyTransitionToRouteLocked(runtime, index, next);
      }
    }
    runtime.core.updatedAtNs = now;
  }
  runtime.logOut("core: output generation=" + std::to_string(next.generation) +
                 " signal=" + next.state + " inputGeneration=" +
                 std::to_string(next.inputGeneration) + " reason=" + next.reason);
  return true;
}

bool programThruTransition(CanonicalRuntime& runtime, const RoutePicture& picture,
                           std::uint32_t inputGeneration, std::uint32_t framesPerBlock,
                           const std::string& reason, const std::string& sharedSessionId) {
  return programThruTransitionTo(runtime, "active", picture, inputGeneration, framesPerBlock,
                                 reason, sharedSessionId);
}

// Puts the route into its first state, with no input and generation 0 as its input.
bool programThruStartupTransition(CanonicalRuntime& runtime) {
  RoutePicture picture;
  {
    // The picture is copied and the lock released first, because programThruTransitionTo takes the
    // same mutex itself.
    std::lock_guard sendLock(runtime.routes[kProgramThru].sendMutex);
    picture = runtime.routes[kProgramThru].picture;
  }
  const bool admitted = programThruTransitionTo(runtime, "no_input", picture, 0,
                                                kCanonicalFramesPerBlock, "core_start", "");
  if (!admitted) {
    std::lock_guard lock(runtime.mutex);
    // Not set for a disabled route, as that one reports success.
    runtime.programThruBarrierRefused = true;
  }
  return admitted;
}

// Ends program-thru for one input generation and returns nothing, so a refusal shows only in the
// log and the counts.
void programThruInactive(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                         const std::string& reason) {
  OutputRoute& route = runtime.routes[kProgramThru];
  if (!route.enabled) {
    return;
  }
  std::lock_guard sendLock(route.sendMutex);
  RouteSignalRecord next;
  {
    std::lock_guard lock(runtime.mutex);
    // Ignores a late call from an input that no longer feeds the route: with input 5 current, a
    // call for 4 changes nothing. A second call for 5 also stops here, since the first one set the
    // stored value to 0.
    if (runtime.programThruSignal.inputGeneration != inputGeneration) {
      return;
    }
    next.generation = runtime.programThruSignal.generation + 1;
  }
  next.state = "no_input";
  next.inputGeneration = 0;
  next.framesPerBlock = kCanonicalFramesPerBlock;
  next.transitionedAtNs = media::nowNs();
  next.reason = reason;
  // Built from the route as it stands, so the last picture is kept for the inactive state.
  QueueAdmission admission = admitGenerationBarrier(
      route.queue, next.generation,
      barrierBatch(next.generation, buildGenerationBarrier(route, next)));
  countRouteAdmission(runtime, kProgramThru, admission);
  // The signal still names the input after a refusal, so a repeated call passes the check above
  // and tries again.
  if (!admission.admitted) {
    runtime.logErr("core: program-thru inactive metadata barrier was not admitted");
    return;
  }
  route.generation.store(next.generation);
  {
    std::lock_guard lock(runtime.mutex);
    runtime.programThruSignal = next;
    applyTransitionToRouteLocked(runtime, kProgramThru, next);
    runtime.core.updatedAtNs = next.transitionedAtNs;
  }
  runtime.logOut("core: program-thru inactive generation=" + std::to_string(next.generation) +
                 " inputGeneration=" + std::to_string(inputGeneration) + " reason=" + reason);
}

// Works like the other transitions but for the low-latency route alone, with its own numbering. A
// disabled route returns true.
bool lowLatencyTransition(CanonicalRuntime& runtime, const std::string& state,
                          std::uint32_t inputGeneration, const std::string& reason,
                          std::uint32_t framesPerBlock) {
  OutputRoute& route = runtime.routes[kLowLatency];
  if (!route.enabled) {
    return true;
  }
  // The same mutex outputsTransition takes, so the two cannot overlap.
  std::lock_guard transitionLock(runtime.transitionMutex);
  RouteSignalRecord next;
  {
    std::lock_guard lock(runtime.mutex);
    next.generation = runtime.lowLatencySignal.generation + 1;
  }
  next.state = state;
  next.inputGeneration = inputGeneration;
  next.framesPerBlock = framesPerBlock;
  next.transitionedAtNs = media::nowNs();
  // One frame is enough here, whatever count is configured for the other routes.
  next.activationVideoFrames = state == "active" ? 1 : 0;
  next.reason = reason;
  QueueAdmission admission = admitGenerationBarrier(
      route.queue, next.generation,
      barrierBatch(next.generation, buildGenerationBarrier(route, next)));
  countRouteAdmission(runtime, kLowLatency, admission);
  // The old signal and generation stay in force, and the caller learns of it from the false
  // result.
  if (!admission.admitted) {
    runtime.logErr("core: low-latency generation barrier dropped locally " +
                   std::to_string(next.generation));
    return false;
  }
  route.generation.store(next.generation);
  {
    std::lock_guard lock(runtime.mutex);
    runtime.lowLatencySignal = next;
    applyTransitionToRouteLocked(runtime, kLowLatency, next);
    runtime.core.updatedAtNs = next.transitionedAtNs;
  }
  runtime.logOut("core: low-latency generation=" + std::to_string(next.generation) +
                 " signal=" + next.state + " inputGeneration=" +
                 std::to_string(next.inputGeneration) + " reason=" + next.reason);
  return true;
}

}  // namespace kestova::canonical
