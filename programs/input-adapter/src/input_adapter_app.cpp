/*
 * Runs one capture session from the command line: it picks a target window, captures its picture
 * and sound, can feed both to a publisher, and turns the measured verdicts into an exit code.
 * run() holds the objects of the session, and the functions after it translate the options and the
 * chosen window into capture settings and results input. Frames and samples reach the publisher
 * through callbacks placed in those settings, while one recorder is shared by video capture, audio
 * source and sampler. Objects are declared so that whatever a callback points to outlives its
 * user, and shutdown stops the sources before the publisher. A std::exception from run() becomes
 * exit code 1.
 */
#include "kestova/input_adapter/input_adapter_app.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "kestova/common/hresult.hpp"
#include "kestova/common/text.hpp"
#include "kestova/common/time.hpp"
#include "kestova/input_adapter/audio_block_sink.hpp"
#include "kestova/input_adapter/audio_source.hpp"
#include "kestova/input_adapter/core_publisher.hpp"
#include "kestova/input_adapter/input_adapter_summary.hpp"
#include "kestova/input_adapter/isolation_tone.hpp"
#include "kestova/input_adapter/measurement_recorder.hpp"
#include "kestova/input_adapter/measurement_results.hpp"
#include "kestova/input_adapter/options.hpp"
#include "kestova/input_adapter/output_files.hpp"
#include "kestova/input_adapter/paced_output.hpp"
#include "kestova/input_adapter/performance_sampler.hpp"
#include "kestova/input_adapter/stop_event_watcher.hpp"
#include "kestova/input_adapter/video_capture.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/stop_signal.hpp"
#include "kestova/platform/x11_window.hpp"

namespace poc {

namespace platform = kestova::platform;
namespace fs = std::filesystem;

namespace {

// The run's stop flag: set by the stop signals (published to their handler before it is
// installed) and by the external stop event; read by the paced output loop.
std::atomic<bool> gStopFlag{false};

// Lowercase digits without a prefix; a 64-bit value needs at most 16 of them plus the terminator,
// so the buffer cannot truncate.
std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// Default stream formatting, so 20.0 prints as "20" where std::to_string would give "20.000000".
std::string defaultNumber(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// Flushed per line, so that progress shows at once even when the output goes to a pipe or a file.
void printLine(const std::string& line) { std::cout << line << '\n' << std::flush; }

// What the results of a run report about the run itself.
struct RunFacts {
  std::string startedAt;       // UTC text of the start
  // Taken from platform::nowNs(), and only ever subtracted from a later reading of the same clock;
  // startedAt is the one for display.
  std::int64_t steadyStartNs;  // monotonic start, for the measured duration
  fs::path programDirectory;   // where the tone program lies
  // Filled in once capture has stopped.
  std::int64_t elapsedNs = 0;
  // The isolation tone program: started, and still running when the capture had ended (true
  // when none was started), as `isolationProbeActive` takes them.
  bool isolationToneStarted = false;
  bool isolationToneRunningAtStop = true;
};

void printBanner(const InputAdapterOptions& options, const WindowCandidate& target,
                 FrameRate frameRate) {
  printLine("対象: HWND=0x" + hex(target.hwnd) +
            " / video owner PID=" + std::to_string(target.processId) +
            " / load sample PID=" + std::to_string(target.loadSampleProcessId));
  printLine(std::string("音声入力: ") +
            (options.audioSource == AudioSourceKind::rendererPipe
                 ? "Fullscreen final-mix renderer PCM pipe"
                 : "WASAPI process loopback") +
            " / canonical timeline offset=" + defaultNumber(effectiveAudioTimelineOffsetMs(options)) +
            " ms");
  // Only the frame rate varies in this line; size and formats are fixed text.
  printLine("正本: 1920x1080 " + formatFrameRate(frameRate) + " NV12 + 48kHz stereo S16LE");
  printLine("Input Adapter: " +
            (options.inputAdapter ? "KESTOVA Core endpoint=" + options.endpoint
                                  : std::string("disabled")));
  printLine("Ultra Low Latency source: " +
            (options.programSharedEndpoint.empty()
                 ? std::string("disabled")
                 : "D3D11 Program shared endpoint=" + options.programSharedEndpoint));
  printLine("計測時間: " + std::to_string(options.durationSeconds) + " 秒");
  printLine("出力先: " + options.outputDirectory.string());
}

// Returns 0 for help and for the window list, otherwise the code from exitCodeForRun. Setup
// failures leave by exception, and the locals are then destroyed in reverse order of declaration,
// so the order of declaration below is part of the design.
int run(int argc, const char* const* argv) {
  // With this signal ignored, a write to a pipe or socket whose reader has gone comes back as an
  // error instead of ending the process.
  platform::ignoreBrokenPipeSignal();
  platform::publishStopFlag(&gStopFlag);
  // Ctrl+C, Ctrl+Break and the terminal going away end the run in order; SIGTERM (shutdown)
  // keeps its default action.
  if (!platform::installStopSignalHandlers(platform::StopEvents::interrupt |
                                           platform::StopEvents::quit |
                                           platform::StopEvents::hangup)) {
    throw std::runtime_error("SetConsoleCtrlHandler failed");
  }

  const ParsedCommandLine parsed = parseCommandLine(decodeCommandLine(argc, argv));
  if (parsed.helpRequested) {
    printUsage();
    return 0;
  }
  InputAdapterOptions options = parsed.options;
  if (options.listWindows) {
    writeWindowList(std::cout, collectWindowCandidates());
    std::cout << std::flush;
    return 0;
  }

  // Target and frame rate are settled before the result directory is created, so a command line
  // rejected here creates none.
  const WindowCandidate target =
      selectTargetWindow(options, collectWindowCandidates(), openProcessProbe);
  const FrameRate frameRate = chooseFrameRate(options.frameRateAuto, options.frameRate,
                                              target.displayRefresh, options.inputAdapter);
  createResultDirectory(options.outputDirectory);
  const std::int64_t qpcFrequency = queryPerformanceFrequency();

  // Declared ahead of the capture, the audio source and the sampler, which all refer to it, so it
  // is destroyed after them.
  MeasurementRecorder recorder;
  // Beside the live program the output folder's files are diagnostics: one that cannot be written
  // is named here once and given up, and the program and the run go on.
  OutputFileReporter outputFiles(std::cerr);
  // Outside adapter mode the callback stays empty, and outputFiles then hears of no failures.
  const OutputFileFailureReport onOutputFileFailed =
      options.inputAdapter ? outputFiles.callback() : OutputFileFailureReport{};
  StopEventWatcher watcher;
  watcher.start(options.stopEventName, &gStopFlag);

  // Null outside adapter mode; the later null checks use that as the sign that nothing is
  // published. The callbacks in both configurations keep its raw pointer, so it has to be declared
  // before the capture and the audio source.
  std::unique_ptr<CorePublisher> publisher;
  if (options.inputAdapter) {
    publisher = createCorePublisher();
    publisher->startPublisher(options.endpoint, frameRate.numerator, frameRate.denominator,
                              readQpc100ns(qpcFrequency),
                              PublisherSharedOptions{options.programSharedEndpoint,
                                                     options.programSharedConsumerPid,
                                                     options.programSharedRequired});
  }

  VideoCaptureConfig videoConfig =
      videoCaptureConfigFor(options, target, frameRate, publisher.get());
  videoConfig.onOutputFileFailed = onOutputFileFailed;
  AudioConfiguration audioConfig = audioConfigurationFor(options, target, publisher.get());
  audioConfig.onOutputFileFailed = onOutputFileFailed;

  VideoCapture capture(std::move(videoConfig), &recorder, qpcFrequency);
  if (publisher) {
    // A renderer that reconnected starts a new input: nothing of the old picture goes out under
    // it, and the next sample opens a new connection.
    audioConfig.onClientDisconnected = [&capture, &publisher, qpcFrequency](std::uint64_t) {
      // The old frame goes before the reset: the other way round, an output tick between the two
      // calls could send it under the new generation.
      capture.discardCurrentFrame();
      publisher->resetSourceGeneration(readQpc100ns(qpcFrequency));
    };
  }
  // Built after the capture because the disconnect callback in audioConfig refers to it. The
  // result may be null, which the checks before start(), stop() and snapshot() allow for.
  std::unique_ptr<AudioSource> audioSource =
      createAudioSource(options.audioSource, audioConfig, recorder, qpcFrequency);

  PerformanceSampler sampler(target.loadSampleProcessId, &recorder, qpcFrequency,
                             [&capture] { return capture.queryGpuLocalBytes(); });
  IsolationToneProcess isolationTone;

  const fs::path programDirectory = executablePath().parent_path();
  // These values follow the field order of RunFacts, and the remaining fields keep their defaults.
  // The measured time starts here, so it includes starting the capture, the tone and the audio
  // source.
  RunFacts facts{utcTimestamp(), platform::nowNs(), programDirectory};

  printBanner(options, target, frameRate);
  capture.startCapture();
  // Has to follow startCapture(), since it takes the device and context of the running capture. On
  // failure the reason is read from the publisher's status, with a fixed text when that is empty.
  if (publisher && !publisher->startProgramShared(capture.captureDevice(),
                                                  capture.captureContext())) {
    const std::string error = publisher->snapshotPublisherStatus().programShared.error;
    throw std::runtime_error(error.empty() ? "Program shared producer preparation failed" : error);
  }
  if (options.externalToneHz > 0.0) {
    // The tone is started before the audio source and given the same duration as the run. A tone
    // that was asked for but cannot start ends the run, as the isolation check would have nothing
    // to listen for.
    if (!spawnIsolationTone(isolationTone, facts.programDirectory / kIsolationToneProgramName,
                            options.externalToneHz, options.externalToneLevelDbfs,
                            options.durationSeconds)) {
      throw std::runtime_error("external isolation tone process failed to start");
    }
    printLine("分離確認用の別process tone: PID=" + std::to_string(isolationTone.processId()) +
              " / " + formatDefaultNumber(options.externalToneHz) + " Hz");
  }
  if (audioSource) {
    audioSource->start();
  }
  sampler.start();
  printLine("capture開始。Ctrl+Cで安全に短縮できます。");

  // Holds this thread for the length of the run; everything after it is shutdown and reporting.
  runPacedOutput(capture, static_cast<std::uint64_t>(options.durationSeconds), gStopFlag);
  if (const CaptureStatus ended = capture.snapshotCaptureStatus(); ended.targetClosed) {
    // Said once, as it happens; the run then ends in order (the runtime gets its end of stream)
    // and fails, so that a supervisor starts the program again on the window that replaces it.
    std::cout << std::flush;
    std::cerr << "capture error: " << ended.error << '\n' << std::flush;
  }

  // The sampler stops first because its callback queries the capture for GPU memory. The audio
  // source and the capture follow, and the publisher comes last because both deliver into it.
  sampler.stop();
  if (audioSource) {
    audioSource->stop();
  }
  facts.isolationToneStarted = isolationTone.started();
  // Read before stop() below, which would otherwise make a tone that lasted the whole run look as
  // if it had ended early.
  facts.isolationToneRunningAtStop = !isolationTone.started() || isolationTone.running();
  isolationTone.stop();
  capture.stopCapture();
  const CaptureStatus captureStatus = capture.snapshotCaptureStatus();
  // Taken before the publisher stops and the results are written, so that their time does not
  // lengthen the reported duration.
  facts.elapsedNs = platform::nowNs() - facts.steadyStartNs;
  if (publisher) {
    publisher->stopPublisher();
    writeInputAdapterSummary(options.outputDirectory / kInputAdapterSummaryFileName,
                             publisher->snapshotPublisherStatus(), captureStatus,
                             onOutputFileFailed);
  }
  watcher.stop();

  // This source name reaches the results only when there is no audio source; otherwise the
  // snapshot below replaces the whole struct.
  AudioSinkSnapshot audioStatus;
  audioStatus.source = options.audioSource == AudioSourceKind::rendererPipe ? "renderer_pcm_pipe"
                                                                            : "process_loopback";
  if (audioSource) {
    audioStatus = audioSource->snapshot();
    // A source may fail outside its sink (its own thread or server connection): that failure
    // must reach the results, or a run without audio could look like a silent one.
    if (audioStatus.error.empty()) {
      audioStatus.error = audioSource->errorText();
    }
  }
  // The running flag is also true when no tone was started, so it is combined with the started
  // flag: without a tone, true && false reports it as not running.
  const ResultVerdicts verdicts = writeResults(
      resultsInputFor(options, target, frameRate,
                      RunEndFacts{facts.startedAt, facts.elapsedNs,
                                  facts.isolationToneStarted && facts.isolationToneRunningAtStop}),
      recorder, captureStatus, audioStatus, onOutputFileFailed);
  printLine(verdictLine(verdicts));
  // Where the results are, unless they could not be written (that was said already).
  const fs::path summaryPath = options.outputDirectory / "summary.json";
  if (!outputFiles.failed(summaryPath)) {
    printLine("summary: " + summaryPath.string());
  }
  if (audioSource) {
    // Printing this does not alter the exit code, which depends on the transport state and the
    // overall verdict.
    if (const std::string error = audioSource->errorText(); !error.empty()) {
      std::cerr << "audio source error: " << error << '\n' << std::flush;
    }
  }
  const bool transportFailed = publisher && publisher->snapshotPublisherStatus().transportFailed;
  return exitCodeForRun(publisher != nullptr, transportFailed, verdicts.overall);
}

}  // namespace

// Without a publisher the frame sink stays empty. With one, the sink holds the raw pointer, so the
// publisher must outlive any capture built from this configuration.
VideoCaptureConfig videoCaptureConfigFor(const InputAdapterOptions& options,
                                         const WindowCandidate& target, FrameRate frameRate,
                                         CorePublisher* publisher) {
  VideoCaptureConfig config;
  config.window = target.hwnd;
  config.frameRate = frameRate;
  config.samplePath = options.outputDirectory / "sample-1920x1080-nv12.raw";
  config.markerAnalysis = options.markerAnalysis;
  config.markerX = options.markerX;
  config.markerY = options.markerY;
  config.markerWidth = options.markerWidth;
  config.markerHeight = options.markerHeight;
  config.markerRiseLuma = options.markerRiseLuma;
  config.markerRearmLuma = options.markerRearmLuma;
  config.markerMinRiseIntervalMs = options.markerMinRiseIntervalMs;
  if (publisher != nullptr) {
    config.frameSink = [publisher](std::vector<std::uint8_t>&& frame, std::int64_t time,
                                   CaptureTexture* texture) {
      // The frame buffer is moved on, and the publisher's result goes back to the capture that
      // called the sink.
      return publisher->publishVideo(std::move(frame), time, texture);
    };
  }
  return config;
}

// Sound is taken from loadSampleProcessId, which is a separate field from the window owner's
// processId. As with video, the publish callback keeps a raw pointer and is left empty when there
// is no publisher.
AudioConfiguration audioConfigurationFor(const InputAdapterOptions& options,
                                         const WindowCandidate& target, CorePublisher* publisher) {
  AudioConfiguration config;
  config.loadSampleProcessId = target.loadSampleProcessId;
  config.pipeName = options.audioPipeName;
  config.wavPath = options.outputDirectory / "audio-48k-stereo-s16.wav";
  config.writeWav = options.writeWav;
  // The effective offset, the same value the banner prints, not a raw option.
  config.timelineOffsetMs = effectiveAudioTimelineOffsetMs(options);
  config.analysisTones = {options.expectedToneHz, options.externalToneHz,
                          options.isolationProbeHz};
  if (publisher != nullptr) {
    config.publish = [publisher](std::span<const std::int16_t> samples, std::uint32_t frames,
                                 std::int64_t time) {
      return publisher->publishAudio(samples, frames, time);
    };
  }
  return config;
}

// Throws when the listing itself fails; an empty result means that no window passed the filter.
// Both the window list and the target selection use it, so they apply the same filter.
std::vector<WindowCandidate> collectWindowCandidates() {
  const platform::WindowListing listing = platform::listTopLevelWindows();
  if (!listing.ok) {
    throwLastError(false, "EnumWindows", listing.errorCode);
  }
  std::vector<WindowCandidate> candidates;
  for (const platform::TopLevelWindow& window : listing.windows) {
    // What the user sees as a window of its own: shown, not owned by another, with a title.
    if (!window.viewable || window.owned || window.title.empty()) {
      continue;
    }
    WindowCandidate candidate;
    candidate.hwnd = window.id;
    candidate.processId = window.processId;
    candidate.title = toUtf16Lenient(window.title);
    // The origin is fixed at zero, so the rectangle carries the client size and not the window's
    // position on screen.
    candidate.clientRect = {0, 0, static_cast<std::int32_t>(window.clientWidth),
                            static_cast<std::int32_t>(window.clientHeight)};
    candidate.displayRefresh = {window.displayRefresh.numerator, window.displayRefresh.denominator};
    candidate.advancedColorEnabled = window.advancedColor;
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

// Returns 0 when the process can be opened and an error code otherwise. If opening fails without a
// code, 31 stands in, so that a failure can never be read as 0.
std::uint32_t openProcessProbe(std::uint32_t processId) {
  std::uint32_t error = 0;
  const std::optional<platform::ProcessHandle> process =
      platform::ProcessHandle::open(processId, &error);
  if (process) {
    return 0;
  }
  return error != 0 ? error : 31;
}

// Automatic mode takes whichever of 60 and 60000/1001 (about 59.94) lies nearer to the display
// refresh; a tie goes to the latter. A refresh of 59.95 is 0.05 from one and about 0.01 from the
// other, so 60000/1001 wins. An unknown refresh (denominator 0) counts as 0.0 and also gives
// 60000/1001.
FrameRate chooseFrameRate(bool automatic, FrameRate requested, FrameRate refresh,
                          bool inputAdapterMode) {
  const double refreshRate = refresh.denominator == 0 ? 0.0 : frameRateToDouble(refresh);
  FrameRate rate = requested;
  if (automatic) {
    const FrameRate sixty{60, 1};
    const FrameRate ntsc{60000, 1001};
    rate = std::fabs(refreshRate - frameRateToDouble(sixty)) <
                   std::fabs(refreshRate - frameRateToDouble(ntsc))
               ? sixty
               : ntsc;
  }
  // Outside adapter mode the rate must lie within 0.1 of the refresh: 60 on a 59.94 display
  // passes, while automatic mode on a 144 Hz display picks 60 and throws. The negated comparison
  // rejects NaN as well.
  if (!inputAdapterMode && !(std::fabs(refreshRate - frameRateToDouble(rate)) <= 0.1)) {
    throw std::runtime_error("requested cadence " + formatFrameRate(rate) +
                             " does not match target display " + formatFrameRate(refresh));
  }
  return rate;
}

ResultsInput resultsInputFor(const InputAdapterOptions& options, const WindowCandidate& target,
                             FrameRate frameRate, const RunEndFacts& facts) {
  ResultsInput input;
  input.startedAt = facts.startedAt;
  if (options.inputAdapter) {
    // Negative time counts as zero, nanoseconds are cut to milliseconds, and those are rounded up
    // to whole seconds, with a minimum of 1. For example, 12,345,678,901 ns becomes 12345 ms and
    // then 13 s.
    const std::int64_t elapsedMs = std::max<std::int64_t>(facts.elapsedNs, 0) / 1'000'000;
    input.durationSeconds = std::max<std::int64_t>(1, (elapsedMs + 999) / 1000);
  } else {
    // Outside adapter mode the requested duration is reported, even if the run was cut short.
    input.durationSeconds = options.durationSeconds;
  }
  input.frameRate = frameRate;
  input.windowHandle = target.hwnd;
  input.windowProcessId = target.processId;
  input.audioCaptureProcessId = target.loadSampleProcessId;
  input.windowTitle = target.title;
  input.clientSize = target.clientRect;
  input.displayRefresh = target.displayRefresh;
  input.advancedColorEnabled = target.advancedColorEnabled;
  input.outputDirectory = options.outputDirectory;
  input.markerAnalysis = options.markerAnalysis;
  input.expectedToneHz = options.expectedToneHz;
  // An explicit probe frequency takes precedence over that of the started tone. It also counts as
  // active by itself, whereas the external tone must still have been running at the end.
  input.isolationProbeHz =
      options.isolationProbeHz > 0.0 ? options.isolationProbeHz : options.externalToneHz;
  input.isolationProbeActive = options.isolationProbeHz > 0.0 || facts.isolationToneRunning;
  return input;
}

std::string verdictLine(const ResultVerdicts& verdicts) {
  return "完了: overall=" + verdicts.overall + " video=" + verdicts.videoFormat +
         " cadence=" + verdicts.cadence + " freshness=" + verdicts.sourceFreshness +
         " audio=" + verdicts.audioFormat + " audio_present=" + verdicts.audioPresence +
         " av_sync=" + verdicts.avSync + " isolation=" + verdicts.audioIsolation;
}

// A transport failure outweighs the verdict, so even "pass" then gives 3. Without one, "pass"
// gives 0, "partial" gives 2 and any other text gives 3. The value 1 is not used here, which keeps
// it distinct for exceptions caught in runInputAdapter.
int exitCodeForRun(bool publisherPresent, bool transportFailed, std::string_view overall) {
  if (publisherPresent && transportFailed) {
    return 3;
  }
  if (overall == "pass") {
    return 0;
  }
  if (overall == "partial") {
    return 2;
  }
  return 3;
}

// By the time the handler runs, unwinding has already destroyed the session objects of run().
// Standard output is flushed first so that the error text follows the progress lines.
int runInputAdapter(int argc, const char* const* argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cout << std::flush;
    std::cerr << "Input Adapter error: " << error.what() << '\n' << std::flush;
    return 1;
  }
}

}  // namespace poc
