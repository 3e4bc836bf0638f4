/*
 * Turns the shared runtime record into one JSON text and passes finished text on to the platform
 * layer to be written. The text is built by appending strings, so brackets, commas and indentation
 * are kept right by the helpers and by the order of calls. Small objects are chained together on
 * one line, then placed as members of the document or as entries of its arrays. Queue figures are
 * copied first; the rest is read under the runtime mutex, so it describes one moment. The members
 * before the closing arrays end in a comma, which is why an array marked as last has to finish the
 * document.
 */
#include "kestova/canonical/state_document.hpp"

#include <array>
#include <mutex>
#include <type_traits>

#include "kestova/platform/file_io.hpp"

namespace kestova::canonical {

namespace {

// The result is a complete JSON value, quotes included, so it can be passed on wherever raw text
// is expected. Only the content is escaped here; keys elsewhere are written as they are.
std::string quoted(const std::string& text) { return "\"" + media::escapeJsonString(text) + "\""; }

// Members of one object written on one line: {"a": 1, "b": "x"}.
class Members {
 public:
  // The constraint keeps floating-point values from compiling. It does accept bool, which would
  // print as 1 or 0, so flags have to go through boolean to become true or false.
  template <class Number>
    requires std::is_integral_v<Number>
  Members& number(const char* key, Number value) {
    // Integers of every width end up as decimal digits, without quotes.
    return raw(key, std::to_string(value));
  }
  // Writes the bare JSON literals, not quoted words.
  Members& boolean(const char* key, bool value) { return raw(key, value ? "true" : "false"); }
  Members& text(const char* key, const std::string& value) { return raw(key, quoted(value)); }
  // The other adders end up here. The value is pasted in unchecked, so it must already be valid
  // JSON: a number, a literal, a quoted string or a finished object. The key is not escaped
  // either, so it has to be a plain literal. Returning the object itself lets calls be chained on
  // a temporary.
  Members& raw(const char* key, const std::string& value) {
    // The separator goes in front of each member except the first. After number("a", 1) the body
    // is "a": 1, and a following text("b", "x") makes it "a": 1, "b": "x", so no trailing comma
    // has to be removed.
    if (!body_.empty()) {
      body_ += ", ";
    }
    body_ += "\"";
    body_ += key;
    body_ += "\": ";
    body_ += value;
    return *this;
  }
  // Returns a new string, so the result outlives the temporary it was chained on. With no members
  // added it gives {}, which is still valid JSON.
  std::string object() const { return "{" + body_ + "}"; }

 private:
  // Holds the members without the outer braces; being empty is what marks the next member as the
  // first.
  std::string body_;
};

// The value must be finished JSON. A comma is written every time, so a call to this can never be
// the last thing before the closing brace of the document.
void topLevel(std::string& out, const char* key, const std::string& value) {
  out += "  \"";
  out += key;
  out += "\": ";
  out += value;
  out += ",\n";
}

// Writes one entry per line in the container's own order, calling write once for each. The caller
// says through last whether another member follows, because the function cannot see that itself.
template <class Entries, class Writer>
void array(std::string& out, const char* key, const Entries& entries, Writer write, bool last) {
  out += "  \"";
  out += key;
  out += "\": [\n";
  std::size_t i = 0;
  for (const auto& entry : entries) {
    out += "    ";
    out += write(entry);
    // The counter is raised before it is compared. With three entries it reads 1, 2 and 3, so the
    // first two lines end in a comma and the third does not. An empty container skips the loop and
    // leaves an opening and a closing bracket, which is a valid empty array.
    out += (++i < entries.size()) ? ",\n" : "\n";
  }
  out += last ? "  ]\n" : "  ],\n";
}

// Carries no seen flag, unlike writeSampleRecord, so a reader has only the three values to go by.
std::string firstInputSample(const FirstInputSample& sample) {
  return Members()
      .number("atNs", sample.atNs)
      .number("sequence", sample.sequence)
      .number("ptsNs", sample.ptsNs)
      .object();
}

// Becomes one line of the "generations" array. An entry is not final while its generation is the
// newest: outputsTransition sets endedAtNs when the next one starts, and may then move part of the
// steady counts over to the switching counts.
std::string outputGenerationEntry(const OutputGenerationRecord& record) {
  // The record is flat, and the grouping into enqueued, dropped and clock exists only in the
  // document. Each inner object is closed with object() before raw pastes it in, so renaming a
  // group here changes what readers of the document see but not the record.
  return Members()
      .number("outputGeneration", record.outputGeneration)
      .number("inputGeneration", record.inputGeneration)
      .text("signal", record.signal)
      .text("reason", record.reason)
      .number("audioFramesPerBlock", record.audioFramesPerBlock)
      .number("startedAtNs", record.startedAtNs)
      .number("endedAtNs", record.endedAtNs)
      .raw("firstVideo", writeSampleRecord(record.firstVideo))
      .raw("firstAudio", writeSampleRecord(record.firstAudio))
      .raw("enqueued", Members()
                           .number("liveVideo", record.enqueuedLiveVideo)
                           .number("liveAudio", record.enqueuedLiveAudio)
                           .number("highQualityVideo", record.enqueuedHighQualityVideo)
                           .number("highQualityAudio", record.enqueuedHighQualityAudio)
                           .object())
      .raw("dropped", Members()
                          .number("video", record.droppedVideo)
                          .number("audio", record.droppedAudio)
                          .number("stale", record.droppedStale)
                          .object())
      .raw("clock", Members()
                        .number("firstOutputAtNs", record.firstOutputAtNs)
                        .number("firstOutputPtsNs", record.firstOutputPtsNs)
                        .number("lastOutputPtsNs", record.lastOutputPtsNs)
                        .number("repeatedVideoFrames", record.repeatedVideoFrames)
                        .number("switchingRepeatVideoFrames", record.switchingRepeatVideoFrames)
                        .number("steadyRepeatVideoFrames", record.steadyRepeatVideoFrames)
                        .number("fallbackVideoFrames", record.fallbackVideoFrames)
                        .number("silentAudioBlocks", record.silentAudioBlocks)
                        .number("audioUnderflowBlocks", record.audioUnderflowBlocks)
                        .number("switchingAudioUnderflowBlocks",
                                record.switchingAudioUnderflowBlocks)
                        .number("steadyAudioUnderflowBlocks", record.steadyAudioUnderflowBlocks)
                        .object())
      .raw("readyReservoir", writeReadyReservoirRecord(record.readyReservoir))
      .object();
}

// Becomes one line of the "inputGenerations" array, holding what one input connection announced,
// its first samples, its timestamp irregularities and how it ended.
std::string inputGenerationEntry(const InputGenerationRecord& record) {
  const VideoDescriptorSeen& video = record.videoDescriptor;
  const AudioDescriptorSeen& audio = record.audioDescriptor;
  // The interval rule is stored as text beside the counts so that they can be read without the
  // code. By that rule, after a duration of 5 ms the 1 ms floor is larger than 10%, so deltas from
  // 4 to 6 ms are expected; after 40 ms the 10% share applies, giving 36 to 44 ms. The text is a
  // fixed string and has to be kept in step with the code that does the counting.
  return Members()
      .number("inputGeneration", record.inputGeneration)
      .number("acceptedAtNs", record.acceptedAtNs)
      .number("connectedAtNs", record.connectedAtNs)
      .number("endedAtNs", record.endedAtNs)
      .raw("videoDescriptor", Members()
                                  .boolean("seen", video.seen)
                                  .number("width", video.width)
                                  .number("height", video.height)
                                  .number("strideBytes", video.strideBytes)
                                  .number("frameRateNumerator", video.frameRateNumerator)
                                  .number("frameRateDenominator", video.frameRateDenominator)
                                  .text("pixelFormat", video.pixelFormat)
                                  .object())
      .raw("audioDescriptor", Members()
                                  .boolean("seen", audio.seen)
                                  .number("sampleRate", audio.sampleRate)
                                  .number("channels", audio.channels)
                                  .number("framesPerBlock", audio.framesPerBlock)
                                  .text("sampleFormat", audio.sampleFormat)
                                  .object())
      .raw("firstVideo", firstInputSample(record.firstVideo))
      .raw("firstAudio", firstInputSample(record.firstAudio))
      .raw("ptsDiagnostics",
           Members()
               .text("unexpectedIntervalDefinition",
                     "delta outside previous duration +/- max(1ms, 10%)")
               .number("videoNonMonotonicCount", record.videoNonMonotonicCount)
               .number("videoDuplicateCount", record.videoDuplicateCount)
               .number("videoUnexpectedIntervalCount", record.videoUnexpectedIntervalCount)
               .number("audioNonMonotonicCount", record.audioNonMonotonicCount)
               .number("audioDuplicateCount", record.audioDuplicateCount)
               .number("audioUnexpectedIntervalCount", record.audioUnexpectedIntervalCount)
               .object())
      .text("finalState", record.finalState)
      .text("finalReason", record.finalReason)
      .object();
}

// Passed by name to array, which calls it for each step of the input state history.
std::string inputStateEntry(const InputStateEntry& entry) {
  return Members()
      .text("state", entry.state)
      .number("inputGeneration", entry.inputGeneration)
      .number("atNs", entry.atNs)
      .text("reason", entry.reason)
      .object();
}

}  // namespace

// Used for the first video and the first audio sample alike, so both have the same layout. The
// seen flag tells a recorded sample from one whose zeros mean nothing has come yet. Checksums are
// written as decimal numbers, not in hexadecimal.
std::string writeSampleRecord(const SampleRecord& record) {
  return Members()
      .boolean("seen", record.seen)
      .number("sequence", record.sequence)
      .number("ptsNs", record.ptsNs)
      .number("durationNs", record.durationNs)
      .number("sourcePayloadBytes", record.sourcePayloadBytes)
      .number("livePayloadBytes", record.livePayloadBytes)
      .number("highQualityPayloadBytes", record.highQualityPayloadBytes)
      .number("sourceCrc32", record.sourceCrc32)
      .number("liveCrc32", record.liveCrc32)
      .number("highQualityCrc32", record.highQualityCrc32)
      .text("content", record.content)
      .object();
}

// Copies the record and adds two durations that are worked out here and not stored in it.
std::string writeReadyReservoirRecord(const ReadyReservoirRecord& record) {
  // The difference is taken only when activation is not earlier than readiness; otherwise 0 is
  // written. Ready at 500 and active at 740 gives 240, while an activation time still at 0 gives 0
  // and not -500.
  const std::int64_t readyToActive =
      record.activeAtNs >= record.allReadyAtNs ? record.activeAtNs - record.allReadyAtNs : 0;
  // The sign is kept and shows which side was ready later: video at 1000 and audio at 1300 gives
  // 300, audio at 900 gives -100. While the video time is 0 there is nothing to compare with, and
  // without this test the raw audio time would appear as a difference.
  const std::int64_t audioMinusVideo =
      record.videoReadyAtNs == 0 ? 0 : record.audioReadyAtNs - record.videoReadyAtNs;
  // The observed flags matter when reading the depths. A minimum of 0 can be a real empty queue,
  // but rebookSteadyRunsLocked also sets the steady minimum and maximum to 0 when no steady
  // samples remain, and clears steadyDepthObserved to tell the two apart.
  return Members()
      .boolean("activationRecorded", record.activationRecorded)
      .number("configuredVideoFrames", record.configuredVideoFrames)
      .number("videoReadyAtNs", record.videoReadyAtNs)
      .number("audioReadyAtNs", record.audioReadyAtNs)
      .number("allReadyAtNs", record.allReadyAtNs)
      .number("activeAtNs", record.activeAtNs)
      .number("readyToActiveNs", readyToActive)
      .number("audioReadyMinusVideoReadyNs", audioMinusVideo)
      .number("stagedVideoFrames", record.activation.stagedVideoFrames)
      .number("stagedAudioBlocks", record.activation.stagedAudioBlocks)
      .number("canonicalVideoFramesMoved", record.activation.canonicalVideoFramesMoved)
      .number("canonicalAudioBlocksMoved", record.activation.canonicalAudioBlocksMoved)
      .number("canonicalAudioBytesMoved", record.activation.canonicalAudioBytesMoved)
      .number("videoFifoDepthAtActivation", record.activation.videoFifoDepthAtActivation)
      .number("audioBytesAtActivation", record.activation.audioBytesAtActivation)
      .boolean("depthObserved", record.depthObserved)
      .number("videoFifoMinDepthBeforeOutput", record.videoFifoMinDepthBeforeOutput)
      .number("videoFifoMaxDepthBeforeOutput", record.videoFifoMaxDepthBeforeOutput)
      .number("videoFifoEmptyBeforeOutputCount", record.videoFifoEmptyBeforeOutputCount)
      .number("videoFifoEmptyAfterOutputSamples", record.videoFifoEmptyAfterOutputSamples)
      .number("videoFifoDepthSamples", record.videoFifoDepthSamples)
      .boolean("steadyDepthObserved", record.steadyDepthObserved)
      .number("steadyVideoFifoMinDepthBeforeOutput", record.steadyVideoFifoMinDepthBeforeOutput)
      .number("steadyVideoFifoMaxDepthBeforeOutput", record.steadyVideoFifoMaxDepthBeforeOutput)
      .number("steadyVideoFifoEmptyBeforeOutputCount",
              record.steadyVideoFifoEmptyBeforeOutputCount)
      .number("switchingVideoFifoEmptyBeforeOutputCount",
              record.switchingVideoFifoEmptyBeforeOutputCount)
      .number("steadyVideoFifoDepthSamples", record.steadyVideoFifoDepthSamples)
      .object();
}

// Joins three sources for one route: its counters, its configuration and a copy of its queue
// figures. It takes no lock, so the caller has to keep the status from changing;
// writeStateDocument does that by holding the runtime mutex.
std::string writeRouteStatistics(const RouteStatusRecord& status, const OutputRoute& route,
                                 const RouteQueueSnapshot& queue) {
  // Each element is a whole member, key and value together, so that the loop below only has to add
  // indentation and commas. The std::string around the true and false literals is needed because
  // two character pointers cannot be joined with a plus sign.
  const std::string lines[] = {
      "\"enabled\": " + std::string(route.enabled ? "true" : "false"),
      "\"state\": " + quoted(status.state),
      "\"connected\": " + std::string(status.connected ? "true" : "false"),
      "\"signalState\": " + quoted(status.signalState),
      "\"currentGeneration\": " + std::to_string(status.currentGeneration),
      "\"generated\": " + Members()
                              .number("blackVideoFrames", status.blackVideoFrames)
                              .number("blackAudioBlocks", status.blackAudioBlocks)
                              .number("activeVideoFrames", status.activeVideoFrames)
                              .number("activeAudioBlocks", status.activeAudioBlocks)
                              .object(),
      "\"published\": " + Members()
                              .number("videoFrames", status.publishedVideoFrames)
                              .number("audioBlocks", status.publishedAudioBlocks)
                              .object(),
      "\"dropped\": " + Members()
                            .number("videoFrames", status.droppedVideoFrames)
                            .number("audioBlocks", status.droppedAudioBlocks)
                            .number("disconnected", status.droppedDisconnected)
                            .number("staleGeneration", status.droppedStaleGeneration)
                            .object(),
      "\"connections\": " + std::to_string(status.connections),
      "\"disconnects\": " + std::to_string(status.disconnects),
      "\"queue\": " + Members()
                          .number("capacityBytes", queue.capacityBytes)
                          .number("currentBytes", queue.currentBytes)
                          .number("maxObservedBytes", queue.maxObservedBytes)
                          .number("currentPackets", queue.currentPackets)
                          .boolean("closed", queue.closed)
                          .text("policy", route.policyName)
                          .object(),
  };
  // The brace is not indented because the caller has just written the key on the same line.
  std::string out = "{\n";
  // Taken from the array itself, so a member can be added above without changing the loop.
  const std::size_t count = std::size(lines);
  for (std::size_t i = 0; i < count; ++i) {
    out += "      ";
    out += lines[i];
    out += (i + 1 < count) ? ",\n" : "\n";
  }
  // Ends without a line break, since the caller decides whether a comma follows. The four spaces
  // fit the depth of a route inside "outputs".
  out += "    }";
  return out;
}

// Returns the text only; storing it is a separate call. The runtime is not const because its mutex
// is locked here.
std::string writeStateDocument(CanonicalRuntime& runtime, std::uint32_t processId) {
  std::array<RouteQueueSnapshot, kRouteCount> queues;
  // The queue figures are copied before the runtime mutex is taken, so no snapshot is made while
  // holding it. They can therefore be slightly older than the route counters printed beside them,
  // and the two need not add up exactly.
  for (int i = 0; i < kRouteCount; ++i) {
    queues[i] = runtime.routes[i].queue.snapshot();
  }

  // Held until the return. The transitions publish their signals and records under this same
  // mutex, so the document shows a transition either wholly or not at all.
  std::lock_guard lock(runtime.mutex);
  // Either condition is enough. This is wider than the test for the clock owner below: with only
  // the low-latency route enabled, the mode reads as dedicated while the owner is still
  // media_core.
  const bool ultraLowLatency = runtime.lowLatencyLive || runtime.routes[kLowLatency].enabled;
  std::string out = "{\n";
  // Pasted in without quotes, so readers get a JSON number and not a string.
  topLevel(out, "schemaVersion", "1");
  topLevel(out, "processId", std::to_string(processId));
  topLevel(out, "core",
           Members()
               .text("state", runtime.core.state)
               .number("startedAtNs", runtime.core.startedAtNs)
               .number("updatedAtNs", runtime.core.updatedAtNs)
               .boolean("stopRequested", runtime.core.stopRequested)
               .text("exitReason", runtime.core.exitReason)
               .object());
  // Shows the frame count in force next to the default, with the override flag and the name of the
  // variable, so a differing setup can be seen from the document alone.
  topLevel(out, "readyReservoir",
           Members()
               .number("configuredVideoFrames", runtime.configuredReadyVideoFrames)
               .number("productionDefaultVideoFrames", kProductionReadyVideoFrames)
               .boolean("diagnosticOverride", runtime.options.diagnosticOverride)
               .text("environmentVariable", kReadyVideoFramesVariable)
               .object());
  // Partly fixed text and partly derived from ultraLowLatency. When that is set, one frame is
  // reported for activation, the same number lowLatencyTransition uses for its active state;
  // otherwise the mode is disabled and the count is 0.
  topLevel(out, "profileScheduling",
           Members()
               .text("standardMode", "canonical-output-clock")
               .text("ultraLowLatencyMode",
                     ultraLowLatency ? "dedicated-latest-frame-direct" : "disabled")
               .boolean("normalCanonicalClockBypassedForUltraLowLatency", ultraLowLatency)
               .number("standardActivationVideoFrames", runtime.configuredReadyVideoFrames)
               .number("ultraLowLatencyActivationVideoFrames", ultraLowLatency ? 1 : 0)
               .boolean("programThruWaitsForProfile", false)
               .object());
  const InputStatus& input = runtime.input;
  // Values come from the input status, except the endpoint, which comes from the options, and
  // sampleTimeoutNs, which is a constant of two seconds written here and does not follow any
  // setting.
  topLevel(out, "input",
           Members()
               .text("state", input.state)
               .text("endpoint", runtime.options.inputEndpoint)
               .boolean("connected", input.connected)
               .number("currentGeneration", input.currentGeneration)
               .number("connectionCount", input.connectionCount)
               .number("eofCount", input.eofCount)
               .number("disconnectCount", input.disconnectCount)
               .number("failedCount", input.failedCount)
               .number("lostCount", input.lostCount)
               .number("recoveryCount", input.recoveryCount)
               .number("receivedVideoFrames", input.receivedVideoFrames)
               .number("receivedAudioBlocks", input.receivedAudioBlocks)
               .number("staleDrops", input.staleDrops)
               .number("lastSampleAtNs", input.lastSampleAtNs)
               .number("lostAtNs", input.lostAtNs)
               .number("stateChangedAtNs", input.stateChangedAtNs)
               .number("sampleTimeoutNs", std::int64_t{2'000'000'000})
               .text("reason", input.reason)
               .object());
  const RouteSignalRecord& signal = runtime.signal;
  // The signal that the live and high-quality routes share. The transition count goes up once for
  // each transition that outputsTransition completes, so refused ones are not in it.
  topLevel(out, "signal",
           Members()
               .text("state", signal.state)
               .number("outputGeneration", signal.generation)
               .number("inputGeneration", signal.inputGeneration)
               .number("transitionCount", runtime.signalTransitionCount)
               .number("audioFramesPerBlock", signal.framesPerBlock)
               .number("transitionedAtNs", signal.transitionedAtNs)
               .number("activationVideoFrames", signal.activationVideoFrames)
               .text("reason", signal.reason)
               .object());
  const RouteSignalRecord& programThru = runtime.programThruSignal;
  // Program-thru numbers its generations on its own, so outputGeneration here cannot be compared
  // with the one under "signal". The input generation is 0 after startup and after the route has
  // gone inactive.
  topLevel(out, "programThruSignal",
           Members()
               .text("state", programThru.state)
               .number("outputGeneration", programThru.generation)
               .number("inputGeneration", programThru.inputGeneration)
               .number("audioFramesPerBlock", programThru.framesPerBlock)
               .number("transitionedAtNs", programThru.transitionedAtNs)
               .number("activationVideoFrames", programThru.activationVideoFrames)
               .boolean("sharedFastPath", runtime.programSharedFastPath)
               .text("sharedSessionId", programThru.sharedSessionId)
               .text("reason", programThru.reason)
               .object());
  const RouteSignalRecord& lowLatency = runtime.lowLatencySignal;
  // A third separate numbering, advanced by lowLatencyTransition.
  topLevel(out, "lowLatencySignal",
           Members()
               .text("state", lowLatency.state)
               .number("outputGeneration", lowLatency.generation)
               .number("inputGeneration", lowLatency.inputGeneration)
               .number("audioFramesPerBlock", lowLatency.framesPerBlock)
               .number("transitionedAtNs", lowLatency.transitionedAtNs)
               .number("activationVideoFrames", lowLatency.activationVideoFrames)
               .text("reason", lowLatency.reason)
               .object());
  const OutputClockCounters& clock = runtime.clock;
  // These counters run across generations, while each entry in "generations" has its own share.
  // Steady and switching counts are moved in both places together when a generation closes. The
  // rate is fixed text.
  topLevel(out, "outputClock",
           Members()
               .text("owner", runtime.lowLatencyLive ? "low_latency_fallback_only" : "media_core")
               .text("rate", "24/1")
               .boolean("enabled", runtime.liveOrHighQualityEnabled())
               .number("ticks", clock.ticks)
               .number("firstPtsNs", clock.firstPtsNs)
               .number("lastPtsNs", clock.lastPtsNs)
               .number("ptsRollbackCount", clock.ptsRollbackCount)
               .number("repeatedVideoFrames", clock.repeatedVideoFrames)
               .number("fallbackVideoFrames", clock.fallbackVideoFrames)
               .number("silentAudioBlocks", clock.silentAudioBlocks)
               .number("audioUnderflowBlocks", clock.audioUnderflowBlocks)
               .number("supersededInputVideoFrames", clock.supersededInputVideoFrames)
               .number("discardedInputAudioBytes", clock.discardedInputAudioBytes)
               .number("switchingRepeatVideoFrames", clock.switchingRepeatVideoFrames)
               .number("steadyRepeatVideoFrames", clock.steadyRepeatVideoFrames)
               .number("switchingAudioUnderflowBlocks", clock.switchingAudioUnderflowBlocks)
               .number("steadyAudioUnderflowBlocks", clock.steadyAudioUnderflowBlocks)
               .object());

  // Written by hand and not through topLevel, because each route takes several lines of its own.
  out += "  \"outputs\": {\n";
  // The names are matched by position: entry i names runtime.routes[i], so the order must follow
  // the route constants. A route added without a name here would leave a null pointer to be
  // appended below.
  const char* routeKeys[kRouteCount] = {"live", "highQuality", "programThru", "lowLatency"};
  for (int i = 0; i < kRouteCount; ++i) {
    out += "    \"";
    out += routeKeys[i];
    out += "\": ";
    // All three arguments must use the same index, or one route's queue would be shown under
    // another's counters.
    out += writeRouteStatistics(runtime.outputs[i], runtime.routes[i], queues[i]);
    out += (i + 1 < kRouteCount) ? ",\n" : "\n";
  }
  // The comma is fixed because the arrays follow.
  out += "  },\n";

  // Oldest first, and limited in length because outputsTransition drops entries from the front.
  array(out, "generations", runtime.generations, outputGenerationEntry, false);
  array(out, "inputGenerations", runtime.inputGenerations, inputGenerationEntry, false);
  // The one array marked as last, so it gets no comma; a new member has to go in before it.
  array(out, "inputStateHistory", runtime.inputStateHistory, inputStateEntry, true);
  out += "}\n";
  return out;
}

// Passes the outcome and the error pointer straight through, so the caller has to check the
// returned value.
bool writeFileAtomically(const std::string& path, const std::string& text, std::uint32_t* error) {
  return platform::replaceFileAtomically(path, text, error);
}

}  // namespace kestova::canonical
