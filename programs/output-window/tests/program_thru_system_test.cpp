// kestova-output-window in its Program Thru shared mode as a child process: its presenter window on
// the test program's Xvfb, the scripted route on loopback, no producer. Without a producer no
// frame is ever eligible, so only a route without input can end with exit code 0.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "kestova/media/packet.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/x11_window.hpp"
#include "media_peers.hpp"
#include "route_server.hpp"

namespace media_poc {
namespace {

using Json = nlohmann::ordered_json;
using kestova::media::MediaPacketType;
using kestova::testing::ChildProcess;
using kestova::testing::eventually;
using kestova::testing::TempDir;
using testing::RouteScript;
using testing::ScriptedRouteServer;
using Environment = std::vector<std::pair<std::string, std::string>>;

// Every case here runs the window program as a child process and judges it by its exit code, its
// output and its JSON summary. A script of route packets usually starts with withBarrier; run
// plays it on a loopback server and starts the child, and finish waits for the exit and gathers
// the evidence in a ThruRun. Cases that need another summary path, a gate or a window to look at
// start the child themselves. The fixture's display and folder are shared by these helpers, and a
// server gets its script before the child starts.
constexpr const char* kProfile = "program-thru";

// Returned by value, so that a case can append its own packets or an end to it. The cases here
// name a session only with "active".
RouteScript withBarrier(std::uint32_t generation, const std::string& state,
                        const std::string& session = "") {
  RouteScript script;
  script.thruBarrier(generation, state, session);
  return script;
}

// Only the width and the rate vary, the rate being `numerator`/1; the width goes in twice so that
// the first and third arguments agree. A refusal can then be put down to the one value a case
// changed.
kestova::media::MediaPacket videoFormatPacket(std::uint32_t width, std::uint32_t numerator) {
  return kestova::media::buildVideoDescriptorPacket(width, 1080, width, numerator, 1, "NV12",
                                                    kProfile, 1);
}

struct ThruRun {
  // Empty when the child did not exit in time; an empty optional equals no number, so the exit
  // code checks fail then too.
  std::optional<int> code;
  // Stays null when no summary text was read. The cases hold the run as const, and a key lookup in
  // a const null value throws, which fails the test.
  Json summary;
  std::string out;
  std::string err;
  std::optional<std::string> hello;
  std::int64_t elapsedMs = 0;
  bool summaryLine = false;
};

class ProgramThruProgram : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test's body, so no child is started without a
  // display.
  void SetUp() override {
    auto& xvfb = kestova::testing::sharedXvfb();
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    display_ = xvfb.display();
  }

  // An empty `summaryPath` means the fixture's s.json, the one file that finish reads.
  std::vector<std::string> arguments(const std::string& endpoint, std::vector<std::string> extra,
                                     const std::string& summaryPath = "") const {
    std::vector<std::string> list = {"--endpoint",
                                     endpoint,
                                     "--name",
                                     "w1",
                                     "--profile",
                                     kProfile,
                                     "--program-shared-endpoint",
                                     std::to_string(kestova::testing::freePort()),
                                     "--summary-path",
                                     summaryPath.empty() ? dir_ / "s.json" : summaryPath};
    // The extras come last so that they can repeat an option given above: the empty title cases
    // pass a second, empty --name to replace "w1".
    list.insert(list.end(), extra.begin(), extra.end());
    return list;
  }

  // `start` is taken before the child is launched, so elapsedMs includes the process's own
  // start-up. `server` is null when the case has no route to ask for a hello.
  ThruRun finish(ChildProcess& sink, const ScriptedRouteServer* server, std::int64_t start,
                 std::int64_t timeoutMs = 60'000) {
    ThruRun run;
    // The wait comes first: the output and the summary file are complete only once the child has
    // ended.
    run.code = sink.waitForExit(timeoutMs);
    run.elapsedMs = (kestova::platform::nowNs() - start) / 1'000'000;
    run.out = sink.standardOutput();
    run.err = sink.standardError();
    // Reads the fixture's folder whatever path the child was given, so a case with its own summary
    // path must not go through here.
    const std::string text = kestova::testing::readText(dir_ / "s.json");
    if (!text.empty()) {
      // The parser throws on malformed JSON and on invalid UTF-8, so a broken summary fails the
      // test at this point.
      run.summary = Json::parse(text);
      // The line carries exactly the file's document, and is the only standard output.
      run.summaryLine = run.out == "w1 summary " + text;
    }
    if (server != nullptr) {
      // No more waiting: a hello the child sent has arrived by the time it exited.
      run.hello = server->hello(0);
    }
    return run;
  }

  // Plays `script` to a window started with `extra` options (audio off unless given).
  ThruRun run(RouteScript script, std::vector<std::string> extra = {"--disable-audio-output"},
              Environment environment = {}) {
    // Declared before the child, so it is destroyed after it and the route outlives the process.
    ScriptedRouteServer server;
    server.play(std::move(script));
    // Put in front, so that an entry of the caller's for the same name comes later and wins.
    environment.insert(environment.begin(), {"DISPLAY", display_});
    const std::int64_t start = kestova::platform::nowNs();
    ChildProcess sink("kestova-output-window", arguments(server.endpoint(), std::move(extra)),
                      dir_.path(), "sink", environment);
    // An ASSERT cannot be used in a function that returns a value, so the run goes on to finish
    // even when this fails.
    EXPECT_TRUE(sink.started());
    return finish(sink, &server, start);
  }

  std::string display_;
  // gtest builds a new fixture for each test, so tests do not see each other's s.json; several
  // runs inside one test do share it.
  TempDir dir_;
};

TEST_F(ProgramThruProgram, RouteWithoutInputEndsCleanAtEof) {
  RouteScript script = withBarrier(1, "no_input");
  script.eof();
  const ThruRun r =
      run(std::move(script), {"--disable-audio-output", "--consumer-session-id", "42"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.summaryLine) << r.out;
  EXPECT_EQ(r.err, "");
  // The role is the value of --name, and the session is the value of --consumer-session-id.
  EXPECT_EQ(r.hello, "role=w1\nsharedSessionId=42\n");
  const Json& s = r.summary;
  EXPECT_EQ(s["exitReason"], "eof");
  EXPECT_EQ(s["connectionState"], "eof");
  EXPECT_EQ(s["signalState"], "no_input");
  EXPECT_EQ(s["generation"], 1);
  EXPECT_EQ(s["noInputTransitions"], 1);
  EXPECT_EQ(s["videoWidth"], 1920);
  EXPECT_EQ(s["frameRateNumerator"], 24);
  EXPECT_EQ(s["audioPlayback"]["generationChanges"], 1);
  // The presenter's figures are taken after it stopped.
  const Json& p = s["programSharedTexture"]["presenter"];
  for (const char* flag : {"started", "windowReady", "connected", "poolReady"}) {
    EXPECT_EQ(p[flag], false) << flag;
  }
  EXPECT_EQ(p["activeSessionId"], 0);
  EXPECT_EQ(p["poolEpoch"], 0);
  // This run was started without --program-shared-required.
  EXPECT_EQ(s["programSharedTexture"]["required"], false);
}

// Every route that ends the run before eof, and how it reads in the summary.
TEST_F(ProgramThruProgram, RoutesThatEndTheRun) {
  // `error` is the text the summary must hold: only the error packet brings one, and the other
  // endings are told by exitReason alone.
  struct Case {
    const char* label;
    RouteScript script;
    const char* exitReason;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"first signal of generation 2", withBarrier(2, "no_input"), "invalidSignalState", ""});
  {
    RouteScript script;
    // The formats belong to generation 1 and the signal to generation 2, so the barrier does not
    // agree with itself.
    script.videoFormat(1, kProfile, 1920, 1080)
        .audioFormat(1, 48000, kProfile)
        .signal("no_input", 2);
    cases.push_back({"signal of another generation than the formats", std::move(script),
                     "invalidSignalState", ""});
  }
  {
    RouteScript script = withBarrier(1, "no_input");
    // 8000 bytes is one block of 1/24 s: 2000 frames at 48 kHz, 2 channels of 2 bytes each.
    script.audioBlock(0, std::vector<std::uint8_t>(8000, 0));
    cases.push_back({"audio before active", std::move(script), "audioBlockError", ""});
  }
  {
    RouteScript script = withBarrier(1, "black_silence");
    script.reference(0);
    cases.push_back(
        {"reference before active", std::move(script), "invalidVideoFrameReference", ""});
  }
  {
    RouteScript script = withBarrier(1, "active", "7");
    script.videoFrame(0, testing::nv12Picture(1920, 1080, 0x10, 0x80));
    cases.push_back({"raw video frame", std::move(script), "rawVideoOnSharedPath", ""});
  }
  // Zero, a sign, and a number too large for 64 bits: 21 digits, where the largest unsigned value
  // has 20. Each string also serves as the case's label.
  for (const char* session : {"0", "+1", "123456789012345678901"}) {
    cases.push_back({session, withBarrier(1, "active", session), "invalidSharedSessionId", ""});
  }
  // One above the 60/1 that LargestFormatPassesAndRawVideoIsCounted sees accepted.
  cases.push_back(
      {"61/1", RouteScript().packet(videoFormatPacket(1920, 61)), "unsupportedVideoFormat", ""});
  // Two above the accepted 3840 and still even, as NV12's halved chroma needs, so the width limit
  // is what is tested.
  cases.push_back({"3842 wide", RouteScript().packet(videoFormatPacket(3842, 24)),
                   "unsupportedVideoFormat", ""});
  cases.push_back({"error packet", RouteScript().error("boom"), "sourceError", "boom"});
  cases.push_back({"shared video format",
                   RouteScript().packet(kestova::media::makeMediaPacket(
                       MediaPacketType::programSharedVideoFormat,
                       kestova::media::MediaStream::control, 0, 0, 0, {})),
                   "unexpectedProgramSharedVideoFormat", ""});
  {
    // The route closes without an end of stream packet, which is what separates "disconnected"
    // from a clean "eof".
    RouteScript script = withBarrier(1, "no_input");
    script.close();
    cases.push_back({"abrupt close", std::move(script), "disconnected", ""});
  }
  // Not const, because each script is moved out into its run. The runs write the same s.json in
  // turn; the summaryLine check ties the file to this run's own output, so one left by the case
  // before would not pass.
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ThruRun r = run(std::move(c.script));
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_TRUE(r.summaryLine) << r.out;
    EXPECT_EQ(r.summary["exitReason"], c.exitReason);
    EXPECT_EQ(r.summary["error"], c.error);
    EXPECT_EQ(r.summary["connectionState"], "disconnected");
  }
}

// The accepted side of the format limits; the 61/1 and 3842 wide cases of RoutesThatEndTheRun are
// the refused side.
TEST_F(ProgramThruProgram, LargestFormatPassesAndRawVideoIsCounted) {
  RouteScript largest;
  largest.packet(
      kestova::media::buildVideoDescriptorPacket(3840, 2160, 3840, 60, 1, "NV12", kProfile, 1));
  largest.audioFormat(1, 48000, kProfile).signal("no_input", 1).eof();
  const ThruRun ok = run(std::move(largest));
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.summary["videoWidth"], 3840);
  EXPECT_EQ(ok.summary["frameRateNumerator"], 60);

  RouteScript raw = withBarrier(1, "active", "7");
  // Far from the 3,110,400 bytes of a 1920x1080 NV12 picture, so the byte count expected below can
  // only come from the packet's own payload.
  raw.videoFrame(0, std::vector<std::uint8_t>(1000, 0x10));
  const ThruRun refused = run(std::move(raw));
  EXPECT_EQ(refused.summary["programSharedTexture"]["rawVideoPackets"], 1);
  EXPECT_EQ(refused.summary["programSharedTexture"]["rawVideoPayloadBytes"], 1000);
}

// References and audio of an "active" generation reach the window and the audio player; without
// a producer no frame is presented, so the run fails the presented-frames rule.
TEST_F(ProgramThruProgram, ActiveRouteWithoutProducerExitsThree) {
  RouteScript script = withBarrier(1, "no_input");
  script.thruBarrier(2, "active", "99");
  script.paceFrom();
  for (std::uint64_t i = 0; i < 12; ++i) {
    // The references start at 100 and the gap count must still be 0: the first number seen sets
    // the start, and only a jump after it is a gap.
    script.reference(100 + i);
    script.audioBlock(i, std::vector<std::uint8_t>(8000, 0));
  }
  // Ends the active generation before the end of stream, so the summary shows "no_input" while
  // activeTransitions still records the second generation.
  script.thruBarrier(3, "no_input");
  script.eof();
  const ThruRun r = run(std::move(script));
  EXPECT_EQ(r.code, 3) << r.err;
  const Json& s = r.summary;
  EXPECT_EQ(s["exitReason"], "eof");
  EXPECT_EQ(s["signalState"], "no_input");
  EXPECT_EQ(s["generationTransitions"], 3);
  EXPECT_EQ(s["activeTransitions"], 1);
  EXPECT_EQ(s["receivedVideoFrameReferences"], 12);
  EXPECT_EQ(s["receivedAudioBlocks"], 12);
  EXPECT_EQ(s["videoSequenceGapCount"], 0);
  EXPECT_EQ(s["audioPlayback"]["pushedBlocks"], 12);
  EXPECT_EQ(s["audioPlayback"]["generationChanges"], 3);
  EXPECT_EQ(s["programSharedTexture"]["presenter"]["framesPresented"], 0);
}

// A stalled route cannot hold the run: a packet that started must complete within 2 s.
TEST_F(ProgramThruProgram, RouteStalledMidPacketEndsDisconnected) {
  RouteScript script = withBarrier(1, "no_input");
  script.stallMidPayload();
  const ThruRun r = run(std::move(script));
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.summary["exitReason"], "disconnected");
  // The bound sits 100 ms under the 2 s limit. Start-up time only adds to the figure, so a slow
  // machine cannot break it.
  EXPECT_GE(r.elapsedMs, 1900);
}

// Route texts may hold any bytes; the file and the summary line stay JSON.
TEST_F(ProgramThruProgram, ErrorTextWithControlBytesAndInvalidUtf8) {
  std::string text = "a\tb\rc\x01";
  // The byte 0xFF occurs nowhere in valid UTF-8. It must come back as U+FFFD, the bytes EF BF BD,
  // while the tab, the carriage return and 0x01 survive as JSON escapes.
  text += '\xff';
  const ThruRun r = run(RouteScript().error(text));
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(r.summaryLine) << r.out;
  EXPECT_EQ(r.summary["error"], "a\tb\rc\x01\xef\xbf\xbd");
}

TEST_F(ProgramThruProgram, NoRouteListenerGivesUpAfterTenSecondsWithoutASummaryLine) {
  const kestova::testing::RefusingPort noRoute;
  const std::int64_t start = kestova::platform::nowNs();
  ChildProcess sink("kestova-output-window", arguments(noRoute.endpoint(), {"--disable-audio-output"}),
                    dir_.path(), "sink", {{"DISPLAY", display_}});
  ASSERT_TRUE(sink.started());
  const ThruRun r = finish(sink, nullptr, start);
  EXPECT_EQ(r.code, 3);
  // Half a second under the ten, to allow for timer differences.
  EXPECT_GE(r.elapsedMs, 9'500);
  // The summary file is still written, as the checks below show; only the line on standard output
  // is left out.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.summary["exitReason"], "connectFailed");
  EXPECT_EQ(r.summary["connectionState"], "disconnected");
  EXPECT_EQ(r.summary["error"], "");
  EXPECT_EQ(r.summary["programSharedTexture"]["presenter"]["started"], false);
}

// Start-up failures write the summary file only, and say why on standard error.
TEST_F(ProgramThruProgram, StartFailures) {
  // Exit code 4 is expected where the presenter was made a requirement or the sound output asked
  // for cannot start, and 3 for the other presenter failures.
  struct Case {
    const char* label;
    std::vector<std::string> extra;
    Environment environment;
    int code;
    const char* exitReason;
  };
  const Case cases[] = {
      {"empty title", {"--disable-audio-output", "--name", ""}, {}, 3, "sharedPresenterInitFailed"},
      {"empty title, presenter required",
       {"--disable-audio-output", "--name", "", "--program-shared-required"},
       {},
       4,
       "sharedPresenterInitFailed"},
      {"no display",
       {"--disable-audio-output"},
       {{"DISPLAY", ":999"}},
       3,
       "sharedPresenterInitFailed"},
      {"no sound server",
       {"--audio-output", "wasapi"},
       {{"PULSE_SERVER", "unix:/nonexistent/kestova/native"}},
       4,
       "audioInitFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A folder for each case, hiding the fixture's: a summary left by one case cannot be taken for
    // the next one's.
    TempDir dir;
    ScriptedRouteServer server;
    // The script would end with exit code 0 if start-up wrongly succeeded, so such a case fails on
    // its code instead of hanging.
    server.play(withBarrier(1, "no_input").eof());
    // The case's own entries come last: the last value of a name wins.
    Environment environment = {{"DISPLAY", display_}};
    environment.insert(environment.end(), c.environment.begin(), c.environment.end());
    ChildProcess sink("kestova-output-window",
                      arguments(server.endpoint(), c.extra, dir / "s.json"), dir.path(), "sink",
                      environment);
    ASSERT_TRUE(sink.started());
    EXPECT_EQ(sink.waitForExit(30'000), c.code) << sink.standardError();
    EXPECT_EQ(sink.standardOutput(), "");
    const Json s = Json::parse(kestova::testing::readText(dir / "s.json"));
    EXPECT_EQ(s["exitReason"], c.exitReason);
    EXPECT_EQ(s["connectionState"], "playback error");
    // Needed for the check below as well, since an empty text would leave it looking for little
    // more than a line end.
    EXPECT_NE(s["error"], "");
    // The search starts at the colon because the name printed in front of it may be empty.
    EXPECT_NE(sink.standardError().find(": " + s["error"].get<std::string>() + "\n"),
              std::string::npos)
        << sink.standardError();
    EXPECT_FALSE(server.hello(0).has_value());  // it never reached the route
  }
}

TEST_F(ProgramThruProgram, SummaryWriteFailureIsReportedAndChangesNothingElse) {
  RouteScript script = withBarrier(1, "no_input");
  script.eof();
  ScriptedRouteServer server;
  server.play(std::move(script));
  // The folder "missing" is never created, so the file cannot be opened for writing.
  const std::string path = dir_ / "missing/s.json";
  ChildProcess sink("kestova-output-window",
                    arguments(server.endpoint(), {"--disable-audio-output"}, path), dir_.path(),
                    "sink", {{"DISPLAY", display_}});
  ASSERT_TRUE(sink.started());
  EXPECT_EQ(sink.waitForExit(60'000), 0);
  EXPECT_EQ(sink.standardError(), "w1: failed to write summary " + path + "\n");
  // Only the beginning can be compared, as there is no file to hold the line against.
  EXPECT_TRUE(sink.standardOutput().starts_with("w1 summary {\n"));
}

// The window's title is the window title option, else the name; the window goes with the run.
TEST_F(ProgramThruProgram, WindowTitleFollowsTheOptions) {
  struct Case {
    std::vector<std::string> extra;
    std::string title;
  };
  const Case cases[] = {
      {{"--disable-audio-output"}, "w1"},
      {{"--disable-audio-output", "--window-title", "Thru \xc3\xa9"}, "Thru \xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ScriptedRouteServer server;
    // The route stays open after the barrier, so the window stays up while it is looked for.
    server.play(withBarrier(1, "no_input").hold());
    ChildProcess sink("kestova-output-window", arguments(server.endpoint(), c.extra), dir_.path(),
                      "sink", {{"DISPLAY", display_}});
    ASSERT_TRUE(sink.started());
    // Used twice, to see the window come and then go. The process ID is compared too, because "w1"
    // is the title other runs on the same display use.
    const auto shown = [&] {
      for (const auto& window : kestova::platform::listTopLevelWindows(display_).windows) {
        if (window.title == c.title && window.processId == static_cast<std::uint32_t>(sink.pid())) {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(eventually(shown, 10'000));
    // The hello shows that the child is connected to its route before it is killed.
    ASSERT_TRUE(server.hello(10'000).has_value());
    sink.kill();
    sink.waitForExit(10'000);
    // Polled, because the X server removes a dead client's windows only once it notices the closed
    // connection.
    EXPECT_TRUE(eventually([&] { return !shown(); }, 10'000));
  }
}

// The real output on a sound server of the test's own: the second generation's tone, played after
// a generation flush, reaches the null sink.
TEST_F(ProgramThruProgram, WasapiOutputPlaysAfterAGenerationFlush) {
  auto& pulse = kestova::testing::sharedPulseAudio();
  ASSERT_TRUE(pulse.running()) << pulse.error();
  // Recording starts before the window does, so the tone cannot be missed.
  kestova::testing::MonitorRecording recording(pulse);
  ASSERT_TRUE(recording.running()) << recording.error();
  // The recorder needs a moment to connect; the monitor carries silence from then on.
  ASSERT_TRUE(eventually([&] { return !recording.samples().empty(); }, 15'000));
  constexpr std::uint64_t kFrameNs = 41'666'667;
  std::vector<std::uint8_t> tone(8000, 0);
  // Only the low byte of each 16-bit sample is set, so the samples climb 0, 2, 4 up to 254 and
  // start again. That takes 256 bytes, or 64 stereo frames, which at 48 kHz is a 750 Hz sawtooth.
  for (std::size_t at = 0; at < tone.size(); at += 2) {
    tone[at] = static_cast<std::uint8_t>(at);
  }
  RouteScript script = withBarrier(1, "active", "5");
  script.paceFrom();
  // Half a second of silence, so that the first generation has been playing audio when the next
  // one flushes it.
  for (std::uint64_t i = 0; i < 12; ++i) {
    script.packet(kestova::media::makeMediaPacket(
        MediaPacketType::audioBlock, kestova::media::MediaStream::audio, i, i * kFrameNs, kFrameNs,
        std::vector<std::uint8_t>(8000, 0)));
  }
  // A new generation starts its sequence numbers and timestamps again from 0, as the loop below
  // does.
  script.thruBarrier(2, "active", "6");
  // One second of tone: it fits the appsrc's bound, so none of it is dropped on the way in.
  for (std::uint64_t i = 0; i < 24; ++i) {
    script.packet(kestova::media::makeMediaPacket(
        MediaPacketType::audioBlock, kestova::media::MediaStream::audio, i, i * kFrameNs, kFrameNs,
        std::vector<std::uint8_t>(tone)));
  }
  // The end of stream waits until the tone was heard: the sink plays in its own time, which a
  // loaded machine stretches, and the window's end would cut off what it has not played yet.
  script.gate();
  script.eof();
  ScriptedRouteServer server;
  server.play(std::move(script));
  const std::int64_t start = kestova::platform::nowNs();
  ChildProcess sink("kestova-output-window",
                    arguments(server.endpoint(), {"--audio-output", "wasapi"}), dir_.path(), "sink",
                    {{"DISPLAY", display_}, {"PULSE_SERVER", pulse.server()}});
  ASSERT_TRUE(sink.started());
  // The first generation is silent, so a peak above 100 can only come from the tone, whose own
  // peak is 254.
  EXPECT_TRUE(eventually([&] { return kestova::testing::peakAmplitude(recording.samples()) > 100; },
                         60'000));
  // Must come before finish: the end of stream waits behind the gate, and the child would
  // otherwise not exit within the timeout.
  server.release();
  const ThruRun r = finish(sink, &server, start);
  EXPECT_EQ(r.code, 3) << r.err;  // no frames without a producer
  EXPECT_EQ(r.summary["exitReason"], "eof");
  EXPECT_EQ(r.summary["audioPipelineReachedPlaying"], true);
  // 12 silent blocks and 24 of tone: the flush between them takes nothing off the count.
  EXPECT_EQ(r.summary["audioPlayback"]["pushedBlocks"], 36);
  EXPECT_EQ(r.summary["audioPlayback"]["generationChanges"], 2);
  recording.stop();
}

}  // namespace
}  // namespace media_poc
