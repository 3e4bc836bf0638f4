// kestova-output-ndi: publishes one route's egress stream as an NDI source, controlled through
// its control pipe (host mode), or sends one command to a running host (client mode).

#include <string>
#include <vector>

#include "kestova/output_ndi/adapter_program.hpp"
#include "kestova/platform/console.hpp"
#include "kestova/platform/stop_signal.hpp"

int main(int argc, char** argv) {
  // Before anything is opened: a closed 1 or 2 would otherwise become the control pipe or the
  // configuration file, and output lines would land there.
  kestova::platform::reopenClosedStandardDescriptors();
  kestova::platform::ignoreBrokenPipeSignal();
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kestova::output_ndi::runAdapterProgram(arguments);
}
