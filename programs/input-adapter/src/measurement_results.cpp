#include "kestova/input_adapter/measurement_results.hpp"

namespace poc {

RecordedRun snapshotRecordedRun(const MeasurementRecorder& recorder) {
  return RecordedRun{recorder.snapshotSourceFrames(), recorder.snapshotOutputFrames(),
                     recorder.snapshotAudioBlocks(), recorder.snapshotPerformanceSamples(),
                     recorder.snapshotMarkers()};
}

ResultMeasures measureResults(const ResultsInput&, const RecordedRun&, const CaptureStatus&,
                              const AudioSinkSnapshot&) {
  return {};
}

ResultVerdicts decideVerdicts(const ResultsInput&, const ResultMeasures&, const CaptureStatus&,
                              const AudioSinkSnapshot&) {
  return {};
}

double toneLevelDbfs(const AudioSinkSnapshot&, double) { return 0.0; }
std::string replaceInvalidUtf8(std::string_view text) { return std::string(text); }
std::string quoteJsonText(std::string_view utf8) { return std::string(utf8); }
void appendCsvDouble(std::string&, double, bool) {}
std::string composeSourceFramesCsv(const std::vector<SourceFrameRecord>&) { return {}; }
std::string composeVideoFramesCsv(const std::vector<OutputFrameRecord>&) { return {}; }
std::string composeAudioBlocksCsv(const std::vector<AudioBlockRecord>&) { return {}; }
std::string composePerformanceCsv(const std::vector<PerformanceSampleRecord>&) { return {}; }
std::string composeMarkersCsv(const std::vector<MarkerRecord>&) { return {}; }
std::string composeSummaryJson(const ResultsInput&, const ResultMeasures&, const ResultVerdicts&,
                               const CaptureStatus&, const AudioSinkSnapshot&) {
  return {};
}
ResultVerdicts writeResults(const ResultsInput&, const MeasurementRecorder&, const CaptureStatus&,
                            const AudioSinkSnapshot&) {
  return {};
}
void createResultDirectory(const std::filesystem::path&) {}

}  // namespace poc
