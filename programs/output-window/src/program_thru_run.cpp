// The Program Thru mode's run: presenter, audio player and route connection, in that order; the
// packet loop on this thread; the end sequence and the summary.
//
// The loop never blocks longer than 20 ms on the route, so the presenter's and the audio bus's
// health are checked at least that often while the route is quiet; a packet that has started
// must complete within the transport's bound, so a stalled route cannot hold the loop either.

#include <gst/gst.h>

#include <exception>
#include <memory>
#include <utility>

#include "kestova/media/transport.hpp"
#include "kestova/output_window/program_thru.hpp"
#include "kestova/output_window/sink_app.hpp"
#include "kestova/output_window/summary.hpp"
#include "kestova/output_window/wide_text.hpp"

namespace media_poc {
namespace {

using kestova::media::MediaPacket;

constexpr std::int32_t kRouteWaitMs = 20;

// The packet handling's view of the presenter and the audio player.
class RunSinks final : public ProgramThruSinks {
 public:
  RunSinks(ProgramThruAudioPlayer& audio, ProgramSharedPresenter& presenter)
      : audio_(audio), presenter_(presenter) {}

  bool setAudioCaps(std::uint32_t sampleRate, std::uint32_t channels,
                    const std::string& sampleFormat, std::uint32_t framesPerBlock,
                    std::string& error) override {
    return audio_.setAudioCaps(sampleRate, channels, sampleFormat, framesPerBlock, error);
  }
  bool flushAudioGeneration(std::uint32_t generation, std::string& error) override {
    return audio_.flushAudioGeneration(generation, error);
  }
  bool pushAudioBlock(MediaPacket&& block, std::string& error) override {
    return audio_.pushAudioBlock(std::move(block), error);
  }
  void endAudioStream() override { audio_.endAudioStream(); }
  void submitReference(std::uint64_t sharedSessionId, std::uint64_t sequence) override {
    media_poc::submitReference(presenter_, sharedSessionId, sequence);
  }

 private:
  ProgramThruAudioPlayer& audio_;
  ProgramSharedPresenter& presenter_;
};

void saveOrReport(const ProgramThruConfig& config, const std::string& document,
                  const SinkConsole& console) {
  if (!saveSummary(config.summaryPath, document)) {
    console.err(config.name + ": failed to write summary " + config.summaryPath + "\n");
  }
}

// Reads route packets until one ends the run or a health check fails.
void runLoop(ProgramThruStatus& status, kestova::media::SocketHandle route,
             ProgramSharedPresenter& presenter, ProgramThruAudioPlayer& audio) {
  RunSinks sinks(audio, presenter);
  std::string error;
  for (;;) {
    if (!pollPresenter(presenter, error)) {
      status.exitReason = "sharedPresenterError";
      status.error = error;
      return;
    }
    if (!audio.pollAudioBus(error)) {
      status.exitReason = "audioPlaybackError";
      status.error = error;
      return;
    }
    const int ready = kestova::media::waitSocketReadable(route, kRouteWaitMs);
    if (ready == 1) {
      continue;
    }
    MediaPacket packet;
    if (ready != 0 || !kestova::media::readPacket(route, packet)) {
      status.exitReason = "disconnected";
      return;
    }
    if (!handleProgramThruPacket(status, std::move(packet), sinks)) {
      return;
    }
  }
}

}  // namespace

int runProgramThruShared(const ProgramThruConfig& config, const SinkConsole& console) {
  gst_init(nullptr, nullptr);
  [[maybe_unused]] kestova::media::WinsockSession winsock;
  ProgramThruStatus status;

  ProgramSharedPresenterConfig presenterConfig;
  presenterConfig.endpoint = config.sharedEndpoint;
  presenterConfig.title =
      utf8ToUtf16(config.windowTitle.empty() ? config.name : config.windowTitle);
  presenterConfig.visible = config.windowVisible;
  presenterConfig.report = [&console, &config](const std::string& line) {
    console.err(config.name + ": " + line + "\n");
  };

  ProgramSharedPresenter presenter;
  std::unique_ptr<ProgramThruAudioPlayer> audio;

  // A start that failed: the summary file tells why, and no summary line is printed.
  const auto endBeforeRun = [&](const char* exitReason, const char* connectionState,
                                const std::string& error, int code) {
    status.exitReason = exitReason;
    status.connectionState = connectionState;
    status.error = error;
    const AudioPlaybackStats audioStats =
        audio ? audio->audioPlaybackSnapshot() : AudioPlaybackStats{};
    saveOrReport(
        config,
        writeProgramThruSummaryJson(config, status, presenterSnapshot(presenter), audioStats),
        console);
    if (!error.empty()) {
      console.err(config.name + ": " + error + "\n");
    }
    return code;
  };

  std::string error;
  if (!startPresenter(presenter, presenterConfig, error)) {
    return endBeforeRun("sharedPresenterInitFailed", "playback error", error,
                        config.required ? 4 : 3);
  }
  submitReference(presenter, 0, 0);

  audio = std::make_unique<ProgramThruAudioPlayer>(config.useWasapi);
  if (!audio->startAudioPipeline(error)) {
    stopPresenter(presenter);
    return endBeforeRun("audioInitFailed", "playback error", error, 4);
  }

  kestova::media::Socket route = connectWithDeadline(config);
  bool helloSent = false;
  if (route) {
    try {
      helloSent = kestova::media::writePacket(
          route.get(), kestova::media::buildHelloPayload(config.name, config.consumerSessionId));
    } catch (const std::exception&) {
      helloSent = false;  // a hello too large to send is a hello that was not sent
    }
  }
  if (!helloSent) {
    kestova::media::closeSocket(route);
    audio->stopAudioPipeline();
    stopPresenter(presenter);
    return endBeforeRun("connectFailed", "disconnected", "", 3);
  }

  status.connectionState = "connected";
  try {
    runLoop(status, route.get(), presenter, *audio);
  } catch (const std::exception& exception) {
    // Out of memory for a packet: the run ends as a lost route, with its summary, instead of
    // taking the process down.
    status.exitReason = "disconnected";
    status.error = exception.what();
  }

  submitReference(presenter, 0, 0);
  kestova::media::closeSocket(route);
  status.connectionState = status.exitReason == "eof" ? "eof" : "disconnected";
  audio->stopAudioPipeline();
  stopPresenter(presenter);
  const PresenterStatus presenterStatus = presenterSnapshot(presenter);
  const AudioPlaybackStats audioStats = audio->audioPlaybackSnapshot();
  const std::string document =
      writeProgramThruSummaryJson(config, status, presenterStatus, audioStats);
  saveOrReport(config, document, console);
  console.out(config.name + " summary " + document);
  return judgeProgramThruRun(status, presenterStatus, audioStats).exitCode;
}

}  // namespace media_poc
