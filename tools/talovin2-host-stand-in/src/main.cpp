// talovin2-host-stand-in: stands in for the host application (see --help).

#include <cstdio>
#include <string>
#include <vector>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/stop_signal.hpp"
#include "kestova/platform/x11_window.hpp"
#include "options.hpp"
#include "window_role.hpp"

namespace {

constexpr const char* kName = "talovin2-host-stand-in";

}  // namespace

int main(int argc, char** argv) {
  using namespace kestova;
  platform::ignoreBrokenPipeSignal();
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const host_stand_in::ParseResult parsed = host_stand_in::parseOptions(arguments);
  if (parsed.options.help) {
    std::fputs(host_stand_in::usageText().c_str(), stdout);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s: %s (see --help)\n", kName, parsed.error.c_str());
    return 2;
  }
  platform::installStopSignalHandlers();

  std::unique_ptr<platform::WindowLoop> loop;
  std::unique_ptr<host_stand_in::WindowRole> window;
  if (parsed.options.windowRole) {
    std::uint32_t code = 0;
    loop = platform::WindowLoop::open(parsed.options.window.display, &code);
    if (!loop) {
      std::fprintf(stderr, "%s: cannot open the X display (code %u)\n", kName, code);
      return 1;
    }
    window = std::make_unique<host_stand_in::WindowRole>(parsed.options.window, stdout);
    std::string error;
    if (!window->start(*loop, error)) {
      std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
      return 1;
    }
    loop->watchReadable(platform::stopSignalEventHandle(), [&] { loop->quit(); });
  }

  while (loop) {
    const auto result = loop->dispatchUntil(window->nextDeadlineNs());
    if (result == platform::WindowLoop::Dispatch::quit) {
      break;
    }
    if (result == platform::WindowLoop::Dispatch::connectionLost) {
      std::fprintf(stderr, "%s: the connection to the X display was lost\n", kName);
      return 1;
    }
    if (window->closeRequested()) {
      break;
    }
    window->tick(platform::nowNs());
  }
  return 0;
}
