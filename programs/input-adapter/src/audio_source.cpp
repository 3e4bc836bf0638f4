/*
 * Builds the audio source a run asked for and returns it behind one interface, so the caller
 * starts, stops and reads each kind alike. The loopback capture needs a wrapper to fit that
 * interface; the pipe source is returned as it is.
 */
#include "kestova/input_adapter/audio_source.hpp"

#include <utility>

#include "kestova/common/hresult.hpp"
#include "kestova/input_adapter/audio_loopback_capture.hpp"
#include "kestova/input_adapter/renderer_pcm_pipe_source.hpp"

namespace poc {

namespace {

// The process-loopback capture lives by shared ownership (its activation holds a reference);
// the run owns it through this.
class ProcessLoopbackSource final : public AudioSource {
 public:
  explicit ProcessLoopbackSource(std::shared_ptr<AudioLoopbackCapture> capture)
      : capture_(std::move(capture)) {}
  // Dropping capture_ alone might not end the capture, since a pending activation can still hold a
  // reference.
  ~ProcessLoopbackSource() override {
    try {
      capture_->stop();
    } catch (...) {
      // A destructor cannot report; the run calls stop() itself.
    }
  }
  void start() override { capture_->start(); }
  void stop() override { capture_->stop(); }
  std::string errorText() const override { return capture_->errorText(); }
  AudioSinkSnapshot snapshot() const override { return capture_->snapshot(); }

 private:
  std::shared_ptr<AudioLoopbackCapture> capture_;
};

}  // namespace

// The loopback sink keeps a bare pointer to the recorder, so the recorder must outlive the
// returned source.
std::unique_ptr<AudioSource> createAudioSource(AudioSourceKind kind,
                                               const AudioConfiguration& configuration,
                                               MeasurementRecorder& recorder,
                                               std::int64_t qpcFrequency) {
  if (kind == AudioSourceKind::rendererPipe) {
    return std::make_unique<RendererPcmPipeSource>(configuration, &recorder, qpcFrequency);
  }
  std::shared_ptr<AudioLoopbackCapture> capture;
  // The pointer is set only on success; a zero loadSampleProcessId, for example, gives
  // kEInvalidArg and leaves it null.
  throwIfFailed(AudioLoopbackCapture::create(configuration, &recorder, qpcFrequency, &capture),
                "AudioLoopbackCapture::RuntimeClassInitialize");
  return std::make_unique<ProcessLoopbackSource>(std::move(capture));
}

}  // namespace poc
