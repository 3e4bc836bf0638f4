#pragma once
// The runtime's side of the input link. The accept loop numbers every accepted connection with a
// new input generation; a newer connection replaces the older one. One session per connection
// checks the hello, the formats and the per-stream sequences, stages the first samples until the
// ready reservoir is full, activates Program Thru, the low-latency route and the canonical
// outputs, forwards every admitted sample while the input is active, falls back to black and
// silence after a 2 s gap in samples and ends its generation with one of a fixed set of reasons.
// A protocol violation ends only that generation, never the runtime.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "kestova/canonical/input_checks.hpp"
#include "kestova/canonical/low_latency.hpp"
#include "kestova/canonical/runtime_model.hpp"

namespace kestova::canonical {

// Header plus payload of everything staged before activation stays within 64 MiB.
inline constexpr std::uint64_t kNegotiationQueueLimitBytes = 67'108'864;
// The session waits this long for data before it looks at the sample timeout.
inline constexpr std::int32_t kInputReadableWaitMs = 100;
// A new connection must deliver its whole hello within this time, or it ends as a failed hello:
// it displaced the input when it was accepted, and a silent or stalled peer must not hold the
// program on black for longer.
inline constexpr std::int64_t kHelloBoundNs = 2'000'000'000;
// Pause between accept attempts on the non-blocking listener.
inline constexpr std::int64_t kAcceptRetryNs = 25'000'000;

// One input generation, fed packet by packet. The socket side is in inputSessionLoop; the rest
// takes packets as they come, so it can be driven directly too.
class InputSession {
 public:
  InputSession(CanonicalRuntime& runtime, std::uint32_t inputGeneration);
  InputSession(const InputSession&) = delete;
  InputSession& operator=(const InputSession&) = delete;

  // The first packet of the connection (null when it could not be read). False when the
  // generation ended; a bad hello is recorded without a log line.
  bool start(const MediaPacket* hello);
  // A packet read in the main loop. False once the session has ended. Media payloads are shared
  // on to the routes and staging, never copied.
  bool handlePacket(SharedMediaPacket packet);
  // The readable wait passed without data. False once the session has ended.
  bool handleIdle();
  // The connection failed or the generation was replaced.
  void disconnect();
  // Records the ending (nothing while the runtime stops) and logs it.
  void finish();

  bool active() const { return active_; }
  const std::string& endingReason() const { return endingReason_; }

 private:
  enum class Ending { none, disconnect, staleStatistics, eof, failed };

  bool end(Ending kind, const std::string& reason);
  bool handleFormat(const MediaPacket& packet);
  bool admitMedia(const SharedMediaPacket& packet);
  void countSample(const SharedMediaPacket& packet, std::int64_t now);
  bool forward(SharedMediaPacket packet);
  bool stageAndActivate(SharedMediaPacket packet);
  void activateProgramThru();
  void activateLowLatencyRoute();
  bool activateGeneration();
  bool enterTimeout();
  // Either stream has gone 2 s without a sample.
  bool sampleTimedOut(std::int64_t now) const;
  bool sideRoutesReady() const;
  std::string transitionReason() const;

  CanonicalRuntime& runtime_;
  const std::uint32_t generation_;

  // Modes, fixed for the session.
  bool sharedFastPath_ = false;
  bool lowLatencyLive_ = false;
  bool canonicalOutputs_ = false;
  bool canonicalPath_ = false;
  bool programThruEnabled_ = false;
  bool lowLatencyEnabled_ = false;
  std::uint32_t readyThreshold_ = 0;
  LatestFrameTarget target_;

  // Negotiation.
  std::string sharedSessionId_;
  bool videoFormatAccepted_ = false;
  bool audioFormatAccepted_ = false;
  bool programSharedFormatAccepted_ = false;
  bool audioSeen_ = false;
  bool active_ = false;
  bool awaitingResume_ = false;
  bool programThruActivated_ = false;
  bool lowLatencyActivated_ = false;
  VideoDescriptorRecord canonicalDescriptor_;
  VideoDescriptorRecord programThruDescriptor_;
  std::uint32_t framesPerBlock_ = 0;

  // Counters and times.
  std::uint64_t readyVideoFrames_ = 0;
  std::uint64_t stagedBytes_ = 0;
  std::int64_t lastVideoSampleAt_ = 0;
  std::int64_t lastAudioSampleAt_ = 0;
  std::int64_t videoReadyAt_ = 0;
  std::int64_t firstAudioAt_ = 0;
  std::optional<std::uint64_t> highestVideoSequence_;
  std::optional<std::uint64_t> highestAudioSequence_;
  std::deque<SharedMediaPacket> negotiation_;

  Ending ending_ = Ending::none;
  std::string endingReason_ = "input_disconnect";
};

// The session body on one connection: hello, then 100 ms readable waits and packet reads until
// the generation ends, is replaced, or the runtime stops.
void inputSessionLoop(CanonicalRuntime& runtime, platform::SocketHandle socket,
                      std::uint32_t inputGeneration);

// The accept thread's body: accepts on the non-blocking listener, makes each connection the
// active input and runs its session thread, one after the other, until the run flag clears.
void acceptInputLoop(CanonicalRuntime& runtime, platform::SocketHandle listener);

// A sample (or reference) to Program Thru when its signal is active for this input generation.
// With the shared fast path Program Thru carries references only.
void forwardProgramThru(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                        SharedMediaPacket packet);
// The same for a packet that stays in the negotiation queue.
void forwardStagedProgramThru(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                              const SharedMediaPacket& packet, bool canonicalPath);

}  // namespace kestova::canonical
