/*
 * Turns the live state of a run into one JSON document and replaces the state file with it.
 * publishStateDocument drives the path: buildStateDocument assembles the document, which is then
 * serialized and written atomically. The entry helpers start from configuration, endpoints and
 * process records, fill unknown values with null, zero or a default, and then overlay what the
 * telemetry reports. Everything comes from the shared RunState, which is also modified: each build
 * advances the state revision, and each publication feeds the record of write failures.
 */
#include "state_document.hpp"

#include <iostream>

#include "events.hpp"
#include "json_text.hpp"
#include "kestova/platform/process.hpp"
#include "runtime_ownership.hpp"
#include "telemetry.hpp"

namespace kestova::core {

namespace {

// The outputs member that carries a profile's route: "highQuality" for the high-quality
// profile, the profile id otherwise.
std::string profileTelemetryKey(std::string_view profileId) {
  return profileId == "high-quality" ? "highQuality" : std::string(profileId);
}

// Gives the queue of a profile or of the Program Thru its starting shape. The byte levels are
// null, meaning not measured, while the drop counters start at 0; applyRouteTelemetry later
// overwrites them by these same key names, so a renamed key must change in both places.
Json queueEntry(const QueueSettings& queue) {
  return {{"capacityBytes", queue.capacityBytes},
          {"currentBytes", nullptr},
          {"highWaterBytes", nullptr},
          {"overflowPolicy", queue.overflowPolicy},
          {"droppedVideoFrames", 0},
          {"droppedAudioBuffers", 0}};
}

// What the telemetry tells about a profile or the Program Thru: the generations of its signal
// section (the output one of `outputKind`) and the state, queue and drops of its route member in
// `outputs`.
void applyRouteTelemetry(const RunState& run, Json& entry, std::string_view signalKey,
                         std::string_view outputKind, std::string_view outputsKey) {
  const Json* telemetry = &run.telemetry;
  // The signal section and the route member are looked up independently, so an entry can get its
  // generations while its state and queue keep their defaults, or the reverse.
  if (const Json* signal = telemetryMember(telemetry, signalKey)) {
    entry["inputStreamGeneration"] =
        makeGenerationId(run, "input", telemetryCount(signal, "inputGeneration"));
    // Profile entries are built without this key, so for them it first appears here; the Program
    // Thru entry already holds it as null.
    entry["outputGeneration"] =
        makeGenerationId(run, outputKind, telemetryCount(signal, "outputGeneration"));
  }
  const Json* route = telemetryMember(telemetryMember(telemetry, "outputs"), outputsKey);
  // Without a route member the entry keeps the state its caller derived from the core state, and
  // the queue keeps its null levels and zero drops.
  if (route == nullptr) {
    return;
  }
  // This replaces the state derived from the core, so a route reported by the telemetry shows its
  // own state even while the core is stopping.
  entry["state"] = telemetryText(route, "state", "waiting");
  const Json* queue = telemetryMember(route, "queue");
  // The type check matters as well as the null check: a member that is present but not an object
  // leaves the defaults of queueEntry in place.
  if (queue != nullptr && queue->is_object()) {
    // Telemetry and document use different names here: maxObservedBytes becomes highWaterBytes,
    // and further down audioBlocks becomes droppedAudioBuffers.
    entry["queue"]["currentBytes"] = telemetryCount(queue, "currentBytes");
    entry["queue"]["highWaterBytes"] = telemetryCount(queue, "maxObservedBytes");
  }
  const Json* dropped = telemetryMember(route, "dropped");
  if (dropped != nullptr && dropped->is_object()) {
    entry["queue"]["droppedVideoFrames"] = telemetryCount(dropped, "videoFrames");
    entry["queue"]["droppedAudioBuffers"] = telemetryCount(dropped, "audioBlocks");
  }
}

// Describes one configured profile. Its state is the core state until the telemetry has a route
// for it, and the output format is the configured one, not a measured one.
Json profileEntry(const RunState& run, const ProfileConfig& profile) {
  Json entry = {
      {"id", profile.id},
      {"state", run.coreState},
      {"inputStreamGeneration", nullptr},
      {"outputFormat",
       {{"video",
         {{"pixelFormat", profile.video.pixelFormat},
          {"width", profile.video.width},
          {"height", profile.video.height},
          {"frameRateNumerator", profile.video.frameRateNumerator},
          {"frameRateDenominator", profile.video.frameRateDenominator},
          {"scanMode", profile.video.scanMode}}},
        {"audio",
         {{"sampleFormat", profile.audio.sampleFormat},
          {"sampleRate", profile.audio.sampleRate},
          {"channels", profile.audio.channels},
          {"layout", profile.audio.layout}}}}},
      {"queue", queueEntry(profile.queue)}};
  // The same signal section serves every profile.
  applyRouteTelemetry(run, entry, "signal", "output", profileTelemetryKey(profile.id));
  return entry;
}

// Describes the Program Thru, which differs from a profile in having its own signal section and a
// contract of maximum values instead of a fixed output format. A running core alone does not prove
// that the route carries anything, so "running" is shown as "waiting" until the telemetry gives a
// state; other core states pass through unchanged.
Json programThruEntry(const RunState& run) {
  const ProgramThruConfig& programThru = run.configuration.programThru;
  const ProgramThruVideo& video = programThru.video;
  Json entry = {
      {"id", programThru.id},
      {"responsibility", "preserve_input_format"},
      {"transport", programThru.videoTransport},
      {"sharedEndpoint", run.endpoints.programShared.empty()
                             ? Json(nullptr)
                             : Json(run.endpoints.programShared)},
      {"state", run.coreState == "running" ? std::string("waiting") : run.coreState},
      {"inputStreamGeneration", nullptr},
      {"outputGeneration", nullptr},
      {"videoContract",
       {{"pixelFormat", video.pixelFormat},
        {"preserveInputFormat", video.preserveInputFormat},
        {"maximumWidth", video.maximumWidth},
        {"maximumHeight", video.maximumHeight},
        {"maximumFrameRateNumerator", video.maximumFrameRateNumerator},
        {"maximumFrameRateDenominator", video.maximumFrameRateDenominator},
        {"scanMode", video.scanMode}}},
      {"queue", queueEntry(programThru.queue)}};
  applyRouteTelemetry(run, entry, "programThruSignal", "program-thru", "programThru");
  return entry;
}

// Combines three sources for one consumer: its configuration, the managed process with the same
// id, and the telemetry of the route it reads. Process and adapter may both be missing, so each
// use of them is guarded.
Json consumerEntry(const RunState& run, const ConsumerConfig& consumer, bool final) {
  const CoreConfiguration& configuration = run.configuration;
  const ManagedProcessSpec* spec = findManagedProcess(run.processes, consumer.id);
  const OutputAdapterConfig* adapter = findOutputAdapter(configuration, consumer.outputAdapterId);
  const std::string routeKey = consumerRouteKey(consumer);
  const bool programThru = !consumer.programThruId.empty();
  const bool ultraLowLatency = consumer.mode == "ultra-low-latency";
  // The null test comes first so that the later tests can read the spec. A nonzero exit counts as
  // a failure only if it did not happen while stopping, and the failure object below reads the
  // exit code relying on this flag.
  const bool failedExit =
      spec != nullptr && spec->exited && spec->exitCode != 0 && !spec->exitedWhileStopping;

  // The order decides the result. With exit code 3 in a running core the state is "failed"; with
  // exit code 0 it is "disconnected"; with exit code 3 while stopping, failedExit is false and the
  // state becomes "stopped".
  std::string state;
  if (spec == nullptr) {
    state = "failed";
  } else if (!spec->exited) {
    state = "active";
  } else if (failedExit) {
    state = "failed";
  } else if (run.coreState == "stopping" || final) {
    state = "stopped";
  } else {
    state = "disconnected";
  }

  // The egress endpoints are keyed by route, not by consumer, so consumers that share a route key
  // report the same endpoint.
  const auto egress = run.endpoints.egress.find(routeKey);
  Json entry = {
      {"id", consumer.id},
      {"type", "consumer"},
      {"selectedProfile", consumer.profileId.empty() ? Json(nullptr) : Json(consumer.profileId)},
      {"selectedProgramThru",
       programThru ? Json(consumer.programThruId) : Json(nullptr)},
      {"mode", programThru ? std::string("program-thru") : consumer.mode},
      {"selectedRouteType", programThru ? "program-thru" : "profile"},
      {"selectedRouteId", routeKey},
      {"outputAdapter", consumer.outputAdapterId},
      {"outputAdapterType", adapter != nullptr ? adapter->type : std::string("unknown")},
      {"required", consumer.required},
      {"consumerSessionId", spec == nullptr || spec->consumerSessionId.empty()
                                ? Json(nullptr)
                                : Json(spec->consumerSessionId)},
      {"state", state},
      // A consumer without a child yet (before the plan) waits.
      {"signalState", spec == nullptr || !spec->exited ? "waiting"
                      : failedExit                      ? "failed"
                                                        : "disconnected"},
      {"connectionState", "disconnected"},
      {"failure", failedExit ? Json{{"reason", "consumer_disconnected"},
                                    {"detail", "managed Consumer process exited unexpectedly"},
                                    {"exitCode", spec->exitCode}}
                             : Json(nullptr)},
      {"visible", adapter != nullptr && adapter->visible},
      {"audioEnabled", adapter != nullptr && adapter->audioEnabled},
      {"directVideoPath", adapter != nullptr && adapter->directVideoPath},
      {"endpoint", egress != run.endpoints.egress.end() ? Json(egress->second) : Json(nullptr)},
      {"queue",
       {{"capacityBytes", routeQueueForConsumer(configuration, consumer).capacityBytes},
        {"currentBytes", nullptr},
        {"highWaterBytes", nullptr},
        {"overflowPolicy", "disconnect"},
        {"overflowCount", 0},
        {"droppedPackets", 0},
        {"droppedPayloadBytes", 0}}}};
  if (spec != nullptr) {
    entry["hostProcessId"] = spec->processId;
  }

  // The Program Thru is tested first and therefore wins over the mode. Of the rest, an
  // ultra-low-latency consumer reads "lowLatency", and a route key of "high-quality" reads
  // "highQuality".
  const std::string telemetryKey = programThru       ? "programThru"
                                  : ultraLowLatency ? "lowLatency"
                                                    : profileTelemetryKey(routeKey);
  const Json* route = telemetryMember(telemetryMember(&run.telemetry, "outputs"), telemetryKey);
  if (route != nullptr) {
    // Only a living child may take its signal and connection state from the telemetry. After an
    // exit, leftover route data would otherwise hide the "failed" or "disconnected" set above.
    if (spec != nullptr && !spec->exited) {
      entry["signalState"] = telemetryText(route, "signalState", "waiting");
      entry["connectionState"] = telemetryFlag(route, "connected") ? "connected" : "disconnected";
    }
    // The kind becomes part of the generation id. Ordinary profile routes use the same "output"
    // kind as profileEntry, whereas an ultra-low-latency route uses its own route key and so gets
    // distinct ids.
    const std::string kind = programThru ? "program-thru" : ultraLowLatency ? routeKey : "output";
    entry["streamGeneration"] =
        makeGenerationId(run, kind, telemetryCount(route, "currentGeneration"));
  }
  return entry;
}

// Sums up how the shutdown went, the worst outcome first: cleanup failures give "incomplete" even
// if processes were also forced. Both lists are written in full, so the forced ids remain visible
// in that case.
Json shutdownEntry(const RunState& run) {
  std::string result = "clean";
  if (!run.cleanupFailures.empty()) {
    result = "incomplete";
  } else if (!run.forcedProcessIds.empty()) {
    result = "forced";
  }
  return {{"result", result},
          {"forcedProcessIds", run.forcedProcessIds},
          {"cleanupFailures", run.cleanupFailures},
          {"completedAtUtc",
           run.completedAtUtc.empty() ? Json(nullptr) : Json(run.completedAtUtc)}};
}

}  // namespace

// Builds an id that is unique across runs by prefixing the instance id: instance "a1", kind
// "output" and generation 3 give "a1:output-g3". Generation 0 means that none has started and
// yields null.
Json makeGenerationId(const RunState& run, std::string_view kind, std::uint64_t generation) {
  if (generation == 0) {
    return nullptr;
  }
  return run.instanceId + ":" + std::string(kind) + "-g" + std::to_string(generation);
}

// Judges a process by its exit code alone: unlike consumerEntry, it does not consider whether the
// exit came while stopping. The exit code is null as long as the process runs.
Json buildProcessStateEntry(const ManagedProcessSpec& spec) {
  return {{"id", spec.id},
          {"type", spec.kind},
          {"state", !spec.exited ? "running" : spec.exitCode != 0 ? "failed" : "stopped"},
          {"hostProcessId", spec.processId},
          {"forced", spec.forced},
          {"exitCode", spec.exited ? Json(spec.exitCode) : Json(nullptr)}};
}

// Assembles the whole document. It takes the run by mutable reference because every call uses up a
// revision, so calling it just to inspect the state also advances the number.
Json buildStateDocument(RunState& run, bool final) {
  ++run.stateRevision;
  const CoreConfiguration& configuration = run.configuration;
  const bool lockHeld = run.lock.held();

  Json document = Json::object();
  document["schemaVersion"] = 1;
  document["stateRevision"] = run.stateRevision;
  document["publishedAtUtc"] = formatUtcTimestamp();
  // For runtimeOwner a lost lock takes precedence. In the final document the lock is normally
  // still held while writing, hence "release_after_publish" rather than "released".
  document["core"] = {
      {"instanceId", run.instanceId},
      {"state", run.coreState},
      {"generation", nullptr},
      {"processId", static_cast<std::uint32_t>(platform::currentProcessId())},
      {"processStartToken", run.startedAtUtc},
      {"startedAtUtc", run.startedAtUtc},
      {"lastStateTransitionAtUtc", run.lastStateTransitionAtUtc},
      {"runtimeDirectory", run.paths.runtimeDirectory.string()},
      {"previousInstanceId",
       run.previousInstanceId.empty() ? Json(nullptr) : Json(run.previousInstanceId)},
      {"runtimeOwner", !lockHeld ? "released" : final ? "release_after_publish" : "exclusive_lock"},
      {"processContainment", "windows_job_kill_on_close"}};
  document["config"] = {{"path", run.configPath.string()},
                        {"schemaVersion", configuration.schemaVersion},
                        {"sha256", run.configSha256}};

  // These values stand until the telemetry has an input section. The connected flag and the stale
  // drop count have no default here, so both keys are absent before that.
  Json stream = {{"id", configuration.inputAdapter.streamId},
                 {"state", "no_input"},
                 {"streamGeneration", nullptr},
                 {"reason", "core_start"}};
  if (const Json* input = telemetryMember(&run.telemetry, "input")) {
    stream["state"] = telemetryText(input, "state", "no_input");
    stream["streamGeneration"] =
        makeGenerationId(run, "input", telemetryCount(input, "currentGeneration"));
    stream["reason"] = telemetryText(input, "reason", "unknown");
    stream["connected"] = telemetryFlag(input, "connected");
    stream["staleGenerationDrops"] = telemetryCount(input, "staleDrops");
  }
  // The stream object is copied into the adapter entry at this point, so the telemetry has to be
  // merged into it beforehand. The extra braces make an array with a single adapter object.
  document["inputAdapters"] = Json::array({{{"id", configuration.inputAdapter.id},
                                            {"type", configuration.inputAdapter.type},
                                            {"state", "ready"},
                                            {"endpoint", run.endpoints.canonicalInput},
                                            {"stream", stream}}});

  document["profiles"] = Json::array();
  for (const ProfileConfig& profile : configuration.profiles) {
    document["profiles"].push_back(profileEntry(run, profile));
  }
  document["programThru"] = configuration.programThruConfigured ? programThruEntry(run) : Json();

  document["routers"] = Json::array();
  document["managedProcesses"] = Json::array();
  for (const ManagedProcessSpec& spec : run.processes) {
    // A router is listed twice on purpose of the layout: once under routers and again among all
    // managed processes, with identical content.
    if (spec.kind == "router") {
      document["routers"].push_back(buildProcessStateEntry(spec));
    }
    document["managedProcesses"].push_back(buildProcessStateEntry(spec));
  }
  document["consumers"] = Json::array();
  for (const ConsumerConfig& consumer : configuration.consumers) {
    document["consumers"].push_back(consumerEntry(run, consumer, final));
  }

  document["failure"] = run.failureReason.empty()
                            ? Json(nullptr)
                            : Json{{"reason", run.failureReason}, {"detail", run.failureDetail}};
  // The condition covers both operands of the or, so the shutdown section appears as soon as the
  // core is stopping and in the final document whatever the core state is.
  document["shutdown"] =
      run.coreState == "stopping" || final ? shutdownEntry(run) : Json(nullptr);
  return document;
}

// Publishes one snapshot and returns whether the file was replaced. The revision advances before
// the write, so a failed write leaves a gap: if revision 8 cannot be written, readers go from 7 to
// 9.
bool publishStateDocument(RunState& run, bool final) {
  const std::string text = serializeDocument(buildStateDocument(run, final));
  std::uint32_t error = 0;
  const bool written = replaceFileAtomically(run.paths.stateDocument, text, &error);
  // A path that cannot be written usually stays so for a while: one line when publishing starts
  // to fail, with its cause, and one when it works again, not one every period.
  switch (run.statePublishing.record(written)) {
    case common::FailureStreak::Change::started:
      std::cerr << "kestova-core: state_publish_failed path=" << run.paths.stateDocument.string()
                << " error=" << error << describeSystemError(error) << "\n";
      break;
    case common::FailureStreak::Change::ended:
      std::cerr << "kestova-core: state_publish_recovered path=" << run.paths.stateDocument.string()
                << " failedPublications=" << run.statePublishing.endedFailures() << "\n";
      break;
    case common::FailureStreak::Change::none:
      break;
  }
  return written;
}

}  // namespace kestova::core
