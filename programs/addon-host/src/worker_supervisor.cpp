#include "kestova/addon_host/worker_supervisor.hpp"

namespace kestova::addon_host {

std::string_view workerStateName(WorkerState state) {
  switch (state) {
    case WorkerState::stopped: return "stopped";
    case WorkerState::starting: return "starting";
    case WorkerState::running: return "running";
    case WorkerState::stopping: return "stopping";
    case WorkerState::startup_failed: return "startup_failed";
    case WorkerState::crashed: return "crashed";
    case WorkerState::hung: return "hung";
    case WorkerState::stop_timeout: return "stop_timeout";
  }
  return "crashed";
}

std::string workerEventName(std::string_view component, std::string_view kind,
                            std::uint64_t hostProcessId, std::uint64_t generation) {
  std::string name = "Local\\talovin2-addon-";
  name.append(component).append("-").append(kind).append("-");
  name += std::to_string(hostProcessId) + "-" + std::to_string(generation);
  return name;
}

}  // namespace kestova::addon_host
