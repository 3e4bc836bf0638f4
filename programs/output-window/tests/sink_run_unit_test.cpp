// The standard mode run in-process: the entry, the receiver thread and the summary against a
// scripted route, with no player (--headless) or with the fake player.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "child_process.hpp"
#include "fake_playback.hpp"
#include "kestova/output_window/sink_app.hpp"
#include "kestova/platform/clock.hpp"
#include "media_peers.hpp"
#include "route_server.hpp"

namespace media_poc {
namespace {

using Json = nlohmann::ordered_json;
using testing::FakePlaybackLog;
using testing::FakePlaybackScript;
using testing::RouteScript;
using testing::ScriptedRouteServer;

// Collects what a run prints. Both callbacks append under one mutex, so they may be called from
// different threads. They capture `this`, so the object has to outlive every use of the console it
// hands out.
struct CapturedConsole {
  std::mutex mutex;
  std::string out;
  std::string err;
  SinkConsole console() {
    return {[this](std::string_view text) {
              std::lock_guard lock(mutex);
              out += text;
            },
            [this](std::string_view text) {
              std::lock_guard lock(mutex);
              err += text;
            }};
  }
};

// What one in-process run left behind: exit code, console text and parsed summary. The code starts
// at -1, which none of the tests expects, so an unset value cannot pass for a result.
struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
  Json summary;         // the file
  bool summaryLine = false;
  std::int64_t elapsedMs = 0;
};

class SinkRun : public ::testing::Test {
 protected:
  // Runs the sink on the calling thread and returns only when it has ended. The common options
  // come first and the caller's are appended, and the name is fixed to w1, which the expected
  // console lines rely on.
  RunResult run(const std::string& endpoint, std::vector<std::string> extra,
                const SinkHooks& hooks = {}) {
    std::vector<std::string> arguments = {"kestova-output-window", "--endpoint", endpoint,
                                          "--name", "w1", "--summary-path", summaryPath()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    CapturedConsole captured;
    const std::int64_t start = kestova::platform::nowNs();
    RunResult result;
    result.code = runSink(arguments, captured.console(), hooks);
    // Whole milliseconds, rounded down; the timing tests compare this value with their bounds.
    result.elapsedMs = (kestova::platform::nowNs() - start) / 1'000'000;
    // Read without the mutex, which relies on no thread still printing once runSink has returned.
    result.out = captured.out;
    result.err = captured.err;
    const std::string text = kestova::testing::readText(summaryPath());
    // Json::parse throws on empty text, so the parse is skipped and the summary stays null.
    if (!text.empty()) {
      result.summary = Json::parse(text);
    }
    // "w1 summary " is 11 characters long, so at + 11 is the opening brace. The parse then takes
    // everything to the end of the output, so the summary has to be the last thing printed: any
    // further text would make it throw.
    const auto at = result.out.find("w1 summary {");
    result.summaryLine = at != std::string::npos;
    if (result.summaryLine) {
      // The line carries the same document as the file.
      EXPECT_EQ(Json::parse(result.out.substr(at + 11)), result.summary);
    }
    return result;
  }
  // The server lives just as long as the run. Tests that question the route afterwards, for its
  // hello or for the closed connection, create their own server and call run() directly.
  RunResult runScript(RouteScript script, std::vector<std::string> extra,
                      const SinkHooks& hooks = {}) {
    ScriptedRouteServer server;
    server.play(std::move(script));
    return run(server.endpoint(), std::move(extra), hooks);
  }
  std::string summaryPath() const { return dir_ / "s.json"; }

  // gtest builds a new fixture for each test, and this directory with it. Runs within one test
  // share s.json, one after the other.
  kestova::testing::TempDir dir_;
};

// Each case plays one script without a player and checks how the run ends. Format errors give 3
// whatever came before them. An eof or a lost connection gives 0 if both video and audio had
// arrived, and 3 if one was missing.
TEST_F(SinkRun, RouteScenariosEndWithTheirReasons) {
  struct Case {
    const char* name;
    RouteScript script;
    std::vector<std::string> extra;
    const char* exitReason;
    const char* connectionState;
    int code;
  };
  std::vector<Case> cases;
  cases.push_back({"frame first", RouteScript().media(1), {}, "videoBeforeFormat", "format error", 3});
  // The video format goes first so that the audio format is the only thing missing when the block
  // arrives.
  cases.push_back({"audio before its format",
                   RouteScript().videoFormat(1).audioBlock(0, std::vector<std::uint8_t>(8)),
                   {}, "audioBeforeFormat", "format error", 3});
  // Both formats are present but belong to generation 1 while the signal names generation 2. The
  // reason is the same as in the next case, where no format was sent at all.
  cases.push_back({"signal g2, formats g1",
                   RouteScript().videoFormat(1).audioFormat(1).signal("active", 2), {},
                   "generationBeforeDescriptors", "format error", 3});
  cases.push_back({"signal before formats", RouteScript().signal("active", 1), {},
                   "generationBeforeDescriptors", "format error", 3});
  cases.push_back({"audio 44100", RouteScript().videoFormat(1).audioFormat(1, 44100), {},
                   "unsupportedAudioFormat", "format error", 3});
  // The mismatch comes from the option alone: other cases accept the same barrier(1) when no
  // profile is given.
  cases.push_back({"profile mismatch", RouteScript().barrier(1), {"--profile", "live"},
                   "unsupportedVideoFormat", "format error", 3});
  // A row stride of 65 for a picture 64 wide, sent after 48 good frames and blocks. The media
  // already received does not soften the result: the code is 3, where an abrupt close after the
  // same media gives 0.
  cases.push_back({"bad stride after media",
                   RouteScript().barrier(1).media(48).packet(
                       kestova::media::buildVideoDescriptorPacket(64, 36, 65, 24, 1, "NV12",
                                                                  "high-quality", 2)),
                   {}, "unsupportedVideoFormat", "format error", 3});
  cases.push_back({"abrupt close", RouteScript().barrier(1).media(48).close(), {}, "disconnected",
                   "disconnected", 0});
  cases.push_back({"eof", RouteScript().barrier(1).media(48).eof(), {}, "eof", "eof", 0});
  // One video frame and no audio block: the end is a regular eof, yet the code is 3.
  cases.push_back({"eof without audio", RouteScript().barrier(1).videoFrame(0, testing::nv12Picture(64, 36, 16, 128)).eof(),
                   {}, "eof", "eof", 3});
  cases.push_back({"carriage return in the state",
                   RouteScript().videoFormat(1).audioFormat(1).packet([] {
                     kestova::media::MediaPacket p;
                     // Generation 1 matches the formats sent before it, so the generation check is
                     // not what refuses this packet; the carriage return after "active" is.
                     const std::string text =
                         "state=active\r\nreason=x\ngeneration=1\ninputGeneration=1\n";
                     p.header.type = kestova::media::MediaPacketType::signalState;
                     p.payload.assign(text.begin(), text.end());
                     return p;
                   }()),
                   {}, "invalidSignalState", "format error", 3});
  // Forty bytes that do not form a packet header end the run like a lost connection, not like a
  // format error. The code is 0 because media(2) had already delivered video and audio.
  cases.push_back({"a header the reader refuses",
                   RouteScript().barrier(1).media(2).raw(std::vector<std::uint8_t>(40, 0xAB)), {},
                   "disconnected", "disconnected", 0});
  // Not const, because each script is moved into its run; a case can therefore be played only
  // once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = {"--headless", "--diagnostics"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    const RunResult result = runScript(std::move(c.script), extra);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.summary["exitReason"], c.exitReason);
    EXPECT_TRUE(result.summaryLine);
    (void)c.connectionState;  // not a summary member; the exit code reflects it
  }
}

// Packets the sink has no use for must not end the run or change its exit code.
TEST_F(SinkRun, OtherPacketTypesAreOnlyListed) {
  {
    const RunResult result = runScript(
        RouteScript().barrier(1).error("boom").reference(3).media(2).packet([] {
          kestova::media::MediaPacket p;
          p.header.type = static_cast<kestova::media::MediaPacketType>(99);
          return p;
        }()).eof(),
        {"--headless", "--diagnostics"});
    EXPECT_EQ(result.code, 0);
    // The list stops at eight entries. The barrier gives three, error and reference one each, and
    // media(2) alternates video and audio for four more, so the second audio block is the ninth
    // packet and type 99 the tenth; neither is listed.
    EXPECT_EQ(result.summary["firstPacketTypes"],
              Json({"videoFormat", "audioFormat", "signalState", "error", "videoFrameReference",
                    "videoFrame", "audioBlock", "videoFrame"}));
  }
}

// Sends content that contradicts the announced state: three non-black, non-silent pairs under
// black_silence, then three black, silent pairs under active. The generation stays 1 throughout,
// so the signal alone starts the second segment.
TEST_F(SinkRun, ContentChecksCountPerSegment) {
  const RunResult result = runScript(RouteScript()
                                         .barrier(1, "black_silence")
                                         .media(3, 0, /*black=*/false)
                                         .signal("active", 1)
                                         .media(3, 3, /*black=*/true)
                                         .eof(),
                                     {"--headless", "--diagnostics"});
  ASSERT_EQ(result.code, 0);
  const Json& segments = result.summary["signalSegments"];
  // Fatal on purpose, since the checks below index both segments.
  ASSERT_EQ(segments.size(), 2u);
  // Counts the announced states, the first one included: both signals here carry generation 1 and
  // the count is still 2.
  EXPECT_EQ(result.summary["generationTransitionCount"], 2);
  EXPECT_EQ(segments[0]["state"], "black_silence");
  EXPECT_EQ(segments[0]["contentCheckedVideoFrames"], 3);
  // All three frames break the promise of black, and on the next line all three blocks break the
  // promise of silence.
  EXPECT_EQ(segments[0]["blackContentMismatchFrames"], 3);
  EXPECT_EQ(segments[0]["silenceContentMismatchBlocks"], 3);
  EXPECT_EQ(segments[0]["firstVideoIsBlack"], false);
  EXPECT_EQ(segments[1]["state"], "active");
  EXPECT_EQ(segments[1]["firstVideoIsBlack"], true);
  EXPECT_EQ(segments[1]["firstAudioIsSilent"], true);
  EXPECT_EQ(segments[1]["contentCheckedVideoFrames"], 3);  // still waiting for a non-black frame
  EXPECT_EQ(segments[1]["observedNonBlackVideo"], false);
  EXPECT_EQ(segments[1]["firstVideoSequence"], 3);
  // The first values restart with the segment; gaps do not count across it.
  EXPECT_EQ(result.summary["firstVideoSequence"], 3);
  EXPECT_EQ(result.summary["sequenceGapCount"], 0);
}

// media(30) numbers its frames and blocks 0 to 29. Video then jumps to 32 and audio to 35.
TEST_F(SinkRun, SequenceGapsAndTheThirtiethFrameLine) {
  RouteScript script;
  script.barrier(1).media(30);
  script.videoFrame(32, testing::nv12Picture(64, 36, 16, 128));
  script.audioBlock(35, std::vector<std::uint8_t>(8000));
  script.eof();
  const RunResult result = runScript(std::move(script), {"--headless"});
  // A gap is one jump, however many numbers it skips: video misses 30 and 31, audio misses 30 to
  // 34, and each counts 1.
  EXPECT_EQ(result.summary["sequenceGapCount"], 1);
  EXPECT_EQ(result.summary["audioSequenceGapCount"], 1);
  EXPECT_EQ(result.summary["signalSegments"][0]["videoSequenceGaps"], 1);
  // Numbering starts at 0, so the thirtieth frame is 29. Its time is 29 times 41,666,667 ns, one
  // frame at 24 per second rounded up, which makes 1,208,333,343.
  EXPECT_NE(result.out.find("w1: video seq=29 pts=1208333343\n"), std::string::npos);
  EXPECT_NE(result.out.find("w1: audio-output=wasapi element=wasapi2sink\n"), std::string::npos);
  EXPECT_NE(result.out.find("w1: connected\n"), std::string::npos);
}

// The name becomes the role and the consumer session id becomes sharedSessionId. The server is
// held here so that its record of the hello can be read after the run.
TEST_F(SinkRun, HelloCarriesRoleAndSessionId) {
  ScriptedRouteServer server;
  server.play(RouteScript().eof());
  const RunResult result = run(server.endpoint(), {"--headless", "--consumer-session-id", "42",
                                                   "--profile", "live"});
  EXPECT_EQ(server.hello(1000), "role=w1\nsharedSessionId=42\n");
  EXPECT_NE(result.out.find("w1: connected profile=live\n"), std::string::npos);
  EXPECT_EQ(result.code, 3);  // eof without media
}

// The route stops inside a payload without closing, so the run has to give up by itself. The lower
// limit shows that it waited, the upper one only that it did not hang. The code is 0 because 48
// pairs had arrived.
TEST_F(SinkRun, StallMidPacketEndsDisconnectedAfterTheBound) {
  const RunResult result =
      runScript(RouteScript().barrier(1).media(48).stallMidPayload(), {"--headless"});
  EXPECT_EQ(result.summary["exitReason"], "disconnected");
  EXPECT_EQ(result.code, 0);
  EXPECT_GE(result.elapsedMs, 1500);
  EXPECT_LT(result.elapsedMs, 30000);
}

TEST_F(SinkRun, NoListenerGivesConnectFailedAfterFiveSeconds) {
  // Has to stay alive during the run, as it provides the endpoint that refuses the connection.
  const kestova::testing::RefusingPort noRoute;
  const RunResult result = run(noRoute.endpoint(), {"--headless"});
  EXPECT_EQ(result.code, 3);
  // Half a second below the nominal five, to allow for timing differences; the upper limit only
  // catches a hang.
  EXPECT_GE(result.elapsedMs, 4500);
  EXPECT_LT(result.elapsedMs, 30000);
  const Json& s = result.summary;
  EXPECT_EQ(s["exitReason"], "connectFailed");
  EXPECT_EQ(s["signalState"], "waiting");
  EXPECT_EQ(s["frameRateDenominator"], 1);
  // The largest unsigned 64-bit value, 2^64 - 1, stands here when no frame ever became ready. It
  // does not fit a signed type, hence the explicit get.
  EXPECT_EQ(s["streamReadiness"]["readyVideoPresentSequence"].get<std::uint64_t>(),
            18446744073709551615ull);
  // A failed connection still prints the summary line, unlike the start failures that exit with 4.
  EXPECT_TRUE(result.summaryLine);
}

TEST_F(SinkRun, WholeRunRatesAndBoundarySpanSegments) {
  // 1 s black_silence then 1 s active at 24/1. Rates over the whole run stay at 24, and the
  // boundary 500 ms after the first frame splits 12 frames before it, whatever the segments do.
  RouteScript script;
  script.barrier(1, "black_silence").paceFrom().media(24, 0, true, true).signal("active", 1).media(
      24, 24, false, true);
  script.eof();
  const RunResult result = runScript(std::move(script),
                                     {"--headless", "--measurement-boundary-after-ms", "500"});
  ASSERT_EQ(result.code, 0);
  EXPECT_NEAR(result.summary["averageReceiveVideoFps"].get<double>(), 24.0, 2.0);
  EXPECT_NEAR(result.summary["beforeBoundary"]["videoFrames"].get<int>(), 12, 2);
  // The split may shift by two frames with timing, but the sum is exact: each of the 48 frames
  // falls on one side of the boundary.
  EXPECT_EQ(result.summary["beforeBoundary"]["videoFrames"].get<int>() +
                result.summary["afterBoundary"]["videoFrames"].get<int>(),
            48);
  EXPECT_EQ(result.summary["measurementBoundaryAfterMs"], 500);
}

// --- With a player ---------------------------------------------------------------------------

SinkHooks fakeHooks(FakePlaybackScript script, std::shared_ptr<FakePlaybackLog> log) {
  SinkHooks hooks;
  // The log is shared with the test, so it can still be read after the run has destroyed its
  // player.
  hooks.makePlayback = testing::fakePlaybackFactory(std::move(script), std::move(log));
  return hooks;
}

TEST_F(SinkRun, NewGenerationFlushesBeforeItsFormat) {
  auto log = std::make_shared<FakePlaybackLog>();
  const RunResult result = runScript(
      RouteScript().barrier(1).media(1).barrier(2, "active", "high-quality", 128, 72).media(1, 1)
          .videoFormat(2, "high-quality", 128, 72).eof(),
      {"--audio-output", "fake"}, fakeHooks({}, log));
  EXPECT_EQ(result.code, 0);
  // A video format of a new generation gives flush, format, flush; a repeat of the current
  // generation gives format, flush. The audio format and the signal leave no entry of their own.
  // The whole list is compared, so one added or reordered player call fails the test.
  const std::vector<std::string> expected = {
      "initialize", "flush 1", "format 64x36 NV12", "flush 1", "video 0 connected",
      "audio 0 connected",
      // The new generation's queued frames go before its size arrives.
      "flush 2", "format 128x72 NV12", "flush 2", "video 1 connected", "audio 1 connected",
      // The same generation again: format first, then the (idle) flush.
      "format 128x72 NV12", "flush 2", "eof", "stop", "destroyed"};
  EXPECT_EQ(log->snapshot(), expected);
  EXPECT_EQ(log->settings.name, "w1");
  // Both the player setting and the reported sink element follow from the --audio-output fake
  // option.
  EXPECT_FALSE(log->settings.audioOutputIsWasapi);
  EXPECT_TRUE(log->settings.windowVisible);
  EXPECT_EQ(result.summary["audioSinkElement"], "fakesink");
}

// The route is the same complete stream ending in eof each time, so a code of 3 can only come from
// the player.
TEST_F(SinkRun, PlayerFailuresEndTheRun) {
  struct Case {
    const char* name;
    FakePlaybackScript script;
    const char* exitReason;
    std::string playbackError;
    int code;
    bool stderrLine;
  };
  FakePlaybackScript refuseFormat;
  refuseFormat.refuseVideoFormat = true;
  FakePlaybackScript refuseFlush;
  refuseFlush.refuseFlush = true;
  FakePlaybackScript lateError;
  // Reported only when the player stops, after the route has ended normally. The exit reason
  // therefore stays eof, while the error text and the code still show the failure.
  lateError.errorAtStop = "video payload size does not match descriptor: payload=1 expected=2";
  const Case cases[] = {
      {"format refused", refuseFormat, "unsupportedVideoFormat",
       "unsupported videoFormat received by Sink", 3, true},
      {"flush refused", refuseFlush, "generationPlaybackError",
       "failed to flush old generation from video appsrc pipeline", 3, true},
      // An error found while the player drains still reaches the summary and the exit code.
      {"error at stop", lateError, "eof", lateError.errorAtStop, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<FakePlaybackLog>();
    const RunResult result =
        runScript(RouteScript().barrier(1).media(48).eof(), {}, fakeHooks(c.script, log));
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.summary["exitReason"], c.exitReason);
    EXPECT_EQ(result.summary["playbackError"], c.playbackError);
    EXPECT_EQ(result.err.find("w1: " + c.playbackError + "\n") != std::string::npos, c.stderrLine);
  }
}

// Runs twice, with and without a player error. In both the window goes away while the route is
// still open, and the error decides between playbackError with 3 and windowClosed with 0.
TEST_F(SinkRun, ClosingTheWindowMidStreamStopsTheReceiver) {
  for (const bool withError : {false, true}) {
    SCOPED_TRACE(withError ? "playback error" : "window closed");
    auto log = std::make_shared<FakePlaybackLog>();
    ScriptedRouteServer server;
    server.play(RouteScript().barrier(1).media(48).hold());
    // A separate thread is needed because run() blocks this one until the sink ends.
    std::thread closer([&] {
      // Close once media flows; the route keeps the connection open, so only the stop request
      // can end the receiver's read.
      ASSERT_TRUE(kestova::testing::eventually(
          [&] {
            const auto calls = log->snapshot();
            // media(48) numbers its blocks 0 to 47, so this entry means the last one has reached
            // the player.
            return std::count(calls.begin(), calls.end(), "audio 47 connected") == 1;
          },
          20000));
      if (withError) {
        // The error is set before windowGone. The other way round, the run could notice the closed
        // window first and report windowClosed.
        std::lock_guard lock(log->mutex);
        log->error = "audio pipeline: device gone";
      }
      log->windowGone.store(true);
    });
    const RunResult result = run(server.endpoint(), {}, fakeHooks({}, log));
    // The thread uses the log by reference, so it has to finish before the log goes out of scope.
    closer.join();
    EXPECT_EQ(result.summary["exitReason"], withError ? "playbackError" : "windowClosed");
    EXPECT_EQ(result.summary["playbackError"], withError ? "audio pipeline: device gone" : "");
    EXPECT_EQ(result.code, withError ? 3 : 0);
    EXPECT_EQ(result.err, withError ? "w1: audio pipeline: device gone\n" : "");
    // The route never closes its end, so this shows that the sink dropped the connection itself.
    EXPECT_TRUE(kestova::testing::eventually([&] { return server.consumerClosed(); }, 10000));
  }
}

// When the player or the receiver thread cannot start, the run exits with 4 and writes the reason
// to the file, but prints no summary line.
TEST_F(SinkRun, StartFailuresExitFourWithTheSummaryFileOnly) {
  struct Case {
    const char* name;
    SinkHooks hooks;
    const char* exitReason;
    // Null when the exact text is not fixed; then only its beginning is checked.
    const char* error;
  };
  auto log = std::make_shared<FakePlaybackLog>();
  FakePlaybackScript initFails;
  initFails.initializeError = "failed to create sink window";
  FakePlaybackScript initThrows;
  initThrows.initializeThrows = true;
  SinkHooks noThread = fakeHooks({}, log);
  // The return type has to be spelled out: the body only throws, so it would be deduced as void
  // and would not fit a hook that returns a thread.
  noThread.startThread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "receiver thread");
  };
  const Case cases[] = {
      {"init fails", fakeHooks(initFails, log), "playbackInitFailed",
       "w1: failed to create sink window\n"},
      {"init throws", fakeHooks(initThrows, log), "playbackInitFailed",
       "w1: Resource temporarily unavailable\n"},
      {"receiver thread cannot start", noThread, "connectFailed", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result = run("1", {}, c.hooks);
    EXPECT_EQ(result.code, 4);
    EXPECT_EQ(result.summary["exitReason"], c.exitReason);
    EXPECT_FALSE(result.summaryLine);
    if (c.error != nullptr) {
      EXPECT_EQ(result.err, c.error);
    } else {
      // std::system_error appends the system's own message to the given text, and that wording
      // differs between platforms.
      EXPECT_TRUE(result.err.starts_with("w1: receiver thread")) << result.err;
    }
  }
}

// The arguments are written out here because run() sets a summary path of its own and expects to
// read the file back.
TEST_F(SinkRun, SummaryWriteFailureIsReportedAndChangesNothingElse) {
  ScriptedRouteServer server;
  server.play(RouteScript().barrier(1).media(2).eof());
  // The test does not create the folder "missing", so the file cannot be opened for writing.
  const std::string path = dir_ / "missing/s.json";
  CapturedConsole captured;
  const std::vector<std::string> arguments = {"kestova-output-window", "--endpoint",
                                              server.endpoint(), "--name", "w1", "--headless",
                                              "--summary-path", path};
  EXPECT_EQ(runSink(arguments, captured.console()), 0);
  EXPECT_EQ(captured.err, "w1: failed to write summary " + path + "\n");
  EXPECT_NE(captured.out.find("w1 summary {"), std::string::npos);
}

TEST_F(SinkRun, OptionErrorsAndTheSharedModeChoice) {
  CapturedConsole captured;
  // 2147483648 is 2^31, one more than the largest signed 32-bit value. No --name is given, and the
  // message starts with "sink".
  const std::vector<std::string> bad = {"x", "--consume-delay-ms", "2147483648"};
  EXPECT_EQ(runSink(bad, captured.console()), 2);
  EXPECT_EQ(captured.err, "sink: --consume-delay-ms needs a signed 32-bit decimal value\n");
  EXPECT_EQ(captured.out, "");

  // A shared endpoint hands the run to the shared mode, with its configuration, and nothing of
  // the standard mode runs: its code is the exit code.
  CapturedConsole shared;
  // Optional, so that a hook that was not called differs from one that received a default
  // configuration.
  std::optional<ProgramThruConfig> handed;
  SinkHooks hooks;
  hooks.runProgramThruShared = [&](const ProgramThruConfig& config, const SinkConsole&) {
    // Copied, because the reference need not outlive the call.
    handed = config;
    return 4;
  };
  const std::vector<std::string> thru = {"x", "--profile", "program-thru", "--name", "p1",
                                         "--program-shared-endpoint", "47001",
                                         "--headless-playback", "--disable-audio-output"};
  // Start failures of the standard mode also give 4, but they print to err; the empty err below
  // shows that this 4 is the hook's.
  EXPECT_EQ(runSink(thru, shared.console(), hooks), 4);
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->name, "p1");
  EXPECT_EQ(handed->sharedEndpoint, "47001");
  EXPECT_FALSE(handed->windowVisible);
  EXPECT_FALSE(handed->useWasapi);
  EXPECT_EQ(shared.err, "");
  EXPECT_EQ(shared.out, "");
}

}  // namespace
}  // namespace media_poc
