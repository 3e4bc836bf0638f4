#pragma once
// Playing PCM through the sound server (PulseAudio): one stream of interleaved signed 16-bit
// little-endian samples to the server's default sink.
//
// Rules every user can rely on:
// - The server is the one libpulse finds (PULSE_SERVER when set, else the user's). It is never
//   started on demand: with no server running, `open` fails at once with the server's reason,
//   so a program decides for itself what to do without sound; a server that does not answer
//   fails it after `connectTimeoutMs`.
// - The stream is a sink input of this process: the server records this process's id
//   (application.process.id) with it, so a capture that follows a process's sink inputs finds it.
// - `write` blocks until the server has taken every sample (a sink consumes in real time, so
//   writing paces the caller), holding at most about `bufferMs` of sound ahead of the sink. A
//   signal does not end it early.
// - A server that goes away (stopped, killed, the connection lost) ends the stream: `write` and
//   `drain` return false from then on, with the reason in `error()`; nothing throws.
// - An `AudioPlayback` is move-only and owned by one thread. Its destructor closes the stream and
//   the connection without draining (what is still buffered may be cut off); call `drain` first
//   to hear the end.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kestova::platform {

struct AudioPlaybackOptions {
  std::string applicationName = "kestova";  // application.name of the client
  std::string streamName = "playback";      // media.name of the stream
  std::uint32_t sampleRate = 48000;
  std::uint32_t channels = 2;
  std::uint32_t bufferMs = 100;  // sound held ahead of the sink
  // The longest `open` waits for the server to answer and the stream to be set up.
  std::uint32_t connectTimeoutMs = 5000;
};

class AudioPlayback {
 public:
  AudioPlayback();
  ~AudioPlayback();
  AudioPlayback(AudioPlayback&& other) noexcept;
  AudioPlayback& operator=(AudioPlayback&& other) noexcept;
  AudioPlayback(const AudioPlayback&) = delete;
  AudioPlayback& operator=(const AudioPlayback&) = delete;

  // Connects to the server and opens the stream. None on failure, with the reason in `error`
  // (no server, connection refused, a format the server refuses, a rate or channel count of 0).
  static std::optional<AudioPlayback> open(const AudioPlaybackOptions& options, std::string* error);

  bool valid() const { return impl_ != nullptr; }
  // Plays the samples (a whole number of frames: samples.size() a multiple of the channel
  // count, else false); returns once the server has taken them all.
  bool write(std::span<const std::int16_t> samples);
  // Waits until everything written has been played.
  bool drain();
  // Why the stream ended, empty while it works.
  std::string error() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestova::platform
