/*
 * Runs one receiving session from command-line arguments to an exit code. A shared program
 * endpoint hands the run to a separate runner; otherwise a receiver thread feeds an optional
 * player while the calling thread pumps the player's window. Both sides report into one
 * `SinkRunStatus`, whose final snapshot gives the JSON summary and the exit code. The player is
 * made before the receiver and stopped only after the receiver is joined, because the receiver
 * thread holds a raw pointer to it.
 */
#include "kestova/output_window/sink_app.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "kestova/media/transport.hpp"
#include "kestova/output_window/summary.hpp"
#include "kestova/platform/clock.hpp"

namespace media_poc {
namespace {

void writeAll(std::FILE* stream, std::string_view text) {
  // The view need not end in a null character, so its size is passed. The flush gets the text out
  // at once even when the stream is a pipe or a file.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Writes the document; a failed save is reported, the run's outcome is not changed by it.
void saveSummaryOrReport(const SinkOptions& options, const std::string& document,
                         const SinkConsole& console) {
  if (!saveSummary(options.summaryPath, document)) {
    console.err(options.name + ": failed to write summary " + options.summaryPath + "\n");
  }
}

// A start that failed before the run: only the summary file, no summary line.
int endBeforeRun(const SinkOptions& options, SinkRunStatus& status, const char* exitReason,
                 const char* connectionState, const std::string& error,
                 const SinkConsole& console) {
  {
    std::lock_guard lock(status.mutex);
    status.data.exitReason = exitReason;
    status.data.connectionState = connectionState;
  }
  saveSummaryOrReport(options, writeSummaryJson(snapshotRunStatus(status)), console);
  console.err(options.name + ": " + error + "\n");
  // 4 marks a failed start, apart from 2 for bad options and 3 for a run that did not play
  // properly.
  return 4;
}

// Destroys the player unless its stop had to leave a thread behind inside it: that one is kept
// (reachable, never destroyed) until the process ends.
void releasePlayback(std::unique_ptr<Playback>& playback) {
  if (playback != nullptr && playback->stopAbandoned()) {
    // The vector is allocated and never deleted, so no static destructor at process exit destroys
    // a player whose thread may still be inside it.
    static auto* const kept = new std::vector<std::unique_ptr<Playback>>();
    kept->push_back(std::move(playback));
    return;
  }
  playback.reset();
}

}  // namespace

SinkConsole processConsole() {
  return {[](std::string_view text) { writeAll(stdout, text); },
          [](std::string_view text) { writeAll(stderr, text); }};
}

// Expects the final snapshot: a playback error merged in later would not count.
int sinkExitCode(const SinkRunData& snapshot) {
  // A run that ended on a format or playback failure has not played what it received, whatever
  // the counters say.
  if (snapshot.connectionState == "format error" || snapshot.connectionState == "playback error" ||
      !snapshot.playbackError.empty()) {
    return 3;
  }
  // Both tracks must have arrived: 300 video frames with 0 audio blocks still gives 3.
  return snapshot.receivedVideoFrames > 0 && snapshot.receivedAudioBlocks > 0 ? 0 : 3;
}

int runSink(std::span<const std::string> arguments, const SinkConsole& console,
            const SinkHooks& hooks) {
  const SinkOptions options = parseSinkOptions(arguments);
  if (const auto error = sinkOptionError(options)) {
    console.err(*error);
    return 2;
  }
  // This path returns before a run status exists, so nothing below applies to it, the summary
  // included.
  if (!options.programSharedEndpoint.empty()) {
    const ProgramThruConfig config = makeProgramThruConfig(options);
    return hooks.runProgramThruShared ? hooks.runProgramThruShared(config, console)
                                      : runProgramThruShared(config, console);
  }

  [[maybe_unused]] kestova::media::WinsockSession winsock;
  SinkRunStatus status;
  {
    std::lock_guard lock(status.mutex);
    auto& data = status.data;
    data.selectedProfileId = options.profile;
    data.measurementBoundaryAfterMs = options.measurementBoundaryAfterMs;
    data.audioOutputMode = options.audioOutput;
    data.audioSinkElement = options.audioOutput == "wasapi" ? "wasapi2sink" : "fakesink";
    data.directVideoPath = options.directVideoPath;
    data.consumerMode = options.ultraLowLatency ? "ultra-low-latency" : "standard";
  }
  console.out(options.name + ": audio-output=" + options.audioOutput +
              " element=" + (options.audioOutput == "wasapi" ? "wasapi2sink" : "fakesink") + "\n");

  std::unique_ptr<Playback> playback;
  // A headless run without headless playback leaves `playback` null: the receiver gets a null
  // player, and this thread skips the pump loop and waits in the join.
  if (!options.headless || options.headlessPlayback) {
    PlaybackSettings settings;
    settings.name = options.name;
    // The name is copied but the status is referenced, so the player must not call this once
    // `runSink` has returned.
    settings.statusProvider = [&status, name = options.name] {
      return currentPlaybackStatus(name, status);
    };
    settings.windowVisible = !options.headlessPlayback;
    settings.diagnostics = options.diagnostics;
    settings.audioOutputIsWasapi = options.audioOutput == "wasapi";
    settings.directVideoPath = options.directVideoPath;
    settings.ultraLowLatency = options.ultraLowLatency;
    settings.cadenceWarmupSeconds = options.cadenceWarmupSeconds;
    settings.cadenceMeasurementSeconds = options.cadenceMeasurementSeconds;
    settings.windowTitle = options.windowTitle;
    std::string error;
    bool initialized = false;
    try {
      playback = hooks.makePlayback(std::move(settings));
      initialized = playback != nullptr && playback->initialize(error);
      if (playback == nullptr && error.empty()) {
        error = "no playback available";
      }
    } catch (const std::exception& exception) {
      // A worker thread that cannot start, or any other start-up exception, is an orderly stop.
      error = exception.what();
      initialized = false;
    }
    if (!initialized) {
      const int code =
          endBeforeRun(options, status, "playbackInitFailed", "playback error", error, console);
      // A failed `initialize` may already have run a stop that left a thread behind, so the player
      // is released through the helper here too.
      releasePlayback(playback);
      return code;
    }
  }

  ReceiverConnection connection;
  std::atomic<bool> receiverFinished{false};
  std::thread receiver;
  try {
    // The lambda refers to this function's locals, so the thread must be joined before they go out
    // of scope.
    receiver = hooks.startThread([&] {
      consumerReceiverLoop(options, status, connection, playback.get(), receiverFinished,
                           console.out, console.err);
      if (playback) {
        // The pump may be asleep in `waitBeforeNextPump`; without this wake it would notice the
        // receiver's end only at its next deadline.
        playback->wakePump();
      }
    });
  } catch (const std::exception& exception) {
    if (playback) {
      // The player's workers are already running at this point and must be ended before it is
      // released.
      playback->stop();
    }
    const int code =
        endBeforeRun(options, status, "connectFailed", "disconnected", exception.what(), console);
    releasePlayback(playback);
    return code;
  }

  bool windowGone = false;
  if (playback) {
    while (!receiverFinished.load(std::memory_order_acquire)) {
      if (!playback->pumpWindow()) {
        windowGone = true;
        break;
      }
      playback->waitBeforeNextPump();
    }
  }
  if (windowGone) {
    // A false pump means either a closed window or a playback failure; an empty error text tells
    // that it was the window.
    const std::string text = playback->error();
    {
      std::lock_guard lock(status.mutex);
      auto& data = status.data;
      // If the receiver has already recorded why the run ended, that reason stands.
      if (data.exitReason == "running") {
        data.exitReason = text.empty() ? "windowClosed" : "playbackError";
        data.connectionState = text.empty() ? "closed" : "playback error";
      }
      data.playbackError = text;
    }
    if (!text.empty()) {
      console.err(options.name + ": " + text + "\n");
    }
    // Must come before the join, which would otherwise last as long as the receiver keeps
    // receiving.
    requestReceiverStop(connection);
  }

  if (receiver.joinable()) {
    receiver.join();
  }
  requestReceiverStop(connection);
  // Closed only after the join, when the receiver thread can no longer be using the connection.
  closeStoredConnection(connection);

  if (playback) {
    // Stopping first lets the drain at end of stream finish, so the statistics include what it
    // still played.
    playback->stop();
    const PlaybackStatistics statistics = playback->statistics();
    // An error stored after the pump stopped looking (while the receiver ended, or during the
    // drain) still belongs to this run.
    const std::string lateError = playback->error();
    bool reportLate = false;
    {
      std::lock_guard lock(status.mutex);
      auto& data = status.data;
      data.playback = statistics;
      data.averagePipelineVideoFps =
          averageRate(statistics.pipelineVideoFrames, data.runFirstVideoReceiveWallNanoseconds,
                      data.lastVideoReceiveWallNanoseconds);
      data.averageVideoQueueOutputFps =
          averageRate(statistics.videoQueueOutputFrames, data.runFirstVideoReceiveWallNanoseconds,
                      data.lastVideoReceiveWallNanoseconds);
      // The sink rates span the sinks' own first and last buffers, while the two rates above span
      // the time in which video was received.
      data.averageVideoSinkInputFps =
          averageRate(statistics.videoSinkInputBuffers, statistics.firstVideoSinkWallNanoseconds,
                      statistics.lastVideoSinkWallNanoseconds);
      data.averageAudioSinkInputFps =
          averageRate(statistics.audioSinkInputBuffers, statistics.firstAudioSinkWallNanoseconds,
                      statistics.lastAudioSinkWallNanoseconds);
      // An earlier error is kept. A late one leaves the exit reason alone but still changes the
      // exit code: a run recorded as "windowClosed" whose drain fails returns 3.
      if (data.playbackError.empty() && !lateError.empty()) {
        data.playbackError = lateError;
        reportLate = true;
      }
    }
    if (reportLate) {
      console.err(options.name + ": " + lateError + "\n");
    }
  }

  // One snapshot serves the file, the console line and the exit code, so the three agree.
  const SinkRunData snapshot = snapshotRunStatus(status);
  const std::string document = writeSummaryJson(snapshot);
  saveSummaryOrReport(options, document, console);
  console.out(options.name + " summary " + document);
  const int code = sinkExitCode(snapshot);
  releasePlayback(playback);
  return code;
}

}  // namespace media_poc
