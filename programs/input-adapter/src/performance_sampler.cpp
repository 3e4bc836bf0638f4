#include "kestova/input_adapter/performance_sampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "kestova/common/hresult.hpp"
#include "kestova/common/time.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/stop_signal.hpp"
#include "thread_join.hpp"

namespace poc {

namespace platform = kestova::platform;

namespace {

class SystemLoadReader final : public ProcessLoadReader {
 public:
  SystemLoadReader(platform::ProcessLoadProbe self, platform::ProcessLoadProbe target,
                   std::int64_t qpcFrequency)
      : self_(std::move(self)), target_(std::move(target)), qpcFrequency_(qpcFrequency) {}

  std::int64_t now100ns() override { return readQpc100ns(qpcFrequency_); }

  std::optional<std::int64_t> selfCpuTime100ns() override { return cpu100ns(self_); }
  std::optional<std::int64_t> targetCpuTime100ns() override { return cpu100ns(target_); }

  std::optional<Memory> selfMemory() override {
    const std::optional<platform::ProcessMemoryUse> use = self_.memoryUse();
    if (!use) {
      return std::nullopt;
    }
    return Memory{use->residentBytes, use->privateBytes};
  }

  std::uint32_t processorCount() override { return platform::onlineProcessorCount(); }

 private:
  static std::optional<std::int64_t> cpu100ns(const platform::ProcessLoadProbe& probe) {
    const std::optional<platform::ProcessCpuTime> time = probe.cpuTime();
    if (!time) {
      return std::nullopt;
    }
    return time->totalNs() / 100;
  }

  platform::ProcessLoadProbe self_;
  platform::ProcessLoadProbe target_;
  std::int64_t qpcFrequency_;
};

platform::ProcessLoadProbe openProbe(std::int64_t pid, const char* operation) {
  std::uint32_t error = 0;
  std::optional<platform::ProcessLoadProbe> probe = platform::ProcessLoadProbe::open(pid, &error);
  if (!probe) {
    throw HResultError(hresultFromWin32(error != 0 ? error : 31), operation);
  }
  return std::move(*probe);
}

// One process's CPU time and the counter time it was read at, in 100 ns units.
struct Baseline {
  std::int64_t cpu = 0;
  std::int64_t wall = 0;
};

// CPU load over the interval since `baseline`, percent of the whole machine; 0 when the
// interval is empty or the reading went backwards (a kernel never reports that for one process).
double cpuPercent(const Baseline& baseline, std::int64_t cpu, std::int64_t wall,
                  std::uint32_t processors) {
  const std::int64_t wallDelta = wall - baseline.wall;
  const std::int64_t cpuDelta = cpu - baseline.cpu;
  if (wallDelta <= 0 || processors == 0 || cpuDelta < 0) {
    return 0.0;
  }
  return static_cast<double>(cpuDelta) * 100.0 / static_cast<double>(wallDelta) /
         static_cast<double>(processors);
}

}  // namespace

std::unique_ptr<ProcessLoadReader> openProcessLoadReader(std::uint32_t targetProcessId,
                                                         std::int64_t qpcFrequency) {
  platform::ProcessLoadProbe self = openProbe(platform::currentProcessId(), "OpenProcess(self)");
  platform::ProcessLoadProbe target = openProbe(targetProcessId, "OpenProcess(target)");
  return std::make_unique<SystemLoadReader>(std::move(self), std::move(target), qpcFrequency);
}

struct PerformanceSampler::Wake {
  platform::LocalEvent stop;
};

PerformanceSampler::PerformanceSampler(std::uint32_t targetProcessId,
                                       MeasurementRecorder* recorders, std::int64_t qpcFrequency,
                                       GpuMemoryQuery gpuMemoryQuery)
    : PerformanceSampler(targetProcessId != 0 && recorders != nullptr && qpcFrequency > 0
                             ? openProcessLoadReader(targetProcessId, qpcFrequency)
                             : nullptr,
                         recorders, std::move(gpuMemoryQuery), std::chrono::milliseconds(1000)) {}

PerformanceSampler::PerformanceSampler(std::unique_ptr<ProcessLoadReader> reader,
                                       MeasurementRecorder* recorders,
                                       GpuMemoryQuery gpuMemoryQuery,
                                       std::chrono::milliseconds interval)
    : reader_(std::move(reader)),
      recorders_(recorders),
      gpuMemoryQuery_(std::move(gpuMemoryQuery)),
      interval_(interval) {
  if (reader_) {
    processorCount_ = std::max<std::uint32_t>(1, reader_->processorCount());
  }
}

PerformanceSampler::~PerformanceSampler() {
  try {
    stop();
  } catch (...) {
    // Only a stop from the sampling thread itself throws, and no such call exists.
  }
}

void PerformanceSampler::start() {
  if (running_.exchange(true)) {
    return;
  }
  // A thread that is still joinable ended already (a stop raced it); join it before another.
  if (thread_.joinable()) {
    thread_.join();
  }
  std::uint32_t error = 0;
  std::optional<platform::LocalEvent> stopEvent =
      platform::LocalEvent::create(platform::EventReset::manual, false, &error);
  if (!stopEvent) {
    running_ = false;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  wake_ = std::make_unique<Wake>(Wake{std::move(*stopEvent)});
  try {
    thread_ = std::thread([this] { sample(); });
  } catch (const std::system_error&) {
    running_ = false;
    wake_.reset();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
}

void PerformanceSampler::stop() {
  running_.exchange(false);
  if (wake_) {
    wake_->stop.set();
  }
  joinWorker(thread_);
  wake_.reset();
}

void PerformanceSampler::sample() {
  // Stop signals belong to the main thread; here they would only interrupt the wait.
  platform::blockStopSignalsInThisThread();

  // Baselines; a process whose first reading fails starts from its first good one.
  std::optional<Baseline> selfBaseline;
  std::optional<Baseline> targetBaseline;
  if (reader_) {
    const std::int64_t wall = reader_->now100ns();
    if (const auto cpu = reader_->selfCpuTime100ns()) {
      selfBaseline = Baseline{*cpu, wall};
    }
    if (const auto cpu = reader_->targetCpuTime100ns()) {
      targetBaseline = Baseline{*cpu, wall};
    }
  }
  const std::int64_t startNs = platform::nowNs();

  // Nothing escapes this thread: a failure (no memory for a record) ends the sampling, and the
  // run goes on without further samples.
  try {
    while (running_.load()) {
      const platform::EventWaitResult waited = wake_->stop.wait(interval_.count());
      if (!waited.timedOut() || !running_.load()) {
        break;
      }
      PerformanceSampleRecord record;
      record.gpu_engine_percent = std::numeric_limits<double>::quiet_NaN();
      if (reader_) {
        const std::int64_t wall = reader_->now100ns();
        const std::optional<std::int64_t> selfCpu = reader_->selfCpuTime100ns();
        const std::optional<std::int64_t> targetCpu = reader_->targetCpuTime100ns();
        if (const std::optional<ProcessLoadReader::Memory> memory = reader_->selfMemory()) {
          record.working_set_bytes = memory->workingSetBytes;
          record.private_bytes = memory->privateBytes;
        }
        // A failed reading gives 0 and leaves its baseline as it was.
        if (selfCpu) {
          if (selfBaseline) {
            record.adapter_cpu_percent = cpuPercent(*selfBaseline, *selfCpu, wall, processorCount_);
          }
          selfBaseline = Baseline{*selfCpu, wall};
        }
        if (targetCpu) {
          if (targetBaseline) {
            record.target_cpu_percent =
                cpuPercent(*targetBaseline, *targetCpu, wall, processorCount_);
          }
          targetBaseline = Baseline{*targetCpu, wall};
        }
      }
      record.elapsed_seconds = static_cast<double>(platform::nowNs() - startNs) / 1e9;
      record.gpu_local_bytes = gpuMemoryQuery_ ? gpuMemoryQuery_() : 0;
      if (recorders_ != nullptr) {
        recorders_->recordPerformanceSample(record);
      }
    }
  } catch (...) {
    // Ends the sampling; the samples taken so far stay.
  }
}

}  // namespace poc
