#pragma once
// The performance sampler: once a second while a run captures, the CPU load of this program and of
// the process under observation (the target's load-sample process), this program's memory and the
// capture adapter's video memory, appended to the recorders as one performance sample.
//
// Rules every user can rely on:
// - Threads. `start`, `stop` and the destructor belong to one owner thread. The sampling thread
//   started by `start` takes the readings, calls the GPU memory callback and appends to the
//   recorders; nothing else runs on it.
// - A CPU percentage is the CPU time a process used in the interval over the wall time of the
//   interval, divided by the number of processors: percent of the whole machine, so one of eight
//   processors kept busy reads 12.5.
// - A reading that fails gives 0 for that process in that sample and keeps the previous baseline,
//   so the next good reading measures the whole interval since the last good one instead of the
//   process's lifetime. The target is read only while it is the very process that was opened
//   (alive, and carrying the start time it had when opened): once it has ended, been reaped or
//   its id been taken by another process, every later sample reads 0 for it, never a negative or
//   huge figure.
// - No GPU engine counters exist on this platform: `gpu_engine_percent` is NaN in every sample.
//   `gpu_local_bytes` is the callback's value, 0 without a callback.
// - Inert sampler: without a target id, recorders or a counter frequency nothing is opened; with
//   recorders its thread still records samples of zero CPU load (one processor), without
//   recorders it records nothing.
// - `stop` wakes the sampling thread at once (it waits on an event, never in time slices),
//   joins it and is idempotent; a `stop` before the first second has passed records no sample.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "kestova/input_adapter/measurement_recorder.hpp"

namespace poc {

// Local video memory in use on the capture adapter, in bytes; 0 when it cannot be read.
using GpuMemoryQuery = std::function<std::uint64_t()>;

// What one sample needs of the system, behind an interface so that the sampler's arithmetic can be
// tested with scripted readings.
class ProcessLoadReader {
 public:
  virtual ~ProcessLoadReader() = default;
  // The counter time of a reading, in 100 ns units.
  virtual std::int64_t now100ns() = 0;
  // CPU time used so far (all threads, not children) in 100 ns units; none when it cannot be
  // read.
  virtual std::optional<std::int64_t> selfCpuTime100ns() = 0;
  virtual std::optional<std::int64_t> targetCpuTime100ns() = 0;
  // This program's resident and private memory in bytes; none when it cannot be read.
  struct Memory {
    std::uint64_t workingSetBytes = 0;
    std::uint64_t privateBytes = 0;
  };
  virtual std::optional<Memory> selfMemory() = 0;
  // Processors the machine has online; never 0.
  virtual std::uint32_t processorCount() = 0;
};

// The system's readings for this process and `targetProcessId`, timed on the counter of
// `qpcFrequency`. Throws HResultError "OpenProcess(self)" or "OpenProcess(target)" when either
// cannot be opened.
std::unique_ptr<ProcessLoadReader> openProcessLoadReader(std::uint32_t targetProcessId,
                                                         std::int64_t qpcFrequency);

class PerformanceSampler {
 public:
  // Opens the readings when the target id, the recorders and the frequency are all present;
  // otherwise the sampler is inert. Throws as `openProcessLoadReader`.
  PerformanceSampler(std::uint32_t targetProcessId, MeasurementRecorder* recorders,
                     std::int64_t qpcFrequency, GpuMemoryQuery gpuMemoryQuery);
  // With given readings (none: inert) and sampling interval; for tests.
  PerformanceSampler(std::unique_ptr<ProcessLoadReader> reader, MeasurementRecorder* recorders,
                     GpuMemoryQuery gpuMemoryQuery, std::chrono::milliseconds interval);
  ~PerformanceSampler();
  PerformanceSampler(const PerformanceSampler&) = delete;
  PerformanceSampler& operator=(const PerformanceSampler&) = delete;

  // Starts the sampling thread; a second call while it runs does nothing. Throws std::system_error
  // (resource unavailable, try again) when the thread cannot be started.
  void start();
  // Ends and joins the sampling thread. Idempotent. Throws std::system_error (resource deadlock
  // would occur) when called from the sampling thread itself.
  void stop();

  bool inert() const { return reader_ == nullptr; }

 private:
  struct Wake;
  void sample();

  std::unique_ptr<ProcessLoadReader> reader_;
  MeasurementRecorder* recorders_;
  GpuMemoryQuery gpuMemoryQuery_;
  std::chrono::milliseconds interval_;
  std::uint32_t processorCount_ = 1;
  std::unique_ptr<Wake> wake_;
  std::thread thread_;
  std::atomic<bool> running_{false};
};

}  // namespace poc
