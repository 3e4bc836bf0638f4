// kestova-output-window: plays one route egress endpoint in a window.

#include <string>
#include <vector>

#include "kestova/output_window/sink_app.hpp"
#include "kestova/platform/stop_signal.hpp"

int main(int argc, char** argv) {
  // The standard mode has no stop request of its own: it ends with its route or its window, so
  // only the broken-pipe signal is taken away.
  kestova::platform::ignoreBrokenPipeSignal();
  const std::vector<std::string> arguments(argv, argv + argc);
  return media_poc::runSink(arguments, media_poc::processConsole());
}
