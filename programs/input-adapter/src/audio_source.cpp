#include "kestova/input_adapter/audio_source.hpp"

namespace poc {

std::unique_ptr<AudioSource> createAudioSource(AudioSourceKind, const AudioConfiguration&,
                                               MeasurementRecorder&, std::int64_t) {
  // Neither the renderer PCM pipe nor process loopback is built yet: the run carries video only.
  return nullptr;
}

}  // namespace poc
