#pragma once
// A consumer of a router egress reduced to what a measurement needs: it reads every packet and
// notes when each video frame was read whole. No checksum or inspection runs between two reads, so
// the stamp is taken as soon as a frame is complete: the floor any consumer on that egress sees.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestova/media/packet.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/platform/clock.hpp"

namespace kestova::bench {

struct EgressArrival {
  std::uint64_t sequence = 0;
  std::uint64_t ptsNs = 0;
  std::int64_t atNs = 0;
};

class EgressReader {
 public:
  EgressReader(std::uint16_t egressPort, const std::string& role, int connectTimeoutMs) {
    socket_ = media::connectLoopback(egressPort, connectTimeoutMs);
    if (socket_ && media::writePacket(socket_.get(), media::buildHelloPayload(role, ""))) {
      thread_ = std::thread([this] { run(); });
    }
  }
  ~EgressReader() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  EgressReader(const EgressReader&) = delete;
  EgressReader& operator=(const EgressReader&) = delete;

  bool valid() const { return thread_.joinable(); }
  std::vector<EgressArrival> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  std::size_t frames() const {
    std::lock_guard lock(mutex_);
    return arrivals_.size();
  }

 private:
  void run() {
    media::MediaPacket packet;
    while (!stop_) {
      const int ready = media::waitSocketReadable(socket_.get(), 100);
      if (ready == 1) {
        continue;
      }
      if (ready == 2 || !media::readPacket(socket_.get(), packet)) {
        break;
      }
      const std::int64_t at = platform::nowNs();
      if (packet.header.type == media::MediaPacketType::videoFrame) {
        std::lock_guard lock(mutex_);
        arrivals_.push_back({packet.header.sequence, packet.header.ptsNs, at});
      } else if (packet.header.type == media::MediaPacketType::eof) {
        break;
      }
    }
  }

  media::Socket socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<EgressArrival> arrivals_;
};

}  // namespace kestova::bench
