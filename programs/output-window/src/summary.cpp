/*
 * Turns the figures collected during a sink run into one JSON document and stores that text on
 * disk. Small converters each turn one record into a JSON object string, and because add takes a
 * value that is already JSON text, their results nest inside larger objects or are joined into
 * arrays. writeSummaryJson sits at the top: it reads receive-side values from SinkRunData and
 * player-side values from its playback member. Fractional figures go through formatRate, often
 * after averageRate has derived them from a count and two timestamps. The functions share no
 * mutable state, so the text depends only on the arguments. saveSummary is a separate last step
 * that takes finished text and does not build it.
 */
#include "kestova/output_window/summary.hpp"

#include <charconv>
#include <cmath>

#include "json_text.hpp"
#include "kestova/platform/file_io.hpp"

namespace media_poc {
namespace {

using json_text::array;
using json_text::boolean;
using json_text::Document;
using json_text::Inline;
using json_text::jsonText;
using json_text::number;

// A decode timestamp equal to kNoValue is written as a bare JSON null, so a reader can tell an
// absent value from a real time. Only dtsNanoseconds gets this treatment; the presentation time
// and the duration are written as stored, even if they hold the same marker.
std::string bufferJson(const BufferTrace& trace) {
  return Inline()
      .add("sequence", number(trace.sequence))
      .add("ptsNanoseconds", number(trace.ptsNanoseconds))
      .add("dtsNanoseconds", trace.dtsNanoseconds == kNoValue ? "null" : number(trace.dtsNanoseconds))
      .add("durationNanoseconds", number(trace.durationNanoseconds))
      .str();
}

// Serves both the appsrc traces and the receive traces in the summary, so the two lists have the
// same shape and can be matched entry by entry on sequence, size and checksum. The checksum goes
// through number like the size, not through jsonText, so it is not quoted text.
std::string payloadTraceJson(const PayloadTrace& trace) {
  return Inline()
      .add("sequence", number(trace.sequence))
      .add("payloadSize", number(trace.payloadSize))
      .add("crc32", number(trace.crc32))
      .str();
}

// One converter for three progress lists: appsrc, video sink and audio sink. Renaming a key here
// changes all three arrays at once. Video and audio figures are both written for each record,
// whichever list it belongs to.
std::string progressJson(const ProgressRecord& record) {
  return Inline()
      .add("videoBuffers", number(record.videoBuffers))
      .add("audioBuffers", number(record.audioBuffers))
      .add("lastVideoSequence", number(record.lastVideoSequence))
      .add("lastAudioSequence", number(record.lastAudioSequence))
      .add("lastVideoPtsNanoseconds", number(record.lastVideoPtsNanoseconds))
      .add("lastAudioPtsNanoseconds", number(record.lastAudioPtsNanoseconds))
      .str();
}

// Passed to array as the converter for signalSegments, so it has to accept a single element. The
// state and reason need jsonText because they are text; the rest are plain numbers or booleans.
// Nothing here checks whether the segment received any video or audio, so the first and last
// fields must be read together with videoFrames and audioBlocks.
std::string segmentJson(const SignalSegment& s) {
  return Inline()
      .add("generation", number(s.generation))
      .add("inputGeneration", number(s.inputGeneration))
      .add("state", jsonText(s.state))
      .add("reason", jsonText(s.reason))
      .add("videoFrames", number(s.videoFrames))
      .add("audioBlocks", number(s.audioBlocks))
      .add("firstVideoSequence", number(s.firstVideoSequence))
      .add("firstVideoPtsNanoseconds", number(s.firstVideoPtsNanoseconds))
      .add("firstVideoDurationNanoseconds", number(s.firstVideoDurationNanoseconds))
      .add("lastVideoSequence", number(s.lastVideoSequence))
      .add("lastVideoPtsNanoseconds", number(s.lastVideoPtsNanoseconds))
      .add("firstAudioSequence", number(s.firstAudioSequence))
      .add("firstAudioPtsNanoseconds", number(s.firstAudioPtsNanoseconds))
      .add("firstAudioDurationNanoseconds", number(s.firstAudioDurationNanoseconds))
      .add("lastAudioSequence", number(s.lastAudioSequence))
      .add("lastAudioPtsNanoseconds", number(s.lastAudioPtsNanoseconds))
      .add("videoSequenceGaps", number(s.videoSequenceGaps))
      .add("audioSequenceGaps", number(s.audioSequenceGaps))
      .add("firstVideoIsBlack", boolean(s.firstVideoIsBlack))
      .add("firstAudioIsSilent", boolean(s.firstAudioIsSilent))
      .add("observedNonBlackVideo", boolean(s.observedNonBlackVideo))
      .add("observedNonSilentAudio", boolean(s.observedNonSilentAudio))
      .add("contentCheckedVideoFrames", number(s.contentCheckedVideoFrames))
      .add("blackContentMismatchFrames", number(s.blackContentMismatchFrames))
      .add("contentCheckedAudioBlocks", number(s.contentCheckedAudioBlocks))
      .add("silenceContentMismatchBlocks", number(s.silenceContentMismatchBlocks))
      .str();
}

// Writes both wall times instead of their difference, leaving the delay for the reader to work
// out. For example, a sink input at 1000000 and a present at 17000000 mean 16 ms between them for
// that generation.
std::string generationFirstPresentJson(const GenerationFirstPresent& entry) {
  return Inline()
      .add("generation", number(entry.generation))
      .add("sequence", number(entry.sequence))
      .add("ptsNanoseconds", number(entry.ptsNanoseconds))
      .add("sinkInputWallNanoseconds", number(entry.sinkInputWallNanoseconds))
      .add("presentWallNanoseconds", number(entry.presentWallNanoseconds))
      .str();
}

// The average is the one fractional figure here, so it goes through formatRate and has three
// decimals, for example 1536.5 becomes 1536.500. The byte sizes and counters are integers and stay
// exact.
std::string queueJson(const QueueFigures& q) {
  return Inline()
      .add("capacityBytes", number(q.capacityBytes))
      .add("maxObservedBytes", number(q.maxObservedBytes))
      .add("operationSampledAverageBytes", formatRate(q.operationSampledAverageBytes))
      .add("observationCount", number(q.observationCount))
      .add("finalBytes", number(q.finalBytes))
      .add("droppedVideoFrames", number(q.droppedVideoFrames))
      .add("droppedAudioBlocks", number(q.droppedAudioBlocks))
      .str();
}

// Copies the readiness record field by field with no conversion. Unlike bufferJson it has no null
// case, so a step that was never reached shows whatever value the record holds for it; the
// booleans near the end, such as prerollReady, readinessTimedOut and ready, tell how far the start
// got. The state change results are written as numbers, not names.
std::string readinessJson(const StreamReadinessRecord& r) {
  return Inline()
      .add("pipelineCreatedTimestampNanoseconds", number(r.pipelineCreatedTimestampNanoseconds))
      .add("pausedRequestedTimestampNanoseconds", number(r.pausedRequestedTimestampNanoseconds))
      .add("videoPausedRequestedTimestampNanoseconds", number(r.videoPausedRequestedTimestampNanoseconds))
      .add("audioPausedRequestedTimestampNanoseconds", number(r.audioPausedRequestedTimestampNanoseconds))
      .add("videoPausedReachedTimestampNanoseconds", number(r.videoPausedReachedTimestampNanoseconds))
      .add("audioPausedReachedTimestampNanoseconds", number(r.audioPausedReachedTimestampNanoseconds))
      .add("playingRequestedTimestampNanoseconds", number(r.playingRequestedTimestampNanoseconds))
      .add("playingReachedTimestampNanoseconds", number(r.playingReachedTimestampNanoseconds))
      .add("videoPlayingRequestedTimestampNanoseconds", number(r.videoPlayingRequestedTimestampNanoseconds))
      .add("audioPlayingRequestedTimestampNanoseconds", number(r.audioPlayingRequestedTimestampNanoseconds))
      .add("videoPlayingReachedTimestampNanoseconds", number(r.videoPlayingReachedTimestampNanoseconds))
      .add("audioPlayingReachedTimestampNanoseconds", number(r.audioPlayingReachedTimestampNanoseconds))
      .add("videoPrerollPushTimestampNanoseconds", number(r.videoPrerollPushTimestampNanoseconds))
      .add("audioPrerollPushTimestampNanoseconds", number(r.audioPrerollPushTimestampNanoseconds))
      .add("videoPrerollCompletedTimestampNanoseconds", number(r.videoPrerollCompletedTimestampNanoseconds))
      .add("audioPrerollCompletedTimestampNanoseconds", number(r.audioPrerollCompletedTimestampNanoseconds))
      .add("workerReleasedTimestampNanoseconds", number(r.workerReleasedTimestampNanoseconds))
      .add("readinessTimeoutNanoseconds", number(r.readinessTimeoutNanoseconds))
      .add("prerollVideoSequence", number(r.prerollVideoSequence))
      .add("prerollAudioSequence", number(r.prerollAudioSequence))
      .add("prerollVideoSourcePtsNanoseconds", number(r.prerollVideoSourcePtsNanoseconds))
      .add("prerollAudioSourcePtsNanoseconds", number(r.prerollAudioSourcePtsNanoseconds))
      .add("prerollVideoAppsrcPtsNanoseconds", number(r.prerollVideoAppsrcPtsNanoseconds))
      .add("prerollAudioAppsrcPtsNanoseconds", number(r.prerollAudioAppsrcPtsNanoseconds))
      .add("prerollVideoDurationNanoseconds", number(r.prerollVideoDurationNanoseconds))
      .add("prerollAudioDurationNanoseconds", number(r.prerollAudioDurationNanoseconds))
      .add("pendingQueueMaxObservedBytes", number(r.pendingQueueMaxObservedBytes))
      .add("pendingQueueDroppedVideoFrames", number(r.pendingQueueDroppedVideoFrames))
      .add("pendingQueueDroppedAudioBlocks", number(r.pendingQueueDroppedAudioBlocks))
      .add("workerReleaseVideoHeadSequence", number(r.workerReleaseVideoHeadSequence))
      .add("workerReleaseAudioHeadSequence", number(r.workerReleaseAudioHeadSequence))
      .add("prerollVideoSampleCount", number(r.prerollVideoSampleCount))
      .add("prerollAudioSampleCount", number(r.prerollAudioSampleCount))
      .add("firstAppsrcPushTimestampNanoseconds", number(r.firstAppsrcPushTimestampNanoseconds))
      .add("firstVideoAppsrcPushTimestampNanoseconds", number(r.firstVideoAppsrcPushTimestampNanoseconds))
      .add("firstAudioAppsrcPushTimestampNanoseconds", number(r.firstAudioAppsrcPushTimestampNanoseconds))
      .add("firstAudioSinkInputTimestampNanoseconds", number(r.firstAudioSinkInputTimestampNanoseconds))
      .add("firstPresentTimestampNanoseconds", number(r.firstPresentTimestampNanoseconds))
      .add("readyTimestampNanoseconds", number(r.readyTimestampNanoseconds))
      .add("readyVideoPresentSequence", number(r.readyVideoPresentSequence))
      .add("readyAudioSinkSequence", number(r.readyAudioSinkSequence))
      .add("readyFirstPresentRunningTimeNanoseconds", number(r.readyFirstPresentRunningTimeNanoseconds))
      .add("rebasedBaseTimeNanoseconds", number(r.rebasedBaseTimeNanoseconds))
      .add("runningTimeAfterRebaseNanoseconds", number(r.runningTimeAfterRebaseNanoseconds))
      .add("pausedStateChangeReturn", number(r.pausedStateChangeReturn))
      .add("audioPausedStateChangeReturn", number(r.audioPausedStateChangeReturn))
      .add("videoPrerollStateChangeReturn", number(r.videoPrerollStateChangeReturn))
      .add("audioPrerollStateChangeReturn", number(r.audioPrerollStateChangeReturn))
      .add("playingStateChangeReturn", number(r.playingStateChangeReturn))
      .add("audioPlayingStateChangeReturn", number(r.audioPlayingStateChangeReturn))
      .add("prerollReady", boolean(r.prerollReady))
      .add("readinessTimedOut", boolean(r.readinessTimedOut))
      .add("ready", boolean(r.ready))
      .add("videoCapsNegotiated", boolean(r.videoCapsNegotiated))
      .add("videoSegmentSeen", boolean(r.videoSegmentSeen))
      .add("sharedClock", boolean(r.sharedClock))
      .add("baseTimesEstablished", boolean(r.baseTimesEstablished))
      .add("baseTimesEqual", boolean(r.baseTimesEqual))
      .add("baseTimeRebased", boolean(r.baseTimeRebased))
      .str();
}

// Where every received audio block went: each one is counted in exactly one of the places from
// "reachedAudioSink" to "insidePipeline" (or was never handed to a player), so "unaccounted" is
// 0 at the end of a run; the last two are parts of "reachedAudioSink".
std::string audioAccountingJson(const SinkRunData& d) {
  const AudioBlockAccounting& a = d.playback.audioBlocks;
  // Blocks that arrived but were never handed to a player. Both counts are unsigned, so the
  // comparison keeps the subtraction from wrapping to a huge number when the player count is the
  // larger one. With 100 received and 97 handed over this gives 3; with 97 received and 100 handed
  // over it gives 0.
  const std::uint64_t withoutPlayer =
      d.receivedAudioBlocks > a.handedToPlayer ? d.receivedAudioBlocks - a.handedToPlayer : 0;
  // Sums the places a block can end up in. silencedStaleGenerationAtSink and lateAtSink are left
  // out on purpose: their blocks are already in reachedAudioSink, and adding them would count
  // those blocks twice. A new drop counter in the player has to be added both here and to the
  // output below, or its blocks will show up as unaccounted.
  const std::uint64_t placed = withoutPlayer + a.reachedAudioSink + a.droppedQueueOverflow +
                               a.droppedStaleGeneration + a.droppedLeakyAppsrc +
                               a.droppedLeakyQueue + a.droppedWhileNotPlaying +
                               a.droppedAtPlaybackEnd + a.waitingInPlayerQueue + a.insidePipeline;
  // Both sides are made signed before subtracting so that the sign carries meaning: positive means
  // blocks with no known place, negative means some were counted more than once or more were
  // placed than received. With 100 received, 3 without a player, 90 at the sink, 4 lost to queue
  // overflow and 2 inside the pipeline, placed is 99 and the result is 1. With placed at 102 it
  // would be -2 instead of a wrapped unsigned value.
  const std::int64_t unaccounted =
      static_cast<std::int64_t>(d.receivedAudioBlocks) - static_cast<std::int64_t>(placed);
  // handedToPlayer is not written itself. A reader can recover it as receivedAudioBlocks minus
  // withoutPlayer, except when the clamp above has set withoutPlayer to 0.
  return Inline()
      .add("receivedAudioBlocks", number(d.receivedAudioBlocks))
      .add("withoutPlayer", number(withoutPlayer))
      .add("reachedAudioSink", number(a.reachedAudioSink))
      .add("droppedQueueOverflow", number(a.droppedQueueOverflow))
      .add("droppedStaleGeneration", number(a.droppedStaleGeneration))
      .add("droppedLeakyAppsrc", number(a.droppedLeakyAppsrc))
      .add("droppedLeakyQueue", number(a.droppedLeakyQueue))
      .add("droppedWhileNotPlaying", number(a.droppedWhileNotPlaying))
      .add("droppedAtPlaybackEnd", number(a.droppedAtPlaybackEnd))
      .add("waitingInPlayerQueue", number(a.waitingInPlayerQueue))
      .add("insidePipeline", number(a.insidePipeline))
      .add("unaccounted", number(unaccounted))
      .add("silencedStaleGenerationAtSink", number(a.silencedStaleGenerationAtSink))
      .add("lateAtSink", number(a.lateAtSink))
      .str();
}

}  // namespace

// Average events per second between the first and last timestamp, both in nanoseconds. It divides
// the number of intervals, not the number of events, by the time span: 61 frames with 1000000000
// ns between first and last have 60 intervals and give 60, where dividing the plain count would
// give 61.
double averageRate(std::uint64_t count, std::uint64_t firstNs, std::uint64_t lastNs) {
  // Fewer than two events have no interval, and a count of 0 would make the unsigned count - 1
  // wrap. Equal timestamps would divide by zero, and reversed ones would wrap the unsigned
  // difference. In these cases the rate is 0, so a 0 in the summary can mean that no rate could be
  // measured.
  if (count < 2 || lastNs <= firstNs) {
    return 0;
  }
  // The integer subtractions are exact and done first; only their results become double. The
  // factor 1e9 turns events per nanosecond into events per second.
  return static_cast<double>(count - 1) * 1e9 / static_cast<double>(lastNs - firstNs);
}

// Gives a number with exactly three decimals that can be placed in JSON without quotes. For
// example, 29.97002997 becomes 29.970 and 0 becomes 0.000. It is used for averages in bytes and
// intervals in milliseconds as well as for rates.
std::string formatRate(double value) {
  // JSON has no way to write NaN or infinity, and to_chars would produce the words nan or inf,
  // which would make the whole document unparsable. Such values are written as 0.000 instead.
  if (!std::isfinite(value)) {
    value = 0;
  }
  char buffer[64];
  // to_chars ignores the locale, so the decimal separator is always a point, which JSON requires.
  // The fixed format also rules out an exponent.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
  // A finite double can have more than 300 digits before the point in fixed format, which does not
  // fit in 64 characters. to_chars then reports an error and leaves the buffer contents
  // unspecified, so the buffer must not be used and a constant is returned.
  if (result.ec != std::errc()) {
    return "0.000";
  }
  // to_chars does not write a terminating zero, so the string's end has to come from result.ptr.
  return std::string(buffer, result.ptr);
}

// Shared by the per-stage probes and the sink cadence, so both have the same layout. The
// percentiles and counts arrive already computed. The limits in the last three key names are only
// labels here: if the code that counts the intervals changes a limit, the key must change with it.
std::string writeCadenceJson(const CadenceValues& v) {
  return Inline()
      .add("sampleCount", number(v.sampleCount))
      .add("firstWallNanoseconds", number(v.firstWallNanoseconds))
      .add("lastWallNanoseconds", number(v.lastWallNanoseconds))
      .add("firstPtsNanoseconds", number(v.firstPtsNanoseconds))
      .add("lastPtsNanoseconds", number(v.lastPtsNanoseconds))
      .add("ptsIntervalMilliseconds", Inline()
                                          .add("p50", formatRate(v.ptsIntervalP50Ms))
                                          .add("p95", formatRate(v.ptsIntervalP95Ms))
                                          .add("max", formatRate(v.ptsIntervalMaxMs))
                                          .str())
      .add("wallIntervalMilliseconds", Inline()
                                           .add("p50", formatRate(v.wallIntervalP50Ms))
                                           .add("p95", formatRate(v.wallIntervalP95Ms))
                                           .add("max", formatRate(v.wallIntervalMaxMs))
                                           .str())
      .add("wallIntervalsAtLeast83Milliseconds", number(v.wallIntervalsAtLeast83Ms))
      .add("wallIntervalsAtLeast125Milliseconds", number(v.wallIntervalsAtLeast125Ms))
      .add("shortBurstIntervalsAtMost20_833Milliseconds", number(v.shortBurstIntervals))
      .str();
}

// Describes one stage of the video path: how many buffers passed, the last one seen, and the
// spacing between them. The cadence is nested as an object so that its own first and last values
// stay apart from the last values at this level.
std::string writeProbeJson(const StageSnapshot& probe) {
  return Inline()
      .add("buffers", number(probe.buffers))
      .add("lastSequence", number(probe.lastSequence))
      .add("lastPtsNanoseconds", number(probe.lastPtsNanoseconds))
      .add("lastWallNanoseconds", number(probe.lastWallNanoseconds))
      .add("cadence", writeCadenceJson(probe.cadence))
      .str();
}

// Used for the windows before and after the measurement boundary, so the two objects have the same
// keys and can be compared directly. videoFps is derived here from the frame count and two wall
// times that are not written out. 121 frames spanning 2000000000 ns give 60.000; a window with a
// single frame gives 0.000.
std::string writeBoundaryJson(const BoundaryWindow& w) {
  return Inline()
      .add("videoFrames", number(w.videoFrames))
      .add("audioBlocks", number(w.audioBlocks))
      .add("videoSequenceGaps", number(w.videoSequenceGaps))
      .add("audioSequenceGaps", number(w.audioSequenceGaps))
      .add("videoFps", formatRate(averageRate(w.videoFrames, w.firstVideoWallNanoseconds,
                                              w.lastVideoWallNanoseconds)))
      .add("maxVideoReceiveIntervalNanoseconds", number(w.maxVideoIntervalNanoseconds))
      .add("maxAudioReceiveIntervalNanoseconds", number(w.maxAudioIntervalNanoseconds))
      .add("firstVideoPtsNanoseconds", number(w.firstVideoPtsNanoseconds))
      .add("lastVideoPtsNanoseconds", number(w.lastVideoPtsNanoseconds))
      .add("lastAudioPtsNanoseconds", number(w.lastAudioPtsNanoseconds))
      .str();
}

// Builds the complete summary as one mostly flat object. Values from d and from d.playback share
// the same top level, so each new key has to differ from those of both sources. Text must go
// through jsonText and fractions through formatRate, since add expects finished JSON text.
std::string writeSummaryJson(const SinkRunData& d) {
  const PlaybackStatistics& p = d.playback;
  const auto& stages = p.stages;
  Document doc;
  doc.add("selectedProfileId", jsonText(d.selectedProfileId));
  doc.add("audioOutputMode", jsonText(d.audioOutputMode));
  doc.add("audioSinkElement", jsonText(d.audioSinkElement));
  doc.add("directVideoPath", boolean(d.directVideoPath));
  doc.add("consumerMode", jsonText(d.consumerMode));
  doc.add("receivedProfileId", jsonText(d.receivedProfileId));
  doc.add("profileGeneration", number(d.profileGeneration));
  doc.add("audioProfileGeneration", number(d.audioProfileGeneration));
  doc.add("inputGeneration", number(d.inputGeneration));
  doc.add("signalState", jsonText(d.signalState));
  doc.add("signalReason", jsonText(d.signalReason));
  doc.add("generationTransitionCount", number(d.generationTransitionCount));
  doc.add("generationFirstPresents", array(p.generationFirstPresents, generationFirstPresentJson));
  doc.add("signalSegments", array(d.signalSegments, segmentJson));
  doc.add("receivedVideoFrames", number(d.receivedVideoFrames));
  doc.add("receivedAudioBlocks", number(d.receivedAudioBlocks));
  doc.add("pipelineVideoFrames", number(p.pipelineVideoFrames));
  doc.add("consumerQueue", queueJson(p.queue));
  doc.add("videoQueueOutputFrames", number(p.videoQueueOutputFrames));
  // Each stage is picked by its named constant, so the output does not depend on the numeric order
  // of the constants. A new stage appears in the summary only once it gets its own entry here.
  doc.add("displayBoundaries", Inline()
                                   .add("queueInput", writeProbeJson(stages[kStageQueueInput]))
                                   .add("queueOutput", writeProbeJson(stages[kStageQueueOutput]))
                                   .add("conversion1Input", writeProbeJson(stages[kStageConversion1Input]))
                                   .add("conversion1Output", writeProbeJson(stages[kStageConversion1Output]))
                                   .add("conversion2Input", writeProbeJson(stages[kStageConversion2Input]))
                                   .add("conversion2Output", writeProbeJson(stages[kStageConversion2Output]))
                                   .add("videoSinkInput", writeProbeJson(stages[kStageVideoSinkInput]))
                                   .add("presented", writeProbeJson(stages[kStagePresented]))
                                   .str());
  doc.add("pipelineAudioBlocks", number(p.pipelineAudioBlocks));
  // This rate is computed here, starting from runFirstVideoReceiveWallNanoseconds, which is not
  // written out. The firstVideoReceiveWallNanoseconds key further down comes from a different
  // field, so recomputing the rate from the written timestamps may not give the same figure.
  doc.add("averageReceiveVideoFps",
          formatRate(averageRate(d.receivedVideoFrames, d.runFirstVideoReceiveWallNanoseconds,
                                 d.lastVideoReceiveWallNanoseconds)));
  doc.add("cadence",
          Inline().add("videoSinkInputNearestDisplayBoundary", writeCadenceJson(p.sinkCadence)).str());
  // These four averages were computed before this call and are only formatted here, unlike the
  // receive rate above.
  doc.add("averagePipelineVideoFps", formatRate(d.averagePipelineVideoFps));
  doc.add("averageVideoQueueOutputFps", formatRate(d.averageVideoQueueOutputFps));
  doc.add("averageVideoSinkInputFps", formatRate(d.averageVideoSinkInputFps));
  doc.add("averageAudioSinkInputFps", formatRate(d.averageAudioSinkInputFps));
  doc.add("videoPipelineReachedPlaying", boolean(p.videoPipelineReachedPlaying));
  doc.add("audioPipelineReachedPlaying", boolean(p.audioPipelineReachedPlaying));
  doc.add("pipelinesShareClock", boolean(p.pipelinesShareClock));
  doc.add("videoBaseTimeNanoseconds", number(p.videoBaseTimeNanoseconds));
  doc.add("audioBaseTimeNanoseconds", number(p.audioBaseTimeNanoseconds));
  doc.add("timelineBasePtsNanoseconds", number(p.timelineBasePtsNanoseconds));
  doc.add("playbackStartClockTimeNanoseconds", number(p.playbackStartClockTimeNanoseconds));
  doc.add("playbackStartRunningTimeNanoseconds", number(p.playbackStartRunningTimeNanoseconds));
  doc.add("videoSinkInputBuffers", number(p.videoSinkInputBuffers));
  doc.add("audioSinkInputBuffers", number(p.audioSinkInputBuffers));
  doc.add("firstVideoSinkWallNanoseconds", number(p.firstVideoSinkWallNanoseconds));
  doc.add("lastVideoSinkWallNanoseconds", number(p.lastVideoSinkWallNanoseconds));
  doc.add("firstAudioSinkWallNanoseconds", number(p.firstAudioSinkWallNanoseconds));
  doc.add("lastAudioSinkWallNanoseconds", number(p.lastAudioSinkWallNanoseconds));
  doc.add("lastVideoSinkSequence", number(p.lastVideoSinkSequence));
  doc.add("lastAudioSinkSequence", number(p.lastAudioSinkSequence));
  doc.add("lastVideoSinkPtsNanoseconds", number(p.lastVideoSinkPtsNanoseconds));
  doc.add("lastAudioSinkPtsNanoseconds", number(p.lastAudioSinkPtsNanoseconds));
  doc.add("lastVideoAppsrcFlow", number(p.lastVideoAppsrcFlow));
  doc.add("lastAudioAppsrcFlow", number(p.lastAudioAppsrcFlow));
  doc.add("firstVideoSequence", number(d.firstVideoSequence));
  doc.add("firstPtsNanoseconds", number(d.firstPtsNanoseconds));
  doc.add("firstVideoPayloadSize", number(d.firstVideoPayloadSize));
  doc.add("firstVideoPayloadCrc32", number(d.firstVideoPayloadCrc32));
  doc.add("firstAudioSequence", number(d.firstAudioSequence));
  doc.add("firstAudioPtsNanoseconds", number(d.firstAudioPtsNanoseconds));
  doc.add("firstAudioPayloadSize", number(d.firstAudioPayloadSize));
  doc.add("firstAudioPayloadCrc32", number(d.firstAudioPayloadCrc32));
  // Writes the same field as firstPtsNanoseconds under a second key. lastSourcePtsNanoseconds
  // below likewise repeats lastVideoPtsNanoseconds. A change to either source field must be
  // reflected under both names.
  doc.add("firstSourcePtsNanoseconds", number(d.firstPtsNanoseconds));
  doc.add("lastVideoPtsNanoseconds", number(d.lastVideoPtsNanoseconds));
  doc.add("lastSourcePtsNanoseconds", number(d.lastVideoPtsNanoseconds));
  doc.add("lastAudioPtsNanoseconds", number(d.lastAudioPtsNanoseconds));
  doc.add("lastVideoSequence", number(d.lastVideoSequence));
  doc.add("sequenceGapCount", number(d.sequenceGapCount));
  doc.add("audioSequenceGapCount", number(d.audioSequenceGapCount));
  doc.add("maxVideoReceiveIntervalNanoseconds", number(d.maxVideoReceiveIntervalNanoseconds));
  doc.add("maxAudioReceiveIntervalNanoseconds", number(d.maxAudioReceiveIntervalNanoseconds));
  doc.add("firstVideoReceiveWallNanoseconds", number(d.firstVideoReceiveWallNanoseconds));
  doc.add("lastVideoReceiveWallNanoseconds", number(d.lastVideoReceiveWallNanoseconds));
  doc.add("firstAudioReceiveWallNanoseconds", number(d.firstAudioReceiveWallNanoseconds));
  doc.add("lastAudioReceiveWallNanoseconds", number(d.lastAudioReceiveWallNanoseconds));
  doc.add("measurementStartWallNanoseconds", number(d.measurementStartWallNanoseconds));
  // This value is in milliseconds, while the measurement start above it is in nanoseconds, so
  // convert one before combining them.
  doc.add("measurementBoundaryAfterMs", number(d.measurementBoundaryAfterMs));
  doc.add("beforeBoundary", writeBoundaryJson(d.beforeBoundary));
  doc.add("afterBoundary", writeBoundaryJson(d.afterBoundary));
  doc.add("firstVideoAppsrcTraces", array(p.firstVideoAppsrcTraces, payloadTraceJson));
  doc.add("firstVideoAppsrcBuffers", array(p.firstVideoAppsrcBuffers, bufferJson));
  doc.add("firstAudioAppsrcBuffers", array(p.firstAudioAppsrcBuffers, bufferJson));
  doc.add("firstVideoSinkBuffers", array(p.firstVideoSinkBuffers, bufferJson));
  doc.add("firstAudioSinkBuffers", array(p.firstAudioSinkBuffers, bufferJson));
  // The three-second limit in these key names is not applied here; the lists are written in full
  // as they were collected.
  doc.add("firstThreeSecondAppsrcProgress", array(p.appsrcProgress, progressJson));
  doc.add("firstThreeSecondVideoSinkProgress", array(p.videoSinkProgress, progressJson));
  doc.add("firstThreeSecondAudioSinkProgress", array(p.audioSinkProgress, progressJson));
  // The elements are plain strings, not records, so the converter only has to turn each one into
  // JSON text.
  doc.add("firstPacketTypes", array(d.firstPacketTypes, [](const std::string& name) { return jsonText(name); }));
  doc.add("videoWidth", number(d.videoWidth));
  doc.add("videoHeight", number(d.videoHeight));
  doc.add("videoStrideBytes", number(d.videoStrideBytes));
  doc.add("videoPixelFormat", jsonText(d.videoPixelFormat));
  doc.add("frameRateNumerator", number(d.frameRateNumerator));
  doc.add("frameRateDenominator", number(d.frameRateDenominator));
  doc.add("videoFormatReceived", boolean(d.videoFormatReceived));
  doc.add("videoFormatPayloadSize", number(d.videoFormatPayloadSize));
  doc.add("videoFormatPayloadCrc32", number(d.videoFormatPayloadCrc32));
  doc.add("audioFormatReceived", boolean(d.audioFormatReceived));
  doc.add("audioFormatPayloadSize", number(d.audioFormatPayloadSize));
  doc.add("audioFormatPayloadCrc32", number(d.audioFormatPayloadCrc32));
  doc.add("audioSampleRate", number(d.audioSampleRate));
  doc.add("audioChannels", number(d.audioChannels));
  doc.add("audioFramesPerBlock", number(d.audioFramesPerBlock));
  doc.add("firstVideoReceiveTraces", array(d.firstVideoReceiveTraces, payloadTraceJson));
  doc.add("videoSinkPresentFrames", number(p.videoSinkPresentFrames));
  doc.add("videoSinkPresentWithoutInputCount", number(p.videoSinkPresentWithoutInputCount));
  doc.add("videoQueueOverrunCount", number(p.videoQueueOverrunCount));
  doc.add("videoQueueOverrunAfterWarmupCount", number(p.videoQueueOverrunAfterWarmupCount));
  doc.add("generationFlushCount", number(p.generationFlushCount));
  doc.add("discardedStaleGenerationVideoSinkBuffers", number(p.discardedStaleGenerationVideoSinkBuffers));
  doc.add("discardedStaleGenerationAudioSinkBuffers", number(p.discardedStaleGenerationAudioSinkBuffers));
  doc.add("staleGenerationVideoSinkBuffers", number(p.staleGenerationVideoSinkBuffers));
  doc.add("staleGenerationAudioSinkBuffers", number(p.staleGenerationAudioSinkBuffers));
  doc.add("staleGenerationPresentFrames", number(p.staleGenerationPresentFrames));
  // Takes the whole run, not just the playback part, because it compares the received block count
  // in d with the counters in d.playback.
  doc.add("audioBlockAccounting", audioAccountingJson(d));
  doc.add("streamReadiness", readinessJson(p.readiness));
  doc.add("exitReason", jsonText(d.exitReason));
  doc.add("playbackError", jsonText(d.playbackError));
  return doc.finish();
}

// Returns true both when the file was replaced and when no path was given, so true alone does not
// prove that a file exists. A failure reported by replaceFileAtomically is passed straight to the
// caller.
bool saveSummary(const std::string& path, std::string_view document) {
  // An empty path means no summary file is wanted, which counts as success. Checking first also
  // keeps an empty target from reaching the file functions.
  if (path.empty()) {
    return true;
  }
  const std::filesystem::path target(path);
  return kestova::platform::replaceFileAtomically(target, kestova::platform::temporaryPathFor(target),
                                                  document);
}

}  // namespace media_poc
