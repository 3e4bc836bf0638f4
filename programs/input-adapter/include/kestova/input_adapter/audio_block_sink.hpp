#pragma once
// Where every audio source of a run ends: one sink per source, fed block by block.
//
// A block is interleaved 48 kHz stereo S16. For each block the sink writes the samples to the
// run's WAV file, measures levels, watches for the marker rise ("audio_rise": the tone onset that
// is paired with the picture's white flash), tracks the analysis tones, records the block in the
// measurement recorder, moves it onto the canonical timeline (the configured offset) and hands it
// to the publish callback. It also keeps the counters that the run's summaries report.
//
// Rules every user can rely on:
// - Threads. `openWav`, `consumeBlock`, `finaliseWav` and `wavOpen` belong to the source's
//   thread (or to the owner while that thread is not running): the WAV stream, the detectors and
//   the marker state are touched only there. `countPacket`, `countConnection`,
//   `countStalledConnection`, `setError` and `snapshot` may be called from any thread; the
//   counters, the error text and the published tone levels change only under the sink's lock, so a
//   snapshot never waits for the per-sample work.
// - Failures. Every failure of `consumeBlock` throws; the source ends its thread and stores the
//   text with `setError`. The WAV file keeps every block written before the failure and is still
//   finalised with that length, so a run that ran out of disk leaves a readable file.
// - Recording beside a live program. With `onOutputFileFailed` configured (Input Adapter mode)
//   the WAV is a diagnostic that must never cost the program its sound: a WAV that cannot be
//   created, reserved or written is given up at once instead (finalised with the whole blocks it
//   holds, and written no more), reported there once with its path and the system's cause, and
//   kept as the snapshot's error text, while every block goes on being measured, recorded and
//   published. That text is not the source's failure (`sourceError` stays empty), so the source
//   does not report it a second time.
// - Time. Block times are counter values in 100 ns units (`readQpc100ns`). A block without a
//   usable time (0, or flagged with a timestamp error) takes the counter's value on arrival.
// - WAV. The header is written at `finaliseWav` (or in the destructor); a failure there, or a
//   block that could not be written earlier, is reported through the error text ("writing
//   captured WAV failed") unless an earlier failure is already stored, because a file without a
//   correct header or with audio missing must not pass as good.
// - Marker. While armed, the first frame of a block with either channel at or above
//   riseThresholdDbfs is a rise; it is recorded (and disarms) when it lies at least
//   minRiseIntervalMs after the last recorded one, else the detector stays armed. A later block
//   whose louder channel's mean level is at or below rearmThresholdDbfs arms it again; the block
//   holding the rise never does, however short the onset in it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <streambuf>
#include <string>
#include <vector>

#include "kestova/input_adapter/audio_source.hpp"

namespace poc {

class MeasurementRecorder;

// The audio engine's buffer flags carried with every block.
inline constexpr std::uint32_t kAudioBlockDiscontinuity = 1;
inline constexpr std::uint32_t kAudioBlockSilent = 2;
inline constexpr std::uint32_t kAudioBlockTimestampError = 4;

inline constexpr std::uint32_t kAudioSampleRate = 48000;
inline constexpr std::uint32_t kAudioChannels = 2;
inline constexpr std::uint32_t kWavHeaderBytes = 44;
// Samples per tone window: 100 ms at 48 kHz.
inline constexpr std::uint32_t kToneWindowSamples = 4800;

// Whether `frameCount` more frames would take a WAV file holding `dataBytes` of samples beyond
// what its header can describe. Both size fields are 32-bit and the RIFF one also counts the 36
// header bytes after it, so the data may grow to 4,294,967,259 bytes (whole frames: 4,294,967,256).
bool wavDataWouldOverflow(std::uint64_t dataBytes, std::uint32_t frameCount);

// The source names a sink reports.
inline constexpr char kRendererPcmPipeSourceName[] = "renderer_pcm_pipe";
inline constexpr char kProcessLoopbackSourceName[] = "process_loopback";

struct AudioToneLevel {
  double frequencyHz = 0.0;
  double levelDbfs = 0.0;  // minus infinity before the first sample
};

// A copy of the sink's statistics, taken under its lock.
struct AudioSinkSnapshot {
  std::string source;  // "renderer_pcm_pipe" or "process_loopback"
  std::uint64_t frames = 0;
  std::uint64_t silent_frames = 0;
  std::uint64_t discontinuities = 0;
  std::uint64_t timestamp_errors = 0;
  std::uint64_t packets = 0;
  std::uint64_t producer_dropped_frames = 0;
  std::uint64_t connections = 0;
  // Clients dropped because they stopped in the middle of a record (renderer pipe only).
  std::uint64_t stalled_connections = 0;
  double timeline_offset_ms = 0.0;
  std::string error;                 // the last failure of the source, empty when none
  std::vector<AudioToneLevel> tones;  // in configuration order
};

class AudioBlockSink {
 public:
  // `recorder` must outlive the sink. `qpcFrequency` is the counter frequency the source's
  // times use (queryPerformanceFrequency(), 10,000,000); it is required because blocks without a
  // usable time are stamped with the counter. A missing recorder or a frequency of 0 or below
  // throws std::invalid_argument "audio sink requires measurements and clock". A timeline offset
  // or a rise interval that is not finite, or whose value in 100 ns units would not fit in 64
  // bits, throws std::invalid_argument "invalid audio sink configuration".
  // A detector is built for every tone frequency f with 0 < f < 24000 (others are skipped).
  AudioBlockSink(const AudioConfiguration& configuration, MeasurementRecorder* recorder,
                 std::int64_t qpcFrequency, std::string sourceName);
  // Finalises a WAV file that is still open.
  ~AudioBlockSink();
  AudioBlockSink(const AudioBlockSink&) = delete;
  AudioBlockSink& operator=(const AudioBlockSink&) = delete;

  // With writeWav set: creates (truncating) the configured WAV path and reserves the header.
  // Throws std::runtime_error "cannot create WAV file: <path>" or "cannot reserve WAV header"
  // (the file is closed again then); beside a live program the WAV is given up instead. A file
  // still open from an earlier run is finalised first.
  void openWav();
  // The same onto a given byte target instead of the configured file, whatever writeWav says;
  // tests use a target that fills up or refuses to seek. A null target throws
  // std::invalid_argument.
  void openWav(std::unique_ptr<std::streambuf> target);
  // Writes the header for the data written so far and closes the file. A failed seek, header
  // write, flush or close, or an earlier block that failed to be written, sets the error
  // "writing captured WAV failed" when no error is stored yet. Does nothing when no file is
  // open, so a second call is harmless.
  void finaliseWav() noexcept;
  bool wavOpen() const { return wav_ != nullptr; }

  // One block of `frameCount` interleaved stereo frames. `samples` may be empty (no data) and is
  // otherwise at least frameCount x 2 values long; only the first frameCount x 2 are used.
  // Throws std::invalid_argument for a shorter span, std::runtime_error "WAV data exceeded
  // 4 GiB" or "writing captured WAV failed" (except beside a live program, where the WAV is
  // given up instead) or "KESTOVA audio publish failed", and whatever the publish callback
  // throws.
  void consumeBlock(std::span<const std::int16_t> samples, std::uint32_t frameCount,
                    std::uint32_t flags, std::int64_t time100ns);

  // One packet of the source, with the frames its producer reported as dropped.
  void countPacket(std::uint64_t producerDroppedFrames);
  // One more client connection; returns the new count (1 for the first).
  std::uint64_t countConnection();
  // One client dropped because it stopped in the middle of a record.
  void countStalledConnection();
  // Replaces the error text.
  void setError(std::string text);
  // The snapshot's error is this, or, when it is empty, the text of a WAV given up beside a live
  // program.
  AudioSinkSnapshot snapshot() const;
  // The failure stored with `setError` (or by a failed finalise without a report), empty when
  // none: what the source itself has to report.
  std::string sourceError() const;

 private:
  struct ToneDetector {
    double frequencyHz = 0.0;
    double phaseStep = 0.0;  // radians per sample
    double inPhase = 0.0;
    double quadrature = 0.0;
    std::uint32_t samples = 0;  // in the current window
    double amplitudeSum = 0.0;  // of the finished windows
    std::uint64_t windows = 0;
  };
  // What a snapshot needs of a detector, copied under the lock after every block, so that a
  // snapshot on another thread never reads the sums while the source's thread changes them.
  struct PublishedTone {
    double frequencyHz = 0.0;
    double amplitudeSum = 0.0;
    std::uint64_t windows = 0;
    double partialAmplitude = 0.0;
    bool partial = false;
  };

  void writeWavData(std::span<const std::int16_t> samples, std::uint32_t frameCount);
  // Beside a live program: gives the WAV up (reported, then finalised with what it holds).
  void giveUpWav(const std::string& text, const std::string& cause);
  bool recordingBesideLiveProgram() const {
    return static_cast<bool>(configuration_.onOutputFileFailed);
  }
  std::span<const std::int16_t> zeroSamples(std::uint32_t frameCount);

  AudioConfiguration configuration_;
  MeasurementRecorder* recorder_;
  std::int64_t qpcFrequency_;
  std::int64_t timelineOffset100ns_ = 0;
  std::int64_t minRiseInterval100ns_ = 0;
  double riseThreshold_ = 0.0;  // linear amplitude

  // Owned by the source's thread.
  std::vector<ToneDetector> detectors_;
  std::unique_ptr<std::streambuf> wav_;
  std::uint32_t wavDataBytes_ = 0;
  bool wavFailed_ = false;  // a write failed: nothing more is appended after a partial block
  std::uint64_t blockIndex_ = 0;
  bool markerHigh_ = false;
  std::int64_t lastRiseTime_ = 0;
  std::vector<std::int16_t> zeros_;

  mutable std::mutex mutex_;
  AudioSinkSnapshot statistics_;          // tones unused here; see published_
  std::string recordingError_;            // a WAV given up beside a live program
  std::vector<PublishedTone> published_;
};

}  // namespace poc
