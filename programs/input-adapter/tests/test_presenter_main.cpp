// kestova-test-presenter: the test presenter as a process of its own, for tests that need the
// presenter in another process than the producer (the whole Input Adapter, a presenter that dies).
//
//   kestova-test-presenter --port N [--release always|never] [--action NAME --after-frames N]
//                          [--hello-pid P] [--no-checksum] [--report PATH]
//
// Runs until SIGINT or SIGTERM; then, with --report, writes "connections pools frames
// lastSlotChecksum" as one line to PATH. Exit code 2 for a bad command line or a port it cannot
// listen on.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "kestova/platform/stop_signal.hpp"
#include "test_presenter.hpp"

int main(int argc, char** argv) {
  using poc::testing::PresenterAction;
  using poc::testing::ReleaseMode;
  poc::testing::TestPresenterOptions options;
  std::string report;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--port") {
      options.port = static_cast<std::uint16_t>(std::strtoul(value.c_str(), nullptr, 10));
      ++i;
    } else if (arg == "--release") {
      options.release = value == "never" ? ReleaseMode::never : ReleaseMode::always;
      ++i;
    } else if (arg == "--action") {
      if (value == "die") {
        options.action = PresenterAction::die;
      } else if (value == "close") {
        options.action = PresenterAction::close;
      } else if (value == "end-session") {
        options.action = PresenterAction::endSession;
      } else {
        std::fprintf(stderr, "unknown action %s\n", value.c_str());
        return 2;
      }
      ++i;
    } else if (arg == "--after-frames") {
      options.actionAfterFrames = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
      ++i;
    } else if (arg == "--hello-pid") {
      options.helloPid = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
      ++i;
    } else if (arg == "--no-checksum") {
      options.checksumSlots = false;
    } else if (arg == "--report") {
      report = value;
      ++i;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  kestova::platform::installStopSignalHandlers();
  poc::testing::TestPresenter presenter(options);
  if (!presenter.listening()) {
    std::fprintf(stderr, "cannot listen on port %u\n", static_cast<unsigned>(options.port));
    return 2;
  }
  std::printf("listening %u\n", static_cast<unsigned>(presenter.port()));
  std::fflush(stdout);
  while (!kestova::platform::waitForStopSignal(1000)) {
  }
  presenter.stop();
  if (!report.empty()) {
    const auto frames = presenter.frames();
    std::ofstream out(report);
    out << presenter.connections() << ' ' << presenter.pools().size() << ' ' << frames.size()
        << ' ' << (frames.empty() ? 0 : frames.back().checksum) << '\n';
  }
  return 0;
}
