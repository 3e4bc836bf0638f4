// Playback through PulseAudio on a threaded main loop: the loop's thread runs libpulse's callbacks,
// the owner's thread waits on the loop's condition under its lock.

#include "kestova/platform/audio_playback.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestova::platform {

// Plays interleaved 16-bit samples: `open` connects to the server and sets up the stream, `write`
// hands over samples and blocks while the server has no room, and `drain` waits for the end of
// what was written. The libpulse callbacks carry no data to the owner; they only wake it, and each
// waiting loop then reads the state again for itself. After `open`, the first failure found is
// kept in `failure`, which ends the use of the stream and is the text `error` returns.
struct AudioPlayback::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  std::uint32_t channels = 2;
  std::string failure;

  // The loop stops first, which ends its thread, so no callback can run during the unlocked calls
  // below. The context goes before the loop because it uses the loop's API. The loop's lock must
  // not be held here, or stopping would wait forever. The null checks serve an `open` that gave up
  // halfway.
  ~Impl() {
    if (loop != nullptr) {
      pa_threaded_mainloop_stop(loop);
    }
    if (stream != nullptr) {
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    if (context != nullptr) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop != nullptr) {
      pa_threaded_mainloop_free(loop);
    }
  }

  std::string contextError() const {
    const int code = context != nullptr ? pa_context_errno(context) : PA_ERR_UNKNOWN;
    return pa_strerror(code);
  }

  // With the loop locked: false once the stream or the connection has failed.
  bool usableLocked() {
    // A failure is final: the first reason stays and is not overwritten by later ones.
    if (!failure.empty()) {
      return false;
    }
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) ||
        !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
      failure = contextError();
      if (failure.empty()) {
        failure = "sound server connection lost";
      }
      return false;
    }
    return true;
  }
};

namespace {

// Callbacks run with the loop's lock held, so a signal cannot fall between a waiter's check of the
// state and its wait. The 0 means that the loop's thread does not pause for the waiter to react.
void signalLoop(void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

void contextStateChanged(pa_context*, void* loop) { signalLoop(loop); }
void streamStateChanged(pa_stream*, void* loop) { signalLoop(loop); }
void streamWritable(pa_stream*, size_t, void* loop) { signalLoop(loop); }
void operationDone(pa_stream*, int, void* loop) { signalLoop(loop); }

// The deadline of the connection and the stream's set-up: a server address that never answers
// (a TCP host that drops every packet) must not hold `open` for the system's connect timeout.
struct SetUpDeadline {
  pa_threaded_mainloop* loop = nullptr;
  pa_time_event* event = nullptr;
  // Set on the loop's thread and read by `open`, both under the loop's lock.
  bool expired = false;
};

void deadlinePassed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
  auto* deadline = static_cast<SetUpDeadline*>(data);
  deadline->expired = true;
  signalLoop(deadline->loop);
}

// Holds the loop's lock for a scope.
class LoopLock {
 public:
  // Not for use on the loop's own thread, where libpulse forbids taking this lock.
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace

// Defaulted below the definition of Impl, since destroying one through a std::unique_ptr needs the
// complete type.
AudioPlayback::AudioPlayback() = default;
AudioPlayback::~AudioPlayback() = default;
AudioPlayback::AudioPlayback(AudioPlayback&& other) noexcept = default;
AudioPlayback& AudioPlayback::operator=(AudioPlayback&& other) noexcept = default;

std::optional<AudioPlayback> AudioPlayback::open(const AudioPlaybackOptions& options,
                                                 std::string* error) {
  std::string ignored;
  std::string& reason = error != nullptr ? *error : ignored;
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = options.sampleRate;
  // Limited before narrowing: 258 channels would otherwise wrap to 2. The check below still
  // refuses them, as it looks at the option itself.
  spec.channels = static_cast<std::uint8_t>(std::min<std::uint32_t>(options.channels, 255));
  if (options.channels == 0 || options.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
    reason = "invalid sample format";
    return std::nullopt;
  }

  auto impl = std::make_unique<Impl>();
  impl->channels = options.channels;
  impl->loop = pa_threaded_mainloop_new();
  if (impl->loop == nullptr) {
    reason = "cannot create the sound main loop";
    return std::nullopt;
  }
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, options.applicationName.c_str());
  impl->context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(impl->loop),
                                               options.applicationName.c_str(), properties);
  pa_proplist_free(properties);
  if (impl->context == nullptr) {
    reason = "cannot create the sound server context";
    return std::nullopt;
  }
  // Set before connecting, so that no change of state goes unnoticed. Until the loop starts no
  // other thread exists, so these calls need no lock.
  pa_context_set_state_callback(impl->context, contextStateChanged, impl->loop);
  // Never start a server on demand: a missing server is the caller's case to handle.
  if (pa_context_connect(impl->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    reason = impl->contextError();
    return std::nullopt;
  }
  if (pa_threaded_mainloop_start(impl->loop) < 0) {
    reason = "cannot start the sound main loop";
    return std::nullopt;
  }

  // Declared after `impl`, so an early return unlocks before ~Impl stops the loop.
  LoopLock lock(impl->loop);
  SetUpDeadline deadline{impl->loop, nullptr, false};
  // One deadline covers both waits below: with 5000 ms, a connection that took 3 s leaves 2 s for
  // the stream.
  deadline.event = pa_context_rttime_new(
      impl->context,
      pa_rtclock_now() + static_cast<pa_usec_t>(options.connectTimeoutMs) * PA_USEC_PER_MSEC,
      deadlinePassed, &deadline);
  // Freed under the lock on every way out, before `deadline` goes away.
  struct DeadlineRelease {
    pa_threaded_mainloop* loop;
    SetUpDeadline* deadline;
    ~DeadlineRelease() {
      if (deadline->event != nullptr) {
        pa_threaded_mainloop_get_api(loop)->time_free(deadline->event);
      }
    }
  } release{impl->loop, &deadline};
  const std::string timedOut =
      "sound server did not answer within " + std::to_string(options.connectTimeoutMs) + " ms";
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(impl->context);
    if (state == PA_CONTEXT_READY) {
      break;
    }
    if (!PA_CONTEXT_IS_GOOD(state)) {
      reason = impl->contextError();
      return std::nullopt;
    }
    // Looked at after the state, so a server that became ready just as the time ran out is still
    // accepted.
    if (deadline.expired) {
      reason = timedOut;
      return std::nullopt;
    }
    // Waiting releases the lock, which lets the callbacks run, and takes it again before
    // returning.
    pa_threaded_mainloop_wait(impl->loop);
  }

  impl->stream = pa_stream_new(impl->context, options.streamName.c_str(), &spec, nullptr);
  if (impl->stream == nullptr) {
    reason = impl->contextError();
    return std::nullopt;
  }
  pa_stream_set_state_callback(impl->stream, streamStateChanged, impl->loop);
  pa_stream_set_write_callback(impl->stream, streamWritable, impl->loop);
  pa_buffer_attr attributes;
  std::memset(&attributes, 0xff, sizeof attributes);  // -1: the server's choice
  // For example, 100 ms at 48000 Hz in stereo is 4800 frames, or 19200 bytes. Dividing before
  // multiplying by the frame size keeps the result at whole frames.
  const std::uint64_t bufferBytes = static_cast<std::uint64_t>(options.bufferMs) *
                                    options.sampleRate / 1000 * options.channels * 2;
  // At least one frame, even for a `bufferMs` of 0, and at most 16 MiB, so the value fits the
  // 32-bit field.
  attributes.tlength = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(bufferBytes, options.channels * 2u, 1u << 24));
  if (pa_stream_connect_playback(impl->stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY,
                                 nullptr, nullptr) < 0) {
    reason = impl->contextError();
    return std::nullopt;
  }
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(impl->stream);
    if (state == PA_STREAM_READY) {
      break;
    }
    if (!PA_STREAM_IS_GOOD(state) || !PA_CONTEXT_IS_GOOD(pa_context_get_state(impl->context))) {
      reason = impl->contextError();
      return std::nullopt;
    }
    if (deadline.expired) {
      reason = timedOut;
      return std::nullopt;
    }
    pa_threaded_mainloop_wait(impl->loop);
  }
  reason.clear();
  // The callbacks hold the loop's pointer, not the address of this object, so moving it does not
  // disturb them.
  AudioPlayback playback;
  playback.impl_ = std::move(impl);
  return playback;
}

bool AudioPlayback::write(std::span<const std::int16_t> samples) {
  // Only whole frames are taken: 3 samples in stereo are refused, without marking the stream as
  // failed.
  if (!impl_ || samples.size() % impl_->channels != 0) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
  std::size_t remaining = samples.size_bytes();
  const std::size_t frameBytes = impl_->channels * sizeof(std::int16_t);
  LoopLock lock(impl_->loop);
  while (remaining > 0) {
    if (!impl_->usableLocked()) {
      return false;
    }
    std::size_t room = pa_stream_writable_size(impl_->stream);
    if (room == static_cast<std::size_t>(-1)) {
      // Prefers the reason found by the state check; the context's last error is used only if the
      // states still look good.
      impl_->usableLocked();
      if (impl_->failure.empty()) {
        impl_->failure = impl_->contextError();
      }
      return false;
    }
    // Rounded down to whole frames: 10 bytes of room in stereo count as 8. As `remaining` is also
    // whole frames, no chunk splits one.
    room -= room % frameBytes;
    if (room == 0) {
      pa_threaded_mainloop_wait(impl_->loop);
      continue;
    }
    const std::size_t chunk = std::min(room, remaining);
    // Without a free callback libpulse copies the data, so the caller may reuse its buffer once
    // `write` returns. On a failure, earlier chunks have already been handed over.
    if (pa_stream_write(impl_->stream, bytes, chunk, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      impl_->failure = impl_->contextError();
      return false;
    }
    bytes += chunk;
    remaining -= chunk;
  }
  return true;
}

bool AudioPlayback::drain() {
  if (!impl_) {
    return false;
  }
  LoopLock lock(impl_->loop);
  if (!impl_->usableLocked()) {
    return false;
  }
  pa_operation* operation = pa_stream_drain(impl_->stream, operationDone, impl_->loop);
  if (operation == nullptr) {
    impl_->failure = impl_->contextError();
    return false;
  }
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    // A lost connection must end the wait too. Cancelling keeps `operationDone` from being called
    // for an operation given up here.
    if (!impl_->usableLocked()) {
      pa_operation_cancel(operation);
      pa_operation_unref(operation);
      return false;
    }
    pa_threaded_mainloop_wait(impl_->loop);
  }
  pa_operation_unref(operation);
  // An operation also leaves the running state when it is cancelled by the loss of its stream, so
  // the end of the loop alone does not prove success.
  return impl_->usableLocked();
}

std::string AudioPlayback::error() const {
  if (!impl_) {
    return "no stream";
  }
  LoopLock lock(impl_->loop);
  // Returns a copy made under the lock; it is empty as long as no failure was recorded.
  return impl_->failure;
}

}  // namespace kestova::platform
