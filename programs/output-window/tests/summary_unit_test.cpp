/*
 * Checks the JSON summary of a run by filling a SinkRunData by hand, turning it into text with
 * writeSummaryJson and parsing that text back, so no window, server or pipeline is needed. Layout
 * and number formatting are checked on the raw text, because parsing loses them; values and key
 * order are checked on the parsed document, whose ordered JSON type keeps members as written. The
 * helpers behind the document, averageRate and formatRate, are also called directly, and
 * saveSummary is tried on real paths in a temporary folder. The tests share only the constant key
 * list and can run in any order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "json_keys.hpp"
#include "kestova/output_window/summary.hpp"

namespace media_poc {
namespace {

using Json = nlohmann::ordered_json;
using testing::keysOf;

// The order matters as much as the names: the list is compared whole with the keys in document
// order, so a new member must be entered here at the position where it is written. Its size also
// gives the expected number of lines in the empty document.
const std::vector<std::string> kTopLevelKeys = {
    "selectedProfileId", "audioOutputMode", "audioSinkElement", "directVideoPath", "consumerMode",
    "receivedProfileId", "profileGeneration", "audioProfileGeneration", "inputGeneration",
    "signalState", "signalReason", "generationTransitionCount", "generationFirstPresents",
    "signalSegments", "receivedVideoFrames", "receivedAudioBlocks", "pipelineVideoFrames",
    "consumerQueue", "videoQueueOutputFrames", "displayBoundaries", "pipelineAudioBlocks",
    "averageReceiveVideoFps", "cadence", "averagePipelineVideoFps", "averageVideoQueueOutputFps",
    "averageVideoSinkInputFps", "averageAudioSinkInputFps", "videoPipelineReachedPlaying",
    "audioPipelineReachedPlaying", "pipelinesShareClock", "videoBaseTimeNanoseconds",
    "audioBaseTimeNanoseconds", "timelineBasePtsNanoseconds", "playbackStartClockTimeNanoseconds",
    "playbackStartRunningTimeNanoseconds", "videoSinkInputBuffers", "audioSinkInputBuffers",
    "firstVideoSinkWallNanoseconds", "lastVideoSinkWallNanoseconds",
    "firstAudioSinkWallNanoseconds", "lastAudioSinkWallNanoseconds", "lastVideoSinkSequence",
    "lastAudioSinkSequence", "lastVideoSinkPtsNanoseconds", "lastAudioSinkPtsNanoseconds",
    "lastVideoAppsrcFlow", "lastAudioAppsrcFlow", "firstVideoSequence", "firstPtsNanoseconds",
    "firstVideoPayloadSize", "firstVideoPayloadCrc32", "firstAudioSequence",
    "firstAudioPtsNanoseconds", "firstAudioPayloadSize", "firstAudioPayloadCrc32",
    "firstSourcePtsNanoseconds", "lastVideoPtsNanoseconds", "lastSourcePtsNanoseconds",
    "lastAudioPtsNanoseconds", "lastVideoSequence", "sequenceGapCount", "audioSequenceGapCount",
    "maxVideoReceiveIntervalNanoseconds", "maxAudioReceiveIntervalNanoseconds",
    "firstVideoReceiveWallNanoseconds", "lastVideoReceiveWallNanoseconds",
    "firstAudioReceiveWallNanoseconds", "lastAudioReceiveWallNanoseconds",
    "measurementStartWallNanoseconds", "measurementBoundaryAfterMs", "beforeBoundary",
    "afterBoundary", "firstVideoAppsrcTraces", "firstVideoAppsrcBuffers", "firstAudioAppsrcBuffers",
    "firstVideoSinkBuffers", "firstAudioSinkBuffers", "firstThreeSecondAppsrcProgress",
    "firstThreeSecondVideoSinkProgress", "firstThreeSecondAudioSinkProgress", "firstPacketTypes",
    "videoWidth", "videoHeight", "videoStrideBytes", "videoPixelFormat", "frameRateNumerator",
    "frameRateDenominator", "videoFormatReceived", "videoFormatPayloadSize",
    "videoFormatPayloadCrc32", "audioFormatReceived", "audioFormatPayloadSize",
    "audioFormatPayloadCrc32", "audioSampleRate", "audioChannels", "audioFramesPerBlock",
    "firstVideoReceiveTraces", "videoSinkPresentFrames", "videoSinkPresentWithoutInputCount",
    "videoQueueOverrunCount", "videoQueueOverrunAfterWarmupCount", "generationFlushCount",
    "discardedStaleGenerationVideoSinkBuffers", "discardedStaleGenerationAudioSinkBuffers",
    "staleGenerationVideoSinkBuffers", "staleGenerationAudioSinkBuffers",
    "staleGenerationPresentFrames", "audioBlockAccounting", "streamReadiness", "exitReason",
    "playbackError"};

TEST(SummaryDocument, EmptyRunLayoutKeyOrderAndInitialValues) {
  const std::string text = writeSummaryJson(SinkRunData{});
  // The raw text pins what a parser would accept in other forms too: the two-space indent, the
  // first and last members, no comma after the last one, and the newline after the closing brace.
  // A failure here stops the test before the parsed checks.
  ASSERT_TRUE(text.starts_with("{\n  \"selectedProfileId\": \"\",\n  \"audioOutputMode\": "));
  ASSERT_TRUE(text.ends_with(",\n  \"playbackError\": \"\"\n}\n"));
  const Json doc = Json::parse(text);
  EXPECT_EQ(keysOf(doc), kTopLevelKeys);
  // One member a line: the line count is the key count plus the two braces.
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')),
            kTopLevelKeys.size() + 2);

  // A run without data is not all zeros and empty strings. The states start as words, and the
  // denominator starts at 1, so that the frame rate reads as 0/1 and not as a division by zero.
  EXPECT_EQ(doc["signalState"], "waiting");
  EXPECT_EQ(doc["signalReason"], "waiting");
  EXPECT_EQ(doc["frameRateDenominator"], 1);
  EXPECT_EQ(doc["exitReason"], "running");
  EXPECT_EQ(doc["signalSegments"], Json::array());
  EXPECT_EQ(doc["firstPacketTypes"], Json::array());
  // Each progress list has its three records even when nothing arrived, so a reader can index them
  // without checking the length first. The size is asserted because the loop below would pass on
  // an empty list.
  for (const char* key : {"firstThreeSecondAppsrcProgress", "firstThreeSecondVideoSinkProgress",
                          "firstThreeSecondAudioSinkProgress"}) {
    ASSERT_EQ(doc[key].size(), 3u) << key;
    for (const auto& record : doc[key]) {
      EXPECT_EQ(keysOf(record),
                (std::vector<std::string>{"videoBuffers", "audioBuffers", "lastVideoSequence",
                                          "lastAudioSequence", "lastVideoPtsNanoseconds",
                                          "lastAudioPtsNanoseconds"}));
      for (const auto& value : record) {
        EXPECT_EQ(value, 0);
      }
    }
  }
  // This is 2^64 - 1, the largest unsigned 64-bit value, and it is written as a plain number. It
  // has to be read as std::uint64_t, since a signed integer cannot hold it and a double would
  // round it. The buffer records differ: there a kNoValue timestamp is written as null.
  EXPECT_EQ(doc["streamReadiness"]["readyVideoPresentSequence"].get<std::uint64_t>(),
            18446744073709551615ull);
  EXPECT_EQ(doc["streamReadiness"]["readyAudioSinkSequence"].get<std::uint64_t>(),
            18446744073709551615ull);
  EXPECT_EQ(keysOf(doc["displayBoundaries"]),
            (std::vector<std::string>{"queueInput", "queueOutput", "conversion1Input",
                                      "conversion1Output", "conversion2Input", "conversion2Output",
                                      "videoSinkInput", "presented"}));
  // These look at the text because parsing turns 0.000 into plain zero, which would hide a change
  // in the number of decimals. They also show that nested objects stay on the line of their
  // top-level key, which the line count above relies on.
  EXPECT_NE(text.find("\"averageReceiveVideoFps\": 0.000,"), std::string::npos);
  EXPECT_NE(text.find("\"cadence\": {\"videoSinkInputNearestDisplayBoundary\": {\"sampleCount\": 0, "),
            std::string::npos);
  EXPECT_NE(text.find("\"ptsIntervalMilliseconds\": {\"p50\": 0.000, \"p95\": 0.000, \"max\": 0.000}"),
            std::string::npos);
}

TEST(SummaryDocument, OutsideTextsNeverBreakTheDocument) {
  SinkRunData data;
  // The length is given explicitly: five ASCII characters, two of them control characters, and
  // then the byte 0xff, which can occur nowhere in valid UTF-8.
  data.signalReason = std::string("a\tb\rc\xff", 6);
  data.receivedProfileId = "live\r";
  // Mixes what JSON must escape (a control character, quotes, a backslash) with a final 0xc3,
  // which opens a two-byte UTF-8 sequence that never gets its second byte.
  data.playbackError = "video pipeline: \x01 bad \"caps\" \\ \xc3";
  SignalSegment segment;
  segment.reason = data.signalReason;
  segment.state = "active";
  data.signalSegments.push_back(segment);
  data.firstPacketTypes = {"hello", "unknown"};
  // The third value is the decoding timestamp, as the checks on dtsNanoseconds below show:
  // kNoValue has to come out as null, and the 3 in the next record as a number.
  data.playback.firstVideoAppsrcBuffers.push_back({7, 8, kNoValue, 9});
  data.playback.firstAudioSinkBuffers.push_back({7, 8, 3, 9});
  const std::string text = writeSummaryJson(data);
  // Parsing is itself a check, since the parser throws on a raw control character or invalid
  // UTF-8. Each bad byte comes back as ef bf bd, the UTF-8 form of the replacement character
  // U+FFFD, while tabs, carriage returns and quotes return unchanged.
  const Json doc = Json::parse(text);
  EXPECT_EQ(doc["signalReason"], "a\tb\rc\xef\xbf\xbd");
  EXPECT_EQ(doc["receivedProfileId"], "live\r");
  EXPECT_EQ(doc["signalSegments"][0]["reason"], "a\tb\rc\xef\xbf\xbd");
  EXPECT_EQ(doc["playbackError"], "video pipeline: \x01 bad \"caps\" \\ \xef\xbf\xbd");
  EXPECT_TRUE(doc["firstVideoAppsrcBuffers"][0]["dtsNanoseconds"].is_null());
  EXPECT_EQ(doc["firstAudioSinkBuffers"][0]["dtsNanoseconds"], 3);
  EXPECT_EQ(keysOf(doc), kTopLevelKeys);
}

TEST(SummaryDocument, SignedValuesAndRates) {
  SinkRunData data;
  data.measurementBoundaryAfterMs = -5;
  data.playback.lastVideoAppsrcFlow = -2;
  data.playback.readiness.pausedStateChangeReturn = -1;
  // 49 frames span 48 intervals, and from 1 s to 3 s that gives 48 / 2 = 24 per second. Measured
  // from the later start at 2.9 s, the same count would give 480.
  data.receivedVideoFrames = 49;
  data.runFirstVideoReceiveWallNanoseconds = 1'000'000'000;
  data.lastVideoReceiveWallNanoseconds = 3'000'000'000;
  data.firstVideoReceiveWallNanoseconds = 2'900'000'000;  // a later segment's first frame
  const Json doc = Json::parse(writeSummaryJson(data));
  EXPECT_EQ(doc["measurementBoundaryAfterMs"], -5);
  EXPECT_EQ(doc["lastVideoAppsrcFlow"], -2);
  EXPECT_EQ(doc["streamReadiness"]["pausedStateChangeReturn"], -1);
  // The whole-run rate spans the whole run, not the last segment.
  EXPECT_DOUBLE_EQ(doc["averageReceiveVideoFps"].get<double>(), 24.0);
}

// The audio accounting adds up the places a block can be; what is missing or counted twice
// shows as "unaccounted", and a run without a player keeps every block as "withoutPlayer".
TEST(SummaryDocument, AudioBlockAccounting) {
  struct Case {
    const char* label;
    std::uint64_t received;
    AudioBlockAccounting player;
    std::uint64_t withoutPlayer;
    std::int64_t unaccounted;
  };
  // The places add up to the 45 blocks handed over: 36 at the sink, seven places with 1 each, and
  // 2 inside the pipeline. The 5 silenced and 7 late blocks are already among the 36; adding them
  // again would make 57 and leave -12 unaccounted.
  AudioBlockAccounting everyPlace;
  everyPlace.handedToPlayer = 45;
  everyPlace.reachedAudioSink = 36;  // of which silenced and late below
  everyPlace.droppedQueueOverflow = 1;
  everyPlace.droppedStaleGeneration = 1;
  everyPlace.droppedLeakyAppsrc = 1;
  everyPlace.droppedLeakyQueue = 1;
  everyPlace.droppedWhileNotPlaying = 1;
  everyPlace.droppedAtPlaybackEnd = 1;
  everyPlace.waitingInPlayerQueue = 1;
  everyPlace.insidePipeline = 2;
  everyPlace.silencedStaleGenerationAtSink = 5;
  everyPlace.lateAtSink = 7;
  // With 35 at the sink the places sum to 44, so 45 - 44 = 1 block is missing. With a second
  // leaky-queue drop they sum to 46, giving -1, which is why the expected value is signed.
  AudioBlockAccounting oneMissing = everyPlace;
  oneMissing.reachedAudioSink = 35;
  AudioBlockAccounting countedTwice = everyPlace;
  countedTwice.droppedLeakyQueue = 2;
  const Case cases[] = {
      {"no player (--headless)", 10, {}, 10, 0},
      {"every block in its place", 45, everyPlace, 0, 0},
      {"one block missing", 45, oneMissing, 0, 1},
      {"one block counted twice", 45, countedTwice, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SinkRunData data;
    data.receivedAudioBlocks = c.received;
    data.playback.audioBlocks = c.player;
    const Json a = Json::parse(writeSummaryJson(data))["audioBlockAccounting"];
    EXPECT_EQ(keysOf(a), (std::vector<std::string>{
                             "receivedAudioBlocks", "withoutPlayer", "reachedAudioSink",
                             "droppedQueueOverflow", "droppedStaleGeneration", "droppedLeakyAppsrc",
                             "droppedLeakyQueue", "droppedWhileNotPlaying", "droppedAtPlaybackEnd",
                             "waitingInPlayerQueue", "insidePipeline", "unaccounted",
                             "silencedStaleGenerationAtSink", "lateAtSink"}));
    EXPECT_EQ(a["receivedAudioBlocks"], c.received);
    EXPECT_EQ(a["withoutPlayer"], c.withoutPlayer);
    EXPECT_EQ(a["unaccounted"], c.unaccounted);
    EXPECT_EQ(a["reachedAudioSink"], c.player.reachedAudioSink);
    EXPECT_EQ(a["lateAtSink"], c.player.lateAtSink);
  }
}

TEST(SummaryDocument, AverageRate) {
  struct Case {
    std::uint64_t count, first, last;
    double rate;
  };
  // The rate is intervals over time, (count - 1) / (last - first) in seconds: 25 frames in 1 s
  // give 24, and 3 in 2 s give 1. Fewer than two frames, or a last time equal to or before the
  // first, give 0; with unsigned times a reversed pair would otherwise wrap round to a huge span.
  const Case cases[] = {
      {0, 0, 0, 0},          {1, 10, 20, 0},
      {2, 20, 20, 0},        {2, 30, 20, 0},
      {25, 0, 1'000'000'000, 24.0}, {3, 0, 2'000'000'000, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(averageRate(c.count, c.first, c.last), c.rate) << c.count;
  }
  EXPECT_EQ(formatRate(23.9765), "23.977");
  EXPECT_EQ(formatRate(0), "0.000");
  // JSON has no notation for infinity, so printing it as it is would make the whole document
  // unparsable.
  EXPECT_EQ(formatRate(std::numeric_limits<double>::infinity()), "0.000");
}

TEST(SummaryDocument, SaveIsAtomicAndReportsFailure) {
  kestova::testing::TempDir dir;
  const std::string path = dir / "s.json";
  // An empty path counts as success, so a caller that wants no summary file does not get an error.
  EXPECT_TRUE(saveSummary("", "x"));
  ASSERT_TRUE(saveSummary(path, "{\"a\": 1}\n"));
  EXPECT_EQ(kestova::testing::readText(path), "{\"a\": 1}\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // The parent folder does not exist; saving reports failure and does not create it.
  EXPECT_FALSE(saveSummary(dir / "missing/s.json", "{}\n"));
  // A path that names a folder cannot be replaced; nothing is left behind.
  std::filesystem::create_directory(dir / "folder");
  EXPECT_FALSE(saveSummary(dir / "folder", "{}\n"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
  // The neighbouring name is free here, so a temporary file could be created before the
  // replacement fails; this checks that it is removed on the failure path as well.
  EXPECT_FALSE(std::filesystem::exists(dir / "folder.tmp"));
}

}  // namespace
}  // namespace media_poc
