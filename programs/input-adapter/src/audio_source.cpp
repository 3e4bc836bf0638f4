#include "kestova/input_adapter/audio_source.hpp"

#include "kestova/input_adapter/renderer_pcm_pipe_source.hpp"

namespace poc {

std::unique_ptr<AudioSource> createAudioSource(AudioSourceKind kind,
                                               const AudioConfiguration& configuration,
                                               MeasurementRecorder& recorder,
                                               std::int64_t qpcFrequency) {
  if (kind == AudioSourceKind::rendererPipe) {
    return std::make_unique<RendererPcmPipeSource>(configuration, &recorder, qpcFrequency);
  }
  // Process loopback capture is not built yet: such a measurement run carries
  // video only.
  return nullptr;
}

}  // namespace poc
