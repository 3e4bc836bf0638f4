/*
 * Plays the receiving end of media connections for tests and picks the ports they use.
 * PacketRecorder accepts connections and TestConsumer makes one; each reads packets on its own
 * thread, reduces them to summaries with describePacket and adds those to a PacketLog, where the
 * test thread can wait for them. The test steers a reading thread through atomic flags, which the
 * loops check between short waits.
 */
#include "media_peers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "kestova/media/helpers.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/file_lock.hpp"

namespace kestova::testing {

bool isBlackNv12(const std::vector<std::uint8_t>& payload) {
  if (payload.empty() || payload.size() % 3 != 0) {
    return false;
  }
  // NV12 stores one luma byte per pixel, then half as many chroma bytes, so two thirds are luma: a
  // 4x2 picture has 12 bytes, 12 / 3 * 2 = 8 luma and 4 chroma.
  const std::size_t luma = payload.size() / 3 * 2;
  return std::all_of(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(luma),
                     [](std::uint8_t b) { return b == 16; }) &&
         std::all_of(payload.begin() + static_cast<std::ptrdiff_t>(luma), payload.end(),
                     [](std::uint8_t b) { return b == 128; });
}

ReceivedPacket describePacket(const media::MediaPacket& packet, int connection) {
  ReceivedPacket r;
  r.connection = connection;
  r.type = static_cast<std::uint16_t>(packet.header.type);
  r.stream = static_cast<std::uint32_t>(packet.header.stream);
  r.sequence = packet.header.sequence;
  r.ptsNs = packet.header.ptsNs;
  r.durationNs = packet.header.durationNs;
  r.payloadBytes = packet.payload.size();
  r.crc32 = media::crc32(packet.payload.data(), packet.payload.size());
  switch (r.type) {
    case 1:
    case 2:
    case 3:
    case 7:
    case 8:
    case 11:
      r.text.assign(packet.payload.begin(), packet.payload.end());
      break;
    case 4:
      r.black = isBlackNv12(packet.payload);
      break;
    case 5:
      // all_of is true for an empty range, so without the first test an empty packet would count
      // as silence.
      r.silent = !packet.payload.empty() &&
                 std::all_of(packet.payload.begin(), packet.payload.end(),
                             [](std::uint8_t b) { return b == 0; });
      break;
    default:
      break;
  }
  r.arrivalNs = platform::nowNs();
  return r;
}

std::uint16_t freePort() {
  // A port for an endpoint that a test names before anything listens on it. Ports come from
  // 10000-19999, below both the hashed endpoint range and the kernel's ephemeral range, so no
  // outgoing connection or port-0 listener takes one; each is reserved for the life of this
  // process by a lock file, so tests that run in parallel processes never share one, and no port
  // is handed out twice in one process.
  constexpr std::uint16_t kFirst = 10000;
  constexpr std::uint16_t kCount = 10000;
  static std::mutex mutex;
  // The locks must outlive the call, because a port stays reserved only while its lock is held.
  static std::vector<platform::FileLock> reservations;
  // Starting from the clock makes parallel processes likely to begin their search at different
  // ports.
  static std::uint32_t next = static_cast<std::uint32_t>(platform::nowNs() / 1000) % kCount;
  std::lock_guard lock(mutex);
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "kestova-test-ports";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  for (std::uint32_t attempt = 0; attempt < kCount; ++attempt) {
    const auto port = static_cast<std::uint16_t>(kFirst + next);
    // Moving on before the checks means a rejected port is not tried again at once; after 9999
    // (port 19999) the search wraps to 0 (port 10000).
    next = (next + 1) % kCount;
    platform::FileLock reservation;
    // The lock comes before the trial listener, so two test processes do not try the same port
    // together and take each other for an outside listener.
    if (reservation.acquire(folder / std::to_string(port)) != 0) {
      continue;
    }
    // The trial listener is a temporary that ends with this condition, which leaves the port for
    // the caller to listen on.
    if (!platform::listenTcpLoopback(port, 1)) {
      continue;  // something outside the tests listens there
    }
    reservations.push_back(std::move(reservation));
    return port;
  }
  std::abort();
}

RefusingPort::RefusingPort() : socket_(platform::reserveTcpLoopbackPort()) {
  if (!socket_) {
    throw std::runtime_error("cannot reserve a loopback port: errno " +
                             std::to_string(platform::lastSocketErrno()));
  }
  port_ = platform::localPort(socket_.get());
}

void PacketLog::add(ReceivedPacket packet) {
  {
    std::lock_guard lock(mutex_);
    packets_.push_back(std::move(packet));
  }
  // Notifying after the mutex is released lets a woken waiter take it without blocking on this
  // thread.
  changed_.notify_all();
}

std::vector<ReceivedPacket> PacketLog::snapshot() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

std::size_t PacketLog::size() const {
  std::lock_guard lock(mutex_);
  return packets_.size();
}

bool PacketLog::waitFor(const std::function<bool(const std::vector<ReceivedPacket>&)>& predicate,
                        std::int64_t timeoutMs) const {
  std::unique_lock lock(mutex_);
  // The predicate runs first on the packets already logged, then after each wake-up. It runs with
  // the mutex held, so it must not call snapshot() or size() on the same log, which would
  // deadlock.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return predicate(packets_); });
}

bool PacketLog::waitForCount(std::uint16_t type, std::size_t count, std::int64_t timeoutMs) const {
  return waitFor(
      [&](const std::vector<ReceivedPacket>& packets) {
        return (type == 0 ? packets.size() : countType(packets, type)) >= count;
      },
      timeoutMs);
}

std::size_t countType(const std::vector<ReceivedPacket>& packets, std::uint16_t type) {
  return static_cast<std::size_t>(std::count_if(
      packets.begin(), packets.end(), [&](const ReceivedPacket& p) { return p.type == type; }));
}

std::vector<std::string> routerArguments(std::uint16_t ingress, std::uint16_t egress,
                                         const std::vector<std::string>& options,
                                         const std::string& summaryPath) {
  std::vector<std::string> arguments = {"--ingress-name", std::to_string(ingress), "--egress-name",
                                        std::to_string(egress)};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.insert(arguments.end(), {"--summary-path", summaryPath});
  return arguments;
}

PacketRecorder::PacketRecorder(std::uint16_t port, Mode mode, PayloadProbe probe)
    : mode_(mode), probe_(std::move(probe)) {
  listener_ = platform::listenTcpLoopback(port, 16);
  // With port 0 the system chooses the port, so the real number is read back from the socket.
  port_ = platform::localPort(listener_.get());
  // The thread starts last because run() uses the listener at once.
  thread_ = std::thread([this] { run(); });
}

PacketRecorder::~PacketRecorder() {
  // The flag must be set before the join, since it is what ends the loop in run().
  stop_.store(true);
  thread_.join();
}

std::vector<std::int64_t> PacketRecorder::acceptTimes() const {
  std::lock_guard lock(mutex_);
  return acceptTimes_;
}

void PacketRecorder::dropConnection() { dropRequested_.store(true); }

// Serves one connection at a time: while one is open, further clients wait in the listener's
// backlog until it is closed or set aside.
void PacketRecorder::run() {
  std::vector<platform::Socket> kept;  // connections held open without reading
  platform::Socket connection;
  media::MediaPacket packet;  // one buffer for every picture, not an allocation a frame
  while (!stop_.load()) {
    if (!connection) {
      // The short timeout brings the loop back to check stop_ even when nobody connects.
      if (media::waitSocketReadable(listener_.get(), 20) != 0) {
        continue;
      }
      connection = platform::acceptTcp(listener_.get());
      if (!connection) {
        continue;
      }
      const int index = ++connections_;
      (void)index;
      {
        std::lock_guard lock(mutex_);
        acceptTimes_.push_back(platform::nowNs());
      }
      if (mode_ == Mode::closeAtOnce) {
        connection.reset();
        continue;
      }
      if (mode_ == Mode::neverRead) {
        // Owning the socket here keeps the connection open until run() ends, while the loop goes
        // on to accept the next one.
        kept.push_back(std::move(connection));
        continue;
      }
      if (mode_ == Mode::garbage) {
        const std::string junk(65'536, '\x5a');
        platform::sendSome(connection.get(), junk.data(), junk.size(), true);
      }
    }
    // The exchange clears the request, so one call drops one connection; a request made while none
    // is open closes the next one that reaches this point. Checking before stopReading_ lets a
    // drop work after reading has stopped.
    if (dropRequested_.exchange(false)) {
      connection.reset();
      continue;
    }
    if (stopReading_.load()) {
      platform::sleepForMs(20);
      continue;
    }
    if (media::waitSocketReadable(connection.get(), 20) != 0) {
      continue;
    }
    // A failed read, such as when the peer closes, ends only this connection; the recorder then
    // accepts another.
    if (!media::readPacket(connection.get(), packet)) {
      connection.reset();
      continue;
    }
    ReceivedPacket received = describePacket(packet, connections_.load());
    if (probe_) {
      // The probe runs on the reading thread, before the next read reuses the packet buffer.
      received.probed = probe_(packet);
    }
    log_.add(std::move(received));
  }
}

TestConsumer::TestConsumer(std::uint16_t port, const std::string& role,
                           const std::string& sharedSessionId, std::int32_t connectTimeoutMs,
                           PayloadProbe probe)
    : probe_(std::move(probe)) {
  socket_ = media::connectLoopback(port, connectTimeoutMs);
  // The thread starts only once the hello is sent; otherwise valid() stays false and the
  // destructor finds nothing to join.
  if (socket_ && media::writePacket(socket_.get(), media::buildHelloPayload(role, sharedSessionId))) {
    connected_ = true;
    thread_ = std::thread([this] { run(); });
  }
}

TestConsumer::~TestConsumer() {
  stop_.store(true);
  if (thread_.joinable()) {
    thread_.join();
  }
}

void TestConsumer::run() {
  media::MediaPacket packet;  // one buffer for every picture, not an allocation a frame
  while (!stop_.load()) {
    if (stopReading_.load()) {
      platform::sleepForMs(20);
      continue;
    }
    const int ready = media::waitSocketReadable(socket_.get(), 20);
    // 1 means that nothing arrived in time, so the loop checks its flags again; 2 ends it without
    // trying a read.
    if (ready == 1) {
      continue;
    }
    if (ready == 2 || !media::readPacket(socket_.get(), packet)) {
      break;
    }
    ReceivedPacket received = describePacket(packet, 1);
    if (probe_) {
      received.probed = probe_(packet);
    }
    log_.add(std::move(received));
  }
  // Only the destructor sets stop_, so while a test can still ask, true means the connection
  // ended. After stopReading() the socket is no longer looked at, so a later close goes unnoticed.
  ended_.store(true);
}

}  // namespace kestova::testing
