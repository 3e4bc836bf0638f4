// The program with its real player: an X window on a private Xvfb, the video sink and the audio
// pipeline, fed by the scripted route.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "kestova/media/helpers.hpp"
#include "kestova/platform/x11_window.hpp"
#include "route_server.hpp"

namespace media_poc {
namespace {

using Json = nlohmann::ordered_json;
using kestova::testing::ChildProcess;
using kestova::testing::TempDir;
using kestova::testing::eventually;

// Waits for the window to end with `code`. One that does not end within the bound fails with
// what it was doing (its output and the stacks of its threads), since such a hang is rare and
// seen once is all a reader may get.
void expectExit(ChildProcess& sink, int code, std::int64_t boundMs) {
  const std::optional<int> ended = sink.waitForExit(boundMs);
  if (!ended) {
    ADD_FAILURE() << "the window did not end within " << boundMs << " ms\n" << sink.hangReport();
    return;
  }
  EXPECT_EQ(*ended, code) << sink.standardError();
}

struct PathCase {
  const char* label;
  std::vector<std::string> options;
  const char* consoleLine;  // empty: the standard pipeline prints nothing about itself
  bool converts;            // the path has the two conversions around the status overlay
  // Every picture reaches the appsrc; the ultra-low-latency path keeps only the newest one when
  // pictures wait (for the start, or on a slow machine).
  bool keepsEveryPicture;
};

// Every video path plays the whole stream into the window and the audio sink and ends cleanly at
// the end of stream.
TEST(SinkPlayer, EveryVideoPathPlaysTheStreamToTheEnd) {
  auto& xvfb = kestova::testing::sharedXvfb();
  const PathCase cases[] = {
      {"standard", {}, "", true, true},
      {"direct", {"--direct-video-path"}, "w1: manual video pipeline: ", false, true},
      {"ultra-low-latency", {"--ultra-low-latency", "--direct-video-path"},
       "w1: ultra-low-latency video pipeline: ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    testing::ScriptedRouteServer server;
    server.play(testing::RouteScript().barrier(1).paceFrom().media(24, 0, false, true).eof());
    std::vector<std::string> arguments = {"--endpoint", server.endpoint(), "--name", "w1",
                                          "--audio-output", "fake", "--diagnostics",
                                          "--summary-path", dir / "s.json"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ChildProcess sink("kestova-output-window", arguments, dir.path(), "sink",
                      {{"DISPLAY", xvfb.display()}});
    ASSERT_TRUE(sink.started());
    expectExit(sink, 0, 60000);
    const Json file = Json::parse(kestova::testing::readText(dir / "s.json"));
    EXPECT_EQ(file["exitReason"], "eof");
    EXPECT_EQ(file["playbackError"], "") << sink.standardError();
    const auto pushed = file["pipelineVideoFrames"].get<std::uint64_t>();
    const auto replaced = file["consumerQueue"]["droppedVideoFrames"].get<std::uint64_t>();
    EXPECT_EQ(pushed + replaced, 24u);
    if (c.keepsEveryPicture) {
      EXPECT_EQ(pushed, 24u);
    }
    EXPECT_GT(file["videoSinkInputBuffers"].get<std::uint64_t>(), 0u);
    EXPECT_GT(file["videoSinkPresentFrames"].get<std::uint64_t>(), 0u);
    EXPECT_GT(file["audioSinkInputBuffers"].get<std::uint64_t>(), 0u);
    // Every block of sound reached the sink, or is counted where it went.
    const Json& audio = file["audioBlockAccounting"];
    EXPECT_EQ(audio["receivedAudioBlocks"], 24);
    EXPECT_EQ(audio["unaccounted"], 0) << audio.dump();
    EXPECT_EQ(audio["reachedAudioSink"], file["audioSinkInputBuffers"]);
    // Sound and picture run on one clock from one base time.
    EXPECT_EQ(file["pipelinesShareClock"], true);
    EXPECT_EQ(file["videoBaseTimeNanoseconds"], file["audioBaseTimeNanoseconds"]);
    // Each boundary of the video path saw the frames in order; the sequence travels with them.
    const Json& b = file["displayBoundaries"];
    if (c.keepsEveryPicture) {
      EXPECT_EQ(b["queueInput"]["buffers"], 24);
    } else {
      EXPECT_LE(b["queueInput"]["buffers"].get<std::uint64_t>(), pushed);
    }
    EXPECT_EQ(b["queueInput"]["lastSequence"], 23);
    EXPECT_EQ(b["conversion1Input"]["buffers"].get<std::uint64_t>() > 0, c.converts);
    EXPECT_EQ(b["conversion2Output"]["buffers"].get<std::uint64_t>() > 0, c.converts);
    const auto sinkInputs = b["videoSinkInput"]["buffers"].get<std::uint64_t>();
    const auto presented = b["presented"]["buffers"].get<std::uint64_t>();
    EXPECT_GT(presented, 0u);
    EXPECT_LE(presented, sinkInputs);
    EXPECT_LE(b["presented"]["lastSequence"].get<std::uint64_t>(), 23u);
    // The first pictures reached the appsrc intact, in order (grey 64x36 NV12 of the script).
    const auto grey = testing::nv12Picture(64, 36, 0x80, 0x80);
    const Json& traces = file["firstVideoAppsrcTraces"];
    ASSERT_EQ(traces.size(), std::min<std::uint64_t>(pushed, 10u));
    for (std::size_t i = 0; i < traces.size(); ++i) {
      if (c.keepsEveryPicture) {
        EXPECT_EQ(traces[i]["sequence"], i);
      } else if (i > 0) {
        EXPECT_GT(traces[i]["sequence"].get<std::uint64_t>(), traces[i - 1]["sequence"].get<std::uint64_t>());
      }
      EXPECT_EQ(traces[i]["payloadSize"], grey.size());
      EXPECT_EQ(traces[i]["crc32"], kestova::media::crc32(grey.data(), grey.size()));
    }
    EXPECT_GT(file["firstThreeSecondAppsrcProgress"][0]["videoBuffers"].get<std::uint64_t>(), 0u);
    // Both pipelines started together from the first sample of each track, and the summary
    // carries the record of it.
    const Json& r = file["streamReadiness"];
    for (const char* flag : {"prerollReady", "ready", "baseTimeRebased", "sharedClock",
                             "baseTimesEqual", "videoCapsNegotiated", "videoSegmentSeen"}) {
      EXPECT_EQ(r[flag], true) << flag;
    }
    EXPECT_EQ(r["readinessTimedOut"], false);
    EXPECT_EQ(r["readyVideoPresentSequence"], r["prerollVideoSequence"]);
    EXPECT_EQ(r["readyAudioSinkSequence"], r["prerollAudioSequence"]);
    EXPECT_LE(r["playingRequestedTimestampNanoseconds"].get<std::uint64_t>(),
              r["readyTimestampNanoseconds"].get<std::uint64_t>());
    EXPECT_LE(r["readyTimestampNanoseconds"].get<std::uint64_t>(),
              r["workerReleasedTimestampNanoseconds"].get<std::uint64_t>());
    EXPECT_EQ(file["playbackStartClockTimeNanoseconds"], r["rebasedBaseTimeNanoseconds"]);
    EXPECT_EQ(file["videoBaseTimeNanoseconds"], r["rebasedBaseTimeNanoseconds"]);
    // Nothing reported (a sanitizer build may add its own statistics to stderr).
    EXPECT_EQ(sink.standardError().find("w1:"), std::string::npos) << sink.standardError();
    if (*c.consoleLine != '\0') {
      EXPECT_NE(sink.standardOutput().find(c.consoleLine), std::string::npos)
          << sink.standardOutput();
    }
  }
}

// The window is found by its owner's process id, carries the default title with the connection
// state, has the 640x360 client area and is shown only without --headless-playback.
TEST(SinkPlayer, WindowShowsNameAndStateAndHidesForHeadlessPlayback) {
  auto& xvfb = kestova::testing::sharedXvfb();
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "headless playback" : "visible");
    TempDir dir;
    testing::ScriptedRouteServer server;
    server.play(testing::RouteScript().barrier(1).media(4).hold());
    std::vector<std::string> arguments = {"--endpoint", server.endpoint(), "--name", "w1",
                                          "--audio-output", "fake", "--summary-path", dir / "s.json"};
    if (hidden) arguments.push_back("--headless-playback");
    ChildProcess sink("kestova-output-window", arguments, dir.path(), "sink",
                      {{"DISPLAY", xvfb.display()}});
    ASSERT_TRUE(sink.started());
    kestova::platform::TopLevelWindow found;
    const bool seen = eventually(
        [&] {
          const auto listing = kestova::platform::listTopLevelWindows(xvfb.display());
          for (const auto& w : listing.windows) {
            if (w.processId == static_cast<std::uint32_t>(sink.pid()) &&
                w.title == "Vovud Urezuzoz Azaz w1 - connected") {
              found = w;
              return true;
            }
          }
          return false;
        },
        20000);
    ASSERT_TRUE(seen) << sink.standardError();
    EXPECT_EQ(found.clientWidth, 640u);
    EXPECT_EQ(found.clientHeight, 360u);
    EXPECT_EQ(found.viewable, !hidden);
    sink.kill();
  }
}

// Closing the window mid-stream ends the run as the user's choice: exit 0, no playback error.
TEST(SinkPlayer, ClosingTheWindowMidStreamEndsTheRunCleanly) {
  auto& xvfb = kestova::testing::sharedXvfb();
  TempDir dir;
  testing::ScriptedRouteServer server;
  server.play(testing::RouteScript().barrier(1).paceFrom().media(24 * 60, 0, false, true).eof());
  ChildProcess sink("kestova-output-window",
                    {"--endpoint", server.endpoint(), "--name", "w1", "--audio-output", "fake",
                     "--summary-path", dir / "s.json"},
                    dir.path(), "sink", {{"DISPLAY", xvfb.display()}});
  ASSERT_TRUE(sink.started());
  std::uint64_t window = 0;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& w : kestova::platform::listTopLevelWindows(xvfb.display()).windows) {
          if (w.processId == static_cast<std::uint32_t>(sink.pid()) &&
              w.title.ends_with(" - connected")) {
            window = w.id;
          }
        }
        return window != 0;
      },
      20000));
  ASSERT_TRUE(kestova::platform::requestWindowClose(xvfb.display(), window));
  expectExit(sink, 0, 30000);
  const Json file = Json::parse(kestova::testing::readText(dir / "s.json"));
  EXPECT_EQ(file["exitReason"], "windowClosed");
  EXPECT_EQ(file["playbackError"], "") << sink.standardError();
  EXPECT_LT(file["receivedVideoFrames"].get<std::uint64_t>(), 24u * 60u);
}

// A second generation flushes the first from the video path and keeps playing to the end, and a
// frame whose size disagrees with its format ends playback with a clear error.
TEST(SinkPlayer, GenerationChangesAndBadFramesAreHandled) {
  auto& xvfb = kestova::testing::sharedXvfb();
  struct Case {
    const char* label;
    testing::RouteScript script;
    int exitCode;
    const char* playbackError;  // prefix; empty: none
    std::uint64_t flushes;
    // In order, each with its first picture; none: not judged (a failure may come first).
    std::optional<std::vector<std::uint64_t>> presentedGenerations;
  };
  Case cases[] = {
      {"generation change",
       testing::RouteScript().barrier(1).paceFrom().media(24, 0, false, true).barrier(2).paceFrom()
           .media(12, 24, false, true).eof(),
       0, "", 1, std::vector<std::uint64_t>{1, 2}},
      {"short frame",
       testing::RouteScript().barrier(1).media(4).videoFrame(4, std::vector<std::uint8_t>(10, 0))
           .media(4, 5).hold(),
       3, "video payload size does not match descriptor: payload=10 expected=", 0, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    testing::ScriptedRouteServer server;
    server.play(std::move(c.script));
    ChildProcess sink("kestova-output-window",
                      {"--endpoint", server.endpoint(), "--name", "w1", "--audio-output", "fake",
                       "--diagnostics", "--summary-path", dir / "s.json"},
                      dir.path(), "sink", {{"DISPLAY", xvfb.display()}});
    ASSERT_TRUE(sink.started());
    expectExit(sink, c.exitCode, 60000);
    const Json file = Json::parse(kestova::testing::readText(dir / "s.json"));
    EXPECT_TRUE(file["playbackError"].get<std::string>().starts_with(c.playbackError))
        << file["playbackError"];
    EXPECT_EQ(*c.playbackError == '\0', file["playbackError"] == "");
    EXPECT_EQ(file["generationFlushCount"], c.flushes);
    if (!c.presentedGenerations) continue;
    const Json& firsts = file["generationFirstPresents"];
    ASSERT_EQ(firsts.size(), c.presentedGenerations->size()) << firsts;
    for (std::size_t i = 0; i < firsts.size(); ++i) {
      EXPECT_EQ(firsts[i]["generation"], (*c.presentedGenerations)[i]);
      EXPECT_GT(firsts[i]["presentWallNanoseconds"].get<std::uint64_t>(),
                firsts[i]["sinkInputWallNanoseconds"].get<std::uint64_t>());
    }
    // The second generation's first picture is one of its own frames.
    if (firsts.size() == 2) {
      EXPECT_GE(firsts[1]["sequence"].get<std::uint64_t>(), 24u);
    }
  }
}

// A stream with pictures but no sound never starts playing (the route always sends sound or
// silence), yet ends as promptly at the end of stream or at a window close: no error, and the
// usual exit code of a run without audio.
TEST(SinkPlayer, VideoOnlyStreamEndsCleanly) {
  auto& xvfb = kestova::testing::sharedXvfb();
  for (const bool closeWindow : {false, true}) {
    SCOPED_TRACE(closeWindow ? "window closed" : "end of stream");
    TempDir dir;
    testing::ScriptedRouteServer server;
    testing::RouteScript script;
    script.barrier(1);
    for (std::uint64_t i = 0; i < 12; ++i) script.videoFrame(i, testing::nv12Picture(64, 36, 0x80, 0x80));
    if (closeWindow) {
      script.hold();
    } else {
      script.eof();
    }
    server.play(std::move(script));
    ChildProcess sink("kestova-output-window",
                      {"--endpoint", server.endpoint(), "--name", "w1", "--audio-output", "fake",
                       "--summary-path", dir / "s.json"},
                      dir.path(), "sink", {{"DISPLAY", xvfb.display()}});
    ASSERT_TRUE(sink.started());
    if (closeWindow) {
      std::uint64_t window = 0;
      ASSERT_TRUE(eventually(
          [&] {
            for (const auto& w : kestova::platform::listTopLevelWindows(xvfb.display()).windows) {
              if (w.processId == static_cast<std::uint32_t>(sink.pid()) &&
                  w.title.ends_with(" - connected")) {
                window = w.id;
              }
            }
            return window != 0;
          },
          20000));
      ASSERT_TRUE(server.waitFinished(20000));
      ASSERT_TRUE(kestova::platform::requestWindowClose(xvfb.display(), window));
    }
    expectExit(sink, 3, 30000);
    const Json file = Json::parse(kestova::testing::readText(dir / "s.json"));
    EXPECT_EQ(file["exitReason"], closeWindow ? "windowClosed" : "eof");
    EXPECT_EQ(file["playbackError"], "") << sink.standardError();
    EXPECT_EQ(file["receivedVideoFrames"], 12);
    EXPECT_EQ(file["pipelineVideoFrames"], 0);
    EXPECT_EQ(file["streamReadiness"]["prerollReady"], false);
  }
}

// Playback that cannot start says why and exits 4: no sound server behind "wasapi", no display.
TEST(SinkPlayer, StartFailuresNameTheirCause) {
  auto& xvfb = kestova::testing::sharedXvfb();
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> environment;
    const char* stderrText;
  };
  const Case cases[] = {
      {"no sound server",
       {{"DISPLAY", xvfb.display()}, {"PULSE_SERVER", "unix:/nonexistent/kestova/native"}},
       "w1: failed to pause synchronized GStreamer pipelines"},
      {"no display", {{"DISPLAY", ":999"}}, "w1: failed to create sink window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    ChildProcess sink("kestova-output-window",
                      {"--endpoint", "1", "--name", "w1", "--audio-output", "wasapi",
                       "--summary-path", dir / "s.json"},
                      dir.path(), "sink", c.environment);
    ASSERT_TRUE(sink.started());
    expectExit(sink, 4, 30000);
    EXPECT_NE(sink.standardError().find(c.stderrText), std::string::npos) << sink.standardError();
    EXPECT_EQ(Json::parse(kestova::testing::readText(dir / "s.json"))["exitReason"],
              "playbackInitFailed");
  }
}

// "wasapi" output reaches the sound server: the stream's non-silent blocks show up on the null
// sink's monitor (the script's tone fills only the low byte of each sample: peak about 250).
// The sound server's stream is made when the window pauses its pipelines, long before a route
// that starts late brings its first samples; none of the sound is lost for that wait.
TEST(SinkPlayer, ARouteThatStartsLateLosesNoSound) {
  auto& xvfb = kestova::testing::sharedXvfb();
  auto& pulse = kestova::testing::sharedPulseAudio();
  ASSERT_TRUE(pulse.running()) << pulse.error();
  TempDir dir;
  testing::ScriptedRouteServer server;
  server.play(
      testing::RouteScript().barrier(1).pause(2000).paceFrom().media(72, 0, false, true).eof());
  ChildProcess sink("kestova-output-window",
                    {"--endpoint", server.endpoint(), "--name", "w1", "--audio-output", "wasapi",
                     "--summary-path", dir / "s.json"},
                    dir.path(), "sink",
                    {{"DISPLAY", xvfb.display()}, {"PULSE_SERVER", pulse.server()}});
  ASSERT_TRUE(sink.started());
  expectExit(sink, 0, 60000);
  const Json audio =
      Json::parse(kestova::testing::readText(dir / "s.json"))["audioBlockAccounting"];
  EXPECT_EQ(audio["receivedAudioBlocks"], 72);
  EXPECT_EQ(audio["reachedAudioSink"], 72) << audio.dump();
  EXPECT_EQ(audio["unaccounted"], 0) << audio.dump();
}

TEST(SinkPlayer, WasapiOutputPlaysTheToneOnTheSoundServer) {
  auto& xvfb = kestova::testing::sharedXvfb();
  auto& pulse = kestova::testing::sharedPulseAudio();
  ASSERT_TRUE(pulse.running()) << pulse.error();
  kestova::testing::MonitorRecording recording(pulse);
  ASSERT_TRUE(recording.running()) << recording.error();
  TempDir dir;
  testing::ScriptedRouteServer server;
  // The end of stream waits until the tone was heard: the sink plays in its own time, which a
  // loaded machine stretches.
  server.play(testing::RouteScript().barrier(1).paceFrom().media(48, 0, false, true).gate().eof());
  ChildProcess sink("kestova-output-window",
                    {"--endpoint", server.endpoint(), "--name", "w1", "--audio-output", "wasapi",
                     "--summary-path", dir / "s.json"},
                    dir.path(), "sink",
                    {{"DISPLAY", xvfb.display()}, {"PULSE_SERVER", pulse.server()}});
  ASSERT_TRUE(sink.started());
  EXPECT_TRUE(eventually([&] { return kestova::testing::peakAmplitude(recording.samples()) > 100; },
                         60000));
  server.release();
  expectExit(sink, 0, 60000);
  recording.stop();
  EXPECT_EQ(Json::parse(kestova::testing::readText(dir / "s.json"))["playbackError"], "");
}

}  // namespace
}  // namespace media_poc
