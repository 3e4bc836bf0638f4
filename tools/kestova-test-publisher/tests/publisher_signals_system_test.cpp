// kestova-test-publisher as a user meets it: every stop signal ends it promptly in every state,
// with an eof first when it is connected and between packets.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/platform/socket.hpp"
#include "media_peers.hpp"

using namespace kestova::testing;
namespace media = kestova::media;
namespace kp = kestova::platform;

namespace {

struct State {
  const char* name;
  std::vector<std::string> arguments;
  bool listening;         // a listener takes the connection (else none ever will)
  const char* readyLine;  // printed once the publisher is in the state
  int exitCode;
  bool endsWithEof;
};

struct Stop {
  const char* name;
  kp::Process::Signal signal;
};

TEST(TestPublisher, EveryStopSignalEndsItPromptlyInEveryState) {
  const State states[] = {
      // The wait alone would last ten minutes.
      {"waiting for a listener", {"--connect-timeout-ms", "600000"}, false,
       "publisher: connecting to input endpoint", 1, false},
      {"streaming", {"--size", "64x64"}, true, "publisher: sent hello and formats", 0, true},
      {"paused", {"--size", "64x64", "--pause-after", "2", "--pause-ms", "600000"}, true,
       "publisher: pausing both streams", 0, true},
      // A packet is half sent: an eof now would be read as the rest of it.
      {"stalled inside a packet", {"--size", "64x64", "--violation", "stall-mid-packet"}, true,
       "publisher: stalled in the middle of a frame", 0, false},
  };
  const Stop stops[] = {{"SIGINT", kp::Process::Signal::interrupt},
                        {"SIGTERM", kp::Process::Signal::terminate},
                        {"SIGQUIT", kp::Process::Signal::quit},
                        {"SIGHUP", kp::Process::Signal::hangup}};
  for (const State& state : states) {
    for (const Stop& stop : stops) {
      SCOPED_TRACE(std::string(state.name) + ", " + stop.name);
      TempDir dir;
      kp::Socket listener;
      std::uint16_t port = 0;
      if (state.listening) {
        listener = media::listenLoopback(0);
        ASSERT_TRUE(listener);
        port = kp::localPort(listener.get());
      } else {
        // Held until the publisher is gone: a listener that took the port would end the wait.
        listener = kp::reserveTcpLoopbackPort();
        ASSERT_TRUE(listener);
        port = kp::localPort(listener.get());
      }
      std::vector<std::uint16_t> received;
      std::thread reader;
      if (state.listening) {
        reader = std::thread([&] {
          kp::Socket connection = media::acceptConnection(listener.get());
          media::MediaPacket packet;
          while (connection && media::waitSocketReadable(connection.get(), 30000) == 0 &&
                 media::readPacket(connection.get(), packet)) {
            received.push_back(static_cast<std::uint16_t>(packet.header.type));
          }
        });
      }
      std::vector<std::string> arguments = {"--endpoint", std::to_string(port)};
      arguments.insert(arguments.end(), state.arguments.begin(), state.arguments.end());
      ChildProcess publisher("kestova-test-publisher", arguments, dir.path(), "publisher");
      ASSERT_TRUE(publisher.started());
      const bool ready = publisher.waitForOutput(state.readyLine, 30000);
      EXPECT_TRUE(ready) << publisher.standardOutput() << publisher.standardError();
      if (ready) {
        ASSERT_TRUE(publisher.signal(stop.signal));
        // Generous for a loaded machine, and far below what any of the states would last.
        EXPECT_EQ(publisher.waitForExit(15000), state.exitCode)
            << publisher.standardOutput() << publisher.standardError();
      } else {
        publisher.kill();
      }
      if (reader.joinable()) {
        reader.join();
      }
      if (state.listening && ready) {
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.back() == kEof, state.endsWithEof);
      }
    }
  }
}

}  // namespace
