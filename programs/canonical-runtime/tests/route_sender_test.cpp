#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "kestova/canonical/output_clock.hpp"
#include "kestova/canonical/route_feed.hpp"
#include "kestova/canonical/route_sender.hpp"
#include "kestova/canonical/transitions.hpp"
#include "kestova/platform/clock.hpp"
#include "child_process.hpp"
#include "media_peers.hpp"
#include "runtime_fixture.hpp"

using namespace kestova::canonical;
using namespace kestova::canonical::testing;
using kestova::platform::nowNs;
using kestova::testing::PacketRecorder;
using kestova::testing::ReceivedPacket;

namespace {

using kestova::testing::kAudio;
using kestova::testing::kAudioFormat;
using kestova::testing::kEof;
using kestova::testing::kHello;
using kestova::testing::kSignal;
using kestova::testing::kVideo;
using kestova::testing::kVideoFormat;

MediaPacket frame(std::uint64_t sequence, std::size_t bytes) {
  return kestova::media::makeMediaPacket(MediaPacketType::videoFrame, MediaStream::video, sequence,
                                         sequence * 41'666'666, 41'666'666,
                                         std::vector<std::uint8_t>(bytes, 16));
}

MediaPacket block(std::uint64_t sequence) {
  return kestova::media::makeMediaPacket(MediaPacketType::audioBlock, MediaStream::audio, sequence,
                                         sequence * 41'666'666, 41'666'666,
                                         std::vector<std::uint8_t>(8000, 0));
}

// Runs the sender of one route on its own thread for the life of the object.
class SenderThread {
 public:
  SenderThread(CanonicalRuntime& runtime, int index)
      : route_(runtime.routes[index]),
        thread_([&runtime, this] { routeSenderLoop(runtime, route_); }) {}
  ~SenderThread() { stop(); }
  void stop() {
    closeRouteQueue(route_.queue);
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  OutputRoute& route_;
  std::thread thread_;
};

RouteStatusRecord status(CanonicalRuntime& runtime, int index) {
  std::lock_guard lock(runtime.mutex);
  return runtime.outputs[index];
}

bool waitStatus(CanonicalRuntime& runtime, int index,
                const std::function<bool(const RouteStatusRecord&)>& predicate,
                std::int64_t timeoutMs) {
  return kestova::testing::eventually([&] { return predicate(status(runtime, index)); }, timeoutMs);
}

}  // namespace

TEST(RouteSender, IntroducesItselfWithTheCurrentBarrierThenSendsMediaInOrder) {
  PacketRecorder recorder;
  CapturedLog log;
  auto runtime = makeRuntime({"--disable-live", "--high-quality-endpoint", recorder.endpoint()}, log);
  ASSERT_TRUE(outputsTransition(*runtime, "black_silence", 0, "core_start", 2000));
  SenderThread sender(*runtime, kHighQuality);
  OutputRoute& route = runtime->routes[kHighQuality];
  for (std::uint64_t k = 0; k < 3; ++k) {
    ASSERT_TRUE(enqueueRoutePacket(route, 1, BatchKind::video, frame(k, kCanonicalPictureBytes)).admitted);
    ASSERT_TRUE(enqueueRoutePacket(route, 1, BatchKind::audio, block(k)).admitted);
  }
  ASSERT_TRUE(recorder.log().waitForCount(0, 10, 10000));
  const std::vector<ReceivedPacket> packets = recorder.log().snapshot();
  EXPECT_EQ(packets[0].type, kHello);
  EXPECT_EQ(packets[0].text, "role=kestova-core:high-quality\n");
  EXPECT_EQ(packets[1].type, kVideoFormat);
  EXPECT_NE(packets[1].text.find("width=1920\nheight=1080\n"), std::string::npos);
  EXPECT_NE(packets[1].text.find("profileId=high-quality\ngeneration=1\n"), std::string::npos);
  EXPECT_EQ(packets[2].type, kAudioFormat);
  EXPECT_EQ(packets[3].type, kSignal);
  EXPECT_EQ(packets[3].text, "state=black_silence\ngeneration=1\ninputGeneration=0\nreason=core_start\n");
  for (std::uint64_t k = 0; k < 3; ++k) {
    EXPECT_EQ(packets[4 + 2 * k].type, kVideo);
    EXPECT_EQ(packets[4 + 2 * k].sequence, k);
    EXPECT_EQ(packets[4 + 2 * k].payloadBytes, kCanonicalPictureBytes);
    EXPECT_EQ(packets[5 + 2 * k].type, kAudio);
  }
  EXPECT_TRUE(waitStatus(*runtime, kHighQuality, [](const RouteStatusRecord& s) {
    return s.publishedVideoFrames == 3 && s.publishedAudioBlocks == 3;
  }, 10000));
  const RouteStatusRecord s = status(*runtime, kHighQuality);
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.state, "black_silence");
  EXPECT_EQ(s.connections, 1u);
  EXPECT_EQ(log.outLines().back(), "core: high-quality Router connected generation=1");

  // Media of an older generation than the route's signal is dropped as stale, even queued.
  ASSERT_TRUE(outputsTransition(*runtime, "active", 1, "input_ready", 2000));
  EXPECT_TRUE(recorder.log().waitFor([](const auto& p) { return countType(p, kSignal) == 2; }, 10000));
  EXPECT_EQ(recorder.log().snapshot().back().text,
            "state=active\ngeneration=2\ninputGeneration=1\nreason=input_ready\n");
  sender.stop();
  // The finish counts the disconnect.
  EXPECT_EQ(status(*runtime, kHighQuality).disconnects, 1u);
  EXPECT_EQ(status(*runtime, kHighQuality).state, "disconnected");
  EXPECT_TRUE(runtime->routes[kHighQuality].finished.load());
}

TEST(RouteSender, WithoutARouterMediaIsCountedAndAttemptsAreSpaced) {
  // The router accepts and closes every connection at once: each attempt shows as an accept.
  PacketRecorder router(0, PacketRecorder::Mode::closeAtOnce);
  CapturedLog log;
  auto runtime = makeRuntime({"--disable-high-quality", "--live-endpoint", router.endpoint()}, log);
  ASSERT_TRUE(outputsTransition(*runtime, "black_silence", 0, "core_start", 2000));
  const std::int64_t started = nowNs();
  SenderThread sender(*runtime, kLive);
  const std::int64_t end = started + 1'200'000'000;
  std::uint64_t admitted = 0;
  for (std::uint64_t k = 0; nowNs() < end; ++k) {
    admitted += enqueueRoutePacket(runtime->routes[kLive], 1, BatchKind::video, frame(k, 1000)).admitted ? 1 : 0;
    kestova::platform::sleepForMs(10);
  }
  sender.stop();
  const std::int64_t stopped = nowNs();
  const std::vector<std::int64_t> accepts = router.acceptTimes();
  ASSERT_GE(accepts.size(), 2u);
  // One attempt at most every 250 ms while the sender ran.
  EXPECT_LE(accepts.size(), static_cast<std::size_t>(1 + (stopped - started) / 250'000'000));
  // The accept times are when the recorder's thread got to them, so one gap looks short when the
  // accept before it was taken late. Two gaps together take two whole intervals whatever the
  // middle accept's delay, so a retry at once after a failed attempt still shows.
  for (std::size_t i = 2; i < accepts.size(); ++i) {
    EXPECT_GE(accepts[i] - accepts[i - 2], 300'000'000) << i;
  }
  EXPECT_GE((accepts.back() - accepts.front()) / static_cast<std::int64_t>(accepts.size() - 1),
            230'000'000);
  // Every frame is accounted for: the few written to a connection before the router's close was
  // noticed, and the rest dropped for want of a connection.
  const RouteStatusRecord s = status(*runtime, kLive);
  ASSERT_GT(admitted, 20u);
  EXPECT_EQ(s.publishedVideoFrames + s.droppedDisconnected, admitted);
  EXPECT_GT(s.droppedDisconnected, admitted / 2);
  EXPECT_EQ(s.droppedVideoFrames, s.droppedDisconnected);
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_FALSE(s.connected);
}

TEST(RouteSender, ARestartedRouterGetsHelloAndTheCurrentBarrierAgain) {
  // A reserved port: between the two routers nobody else may listen there.
  const std::uint16_t port = kestova::testing::freePort();
  auto first = std::make_unique<PacketRecorder>(port);
  CapturedLog log;
  auto runtime = makeRuntime({"--disable-high-quality", "--live-endpoint", std::to_string(port)}, log);
  ASSERT_TRUE(outputsTransition(*runtime, "black_silence", 0, "core_start", 2000));
  ASSERT_TRUE(outputsTransition(*runtime, "active", 1, "input_ready", 2000));
  SenderThread sender(*runtime, kLive);
  OutputRoute& route = runtime->routes[kLive];
  std::uint64_t k = 0;
  auto feed = [&](int count) {
    for (int i = 0; i < count; ++i, ++k) {
      enqueueRoutePacket(route, 2, BatchKind::video, frame(k, kLivePictureBytes));
      kestova::platform::sleepForMs(20);
    }
  };
  feed(5);
  ASSERT_TRUE(first->log().waitForCount(kVideo, 5, 10000));
  first.reset();  // the router goes away
  feed(30);       // sent into the void, then dropped while unconnected
  PacketRecorder second(port);
  ASSERT_TRUE(kestova::testing::eventually(
      [&] {
        feed(1);
        return second.log().size() >= 5;
      },
      5000));
  const std::vector<ReceivedPacket> packets = second.log().snapshot();
  EXPECT_EQ(packets[0].text, "role=kestova-core:live\n");
  EXPECT_NE(packets[1].text.find("generation=2\n"), std::string::npos);
  EXPECT_EQ(packets[3].text, "state=active\ngeneration=2\ninputGeneration=1\nreason=input_ready\n");
  EXPECT_EQ(packets[4].type, kVideo);
  EXPECT_GT(packets[4].sequence, 5u);
  sender.stop();
  const RouteStatusRecord s = status(*runtime, kLive);
  EXPECT_EQ(s.connections, 2u);
  EXPECT_EQ(s.disconnects, 2u);  // the lost router and the finish
  EXPECT_GT(s.droppedDisconnected, 0u);
  const std::vector<std::string> lines = log.outLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "core: live Router connected generation=2"), 2);
}

TEST(RouteSender, AtTheStopTheEndOfStreamReachesARouterThatJustCameBack) {
  const std::uint16_t port = kestova::testing::freePort();
  CapturedLog log;
  auto runtime = makeRuntime({"--disable-high-quality", "--live-endpoint", std::to_string(port)}, log);
  ASSERT_TRUE(outputsTransition(*runtime, "black_silence", 0, "core_start", 2000));
  SenderThread sender(*runtime, kLive);
  OutputRoute& route = runtime->routes[kLive];
  // No router yet: this frame costs a connection attempt, and the next one is 250 ms away.
  ASSERT_TRUE(enqueueRoutePacket(route, 1, BatchKind::video, frame(0, kLivePictureBytes)).admitted);
  ASSERT_TRUE(waitStatus(*runtime, kLive, [](const RouteStatusRecord& s) { return s.droppedDisconnected == 1; }, 10000));
  PacketRecorder router(port);
  // The order of a real stop: the runtime stops running, queues the end of stream, and only
  // then closes the queue; the sender may take the end of stream in between.
  runtime->running.store(false);
  ASSERT_TRUE(enqueueShutdownEof(*runtime));
  kestova::platform::sleepForMs(20);
  sender.stop();
  ASSERT_TRUE(router.log().waitForCount(kEof, 1, 10000));
  const std::vector<ReceivedPacket> packets = router.log().snapshot();
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_EQ(packets[0].type, kHello);
  EXPECT_EQ(packets[3].type, kSignal);
  EXPECT_EQ(packets[4].type, kEof);
}

TEST(RouteSender, AStalledRouterCostsOnlyItsOwnConnection) {
  PacketRecorder stalled(0, PacketRecorder::Mode::neverRead);
  PacketRecorder healthy;
  CapturedLog log;
  auto runtime = makeRuntime({"--live-endpoint", healthy.endpoint(), "--high-quality-endpoint",
                              stalled.endpoint()}, log);
  ASSERT_TRUE(outputsTransition(*runtime, "black_silence", 0, "core_start", 2000));
  SenderThread liveSender(*runtime, kLive);
  SenderThread highQualitySender(*runtime, kHighQuality);
  OutputClockBuffers buffers;
  const std::int64_t start = nowNs();
  std::int64_t disconnectedAt = 0;
  std::uint64_t ticks = 0;
  for (; nowNs() - start < 30'000'000'000 && disconnectedAt == 0; ++ticks) {
    outputClockTick(*runtime, buffers, ticks);
    kestova::platform::sleepForMs(41);
    if (status(*runtime, kHighQuality).disconnects > 0) {
      disconnectedAt = nowNs();
    }
  }
  ASSERT_NE(disconnectedAt, 0) << "the stalled router was never given up";
  // A sender blocked on the stalled router ends at once when it is told to stop.
  OutputRoute& route = runtime->routes[kHighQuality];
  closeRouteQueue(route.queue);
  kestova::platform::sleepForMs(100);
  const std::int64_t stopStart = nowNs();
  route.stopRequested.store(true);
  route.socket.shutdownFromOutside();
  highQualitySender.stop();
  // Its blocked write began after the reconnection, well under a second ago; a sender that the
  // stop did not wake would sit out the rest of its 1.5 s send timeout.
  EXPECT_LT(nowNs() - stopStart, 1'000'000'000);
  // Live went on meanwhile on its own connection: every tick either reached its router or, where
  // that router fell behind (a sanitizer on a starved machine reads slowly), was dropped by Live's
  // own queue and counted, oldest first, so what arrived is in order. Had the stalled router held
  // Live up, Live would have lost most ticks or its connection.
  const std::uint64_t liveDropped = status(*runtime, kLive).droppedVideoFrames;
  ASSERT_TRUE(healthy.log().waitForCount(kVideo, ticks - liveDropped, 30000))
      << countType(healthy.log().snapshot(), kVideo) << " of " << ticks
      << " pictures arrived; Live dropped " << liveDropped << " and connected "
      << status(*runtime, kLive).connections << " times";
  const std::vector<ReceivedPacket> packets = healthy.log().snapshot();
  std::uint64_t arrived = 0;
  std::uint64_t previous = 0;
  for (const ReceivedPacket& p : packets) {
    if (p.type == kVideo) {
      if (arrived != 0) {
        EXPECT_GT(p.sequence, previous);
      }
      previous = p.sequence;
      ++arrived;
    }
  }
  EXPECT_EQ(arrived + liveDropped, ticks);
  EXPECT_LE(liveDropped, ticks / 2);
  EXPECT_EQ(status(*runtime, kLive).disconnects, 0u);
  EXPECT_EQ(status(*runtime, kLive).connections, 1u);
  // The router was given up only after the send timeout (1.5 s) ran out. Judged by time, not by
  // the ticks it took: on a starved machine each tick of this loop takes longer than 41 ms.
  EXPECT_GE(disconnectedAt - start, 1'000'000'000);
}

TEST(RouteSender, LowLatencyRouteScalesCanonicalPicturesOnTheWayOut) {
  PacketRecorder recorder;
  CapturedLog log;
  auto runtime = makeRuntime({"--disable-live", "--disable-high-quality", "--low-latency-endpoint",
                              recorder.endpoint()}, log);
  ASSERT_TRUE(lowLatencyTransition(*runtime, "black_silence", 0, "core_start", 2000));
  SenderThread sender(*runtime, kLowLatency);
  OutputRoute& route = runtime->routes[kLowLatency];
  const BlackPictures black;
  // Each picture must reach the recorder within the route's 40 ms write deadline; one that a
  // descheduled recorder misses is dropped with its connection, so it is offered again.
  const auto deliver = [&](std::uint64_t sequence, const std::vector<std::uint8_t>& payload) {
    return kestova::testing::eventually(
        [&] {
          const auto packets = recorder.log().snapshot();
          if (std::any_of(packets.begin(), packets.end(), [&](const ReceivedPacket& p) {
                return p.type == kVideo && p.sequence == sequence;
              })) {
            return true;
          }
          if (route.queue.snapshot().currentPackets == 0) {
            enqueueRoutePacket(route, 1, BatchKind::video,
                               kestova::media::makeMediaPacket(MediaPacketType::videoFrame,
                                                               MediaStream::video, sequence, 0,
                                                               41'666'666, std::vector<std::uint8_t>(payload)));
            kestova::platform::sleepForMs(300);
          }
          return false;
        },
        30000, 20);
  };
  ASSERT_TRUE(deliver(0, bytesOf(black.canonical)));
  ASSERT_TRUE(deliver(1, std::vector<std::uint8_t>(kLivePictureBytes, 16)));
  const std::vector<ReceivedPacket> packets = recorder.log().snapshot();
  EXPECT_EQ(packets[0].text, "role=kestova-core:live\n");
  for (const ReceivedPacket& p : packets) {
    if (p.type == kVideo) {
      // The canonical black picture scaled to 1280x720 black; a 1280x720 picture as it was.
      EXPECT_EQ(p.payloadBytes, kLivePictureBytes);
      EXPECT_EQ(p.crc32, p.sequence == 0 ? 2612235422u : 2822117555u) << p.sequence;
    }
  }
  const std::vector<std::string> lines = log.outLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "core: live Router connected generation=1"), lines.end());
}

TEST(RouteSender, HeldProgramThruBarrierWaitsForItsRouterWithoutBlockingTransitions) {
  const std::uint16_t port = kestova::testing::freePort();
  CapturedLog log;
  auto runtime = makeRuntime({"--program-thru-endpoint", std::to_string(port),
                              "--program-shared-fast-path"}, log);
  ASSERT_TRUE(programThruStartupTransition(*runtime));
  SenderThread sender(*runtime, kProgramThru);
  kestova::platform::sleepForMs(300);  // the sender is holding the barrier now
  const std::int64_t before = nowNs();
  ASSERT_TRUE(programThruTransition(*runtime, RoutePicture{1920, 1080, 1920, 24, 1, "NV12"}, 1,
                                    480, "input_ready", "42"));
  EXPECT_LT(nowNs() - before, 5'000'000'000);
  PacketRecorder recorder(port);
  ASSERT_TRUE(recorder.log().waitForCount(0, 4, 10000));
  const std::vector<ReceivedPacket> packets = recorder.log().snapshot();
  EXPECT_EQ(packets[0].text, "role=kestova-core:program-thru\nsharedSessionId=42\n");
  EXPECT_EQ(packets[3].text,
            "state=active\ngeneration=2\ninputGeneration=1\nreason=input_ready\nsharedSessionId=42\n");
  // The older held barrier was replaced, so nothing of generation 1 went out.
  kestova::platform::sleepForMs(100);
  EXPECT_EQ(recorder.log().size(), 4u);
}

TEST(RouteSender, AHeldBarrierDoesNotKeepTheSenderFromFinishing) {
  const kestova::testing::RefusingPort noRouter;
  CapturedLog log;
  auto runtime = makeRuntime({"--program-thru-endpoint", noRouter.endpoint(),
                              "--program-shared-fast-path"}, log);
  ASSERT_TRUE(programThruStartupTransition(*runtime));
  SenderThread sender(*runtime, kProgramThru);
  kestova::platform::sleepForMs(100);
  const std::int64_t before = nowNs();
  sender.stop();
  EXPECT_LT(nowNs() - before, 5'000'000'000);
  EXPECT_EQ(status(*runtime, kProgramThru).state, "disconnected");
}
