// kestova-test-publisher: sends a test input to the canonical runtime's input endpoint.

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kestova/platform/stop_signal.hpp"
#include "publisher.hpp"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  kestova::platform::ignoreBrokenPipeSignal();
  kestova::platform::installStopSignalHandlers();

  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string error;
  const kestova::publisher::PublisherOptions options =
      kestova::publisher::parsePublisherOptions(arguments, error);
  if (error == "help") {
    std::fputs(kestova::publisher::publisherUsage().c_str(), stdout);
    return 0;
  }
  if (!error.empty()) {
    std::fprintf(stderr, "kestova-test-publisher: %s\n%s", error.c_str(),
                 kestova::publisher::publisherUsage().c_str());
    return 2;
  }

  // SIGINT, SIGTERM, SIGQUIT and SIGHUP end the stream with an eof (when connected), in every
  // state, also while the publisher still waits for a listener.
  std::atomic<bool> stop{false};
  kestova::publisher::PublisherResult result;
  std::thread sender;
  {
    // Only the sender starts with the stop signals blocked; this thread must take them, so the
    // guard ends before it waits.
    const kestova::platform::StopSignalBlock block;
    sender = std::thread([&] {
      result = kestova::publisher::TestPublisher(options).run(
          stop, {}, [](const std::string& line) { std::printf("%s\n", line.c_str()); });
      stop.store(true);
    });
  }
  while (!stop.load()) {
    if (kestova::platform::waitForStopSignal(25)) {
      stop.store(true);
    }
  }
  sender.join();
  if (!result.error.empty()) {
    std::fprintf(stderr, "kestova-test-publisher: %s\n", result.error.c_str());
    return 1;
  }
  return 0;
}
