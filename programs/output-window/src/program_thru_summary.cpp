// The Program Thru run's verdict and its summary document.

#include <algorithm>

#include "kestova/media/helpers.hpp"
#include "kestova/output_window/program_thru.hpp"

namespace media_poc {
namespace {

// Quotes and escapes a string value. Text from the route or the configuration must pass through
// here, as the code that joins members writes values as they are.
std::string text(std::string_view value) {
  return "\"" + kestova::media::escapeJsonString(value) + "\"";
}
// The narrower unsigned counters and sizes widen to 64 bits on the way in, so one function serves
// them all.
std::string number(std::uint64_t value) { return std::to_string(value); }
std::string boolean(bool value) { return value ? "true" : "false"; }

// Members of one nested object on one line, separated by ", ".
class Line {
 public:
  // The value must already be JSON, made by text, number, boolean or another Line. The key is not
  // escaped, so it has to be a plain literal. Returning the object itself allows the chained
  // calls.
  Line& add(std::string_view key, const std::string& value) {
    text_ += first_ ? "" : ", ";
    first_ = false;
    text_ += "\"";
    text_ += key;
    text_ += "\": ";
    text_ += value;
    return *this;
  }
  // The braces are added only here, so a Line without members still gives a valid {}.
  std::string str() const { return "{" + text_ + "}"; }

 private:
  std::string text_;
  bool first_ = true;
};

// The order of the calls is the order of the members in the document.
std::string presenterJson(const PresenterStatus& p) {
  return Line()
      .add("started", boolean(p.started))
      .add("windowReady", boolean(p.windowReady))
      .add("connected", boolean(p.connected))
      .add("poolReady", boolean(p.poolReady))
      .add("activeSessionId", number(p.activeSessionId))
      .add("poolEpoch", number(p.poolEpoch))
      .add("connectionCount", number(p.connectionCount))
      .add("disconnectCount", number(p.disconnectCount))
      .add("poolOpenCount", number(p.poolOpenCount))
      .add("poolWidth", number(p.poolWidth))
      .add("poolHeight", number(p.poolHeight))
      .add("frameRateNumerator", number(p.frameRateNumerator))
      .add("frameRateDenominator", number(p.frameRateDenominator))
      .add("ycbcrMatrix", number(p.ycbcrMatrix))
      .add("nominalRange", number(p.nominalRange))
      .add("presentationWidth", number(p.presentationWidth))
      .add("presentationHeight", number(p.presentationHeight))
      .add("framesReceived", number(p.framesReceived))
      .add("framesPresented", number(p.framesPresented))
      .add("framesReleasedInactive", number(p.framesReleasedInactive))
      .add("staleEpochFrames", number(p.staleEpochFrames))
      .add("blackPresents", number(p.blackPresents))
      .add("presentBusyDrops", number(p.presentBusyDrops))
      .add("protocolErrors", number(p.protocolErrors))
      .add("deviceErrors", number(p.deviceErrors))
      .add("lastSequence", number(p.lastSequence))
      .add("lastError", text(p.lastError))
      .str();
}

}  // namespace

// Works from the final figures alone and changes nothing. A run passes in one of two ways: it
// showed pictures and took sound up to eof, or it ended cleanly without ever having had an active
// signal.
ProgramThruVerdict judgeProgramThruRun(const ProgramThruStatus& status,
                                       const PresenterStatus& presenter,
                                       const AudioPlaybackStats& audio) {
  ProgramThruVerdict v;
  // One packet on the wrong path, one reference with data or one sequence gap is enough to fail
  // the run, however well the rest went.
  v.ok = status.rawVideoPackets == 0 && status.videoReferencePayloadBytes == 0 &&
         status.videoSequenceGapCount == 0 && status.audioSequenceGapCount == 0;
  // A run without input has to prove itself: a generation was set up with both formats, its last
  // state was no_input, and no picture or sound arrived. A last state of black_silence does not
  // qualify.
  v.cleanNoInput = status.exitReason == "eof" && status.generationTransitions >= 1 &&
                   status.generation != 0 && status.videoFormatReceived &&
                   status.audioFormatReceived && status.signalState == "no_input" &&
                   status.activeTransitions == 0 && status.receivedVideoFrameReferences == 0 &&
                   status.rawVideoPackets == 0 && status.receivedAudioBlocks == 0;
  // Each subtraction is capped by what is left, so counters that disagree give 0 instead of
  // wrapping. With 1000 frames received, 30 stale and 20 released while inactive, 970 and then 950
  // remain.
  const std::uint64_t received =
      presenter.framesReceived - std::min(presenter.staleEpochFrames, presenter.framesReceived);
  v.eligible = received - std::min(presenter.framesReleasedInactive, received);
  // framesPresented x 100 >= eligible x 99, without products that could wrap: at most one frame
  // in a hundred (rounded down) may be missing.
  const std::uint64_t presented = presenter.framesPresented;
  // For 950 eligible frames, 950 / 100 = 9 may be missing, so 941 are enough. Below 100 eligible
  // frames the allowance is 0. The first comparison also keeps the subtraction from going below
  // zero when more were presented than were eligible.
  const bool enoughOfEligible =
      v.eligible >= 1 && (presented >= v.eligible || v.eligible - presented <= v.eligible / 100);
  // A clean run without input has no eligible frames and is excused from the share, but not from
  // protocol or device errors.
  v.presentedEnough = presenter.protocolErrors == 0 && presenter.deviceErrors == 0 &&
                      (v.cleanNoInput || enoughOfEligible);
  // Asks for at least one picture shown, one reference and one block of sound, so a run in which
  // either half stayed silent is not complete.
  v.completed = presenter.framesPresented >= 1 && status.receivedVideoFrameReferences >= 1 &&
                audio.pushedBlocks >= 1 && status.exitReason == "eof";
  // The conditional applies to the whole condition: 0 when all of it holds, otherwise 3.
  v.exitCode = v.ok && v.presentedEnough && (v.completed || v.cleanNoInput) ? 0 : 3;
  return v;
}

// Needs no finished run: a start that failed is written with the same members, its figures still
// at their initial values.
std::string writeProgramThruSummaryJson(const ProgramThruConfig& config,
                                        const ProgramThruStatus& status,
                                        const PresenterStatus& presenter,
                                        const AudioPlaybackStats& audio) {
  // The array fixes the order of the members in the document. Nested objects are built in place as
  // finished JSON, so the loop below treats them like any other value.
  const std::pair<const char*, std::string> members[] = {
      {"selectedProfileId", text("program-thru")},
      {"connectionState", text(status.connectionState)},
      {"signalState", text(status.signalState)},
      {"generation", number(status.generation)},
      {"generationTransitions", number(status.generationTransitions)},
      {"videoFormatReceived", boolean(status.videoFormatReceived)},
      {"videoWidth", number(status.videoWidth)},
      {"videoHeight", number(status.videoHeight)},
      {"frameRateNumerator", number(status.frameRateNumerator)},
      {"frameRateDenominator", number(status.frameRateDenominator)},
      {"activeTransitions", number(status.activeTransitions)},
      {"noInputTransitions", number(status.noInputTransitions)},
      {"receivedVideoFrameReferences", number(status.receivedVideoFrameReferences)},
      {"receivedAudioBlocks", number(status.receivedAudioBlocks)},
      {"audioPipelineReachedPlaying", boolean(audio.reachedPlaying)},
      {"lastVideoPtsNanoseconds", number(status.lastVideoPtsNanoseconds)},
      {"lastAudioPtsNanoseconds", number(status.lastAudioPtsNanoseconds)},
      {"videoSequenceGapCount", number(status.videoSequenceGapCount)},
      {"audioSequenceGapCount", number(status.audioSequenceGapCount)},
      {"programSharedTexture",
       Line()
           .add("required", boolean(config.required))
           .add("endpoint", text(config.sharedEndpoint))
           .add("videoReferencePackets", number(status.receivedVideoFrameReferences))
           .add("videoReferencePayloadBytes", number(status.videoReferencePayloadBytes))
           .add("rawVideoPackets", number(status.rawVideoPackets))
           .add("rawVideoPayloadBytes", number(status.rawVideoPayloadBytes))
           .add("presenter", presenterJson(presenter))
           .str()},
      {"audioPlayback",
       Line()
           .add("pushedBlocks", number(audio.pushedBlocks))
           .add("pushedBytes", number(audio.pushedBytes))
           .add("firstSourcePtsNanoseconds", number(audio.firstSourcePtsNanoseconds))
           .add("lastSourcePtsNanoseconds", number(audio.lastSourcePtsNanoseconds))
           .add("lastLocalEndNanoseconds", number(audio.lastLocalEndNanoseconds))
           .add("generationChanges", number(audio.generationChanges))
           .add("appsrcFailures", number(audio.appsrcFailures))
           .add("reachedPlaying", boolean(audio.reachedPlaying))
           .str()},
      {"exitReason", text(status.exitReason)},
      {"error", text(status.error)},
  };
  std::string document = "{\n";
  bool first = true;
  for (const auto& [key, value] : members) {
    // The separator goes before each member except the first, which leaves no trailing comma for
    // JSON to reject.
    document += first ? "" : ",\n";
    first = false;
    document += "  \"";
    document += key;
    document += "\": ";
    document += value;
  }
  // The document brings its own final line break, so the caller can print it after a prefix
  // without adding one.
  document += "\n}\n";
  return document;
}

// Tries again and again until a connection stands or the deadline has passed. An empty socket is
// the only sign of failure; the caller reports it as connectFailed.
kestova::media::Socket connectWithDeadline(const ProgramThruConfig& config) {
  const std::uint16_t port = kestova::media::endpointPort(config.endpoint);
  const std::int64_t deadline = kestova::media::nowNs() + kProgramThruConnectDeadlineNs;
  for (bool first = true;; first = false) {
    // The first attempt is made whatever the clock says. The deadline is looked at only between
    // attempts, so the call can overrun it by the attempt and the pause that were already under
    // way.
    if (!first && kestova::media::nowNs() >= deadline) {
      return {};
    }
    kestova::media::Socket socket =
        kestova::media::connectLoopback(port, kProgramThruConnectAttemptMs);
    if (socket) {
      return socket;
    }
    // Keeps a port that refuses at once from turning the loop into a busy one.
    kestova::platform::sleepForMs(kProgramThruConnectPauseMs);
  }
}

}  // namespace media_poc
