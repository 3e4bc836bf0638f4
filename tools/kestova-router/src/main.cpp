// kestova-router: a small fan-out router for one route of the media system.

#include <cstdio>
#include <string>
#include <vector>

#include "kestova/common/frame_trace.hpp"
#include "kestova/platform/stop_signal.hpp"
#include "router.hpp"

// Turns the command line into options, starts one router and polls it until it finishes, with a
// stop signal only asking it to end; exits with 2 for bad arguments, 3 for a failed start,
// otherwise 0.
int main(int argc, char** argv) {
  // Line buffering hands over each finished line at once, even when stdout is a pipe or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  kestova::platform::ignoreBrokenPipeSignal();
  kestova::platform::installStopSignalHandlers();

  kestova::common::frame_trace::startFromEnvironment("router");

  // Skips the program name; with argc 0 the range is empty instead of starting past its end.
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  kestova::router::RouterOptions options = kestova::router::parseRouterOptions(arguments);
  if (!options.errorText.empty()) {
    std::fprintf(stderr, "kestova-router: %s\n%s\n", options.errorText.c_str(),
                 kestova::router::routerUsage().c_str());
    return 2;
  }

  kestova::router::Router router(std::move(options));
  {
    // Worker threads leave the stop signals to this thread.
    const kestova::platform::StopSignalBlock block;
    std::string error;
    if (!router.start(error)) {
      std::fprintf(stderr, "kestova-router: %s\n", error.c_str());
      return 3;
    }
  }
  // A stop request does not leave the loop: requestStop() may be called again on each pass until
  // waitFinished() returns true.
  while (!router.waitFinished(25)) {
    if (kestova::platform::stopSignalled()) {
      router.requestStop();
    }
  }
  router.shutdown();
  return 0;
}
