#pragma once
// The seam between the route receiver and the player of the standard mode.
//
// The receiver thread hands a `Playback` formats, generation changes, media samples and the end of
// stream; the main thread initialises it, pumps its window every 10 ms and, at the end, stops it
// and reads its statistics for the summary. The GStreamer player implements this interface; tests
// use a fake.
//
// Contract every implementation keeps:
// - `initialize` returns false with a text, and leaves nothing running, when playback cannot start.
//   It never throws: a thread that cannot start is a false return like any other failure.
// - `stop` is safe to call more than once, and on an object whose initialisation failed or never
//   ran. The destructor stops too. A stop is bounded: when a stage of it cannot finish (a sound
//   server that stopped answering holds its sink), it gives up on that stage, stores the error that
//   names it and reports `stopAbandoned`; threads of the player may then still use the object, so
//   its owner never destroys it and lets the process end instead.
// - `error` is the first stored playback error (later ones are dropped); empty when none.
// - `setVideoFormat`, `flushGeneration`, `submitMediaSample`, `submitBlackVideoFrame` and
//   `markEndOfStream` are called only by the receiver thread; `initialize`, `pumpWindow`, `stop`,
//   `error` and `statistics` only by the main thread (`error` and `currentGeneration` may be
//   called from either).

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kestova/media/packet.hpp"
#include "kestova/output_window/cadence.hpp"
#include "kestova/platform/clock.hpp"

namespace media_poc {

inline constexpr std::uint64_t kNoValue = std::numeric_limits<std::uint64_t>::max();

// What the status overlay and the window title show; the receiver attaches one to every sample.
struct PlaybackStatus {
  std::string name;
  std::string connectionState;
  std::uint64_t lastAudioPtsNanoseconds = 0;
  std::uint64_t sequenceGapCount = 0;
};

// --- Statistics the summary reports ---------------------------------------------------------

struct QueueFigures {
  std::uint64_t capacityBytes = 0;
  std::uint64_t maxObservedBytes = 0;
  double operationSampledAverageBytes = 0;
  std::uint64_t observationCount = 0;
  std::uint64_t finalBytes = 0;
  std::uint64_t droppedVideoFrames = 0;
  std::uint64_t droppedAudioBlocks = 0;
};

// One boundary of the video path (queue input, ..., presented).
struct StageSnapshot {
  std::uint64_t buffers = 0;
  std::uint64_t lastSequence = 0;
  std::uint64_t lastPtsNanoseconds = 0;
  std::uint64_t lastWallNanoseconds = 0;
  CadenceValues cadence;
};

enum StageIndex : std::size_t {
  kStageQueueInput,
  kStageQueueOutput,
  kStageConversion1Input,
  kStageConversion1Output,
  kStageConversion2Input,
  kStageConversion2Output,
  kStageVideoSinkInput,
  kStagePresented,
  kStageCount,
};

struct BufferTrace {
  std::uint64_t sequence = 0;
  std::uint64_t ptsNanoseconds = 0;
  std::uint64_t dtsNanoseconds = kNoValue;  // kNoValue: the buffer had no decode time
  std::uint64_t durationNanoseconds = 0;
};

struct PayloadTrace {
  std::uint64_t sequence = 0;
  std::uint32_t payloadSize = 0;
  std::uint32_t crc32 = 0;
};

// One second of the first three after the timeline origin.
struct ProgressRecord {
  std::uint64_t videoBuffers = 0;
  std::uint64_t audioBuffers = 0;
  std::uint64_t lastVideoSequence = 0;
  std::uint64_t lastAudioSequence = 0;
  std::uint64_t lastVideoPtsNanoseconds = 0;
  std::uint64_t lastAudioPtsNanoseconds = 0;
};
using ProgressTable = std::array<ProgressRecord, 3>;

struct GenerationFirstPresent {
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  std::uint64_t ptsNanoseconds = 0;
  std::uint64_t sinkInputWallNanoseconds = 0;
  std::uint64_t presentWallNanoseconds = 0;
};

// The first-sample readiness of the two pipelines; written in the summary in this order.
struct StreamReadinessRecord {
  std::uint64_t pipelineCreatedTimestampNanoseconds = 0;
  std::uint64_t pausedRequestedTimestampNanoseconds = 0;
  std::uint64_t videoPausedRequestedTimestampNanoseconds = 0;
  std::uint64_t audioPausedRequestedTimestampNanoseconds = 0;
  std::uint64_t videoPausedReachedTimestampNanoseconds = 0;
  std::uint64_t audioPausedReachedTimestampNanoseconds = 0;
  std::uint64_t playingRequestedTimestampNanoseconds = 0;
  std::uint64_t playingReachedTimestampNanoseconds = 0;
  std::uint64_t videoPlayingRequestedTimestampNanoseconds = 0;
  std::uint64_t audioPlayingRequestedTimestampNanoseconds = 0;
  std::uint64_t videoPlayingReachedTimestampNanoseconds = 0;
  std::uint64_t audioPlayingReachedTimestampNanoseconds = 0;
  std::uint64_t videoPrerollPushTimestampNanoseconds = 0;
  std::uint64_t audioPrerollPushTimestampNanoseconds = 0;
  std::uint64_t videoPrerollCompletedTimestampNanoseconds = 0;
  std::uint64_t audioPrerollCompletedTimestampNanoseconds = 0;
  std::uint64_t workerReleasedTimestampNanoseconds = 0;
  std::uint64_t readinessTimeoutNanoseconds = 0;
  std::uint64_t prerollVideoSequence = 0;
  std::uint64_t prerollAudioSequence = 0;
  std::uint64_t prerollVideoSourcePtsNanoseconds = 0;
  std::uint64_t prerollAudioSourcePtsNanoseconds = 0;
  std::uint64_t prerollVideoAppsrcPtsNanoseconds = 0;
  std::uint64_t prerollAudioAppsrcPtsNanoseconds = 0;
  std::uint64_t prerollVideoDurationNanoseconds = 0;
  std::uint64_t prerollAudioDurationNanoseconds = 0;
  std::uint64_t pendingQueueMaxObservedBytes = 0;
  std::uint64_t pendingQueueDroppedVideoFrames = 0;
  std::uint64_t pendingQueueDroppedAudioBlocks = 0;
  std::uint64_t workerReleaseVideoHeadSequence = 0;
  std::uint64_t workerReleaseAudioHeadSequence = 0;
  std::uint32_t prerollVideoSampleCount = 0;
  std::uint32_t prerollAudioSampleCount = 0;
  std::uint64_t firstAppsrcPushTimestampNanoseconds = 0;
  std::uint64_t firstVideoAppsrcPushTimestampNanoseconds = 0;
  std::uint64_t firstAudioAppsrcPushTimestampNanoseconds = 0;
  std::uint64_t firstAudioSinkInputTimestampNanoseconds = 0;
  std::uint64_t firstPresentTimestampNanoseconds = 0;
  std::uint64_t readyTimestampNanoseconds = 0;
  std::uint64_t readyVideoPresentSequence = kNoValue;
  std::uint64_t readyAudioSinkSequence = kNoValue;
  std::uint64_t readyFirstPresentRunningTimeNanoseconds = 0;
  std::uint64_t rebasedBaseTimeNanoseconds = 0;
  std::uint64_t runningTimeAfterRebaseNanoseconds = 0;
  std::int32_t pausedStateChangeReturn = 0;
  std::int32_t audioPausedStateChangeReturn = 0;
  std::int32_t videoPrerollStateChangeReturn = 0;
  std::int32_t audioPrerollStateChangeReturn = 0;
  std::int32_t playingStateChangeReturn = 0;
  std::int32_t audioPlayingStateChangeReturn = 0;
  bool prerollReady = false;
  bool readinessTimedOut = false;
  bool ready = false;
  bool videoCapsNegotiated = false;
  bool videoSegmentSeen = false;
  bool sharedClock = false;
  bool baseTimesEstablished = false;
  bool baseTimesEqual = false;
  bool baseTimeRebased = false;
};

// Where each audio block handed to the player went. Every block is in exactly one of the places
// from `reachedAudioSink` to `insidePipeline`, so at the end of a run they add up to
// `handedToPlayer`; the last two are parts of `reachedAudioSink`.
struct AudioBlockAccounting {
  std::uint64_t handedToPlayer = 0;
  std::uint64_t reachedAudioSink = 0;
  std::uint64_t droppedQueueOverflow = 0;    // the player's byte-bounded queue was full
  std::uint64_t droppedStaleGeneration = 0;  // a new generation came before it was pushed
  std::uint64_t droppedLeakyAppsrc = 0;      // dropped by the audio appsrc's leaky queue
  std::uint64_t droppedLeakyQueue = 0;       // dropped by the audio pipeline's leaky queue
  std::uint64_t droppedWhileNotPlaying = 0;  // before the first generation, after the stop
  std::uint64_t droppedAtPlaybackEnd = 0;    // taken for a push that playback's end refused
  std::uint64_t waitingInPlayerQueue = 0;
  std::uint64_t insidePipeline = 0;  // pushed, not yet at the sink (in flight, or left at the stop)
  std::uint64_t silencedStaleGenerationAtSink = 0;
  std::uint64_t lateAtSink = 0;  // reached the sink after its time to play had passed
};

// Snapshot of the player's counters at the end of the run. A default value is what the summary
// writes when there was no player or it never started.
struct PlaybackStatistics {
  QueueFigures queue;
  std::uint64_t pipelineVideoFrames = 0;
  std::uint64_t videoQueueOutputFrames = 0;
  std::array<StageSnapshot, kStageCount> stages{};
  std::uint64_t pipelineAudioBlocks = 0;
  bool videoPipelineReachedPlaying = false;
  bool audioPipelineReachedPlaying = false;
  bool pipelinesShareClock = false;
  std::uint64_t videoBaseTimeNanoseconds = 0;
  std::uint64_t audioBaseTimeNanoseconds = 0;
  std::uint64_t timelineBasePtsNanoseconds = 0;
  std::uint64_t playbackStartClockTimeNanoseconds = 0;
  std::uint64_t playbackStartRunningTimeNanoseconds = 0;
  std::uint64_t videoSinkInputBuffers = 0;
  std::uint64_t audioSinkInputBuffers = 0;
  std::uint64_t firstVideoSinkWallNanoseconds = 0;
  std::uint64_t lastVideoSinkWallNanoseconds = 0;
  std::uint64_t firstAudioSinkWallNanoseconds = 0;
  std::uint64_t lastAudioSinkWallNanoseconds = 0;
  std::uint64_t lastVideoSinkSequence = 0;
  std::uint64_t lastAudioSinkSequence = 0;
  std::uint64_t lastVideoSinkPtsNanoseconds = 0;
  std::uint64_t lastAudioSinkPtsNanoseconds = 0;
  std::int32_t lastVideoAppsrcFlow = 0;
  std::int32_t lastAudioAppsrcFlow = 0;
  std::vector<PayloadTrace> firstVideoAppsrcTraces;
  std::vector<BufferTrace> firstVideoAppsrcBuffers;
  std::vector<BufferTrace> firstAudioAppsrcBuffers;
  std::vector<BufferTrace> firstVideoSinkBuffers;
  std::vector<BufferTrace> firstAudioSinkBuffers;
  StreamReadinessRecord readiness;
  std::vector<GenerationFirstPresent> generationFirstPresents;
  std::uint64_t videoQueueOverrunCount = 0;
  std::uint64_t videoQueueOverrunAfterWarmupCount = 0;
  std::uint64_t generationFlushCount = 0;
  std::uint64_t discardedStaleGenerationVideoSinkBuffers = 0;
  std::uint64_t discardedStaleGenerationAudioSinkBuffers = 0;
  // Stale buffers at the sinks are dropped or silenced and counted by the two discarded counters
  // above, so these two stay 0; the summary keeps them for readers that expect the keys.
  std::uint64_t staleGenerationVideoSinkBuffers = 0;
  std::uint64_t staleGenerationAudioSinkBuffers = 0;
  std::uint64_t staleGenerationPresentFrames = 0;
  std::uint64_t videoSinkPresentFrames = 0;
  std::uint64_t videoSinkPresentWithoutInputCount = 0;
  ProgressTable appsrcProgress{};
  ProgressTable videoSinkProgress{};
  ProgressTable audioSinkProgress{};
  // Video buffers that passed the sink's generation check ("videoSinkInputNearestDisplayBoundary").
  CadenceValues sinkCadence;
  AudioBlockAccounting audioBlocks;
};

// --- The player ---------------------------------------------------------------------------------

struct PlaybackSettings {
  std::string name;
  std::function<PlaybackStatus()> statusProvider;  // read by the window title updates
  bool windowVisible = true;
  bool diagnostics = false;
  bool audioOutputIsWasapi = true;
  bool directVideoPath = false;
  bool ultraLowLatency = false;
  std::int32_t cadenceWarmupSeconds = 0;
  std::int32_t cadenceMeasurementSeconds = 0;
  std::string windowTitle;  // empty: the default title with the connection state
};

class Playback {
 public:
  virtual ~Playback() = default;

  // Creates the window and the pipelines, pauses them, starts the workers.
  virtual bool initialize(std::string& error) = 0;

  // One pass of the window pump (messages, title, bus errors). False once the window is gone or
  // playback stopped; the run then ends.
  virtual bool pumpWindow() = 0;

  // Between two passes of the pump, on its thread: returns once the pump has something to do (a
  // window event, a pipeline message, a wakePump call) or its next periodic work is due. The
  // pump's interval by default.
  virtual void waitBeforeNextPump() { kestova::platform::sleepForMs(kPumpIntervalMs); }
  // Ends a waitBeforeNextPump early, from any thread (the receiver has finished).
  virtual void wakePump() {}
  static constexpr std::int64_t kPumpIntervalMs = 10;

  // Width and height arrive as the route sent them (32-bit unsigned); a value the player cannot
  // represent makes it refuse the format like any other unplayable one.
  virtual bool setVideoFormat(std::uint32_t width, std::uint32_t height, std::uint32_t strideBytes,
                              std::uint32_t frameRateNumerator, std::uint32_t frameRateDenominator,
                              const std::string& pixelFormat) = 0;

  // The generation the player plays now (0 before the first one).
  virtual std::uint64_t currentGeneration() const = 0;

  // Switches to `generation`: queued media of the old one is dropped. False on failure (the player
  // stores its error). The same generation again changes nothing and returns true.
  virtual bool flushGeneration(std::uint64_t generation) = 0;

  // A videoFrame or audioBlock; the payload is moved in.
  virtual void submitMediaSample(kestova::media::MediaPacket&& packet, PlaybackStatus status) = 0;

  // A videoFrame the receiver found byte for byte the black picture of the format last set: a
  // player may show one stored black picture for all of them (it plays the same bytes). By default
  // an ordinary sample.
  virtual void submitBlackVideoFrame(kestova::media::MediaPacket&& packet, PlaybackStatus status) {
    submitMediaSample(std::move(packet), std::move(status));
  }

  virtual void markEndOfStream() = 0;

  // Drains at end of stream when the stream ended, stops the workers, tears down. Repeatable.
  virtual void stop() = 0;

  // True once a stop gave up on a stage that did not end in time: the object must outlive the
  // threads still inside it, so it is never destroyed.
  virtual bool stopAbandoned() const { return false; }

  virtual std::string error() const = 0;

  virtual PlaybackStatistics statistics() const = 0;
};

using PlaybackFactory = std::function<std::unique_ptr<Playback>(PlaybackSettings settings)>;

// The program's player (GStreamer). Defined by the playback library that the program links.
std::unique_ptr<Playback> makeSinkPlayback(PlaybackSettings settings);

}  // namespace media_poc
