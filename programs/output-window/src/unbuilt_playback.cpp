// The player the program links until the GStreamer player lands: every start fails, so a run that
// needs playback ends with exit 4 and says why, and `--headless` runs work in full.

#include <memory>

#include "kestova/output_window/playback.hpp"

namespace media_poc {
namespace {

class UnbuiltPlayback final : public Playback {
 public:
  bool initialize(std::string& error) override {
    error = "GStreamer playback is not built yet";
    return false;
  }
  bool pumpWindow() override { return false; }
  bool setVideoFormat(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                      const std::string&) override {
    return false;
  }
  std::uint64_t currentGeneration() const override { return 0; }
  bool flushGeneration(std::uint64_t) override { return false; }
  void submitMediaSample(kestova::media::MediaPacket&&, PlaybackStatus) override {}
  void markEndOfStream() override {}
  void stop() override {}
  std::string error() const override { return {}; }
  PlaybackStatistics statistics() const override { return {}; }
};

}  // namespace

std::unique_ptr<Playback> makeSinkPlayback(PlaybackSettings) {
  return std::make_unique<UnbuiltPlayback>();
}

}  // namespace media_poc
