#include "kestova/input_adapter/audio_block_sink.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <ios>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "kestova/common/time.hpp"
#include "kestova/input_adapter/measurement_recorder.hpp"
#include "kestova/input_adapter/measurement_statistics.hpp"
#include "kestova/platform/file_io.hpp"

namespace poc {
namespace {

// Samples go to the file straight from memory, which is the WAV byte order only on a
// little-endian machine.
static_assert(std::endian::native == std::endian::little);

constexpr char kWavWriteFailed[] = "writing captured WAV failed";
// The RIFF size field holds the data bytes plus 36 in 32 bits.
constexpr std::uint64_t kWavDataLimit = 0xFFFFFFFFull - 36;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Times stay on the 64-bit timeline even for absurd inputs: saturate instead of wrapping.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? kMax : kMin;
  }
  return sum;
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b < 0 ? kMax : kMin;
  }
  return difference;
}

// Whether milliseconds, in 100 ns units, can become a 64-bit integer.
bool fitsIn100ns(double milliseconds) {
  const double units = milliseconds * 10000.0;
  return std::isfinite(units) && std::fabs(units) < 9.0e18;
}

void putU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void putTag(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
  out.insert(out.end(), tag, tag + 4);
}

// The 44-byte header of a 48 kHz stereo S16 PCM file holding `dataBytes` of samples.
std::vector<std::uint8_t> encodeWavHeader(std::uint32_t dataBytes) {
  std::vector<std::uint8_t> header;
  header.reserve(kWavHeaderBytes);
  putTag(header, "RIFF");
  putU32(header, dataBytes + 36);  // in range: the data never grows beyond kWavDataLimit
  putTag(header, "WAVE");
  putTag(header, "fmt ");
  putU32(header, 16);
  putU16(header, 1);  // PCM
  putU16(header, kAudioChannels);
  putU32(header, kAudioSampleRate);
  putU32(header, kAudioSampleRate * kAudioChannels * 2);  // bytes per second
  putU16(header, kAudioChannels * 2);                     // block alignment
  putU16(header, 16);                                     // bits per sample
  putTag(header, "data");
  putU32(header, dataBytes);
  return header;
}

// The run's WAV file as the sink's byte target: appends land whole or not at all (a full disk
// leaves no part of a block behind), bytes already written (the header) are rewritten in place,
// and the system's words for the last failure are kept for the report.
class RecordingFileBuffer final : public std::streambuf {
 public:
  explicit RecordingFileBuffer(kestova::platform::RecordingFile file) : file_(std::move(file)) {}

  const std::string& lastCause() const { return lastCause_; }
  bool close() { return keep(file_.close()); }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    const std::string_view bytes(data, static_cast<std::size_t>(count));
    const bool ok = position_ == file_.size() ? keep(file_.append(bytes))
                                              : keep(file_.overwrite(position_, bytes));
    if (!ok) {
      return 0;
    }
    position_ += bytes.size();
    return count;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::not_eof(c);
    }
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  pos_type seekpos(pos_type position, std::ios::openmode) override {
    if (position < 0 || static_cast<std::uint64_t>(position) > file_.size()) {
      return pos_type(off_type(-1));
    }
    position_ = static_cast<std::uint64_t>(position);
    return position;
  }
  int sync() override { return 0; }  // nothing is buffered

 private:
  bool keep(const kestova::platform::FileWrite& result) {
    if (!result.ok) {
      lastCause_ = result.cause;
    }
    return result.ok;
  }

  kestova::platform::RecordingFile file_;
  std::uint64_t position_ = 0;
  std::string lastCause_;
};

// The system's words for the last failure of `target`, when it is the run's file.
std::string causeOf(const std::streambuf* target) {
  const auto* file = dynamic_cast<const RecordingFileBuffer*>(target);
  return file != nullptr ? file->lastCause() : std::string();
}

}  // namespace

bool wavDataWouldOverflow(std::uint64_t dataBytes, std::uint32_t frameCount) {
  return dataBytes + std::uint64_t{frameCount} * kAudioChannels * 2 > kWavDataLimit;
}

AudioBlockSink::AudioBlockSink(const AudioConfiguration& configuration,
                               MeasurementRecorder* recorder, std::int64_t qpcFrequency,
                               std::string sourceName)
    : configuration_(configuration),
      recorder_(recorder),
      qpcFrequency_(qpcFrequency) {
  if (recorder_ == nullptr || qpcFrequency_ <= 0) {
    throw std::invalid_argument("audio sink requires measurements and clock");
  }
  // Both values become integers on every block; a NaN or huge value would make that undefined.
  if (!fitsIn100ns(configuration_.timelineOffsetMs) ||
      !fitsIn100ns(configuration_.minRiseIntervalMs)) {
    throw std::invalid_argument("invalid audio sink configuration");
  }
  timelineOffset100ns_ = std::llround(configuration_.timelineOffsetMs * 10000.0);
  minRiseInterval100ns_ = static_cast<std::int64_t>(configuration_.minRiseIntervalMs * 10000.0);
  riseThreshold_ = std::pow(10.0, configuration_.riseThresholdDbfs / 20.0);

  for (const double frequency : configuration_.analysisTones) {
    // Written so that NaN fails too: only tones below the Nyquist frequency can be measured.
    if (!(frequency > 0.0 && frequency < kAudioSampleRate / 2.0)) {
      continue;
    }
    ToneDetector detector;
    detector.frequencyHz = frequency;
    detector.phaseStep = frequency * 2.0 * std::numbers::pi / kAudioSampleRate;
    detectors_.push_back(detector);
    published_.push_back(PublishedTone{frequency});
  }
  statistics_.source = std::move(sourceName);
  statistics_.timeline_offset_ms = configuration_.timelineOffsetMs;
}

AudioBlockSink::~AudioBlockSink() { finaliseWav(); }

void AudioBlockSink::openWav() {
  if (!configuration_.writeWav) {
    return;
  }
  // Every block reaches the file in one write, so a failed write is seen at the block that
  // failed and no bytes of a failed block stay behind for the header's rewrite.
  kestova::platform::FileWrite failure;
  std::optional<kestova::platform::RecordingFile> file =
      kestova::platform::RecordingFile::create(configuration_.wavPath, &failure);
  if (!file) {
    const std::string text = "cannot create WAV file: " + configuration_.wavPath.string();
    if (!recordingBesideLiveProgram()) {
      throw std::runtime_error(text);
    }
    giveUpWav(text, failure.cause);
    return;
  }
  openWav(std::make_unique<RecordingFileBuffer>(std::move(*file)));
}

void AudioBlockSink::openWav(std::unique_ptr<std::streambuf> target) {
  if (!target) {
    throw std::invalid_argument("WAV target missing");
  }
  if (wav_) {
    finaliseWav();
  }
  wav_ = std::move(target);
  wavDataBytes_ = 0;
  wavFailed_ = false;
  const char placeholder[kWavHeaderBytes] = {};
  if (wav_->sputn(placeholder, kWavHeaderBytes) != kWavHeaderBytes) {
    // A file without room for its header can never become a valid WAV: do not keep it open.
    const std::string cause = causeOf(wav_.get());
    wav_.reset();
    constexpr char kNoHeader[] = "cannot reserve WAV header";
    if (!recordingBesideLiveProgram()) {
      throw std::runtime_error(kNoHeader);
    }
    // Given up before it held anything: no empty file is left to pass for a recording.
    if (!configuration_.wavPath.empty()) {
      std::error_code ignored;
      std::filesystem::remove(configuration_.wavPath, ignored);
    }
    giveUpWav(kNoHeader, cause);
  }
}

void AudioBlockSink::giveUpWav(const std::string& text, const std::string& cause) {
  {
    std::lock_guard lock(mutex_);
    if (recordingError_.empty()) {
      recordingError_ = text;
    }
  }
  configuration_.onOutputFileFailed(OutputFileFailure{configuration_.wavPath, text, cause});
  // What the file holds stays readable: the header is completed for the whole blocks so far.
  finaliseWav();
}

void AudioBlockSink::finaliseWav() noexcept {
  if (!wav_) {
    return;
  }
  bool ok = false;
  try {
    const std::vector<std::uint8_t> header = encodeWavHeader(wavDataBytes_);
    ok = wav_->pubseekpos(0, std::ios::out) == std::streampos(0) &&
         wav_->sputn(reinterpret_cast<const char*>(header.data()),
                     static_cast<std::streamsize>(header.size())) ==
             static_cast<std::streamsize>(header.size()) &&
         wav_->pubsync() == 0;
  } catch (...) {
    ok = false;
  }
  std::string cause = causeOf(wav_.get());
  if (auto* file = dynamic_cast<RecordingFileBuffer*>(wav_.get()); file != nullptr) {
    const bool closed = file->close();
    if (ok && !closed) {
      cause = file->lastCause();
    }
    ok = closed && ok;
  }
  wav_.reset();
  if (ok && !wavFailed_) {
    return;
  }
  if (recordingBesideLiveProgram()) {
    // Reported once per file: after a give-up this adds nothing but a header that failed too.
    {
      std::lock_guard lock(mutex_);
      if (recordingError_.empty()) {
        recordingError_ = kWavWriteFailed;
      }
    }
    try {
      configuration_.onOutputFileFailed(
          OutputFileFailure{configuration_.wavPath, kWavWriteFailed, cause});
    } catch (...) {
      // The text is kept for the documents; a report that cannot be made must not end the run.
    }
    return;
  }
  // A block that could not be written is missing from the file, whatever the header says: the
  // file must not pass as good even when no one stored that failure (a source that was stopping
  // while the block failed ends its thread without a word).
  std::lock_guard lock(mutex_);
  if (statistics_.error.empty()) {
    statistics_.error = kWavWriteFailed;
  }
}

std::span<const std::int16_t> AudioBlockSink::zeroSamples(std::uint32_t frameCount) {
  const std::size_t count = std::size_t{frameCount} * kAudioChannels;
  if (zeros_.size() < count) {
    zeros_.assign(count, 0);
  }
  return std::span<const std::int16_t>(zeros_).first(count);
}

void AudioBlockSink::writeWavData(std::span<const std::int16_t> samples,
                                  std::uint32_t frameCount) {
  if (wavFailed_) {
    // The file may end in part of a block; appending behind it would shift every later frame.
    throw std::runtime_error(kWavWriteFailed);
  }
  const auto bytes = static_cast<std::streamsize>(std::uint64_t{frameCount} * kAudioChannels * 2);
  if (wav_->sputn(reinterpret_cast<const char*>(samples.data()), bytes) != bytes) {
    if (recordingBesideLiveProgram()) {
      // The run's file takes a block whole or not at all, so the header still fits the data.
      giveUpWav(kWavWriteFailed, causeOf(wav_.get()));
      return;
    }
    wavFailed_ = true;
    throw std::runtime_error(kWavWriteFailed);
  }
  wavDataBytes_ += static_cast<std::uint32_t>(bytes);
}

void AudioBlockSink::consumeBlock(std::span<const std::int16_t> samples,
                                  std::uint32_t frameCount, std::uint32_t flags,
                                  std::int64_t time100ns) {
  const std::size_t sampleCount = std::size_t{frameCount} * kAudioChannels;
  // Checked before any zeros are made for the block: a refused block costs no memory.
  if (wav_ && wavDataWouldOverflow(wavDataBytes_, frameCount)) {
    constexpr char kTooLong[] = "WAV data exceeded 4 GiB";
    if (!recordingBesideLiveProgram()) {
      throw std::runtime_error(kTooLong);
    }
    giveUpWav(kTooLong, "");
  }
  const bool silent = (flags & kAudioBlockSilent) != 0 || samples.empty();
  if (silent) {
    samples = zeroSamples(frameCount);
  } else if (samples.size() < sampleCount) {
    throw std::invalid_argument("audio block holds fewer samples than its frame count");
  } else {
    samples = samples.first(sampleCount);
  }

  if (wav_) {
    writeWavData(samples, frameCount);
  }

  double sumLeft = 0.0;
  double sumRight = 0.0;
  double peakLeft = 0.0;
  double peakRight = 0.0;
  const bool searchRise = !markerHigh_;
  std::int64_t riseFrame = -1;
  for (std::uint32_t i = 0; i < frameCount; ++i) {
    const double left = samples[2 * std::size_t{i}] / 32768.0;
    const double right = samples[2 * std::size_t{i} + 1] / 32768.0;
    sumLeft += left * left;
    sumRight += right * right;
    peakLeft = std::max(peakLeft, std::fabs(left));
    peakRight = std::max(peakRight, std::fabs(right));
    if (searchRise && riseFrame < 0 &&
        std::max(std::fabs(left), std::fabs(right)) >= riseThreshold_) {
      riseFrame = i;
    }
    const double mono = (left + right) / 2.0;
    for (ToneDetector& detector : detectors_) {
      const double phase = detector.phaseStep * detector.samples;
      detector.inPhase += std::sin(phase) * mono;
      detector.quadrature += std::cos(phase) * mono;
      if (++detector.samples == kToneWindowSamples) {
        detector.amplitudeSum += 2.0 *
                                 std::sqrt(detector.inPhase * detector.inPhase +
                                           detector.quadrature * detector.quadrature) /
                                 kToneWindowSamples;
        ++detector.windows;
        detector.inPhase = 0.0;
        detector.quadrature = 0.0;
        detector.samples = 0;
      }
    }
  }
  const double rmsLeft = frameCount > 0 ? std::sqrt(sumLeft / frameCount) : 0.0;
  const double rmsRight = frameCount > 0 ? std::sqrt(sumRight / frameCount) : 0.0;

  const std::int64_t arrival = (time100ns == 0 || (flags & kAudioBlockTimestampError) != 0)
                                   ? readQpc100ns(qpcFrequency_)
                                   : time100ns;
  const std::int64_t blockTime = saturatingAdd(arrival, timelineOffset100ns_);

  if (configuration_.publish && !configuration_.publish(samples, frameCount, blockTime)) {
    throw std::runtime_error("KESTOVA audio publish failed");
  }

  recorder_->recordAudioBlock(AudioBlockRecord{
      blockIndex_, blockTime, frameCount, flags, amplitudeToDbfs(rmsLeft),
      amplitudeToDbfs(rmsRight), amplitudeToDbfs(peakLeft), amplitudeToDbfs(peakRight)});
  ++blockIndex_;

  const double level = std::max(amplitudeToDbfs(rmsLeft), amplitudeToDbfs(rmsRight));
  if (!markerHigh_) {
    if (riseFrame >= 0) {
      const std::int64_t riseTime = saturatingAdd(
          blockTime, std::llround(static_cast<double>(riseFrame) * 10'000'000.0 /
                                  kAudioSampleRate));
      if (saturatingSub(riseTime, lastRiseTime_) >= minRiseInterval100ns_) {
        markerHigh_ = true;
        lastRiseTime_ = riseTime;
        recorder_->recordMarker(MarkerRecord{riseTime, "audio_rise"});
      }
    }
  } else if (level <= configuration_.rearmThresholdDbfs) {
    // Only a block after the rise can re-arm: the block that holds the onset often has a low
    // mean level (the tone starts near its end) and must not count as the level having fallen.
    markerHigh_ = false;
  }

  std::lock_guard lock(mutex_);
  statistics_.frames += frameCount;
  if (silent || (peakLeft == 0.0 && peakRight == 0.0)) {
    statistics_.silent_frames += frameCount;
  }
  if ((flags & kAudioBlockDiscontinuity) != 0) {
    ++statistics_.discontinuities;
  }
  if ((flags & kAudioBlockTimestampError) != 0) {
    ++statistics_.timestamp_errors;
  }
  for (std::size_t t = 0; t < detectors_.size(); ++t) {
    const ToneDetector& detector = detectors_[t];
    PublishedTone& tone = published_[t];
    tone.amplitudeSum = detector.amplitudeSum;
    tone.windows = detector.windows;
    tone.partial = detector.samples > 0;
    tone.partialAmplitude =
        tone.partial ? 2.0 *
                           std::sqrt(detector.inPhase * detector.inPhase +
                                     detector.quadrature * detector.quadrature) /
                           detector.samples
                     : 0.0;
  }
}

void AudioBlockSink::countPacket(std::uint64_t producerDroppedFrames) {
  std::lock_guard lock(mutex_);
  ++statistics_.packets;
  statistics_.producer_dropped_frames += producerDroppedFrames;
}

std::uint64_t AudioBlockSink::countConnection() {
  std::lock_guard lock(mutex_);
  return ++statistics_.connections;
}

void AudioBlockSink::countStalledConnection() {
  std::lock_guard lock(mutex_);
  ++statistics_.stalled_connections;
}

void AudioBlockSink::setError(std::string text) {
  std::lock_guard lock(mutex_);
  statistics_.error = std::move(text);
}

std::string AudioBlockSink::sourceError() const {
  std::lock_guard lock(mutex_);
  return statistics_.error;
}

AudioSinkSnapshot AudioBlockSink::snapshot() const {
  std::lock_guard lock(mutex_);
  AudioSinkSnapshot copy = statistics_;
  if (copy.error.empty()) {
    copy.error = recordingError_;
  }
  copy.tones.clear();
  copy.tones.reserve(published_.size());
  for (const PublishedTone& tone : published_) {
    const std::uint64_t windows = tone.windows + (tone.partial ? 1 : 0);
    const double level =
        windows == 0
            ? -std::numeric_limits<double>::infinity()
            : amplitudeToDbfs((tone.amplitudeSum + (tone.partial ? tone.partialAmplitude : 0.0)) /
                              static_cast<double>(windows));
    copy.tones.push_back(AudioToneLevel{tone.frequencyHz, level});
  }
  return copy;
}

}  // namespace poc
