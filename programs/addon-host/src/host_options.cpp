#include "kestova/addon_host/host_options.hpp"

namespace kestova::addon_host {

WorkerSpec makeGenericWorkerSpec() {
  WorkerSpec spec;
  spec.name = "worker";
  spec.restartLimit = 0;
  spec.isGenericWorker = true;
  return spec;
}

std::array<WorkerSpec, componentWorkerCount> makeDefaultComponentWorkers() {
  std::array<WorkerSpec, componentWorkerCount> specs;
  const char* names[] = {"input", "core", "output", "ndi", "operatorMonitor"};
  for (std::size_t i = 0; i < componentWorkerCount; ++i) specs[i].name = names[i];
  return specs;
}

std::string takeOptionValue(int& index, int argc, const char* const* argv) {
  if (index + 1 >= argc) throw std::invalid_argument("missing option value");
  ++index;
  return argv[index];
}

std::int64_t parseBoundedInteger(std::string_view, std::int64_t, std::int64_t,
                                 const std::string& message) {
  throw std::invalid_argument(message);
}

HostCommandLine parseHostOptions(int, const char* const*) {
  throw std::invalid_argument("--controller-pid is required");
}

std::vector<WorkerSpec> makeWorkerSpecs(const HostOptions& options) {
  return {options.genericWorker};
}

std::string hostUsageText() { return {}; }
void printHostUsage() {}

}  // namespace kestova::addon_host
