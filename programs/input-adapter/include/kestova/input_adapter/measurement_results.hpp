#pragma once
// The results of a run: five CSV files with one row per recorded item, and summary.json with the
// run's facts, derived measures, statistics and the seven verdicts plus an overall verdict.
//
// Rules every caller can rely on:
// - `writeResults` is called once, after the capture, the audio source and the sampler have
//   stopped, so the recorder's snapshots are complete. It writes source_frames.csv,
//   video_frames.csv, audio_blocks.csv, performance.csv, markers.csv and summary.json, in that
//   order, into the output directory (created with its missing parents first).
// - Every document is composed in memory and written whole or not at all: to "<file>.tmp",
//   flushed and checked, then renamed into place. A file that cannot be created or written fails
//   with "cannot create result file: " + its path, leaving the files written before it as they
//   are, no later file and no part of itself. Beside a live program (Input Adapter mode) such a
//   failure is reported instead, and every other file is still written.
// - Every text that enters summary.json (window title, adapter, errors, source name) is first
//   made valid UTF-8 (each invalid sequence or unpaired surrogate becomes U+FFFD), so summary.json
//   always parses, whatever the window or a failing component reported.
// - The composition functions are pure and may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestova/common/frame_rate.hpp"
#include "kestova/input_adapter/audio_block_sink.hpp"
#include "kestova/input_adapter/measurement_recorder.hpp"
#include "kestova/input_adapter/measurement_statistics.hpp"
#include "kestova/input_adapter/output_files.hpp"
#include "kestova/input_adapter/video_capture.hpp"
#include "kestova/input_adapter/window_selection.hpp"

namespace poc {

// What the process flow knows about the run, beyond the recorder and the two status snapshots.
struct ResultsInput {
  std::string startedAt;             // UTC text of the run's start
  std::int64_t durationSeconds = 0;  // the measured duration
  FrameRate frameRate{60, 1};
  std::uint64_t windowHandle = 0;
  std::uint32_t windowProcessId = 0;        // the video owner
  std::uint32_t audioCaptureProcessId = 0;  // the load-sample process (--audio-pid, else owner)
  std::u16string windowTitle;               // may hold unpaired surrogates
  ClientRect clientSize;                    // carried, not written
  FrameRate displayRefresh{0, 1};
  bool advancedColorEnabled = false;
  std::filesystem::path outputDirectory;
  bool markerAnalysis = false;
  double expectedToneHz = 0.0;    // 0 when not set
  double isolationProbeHz = 0.0;  // the isolation frequency, 0 when none
  bool isolationProbeActive = false;
};

// The eight verdict texts of a run, in the order the verdict line prints them. The first seven
// are "pass", "fail" or "not_measured"; overall is "pass", "partial" or "fail".
struct ResultVerdicts {
  std::string videoFormat = "not_measured";
  std::string cadence = "not_measured";
  std::string sourceFreshness = "not_measured";
  std::string audioFormat = "not_measured";
  std::string audioPresence = "not_measured";
  std::string avSync = "not_measured";
  std::string audioIsolation = "not_measured";
  std::string overall = "not_measured";
};

// The five record lists as the recorder held them at the end of the run.
struct RecordedRun {
  std::vector<SourceFrameRecord> sourceFrames;
  std::vector<OutputFrameRecord> outputFrames;
  std::vector<AudioBlockRecord> audioBlocks;
  std::vector<PerformanceSampleRecord> performanceSamples;
  std::vector<MarkerRecord> markers;
};

RecordedRun snapshotRecordedRun(const MeasurementRecorder& recorder);

// Everything summary.json derives from the records and the snapshots.
struct ResultMeasures {
  Statistics deadlineLateMs;
  Statistics sourceIntervalMs;
  Statistics videoProcessorSubmitMs;
  Statistics rawVideoMinusAudioMs;
  Statistics canonicalVideoMinusAudioMs;
  std::uint64_t nonMonotonicSourceTimestamps = 0;
  double frameIntervalMs = 0.0;
  std::uint64_t maximumConsecutiveOutputRepeats = 0;
  double maximumStaleOutputMs = 0.0;
  double measuredOutputFps = 0.0;
  double repeatRatio = 1.0;
  double missedDeadlineRatio = 1.0;
  double audioDurationSeconds = 0.0;
  double coverageRatio = 0.0;
  double contentPeakDbfs = 0.0;        // minus infinity without audio records
  double expectedToneDbfs = 0.0;       // minus infinity without a matching tone
  double isolationProbeDbfs = 0.0;     // minus infinity without a matching tone
  double adapterCpuMeanPercent = 0.0;  // NaN without a finite value
  double targetCpuMeanPercent = 0.0;
  double adapterGpuEngineMeanPercent = 0.0;
  std::uint64_t workingSetPeakBytes = 0;
  std::uint64_t privatePeakBytes = 0;
  std::uint64_t gpuLocalPeakBytes = 0;
};

// The pairing window of video and audio marker rises, in milliseconds.
inline constexpr double kAvSyncPairingWindowMs = 500.0;
// A source interval or a stale output above this many milliseconds fails freshness.
inline constexpr double kSourceStallLimitMs = 100.0;

ResultMeasures measureResults(const ResultsInput& input, const RecordedRun& records,
                              const CaptureStatus& capture, const AudioSinkSnapshot& audio);

// The seven verdicts and the overall verdict from the measures.
ResultVerdicts decideVerdicts(const ResultsInput& input, const ResultMeasures& measures,
                              const CaptureStatus& capture, const AudioSinkSnapshot& audio);

// The level in dBFS of the first tone whose frequency differs from `frequencyHz` by less than
// 0.01 Hz; minus infinity when `frequencyHz` is 0 or less (or NaN) or no tone matches.
double toneLevelDbfs(const AudioSinkSnapshot& audio, double frequencyHz);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid subpart);
// valid text comes back unchanged.
std::string replaceInvalidUtf8(std::string_view text);

// A double quote, `escapeJsonText` of the text, a double quote. The text must be valid UTF-8 for
// the result to be a valid JSON string; pass foreign text through `replaceInvalidUtf8` first.
std::string quoteJsonText(std::string_view utf8);

// One CSV double: 9 significant digits in general notation; "inf", "-inf", and "nan" for every
// NaN whatever its sign bit. With `emptyWhenNotFinite` a value that is not finite is an empty
// field. Independent of the locale.
void appendCsvDouble(std::string& out, double value, bool emptyWhenNotFinite = false);

// The text of each CSV file, header line first, lines ending in LF.
std::string composeSourceFramesCsv(const std::vector<SourceFrameRecord>& records);
std::string composeVideoFramesCsv(const std::vector<OutputFrameRecord>& records);
std::string composeAudioBlocksCsv(const std::vector<AudioBlockRecord>& records);
std::string composePerformanceCsv(const std::vector<PerformanceSampleRecord>& records);
std::string composeMarkersCsv(const std::vector<MarkerRecord>& records);

// The whole summary.json text, ending in "}" and LF.
std::string composeSummaryJson(const ResultsInput& input, const ResultMeasures& measures,
                               const ResultVerdicts& verdicts, const CaptureStatus& capture,
                               const AudioSinkSnapshot& audio);

// Writes the five CSV files and summary.json and returns the verdicts. Throws
// std::filesystem::filesystem_error for the operation "create_directories" when the output
// directory cannot be created, and std::runtime_error "cannot create result file: <path>" when
// a file cannot be created or completely written. With `onFailure` set nothing is thrown for a
// file: each one that cannot be written is reported there (with the system's cause), the others
// are written, and the verdicts are returned all the same.
ResultVerdicts writeResults(const ResultsInput& input, const MeasurementRecorder& recorder,
                            const CaptureStatus& capture, const AudioSinkSnapshot& audio,
                            const OutputFileFailureReport& onFailure = {});

// Creates `directory` with its missing parents; a failure throws a filesystem error for the
// operation "create_directories" naming the path (never the library's own wording).
void createResultDirectory(const std::filesystem::path& directory);

}  // namespace poc
