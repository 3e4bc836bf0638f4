#pragma once
// The audio side of a run, as the process flow sees it: a configuration handed to the source,
// and the source's start, stop and error text. The sources themselves (the renderer PCM pipe,
// process loopback) plug in behind `createAudioSource`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kestova/input_adapter/options.hpp"
#include "kestova/input_adapter/output_files.hpp"

namespace poc {

class MeasurementRecorder;
struct AudioSinkSnapshot;

// Publishes one block of interleaved stereo S16 samples with its time (100 ns units); false when
// the publisher cannot take any more.
using AudioPublishCallback = std::function<bool(std::span<const std::int16_t> samples,
                                                std::uint32_t frames, std::int64_t timeQpc100ns)>;
// A renderer client connection ended; the number is the connection's count (ignored).
using ClientDisconnectedCallback = std::function<void(std::uint64_t connection)>;

struct AudioConfiguration {
  std::uint32_t loadSampleProcessId = 0;
  std::u16string pipeName;
  std::filesystem::path wavPath;
  bool writeWav = true;
  double riseThresholdDbfs = -18.0;  // the marker rise detector
  double rearmThresholdDbfs = -30.0;
  double minRiseIntervalMs = 500.0;
  double timelineOffsetMs = 0.0;
  std::vector<double> analysisTones;  // expected, external, isolation probe; 0 = none
  AudioPublishCallback publish;       // only in Input Adapter mode
  ClientDisconnectedCallback onClientDisconnected;  // only in Input Adapter mode
  // Only in Input Adapter mode: a WAV file that cannot be created or written is reported here
  // and given up, and the audio goes on without it (see AudioBlockSink).
  OutputFileFailureReport onOutputFileFailed;
};

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // The first failure of the source, empty when none. A WAV given up beside a live program is
  // not one: it was reported when it happened, and shows in the snapshot's error.
  virtual std::string errorText() const = 0;
  // The statistics of the sink the source feeds, with its error text (for the results).
  virtual AudioSinkSnapshot snapshot() const = 0;
};

// The source for `kind`, or none where the source is not available in this build (the run then
// has no audio).
std::unique_ptr<AudioSource> createAudioSource(AudioSourceKind kind,
                                               const AudioConfiguration& configuration,
                                               MeasurementRecorder& recorder,
                                               std::int64_t qpcFrequency);

}  // namespace poc
