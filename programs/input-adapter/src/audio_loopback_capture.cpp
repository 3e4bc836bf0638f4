#include "kestova/input_adapter/audio_loopback_capture.hpp"

#include <stdexcept>

namespace poc {

HResult AudioLoopbackCapture::create(const AudioConfiguration& configuration,
                                     MeasurementRecorder* recorder, std::int64_t qpcFrequency,
                                     std::shared_ptr<AudioLoopbackCapture>* out) {
  if (configuration.loadSampleProcessId == 0 || recorder == nullptr || qpcFrequency <= 0) {
    return kEInvalidArg;
  }
  out->reset(new AudioLoopbackCapture(configuration, recorder, qpcFrequency));
  return kSOk;
}

AudioLoopbackCapture::AudioLoopbackCapture(const AudioConfiguration& configuration,
                                           MeasurementRecorder* recorder,
                                           std::int64_t qpcFrequency)
    : targetPid_(configuration.loadSampleProcessId),
      sink_(configuration, recorder, qpcFrequency, kProcessLoopbackSourceName) {}

AudioLoopbackCapture::~AudioLoopbackCapture() = default;
void AudioLoopbackCapture::start() { throw std::runtime_error("not built yet"); }
void AudioLoopbackCapture::stop() {}
std::string AudioLoopbackCapture::errorText() const { return sink_.snapshot().error; }
HResult AudioLoopbackCapture::activateCompleted(std::uint32_t) { return kSOk; }

}  // namespace poc
