// The paced output loop on a fake clock whose time moves only when the loop waits, over the video
// capture on a fake frame source: the absolute schedule, repeats, lateness, catching up, the
// first-frame wait, stop requests and the timer's failures. One run on the system clock checks
// the real timer.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_video_capture.hpp"
#include "kestova/input_adapter/paced_output.hpp"
#include "kestova/input_adapter/video_capture.hpp"

using poc::CaptureStatus;
using poc::OutputFrameRecord;
using poc::PacingClock;
using poc::tickOffset100ns;
using poc::testing::CaptureRig;
using poc::testing::FakePacingClock;
using poc::testing::FramePlan;
using poc::testing::thrownText;

namespace {

constexpr std::int64_t kMs = 10'000;  // 100 ns units per millisecond

// The tick whose wait is running: tick 0 is due at once, so wait n belongs to tick n.
std::size_t waitingTick(const FakePacingClock& clock) { return clock.waitedFor.size(); }

// The offset comes from the tick number in one step, not from adding up rounded periods. At 24/1
// tick 2 is 2 * 10,000,000 / 24 = 833,333, whereas twice the truncated period of 416,666 would
// give 833,332 and fall further behind with each tick.
TEST(PacedOutputSchedule, TickOffsetsAreTruncatedFromTheStart) {
  struct Case {
    std::uint64_t k;
    std::uint32_t numerator, denominator;
    std::int64_t offset;
  };
  // At 60000/1001 one period is 166,833.33 units, so tick 1 is cut to 166,833 while tick 3 lands
  // on exactly 500,500, which shows the fraction is not lost on the way. The rate 120/2 is not in
  // lowest terms and gives the same offset as 60/1. A zero numerator saturates even for tick 0.
  const std::vector<Case> cases = {
      {0, 24, 1, 0},
      {1, 24, 1, 416'666},
      {2, 24, 1, 833'333},
      {3, 24, 1, 1'250'000},
      {119, 24, 1, 49'583'333},
      {86'400 * 24, 24, 1, 864'000'000'000},  // a day of ticks is exactly a day: no drift
      {1, 60000, 1001, 166'833},
      {3, 60000, 1001, 500'500},
      {60000, 60000, 1001, 10'010'000'000},
      {1, 120, 2, 166'666},
      // Beyond the 64-bit timeline (or without a rate) there is no tick time: it saturates.
      {std::numeric_limits<std::uint64_t>::max(), 24, 1, std::numeric_limits<std::int64_t>::max()},
      {1, 0, 1, std::numeric_limits<std::int64_t>::max()},
      {0, 0, 1, std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(tickOffset100ns(test.k, test.numerator, test.denominator), test.offset)
        << "k " << test.k << " at " << test.numerator << "/" << test.denominator;
  }
}

// A tick belongs to the run when its offset is strictly less than the duration. At 60/1 for 1 s,
// tick 60 falls on exactly 10,000,000 and is left out. At 60000/1001, tick 59 at 9,843,166 is in
// and tick 60 at 10,010,000 is out, so both give 60 ticks. Zero seconds gives none, not even tick
// 0.
TEST(PacedOutputSchedule, ADurationGivesEveryTickBeforeItsEnd) {
  struct Case {
    std::uint32_t numerator, denominator;
    std::uint64_t seconds;
    std::size_t ticks;
  };
  const std::vector<Case> cases = {
      {24, 1, 5, 120}, {60000, 1001, 1, 60}, {60, 1, 1, 60}, {30000, 1001, 2, 60}, {24, 1, 0, 0},
  };
  for (const Case& test : cases) {
    const std::string name = std::to_string(test.numerator) + "/" +
                             std::to_string(test.denominator) + " for " +
                             std::to_string(test.seconds) + " s";
    CaptureRig rig;
    rig.config.frameRate = {test.numerator, test.denominator};
    rig.started();
    // The frame is there before the run, so no time passes in the first-frame wait and the clock
    // value read next is the time of tick 0.
    rig.deliverNow({});
    const std::int64_t start = rig.clock.now;
    rig.run(test.seconds);

    const std::vector<OutputFrameRecord> records = rig.records();
    ASSERT_EQ(records.size(), test.ticks) << name;
    ASSERT_EQ(rig.published.size(), test.ticks) << name;
    for (std::size_t k = 0; k < records.size(); ++k) {
      EXPECT_EQ(records[k].output_index, k) << name;
      EXPECT_EQ(records[k].scheduled_qpc_100ns,
                start + tickOffset100ns(k, test.numerator, test.denominator))
          << name << " tick " << k;
      // The publisher gets the tick's time, not the capture time, so the video is evenly spaced.
      EXPECT_EQ(rig.published[k].timeQpc100ns, records[k].scheduled_qpc_100ns) << name;
      // No wait hook is set here, so the fake clock stops exactly at each due time and the
      // lateness can be compared with 0.0 without a tolerance.
      EXPECT_EQ(records[k].deadline_late_ms, 0.0) << name;
    }
    // Tick 0 is due at once; every later one is waited for at its own time.
    ASSERT_EQ(rig.clock.waitedFor.size(), test.ticks > 0 ? test.ticks - 1 : 0) << name;
    for (std::size_t i = 0; i < rig.clock.waitedFor.size(); ++i) {
      EXPECT_EQ(rig.clock.waitedFor[i], records[i + 1].scheduled_qpc_100ns) << name;
    }
    const CaptureStatus status = rig.status();
    EXPECT_EQ(status.outputFrames, test.ticks) << name;
    EXPECT_EQ(status.missedDeadlines, 0u) << name;
    // One timer serves the whole run, and it is created and closed even when the duration holds no
    // tick.
    EXPECT_EQ(rig.clock.timersCreated, 1) << name;
    EXPECT_EQ(rig.clock.timersClosed, 1) << name;
  }

  // The 24/1 offsets as written out: 0, 416,666, 833,333, 1,250,000 ...
  CaptureRig rig;
  rig.started();
  rig.deliverNow({});
  rig.run(1);
  const auto records = rig.records();
  ASSERT_GE(records.size(), 4u);
  const std::vector<std::int64_t> expected = {0, 416'666, 833'333, 1'250'000};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(records[k].scheduled_qpc_100ns - FakePacingClock::kStart, expected[k]);
  }
}

TEST(PacedOutputTicks, ATickWithoutANewFrameRepeatsTheLastOne) {
  CaptureRig rig;
  rig.started();
  rig.deliver({.timeQpc100ns = 111});
  rig.clock.onWait = [&](std::int64_t due, std::uint32_t*) {
    // The second frame arrives inside the wait for tick 3, before the clock reaches its due time,
    // so tick 3 is the first to show it.
    if (waitingTick(rig.clock) == 3) {
      rig.deliver({.colour = poc::testing::kRed, .timeQpc100ns = 222});
    }
    rig.clock.fireAt(due);
    return PacingClock::Wait::fired;
  };
  rig.run(1);

  const auto records = rig.records();
  ASSERT_EQ(records.size(), 24u);
  for (std::size_t k = 0; k < records.size(); ++k) {
    const bool second = k >= 3;
    EXPECT_EQ(records[k].source_sequence, second ? 2u : 1u) << k;
    EXPECT_EQ(records[k].source_qpc_100ns, second ? 222 : 111) << k;
    // Only the first use of a frame counts as new: tick 0 for frame 1 and tick 3 for frame 2. That
    // leaves 24 - 2 = 22 repeats in the status.
    EXPECT_EQ(records[k].repeated, k != 0 && k != 3) << k;
  }
  // A repeated tick still hands the picture on.
  EXPECT_EQ(rig.published.size(), 24u);
  const CaptureStatus status = rig.status();
  EXPECT_EQ(status.outputFrames, 24u);
  EXPECT_EQ(status.repeatedFrames, 22u);
  EXPECT_EQ(status.sourceFrames, 2u);
}

TEST(PacedOutputTicks, MoreThanHalfAPeriodLateIsAMissedDeadline) {
  // At 24/1 half a period is 20.833 ms. Lateness is measured after the conversion.
  const std::vector<std::pair<std::int64_t, bool>> lateness = {
      {0, false},          {15 * kMs, false}, {30 * kMs, true},
      {208'000, false},    {209'000, true},   {0, false},
  };
  CaptureRig rig;
  rig.started();
  rig.deliverNow({});
  // The table is indexed by tick, and its entry 0 is never applied because tick 0 has no wait.
  // Every lateness stays below the 41.667 ms period, so no tick is already due when the one before
  // it ends; otherwise it would skip its wait and the number of waits would no longer match the
  // tick number.
  rig.clock.onWait = [&](std::int64_t due, std::uint32_t*) {
    const std::size_t tick = waitingTick(rig.clock);
    rig.clock.now = due + (tick < lateness.size() ? lateness[tick].first : 0);
    return PacingClock::Wait::fired;
  };
  rig.run(1);

  const auto records = rig.records();
  ASSERT_EQ(records.size(), 24u);
  std::uint64_t missed = 0;
  // In 100 ns units half a period is 208,333, so 208,000 is still in time and 209,000 is missed.
  // Ticks past the table fire exactly on time, so the count built here, 2, must equal the total
  // for the whole run.
  for (std::size_t k = 0; k < lateness.size(); ++k) {
    EXPECT_DOUBLE_EQ(records[k].deadline_late_ms, static_cast<double>(lateness[k].first) / 1e4)
        << k;
    missed += lateness[k].second ? 1 : 0;
  }
  EXPECT_EQ(rig.status().missedDeadlines, missed);
}

TEST(PacedOutputTicks, ALateLoopCatchesUpWithoutSkippingATick) {
  CaptureRig rig;
  rig.started();
  rig.deliverNow({});
  rig.clock.onWait = [&](std::int64_t due, std::uint32_t*) {
    // Only the first wait overshoots. Tick 1 is due at 416,666 and the clock lands on 1,416,666,
    // which is past tick 2 at 833,333 and tick 3 at 1,250,000 but before tick 4 at 1,666,666.
    rig.clock.now = due + (waitingTick(rig.clock) == 1 ? 100 * kMs : 0);
    return PacingClock::Wait::fired;
  };
  rig.run(1);

  const auto records = rig.records();
  ASSERT_EQ(records.size(), 24u);
  for (std::size_t k = 0; k < records.size(); ++k) {
    EXPECT_EQ(records[k].output_index, k);
  }
  // Ticks 2 and 3 were due when tick 1 ended: converted back to back, without a wait.
  EXPECT_EQ(rig.clock.waitedFor.size(), 21u);
  // Of the 23 ticks after tick 0, two need no wait, which leaves 21, and the second wait is
  // already the one for tick 4.
  EXPECT_EQ(rig.clock.waitedFor[1], records[4].scheduled_qpc_100ns);
  EXPECT_NEAR(records[1].deadline_late_ms, 100.0, 1e-9);
  // Tick 2 runs at 1,416,666 against a due time of 833,333, so it is 583,333 units or 58.3333 ms
  // late. Lateness is measured against the original schedule, which does not shift after a delay.
  EXPECT_NEAR(records[2].deadline_late_ms, 58.3333, 1e-9);
  EXPECT_NEAR(records[3].deadline_late_ms, 16.6666, 1e-9);
  // Ticks 1 and 2 are over the 20.833 ms limit. Tick 3, at 16.6666 ms, was late but does not count
  // as missed.
  EXPECT_EQ(rig.status().missedDeadlines, 2u);
}

TEST(PacedOutputTicks, NothingIsHandedOnAfterADiscardUntilTheNextFrame) {
  CaptureRig rig;
  rig.started();
  rig.deliverNow({});
  rig.clock.onWait = [&](std::int64_t due, std::uint32_t*) {
    // The discard comes before tick 2 and the new frame before tick 5, so ticks 2, 3 and 4 have no
    // picture. The loop still waits for each of them, which is why the wait count keeps matching
    // the tick number.
    if (waitingTick(rig.clock) == 2) {
      rig.capture->discardCurrentFrame();
    }
    if (waitingTick(rig.clock) == 5) {
      rig.deliverNow({.colour = poc::testing::kBlue});
    }
    rig.clock.fireAt(due);
    return PacingClock::Wait::fired;
  };
  rig.run(1);

  const auto records = rig.records();
  // 24 ticks less the 3 without a picture. A tick with nothing to show leaves no record but keeps
  // its index, so the indices jump from 1 to 5 and the later frames stay at their scheduled times.
  ASSERT_EQ(records.size(), 21u);
  std::vector<std::uint64_t> indices;
  for (const auto& record : records) {
    indices.push_back(record.output_index);
  }
  EXPECT_EQ(std::vector<std::uint64_t>(indices.begin(), indices.begin() + 4),
            (std::vector<std::uint64_t>{0, 1, 5, 6}));
  // Record 2 is tick 5, the first one after the gap. Source numbering goes on across the discard,
  // and the new picture does not count as a repeat.
  EXPECT_EQ(records[2].source_sequence, 2u);
  EXPECT_FALSE(records[2].repeated);
  EXPECT_EQ(rig.published.size(), 21u);
  EXPECT_EQ(rig.status().error, "");
}

TEST(PacedOutputTicks, ARefusedFrameEndsTheLoopWithThePublishError) {
  CaptureRig rig;
  rig.started();
  rig.deliverNow({});
  rig.sinkAnswer = [](std::size_t index) { return index != 2; };
  // This starts as the very value that must not be left, so the check below also fails if the call
  // never sets it.
  const char* kind = "HResultError";
  EXPECT_EQ(thrownText([&] { rig.run(5); }, &kind), "KESTOVA video publish failed");
  EXPECT_STRNE(kind, "HResultError");
  // The refused frame, index 2, is recorded and counted as handed on before the loop ends, hence 3
  // and not 2. A full run of 5 s would have had 120.
  EXPECT_EQ(rig.records().size(), 3u);
  EXPECT_EQ(rig.published.size(), 3u);
  EXPECT_EQ(rig.status().error, "KESTOVA video publish failed");
  EXPECT_EQ(rig.clock.timersClosed, 1);
}

// A capture target that goes away ends the loop in order, at once, with the capture's text for it:
// whatever its reason, and before or after the first picture. A sample that cannot be written at
// the stop does not hide why the run ended.
TEST(PacedOutputTargetClosed, TheLoopEndsInOrderAndTheCaptureSaysWhy) {
  struct Case {
    const char* name;
    poc::FrameSourceEnd end;
    std::optional<std::size_t> atTick;  // none: before the first frame
    std::string text;
  };
  const std::string closed = "capture target window closed (HWND=0x400001)";
  const std::vector<Case> cases = {
      {"window closed", poc::FrameSourceEnd::windowDestroyed, 3, closed},
      {"display lost", poc::FrameSourceEnd::connectionLost, 3,
       closed + ": the connection to the X server was lost"},
      {"grab refused", poc::FrameSourceEnd::grabFailed, 3,
       closed + ": the window could no longer be captured"},
      {"closed before its first picture", poc::FrameSourceEnd::windowDestroyed, std::nullopt,
       closed},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    CaptureRig rig;
    rig.config.samplePath = "/nonexistent-folder/sample-1920x1080-nv12.raw";
    rig.started();
    if (test.atTick) {
      rig.deliverNow({});
      rig.clock.onWait = [&](std::int64_t due, std::uint32_t*) {
        // The target ends during the wait for tick 3 and that wait still fires. Tick 3 must not be
        // converted all the same, so ticks 0 to 2 remain, which is 3 records.
        if (waitingTick(rig.clock) == *test.atTick) {
          rig.backend.source->end(test.end);
        }
        rig.clock.fireAt(due);
        return PacingClock::Wait::fired;
      };
    } else {
      // With no frame delivered the loop is still in its first-frame wait, so the end has to come
      // from that wait's hook. The timer does not exist yet at that point.
      rig.clock.onSignalWait = [&] { rig.backend.source->end(test.end); };
    }
    // A closed target is not an exception: the loop returns normally and the reason is found only
    // in the capture's status.
    EXPECT_EQ(thrownText([&] { rig.run(60); }), "no exception");
    const std::size_t ticks = test.atTick ? *test.atTick : 0;
    EXPECT_EQ(rig.records().size(), ticks) << "nothing is converted after the target went";
    EXPECT_EQ(rig.published.size(), ticks);
    EXPECT_EQ(rig.clock.timersClosed, test.atTick ? 1 : 0);
    CaptureStatus status = rig.status();
    EXPECT_TRUE(status.targetClosed);
    EXPECT_EQ(status.error, test.text);
    // Stopping after the loop has ended must leave the error text as it was, although the sample
    // path lies in a folder that does not exist. The source is stopped once in all.
    rig.capture->stopCapture();
    status = rig.status();
    EXPECT_EQ(status.error, test.text);
    EXPECT_EQ(rig.backend.source->stops, 1);
  }
}

// ---- First frame --------------------------------------------------------------------------------

TEST(PacedOutputFirstFrame, WaitsTenSecondsOfClockTimeForAFrameOrAnError) {
  struct Case {
    const char* name;
    std::int64_t wakeStepMs;              // how far each wait gets before it returns
    std::optional<std::int64_t> frameAtMs;  // a frame arrives then
    bool badFrame;                          // ... one that fails the capture
    std::string text;                       // what the loop throws
    std::int64_t waitedMs;                  // clock time spent in the first-frame wait
  };
  const std::string timeout = "WGC did not deliver a frame within 10 seconds";
  const std::string hdr = "WGC delivered a non-SDR BGRA8 frame; HDR is out of scope";
  // A step of 1,000,000 ms and one of 3 ms must both end at exactly 10,000 ms. As 3 does not
  // divide 10,000, the last wait after 9,999 ms may ask for only the 1 ms that is left.
  const std::vector<Case> cases = {
      {"nothing comes", 1'000'000, std::nullopt, false, timeout, 10'000},
      // Early wake-ups do not move the deadline.
      {"nothing comes, woken every 100 ms", 100, std::nullopt, false, timeout, 10'000},
      {"nothing comes, woken every 3 ms", 3, std::nullopt, false, timeout, 10'000},
      {"a frame just in time", 100, 9'900, false, "no exception", 9'900},
      {"a failure at 2 s", 100, 2'000, true, hdr, 2'000},
  };
  for (const Case& test : cases) {
    CaptureRig rig;
    rig.started();
    rig.clock.signalStepMs = test.wakeStepMs;
    std::int64_t frameStart = 0;
    rig.clock.onSignalWait = [&] {
      const std::int64_t elapsedMs = (rig.clock.now - FakePacingClock::kStart) / kMs;
      // The hook runs on every wake-up, so the zero check on the start time makes sure that only
      // one frame is delivered.
      if (test.frameAtMs && elapsedMs >= *test.frameAtMs && frameStart == 0) {
        frameStart = rig.clock.now;
        FramePlan plan;
        plan.bgra8 = !test.badFrame;
        rig.deliverNow(plan);
      }
    };
    EXPECT_EQ(thrownText([&] { rig.run(1); }), test.text) << test.name;
    // After a frame arrives the run goes on and moves the clock through its ticks, so the wait is
    // measured up to the frame's arrival. Without a frame, the clock's final value is the end of
    // the wait.
    const std::int64_t waited =
        (frameStart != 0 ? frameStart : rig.clock.now) - FakePacingClock::kStart;
    EXPECT_EQ(waited, test.waitedMs * kMs) << test.name;
    ASSERT_FALSE(rig.clock.signalWaitsMs.empty()) << test.name;
    EXPECT_EQ(rig.clock.signalWaitsMs[0], 10'000) << test.name;
    if (test.wakeStepMs == 100 && rig.clock.signalWaitsMs.size() > 1) {
      EXPECT_EQ(rig.clock.signalWaitsMs[1], 9'900) << test.name;  // what is left, not 10 s again
    }
    // The timer exists only once a frame is there.
    EXPECT_EQ(rig.clock.timersCreated, test.text == "no exception" ? 1 : 0) << test.name;
    EXPECT_EQ(rig.records().size(), test.text == "no exception" ? 24u : 0u) << test.name;
  }
}

// ---- Stop and the timer -------------------------------------------------------------------------

TEST(PacedOutputStop, AStopEndsTheLoopAfterTheCurrentTickAtTheLatest) {
  struct Case {
    const char* name;
    std::size_t atTick;           // the wait during which stop is asked (0: before the loop)
    PacingClock::Wait waitResult;  // what that wait gives
    std::size_t records;
  };
  const std::vector<Case> cases = {
      {"before the first tick", 0, PacingClock::Wait::fired, 0},
      {"during a wait that fires", 3, PacingClock::Wait::fired, 4},
      {"during a wait that times out", 3, PacingClock::Wait::timeout, 3},
  };
  for (const Case& test : cases) {
    CaptureRig rig;
    rig.started();
    rig.deliverNow({});
    rig.stop = test.atTick == 0;
    // A stop during a wait that fires still lets that tick be converted: ticks 0 to 3, so 4
    // records. When the same wait times out the loop sees the stop before converting, which leaves
    // ticks 0 to 2.
    rig.clock.onWait = [&](std::int64_t due, std::uint32_t*) {
      if (waitingTick(rig.clock) == test.atTick) {
        rig.stop = true;
        if (test.waitResult == PacingClock::Wait::timeout) {
          return PacingClock::Wait::timeout;
        }
      }
      rig.clock.fireAt(due);
      return PacingClock::Wait::fired;
    };
    // An hour would be 86,400 ticks, so the small record counts can only come from the stop.
    EXPECT_EQ(thrownText([&] { rig.run(3600); }), "no exception") << test.name;
    EXPECT_EQ(rig.records().size(), test.records) << test.name;
    // This also holds for a stop asked before the loop: a frame is already there, so the timer is
    // created and closed although no tick runs.
    EXPECT_EQ(rig.clock.timersCreated, 1) << test.name;
    EXPECT_EQ(rig.clock.timersClosed, 1) << test.name;
  }
}

TEST(PacedOutputStop, ATimerTimeoutWaitsForTheSameTickAgain) {
  CaptureRig rig;
  rig.started();
  rig.deliverNow({});
  int timeouts = 0;
  rig.clock.onWait = [&](std::int64_t due, std::uint32_t*) {
    if (waitingTick(rig.clock) == 2 && timeouts == 0) {
      ++timeouts;
      rig.clock.now = due - 1;  // not yet due when the timeout came
      return PacingClock::Wait::timeout;
    }
    rig.clock.fireAt(due);
    return PacingClock::Wait::fired;
  };
  rig.run(1);
  const auto records = rig.records();
  ASSERT_EQ(records.size(), 24u);
  for (std::size_t k = 0; k < records.size(); ++k) {
    EXPECT_EQ(records[k].output_index, k);
  }
  // 23 ticks after tick 0 need a wait and tick 2 needs a second one, which makes 24. From there on
  // the wait number is one ahead of the tick number.
  ASSERT_EQ(rig.clock.waitedFor.size(), 24u);
  EXPECT_EQ(rig.clock.waitedFor[1], rig.clock.waitedFor[2]);
  EXPECT_EQ(rig.clock.waitedFor[2], records[2].scheduled_qpc_100ns);
}

TEST(PacedOutputStop, TimerFailuresEndTheLoopWithTheirStep) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> createFailure;
    PacingClock::Wait waitResult;
    std::uint32_t code;
    std::string text;
    std::size_t records;
  };
  // A Win32 code goes into the low 16 bits of 0x80070000, so 87, which is 0x57, becomes
  // 0x80070057. Code 0 would name no error, so the general failure 0x80004005 is used, without a
  // message. Tick 0 is converted before the first wait, so arm and wait failures leave 1 record
  // and create failures leave 0.
  const std::vector<Case> cases = {
      {"create", 5, PacingClock::Wait::fired, 0,
       "CreateWaitableTimer failed (HRESULT 0x80070005): Access is denied.", 0},
      {"create without a code", 0, PacingClock::Wait::fired, 0,
       "CreateWaitableTimer failed (HRESULT 0x80004005)", 0},
      {"arm", std::nullopt, PacingClock::Wait::armFailed, 87,
       "SetWaitableTimer failed (HRESULT 0x80070057): The parameter is incorrect.", 1},
      {"wait", std::nullopt, PacingClock::Wait::waitFailed, 6,
       "WaitForSingleObject(video timer) failed (HRESULT 0x80070006): The handle is invalid.", 1},
      {"wait without a code", std::nullopt, PacingClock::Wait::waitFailed, 0,
       "WaitForSingleObject(video timer) failed (HRESULT 0x80004005)", 1},
  };
  for (const Case& test : cases) {
    CaptureRig rig;
    rig.started();
    rig.deliverNow({});
    // An engaged value makes the creation fail, even when it is 0; only an empty optional lets the
    // timer be created.
    rig.clock.createFailure = test.createFailure;
    rig.clock.onWait = [&](std::int64_t, std::uint32_t* error) {
      *error = test.code;
      return test.waitResult;
    };
    const char* kind = "";
    EXPECT_EQ(thrownText([&] { rig.run(5); }, &kind), test.text) << test.name;
    EXPECT_STREQ(kind, "HResultError") << test.name;
    EXPECT_EQ(rig.records().size(), test.records) << test.name;
    // The timer must not stay open when the loop leaves by an exception.
    EXPECT_FALSE(rig.clock.timerOpen) << test.name;
  }
}

// ---- The system clock ---------------------------------------------------------------------------

TEST(PacedOutputSystemClock, OneSecondOnTheRealTimerGivesEveryTickNeverEarly) {
  CaptureRig rig;
  rig.started();
  const std::unique_ptr<PacingClock> clock = poc::systemPacingClock();
  // The first frame comes from another thread while the loop may already wait for it.
  std::thread source([&] { rig.deliver({.timeQpc100ns = clock->nowQpc100ns()}); });
  // The capture, the clock and the stop flag are shared by reference with the loop, and the source
  // thread uses the rig and the clock too, so it is joined before either goes out of scope.
  runPacedOutput(*rig.capture, 1, rig.stop, *clock);
  source.join();

  const auto records = rig.records();
  ASSERT_EQ(records.size(), 24u);
  // The real start time is not known in advance, so the offsets are taken from the first record.
  // Lateness has only a lower bound here, because a busy machine may wake the loop late by an
  // unknown amount.
  for (std::size_t k = 0; k < records.size(); ++k) {
    EXPECT_EQ(records[k].scheduled_qpc_100ns - records[0].scheduled_qpc_100ns,
              tickOffset100ns(k, 24, 1));
    EXPECT_GE(records[k].deadline_late_ms, 0.0) << k;  // never converted before its time
  }
  EXPECT_EQ(rig.published.size(), 24u);
}

}  // namespace
