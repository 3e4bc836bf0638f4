#pragma once
// The process-loopback audio source: what one process and its descendants play, captured from
// the sound server as 48 kHz stereo S16 packets of 10 ms and handed block by block to its audio
// block sink (source name "process_loopback") with the capture time of each block.
//
// Rules every user can rely on:
// - Reference counted. The object is always held by std::shared_ptr (made by `create`). An
//   activation in progress holds a reference of its own, so a completion that arrives late (after
//   `start` gave up waiting) never meets a destroyed object; `start` cancels such an activation
//   when it gives up, which drops that reference.
// - `create` refuses a target process id of 0, a missing recorder or a counter frequency of 0 or
//   below with E_INVALIDARG (0x80070057) before any call to the sound server.
// - `start` opens the WAV file, activates the capture (connecting to the server on the capture
//   module's thread, waiting up to 15 s for the completion), starts it and starts the capture
//   thread. A failed `start` rolls all of that back (the WAV finalised, the flag cleared), so a
//   second `start` fails for its own reason, never with "audio capture already running".
// - The capture thread waits on two events, stop first: stop wins over data that is ready. A
//   failure there (the server lost mid-run) ends the thread and is kept as the sink's error text;
//   `stop` still finalises the WAV file.
// - `stop` and the destructor join the capture thread whenever it is joinable (also after it
//   ended by a failure). `stop` without `start` touches nothing and opens no server connection.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kestova/common/hresult.hpp"
#include "kestova/input_adapter/audio_block_sink.hpp"
#include "kestova/input_adapter/audio_source.hpp"
#include "kestova/platform/audio_capture.hpp"
#include "kestova/platform/named_event.hpp"

namespace poc {

class MeasurementRecorder;

// E_INVALIDARG, E_PENDING and E_UNEXPECTED as the activation reports them.
inline constexpr HResult kEInvalidArg = static_cast<HResult>(0x80070057u);
inline constexpr HResult kEPending = static_cast<HResult>(0x8000000Au);
inline constexpr HResult kEUnexpected = static_cast<HResult>(0x8000FFFFu);

// How long `start` waits for the activation to complete.
inline constexpr std::int64_t kLoopbackActivationTimeoutMs = 15000;

class AudioLoopbackCapture final : public AudioSource,
                                   public std::enable_shared_from_this<AudioLoopbackCapture> {
 public:
  // Checks the inputs, copies the configuration, builds the sink and creates the three events.
  // S_OK with `out` set, E_INVALIDARG as above, or the failure of an event or of the sink.
  static HResult create(const AudioConfiguration& configuration, MeasurementRecorder* recorder,
                        std::int64_t qpcFrequency, std::shared_ptr<AudioLoopbackCapture>* out);
  ~AudioLoopbackCapture() override;
  AudioLoopbackCapture(const AudioLoopbackCapture&) = delete;
  AudioLoopbackCapture& operator=(const AudioLoopbackCapture&) = delete;

  // Throws std::runtime_error "audio capture already running", HResultError
  // "ActivateAudioInterfaceAsync(process loopback)", "process-loopback activation" (31 when the
  // server cannot be reached), "WaitForSingleObject(audio activation)",
  // std::runtime_error "process-loopback activation timed out", HResultError
  // "IAudioClient::SetEventHandle", "IAudioClient::GetService", "IAudioClient::Start", or the
  // sink's WAV error.
  void start() override;
  // Throws std::system_error (resource deadlock) on the capture thread itself.
  void stop() override;
  std::string errorText() const override;
  AudioSinkSnapshot snapshot() const override { return sink_.snapshot(); }

  // The completion of an activation: stores its result (E_UNEXPECTED unless it succeeded and the
  // capture format was accepted) and signals the activation-completed event. Always S_OK.
  HResult activateCompleted(std::uint32_t error);

  // The target process id (from the configuration's load-sample process id).
  std::uint32_t targetProcessId() const { return targetPid_; }

 private:
  AudioLoopbackCapture(const AudioConfiguration& configuration, MeasurementRecorder* recorder,
                       std::int64_t qpcFrequency);
  void activate();
  void captureThread();
  void drain();
  void releaseClient();

  std::uint32_t targetPid_ = 0;
  AudioBlockSink sink_;
  std::optional<kestova::platform::LocalEvent> activationCompleted_;  // manual reset
  std::optional<kestova::platform::LocalEvent> audioReady_;           // automatic reset
  std::optional<kestova::platform::LocalEvent> stopEvent_;            // manual reset
  std::atomic<HResult> activationResult_{kEPending};
  std::atomic<bool> running_{false};
  // Owned by the thread that calls start and stop; the capture thread reads it while it runs.
  // Declared after the events: it is destroyed first, while they still exist.
  std::unique_ptr<kestova::platform::ProcessLoopbackCapture> client_;
  bool clientStarted_ = false;
  std::thread thread_;
  kestova::platform::LoopbackPacket packet_;  // the capture thread's buffer
};

}  // namespace poc
