#pragma once
// Audio capture of one process tree: what a process and its descendants play through the sound
// server (PulseAudio), mixed into one 48 kHz stereo S16 stream of 10 ms packets.
//
// Rules every user can rely on:
// - What is recorded. Every sink input whose `application.process.id` is the target or one of
//   its descendants (the parent chain is read from /proc when the sink input is first seen) is
//   recorded through a monitor stream of that one sink input. The target's sink inputs are never
//   moved or touched, so it keeps playing where it plays. Sink inputs that appear later join,
//   ended ones leave; a process that is reparented after its sink input was matched stays in.
// - Threads. The module runs one thread of its own, which alone talks to the sound server.
//   Activation (connecting, reading the sink inputs, subscribing to their changes) happens on
//   that thread and ends by calling the completion handler there, once, with 0 or a failure code
//   (never with the handler's owner's locks held). Every other member may be called from any
//   one owner thread.
// - Lifetime. Destroying the capture ends its thread and its server connection; a completion
//   that has not run by then never runs (the handler is destroyed without a call). Destroying it
//   from inside the completion handler (the handler held the last reference of its owner) is
//   safe: the thread then winds itself down after the handler returns.
// - Timeline. Packets are 480 frames (10 ms). Packet k covers the capture times
//   [t0 + k x 10 ms, t0 + (k + 1) x 10 ms) on the `clock` timeline (nowQpc100ns), t0 being the
//   time of `start`; its position is that first frame's time, in 100 ns units. The samples of a
//   sink input reach its monitor stream as the server mixes them, so a stream is placed by the
//   arrival of its samples (less their duration and the transport delay the server reports) and
//   its samples then follow each other without a gap, whatever the jitter of their delivery; a
//   delivery more than 100 ms late is a pause of that stream (silence), one more than 30 ms
//   early moves the stream earlier. A packet is delivered once its last frame is older than
//   kLoopbackMixDelayMs, so that the samples of every stream have arrived. A packet one of whose
//   streams was placed without the server's timing report carries flag 4 (timestamp error): its
//   position is then the module's best guess.
// - Flags. 2 (silent): no stream contributed a frame (no sink input in the tree, or none
//   delivering); the samples are zeros. 1 (discontinuity): data was dropped before this packet
//   (a stream's samples came too late for their packets, or the reader fell more than
//   kLoopbackQueuePackets behind and the oldest packets were dropped).
// - Packets are delivered at the period whether or not anything plays, from `start` until
//   `stop`. The ready event is set whenever packets are queued.
// - Failures carry Win32-equivalent codes from `errors`: 31 (general failure) when the server
//   cannot be reached or refuses the connection, 109 (broken pipe) once the connection is lost
//   mid-run, 8 when memory runs out, 87 for a call in the wrong state. A lost connection keeps its
//   code: every later read reports it, and the ready event is set so that a waiting reader wakes.
// - Never spawns a sound server; the server is the one libpulse finds (PULSE_SERVER first).

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kestova::platform {

class LocalEvent;

inline constexpr std::uint32_t kLoopbackSampleRate = 48000;
inline constexpr std::uint32_t kLoopbackChannels = 2;
inline constexpr std::uint32_t kLoopbackPacketFrames = 480;
inline constexpr std::int64_t kLoopbackMixDelayMs = 100;
inline constexpr std::size_t kLoopbackQueuePackets = 200;  // 2 s

inline constexpr std::uint32_t kLoopbackFlagDiscontinuity = 1;
inline constexpr std::uint32_t kLoopbackFlagSilent = 2;
inline constexpr std::uint32_t kLoopbackFlagTimestampError = 4;

struct LoopbackPacket {
  std::vector<std::int16_t> samples;  // frames x 2, interleaved left, right
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::int64_t position100ns = 0;  // capture time of the first frame
};

// Called once on the module's thread: 0 when the capture is set up, else the failure code.
using LoopbackActivationHandler = std::function<void(std::uint32_t error)>;

class ProcessLoopbackCapture {
 public:
  // Begins activating the capture of `targetPid`'s tree and returns at once. None (with `error`
  // set) when the thread cannot be started; a target of 0 gives 87 before anything else is done.
  static std::unique_ptr<ProcessLoopbackCapture> activate(pid_t targetPid,
                                                          LoopbackActivationHandler completed,
                                                          std::uint32_t* error);
  ~ProcessLoopbackCapture();
  ProcessLoopbackCapture(const ProcessLoopbackCapture&) = delete;
  ProcessLoopbackCapture& operator=(const ProcessLoopbackCapture&) = delete;

  // The event set whenever packets are queued (or the connection is lost); it must outlive the
  // capture or a later setReadyEvent(nullptr). 0, or 87 before the activation succeeded.
  std::uint32_t setReadyEvent(LocalEvent* event);
  // Starts the timeline and the delivery of packets. 0, 87 before a successful activation or
  // while started, or the code of a lost connection.
  std::uint32_t start();
  // Ends the delivery; queued packets are dropped. Harmless when not started.
  void stop();

  // Frames of the next queued packet (0 when none), or the code that ended the capture.
  std::uint32_t nextPacketFrames(std::uint32_t* frames);
  // Moves the next queued packet into `packet` (frames 0 when none); 0 or the code that ended
  // the capture. Queued packets are still delivered after a loss, before its code.
  std::uint32_t readPacket(LoopbackPacket& packet);

  // Sink inputs recorded now (for tests and diagnostics).
  std::size_t recordedStreams() const;

  struct State;

 private:
  explicit ProcessLoopbackCapture(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Whether `pid` is `ancestor` or one of its descendants, by the parent chain in /proc. A process
// that cannot be read ends the chain (false).
bool processIsInTree(pid_t pid, pid_t ancestor);

}  // namespace kestova::platform
