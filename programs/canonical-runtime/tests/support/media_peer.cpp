// A small peer program for the tests that run it as another user:
//
//   kestova-media-peer knock PORT COUNT INTERVAL_MS
//       connects to 127.0.0.1:PORT and closes at once, COUNT times, INTERVAL_MS apart; prints
//       "knocked=N" (the connections made)
//   kestova-media-peer consume PORT ROLE
//       connects to an egress endpoint, introduces itself with a hello of ROLE and reads packets
//       until the connection ends or 10 s pass; prints "packets=N ended=closed|timeout"
//
// Exit codes: 0 done, 1 the first connection failed, 2 usage.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "kestova/media/packet.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/stop_signal.hpp"

namespace media = kestova::media;
namespace platform = kestova::platform;

namespace {

constexpr std::int32_t kConnectTimeoutMs = 15000;
constexpr std::int64_t kConsumeNs = 10'000'000'000;

int knock(std::uint16_t port, int count, std::int64_t intervalMs) {
  int knocked = 0;
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      platform::sleepUntilNs(platform::nowNs() + intervalMs * 1'000'000);
    }
    media::Socket socket = media::connectLoopback(port, kConnectTimeoutMs);
    if (!socket) {
      break;
    }
    ++knocked;
    socket.reset();  // closed without a word
  }
  std::printf("knocked=%d\n", knocked);
  return knocked > 0 ? 0 : 1;
}

int consume(std::uint16_t port, const std::string& role) {
  media::Socket socket = media::connectLoopback(port, kConnectTimeoutMs);
  if (!socket) {
    std::printf("packets=0 ended=no_connection\n");
    return 1;
  }
  std::uint64_t packets = 0;
  const char* ended = "timeout";
  // A hello that cannot be sent means the other side has closed already.
  if (!media::writePacket(socket.get(), media::buildHelloPayload(role, ""))) {
    ended = "closed";
  } else {
    const std::int64_t deadline = platform::nowNs() + kConsumeNs;
    while (platform::nowNs() < deadline) {
      const int ready = media::waitSocketReadable(socket.get(), 100);
      if (ready == 1) {
        continue;
      }
      media::MediaPacket packet;
      if (ready != 0 || !media::readPacket(socket.get(), packet)) {
        ended = "closed";
        break;
      }
      ++packets;
    }
  }
  std::printf("packets=%llu ended=%s\n", static_cast<unsigned long long>(packets), ended);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignoreBrokenPipeSignal();
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 4 && args[0] == "knock") {
      return knock(static_cast<std::uint16_t>(std::stoul(args[1])), std::stoi(args[2]),
                   std::stoll(args[3]));
    }
    if (args.size() == 3 && args[0] == "consume") {
      return consume(static_cast<std::uint16_t>(std::stoul(args[1])), args[2]);
    }
  } catch (const std::exception&) {
  }
  std::fprintf(stderr,
               "usage: kestova-media-peer knock PORT COUNT INTERVAL_MS | consume PORT ROLE\n");
  return 2;
}
