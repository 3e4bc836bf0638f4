// kestova-canonical-runtime: the canonical 24/1 media runtime.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestova/canonical/input_session.hpp"
#include "kestova/canonical/runtime_app.hpp"
#include "kestova/common/frame_trace.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/stop_signal.hpp"

int main(int argc, char** argv) {
  // Each "core: " line reaches a redirected log as soon as it is complete.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Without this, on POSIX systems, writing to a pipe whose reader has gone would end the process
  // instead of returning an error.
  kestova::platform::ignoreBrokenPipeSignal();
  kestova::platform::installStopSignalHandlers();

  kestova::common::frame_trace::startFromEnvironment("canonical-runtime");

  // Skips the program name. With argc 0 the offset is 0 too, so the range is empty instead of
  // starting past its end.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  kestova::canonical::RuntimeEnvironment environment;
  // getenv returns null for an unset variable, and building a string from null is undefined.
  if (const char* value = std::getenv(kestova::canonical::kReadyVideoFramesVariable)) {
    environment.readyVideoFrames = std::string(value);
  }
  environment.processId = static_cast<std::uint32_t>(kestova::platform::currentProcessId());
  kestova::canonical::RuntimeHooks hooks;
  hooks.acceptInputLoop = kestova::canonical::acceptInputLoop;
  return kestova::canonical::runCanonicalRuntime(arguments, environment, hooks);
}
