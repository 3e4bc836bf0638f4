// The adapter's engine against a fake egress server on a free loopback port (named in decimal by
// endpointOverride) and the recording stub NDI runtime. Timing is judged by generous bounds only.

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../src/adapter_runtime_testing.hpp"
#include "child_process.hpp"
#include "kestova/media/packet.hpp"
#include "kestova/output_ndi/adapter_runtime.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/socket.hpp"

namespace media = kestova::media;
namespace platform = kestova::platform;
using namespace kestova::output_ndi;

namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kGuardMs = 20'000;  // hang guard, never a timing claim

// Integer division drops the fraction: 1,999,999 ns count as 1 ms. Lower bounds checked with it
// are therefore slightly strict.
std::int64_t msSince(std::int64_t startNs) { return (platform::nowNs() - startNs) / kMs; }

// Polls every 5 ms. The condition is tested before the deadline, so one that already holds returns
// true without sleeping. A timeout is only reported through the result, so callers have to check
// it where it matters.
bool waitUntil(const std::function<bool()>& condition, std::int64_t guardMs = kGuardMs) {
  const std::int64_t deadline = platform::nowNs() + guardMs * kMs;
  while (!condition()) {
    if (platform::nowNs() > deadline) {
      return false;
    }
    platform::sleepForMs(5);
  }
  return true;
}

// Holds one client at a time and runs on the test's own thread. The adapter can connect before the
// test calls acceptWithHello(), because the system queues the connection on the listener.
class FakeEgressServer {
 public:
  // Port 0 lets the system choose a free one; port() reads back which it was.
  explicit FakeEgressServer(int backlog = 16) : listener_(platform::listenTcpLoopback(0, backlog)) {}
  std::uint16_t port() const { return platform::localPort(listener_.get()); }
  // Only lends the handle; the server object still owns and closes it, so it must outlive any
  // thread that uses it.
  platform::SocketHandle listener() const { return listener_.get(); }

  // Accepts the next connection and reads its hello; false when none comes.
  bool acceptWithHello(std::vector<std::uint8_t>& hello) {
    // accept alone could block without limit if the adapter never came back, so the wait carries
    // the guard.
    if (platform::waitReadableUntil(listener_.get(), platform::nowNs() + kGuardMs * kMs) !=
        platform::WaitResult::ready) {
      return false;
    }
    client_ = platform::acceptTcp(listener_.get());
    // A 40-byte packet header and 29 bytes of payload. The payload is
    // "role=kestova-output-ndi:live\n": 5 + 18 + 5 + 1 bytes. Another profile name would change
    // the length.
    hello.assign(40 + 29, 0);
    std::int64_t started = -1;
    return client_ && platform::receiveExact(client_.get(), hello.data(), hello.size(), started,
                                             kGuardMs * kMs);
  }

  bool send(const media::MediaPacket& packet) { return sendBytes(media::encodePacket(packet)); }
  bool sendBytes(const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // One call may take only part of a large packet, such as a video frame of over a megabyte,
      // so the loop goes on from the bytes already sent. Zero or an error ends it, which is what
      // happens once the adapter has closed.
      const long n = platform::sendSome(client_.get(), bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // True when the adapter closed its end.
  bool seesClose() {
    std::uint8_t byte = 0;
    std::int64_t started = -1;
    // Waits for a byte that should not come. Only a failed read for a reason other than a timeout
    // counts as a close; a byte that arrives, or 20 s of silence, gives false. The error number is
    // read directly after the read, before another call can change it.
    return !platform::receiveExact(client_.get(), &byte, 1, started, kGuardMs * kMs) &&
           platform::lastSocketErrno() != ETIMEDOUT;
  }

  void dropClient() { client_.reset(); }

 private:
  platform::Socket listener_;
  platform::Socket client_;
};

media::MediaPacket videoFormat(std::uint32_t generation, std::uint32_t w, std::uint32_t h,
                               std::uint32_t stride, const char* format = "NV12",
                               const char* profile = "live") {
  return media::buildVideoDescriptorPacket(w, h, stride, 24, 1, format, profile, generation);
}

// A block is 2000 samples of 2 channels at 2 bytes each, so 8000 bytes. At 48000 Hz it lasts 1/24
// s, as long as a video frame.
media::MediaPacket audioFormat(std::uint32_t generation) {
  return media::buildAudioDescriptorPacket("live", generation, 48000, 2, "S16LE", 2000);
}

// Tests send it after both descriptors and with their generation; samples are accepted only once
// it has matched them.
media::MediaPacket barrier(std::uint32_t generation) {
  return media::buildSignalStatePacket("active", generation, 1, "start", "");
}

// Times follow from the sequence number in steps of 41,666,666 ns, about 1/24 s, so sequence 3
// starts at 124,999,998 ns. The payload is plain filler; the tests care only about its size.
media::MediaPacket sample(media::MediaPacketType type, std::size_t bytes, std::uint64_t seq) {
  return media::makeMediaPacket(type, media::MediaStream::video, seq, seq * 41'666'666, 41'666'666,
                                std::vector<std::uint8_t>(bytes, 0x40));
}

class AdapterRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The adapter runs inside the test process, so the variables are changed for the process as a
    // whole and the old values must be read first.
    saved_ = {platform::environmentVariable("NDI_RUNTIME_DIR_V6"),
              platform::environmentVariable("NDI_STUB_RECORD")};
    platform::setEnvironmentVariable("NDI_RUNTIME_DIR_V6", KESTOVA_NDI_STUB_DIR);
    platform::setEnvironmentVariable("NDI_STUB_RECORD", temp_ / "calls.jsonl");
  }
  void TearDown() override {
    // The hook is global, so it is cleared here even when a test stopped early. The test body's
    // own runtime has already been destroyed by now.
    kestova::output_ndi::testing::setThreadStartHook({});
    platform::setEnvironmentVariable("NDI_RUNTIME_DIR_V6", saved_[0].value_or(""));
    platform::setEnvironmentVariable("NDI_STUB_RECORD", saved_[1].value_or(""));
  }

  // The profile is not set, so it keeps its default; the hello shows that this is "live".
  AdapterOptions options(std::uint16_t port) const {
    AdapterOptions o;
    o.sourceName = "test";
    o.endpointOverride = std::to_string(port);
    return o;
  }

  bool connectionState(AdapterRuntime& runtime, const std::string& state) {
    return waitUntil([&] { return runtime.snapshot().kestovaConnectionState == state; });
  }

  kestova::testing::TempDir temp_;
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace

TEST_F(AdapterRuntimeTest, HelloMediaCountsAndReconnect) {
  FakeEgressServer server;
  AdapterRuntime runtime;
  std::string error;
  ASSERT_TRUE(runtime.start(options(server.port()), error)) << error;
  EXPECT_TRUE(runtime.isRunning());
  std::vector<std::uint8_t> hello;
  ASSERT_TRUE(server.acceptWithHello(hello));
  media::MediaPacketHeader header;
  ASSERT_TRUE(media::decodePacketHeader(hello.data(), 40, header));
  EXPECT_EQ(header.type, media::MediaPacketType::hello);
  EXPECT_EQ(header.stream, media::MediaStream::control);
  EXPECT_EQ(header.payloadLength, 29u);
  // One sum checks three header fields that a hello leaves at zero.
  EXPECT_EQ(header.sequence + header.ptsNs + header.durationNs, 0u);
  EXPECT_EQ(std::string(hello.begin() + 40, hello.end()), "role=kestova-output-ndi:live\n");
  ASSERT_TRUE(connectionState(runtime, "connected"));

  // The order matters: both descriptors, then the barrier of the same generation, then samples. A
  // sample ahead of its barrier ends the connection, as the rejection cases show.
  ASSERT_TRUE(server.send(videoFormat(3, 1280, 720, 1280)));
  ASSERT_TRUE(server.send(audioFormat(3)));
  ASSERT_TRUE(server.send(barrier(3)));
  for (std::uint64_t i = 1; i <= 10; ++i) {
    // An NV12 frame takes stride times height times 1.5 bytes: 1280 x 720 x 1.5 = 1,382,400.
    ASSERT_TRUE(server.send(sample(media::MediaPacketType::videoFrame, 1'382'400, i)));
    ASSERT_TRUE(server.send(sample(media::MediaPacketType::audioBlock, 8000, i)));
  }
  // The check balances the books instead of demanding speed: what was received must have been
  // either sent or dropped. Audio drops are counted in blocks, so 3 dropped blocks stand for 6000
  // samples and leave 14,000 sent.
  ASSERT_TRUE(waitUntil([&] {
    const auto s = runtime.snapshot();
    return s.receivedVideoFrames == 10 && s.receivedAudioSamples == 20000 &&
           s.sentVideoFrames + s.droppedVideoFrames == 10 &&
           s.sentAudioSamples + 2000 * s.droppedAudioBlocks == 20000;
  }));
  auto s = runtime.snapshot();
  EXPECT_EQ(s.generation, 3u);
  EXPECT_EQ(s.videoFormat.width, 1280u);
  EXPECT_EQ(s.audioFormat.channels, 2u);
  EXPECT_EQ(s.adapterState, "running");
  EXPECT_EQ(s.ndiSenderState, "active");
  EXPECT_EQ(s.reconnectCount, 0u);

  // The route ends the connection; the adapter comes back on its own.
  server.send(media::buildEofPacket(11, 0));
  EXPECT_TRUE(server.seesClose());
  ASSERT_TRUE(server.acceptWithHello(hello));
  // Polled, because the server can hold the new connection and its hello before the adapter's
  // snapshot shows the new count.
  ASSERT_TRUE(waitUntil([&] { return runtime.snapshot().reconnectCount == 1; }));
  EXPECT_EQ(runtime.snapshot().kestovaConnectionState, "connected");

  runtime.stop();
  s = runtime.snapshot();
  EXPECT_EQ(s.adapterState, "stopped");
  EXPECT_EQ(s.kestovaConnectionState, "disconnected");
  EXPECT_EQ(s.ndiSenderState, "stopped");
  EXPECT_EQ(s.queueBytes, 0u);
  EXPECT_EQ(s.receivedVideoFrames, 10u) << "the finished run's counters stay readable";
  EXPECT_FALSE(runtime.isRunning());
}

TEST_F(AdapterRuntimeTest, EveryRejectionEndsTheConnectionWithItsMessage) {
  using T = media::MediaPacketType;
  struct Case {
    const char* what;
    std::vector<media::MediaPacket> packets;
    std::string message;
  };
  // The name is both very long and invalid at its last byte. The message must carry only the first
  // 64 characters, followed by an ellipsis, which is E2 80 A6 in UTF-8.
  const std::string longFormat = std::string(100'000, 'a') + "\xFF";
  // The sizes isolate one fault each. A 1920 x 1080 NV12 frame is 3,110,400 bytes, so the two
  // frames miss it by one. 3072 is exactly right for 64 x 32, so only the barrier is lacking. 8002
  // bytes is 2000.5 stereo 16-bit samples. The BGRA8 layout needs 8192 x 1080 = 8,847,360 bytes
  // and is refused from its descriptor, before a frame is sent.
  const Case cases[] = {
      {"profile mismatch", {videoFormat(1, 64, 32, 64, "NV12", "high-quality")},
       "invalid KESTOVA video descriptor"},
      {"short frame",
       {videoFormat(1, 1920, 1080, 1920), audioFormat(1), barrier(1),
        sample(T::videoFrame, 3'110'399, 1)},
       "KESTOVA video payload is smaller than the descriptor layout"},
      {"long frame",
       {videoFormat(1, 1920, 1080, 1920), audioFormat(1), barrier(1),
        sample(T::videoFrame, 3'110'401, 1)},
       "KESTOVA video payload size does not match the descriptor layout"},
      {"BGRA8 too large", {videoFormat(1, 2048, 1080, 8192, "BGRA8")},
       "KESTOVA video payload exceeds the protocol limit"},
      {"odd audio block",
       {videoFormat(1, 64, 32, 64), audioFormat(1), barrier(1), sample(T::audioBlock, 8002, 1)},
       "audio sample arrived before a valid generation or has invalid size"},
      {"frame before a barrier", {sample(T::videoFrame, 3072, 1)},
       "video sample arrived before a valid generation"},
      {"barrier matching video only", {videoFormat(2, 64, 32, 64), audioFormat(1), barrier(2)},
       "KESTOVA generation barrier does not match both descriptors"},
      {"long invalid pixel format", {videoFormat(1, 64, 32, 64, longFormat.c_str())},
       "unsupported KESTOVA video pixel format: " + std::string(64, 'a') + "\xE2\x80\xA6"},
  };
  // A new server and runtime for each case, so that no error text or counter carries over.
  for (const auto& c : cases) {
    FakeEgressServer server;
    AdapterRuntime runtime;
    std::string error;
    ASSERT_TRUE(runtime.start(options(server.port()), error)) << error;
    std::vector<std::uint8_t> hello;
    ASSERT_TRUE(server.acceptWithHello(hello)) << c.what;
    for (const auto& p : c.packets) {
      // The result is not checked: the adapter may close the connection while later packets are
      // still being sent.
      server.send(p);
    }
    EXPECT_TRUE(server.seesClose()) << c.what;
    ASSERT_TRUE(waitUntil([&] { return runtime.snapshot().lastError == c.message; })) << c.what;
    EXPECT_EQ(runtime.snapshot().staleGenerationDrops, 0u) << c.what;
    // Not "connected" any more; the next attempt may already be under way.
    ASSERT_TRUE(waitUntil([&] { return runtime.snapshot().kestovaConnectionState != "connected"; }))
        << c.what;
  }
}

TEST_F(AdapterRuntimeTest, StallMidPacketEndsTheConnectionButIdleDoesNot) {
  FakeEgressServer server;
  AdapterRuntime runtime;
  std::string error;
  ASSERT_TRUE(runtime.start(options(server.port()), error)) << error;
  std::vector<std::uint8_t> hello;
  ASSERT_TRUE(server.acceptWithHello(hello));
  ASSERT_TRUE(connectionState(runtime, "connected"));
  // An idle route is normal.
  platform::sleepForMs(2500);
  // 2.5 s of silence between packets is longer than the 1.9 s after which a stall may end the
  // connection, so the two cases really differ.
  EXPECT_EQ(runtime.snapshot().kestovaConnectionState, "connected");

  const auto bytes = media::encodePacket(barrier(1));
  const auto stalledAt = platform::nowNs();
  // Half of the 40-byte header: the adapter has begun a packet that it cannot finish.
  ASSERT_TRUE(server.sendBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 20)));
  EXPECT_TRUE(server.seesClose());
  const auto closedAfter = msSince(stalledAt);
  // An earlier close would have to come from something other than the stall limit. The upper bound
  // is wide because it only has to rule out a hang.
  EXPECT_GE(closedAfter, 1900);
  EXPECT_LT(closedAfter, 10'000);
  EXPECT_EQ(runtime.snapshot().lastError, "") << "a stall is a lost connection, not a rejection";
  ASSERT_TRUE(server.acceptWithHello(hello)) << "the adapter reconnects";
}

TEST_F(AdapterRuntimeTest, BackoffGrowsAndStopEndsItPromptly) {
  // A port held for the whole test where nothing listens: every attempt is refused.
  const platform::Socket reserved = platform::reserveTcpLoopbackPort();
  ASSERT_TRUE(reserved.valid());
  AdapterRuntime runtime;
  std::string error;
  ASSERT_TRUE(runtime.start(options(platform::localPort(reserved.get())), error)) << error;
  ASSERT_TRUE(connectionState(runtime, "connecting"));
  // Attempts at 0, 0.25, 0.75, 1.75, 3.75 s, then a wait of 4 s. Stop during the long waits.
  platform::sleepForMs(4500);
  // At 4.5 s the adapter is in the wait that runs from 3.75 s to 7.75 s. About 3 s of it remain,
  // so a stop within 1 s must have cut it short.
  const auto stopAt = platform::nowNs();
  runtime.stop();
  EXPECT_LT(msSince(stopAt), 1000);
  EXPECT_EQ(runtime.snapshot().kestovaConnectionState, "disconnected");
  // Refused connects are part of normal retrying and leave no error text.
  EXPECT_EQ(runtime.snapshot().lastError, "");
}

TEST_F(AdapterRuntimeTest, StopEndsAConnectToAFullAcceptQueue) {
  FakeEgressServer server(0);
  // The sockets are kept here for the whole test; closing them could free places in the accept
  // queue.
  std::vector<platform::Socket> fillers;
  bool full = false;
  for (int i = 0; i < 64 && !full; ++i) {
    fillers.push_back(platform::newTcpSocket());
    // The first connect that cannot finish within 300 ms shows that the queue is full. The number
    // a backlog of 0 admits depends on the system, hence the loop with its cap of 64.
    full = !platform::connectTcpLoopback(fillers.back().get(), server.port(),
                                         platform::nowNs() + 300 * kMs);
  }
  ASSERT_TRUE(full);
  AdapterRuntime runtime;
  std::string error;
  ASSERT_TRUE(runtime.start(options(server.port()), error)) << error;
  ASSERT_TRUE(connectionState(runtime, "connecting"));
  platform::sleepForMs(300);
  // After 300 ms the adapter is still held in connect, so stop() has to break off the attempt
  // itself and not a wait between attempts.
  const auto stopAt = platform::nowNs();
  runtime.stop();
  EXPECT_LT(msSince(stopAt), 1000);
}

TEST_F(AdapterRuntimeTest, ManyStartStopCyclesAgainstASilentServer) {
  FakeEgressServer server;
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    std::vector<platform::Socket> kept;
    while (!done) {
      // Waits in slices of 50 ms, so the thread notices done soon after it is set. It accepts
      // connections but neither reads nor answers.
      if (platform::waitReadableUntil(server.listener(), platform::nowNs() + 50 * kMs) ==
          platform::WaitResult::ready) {
        kept.push_back(platform::acceptTcp(server.listener()));
        // Keeps only the newest 32 connections open, which bounds the descriptors in use over 200
        // cycles.
        if (kept.size() > 32) kept.erase(kept.begin());
      }
    }
  });
  AdapterRuntime runtime;
  std::int64_t slowest = 0;
  for (int i = 0; i < 200; ++i) {
    std::string error;
    ASSERT_TRUE(runtime.start(options(server.port()), error)) << error << " at cycle " << i;
    // Varies the moment of the stop: most cycles stop at once, while cycles 3, 9, 15 and so on
    // give the threads 1 ms first.
    if (i % 3 == 0) {
      platform::sleepForMs(i % 2);
    }
    const auto stopAt = platform::nowNs();
    runtime.stop();
    slowest = std::max(slowest, msSince(stopAt));
  }
  done = true;
  acceptor.join();
  EXPECT_LT(slowest, 3000);
}

TEST_F(AdapterRuntimeTest, StartChecksLeaveTheSnapshotAlone) {
  AdapterRuntime runtime;
  struct Case {
    AdapterOptions options;
    const char* message;
  };
  AdapterOptions noName;
  noName.sourceName = "";
  AdapterOptions badProfile;
  // Differs from "live" only in its capital letter, so the comparison must be case-sensitive.
  badProfile.profile = "Live";
  for (const auto& c : {Case{noName, "NDI source name must not be empty"},
                        Case{badProfile, "profile must be live or high-quality"}}) {
    std::string error;
    EXPECT_FALSE(runtime.start(c.options, error));
    EXPECT_EQ(error, c.message);
    // A refused start must not look like a failed adapter: the state stays "stopped" and the
    // message reaches only the caller.
    const auto s = runtime.snapshot();
    EXPECT_EQ(s.adapterState, "stopped");
    EXPECT_EQ(s.ndiSenderState, "stopped");
    EXPECT_EQ(s.lastError, "");
  }

  FakeEgressServer server;
  std::string error;
  ASSERT_TRUE(runtime.start(options(server.port()), error));
  EXPECT_FALSE(runtime.start(options(server.port()), error));
  EXPECT_EQ(error, "adapter is already running");
  runtime.stop();
  runtime.stop();  // idempotent
}

TEST_F(AdapterRuntimeTest, FailedThreadStartRollsBackAndAllowsALaterStart) {
  for (const char* failing : {"sender", "input"}) {
    kestova::output_ndi::testing::setThreadStartHook([failing](std::string_view which) {
      // The hook is told which thread is about to start. Throwing for one name imitates a system
      // that has run out of threads, and the loop lets each of the two be the one that fails.
      if (which == failing) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
    });
    FakeEgressServer server;
    AdapterRuntime runtime;
    std::string error;
    EXPECT_FALSE(runtime.start(options(server.port()), error));
    // Only the beginning is fixed, as the rest is the system's own wording of the error.
    EXPECT_EQ(error.rfind("adapter threads could not be started: ", 0), 0u) << error;
    EXPECT_FALSE(runtime.isRunning());
    auto s = runtime.snapshot();
    EXPECT_EQ(s.adapterState, "failed");
    EXPECT_EQ(s.ndiSenderState, "error");
    EXPECT_EQ(s.lastError, error);

    // The same runtime object must start again and reach the server, which it could not do if the
    // failed attempt had left it marked as running.
    kestova::output_ndi::testing::setThreadStartHook({});
    ASSERT_TRUE(runtime.start(options(server.port()), error)) << error;
    std::vector<std::uint8_t> hello;
    EXPECT_TRUE(server.acceptWithHello(hello));
    runtime.stop();
  }
}

TEST_F(AdapterRuntimeTest, StartDuringAStopsJoinIsRefused) {
  FakeEgressServer server;
  AdapterRuntime runtime;
  std::atomic<bool> stop{false};
  std::atomic<int> starts{0};
  std::thread starter([&] {
    while (!stop) {
      std::string error;
      if (runtime.start(options(server.port()), error)) {
        ++starts;
      } else {
        // start() may lose the race against a stop that is still joining its threads. This is then
        // the only refusal allowed.
        EXPECT_EQ(error, "adapter is already running");
      }
    }
  });
  std::thread stopper([&] {
    while (!stop) {
      runtime.stop();
    }
  });
  // The result is deliberately unused: a slow machine may not reach 300 starts in 20 s, and the
  // check below asks only for more than none.
  waitUntil([&] { return starts >= 300; }, 20'000);
  stop = true;
  starter.join();
  stopper.join();
  // The starter may have had the last word, so the adapter can still be running after both threads
  // are joined.
  runtime.stop();
  EXPECT_GT(starts.load(), 0);
  EXPECT_EQ(runtime.snapshot().adapterState, "stopped");
}
