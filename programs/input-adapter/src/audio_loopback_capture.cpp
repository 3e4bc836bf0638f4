#include "kestova/input_adapter/audio_loopback_capture.hpp"

#include <stdexcept>
#include <utility>

#include "kestova/platform/errors.hpp"
#include "kestova/platform/stop_signal.hpp"
#include "exception_text.hpp"
#include "thread_join.hpp"

namespace poc {

namespace platform = kestova::platform;

namespace {

// The capture thread's idle wait: long enough to cost nothing, short enough that a lost wake-up
// could never hold the thread for long.
constexpr std::int64_t kAudioWaitMs = 2000;

// Throws HResultError for a non-zero Win32-equivalent code of the capture module.
void throwIfCode(std::uint32_t code, std::string_view operation) {
  if (code != 0) {
    throwLastError(false, operation, code);
  }
}

}  // namespace

HResult AudioLoopbackCapture::create(const AudioConfiguration& configuration,
                                     MeasurementRecorder* recorder, std::int64_t qpcFrequency,
                                     std::shared_ptr<AudioLoopbackCapture>* out) {
  // Refused before anything touches the sound server.
  if (out == nullptr || configuration.loadSampleProcessId == 0 || recorder == nullptr ||
      qpcFrequency <= 0) {
    return kEInvalidArg;
  }
  std::shared_ptr<AudioLoopbackCapture> object(
      new AudioLoopbackCapture(configuration, recorder, qpcFrequency));
  const auto makeEvent = [](platform::EventReset reset,
                            std::optional<platform::LocalEvent>& event) -> HResult {
    std::uint32_t error = 0;
    event = platform::LocalEvent::create(reset, false, &error);
    return event ? kSOk : hresultFromWin32(error == 0 ? platform::kErrorGenFailure : error);
  };
  for (auto [reset, event] :
       {std::pair{platform::EventReset::manual, &object->activationCompleted_},
        std::pair{platform::EventReset::automatic, &object->audioReady_},
        std::pair{platform::EventReset::manual, &object->stopEvent_}}) {
    if (const HResult hr = makeEvent(reset, *event); hr < 0) {
      return hr;
    }
  }
  *out = std::move(object);
  return kSOk;
}

AudioLoopbackCapture::AudioLoopbackCapture(const AudioConfiguration& configuration,
                                           MeasurementRecorder* recorder, std::int64_t qpcFrequency)
    : targetPid_(configuration.loadSampleProcessId),
      sink_(configuration, recorder, qpcFrequency, kProcessLoopbackSourceName) {}

AudioLoopbackCapture::~AudioLoopbackCapture() {
  try {
    stop();
  } catch (...) {
    // A destructor cannot report; an owner that cares calls stop() itself.
  }
  releaseClient();
}

void AudioLoopbackCapture::start() {
  if (running_.exchange(true)) {
    throw std::runtime_error("audio capture already running");
  }
  try {
    // A thread that ended by a failure is still joinable; a new one cannot take its place.
    joinWorker(thread_);
    stopEvent_->reset();
    audioReady_->reset();
    sink_.openWav();
    activate();
    throwIfCode(client_->setReadyEvent(&*audioReady_), "IAudioClient::SetEventHandle");
    // The capture client is the activated object itself; asking for it checks that the
    // connection still stands.
    std::uint32_t frames = 0;
    throwIfCode(client_->nextPacketFrames(&frames), "IAudioClient::GetService");
    throwIfCode(client_->start(), "IAudioClient::Start");
    clientStarted_ = true;
    thread_ = std::thread([this] { captureThread(); });
  } catch (...) {
    // Leave nothing half started: a retry must fail (or succeed) for its own reason.
    running_.store(false);
    stopEvent_->set();
    joinWorker(thread_);
    releaseClient();
    sink_.finaliseWav();
    throw;
  }
}

void AudioLoopbackCapture::stop() {
  if (running_.exchange(false) && stopEvent_) {
    stopEvent_->set();
  }
  // Also after the thread ended by itself: it must be joined before another start.
  joinWorker(thread_);
  releaseClient();
  sink_.finaliseWav();
}

std::string AudioLoopbackCapture::errorText() const { return sink_.sourceError(); }

HResult AudioLoopbackCapture::activateCompleted(std::uint32_t error) {
  // The module reports success only once the capture is set up in the requested format.
  activationResult_.store(error == 0 ? kSOk : hresultFromWin32(error));
  activationCompleted_->set();
  return kSOk;
}

void AudioLoopbackCapture::activate() {
  activationResult_.store(kEPending);
  activationCompleted_->reset();
  // The pending activation holds a reference of its own: a completion that comes after this
  // object's owner let go still meets a live object.
  std::shared_ptr<AudioLoopbackCapture> self = shared_from_this();
  std::uint32_t error = 0;
  client_ = platform::ProcessLoopbackCapture::activate(
      static_cast<pid_t>(targetPid_), [self](std::uint32_t code) { self->activateCompleted(code); },
      &error);
  self.reset();
  if (!client_) {
    throwLastError(false, "ActivateAudioInterfaceAsync(process loopback)", error);
  }
  const platform::EventWaitResult waited = activationCompleted_->wait(kLoopbackActivationTimeoutMs);
  if (waited.timedOut()) {
    // The caller's rollback cancels the activation, which drops its reference.
    throw std::runtime_error("process-loopback activation timed out");
  }
  if (!waited.signalled()) {
    throwLastError(false, "WaitForSingleObject(audio activation)", waited.error);
  }
  throwIfFailed(activationResult_.load(), "process-loopback activation");
}

void AudioLoopbackCapture::releaseClient() {
  if (!client_) {
    return;
  }
  if (clientStarted_) {
    client_->stop();
    clientStarted_ = false;
  }
  client_->setReadyEvent(nullptr);
  // Ends the module's thread and its server connection; an activation still pending is
  // cancelled, and the reference it held is dropped.
  client_.reset();
}

void AudioLoopbackCapture::captureThread() {
  // Stop signals belong to the main thread. (There is no multimedia class scheduler to register
  // with on this platform.)
  platform::blockStopSignalsInThisThread();
  try {
    while (running_.load()) {
      // Stop first: it wins over audio that is ready at the same moment.
      const platform::EventWaitResult waited =
          platform::waitAny({*stopEvent_, *audioReady_}, kAudioWaitMs);
      if (waited.signalled()) {
        if (waited.index == 0) {
          break;
        }
        drain();
      } else if (!waited.timedOut()) {
        throwLastError(false, "WaitForMultipleObjects(audio)", waited.error);
      }
    }
    drain();
  } catch (...) {
    // A failure while stopping is the stop's own doing, not an error of the run.
    if (running_.load()) {
      sink_.setError(exceptionText(std::current_exception(), "process loopback capture failed"));
    }
    running_.store(false);
  }
}

void AudioLoopbackCapture::drain() {
  for (;;) {
    std::uint32_t frames = 0;
    throwIfCode(client_->nextPacketFrames(&frames), "GetNextPacketSize");
    if (frames == 0) {
      return;
    }
    throwIfCode(client_->readPacket(packet_), "IAudioCaptureClient::GetBuffer");
    if (packet_.frames == 0) {
      return;
    }
    sink_.countPacket(0);
    sink_.consumeBlock(packet_.samples, packet_.frames, packet_.flags, packet_.position100ns);
    // The packet is this thread's own copy: there is no buffer to give back to the server.
  }
}

}  // namespace poc
