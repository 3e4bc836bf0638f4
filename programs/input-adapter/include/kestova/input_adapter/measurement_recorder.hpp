#pragma once
// What a run observes about itself, kept in order until the results are written.
//
// The threads that observe something append it here while the run goes on: the capture's frame
// thread (source frames, "video_rise" markers), the paced output loop (output frames), the audio
// source's thread (audio blocks, "audio_rise" markers) and the performance sampler (samples).
// One mutex guards the five lists; an append holds it only for the move into its list, so no
// observer waits longer than another thread's append. The lists are deques: an append never
// moves what a list already holds, which a vector's doubling would do under the lock (tens of
// MiB an hour into a run, while the paced loop waits to append its tick), leaving the old
// buffer to the allocator as well. Each list keeps the order of its appends
// (so the appends of one thread stay in that thread's order) and nothing is removed during a run.
// The results writer takes snapshots after the observers have stopped, so its copies are complete.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace poc {

// One frame delivered by the window capture.
struct SourceFrameRecord {
  std::uint64_t source_sequence = 0;
  std::int64_t source_qpc_100ns = 0;  // arrival on the counter timeline
};

// One paced output tick.
struct OutputFrameRecord {
  std::uint64_t output_index = 0;
  std::uint64_t source_sequence = 0;      // the source frame shown
  std::int64_t scheduled_qpc_100ns = 0;   // the tick's deadline
  std::int64_t source_qpc_100ns = 0;      // arrival of the shown source frame
  double deadline_late_ms = 0.0;
  double video_processor_submit_ms = 0.0;  // may be not finite
  double marker_luma = 0.0;                // not finite when there is no marker value
  bool repeated = false;                   // the same source frame as the tick before
};

// One audio block handled by the audio source.
struct AudioBlockRecord {
  std::uint64_t block_index = 0;
  std::int64_t qpc_100ns = 0;  // start of the block, timeline offset applied
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  double rms_left_dbfs = 0.0;  // minus infinity for silence
  double rms_right_dbfs = 0.0;
  double peak_left_dbfs = 0.0;
  double peak_right_dbfs = 0.0;
};

// One tick of the performance sampler.
struct PerformanceSampleRecord {
  double elapsed_seconds = 0.0;
  double adapter_cpu_percent = 0.0;
  double target_cpu_percent = 0.0;
  double gpu_engine_percent = 0.0;  // may be not finite when no value is available
  std::uint64_t working_set_bytes = 0;
  std::uint64_t private_bytes = 0;
  std::uint64_t gpu_local_bytes = 0;
};

// One detected marker event.
struct MarkerRecord {
  std::int64_t qpc_100ns = 0;
  std::string kind;  // "video_rise" or "audio_rise"
};

class MeasurementRecorder {
 public:
  void recordSourceFrame(SourceFrameRecord record);
  void recordOutputFrame(OutputFrameRecord record);
  void recordAudioBlock(AudioBlockRecord record);
  void recordPerformanceSample(PerformanceSampleRecord record);
  void recordMarker(MarkerRecord record);

  std::vector<SourceFrameRecord> snapshotSourceFrames() const;
  std::vector<OutputFrameRecord> snapshotOutputFrames() const;
  std::vector<AudioBlockRecord> snapshotAudioBlocks() const;
  std::vector<PerformanceSampleRecord> snapshotPerformanceSamples() const;
  std::vector<MarkerRecord> snapshotMarkers() const;

 private:
  mutable std::mutex mutex_;
  std::deque<SourceFrameRecord> sourceFrames_;
  std::deque<OutputFrameRecord> outputFrames_;
  std::deque<AudioBlockRecord> audioBlocks_;
  std::deque<PerformanceSampleRecord> performanceSamples_;
  std::deque<MarkerRecord> markers_;
};

}  // namespace poc
