#pragma once
// A scripted route egress for the output window's tests: listens on a free loopback port, accepts
// one consumer, records its hello and plays a script of packets, raw bytes and faults.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestova/media/packet.hpp"
#include "kestova/media/transport.hpp"

namespace media_poc::testing {

// A route's script, built step by step. Media can be paced on an absolute schedule so a run of
// "10 s at 24/1" takes 10 s of wall time.
class RouteScript {
 public:
  struct Step {
    enum class Kind { packet, raw, paceFrom, pause, close, hold, gate, stream };
    Kind kind = Kind::packet;
    kestova::media::MediaPacket packet;
    std::vector<std::uint8_t> bytes;
    std::int64_t atNs = -1;      // packet: absolute offset from the pace origin (-1: at once)
    std::int64_t pauseMs = 0;
    // stream: the picture and the audio block every pair carries, and the first pair's sequence.
    std::vector<std::uint8_t> audio;
    std::uint64_t firstSequence = 0;
  };

  // The generation barrier: videoFormat, audioFormat and signalState of one generation.
  RouteScript& barrier(std::uint32_t generation, const std::string& state = "active",
                       const std::string& profile = "high-quality", std::uint32_t width = 64,
                       std::uint32_t height = 36, const std::string& pixelFormat = "NV12");
  // The Program Thru route's barrier: its profile and picture size, and the shared session id
  // an "active" signal names.
  RouteScript& thruBarrier(std::uint32_t generation, const std::string& state,
                           const std::string& sharedSessionId = "", std::uint32_t width = 1920,
                           std::uint32_t height = 1080);
  RouteScript& videoFormat(std::uint32_t generation, const std::string& profile = "high-quality",
                           std::uint32_t width = 64, std::uint32_t height = 36,
                           const std::string& pixelFormat = "NV12");
  RouteScript& audioFormat(std::uint32_t generation, std::uint32_t sampleRate = 48000,
                           const std::string& profile = "high-quality");
  RouteScript& signal(const std::string& state, std::uint32_t generation,
                      std::uint32_t inputGeneration = 1, const std::string& reason = "test",
                      const std::string& sharedSessionId = "");
  // `count` pairs of one videoFrame and one audioBlock (2000 frames of silence or a tone), with
  // sequences from `firstSequence`, 24/1 timestamps, black or a grey picture of the last format.
  // paced: each pair leaves at sequence x 1/24 s after the last paceFrom().
  RouteScript& media(std::uint32_t count, std::uint64_t firstSequence = 0, bool black = true,
                     bool paced = false);
  // Pairs of a videoFrame of `picture` (of the last format) and an audioBlock (silence, or a
  // 1000 Hz tone), with sequences from `firstSequence`, paced at 24/1 from the last paceFrom(),
  // until the test calls ScriptedRouteServer::release(): a route that plays for as long as the
  // test looks at the window, without holding every picture in memory.
  RouteScript& streamUntilReleased(std::vector<std::uint8_t> picture, bool tone,
                                   std::uint64_t firstSequence = 0);
  RouteScript& videoFrame(std::uint64_t sequence, std::vector<std::uint8_t> payload);
  RouteScript& audioBlock(std::uint64_t sequence, std::vector<std::uint8_t> payload);
  RouteScript& eof();
  RouteScript& error(const std::string& text);
  RouteScript& reference(std::uint64_t sequence);
  RouteScript& packet(kestova::media::MediaPacket packet);
  RouteScript& raw(std::vector<std::uint8_t> bytes);
  // A videoFrame header that announces a payload, then only part of it: the peer stalls.
  RouteScript& stallMidPayload();
  RouteScript& paceFrom();  // the pace origin is now
  RouteScript& pause(std::int64_t milliseconds);
  RouteScript& close();  // abrupt close
  RouteScript& hold();   // keep the connection until the consumer closes or the server ends
  // Waits until the test calls ScriptedRouteServer::release() (or the server ends), so a test
  // can let the route go on once something outside the route has happened.
  RouteScript& gate();

  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
  std::uint32_t width_ = 64;
  std::uint32_t height_ = 36;
  std::string pixelFormat_ = "NV12";
};

// Bytes of one NV12 picture (luma, chroma) or BGRA8 picture of the size.
std::vector<std::uint8_t> nv12Picture(std::uint32_t width, std::uint32_t height, std::uint8_t luma,
                                      std::uint8_t chroma);

// A test picture of the size in "NV12" (BT.709 studio range) or "BGRA8": the upper half the eight
// 75 % colour bars (white, yellow, cyan, green, magenta, red, blue, black), each width / 8 wide;
// the lower half four greys (16, 40, 128, 235), each width / 4 wide. Width and height even.
struct BarsAndGreys {
  static constexpr std::uint8_t kBars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191},
                                               {0, 191, 0},     {191, 0, 191}, {191, 0, 0},
                                               {0, 0, 191},     {0, 0, 0}};  // R, G, B
  static constexpr std::uint8_t kGreys[4] = {16, 40, 128, 235};
};
std::vector<std::uint8_t> barsAndGreysPicture(std::uint32_t width, std::uint32_t height,
                                              const std::string& pixelFormat);

class ScriptedRouteServer {
 public:
  ScriptedRouteServer();
  ~ScriptedRouteServer();
  ScriptedRouteServer(const ScriptedRouteServer&) = delete;
  ScriptedRouteServer& operator=(const ScriptedRouteServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return std::to_string(port_); }

  // Accepts one consumer on a thread of its own and plays the script to it.
  void play(RouteScript script);

  // The consumer's hello payload, once it arrived (nothing on timeout).
  std::optional<std::string> hello(std::int64_t timeoutMs) const;
  // True once the whole script went out (or the consumer went away).
  bool waitFinished(std::int64_t timeoutMs) const;
  // Opens the script's gate (see RouteScript::gate); a gate reached later passes at once.
  void release();
  // True once the script has reached its gate (everything before it was sent).
  bool waitAtGate(std::int64_t timeoutMs) const;
  // True when the consumer closed its end while the server held the connection.
  bool consumerClosed() const { return consumerClosed_.load(); }

 private:
  void run(RouteScript script);

  kestova::media::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> consumerClosed_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<std::string> hello_;
  bool finished_ = false;
  bool atGate_ = false;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace media_poc::testing
