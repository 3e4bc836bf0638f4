/*
 * Replaces real playback with text records and scripted results, so receiver code can be tested
 * without a window or a media pipeline. The factory gives each player its own copy of the script
 * but the same log, which the test also holds and can still read after the player is gone. The
 * log's mutex guards the call list, the stored error and the settings, while the window flag and
 * the pump count are atomics. Getters leave no record, and window pumps are only counted.
 */
#pragma once
// A player for the receiver and entry tests: records every call in order and fails on request.

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestova/output_window/playback.hpp"

namespace media_poc::testing {

struct FakePlaybackScript {
  std::string initializeError;    // non-empty: initialize fails with it
  bool initializeThrows = false;  // initialize throws std::system_error-like runtime_error
  bool refuseVideoFormat = false;
  bool refuseFlush = false;
  std::string errorAtStop;        // stored when stop() runs (an error the drain found)
  PlaybackStatistics statistics;  // what statistics() reports
};

// Shared between the test and the player the factory made.
struct FakePlaybackLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::atomic<bool> windowGone{false};
  std::atomic<int> pumps{0};
  std::string error;  // the stored playback error
  PlaybackSettings settings;

  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so a test can walk the list while another thread is still
  // adding to it.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class FakePlayback final : public Playback {
 public:
  FakePlayback(FakePlaybackScript script, std::shared_ptr<FakePlaybackLog> log)
      : script_(std::move(script)), log_(std::move(log)) {}
  ~FakePlayback() override { log_->add("destroyed"); }

  bool initialize(std::string& error) override {
    log_->add("initialize");
    if (script_.initializeThrows) {
      throw std::runtime_error("Resource temporarily unavailable");
    }
    // Assigned on success too, so an error text left over in the caller's string is cleared. This
    // error goes only to the caller and is not stored in the log.
    error = script_.initializeError;
    return error.empty();
  }
  bool pumpWindow() override {
    ++log_->pumps;
    return !log_->windowGone.load();
  }
  bool setVideoFormat(std::uint32_t width, std::uint32_t height, std::uint32_t, std::uint32_t,
                      std::uint32_t, const std::string& pixelFormat) override {
    log_->add("format " + std::to_string(width) + "x" + std::to_string(height) + " " + pixelFormat);
    if (script_.refuseVideoFormat) {
      storeError("unsupported videoFormat received by Sink");
      return false;
    }
    return true;
  }
  std::uint64_t currentGeneration() const override { return generation_.load(); }
  bool flushGeneration(std::uint64_t generation) override {
    log_->add("flush " + std::to_string(generation));
    if (script_.refuseFlush) {
      storeError("failed to flush old generation from video appsrc pipeline");
      return false;
    }
    // Reached only when the flush is accepted: after a refused one, currentGeneration() still
    // gives the old number, which starts at 0.
    generation_.store(generation);
    return true;
  }
  void submitMediaSample(kestova::media::MediaPacket&& packet, PlaybackStatus status) override {
    // A packet of type videoFrame with sequence 7 is logged as "video 7 " plus the connection
    // state; one of another type is logged as audio.
    const bool video = packet.header.type == kestova::media::MediaPacketType::videoFrame;
    log_->add(std::string(video ? "video " : "audio ") + std::to_string(packet.header.sequence) +
              " " + status.connectionState);
  }
  void markEndOfStream() override { log_->add("eof"); }
  void stop() override {
    log_->add("stop");
    if (!script_.errorAtStop.empty()) {
      storeError(script_.errorAtStop);
    }
  }
  std::string error() const override {
    std::lock_guard lock(log_->mutex);
    return log_->error;
  }
  PlaybackStatistics statistics() const override { return script_.statistics; }

 private:
  void storeError(const std::string& text) {
    std::lock_guard lock(log_->mutex);
    // The first error wins: after a refused format, errorAtStop does not replace that text. The
    // mutex is not recursive, so callers must not hold it here.
    if (log_->error.empty()) {
      log_->error = text;
    }
  }

  FakePlaybackScript script_;
  std::shared_ptr<FakePlaybackLog> log_;
  std::atomic<std::uint64_t> generation_{0};
};

inline PlaybackFactory fakePlaybackFactory(FakePlaybackScript script,
                                           std::shared_ptr<FakePlaybackLog> log) {
  return [script = std::move(script), log](PlaybackSettings settings) -> std::unique_ptr<Playback> {
    {
      std::lock_guard lock(log->mutex);
      // If the factory runs more than once, the log keeps the settings of the latest call.
      log->settings = settings;
    }
    return std::make_unique<FakePlayback>(script, log);
  };
}

}  // namespace media_poc::testing
