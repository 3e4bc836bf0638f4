/*
 * Collects five kinds of measurement records and hands out copies of them, with one mutex guarding
 * all the lists. Records keep the order in which their calls obtained the lock, and a snapshot
 * leaves the stored records in place, so it can be taken repeatedly.
 */
#include "kestova/input_adapter/measurement_recorder.hpp"

#include <utility>

namespace poc {

// The record arrives by value, so a caller's copy is made before the lock is taken and only the
// move into the list happens under it.
void MeasurementRecorder::recordSourceFrame(SourceFrameRecord record) {
  std::lock_guard lock(mutex_);
  sourceFrames_.push_back(std::move(record));
}

void MeasurementRecorder::recordOutputFrame(OutputFrameRecord record) {
  std::lock_guard lock(mutex_);
  outputFrames_.push_back(std::move(record));
}

void MeasurementRecorder::recordAudioBlock(AudioBlockRecord record) {
  std::lock_guard lock(mutex_);
  audioBlocks_.push_back(std::move(record));
}

void MeasurementRecorder::recordPerformanceSample(PerformanceSampleRecord record) {
  std::lock_guard lock(mutex_);
  performanceSamples_.push_back(std::move(record));
}

void MeasurementRecorder::recordMarker(MarkerRecord record) {
  std::lock_guard lock(mutex_);
  markers_.push_back(std::move(record));
}

std::vector<SourceFrameRecord> MeasurementRecorder::snapshotSourceFrames() const {
  std::lock_guard lock(mutex_);
  // The returned vector is built before the lock is released, so no record can be added halfway
  // through the copy.
  return {sourceFrames_.begin(), sourceFrames_.end()};
}

std::vector<OutputFrameRecord> MeasurementRecorder::snapshotOutputFrames() const {
  std::lock_guard lock(mutex_);
  return {outputFrames_.begin(), outputFrames_.end()};
}

std::vector<AudioBlockRecord> MeasurementRecorder::snapshotAudioBlocks() const {
  std::lock_guard lock(mutex_);
  return {audioBlocks_.begin(), audioBlocks_.end()};
}

std::vector<PerformanceSampleRecord> MeasurementRecorder::snapshotPerformanceSamples() const {
  std::lock_guard lock(mutex_);
  return {performanceSamples_.begin(), performanceSamples_.end()};
}

std::vector<MarkerRecord> MeasurementRecorder::snapshotMarkers() const {
  std::lock_guard lock(mutex_);
  return {markers_.begin(), markers_.end()};
}

}  // namespace poc
