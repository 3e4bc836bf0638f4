#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "kestova/input_adapter/input_adapter_summary.hpp"

namespace {

namespace fs = std::filesystem;
using kestova::testing::readText;

// Every member differs from its neighbours, so a swapped pair shows in the golden text.
poc::PublisherStatus fullStatus() {
  poc::PublisherStatus status;
  status.started = true;
  status.connected = true;  // never written
  status.eofSent = true;
  status.transportFailed = false;
  status.transportGeneration = 3;
  status.reconnectCount = 2;
  status.disconnectCount = 1;
  status.sourceGenerationResets = 4;
  status.droppedVideoFramesDisconnected = 5;
  status.droppedAudioFramesDisconnected = 960;
  status.videoFrames = 720;
  status.audioBlocks = 3000;
  status.audioFrames = 1'440'000;
  status.videoBytes = 720ull * 3'110'400;
  status.audioBytes = 5'760'000;
  status.lastVideoPtsNs = 29'958'333'333;
  status.lastAudioPtsNs = 18'446'744'073'709'551'615ull;
  status.endpoint = "kestova-input-0a1b2c3d";
  status.programShared.enabled = true;
  status.programShared.started = true;
  status.programShared.connected = true;
  status.programShared.poolReady = true;
  status.programShared.sessionId = 12'345'678'901'234'567'890ull;
  status.programShared.framesPublished = 712;
  status.programShared.droppedDisconnected = 6;
  status.programShared.droppedNoFreeSlot = 2;
  status.programShared.rejectedFrames = 1;
  status.programShared.endpoint = "kestova-program-shared-0a1b2c3d";
  status.programShared.consumerProcessId = 4242;
  status.programShared.error = "failed to send Program shared-texture frame metadata";
  return status;
}

poc::CaptureStatus borderStatus() {
  poc::CaptureStatus capture;
  capture.captureBorder = {true, true, false, false, "borderless capture access denied"};
  capture.error = "not part of the document";
  return capture;
}

TEST(InputAdapterSummary, DocumentMatchesTheGoldenFileByteForByte) {
  kestova::testing::TempDir dir;
  const fs::path path = dir.path() / "input-adapter.json";
  poc::writeInputAdapterSummary(path, fullStatus(), borderStatus());
  const std::string golden =
      readText(fs::path(KESTOVA_INPUT_ADAPTER_TEST_DIR) / "input-adapter.golden.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(readText(path), golden);
  EXPECT_FALSE(fs::exists(dir.path() / "input-adapter.json.tmp"));
}

// A publisher that never connected: counters 0, the failure told twice, the shared path off, and
// every empty text as null or "" where the document says so.
TEST(InputAdapterSummary, NeverConnectedRunWithEmptyTexts) {
  poc::PublisherStatus status;
  status.started = false;
  status.transportFailed = true;
  status.endpoint = "kestova-input";
  status.error = "KESTOVA Core input endpoint connection failed: kestova-input";
  const nlohmann::json document =
      nlohmann::json::parse(poc::composeInputAdapterSummary(status, {}));
  EXPECT_EQ(document["started"], false);
  EXPECT_EQ(document["transportFailed"], true);
  EXPECT_EQ(document["videoFrames"], 0);
  EXPECT_EQ(document["error"], status.error);
  EXPECT_TRUE(document["captureBorder"]["error"].is_null());
  EXPECT_EQ(document["programShared"]["enabled"], false);
  EXPECT_EQ(document["programShared"]["endpoint"], "");
  EXPECT_TRUE(document["programShared"]["error"].is_null());
  EXPECT_FALSE(document.contains("connected"));
}

// Texts from outside (endpoint names, error texts from peers and the system) must never make the
// document invalid: every control byte is escaped, a tab included, and broken UTF-8 becomes U+FFFD.
TEST(InputAdapterSummary, HostileTextsStayInsideValidJson) {
  struct Case {
    const char* name;
    std::string text;
    std::string escaped;  // as it must appear between the quotes
    std::string parsed;   // what a JSON reader gets back
  };
  const std::vector<Case> cases = {
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c", "a\"b\\c"},
      {"tab", "x\ty", "x\\u0009y", "x\ty"},
      {"line feed and carriage return", "1\n2\r3", "1\\n2\\u000d3", "1\n2\r3"},
      {"control byte 0x01 and 0x1f", "\x01-\x1f", "\\u0001-\\u001f", "\x01-\x1f"},
      {"invalid UTF-8", "bad\xff\xc3", "bad\xef\xbf\xbd\xef\xbf\xbd",
       "bad\xef\xbf\xbd\xef\xbf\xbd"},
      {"valid UTF-8 and DEL", "\xc3\xa9\x7f", "\xc3\xa9\x7f", "\xc3\xa9\x7f"},
  };
  for (const Case& c : cases) {
    poc::PublisherStatus status = fullStatus();
    status.endpoint = c.text;
    status.error = c.text;
    status.programShared.endpoint = c.text;
    status.programShared.error = c.text;
    poc::CaptureBorderStatus border;
    border.error = c.text;
    const std::string text = poc::composeInputAdapterSummary(status, border);
    EXPECT_NE(text.find("  \"endpoint\": \"" + c.escaped + "\",\n"), std::string::npos) << c.name;
    EXPECT_NE(text.find("  \"error\": \"" + c.escaped + "\"\n}\n"), std::string::npos) << c.name;
    nlohmann::json document;
    ASSERT_NO_THROW(document = nlohmann::json::parse(text)) << c.name;
    EXPECT_EQ(document["endpoint"], c.parsed) << c.name;
    EXPECT_EQ(document["error"], c.parsed) << c.name;
    EXPECT_EQ(document["captureBorder"]["error"], c.parsed) << c.name;
    EXPECT_EQ(document["programShared"]["endpoint"], c.parsed) << c.name;
    EXPECT_EQ(document["programShared"]["error"], c.parsed) << c.name;
  }
}

// A write that cannot complete fails the run's end with the document's message and never leaves a
// partial document or a damaged earlier one.
TEST(InputAdapterSummary, FailedWritesReportAndLeaveNoPartialDocument) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& dir)> prepare;  // returns the target
  };
  const Case cases[] = {
      {"folder missing", [](const fs::path& dir) { return dir / "gone" / "input-adapter.json"; }},
      {"target is a folder",
       [](const fs::path& dir) {
         fs::create_directories(dir / "input-adapter.json");
         return dir / "input-adapter.json";
       }},
      {"temporary name taken by a folder",
       [](const fs::path& dir) {
         std::ofstream(dir / "input-adapter.json") << "earlier document\n";
         fs::create_directories(dir / "input-adapter.json.tmp");
         return dir / "input-adapter.json";
       }},
  };
  for (const Case& c : cases) {
    kestova::testing::TempDir dir;
    const fs::path target = c.prepare(dir.path());
    const std::string before = fs::is_regular_file(target) ? readText(target) : "";
    try {
      poc::writeInputAdapterSummary(target, fullStatus(), borderStatus());
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "cannot create Input Adapter summary") << c.name;
    }
    if (fs::is_regular_file(target)) {
      EXPECT_EQ(readText(target), before) << c.name;
    }
    EXPECT_FALSE(fs::is_regular_file(dir.path() / "input-adapter.json.tmp")) << c.name;
  }
}

// A run that ended because its capture target went away says so in `error`, where a transport
// failure would stand (which wins when there is one); any other capture error is not part of it.
TEST(InputAdapterSummary, ARunEndedByItsCaptureTargetTellsWhy) {
  const std::string closed = "capture target window closed (HWND=0x400001)";
  struct Case {
    const char* name;
    bool targetClosed;
    std::string transportError;
    nlohmann::json expected;
  };
  const std::vector<Case> cases = {
      {"target closed", true, "", closed},
      {"transport failed too", true, "KESTOVA packet payload exceeds 8 MiB",
       "KESTOVA packet payload exceeds 8 MiB"},
      {"another capture error", false, "", nullptr},
  };
  for (const Case& c : cases) {
    kestova::testing::TempDir dir;
    poc::PublisherStatus publisher = fullStatus();
    publisher.error = c.transportError;
    poc::CaptureStatus capture = borderStatus();
    capture.error = closed;
    capture.targetClosed = c.targetClosed;
    ASSERT_TRUE(
        poc::writeInputAdapterSummary(dir.path() / "input-adapter.json", publisher, capture))
        << c.name;
    const nlohmann::json document =
        nlohmann::json::parse(readText(dir.path() / "input-adapter.json"));
    EXPECT_EQ(document["error"], c.expected) << c.name;
    EXPECT_EQ(document["transportFailed"], false) << c.name;
  }
}

// Beside a live program a document that cannot be written is reported, with the system's cause,
// instead of ending the run.
TEST(InputAdapterSummary, AFailedWriteCanBeReportedInsteadOfThrown) {
  kestova::testing::TempDir dir;
  const fs::path target = dir.path() / "gone" / "input-adapter.json";
  std::vector<poc::OutputFileFailure> reports;
  bool written = true;
  EXPECT_NO_THROW(written = poc::writeInputAdapterSummary(
                      target, fullStatus(), borderStatus(),
                      [&](const poc::OutputFileFailure& failure) { reports.push_back(failure); }));
  EXPECT_FALSE(written);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(
      poc::describeOutputFileFailure(reports[0]),
      "cannot create Input Adapter summary (" + target.string() + ": No such file or directory)");
}

}  // namespace
