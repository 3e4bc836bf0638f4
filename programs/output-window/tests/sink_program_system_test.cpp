// kestova-output-window as a child process against the scripted route.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "child_process.hpp"
#include "route_server.hpp"

namespace media_poc {
namespace {

using Json = nlohmann::ordered_json;
using kestova::testing::ChildProcess;
using kestova::testing::TempDir;

// Unlike the start-failure test below, this run passes no DISPLAY entry, because --headless is
// expected to play the route without a window.
TEST(SinkProgram, HeadlessRunEndsAtEofWithExitZeroAndOneSummary) {
  TempDir dir;
  testing::ScriptedRouteServer server;
  server.play(testing::RouteScript().barrier(1).media(48).eof());
  ChildProcess sink("kestova-output-window",
                    {"--endpoint", server.endpoint(), "--name", "w1", "--headless",
                     "--diagnostics", "--summary-path", dir / "s.json"},
                    dir.path(), "sink");
  ASSERT_TRUE(sink.started());
  // A run still going after 30 seconds yields an empty optional, which never equals 0, so a hang
  // fails here too.
  EXPECT_EQ(sink.waitForExit(30000), 0);
  const Json file = Json::parse(kestova::testing::readText(dir / "s.json"));
  EXPECT_EQ(file["exitReason"], "eof");
  EXPECT_EQ(file["receivedVideoFrames"], 48);
  const std::string out = sink.standardOutput();
  const auto at = out.find("w1 summary ");
  // Must stop the test: npos + 11 would wrap to 10 and parse from an unrelated place.
  ASSERT_NE(at, std::string::npos);
  // The marker is 11 characters long, so parsing starts at the JSON. Parse rejects trailing text,
  // so a second summary line would throw.
  EXPECT_EQ(Json::parse(out.substr(at + 11)), file);
  EXPECT_EQ(sink.standardError(), "");
}

// No display to open a window on: playback cannot start.
TEST(SinkProgram, PlaybackThatCannotStartExitsFourWithoutASummaryLine) {
  TempDir dir;
  ChildProcess sink("kestova-output-window",
                    {"--endpoint", "1", "--name", "w1", "--summary-path", dir / "s.json"},
                    dir.path(), "sink", {{"DISPLAY", ""}});
  ASSERT_TRUE(sink.started());
  EXPECT_EQ(sink.waitForExit(30000), 4);
  // The summary file is still written when playback fails to start; only the console line is left
  // out.
  EXPECT_EQ(Json::parse(kestova::testing::readText(dir / "s.json"))["exitReason"],
            "playbackInitFailed");
  EXPECT_EQ(sink.standardOutput().find("w1 summary "), std::string::npos);
  EXPECT_TRUE(sink.standardError().starts_with("w1: ")) << sink.standardError();
}

TEST(SinkProgram, OptionErrorExitsTwo) {
  TempDir dir;
  ChildProcess sink("kestova-output-window", {"--audio-output=mp3"}, dir.path(), "sink");
  ASSERT_TRUE(sink.started());
  EXPECT_EQ(sink.waitForExit(30000), 2);
  // Compares the whole of stderr, so one extra line of output fails the test.
  EXPECT_EQ(sink.standardError(), "sink: --audio-output must be wasapi or fake\n");
}

}  // namespace
}  // namespace media_poc
