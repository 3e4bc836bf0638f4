// The sideband session without a pipe: bytes in any chunking, lines out through the revision
// gate into the shared state and its counters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestova/operator_monitor_osd/sideband.hpp"

namespace kestova::osd {
namespace {

std::string state(std::uint64_t revision, bool enabled = true, const std::string& remain = "10",
                  bool ftb = false, bool dsk = false) {
  return "{\"schemaVersion\":2,\"type\":\"operator-monitor.state\",\"revision\":" +
         std::to_string(revision) + ",\"enabled\":" + (enabled ? "true" : "false") +
         ",\"remain\":\"" + remain +
         "\",\"duration\":\"60\",\"startMode\":\"AUTO\",\"endMode\":\"STOP\","
         "\"remainColor\":\"red\",\"ftbActive\":" +
         (ftb ? "true" : "false") + ",\"dskActive\":" + (dsk ? "true" : "false") + "}";
}

struct SessionFixture : ::testing::Test {
  SessionFixture() {
    shared.notifyStateChanged = [this] { ++notifications; };
  }
  OsdSharedState shared;
  int notifications = 0;
};

using SidebandRevisionGate = SessionFixture;

TEST_F(SidebandRevisionGate, TakesOnlyRevisionsAboveTheShownOne) {
  struct Step {
    std::uint64_t revision;
    ApplyOutcome outcome;
  };
  const std::vector<Step> steps = {{5, ApplyOutcome::accepted},
                                   {5, ApplyOutcome::stale},
                                   {4, ApplyOutcome::stale},
                                   {6, ApplyOutcome::accepted}};
  for (const Step& step : steps) {
    EXPECT_EQ(applySidebandLine(shared, state(step.revision, true, std::to_string(step.revision))),
              step.outcome)
        << step.revision;
  }
  const OsdCounterValues counters = shared.counters.snapshot();
  EXPECT_EQ(counters.receivedStates, 2u);
  EXPECT_EQ(counters.staleStates, 2u);
  EXPECT_EQ(counters.invalidStates, 0u);
  EXPECT_EQ(notifications, 2);
  const DisplayState shown = shared.copyDisplayState();
  EXPECT_EQ(shown.revision, 6u);
  EXPECT_EQ(shown.remain, "6");
  EXPECT_EQ(shown.remainColor, RemainColor::red);
}

TEST_F(SidebandRevisionGate, CountsFlagsOfAcceptedStatesOnly) {
  applySidebandLine(shared, state(1, true, "1", true, false));
  applySidebandLine(shared, state(2, true, "2", true, true));
  applySidebandLine(shared, state(2, true, "2", true, true));  // stale: not counted
  applySidebandLine(shared, state(3, true, "3", false, true));
  const OsdCounterValues counters = shared.counters.snapshot();
  EXPECT_EQ(counters.ftbActiveStates, 2u);
  EXPECT_EQ(counters.dskActiveStates, 2u);
  EXPECT_EQ(counters.receivedStates, 3u);
}

TEST_F(SidebandRevisionGate, AnInvalidLineCostsOneCounterAndChangesNothingElse) {
  applySidebandLine(shared, state(3));
  const DisplayState before = shared.copyDisplayState();
  EXPECT_EQ(applySidebandLine(shared, "{\"schemaVersion\":2}"), ApplyOutcome::invalid);
  EXPECT_EQ(shared.copyDisplayState(), before);
  EXPECT_EQ(shared.counters.snapshot().invalidStates, 1u);
  EXPECT_EQ(notifications, 1);
}

using SidebandFraming = SessionFixture;

TEST_F(SidebandFraming, SplitsLinesWhateverTheChunks) {
  // Three states, a CR LF line, empty lines and a lone CR line; every chunking gives the same.
  const std::string stream = state(1) + "\n\n" + state(2) + "\r\n\r\n" + "\r\n" + state(3) + "\n";
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096},
                            stream.size()}) {
    OsdSharedState fresh;
    SidebandSession session(fresh);
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      ASSERT_TRUE(session.feed(std::string_view(stream).substr(at, chunk)));
    }
    const OsdCounterValues counters = fresh.counters.snapshot();
    EXPECT_EQ(counters.receivedStates, 3u) << "chunk " << chunk;
    EXPECT_EQ(counters.invalidStates, 0u) << "chunk " << chunk;
    EXPECT_EQ(fresh.copyDisplayState().revision, 3u);
    EXPECT_EQ(session.pendingBytes(), 0u);
  }
}

TEST_F(SidebandFraming, LinesWaitForTheirLineFeed) {
  SidebandSession session(shared);
  const std::string text = state(1);
  ASSERT_TRUE(session.feed(text));
  EXPECT_EQ(shared.counters.snapshot().receivedStates, 0u);
  EXPECT_EQ(session.pendingBytes(), text.size());
  ASSERT_TRUE(session.feed("\n"));
  EXPECT_EQ(shared.counters.snapshot().receivedStates, 1u);
}

TEST_F(SidebandFraming, DropsOnlyOneCarriageReturn) {
  SidebandSession session(shared);
  // "\r\r\n": one carriage return stays in the line, where the JSON layer takes it as white space.
  ASSERT_TRUE(session.feed(state(1) + "\r\r\n"));
  // A bare carriage return is no line end: this line runs on to the next line feed.
  ASSERT_TRUE(session.feed(state(2) + "\r" + state(3) + "\n"));
  const OsdCounterValues counters = shared.counters.snapshot();
  EXPECT_EQ(counters.receivedStates, 1u);
  EXPECT_EQ(counters.invalidStates, 1u);
}

TEST_F(SidebandFraming, EmptyLinesChangeNoCounter) {
  SidebandSession session(shared);
  ASSERT_TRUE(session.feed("\n\r\n\n"));
  EXPECT_EQ(shared.counters.snapshot(), OsdCounterValues{});
  EXPECT_EQ(notifications, 0);
}

TEST_F(SidebandFraming, KeepsUpTo65536PendingBytes) {
  struct Case {
    const char* what;
    std::size_t pendingBefore;  // bytes without a line feed fed first
    std::string then;
    bool keeps;
  };
  const std::vector<Case> cases = {
      {"exactly 65536 without a line feed", 65536, "", true},
      {"one byte more", 65536, "x", false},
      {"70,000 bytes in one chunk", 0, std::string(70000, 'x'), false},
      // The limit is judged before any line of the buffer is handled, so a line that ends in the
      // chunk that breaks it is lost with the rest.
      {"overflow with a complete line in it", 65000, "\n" + state(1) + "\n" + std::string(600, 'y'),
       false},
  };
  for (const Case& c : cases) {
    OsdSharedState fresh;
    SidebandSession session(fresh);
    if (c.pendingBefore > 0) {
      ASSERT_TRUE(session.feed(std::string(c.pendingBefore, 'x')));
    }
    EXPECT_EQ(session.feed(c.then), c.keeps) << c.what;
    const OsdCounterValues counters = fresh.counters.snapshot();
    EXPECT_EQ(counters.invalidStates, c.keeps ? 0u : 1u) << c.what;
    EXPECT_EQ(counters.receivedStates, 0u) << c.what;
  }
}

TEST_F(SidebandFraming, ALongLineBelowTheLimitIsParsed) {
  // 65535 bytes and the line feed fill the buffer exactly; the padding is JSON white space.
  SidebandSession session(shared);
  std::string text = state(1, true, "R");
  const std::string padding(65535 - text.size(), ' ');
  ASSERT_TRUE(session.feed(padding + text + "\n"));
  EXPECT_EQ(shared.counters.snapshot().receivedStates, 1u);
  EXPECT_EQ(session.pendingBytes(), 0u);
}

}  // namespace
}  // namespace kestova::osd
