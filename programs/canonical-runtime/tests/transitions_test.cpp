/*
 * Drives the transition functions on a runtime built inside each test and checks the result in up
 * to three places: the packets waiting in a route's queue, the log lines, and the records read
 * under the runtime's mutex. The shared outputs group (live and high-quality), program-thru and
 * low-latency each count their own generations. An admitted transition queues one barrier of
 * format and state packets and moves its group to the next number; a refused one leaves the
 * group's recorded generation as it was. Draining empties a queue, so a second drain shows only
 * what was admitted in between.
 */
#include <gtest/gtest.h>

#include "kestova/canonical/route_feed.hpp"
#include "kestova/canonical/transitions.hpp"
#include "runtime_fixture.hpp"

using namespace kestova::canonical;
using namespace kestova::canonical::testing;

namespace {
// Gives all four routes an endpoint, so program-thru and low-latency can be driven too. Tests that
// pass an empty list still get the live and high-quality routes.
const std::vector<std::string> kAllRoutes = {"--live-endpoint", "1", "--high-quality-endpoint",
                                             "2", "--program-thru-endpoint", "3",
                                             "--low-latency-endpoint", "4"};
}  // namespace

// Nothing is drained until all three transitions are done, so the test sees both the full log and
// what is left in the queues afterwards.
TEST(Transitions, OutputGenerationsRiseByOneAndEveryBarrierCarriesOneGeneration) {
  CapturedLog log;
  auto runtime = makeRuntime(kAllRoutes, log);
  ASSERT_TRUE(outputsTransition(*runtime, "black_silence", 0, "core_start", 2000));
  ASSERT_TRUE(outputsTransition(*runtime, "active", 1, "input_ready", 2000));
  ASSERT_TRUE(outputsTransition(*runtime, "black_silence", 0, "input_eof", 2000));
  EXPECT_EQ(log.outLines(),
            (std::vector<std::string>{
                "core: output generation=1 signal=black_silence inputGeneration=0 reason=core_start",
                "core: output generation=2 signal=active inputGeneration=1 reason=input_ready",
                "core: output generation=3 signal=black_silence inputGeneration=0 reason=input_eof"}));

  // Each queue holds only the newest barrier; the older ones were replaced (and counted stale).
  const std::vector<RouteBatch> live = drain(runtime->routes[kLive]);
  // One batch of three packets is one barrier: video format, audio format, then signal state. All
  // three must name generation 3, so a reader never pairs a format with the state of another
  // generation.
  ASSERT_EQ(live.size(), 1u);
  ASSERT_EQ(live[0].packets.size(), 3u);
  EXPECT_EQ(payloadText(live[0].packets[0]),
            "width=1280\nheight=720\npixelFormat=NV12\nstrideBytes=1280\nframeRateNumerator=24\n"
            "frameRateDenominator=1\nprofileId=live\ngeneration=3\n");
  // framesPerBlock is the last argument of the transition: 48000 samples a second at 24 pictures a
  // second gives 2000 samples per picture.
  EXPECT_EQ(payloadText(live[0].packets[1]),
            "sampleRate=48000\nchannels=2\nsampleFormat=S16LE\nframesPerBlock=2000\n"
            "profileId=live\ngeneration=3\n");
  EXPECT_EQ(payloadText(live[0].packets[2]),
            "state=black_silence\ngeneration=3\ninputGeneration=0\nreason=input_eof\n");
  const std::vector<RouteBatch> hq = drain(runtime->routes[kHighQuality]);
  ASSERT_EQ(hq.size(), 1u);
  EXPECT_EQ(payloadText(hq[0].packets[0]),
            "width=1920\nheight=1080\npixelFormat=NV12\nstrideBytes=1920\nframeRateNumerator=24\n"
            "frameRateDenominator=1\nprofileId=high-quality\ngeneration=3\n");

  std::lock_guard lock(runtime->mutex);
  EXPECT_EQ(runtime->signal.generation, 3u);
  EXPECT_EQ(runtime->signalTransitionCount, 3u);
  EXPECT_EQ(runtime->routes[kLive].generation.load(), 3u);
  // The history is indexed from 0, so entry 1 is generation 2. The third transition gave it an end
  // time; entry 2 is still current and keeps endedAtNs at 0.
  ASSERT_EQ(runtime->generations.size(), 3u);
  EXPECT_EQ(runtime->generations[1].signal, "active");
  EXPECT_NE(runtime->generations[1].endedAtNs, 0);
  EXPECT_EQ(runtime->generations[2].endedAtNs, 0);
  // Three barriers were queued and one is left, so generations 1 and 2 count as two stale drops.
  EXPECT_EQ(runtime->outputs[kLive].droppedStaleGeneration, 2u);
  EXPECT_EQ(runtime->outputs[kLive].signalState, "black_silence");
  EXPECT_EQ(runtime->outputs[kLive].currentGeneration, 3u);
  // The other groups did not move.
  EXPECT_EQ(runtime->programThruSignal.generation, 0u);
  EXPECT_EQ(runtime->lowLatencySignal.generation, 0u);
}

TEST(Transitions, ActivationFramesFollowTheMode) {
  struct Row {
    std::vector<std::string> arguments;
    std::optional<std::string> variable;
    std::uint64_t activeFrames;
  };
  // The activation count is 4 with no variable given, the variable's own number when there is one,
  // and 1 under low-latency live.
  const Row rows[] = {
      {{"--live-endpoint", "1"}, std::nullopt, 4},
      {{"--live-endpoint", "1"}, std::string("2"), 2},
      {{"--live-endpoint", "1", "--disable-high-quality", "--low-latency-live"}, std::nullopt, 1},
  };
  for (const Row& row : rows) {
    std::vector<std::string> all = row.arguments;
    all.insert(all.end(), {"--state-path", "s", "--stop-file", "t"});
    CanonicalRuntime runtime(parseRuntimeOptions(all, row.variable));
    runtime.out = nullptr;
    ASSERT_TRUE(outputsTransition(runtime, "active", 1, "input_ready", 2000));
    EXPECT_EQ(runtime.signal.activationVideoFrames, row.activeFrames);
    ASSERT_TRUE(outputsTransition(runtime, "black_silence", 0, "input_timeout", 2000));
    // Going to black_silence clears the count, so frames from an earlier activation do not carry
    // over.
    EXPECT_EQ(runtime.signal.activationVideoFrames, 0u);
  }
}

// The high-quality queue is closed after generation 1, so the next barrier cannot be admitted on a
// required route and the whole transition has to fail.
TEST(Transitions, ARefusedRequiredBarrierChangesNothing) {
  CapturedLog log;
  auto runtime = makeRuntime({}, log);
  ASSERT_TRUE(outputsTransition(*runtime, "black_silence", 0, "core_start", 2000));
  closeRouteQueue(runtime->routes[kHighQuality].queue);
  EXPECT_FALSE(outputsTransition(*runtime, "active", 1, "input_ready", 2000));
  // The message names the generation that was tried, 2, while the signal, the history and the
  // route below all stay at 1.
  EXPECT_EQ(log.errLines(),
            (std::vector<std::string>{"core: failed to admit required generation barrier 2"}));
  {
    std::lock_guard lock(runtime->mutex);
    EXPECT_EQ(runtime->signal.generation, 1u);
    EXPECT_EQ(runtime->signal.state, "black_silence");
    EXPECT_EQ(runtime->generations.size(), 1u);
  }
  EXPECT_EQ(runtime->routes[kHighQuality].generation.load(), 1u);
}

// The route's state is derived from three facts in a fixed order: failure wins over everything,
// then a live connection shows the signal's state, and without one the connection count decides.
TEST(Transitions, RouteStateAfterATransitionFollowsTheConnection) {
  struct Row {
    bool connected;
    std::uint64_t connections;
    bool failed;
    const char* state;
  };
  // With no connection now, a count of 1 means the peer was there and left (disconnected), while 0
  // means it never came (waiting). The last two rows show that failed hides both cases.
  const Row rows[] = {{true, 1, false, "active"},
                      {false, 1, false, "disconnected"},
                      {false, 0, false, "waiting"},
                      {true, 1, true, "failed"},
                      {false, 0, true, "failed"}};
  for (const Row& row : rows) {
    CapturedLog log;
    auto runtime = makeRuntime({}, log);
    if (row.failed) {
      failRuntime(*runtime, "test_failure");
    }
    {
      // The inner scope ends the lock before the transition, which updates these same records.
      std::lock_guard lock(runtime->mutex);
      runtime->outputs[kLive].connected = row.connected;
      runtime->outputs[kLive].connections = row.connections;
    }
    ASSERT_TRUE(outputsTransition(*runtime, "active", 1, "input_ready", 2000));
    std::lock_guard lock(runtime->mutex);
    EXPECT_EQ(runtime->outputs[kLive].state, row.state)
        << row.connected << " " << row.connections << " " << row.failed;
    // The signal state is kept apart from the route state, so it reads active even on a failed or
    // waiting route.
    EXPECT_EQ(runtime->outputs[kLive].signalState, "active");
  }
}

TEST(Transitions, FailedRoutesStayFailedWhateverWritesLater) {
  CapturedLog log;
  auto runtime = makeRuntime(kAllRoutes, log);
  failRuntime(*runtime, "boom");
  EXPECT_FALSE(runtime->running.load());
  EXPECT_EQ(log.errLines(), (std::vector<std::string>{"core: fatal failure: boom"}));
  // Transitions are still admitted after the failure and return true; what they must not do is
  // write a newer state over failed.
  ASSERT_TRUE(lowLatencyTransition(*runtime, "black_silence", 0, "core_start", 2000));
  ASSERT_TRUE(programThruTransition(*runtime, RoutePicture{1920, 1080, 1920, 24, 1, "NV12"}, 1,
                                    480, "input_ready", "7"));
  countRouteDrop(*runtime, kLive, BatchKind::video, false, true);
  std::lock_guard lock(runtime->mutex);
  EXPECT_EQ(runtime->core.state, "failed");
  EXPECT_EQ(runtime->core.exitReason, "boom");
  for (const RouteStatusRecord& status : runtime->outputs) {
    EXPECT_EQ(status.state, "failed");
  }
  EXPECT_EQ(runtime->outputs[kLive].droppedDisconnected, 1u);  // counters still move
}

// Follows one program-thru route through activation, the end of its input and a closed queue,
// checking after each step which picture and generation it holds.
TEST(Transitions, ProgramThruCarriesTheInputPictureOnlyOnceAdmitted) {
  CapturedLog log;
  auto runtime = makeRuntime(kAllRoutes, log);
  const RoutePicture uhd{3840, 2160, 3840, 24, 1, "NV12"};
  ASSERT_TRUE(programThruTransition(*runtime, uhd, 1, 480, "input_ready", "42"));
  EXPECT_EQ(log.outLines().back(),
            "core: program-thru generation=1 inputGeneration=1 format=3840x2160@24/1 "
            "pixelFormat=NV12");
  std::vector<RouteBatch> batches = drain(runtime->routes[kProgramThru]);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(payloadText(batches[0].packets[0]),
            "width=3840\nheight=2160\npixelFormat=NV12\nstrideBytes=3840\nframeRateNumerator=24\n"
            "frameRateDenominator=1\nprofileId=program-thru\ngeneration=1\n");
  // The block size is the caller's 480 here, 10 ms at 48000 samples a second, not the 2000 used
  // for the outputs group.
  EXPECT_EQ(payloadText(batches[0].packets[1]),
            "sampleRate=48000\nchannels=2\nsampleFormat=S16LE\nframesPerBlock=480\n"
            "profileId=program-thru\ngeneration=1\n");
  // The session text passed to the transition travels in the state packet as sharedSessionId. The
  // no_input barrier further down has no such line.
  EXPECT_EQ(payloadText(batches[0].packets[2]),
            "state=active\ngeneration=1\ninputGeneration=1\nreason=input_ready\n"
            "sharedSessionId=42\n");

  // Another input generation's end leaves Program Thru alone; its own end turns it to no_input
  // with the picture it announced last.
  programThruInactive(*runtime, 9, "input_eof");
  // Input generation 9 does not match the active 1, so no barrier is queued.
  EXPECT_TRUE(drain(runtime->routes[kProgramThru]).empty());
  programThruInactive(*runtime, 1, "input_eof");
  EXPECT_EQ(log.outLines().back(),
            "core: program-thru inactive generation=2 inputGeneration=1 reason=input_eof");
  batches = drain(runtime->routes[kProgramThru]);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_NE(payloadText(batches[0].packets[0]).find("width=3840\n"), std::string::npos);
  // The packet says inputGeneration=0 because no input feeds the route any more, while the log
  // line above names the input that ended, 1.
  EXPECT_EQ(payloadText(batches[0].packets[2]),
            "state=no_input\ngeneration=2\ninputGeneration=0\nreason=input_eof\n");

  // A refused barrier leaves picture, signal and generation as they were.
  closeRouteQueue(runtime->routes[kProgramThru].queue);
  EXPECT_FALSE(programThruTransition(*runtime, RoutePicture{1280, 720, 1280, 24, 1, "NV12"}, 2,
                                     480, "input_ready", "43"));
  // Unlike the call with 9, this one with 0 does try a barrier. Its refusal is the only error line
  // expected: the refused activation before it reports through its return value alone.
  programThruInactive(*runtime, 0, "input_timeout");
  EXPECT_EQ(log.errLines(),
            (std::vector<std::string>{"core: program-thru inactive metadata barrier was not admitted"}));
  // The width is still 3840, not the refused 1280, so the picture is stored only once its barrier
  // is in the queue.
  EXPECT_EQ(runtime->routes[kProgramThru].picture.width, 3840u);
  EXPECT_EQ(runtime->routes[kProgramThru].generation.load(), 2u);
  std::lock_guard lock(runtime->mutex);
  EXPECT_EQ(runtime->programThruSignal.generation, 2u);
  EXPECT_EQ(runtime->programThruSignal.state, "no_input");
}

TEST(Transitions, ProgramThruStartsWithNoInputUnderTheSharedFastPath) {
  CapturedLog log;
  auto runtime = makeRuntime({"--program-thru-endpoint", "3", "--program-shared-fast-path"}, log);
  ASSERT_TRUE(programThruStartupTransition(*runtime));
  // With no input yet, the barrier still needs a picture to announce: 1920x1080 at 60/1, with
  // input generation 0.
  EXPECT_EQ(log.outLines(),
            (std::vector<std::string>{"core: program-thru generation=1 inputGeneration=0 "
                                      "format=1920x1080@60/1 pixelFormat=NV12"}));
  const std::vector<RouteBatch> batches = drain(runtime->routes[kProgramThru]);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(payloadText(batches[0].packets[2]),
            "state=no_input\ngeneration=1\ninputGeneration=0\nreason=core_start\n");
  std::lock_guard lock(runtime->mutex);
  EXPECT_EQ(runtime->programThruSignal.state, "no_input");
  EXPECT_EQ(runtime->programThruSignal.activationVideoFrames, 0u);
  EXPECT_FALSE(runtime->programThruBarrierRefused);
}

TEST(Transitions, LowLatencyGroupKeepsItsOwnGenerations) {
  CapturedLog log;
  auto runtime = makeRuntime(kAllRoutes, log);
  ASSERT_TRUE(lowLatencyTransition(*runtime, "black_silence", 0, "core_start", 2000));
  ASSERT_TRUE(lowLatencyTransition(*runtime, "active", 1, "input_ready", 2000));
  EXPECT_EQ(log.outLines().back(),
            "core: low-latency generation=2 signal=active inputGeneration=1 reason=input_ready");
  {
    std::lock_guard lock(runtime->mutex);
    // One activation frame is enough for this group even without the low-latency live option,
    // where the outputs group would take 4 by default.
    EXPECT_EQ(runtime->lowLatencySignal.activationVideoFrames, 1u);
  }
  const std::vector<RouteBatch> batches = drain(runtime->routes[kLowLatency]);
  ASSERT_EQ(batches.size(), 1u);
  // The low-latency route announces the live profile.
  EXPECT_NE(payloadText(batches[0].packets[0]).find("profileId=live\ngeneration=2\n"),
            std::string::npos);

  closeRouteQueue(runtime->routes[kLowLatency].queue);
  EXPECT_FALSE(lowLatencyTransition(*runtime, "black_silence", 0, "input_eof", 2000));
  // The text names the attempted generation 3, and the group stays at 2.
  EXPECT_EQ(log.errLines(),
            (std::vector<std::string>{"core: low-latency generation barrier dropped locally 3"}));
  std::lock_guard lock(runtime->mutex);
  EXPECT_EQ(runtime->lowLatencySignal.generation, 2u);
  // Two low-latency transitions leave the outputs group at 0, which shows that the counters are
  // separate.
  EXPECT_EQ(runtime->signal.generation, 0u);
}

// For a group that is switched off, true means there was nothing to do: no log line, no history
// entry and no generation used up.
TEST(Transitions, DisabledGroupsSucceedWithoutDoingAnything) {
  CapturedLog log;
  auto runtime = makeRuntime({"--program-thru-only", "--program-thru-endpoint", "3"}, log);
  EXPECT_TRUE(outputsTransition(*runtime, "black_silence", 0, "core_start", 2000));
  EXPECT_TRUE(lowLatencyTransition(*runtime, "black_silence", 0, "core_start", 2000));
  EXPECT_TRUE(log.outLines().empty());
  std::lock_guard lock(runtime->mutex);
  EXPECT_TRUE(runtime->generations.empty());
  EXPECT_EQ(runtime->signal.generation, 0u);
}

TEST(Transitions, ShutdownEofCountsOnlyServedRoutes) {
  struct Row {
    std::vector<std::string> arguments;
    bool closeHighQuality;
    bool expected;
  };
  // A disabled high-quality route does not count against the result, nor does a program-thru route
  // without a generation. An enabled high-quality route whose queue refuses the eof turns it
  // false.
  const Row rows[] = {
      {{"--disable-high-quality", "--program-thru-endpoint", "3"}, false, true},
      {{}, false, true},
      {{}, true, false},
  };
  for (const Row& row : rows) {
    CapturedLog log;
    auto runtime = makeRuntime(row.arguments, log);
    ASSERT_TRUE(outputsTransition(*runtime, "black_silence", 0, "core_start", 2000));
    // Closed only after the first transition, which needs this queue open for its own barrier.
    if (row.closeHighQuality) {
      closeRouteQueue(runtime->routes[kHighQuality].queue);
    }
    EXPECT_EQ(enqueueShutdownEof(*runtime), row.expected);
    const std::vector<RouteBatch> live = drain(runtime->routes[kLive]);
    // The eof is queued behind the barrier instead of replacing it, and live gets it even in the
    // row where high-quality refuses.
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[1].kind, BatchKind::control);
    EXPECT_EQ(live[1].packets[0].header.type, MediaPacketType::eof);
    // Program Thru never had a generation: it gets no eof.
    EXPECT_TRUE(drain(runtime->routes[kProgramThru]).empty());
  }
}
