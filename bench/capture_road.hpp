#pragma once
// What the benchmarks of the capture road share: a private Xvfb with the host stand-in's window
// drawing its numbered test pattern, a loopback reader of the published stream that notes when
// each video frame has arrived whole, and the order statistics of a set of times.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "frame_code.hpp"
#include "kestova/media/packet.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/socket.hpp"
#include "stand_in_child.hpp"

namespace kestova::bench::capture {

using testing::TempDir;

inline constexpr std::int64_t kFramePeriodNs = 41'666'667;  // 24/1
inline constexpr std::uint32_t kWidth = 1920;
inline constexpr std::uint32_t kHeight = 1080;

// The host stand-in's window role on `display`: 1920x1080 at 24 pictures per second, each drawn
// picture logged with its number and the monotonic time after the server has it.
class StandInWindow {
 public:
  StandInWindow(const TempDir& dir, const std::string& display)
      : logPath_(dir / "stand-in-frames.log"),
        standIn_(display, {"--log", logPath_}, dir.path(), "stand-in"),
        id_(standIn_.windowId()) {}

  bool valid() const { return id_ != 0; }
  std::uint64_t id() const { return id_; }
  std::string idText() const {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(id_));
    return text;
  }
  int pid() const { return standIn_.pid(); }
  std::string errorOutput() const { return standIn_.child().standardError(); }

  // Frame number -> drawn_ns of every picture logged so far.
  std::unordered_map<std::uint32_t, std::int64_t> drawnTimes() const {
    std::unordered_map<std::uint32_t, std::int64_t> times;
    for (const testing::StandInFrame& frame : testing::readStandInFrameLog(logPath_)) {
      times[frame.frame] = frame.drawnNs;
    }
    return times;
  }

 private:
  std::string logPath_;
  testing::StandInChild standIn_;
  std::uint64_t id_ = 0;
};

// The capture benchmark's private Xvfb with the stand-in's window on it. Not ready when either
// did not start; the reason went to standard error.
class StandInScreen {
 public:
  explicit StandInScreen(const TempDir& dir) {
    if (!xvfb_.running()) {
      std::fprintf(stderr, "Xvfb did not start: %s\n", xvfb_.error().c_str());
      return;
    }
    standIn_.emplace(dir, xvfb_.display());
    if (!standIn_->valid()) {
      std::fprintf(stderr, "the host stand-in showed no window\n%s",
                   standIn_->errorOutput().c_str());
    }
  }

  bool ready() const { return standIn_ && standIn_->valid(); }
  const testing::XvfbServer& xvfb() const { return xvfb_; }
  const StandInWindow& standIn() const { return *standIn_; }

 private:
  testing::XvfbServer xvfb_;
  std::optional<StandInWindow> standIn_;
};

// One video packet as the reader saw it.
struct ReceivedFrame {
  std::uint64_t sequence = 0;
  std::uint64_t ptsNs = 0;
  std::int64_t arrivalNs = 0;                // just after the last byte was read
  std::optional<std::uint32_t> frameNumber;  // the stand-in's code, when decoding
};

// A listener on a free loopback port whose thread reads every packet of one connection at a
// time into one reused packet, as the runtime's input session does. Video packets and audio
// blocks are counted;
// with `keepFrames` each is also noted (and its frame code read back from the luma plane after
// the arrival is stamped, so decoding never delays a stamp).
class FrameReader {
 public:
  explicit FrameReader(bool keepFrames)
      : keepFrames_(keepFrames),
        listener_(media::listenLoopback(0)),
        port_(platform::localPort(listener_.get())) {
    if (!listener_) {
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~FrameReader() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      platform::shutdownSocket(listener_.get());
      platform::shutdownSocket(connection_.get());
    }
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  bool valid() const { return thread_.joinable(); }
  std::uint16_t port() const { return port_; }
  std::uint64_t videoFrames() const { return videoFrames_.load(); }
  std::uint64_t audioBlocks() const { return audioBlocks_.load(); }
  int connections() const { return connections_.load(); }
  bool eofSeen() const { return eofSeen_.load(); }
  std::vector<ReceivedFrame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  void run() {
    media::MediaPacket packet;
    for (;;) {
      platform::Socket connection = media::acceptConnection(listener_.get());
      {
        std::lock_guard lock(mutex_);
        if (stopping_ || !connection) {
          return;
        }
        connection_ = std::move(connection);
      }
      connections_.fetch_add(1);
      while (media::readPacket(connection_.get(), packet)) {
        const std::int64_t arrivalNs = platform::nowNs();
        if (packet.header.type == media::MediaPacketType::eof) {
          eofSeen_.store(true);
          continue;
        }
        if (packet.header.type == media::MediaPacketType::audioBlock) {
          audioBlocks_.fetch_add(1);
          continue;
        }
        if (packet.header.stream != media::MediaStream::video ||
            packet.payload.size() != std::size_t{kWidth} * kHeight * 3 / 2) {
          continue;
        }
        if (keepFrames_) {
          ReceivedFrame frame{packet.header.sequence, packet.header.ptsNs, arrivalNs, {}};
          frame.frameNumber = host_stand_in::decodeFrameNumberLuma(packet.payload.data(), kWidth,
                                                                   kHeight, kWidth);
          std::lock_guard lock(mutex_);
          frames_.push_back(frame);
        }
        videoFrames_.fetch_add(1);
      }
      std::lock_guard lock(mutex_);
      media::closeSocket(connection_);
      if (stopping_) {
        return;
      }
    }
  }

  const bool keepFrames_;
  platform::Socket listener_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  platform::Socket connection_;
  std::vector<ReceivedFrame> frames_;
  std::atomic<std::uint64_t> videoFrames_{0};
  std::atomic<std::uint64_t> audioBlocks_{0};
  std::atomic<int> connections_{0};
  std::atomic<bool> eofSeen_{false};
  std::thread thread_;
};

// Median, 99th percentile (nearest rank) and largest of a set of durations in ns.
struct Spread {
  std::size_t count = 0;
  double medianMs = 0;
  double p99Ms = 0;
  double maxMs = 0;
};

inline Spread spreadOf(std::vector<std::int64_t> values) {
  Spread spread;
  spread.count = values.size();
  if (values.empty()) {
    return spread;
  }
  std::sort(values.begin(), values.end());
  const auto rank = [&](double fraction) {
    const auto index = static_cast<std::size_t>(
        std::ceil(fraction * static_cast<double>(values.size()))) - 1;
    return static_cast<double>(values[std::min(index, values.size() - 1)]) / 1e6;
  };
  spread.medianMs = rank(0.5);
  spread.p99Ms = rank(0.99);
  spread.maxMs = static_cast<double>(values.back()) / 1e6;
  return spread;
}

}  // namespace kestova::bench::capture
