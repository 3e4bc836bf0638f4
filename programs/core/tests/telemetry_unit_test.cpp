// Reading the runtime's telemetry: only the members the Core uses are built, a damaged document
// is refused whole, and an unchanged file is not read again.

#include <string>

#include <gtest/gtest.h>

#include "kestova/platform/file_io.hpp"
#include "run_state.hpp"
#include "telemetry.hpp"
#include "test_support.hpp"

namespace kc = kestova::core;
namespace kp = kestova::platform;
using kc::Json;

namespace {

// Shaped like the runtime's document: the members the Core reads among others, and history
// records whose texts hold every byte that could mislead a scanner.
const std::string kDocument = R"({
  "schemaVersion": 1,
  "processId": 4242,
  "core": {"state": "running", "instanceId": "abc"},
  "readyReservoir": {"configuredVideoFrames": 4, "note": "a } and a ] in text"},
  "input": {"state": "active", "currentGeneration": 3, "connected": true, "staleDrops": 0},
  "signal": {"inputGeneration": 3, "outputGeneration": 2},
  "programThruSignal": null,
  "outputs": {"live": {"state": "active", "connected": true, "queue": {"currentBytes": 12}}},
  "generations": [{"reason": "quote \" brace { bracket [", "n": -1.5e3}, {"reason": "\\"}],
  "inputGenerations": [{"finalReason": "input_eof", "deep": [[[{"a": [true, false, null]}]]]}],
  "inputStateHistory": []
}
)";

Json wantedMembersOf(const std::string& text) {
  const Json full = Json::parse(text);
  Json out = Json::object();
  for (const char* key : {"core", "input", "outputs", "signal", "programThruSignal"}) {
    if (full.contains(key)) {
      out[key] = full[key];
    }
  }
  return out;
}

TEST(Telemetry, OnlyTheMembersTheCoreReadsAreBuiltAndTheyEqualAFullParse) {
  Json members;
  ASSERT_TRUE(kc::parseTelemetryMembers(kDocument, members));
  EXPECT_EQ(members, wantedMembersOf(kDocument));
  EXPECT_FALSE(members.contains("inputGenerations"));
  ASSERT_TRUE(kc::parseTelemetryMembers(" {} ", members));
  EXPECT_EQ(members, Json::object());
}

TEST(Telemetry, ADocumentThatIsNotWholeIsRefused) {
  // Every cut of the document (short of its trailing newline) leaves the old copy in place.
  const std::size_t whole = kDocument.find_last_not_of('\n') + 1;
  for (std::size_t length = 0; length < whole; ++length) {
    Json members = "untouched";
    EXPECT_FALSE(kc::parseTelemetryMembers(kDocument.substr(0, length), members)) << length;
    EXPECT_EQ(members, "untouched") << length;
  }
  const char* damaged[] = {
      "[]",
      "\"text\"",
      R"({"core": {"state": tru}})",         // a member the Core reads is no JSON
      R"({"core": {}} trailing)",
      R"({"core" {}})",
      R"({"core": {}, })",
      R"({core: {}})",
  };
  for (const char* text : damaged) {
    Json members;
    EXPECT_FALSE(kc::parseTelemetryMembers(text, members)) << text;
  }
}

TEST(Telemetry, AnUnchangedFileIsNotReadAgain) {
  kc::testing::ScratchDir dir;
  kc::RunState run;
  run.paths.mediaRuntimeTelemetry = dir / "media-runtime.telemetry.json";
  EXPECT_FALSE(kc::loadTelemetry(run));  // none yet

  ASSERT_TRUE(kp::replaceFileAtomically(run.paths.mediaRuntimeTelemetry, kDocument));
  ASSERT_TRUE(kc::loadTelemetry(run));
  EXPECT_EQ(run.telemetry, wantedMembersOf(kDocument));

  // A mark in the copy survives a load of the same file: it was not parsed again.
  run.telemetry["mark"] = true;
  ASSERT_TRUE(kc::loadTelemetry(run));
  EXPECT_TRUE(run.telemetry.contains("mark"));

  // The same bytes written anew are another file: read again.
  ASSERT_TRUE(kp::replaceFileAtomically(run.paths.mediaRuntimeTelemetry, kDocument));
  ASSERT_TRUE(kc::loadTelemetry(run));
  EXPECT_FALSE(run.telemetry.contains("mark"));

  // A damaged replacement keeps the previous copy, and is tried again next time.
  const Json before = run.telemetry;
  ASSERT_TRUE(kp::replaceFileAtomically(run.paths.mediaRuntimeTelemetry, "{\"core\": "));
  EXPECT_FALSE(kc::loadTelemetry(run));
  EXPECT_FALSE(kc::loadTelemetry(run));
  EXPECT_EQ(run.telemetry, before);
}

}  // namespace
