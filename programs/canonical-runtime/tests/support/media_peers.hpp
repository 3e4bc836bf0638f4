#pragma once
// Test peers that speak the media packet protocol over real loopback sockets: a recorder that
// plays a router's ingress (or any listener) and a consumer that plays an output window on an
// egress endpoint. Each records what it received, with arrival times, for the tests to inspect.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestova/media/packet.hpp"
#include "kestova/platform/socket.hpp"

namespace kestova::testing {

// Packet types by their numbers on the wire, as the recorder keeps them.
inline constexpr std::uint16_t kHello = 1, kVideoFormat = 2, kAudioFormat = 3, kVideo = 4,
                               kAudio = 5, kEof = 6, kSignal = 8, kReference = 9;

struct ReceivedPacket {
  int connection = 0;  // 1 for the first accepted or made connection, then 2, ...
  std::uint16_t type = 0;
  std::uint32_t stream = 0;
  std::uint64_t sequence = 0;
  std::uint64_t ptsNs = 0;
  std::uint64_t durationNs = 0;
  std::size_t payloadBytes = 0;
  std::uint32_t crc32 = 0;
  std::string text;       // the payload of text packets (hello, formats, signal state, error)
  bool black = false;     // an NV12 picture of luma 16 and chroma 128
  bool silent = false;    // a non-empty block of zero bytes
  std::int64_t arrivalNs = 0;
  std::optional<std::uint32_t> probed;  // what the peer's PayloadProbe read from the payload
};

// Reads one number that a test cares about (a frame number painted into the picture, say) out of
// a packet while its payload is still at hand; the log keeps only the result, never the payload.
using PayloadProbe = std::function<std::optional<std::uint32_t>(const media::MediaPacket&)>;

// True when the payload is a black NV12 picture (luma 16, chroma 128) of any size.
bool isBlackNv12(const std::vector<std::uint8_t>& payload);

ReceivedPacket describePacket(const media::MediaPacket& packet, int connection);

// A port for an endpoint that something listens on later in the test (a program under test, a
// recorder that starts late): free when handed out and never handed to another test, but nothing
// keeps a process outside the tests from taking it. Where nothing may listen, use RefusingPort.
std::uint16_t freePort();

// A loopback port where nothing listens while this object lives: a socket is bound there and
// never listens, so connections are refused and no listener of any process can take the port.
class RefusingPort {
 public:
  RefusingPort();
  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return std::to_string(port_); }  // a port endpoint in decimal

 private:
  platform::Socket socket_;
  std::uint16_t port_ = 0;
};

// Thread-safe list of received packets with waiting helpers.
class PacketLog {
 public:
  void add(ReceivedPacket packet);
  std::vector<ReceivedPacket> snapshot() const;
  std::size_t size() const;
  // Waits until the predicate holds for the packets so far; false on timeout.
  bool waitFor(const std::function<bool(const std::vector<ReceivedPacket>&)>& predicate,
               std::int64_t timeoutMs) const;
  // Waits for at least `count` packets of the type (0: any type).
  bool waitForCount(std::uint16_t type, std::size_t count, std::int64_t timeoutMs) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedPacket> packets_;
};

std::size_t countType(const std::vector<ReceivedPacket>& packets, std::uint16_t type);

// The router stand-in's command line between an ingress and an egress port, writing its summary
// to `summaryPath`; `options` (queue bound, send timeout, --stop-after-eof ...) go in between.
std::vector<std::string> routerArguments(std::uint16_t ingress, std::uint16_t egress,
                                         const std::vector<std::string>& options,
                                         const std::string& summaryPath);

// Listens on a port and records every packet of every connection, one connection at a time.
class PacketRecorder {
 public:
  enum class Mode {
    read,           // read everything
    closeAtOnce,    // accept and close each connection at once
    neverRead,      // accept and keep the connection without reading
    garbage,        // write junk bytes to each connection, then read as usual
  };
  // port 0: a free port. `probe` (optional) runs on every packet read.
  explicit PacketRecorder(std::uint16_t port = 0, Mode mode = Mode::read, PayloadProbe probe = {});
  ~PacketRecorder();
  PacketRecorder(const PacketRecorder&) = delete;
  PacketRecorder& operator=(const PacketRecorder&) = delete;

  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return std::to_string(port_); }
  const PacketLog& log() const { return log_; }
  int connections() const { return connections_.load(); }
  std::vector<std::int64_t> acceptTimes() const;
  // Stops reading the current and every later connection (they stay open).
  void stopReading() { stopReading_.store(true); }
  // Closes the current connection; the next one is accepted as usual.
  void dropConnection();

 private:
  void run();

  Mode mode_;
  PayloadProbe probe_;
  platform::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stopReading_{false};
  std::atomic<bool> dropRequested_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::int64_t> acceptTimes_;
  PacketLog log_;
  std::thread thread_;
};

// Connects to an egress port, sends a hello and records what it receives.
class TestConsumer {
 public:
  // Connects within connectTimeoutMs; valid() tells whether it did. The default leaves a router
  // that was started just before on a loaded machine time to listen. `probe` (optional) runs on
  // every packet read.
  TestConsumer(std::uint16_t port, const std::string& role, const std::string& sharedSessionId = "",
               std::int32_t connectTimeoutMs = 15000, PayloadProbe probe = {});
  ~TestConsumer();
  TestConsumer(const TestConsumer&) = delete;
  TestConsumer& operator=(const TestConsumer&) = delete;

  bool valid() const { return connected_; }
  const PacketLog& log() const { return log_; }
  // Stops reading; the connection stays open, so the sender's buffers fill up.
  void stopReading() { stopReading_.store(true); }
  // True once the peer closed the connection (or it failed).
  bool ended() const { return ended_.load(); }

 private:
  void run();

  PayloadProbe probe_;
  platform::Socket socket_;
  bool connected_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stopReading_{false};
  std::atomic<bool> ended_{false};
  PacketLog log_;
  std::thread thread_;
};

}  // namespace kestova::testing
