/*
 * Checks the JSON text that writeStateDocument makes from a runtime, the reservoir record text,
 * and the replacement of a file on disk. The document tests get their runtime from startedRuntime,
 * which applies the black_silence transition and pins the times, so that the result can be
 * compared as text. A test that needs more data changes the runtime under its mutex, lets go of
 * the lock, and only then asks for the document. One test compares raw text, because layout and
 * key order count there; others parse the text and look at single values. The file replacement
 * test needs no runtime and works in its own temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "kestova/canonical/state_document.hpp"
#include "kestova/platform/file_io.hpp"
#include "kestova/canonical/transitions.hpp"
#include "runtime_fixture.hpp"

using namespace kestova::canonical;
using namespace kestova::canonical::testing;

namespace {

// A runtime after the start-up barriers, with every time replaced by a fixed value.
std::unique_ptr<CanonicalRuntime> startedRuntime(const std::vector<std::string>& arguments,
                                                 CapturedLog& log) {
  auto runtime = makeRuntime(arguments, log);
  {
    // The inner scope gives the mutex back before outputsTransition is called, while
    // appendInputStateLocked runs with it held.
    std::lock_guard lock(runtime->mutex);
    runtime->core.state = "running";
    runtime->core.startedAtNs = 100;
    runtime->input.stateChangedAtNs = 100;
    // This entry is the single row that the golden text expects in inputStateHistory: generation 0
    // at time 100.
    appendInputStateLocked(*runtime, {"no_input", 0, 100, "core_start"});
  }
  // The golden text shows the result of this call as output generation 1 with a transitionCount of
  // 1, and the 2000 comes back as audioFramesPerBlock.
  outputsTransition(*runtime, "black_silence", 0, "core_start", 2000);
  // The transition leaves data in the queues of the enabled routes. After draining, currentBytes
  // and currentPackets are 0, but maxObservedBytes keeps its peak, which is why the golden text
  // has 413 and 430 there.
  for (OutputRoute& route : runtime->routes) {
    drain(route);
  }
  std::lock_guard lock(runtime->mutex);
  // The times are pinned after the transition, once the signal and the generation record hold its
  // results. The values 100, 500 and 900 differ, so a mix-up of start, transition and update times
  // shows in the text.
  runtime->signal.transitionedAtNs = 500;
  for (OutputGenerationRecord& record : runtime->generations) {
    record.startedAtNs = 500;
  }
  runtime->core.updatedAtNs = 900;
  return runtime;
}

}  // namespace

// With no arguments, live and highQuality are enabled and stand at generation 1, while programThru
// and lowLatency are disabled and stay at generation 0. The test fixes the complete layout,
// including how an empty list is written.
TEST(StateDocument, GoldenTextAtStartUp) {
  // The log is declared before the runtime, so it is destroyed after it; startedRuntime receives
  // it by reference.
  CapturedLog log;
  auto runtime = startedRuntime({}, log);
  // The raw string starts with the brace right after the parenthesis and ends with a line feed, so
  // the document must have no leading blank line and exactly one final newline. The peaks 413 and
  // 430 depend on what the transition queues, so a change in the size of that data changes this
  // text too.
  const std::string expected = R"({
  "schemaVersion": 1,
  "processId": 4242,
  "core": {"state": "running", "startedAtNs": 100, "updatedAtNs": 900, "stopRequested": false, "exitReason": "running"},
  "readyReservoir": {"configuredVideoFrames": 4, "productionDefaultVideoFrames": 4, "diagnosticOverride": false, "environmentVariable": "KESTOVA_DIAGNOSTIC_READY_VIDEO_FRAMES"},
  "profileScheduling": {"standardMode": "canonical-output-clock", "ultraLowLatencyMode": "disabled", "normalCanonicalClockBypassedForUltraLowLatency": false, "standardActivationVideoFrames": 4, "ultraLowLatencyActivationVideoFrames": 0, "programThruWaitsForProfile": false},
  "input": {"state": "no_input", "endpoint": "kestova-core-input", "connected": false, "currentGeneration": 0, "connectionCount": 0, "eofCount": 0, "disconnectCount": 0, "failedCount": 0, "lostCount": 0, "recoveryCount": 0, "receivedVideoFrames": 0, "receivedAudioBlocks": 0, "staleDrops": 0, "lastSampleAtNs": 0, "lostAtNs": 0, "stateChangedAtNs": 100, "sampleTimeoutNs": 2000000000, "reason": "core_start"},
  "signal": {"state": "black_silence", "outputGeneration": 1, "inputGeneration": 0, "transitionCount": 1, "audioFramesPerBlock": 2000, "transitionedAtNs": 500, "activationVideoFrames": 0, "reason": "core_start"},
  "programThruSignal": {"state": "waiting_input", "outputGeneration": 0, "inputGeneration": 0, "audioFramesPerBlock": 2000, "transitionedAtNs": 0, "activationVideoFrames": 0, "sharedFastPath": false, "sharedSessionId": "", "reason": "core_start"},
  "lowLatencySignal": {"state": "black_silence", "outputGeneration": 0, "inputGeneration": 0, "audioFramesPerBlock": 2000, "transitionedAtNs": 0, "activationVideoFrames": 0, "reason": "core_start"},
  "outputClock": {"owner": "media_core", "rate": "24/1", "enabled": true, "ticks": 0, "firstPtsNs": 0, "lastPtsNs": 0, "ptsRollbackCount": 0, "repeatedVideoFrames": 0, "fallbackVideoFrames": 0, "silentAudioBlocks": 0, "audioUnderflowBlocks": 0, "supersededInputVideoFrames": 0, "discardedInputAudioBytes": 0, "switchingRepeatVideoFrames": 0, "steadyRepeatVideoFrames": 0, "switchingAudioUnderflowBlocks": 0, "steadyAudioUnderflowBlocks": 0},
  "outputs": {
    "live": {
      "enabled": true,
      "state": "waiting",
      "connected": false,
      "signalState": "black_silence",
      "currentGeneration": 1,
      "generated": {"blackVideoFrames": 0, "blackAudioBlocks": 0, "activeVideoFrames": 0, "activeAudioBlocks": 0},
      "published": {"videoFrames": 0, "audioBlocks": 0},
      "dropped": {"videoFrames": 0, "audioBlocks": 0, "disconnected": 0, "staleGeneration": 0},
      "connections": 0,
      "disconnects": 0,
      "queue": {"capacityBytes": 16777216, "currentBytes": 0, "maxObservedBytes": 413, "currentPackets": 0, "closed": false, "policy": "drop-oldest-video"}
    },
    "highQuality": {
      "enabled": true,
      "state": "waiting",
      "connected": false,
      "signalState": "black_silence",
      "currentGeneration": 1,
      "generated": {"blackVideoFrames": 0, "blackAudioBlocks": 0, "activeVideoFrames": 0, "activeAudioBlocks": 0},
      "published": {"videoFrames": 0, "audioBlocks": 0},
      "dropped": {"videoFrames": 0, "audioBlocks": 0, "disconnected": 0, "staleGeneration": 0},
      "connections": 0,
      "disconnects": 0,
      "queue": {"capacityBytes": 67108864, "currentBytes": 0, "maxObservedBytes": 430, "currentPackets": 0, "closed": false, "policy": "reject-newest"}
    },
    "programThru": {
      "enabled": false,
      "state": "disabled",
      "connected": false,
      "signalState": "black_silence",
      "currentGeneration": 0,
      "generated": {"blackVideoFrames": 0, "blackAudioBlocks": 0, "activeVideoFrames": 0, "activeAudioBlocks": 0},
      "published": {"videoFrames": 0, "audioBlocks": 0},
      "dropped": {"videoFrames": 0, "audioBlocks": 0, "disconnected": 0, "staleGeneration": 0},
      "connections": 0,
      "disconnects": 0,
      "queue": {"capacityBytes": 33554432, "currentBytes": 0, "maxObservedBytes": 0, "currentPackets": 0, "closed": false, "policy": "reject-newest"}
    },
    "lowLatency": {
      "enabled": false,
      "state": "disabled",
      "connected": false,
      "signalState": "black_silence",
      "currentGeneration": 0,
      "generated": {"blackVideoFrames": 0, "blackAudioBlocks": 0, "activeVideoFrames": 0, "activeAudioBlocks": 0},
      "published": {"videoFrames": 0, "audioBlocks": 0},
      "dropped": {"videoFrames": 0, "audioBlocks": 0, "disconnected": 0, "staleGeneration": 0},
      "connections": 0,
      "disconnects": 0,
      "queue": {"capacityBytes": 8388608, "currentBytes": 0, "maxObservedBytes": 0, "currentPackets": 0, "closed": false, "policy": "drop-oldest-video"}
    }
  },
  "generations": [
    {"outputGeneration": 1, "inputGeneration": 0, "signal": "black_silence", "reason": "core_start", "audioFramesPerBlock": 2000, "startedAtNs": 500, "endedAtNs": 0, "firstVideo": {"seen": false, "sequence": 0, "ptsNs": 0, "durationNs": 0, "sourcePayloadBytes": 0, "livePayloadBytes": 0, "highQualityPayloadBytes": 0, "sourceCrc32": 0, "liveCrc32": 0, "highQualityCrc32": 0, "content": ""}, "firstAudio": {"seen": false, "sequence": 0, "ptsNs": 0, "durationNs": 0, "sourcePayloadBytes": 0, "livePayloadBytes": 0, "highQualityPayloadBytes": 0, "sourceCrc32": 0, "liveCrc32": 0, "highQualityCrc32": 0, "content": ""}, "enqueued": {"liveVideo": 0, "liveAudio": 0, "highQualityVideo": 0, "highQualityAudio": 0}, "dropped": {"video": 0, "audio": 0, "stale": 0}, "clock": {"firstOutputAtNs": 0, "firstOutputPtsNs": 0, "lastOutputPtsNs": 0, "repeatedVideoFrames": 0, "switchingRepeatVideoFrames": 0, "steadyRepeatVideoFrames": 0, "fallbackVideoFrames": 0, "silentAudioBlocks": 0, "audioUnderflowBlocks": 0, "switchingAudioUnderflowBlocks": 0, "steadyAudioUnderflowBlocks": 0}, "readyReservoir": {"activationRecorded": false, "configuredVideoFrames": 0, "videoReadyAtNs": 0, "audioReadyAtNs": 0, "allReadyAtNs": 0, "activeAtNs": 0, "readyToActiveNs": 0, "audioReadyMinusVideoReadyNs": 0, "stagedVideoFrames": 0, "stagedAudioBlocks": 0, "canonicalVideoFramesMoved": 0, "canonicalAudioBlocksMoved": 0, "canonicalAudioBytesMoved": 0, "videoFifoDepthAtActivation": 0, "audioBytesAtActivation": 0, "depthObserved": false, "videoFifoMinDepthBeforeOutput": 0, "videoFifoMaxDepthBeforeOutput": 0, "videoFifoEmptyBeforeOutputCount": 0, "videoFifoEmptyAfterOutputSamples": 0, "videoFifoDepthSamples": 0, "steadyDepthObserved": false, "steadyVideoFifoMinDepthBeforeOutput": 0, "steadyVideoFifoMaxDepthBeforeOutput": 0, "steadyVideoFifoEmptyBeforeOutputCount": 0, "switchingVideoFifoEmptyBeforeOutputCount": 0, "steadyVideoFifoDepthSamples": 0}}
  ],
  "inputGenerations": [
  ],
  "inputStateHistory": [
    {"state": "no_input", "inputGeneration": 0, "atNs": 100, "reason": "core_start"}
  ]
}
)";
  // The process id is passed in, so the text does not depend on the process that runs the test.
  // The comparison is exact: a new field, a different order or an unpinned time makes it fail.
  EXPECT_EQ(writeStateDocument(*runtime, 4242), expected);
}

TEST(StateDocument, InputGenerationEntryAndReservoirRecord) {
  CapturedLog log;
  auto runtime = startedRuntime({}, log);
  {
    std::lock_guard lock(runtime->mutex);
    // Only some fields are set. The rest show their defaults in the expected entry, such as
    // endedAtNs 0, finalState "open" and finalReason "running".
    InputGenerationRecord record;
    record.inputGeneration = 3;
    record.acceptedAtNs = 10;
    record.videoDescriptor = {true, 1920, 1080, 1920, 24, 1, "NV12"};
    record.audioDescriptor = {true, 48000, 2, 480, "S16LE"};
    // The three values are arrival time, sequence and pts, in that order: 20, 0 and 5 become atNs
    // 20, sequence 0, ptsNs 5.
    record.firstVideo = {20, 0, 5};
    record.videoDuplicateCount = 2;
    runtime->inputGenerations.push_back(record);
  }
  const std::string text = writeStateDocument(*runtime, 1);
  // The json delimiter is needed because the text holds "10%)" followed by a quote, which would
  // end a plain raw string early. The closing bracket is part of the text, so the search also
  // proves that this is the last entry and has no comma after it.
  const std::string entry = R"json(  "inputGenerations": [
    {"inputGeneration": 3, "acceptedAtNs": 10, "connectedAtNs": 0, "endedAtNs": 0, "videoDescriptor": {"seen": true, "width": 1920, "height": 1080, "strideBytes": 1920, "frameRateNumerator": 24, "frameRateDenominator": 1, "pixelFormat": "NV12"}, "audioDescriptor": {"seen": true, "sampleRate": 48000, "channels": 2, "framesPerBlock": 480, "sampleFormat": "S16LE"}, "firstVideo": {"atNs": 20, "sequence": 0, "ptsNs": 5}, "firstAudio": {"atNs": 0, "sequence": 0, "ptsNs": 0}, "ptsDiagnostics": {"unexpectedIntervalDefinition": "delta outside previous duration +/- max(1ms, 10%)", "videoNonMonotonicCount": 0, "videoDuplicateCount": 2, "videoUnexpectedIntervalCount": 0, "audioNonMonotonicCount": 0, "audioDuplicateCount": 0, "audioUnexpectedIntervalCount": 0}, "finalState": "open", "finalReason": "running"}
  ],
)json";
  EXPECT_NE(text.find(entry), std::string::npos) << text;

  ReadyReservoirRecord reservoir;
  reservoir.activationRecorded = true;
  reservoir.configuredVideoFrames = 4;
  reservoir.videoReadyAtNs = 1000;
  reservoir.audioReadyAtNs = 400;
  reservoir.allReadyAtNs = 1000;
  reservoir.activeAtNs = 900;  // earlier than allReady: readyToActive is 0
  // Using rfind with position 0 and expecting 0 is a test for a prefix, so the fields after these
  // are not checked. The audio difference is signed: 400 - 1000 gives -600.
  EXPECT_EQ(writeReadyReservoirRecord(reservoir).rfind(
                R"({"activationRecorded": true, "configuredVideoFrames": 4, "videoReadyAtNs": 1000, "audioReadyAtNs": 400, "allReadyAtNs": 1000, "activeAtNs": 900, "readyToActiveNs": 0, "audioReadyMinusVideoReadyNs": -600, )",
                0),
            0u);
  // A ready time of 0 counts as not recorded, so the difference is 0 and not 400 - 0. With
  // activation at 1500 and all ready at 1000, readyToActiveNs is 500.
  reservoir.videoReadyAtNs = 0;
  reservoir.activeAtNs = 1500;
  const std::string second = writeReadyReservoirRecord(reservoir);
  EXPECT_NE(second.find(R"("readyToActiveNs": 500, "audioReadyMinusVideoReadyNs": 0,)"),
            std::string::npos);
}

TEST(StateDocument, StaysValidJsonWhateverTheTexts) {
  CapturedLog log;
  // Tab, quote, backslash, line feed, another control byte and a byte that is not UTF-8.
  const std::string endpoint = std::string("a\tb\"c\\d\ne\x01") + "\xFF" + "z";
  // The endpoint goes in as a command line argument, so the odd bytes take the same way as a
  // configured value.
  auto runtime = startedRuntime({"--input-endpoint", endpoint}, log);
  {
    std::lock_guard lock(runtime->mutex);
    // This field is set directly with 0x1f, the last control byte before the space, and a carriage
    // return, to cover escaping in a second section.
    runtime->programThruSignal.sharedSessionId = "\x1f\r";
  }
  // The parser throws on raw control bytes inside a string and on malformed UTF-8, so reaching the
  // next line already shows that the text is valid JSON.
  const nlohmann::json document = nlohmann::json::parse(writeStateDocument(*runtime, 7));
  // Every character survives the round trip except the byte 0xFF, which becomes U+FFFD, the three
  // bytes EF BF BD in UTF-8.
  EXPECT_EQ(document["input"]["endpoint"], std::string("a\tb\"c\\d\ne\x01") + "\xEF\xBF\xBD" + "z");
  EXPECT_EQ(document["programThruSignal"]["sharedSessionId"], "\x1f\r");
}

TEST(StateDocument, ModesShowInTheSchedulingAndClockSections) {
  struct Row {
    std::vector<std::string> arguments;
    const char* owner;
    const char* mode;
    int ultraFrames;
    bool clockEnabled;
  };
  // Owner and clock state vary separately. The second row turns off high quality but keeps live,
  // so the clock stays enabled under another owner; the third turns off both, so the clock is
  // disabled while the owner is media_core again.
  const Row rows[] = {
      {{}, "media_core", "disabled", 0, true},
      {{"--disable-high-quality", "--low-latency-live"}, "low_latency_fallback_only",
       "dedicated-latest-frame-direct", 1, true},
      {{"--disable-live", "--disable-high-quality", "--low-latency-endpoint", "9"}, "media_core",
       "dedicated-latest-frame-direct", 1, false},
  };
  // Each row builds its own log and runtime, so no state carries over from one set of arguments to
  // the next.
  for (const Row& row : rows) {
    CapturedLog log;
    auto runtime = startedRuntime(row.arguments, log);
    const nlohmann::json document = nlohmann::json::parse(writeStateDocument(*runtime, 1));
    EXPECT_EQ(document["outputClock"]["owner"], row.owner);
    EXPECT_EQ(document["outputClock"]["enabled"], row.clockEnabled);
    EXPECT_EQ(document["profileScheduling"]["ultraLowLatencyMode"], row.mode);
    EXPECT_EQ(document["profileScheduling"]["ultraLowLatencyActivationVideoFrames"],
              row.ultraFrames);
    // The table holds only 0 or 1 for ultraFrames, so the expected bypass flag follows from it. It
    // is true in the second row as well, although the clock is enabled there.
    EXPECT_EQ(document["profileScheduling"]["normalCanonicalClockBypassedForUltraLowLatency"],
              row.ultraFrames == 1);
  }
}

TEST(StateDocument, AtomicReplacementLeavesTheOldDocumentWhenItCannotWrite) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kestova-state-doc-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  // Clears what an interrupted run may have left, above all a state.json.tmp folder, which would
  // make the first write fail. A missing folder is no error here.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "state.json").string();
  // These are assertions because the later checks build on the file. The first write creates it
  // and the second replaces an existing one.
  ASSERT_TRUE(writeFileAtomically(path, "{\"a\": 1}\n"));
  ASSERT_TRUE(writeFileAtomically(path, "{\"a\": 2}\n"));
  // After a successful write the temporary name next to the target must be gone again.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // A folder where the temporary file must go makes the write fail; the document stays.
  std::filesystem::create_directories(path + ".tmp");
  EXPECT_FALSE(writeFileAtomically(path, "{\"a\": 3}\n"));
  std::string text;
  kestova::platform::readWholeFile(path, text);
  // The content of the second write must still be there in full, neither emptied nor mixed with
  // the text of the failed third write.
  EXPECT_EQ(text, "{\"a\": 2}\n");
  // The removal is recursive, so it also takes away the folder that blocked the temporary file.
  std::filesystem::remove_all(dir);
}
