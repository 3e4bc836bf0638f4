/*
 * Turns a recorded run into five CSV files and a JSON summary with pass/fail verdicts. The records
 * are copied out of the recorder once; the CSV text comes straight from that copy, while the
 * summary goes through three stages: measures are computed from the records and the final
 * statuses, verdicts are decided from the measures, and both are laid out as JSON. The stages
 * share no state beyond what they are passed. File failures go to the caller's report if there is
 * one, otherwise the first one is thrown and ends the writing.
 */
#include "kestova/input_adapter/measurement_results.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "json_lines_writer.hpp"
#include "kestova/common/text.hpp"
#include "kestova/platform/file_io.hpp"

namespace poc {

namespace fs = std::filesystem;

namespace {

// Stands for "no level found". It compares below every finite level, so a missing tone fails a
// minimum and satisfies a maximum.
constexpr double kNegativeInfinity = -std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A difference of two 100 ns times that cannot overflow, in double.
double differenceUnits(std::int64_t later, std::int64_t earlier) {
  // Subtracting in 128 bits matters for times of opposite sign near the 64-bit limits; the
  // conversion to double then rounds only very large differences.
  return static_cast<double>(static_cast<__int128>(later) - earlier);
}

template <typename Integer>
void appendInteger(std::string& out, Integer value) {
  // The longest 64-bit value takes 20 characters, sign included, so the conversion always fits and
  // its error code needs no check.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// The mean of the finite values, NaN when there is none.
template <typename Field>
double finiteMean(const std::vector<PerformanceSampleRecord>& samples, Field field) {
  double sum = 0.0;
  std::uint64_t count = 0;
  for (const PerformanceSampleRecord& sample : samples) {
    const double value = sample.*field;
    // One NaN would turn the whole sum into NaN. With 10, NaN and 30 the sum is 40, the count 2
    // and the mean 20.
    if (std::isfinite(value)) {
      sum += value;
      ++count;
    }
  }
  return count == 0 ? kNaN : sum / static_cast<double>(count);
}

// The file is written whole or not at all: to a temporary file beside it, flushed and checked,
// then renamed into place. An open that fails and a write that runs out of room (a full disk)
// give the same error, and neither leaves a truncated file behind. With `onFailure` the failure
// is reported there and the run's other files are still written.
bool writeResultFile(const fs::path& path, std::string_view text,
                     const OutputFileFailureReport& onFailure) {
  const kestova::platform::FileReplace written =
      kestova::platform::replaceFileWhole(path, kestova::platform::temporaryPathFor(path), text);
  if (written.written) {
    return true;
  }
  // The path may hold bytes that are not valid UTF-8, so it is repaired before it becomes part of
  // the message.
  std::string message = "cannot create result file: " + replaceInvalidUtf8(path.string());
  if (!onFailure) {
    throw std::runtime_error(message);
  }
  onFailure(OutputFileFailure{path, std::move(message), written.cause});
  return false;
}

// Repair comes before escaping, so the escaper only sees valid UTF-8.
std::string quoteSummaryText(std::string_view text) {
  return quoteJsonText(replaceInvalidUtf8(text));
}

// summary.json: the shared line-per-member layout plus the measurement values of its own.
class SummaryText : public JsonLinesWriter {
 public:
  SummaryText() : JsonLinesWriter(&quoteSummaryText) {}

  // The value is formatted before it reaches raw(), which inserts it without quotes.
  void number(std::string_view key, double value, int decimals) {
    raw(key, formatJsonNumber(value, decimals));
  }
  void statistics(std::string_view key, const Statistics& value) {
    std::ostringstream out;
    // The block has several lines, and raw() does not indent them, so the current indentation is
    // passed along: inside "video" the depth is 2, giving 4 spaces.
    writeStatistics(out, value, 2 * depth());
    raw(key, out.str());
  }
  void tones(std::string_view key, const std::vector<AudioToneLevel>& tones) {
    // An empty list stays "[]" on one line. Otherwise each tone gets its own line one level
    // deeper: inside "audio", at depth 2, the entries start with 6 spaces and the closing bracket
    // with 4.
    std::string list = "[";
    for (std::size_t i = 0; i < tones.size(); ++i) {
      if (i != 0) {
        list += ',';
      }
      list += '\n';
      list.append(2 * static_cast<std::size_t>(depth() + 1), ' ');
      list += "{\"frequency_hz\": " + formatJsonNumber(tones[i].frequencyHz, 3) +
              ", \"dbfs\": " + formatJsonNumber(tones[i].levelDbfs, 3) + '}';
    }
    if (!tones.empty()) {
      list += '\n';
      list.append(2 * static_cast<std::size_t>(depth()), ' ');
    }
    list += ']';
    raw(key, list);
  }
};

std::string hexText(std::uint64_t value) {
  // The prefix fills the first two places and the digits follow it. 16 hex digits are the most a
  // 64-bit value needs, so 18 of the 24 places are used at most. 255 gives "0xff" and zero gives
  // "0x0".
  char buffer[24] = {'0', 'x'};
  const auto result = std::to_chars(buffer + 2, buffer + sizeof buffer, value, 16);
  return std::string(buffer, result.ptr);
}

const char* verdictOf(bool pass) { return pass ? "pass" : "fail"; }

}  // namespace

// Each list is copied under its own lock, one after another. The five lists describe the same
// moment only if nothing is recorded in between.
RecordedRun snapshotRecordedRun(const MeasurementRecorder& recorder) {
  return RecordedRun{recorder.snapshotSourceFrames(), recorder.snapshotOutputFrames(),
                     recorder.snapshotAudioBlocks(), recorder.snapshotPerformanceSamples(),
                     recorder.snapshotMarkers()};
}

double toneLevelDbfs(const AudioSinkSnapshot& audio, double frequencyHz) {
  // The negated comparison also catches NaN, so an unset or invalid frequency never matches a
  // tone.
  if (!(frequencyHz > 0.0)) {
    return kNegativeInfinity;
  }
  for (const AudioToneLevel& tone : audio.tones) {
    // Frequencies are doubles, so they are matched within 0.01 Hz instead of exactly; the first
    // match in the list wins.
    if (std::fabs(tone.frequencyHz - frequencyHz) < 0.01) {
      return tone.levelDbfs;
    }
  }
  return kNegativeInfinity;
}

ResultMeasures measureResults(const ResultsInput& input, const RecordedRun& records,
                              const CaptureStatus& capture, const AudioSinkSnapshot& audio) {
  ResultMeasures m;
  const std::vector<OutputFrameRecord>& outputs = records.outputFrames;

  std::vector<double> late;
  std::vector<double> submit;
  late.reserve(outputs.size());
  submit.reserve(outputs.size());
  std::uint64_t repeatRun = 0;
  for (const OutputFrameRecord& output : outputs) {
    late.push_back(output.deadline_late_ms);
    submit.push_back(output.video_processor_submit_ms);
    // Counts the current run of repeats and falls back to zero at a fresh frame. The flags 0, 1,
    // 1, 0, 1 give runs of 0, 1, 2, 0, 1 and a maximum of 2.
    repeatRun = output.repeated ? repeatRun + 1 : 0;
    m.maximumConsecutiveOutputRepeats = std::max(m.maximumConsecutiveOutputRepeats, repeatRun);
  }

  std::vector<double> intervals;
  intervals.reserve(records.sourceFrames.size());
  // Starts at the second frame, since an interval needs a predecessor. With no frame or just one
  // the list stays empty.
  for (std::size_t i = 1; i < records.sourceFrames.size(); ++i) {
    const double d = differenceUnits(records.sourceFrames[i].source_qpc_100ns,
                                     records.sourceFrames[i - 1].source_qpc_100ns);
    // A repeated or backward timestamp is counted and kept out of the intervals, so it cannot pull
    // the statistics down. The division turns 100 ns units into milliseconds: 166667 becomes
    // 16.6667.
    if (d > 0.0) {
      intervals.push_back(d / 10000.0);
    } else {
      ++m.nonMonotonicSourceTimestamps;
    }
  }

  std::vector<double> canonical = pairAvSyncMarkers(records.markers, kAvSyncPairingWindowMs);
  std::vector<double> raw;
  raw.reserve(canonical.size());
  for (const double offset : canonical) {
    // The paired offsets are on the aligned timeline; adding the timeline offset recovers what was
    // observed before alignment. An offset of 4 ms with a timeline offset of 12 ms gives 16 ms
    // raw.
    raw.push_back(offset + audio.timeline_offset_ms);
  }

  // The vectors are moved from here on and must not be read again. The raw offsets had to be
  // derived before the canonical ones are given away.
  m.deadlineLateMs = computeStatistics(std::move(late));
  m.sourceIntervalMs = computeStatistics(std::move(intervals));
  m.videoProcessorSubmitMs = computeStatistics(std::move(submit));
  m.rawVideoMinusAudioMs = computeStatistics(std::move(raw));
  m.canonicalVideoMinusAudioMs = computeStatistics(std::move(canonical));

  // 60000/1001 in integers would be 59: the interval is taken from the exact rate.
  m.frameIntervalMs = 1000.0 / frameRateToDouble(input.frameRate);
  // The longest time one picture stayed on the output through repeats: 3 repeats at 50 frames per
  // second, 20 ms each, make 60 ms.
  m.maximumStaleOutputMs =
      static_cast<double>(m.maximumConsecutiveOutputRepeats) * m.frameIntervalMs;
  if (outputs.size() >= 2) {
    const double span =
        differenceUnits(outputs.back().scheduled_qpc_100ns, outputs.front().scheduled_qpc_100ns);
    // The rate comes from the scheduled times, with one interval fewer than there are frames: 101
    // frames over 20,000,000 units, or 2 seconds, give 100 / 2 = 50. A zero or negative span
    // leaves the field at its initial value.
    if (span > 0.0) {
      m.measuredOutputFps = static_cast<double>(outputs.size() - 1) / (span / 10'000'000.0);
    }
  }
  // These ratios use the capture's own counters, not the recorded frames; the guard avoids a
  // division by zero.
  if (capture.outputFrames > 0) {
    const double frames = static_cast<double>(capture.outputFrames);
    m.repeatRatio = static_cast<double>(capture.repeatedFrames) / frames;
    m.missedDeadlineRatio = static_cast<double>(capture.missedDeadlines) / frames;
  }

  m.audioDurationSeconds = static_cast<double>(audio.frames) / 48000.0;
  // A requested duration of zero or less gives a coverage of 0 instead of a division by zero.
  m.coverageRatio = input.durationSeconds > 0
                        ? m.audioDurationSeconds / static_cast<double>(input.durationSeconds)
                        : 0.0;
  // The starting value must lie below any real peak; with no audio blocks it remains the result.
  m.contentPeakDbfs = kNegativeInfinity;
  for (const AudioBlockRecord& block : records.audioBlocks) {
    m.contentPeakDbfs = std::max({m.contentPeakDbfs, block.peak_left_dbfs, block.peak_right_dbfs});
  }
  m.expectedToneDbfs = toneLevelDbfs(audio, input.expectedToneHz);
  m.isolationProbeDbfs = toneLevelDbfs(audio, input.isolationProbeHz);

  const std::vector<PerformanceSampleRecord>& samples = records.performanceSamples;
  // Each mean skips its own non-finite samples, so the three may rest on different numbers of
  // samples.
  m.adapterCpuMeanPercent = finiteMean(samples, &PerformanceSampleRecord::adapter_cpu_percent);
  m.targetCpuMeanPercent = finiteMean(samples, &PerformanceSampleRecord::target_cpu_percent);
  m.adapterGpuEngineMeanPercent = finiteMean(samples, &PerformanceSampleRecord::gpu_engine_percent);
  for (const PerformanceSampleRecord& sample : samples) {
    m.workingSetPeakBytes = std::max(m.workingSetPeakBytes, sample.working_set_bytes);
    m.privatePeakBytes = std::max(m.privatePeakBytes, sample.private_bytes);
    m.gpuLocalPeakBytes = std::max(m.gpuLocalPeakBytes, sample.gpu_local_bytes);
  }
  return m;
}

ResultVerdicts decideVerdicts(const ResultsInput& input, const ResultMeasures& m,
                              const CaptureStatus& capture, const AudioSinkSnapshot& audio) {
  ResultVerdicts v;
  // Requires the exact size, at least one output frame and no capture error.
  v.videoFormat = verdictOf(capture.itemWidth == 1920 && capture.itemHeight == 1080 &&
                            capture.outputFrames > 0 && capture.error.empty());
  // All conditions must hold: the rate within 0.01 of the requested one, the 99th percentile of
  // lateness within one frame interval, and at most 5% missed deadlines. A run at 59.94 does not
  // pass for a requested 60, as it is off by 0.06.
  v.cadence =
      verdictOf(capture.outputFrames > 0 &&
                std::fabs(m.measuredOutputFps - frameRateToDouble(input.frameRate)) < 0.01 &&
                m.deadlineLateMs.p99 <= m.frameIntervalMs && m.missedDeadlineRatio <= 0.05);
  // Without marker analysis, source gaps are not judged. Otherwise both the longest source
  // interval and the longest run of repeats must stay within the same stall limit, and at least
  // one interval must exist.
  v.sourceFreshness =
      !input.markerAnalysis
          ? "not_measured"
          : verdictOf(m.sourceIntervalMs.count > 0 && m.nonMonotonicSourceTimestamps == 0 &&
                      m.sourceIntervalMs.max <= kSourceStallLimitMs &&
                      m.maximumStaleOutputMs <= kSourceStallLimitMs);
  // Coverage of 0.95 lets a 60-second run pass with 57 seconds of audio, which is 2,736,000
  // frames. A single discontinuity fails the verdict whatever the coverage.
  v.audioFormat = verdictOf(audio.error.empty() && audio.frames > 0 && m.coverageRatio >= 0.95 &&
                            audio.discontinuities == 0);
  // With an expected tone, its absence is a failure, because the missing level is negative
  // infinity.
  if (input.expectedToneHz > 0.0) {
    v.audioPresence = verdictOf(m.expectedToneDbfs >= -45.0);
  } else {
    // Without an expected tone, quiet content proves nothing either way, so this branch never
    // gives "fail".
    v.audioPresence = m.contentPeakDbfs < -60.0 ? "not_measured" : "pass";
  }
  // Every sync value is finite (differences of integer times), so bounding the smallest and the
  // largest bounds them all.
  const Statistics& sync = m.canonicalVideoMinusAudioMs;
  // At least five pairs are needed; with fewer, the verdict is "fail" and not "not_measured" once
  // marker analysis is on.
  v.avSync = !input.markerAnalysis ? "not_measured"
                                   : verdictOf(sync.count >= 5 && std::fabs(sync.min) <= 50.0 &&
                                               std::fabs(sync.max) <= 50.0);
  // Isolation can be judged only when the probe was sounding and both frequencies are known:
  // silence at the probe frequency means nothing if no probe was playing.
  if (!input.isolationProbeActive || !(input.isolationProbeHz > 0.0) ||
      !(input.expectedToneHz > 0.0)) {
    v.audioIsolation = "not_measured";
  } else {
    // Reads the presence verdict, so that one must be decided first. The probe has to be below -55
    // dBFS or at it, and also 30 dB under the expected tone: with the tone at -20 the first limit
    // decides, with the tone at -40 the probe must not exceed -70. A probe that was not found
    // counts as negative infinity and meets both limits.
    v.audioIsolation = verdictOf(v.audioPresence == "pass" && m.isolationProbeDbfs <= -55.0 &&
                                 m.isolationProbeDbfs <= m.expectedToneDbfs - 30.0);
  }

  // Holds pointers to the fields filled above, so this loop has to come after all seven are set. A
  // new verdict needs an entry here to count towards the overall one.
  const std::string* seven[] = {&v.videoFormat,   &v.cadence, &v.sourceFreshness, &v.audioFormat,
                                &v.audioPresence, &v.avSync,  &v.audioIsolation};
  bool allPass = true;
  bool anyFail = false;
  for (const std::string* verdict : seven) {
    allPass = allPass && *verdict == "pass";
    anyFail = anyFail || *verdict == "fail";
  }
  // One failure outweighs everything else. Six passes and one "not_measured" give "partial", since
  // not all passed and none failed.
  v.overall = allPass ? "pass" : (anyFail ? "fail" : "partial");
  return v;
}

std::string replaceInvalidUtf8(std::string_view text) {
  // The lenient decoder replaces each maximal invalid subpart; encoding its output again cannot
  // fail and leaves valid text byte for byte as it was.
  return toUtf8Lenient(toUtf16Lenient(text));
}

// Expects valid UTF-8: it escapes but does not repair, so other text goes through
// replaceInvalidUtf8() first.
std::string quoteJsonText(std::string_view utf8) {
  std::string quoted;
  quoted.reserve(utf8.size() + 2);
  quoted += '"';
  quoted += escapeJsonText(utf8);
  quoted += '"';
  return quoted;
}

// Writes one field without a separator. An empty field still keeps its column, because the callers
// add the commas themselves.
void appendCsvDouble(std::string& out, double value, bool emptyWhenNotFinite) {
  if (!std::isfinite(value)) {
    if (!emptyWhenNotFinite) {
      // NaN is tested first: it is not greater than zero and would otherwise come out as "-inf".
      out += std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    }
    return;
  }
  // The general form with 9 significant digits, as a stream with precision 9 prints it.
  char buffer[32];
  // Nine significant digits with sign, point and exponent take at most 16 characters, so the
  // buffer suffices. 16.6666666667 is written as 16.6666667.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 9);
  out.append(buffer, result.ptr);
}

std::string composeSourceFramesCsv(const std::vector<SourceFrameRecord>& records) {
  std::string out = "source_sequence,source_qpc_100ns\n";
  // The row size is only an estimate that saves reallocations; longer rows make the string grow as
  // usual.
  out.reserve(out.size() + records.size() * 32);
  for (const SourceFrameRecord& r : records) {
    appendInteger(out, r.source_sequence);
    out += ',';
    appendInteger(out, r.source_qpc_100ns);
    out += '\n';
  }
  return out;
}

std::string composeVideoFramesCsv(const std::vector<OutputFrameRecord>& records) {
  // The header and the appends below must keep the same column order, as nothing ties them
  // together but position.
  std::string out =
      "output_index,source_sequence,scheduled_qpc_100ns,source_qpc_100ns,deadline_late_ms,"
      "video_processor_submit_ms,marker_luma,repeated\n";
  out.reserve(out.size() + records.size() * 96);
  for (const OutputFrameRecord& r : records) {
    appendInteger(out, r.output_index);
    out += ',';
    appendInteger(out, r.source_sequence);
    out += ',';
    appendInteger(out, r.scheduled_qpc_100ns);
    out += ',';
    appendInteger(out, r.source_qpc_100ns);
    out += ',';
    appendCsvDouble(out, r.deadline_late_ms);
    out += ',';
    // A submit time or marker luma that is not finite leaves its field empty.
    appendCsvDouble(out, r.video_processor_submit_ms, true);
    out += ',';
    appendCsvDouble(out, r.marker_luma, true);
    // The literal carries the comma before the last column and the line end, so no separate
    // newline is added.
    out += r.repeated ? ",1\n" : ",0\n";
  }
  return out;
}

std::string composeAudioBlocksCsv(const std::vector<AudioBlockRecord>& records) {
  std::string out =
      "block_index,qpc_100ns,frames,flags,rms_left_dbfs,rms_right_dbfs,peak_left_dbfs,"
      "peak_right_dbfs\n";
  out.reserve(out.size() + records.size() * 80);
  for (const AudioBlockRecord& r : records) {
    appendInteger(out, r.block_index);
    out += ',';
    appendInteger(out, r.qpc_100ns);
    out += ',';
    appendInteger(out, r.frames);
    out += ',';
    appendInteger(out, r.flags);
    // The levels are listed in the header's order, each with its comma in front because the flags
    // column precedes them.
    for (const double level :
         {r.rms_left_dbfs, r.rms_right_dbfs, r.peak_left_dbfs, r.peak_right_dbfs}) {
      out += ',';
      appendCsvDouble(out, level);
    }
    out += '\n';
  }
  return out;
}

std::string composePerformanceCsv(const std::vector<PerformanceSampleRecord>& records) {
  std::string out =
      "elapsed_seconds,adapter_cpu_percent,target_cpu_percent,gpu_engine_percent,"
      "working_set_bytes,private_bytes,gpu_local_bytes\n";
  out.reserve(out.size() + records.size() * 80);
  for (const PerformanceSampleRecord& r : records) {
    appendCsvDouble(out, r.elapsed_seconds);
    out += ',';
    appendCsvDouble(out, r.adapter_cpu_percent);
    out += ',';
    appendCsvDouble(out, r.target_cpu_percent);
    out += ',';
    appendCsvDouble(out, r.gpu_engine_percent, true);
    out += ',';
    appendInteger(out, r.working_set_bytes);
    out += ',';
    appendInteger(out, r.private_bytes);
    out += ',';
    appendInteger(out, r.gpu_local_bytes);
    out += '\n';
  }
  return out;
}

std::string composeMarkersCsv(const std::vector<MarkerRecord>& records) {
  std::string out = "kind,qpc_100ns\n";
  for (const MarkerRecord& r : records) {
    // The kind is written without CSV quoting, so it must not contain a comma, a quote or a line
    // break.
    out += r.kind;
    out += ',';
    appendInteger(out, r.qpc_100ns);
    out += '\n';
  }
  return out;
}

std::string composeSummaryJson(const ResultsInput& input, const ResultMeasures& m,
                               const ResultVerdicts& verdicts, const CaptureStatus& capture,
                               const AudioSinkSnapshot& audio) {
  SummaryText json;
  json.text("schema", "talovin2-input-poc-result-v2");
  json.text("started_at", input.startedAt);
  json.signedCount("requested_duration_seconds", input.durationSeconds);

  json.open("target");
  // Written as a quoted string, since JSON numbers have no hexadecimal form.
  json.text("hwnd", hexText(input.windowHandle));
  // A title with an unpaired surrogate is written with U+FFFD in its place, never cut short.
  json.text("window_title", toUtf8Lenient(input.windowTitle));
  json.count("window_process_id", input.windowProcessId);
  json.count("audio_capture_process_id", input.audioCaptureProcessId);
  json.text("display_refresh", formatFrameRate(input.displayRefresh));
  json.boolean("advanced_color_enabled", input.advancedColorEnabled);
  json.close();

  json.open("canonical");
  // Fixed text that states the canonical format; it is not measured. The size actually captured is
  // checked by the video format verdict.
  json.text("video", "1920x1080 progressive NV12 Rec.709 limited");
  json.text("frame_rate", formatFrameRate(input.frameRate));
  json.text("audio", "48000 Hz stereo S16LE interleaved");
  json.close();

  json.open("video");
  json.text("adapter", capture.adapter);
  json.count("source_frames", capture.sourceFrames);
  json.count("output_frames", capture.outputFrames);
  json.count("source_size_changes", capture.sourceSizeChanges);
  json.count("recovered_source_size_changes", capture.recoveredSourceSizeChanges);
  json.count("last_source_width", capture.conversionWidth);
  json.count("last_source_height", capture.conversionHeight);
  json.open("capture_border");
  json.boolean("borderless_supported", capture.captureBorder.borderlessSupported);
  json.boolean("access_requested", capture.captureBorder.accessRequested);
  json.boolean("access_allowed", capture.captureBorder.accessAllowed);
  json.boolean("disabled", capture.captureBorder.disabled);
  json.textOrNull("error", capture.captureBorder.error);
  json.close();
  json.number("measured_output_fps", m.measuredOutputFps, 6);
  json.count("repeated_frames", capture.repeatedFrames);
  json.number("repeat_ratio", m.repeatRatio, 6);
  json.count("maximum_consecutive_output_repeats", m.maximumConsecutiveOutputRepeats);
  json.number("maximum_stale_output_ms", m.maximumStaleOutputMs, 6);
  json.number("source_stall_limit_ms", kSourceStallLimitMs, 6);
  json.count("non_monotonic_source_timestamps", m.nonMonotonicSourceTimestamps);
  json.count("missed_deadlines", capture.missedDeadlines);
  json.number("missed_deadline_ratio", m.missedDeadlineRatio, 6);
  // An empty capture error is written as "" here, whereas the border's error above becomes null.
  // Readers have to accept both forms.
  json.text("error", capture.error);
  json.statistics("deadline_late_ms", m.deadlineLateMs);
  json.statistics("source_interval_ms", m.sourceIntervalMs);
  json.statistics("video_processor_submit_ms", m.videoProcessorSubmitMs);
  json.close();

  json.open("audio");
  json.text("source", audio.source);
  json.count("frames", audio.frames);
  json.number("duration_seconds", m.audioDurationSeconds, 6);
  json.number("coverage_ratio", m.coverageRatio, 6);
  json.count("silent_frames", audio.silent_frames);
  json.count("discontinuities", audio.discontinuities);
  json.count("timestamp_errors", audio.timestamp_errors);
  json.count("packets", audio.packets);
  json.count("producer_dropped_frames", audio.producer_dropped_frames);
  json.count("connections", audio.connections);
  json.count("stalled_connections", audio.stalled_connections);
  json.number("timeline_offset_ms", audio.timeline_offset_ms, 3);
  json.number("content_peak_dbfs", m.contentPeakDbfs, 3);
  json.boolean("isolation_probe_active", input.isolationProbeActive);
  json.number("isolation_probe_hz", input.isolationProbeHz, 3);
  json.number("isolation_probe_dbfs", m.isolationProbeDbfs, 3);
  json.text("error", audio.error);
  json.tones("tones", audio.tones);
  json.close();

  json.open("av_sync");
  json.text("method",
            "paired marker rise on canonical QPC timeline; raw observation retained before audio "
            "alignment");
  // Both series come from the same marker pairs and differ only by the constant timeline offset.
  json.statistics("raw_video_minus_audio_ms", m.rawVideoMinusAudioMs);
  json.statistics("canonical_video_minus_audio_ms", m.canonicalVideoMinusAudioMs);
  json.close();

  json.open("load");
  json.number("adapter_cpu_mean_percent", m.adapterCpuMeanPercent, 6);
  json.number("target_cpu_mean_percent", m.targetCpuMeanPercent, 6);
  json.number("adapter_gpu_engine_mean_percent", m.adapterGpuEngineMeanPercent, 6);
  json.count("working_set_peak_bytes", m.workingSetPeakBytes);
  json.count("private_peak_bytes", m.privatePeakBytes);
  json.count("gpu_local_peak_bytes", m.gpuLocalPeakBytes);
  json.close();

  json.open("verdict");
  json.text("video_format", verdicts.videoFormat);
  json.text("cadence", verdicts.cadence);
  json.text("source_freshness", verdicts.sourceFreshness);
  json.text("audio_format", verdicts.audioFormat);
  json.text("audio_presence", verdicts.audioPresence);
  json.text("av_sync", verdicts.avSync);
  json.text("audio_isolation", verdicts.audioIsolation);
  json.text("overall", verdicts.overall);
  json.close();
  return json.finish();
}

// A directory that already exists is not an error. Any other failure is thrown together with the
// path.
void createResultDirectory(const fs::path& directory) {
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) {
    throw fs::filesystem_error("create_directories", directory, error);
  }
}

ResultVerdicts writeResults(const ResultsInput& input, const MeasurementRecorder& recorder,
                            const CaptureStatus& capture, const AudioSinkSnapshot& audio,
                            const OutputFileFailureReport& onFailure) {
  if (onFailure) {
    // A folder that cannot be made shows as each of its files failing, with the cause.
    std::error_code ignored;
    fs::create_directories(input.outputDirectory, ignored);
  } else {
    // Throws before any file is written.
    createResultDirectory(input.outputDirectory);
  }
  // Taken once, so that the CSV files and the summary describe the same records even if the
  // recorder receives more meanwhile.
  RecordedRun records = snapshotRecordedRun(recorder);
  const fs::path& directory = input.outputDirectory;
  // The result is not needed: a failure has either been reported, and the next file is tried, or
  // thrown, and the remaining files are skipped.
  writeResultFile(directory / "source_frames.csv", composeSourceFramesCsv(records.sourceFrames),
                  onFailure);
  writeResultFile(directory / "video_frames.csv", composeVideoFramesCsv(records.outputFrames),
                  onFailure);
  writeResultFile(directory / "audio_blocks.csv", composeAudioBlocksCsv(records.audioBlocks),
                  onFailure);
  writeResultFile(directory / "performance.csv", composePerformanceCsv(records.performanceSamples),
                  onFailure);
  writeResultFile(directory / "markers.csv", composeMarkersCsv(records.markers), onFailure);

  // Computed from the same snapshot but not from the files, so a CSV file that failed to write
  // does not change the measures.
  const ResultMeasures measures = measureResults(input, records, capture, audio);
  const ResultVerdicts verdicts = decideVerdicts(input, measures, capture, audio);
  writeResultFile(directory / "summary.json",
                  composeSummaryJson(input, measures, verdicts, capture, audio), onFailure);
  // The verdicts are returned even when the summary could not be written and that failure was
  // reported.
  return verdicts;
}

}  // namespace poc
