#pragma once
// The one shared object of the canonical runtime process and its records.
//
// Lock order: route send mutexes, then the transition mutex, then the runtime mutex. The staging
// mutex and the queue mutexes are never held together with the runtime mutex.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kestova/canonical/media.hpp"
#include "kestova/canonical/options.hpp"
#include "kestova/canonical/route_queue.hpp"
#include "kestova/platform/socket.hpp"

namespace kestova::canonical {

enum RouteIndex : int { kLive = 0, kHighQuality = 1, kProgramThru = 2, kLowLatency = 3 };
inline constexpr int kRouteCount = 4;

inline constexpr std::uint32_t kCanonicalFramesPerBlock = 2000;
inline constexpr std::size_t kInputStateHistoryLimit = 2048;
inline constexpr std::size_t kInputGenerationLimit = 512;
inline constexpr std::size_t kOutputGenerationLimit = 512;

struct RouteSignalRecord {
  std::string state;
  std::uint32_t generation = 0;
  std::uint32_t inputGeneration = 0;
  std::uint32_t framesPerBlock = kCanonicalFramesPerBlock;
  std::int64_t transitionedAtNs = 0;
  std::uint64_t activationVideoFrames = 0;
  std::string reason;
  std::string sharedSessionId;
};

struct RouteStatusRecord {
  std::string state;
  std::string signalState = "black_silence";
  bool connected = false;
  std::uint32_t currentGeneration = 0;
  std::uint64_t blackVideoFrames = 0;
  std::uint64_t blackAudioBlocks = 0;
  std::uint64_t activeVideoFrames = 0;
  std::uint64_t activeAudioBlocks = 0;
  std::uint64_t publishedVideoFrames = 0;
  std::uint64_t publishedAudioBlocks = 0;
  std::uint64_t droppedVideoFrames = 0;
  std::uint64_t droppedAudioBlocks = 0;
  std::uint64_t droppedDisconnected = 0;
  std::uint64_t droppedStaleGeneration = 0;
  std::uint64_t connections = 0;
  std::uint64_t disconnects = 0;
};

// The first video or audio sample of an output generation, as the routes received it.
struct SampleRecord {
  bool seen = false;
  std::uint64_t sequence = 0;
  std::uint64_t ptsNs = 0;
  std::uint64_t durationNs = 0;
  std::uint64_t sourcePayloadBytes = 0;
  std::uint64_t livePayloadBytes = 0;
  std::uint64_t highQualityPayloadBytes = 0;
  std::uint32_t sourceCrc32 = 0;
  std::uint32_t liveCrc32 = 0;
  std::uint32_t highQualityCrc32 = 0;
  std::string content;
};

// What an activation moved from the ready reservoir into canonical staging.
struct ActivationFigures {
  std::uint64_t stagedVideoFrames = 0;
  std::uint64_t stagedAudioBlocks = 0;
  std::uint64_t canonicalVideoFramesMoved = 0;
  std::uint64_t canonicalAudioBlocksMoved = 0;
  std::uint64_t canonicalAudioBytesMoved = 0;
  std::uint64_t videoFifoDepthAtActivation = 0;
  std::uint64_t audioBytesAtActivation = 0;
};

// How an output generation was activated from the ready reservoir, and how deep the staged
// video was when the clock took from it.
struct ReadyReservoirRecord {
  bool activationRecorded = false;
  std::uint32_t configuredVideoFrames = 0;
  std::int64_t videoReadyAtNs = 0;
  std::int64_t audioReadyAtNs = 0;
  std::int64_t allReadyAtNs = 0;
  std::int64_t activeAtNs = 0;
  ActivationFigures activation;
  // Depth observations of the output clock.
  bool depthObserved = false;
  std::uint64_t videoFifoMinDepthBeforeOutput = 0;
  std::uint64_t videoFifoMaxDepthBeforeOutput = 0;
  std::uint64_t videoFifoEmptyBeforeOutputCount = 0;
  std::uint64_t videoFifoEmptyAfterOutputSamples = 0;
  std::uint64_t videoFifoDepthSamples = 0;
  bool steadyDepthObserved = false;
  std::uint64_t steadyVideoFifoMinDepthBeforeOutput = 0;
  std::uint64_t steadyVideoFifoMaxDepthBeforeOutput = 0;
  std::uint64_t steadyVideoFifoEmptyBeforeOutputCount = 0;
  std::uint64_t switchingVideoFifoEmptyBeforeOutputCount = 0;
  std::uint64_t steadyVideoFifoDepthSamples = 0;
  // Not written: the smallest non-zero steady depth seen, used when steady empty ticks are
  // re-booked as switching at a transition.
  std::uint64_t steadyMinNonEmptyDepth = 0;
};

// One canonical-output generation (Live and High Quality share it).
struct OutputGenerationRecord {
  std::uint32_t outputGeneration = 0;
  std::uint32_t inputGeneration = 0;
  std::string signal;
  std::string reason;
  std::uint32_t audioFramesPerBlock = kCanonicalFramesPerBlock;
  std::int64_t startedAtNs = 0;
  std::int64_t endedAtNs = 0;
  SampleRecord firstVideo;
  SampleRecord firstAudio;
  std::uint64_t enqueuedLiveVideo = 0;
  std::uint64_t enqueuedLiveAudio = 0;
  std::uint64_t enqueuedHighQualityVideo = 0;
  std::uint64_t enqueuedHighQualityAudio = 0;
  std::uint64_t droppedVideo = 0;
  std::uint64_t droppedAudio = 0;
  std::uint64_t droppedStale = 0;
  // Output clock figures of this generation.
  bool clockOutputSeen = false;
  std::int64_t firstOutputAtNs = 0;
  std::uint64_t firstOutputPtsNs = 0;
  std::uint64_t lastOutputPtsNs = 0;
  std::uint64_t repeatedVideoFrames = 0;
  std::uint64_t switchingRepeatVideoFrames = 0;
  std::uint64_t steadyRepeatVideoFrames = 0;
  std::uint64_t fallbackVideoFrames = 0;
  std::uint64_t silentAudioBlocks = 0;
  std::uint64_t audioUnderflowBlocks = 0;
  std::uint64_t switchingAudioUnderflowBlocks = 0;
  std::uint64_t steadyAudioUnderflowBlocks = 0;
  ReadyReservoirRecord readyReservoir;
  // Current runs of consecutive steady ticks, re-booked as switching at the next transition.
  std::uint64_t steadyRepeatRun = 0;
  std::uint64_t steadyUnderflowRun = 0;
  std::uint64_t steadyEmptyFifoRun = 0;
};

struct VideoDescriptorSeen {
  bool seen = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t strideBytes = 0;
  std::uint32_t frameRateNumerator = 0;
  std::uint32_t frameRateDenominator = 0;
  std::string pixelFormat;
};

struct AudioDescriptorSeen {
  bool seen = false;
  std::uint32_t sampleRate = 0;
  std::uint32_t channels = 0;
  std::uint32_t framesPerBlock = 0;
  std::string sampleFormat;
};

struct FirstInputSample {
  std::int64_t atNs = 0;
  std::uint64_t sequence = 0;
  std::uint64_t ptsNs = 0;
};

// One accepted input transport.
struct InputGenerationRecord {
  std::uint32_t inputGeneration = 0;
  std::int64_t acceptedAtNs = 0;
  std::int64_t connectedAtNs = 0;
  std::int64_t endedAtNs = 0;
  VideoDescriptorSeen videoDescriptor;
  AudioDescriptorSeen audioDescriptor;
  bool firstVideoSeen = false;
  FirstInputSample firstVideo;
  bool firstAudioSeen = false;
  FirstInputSample firstAudio;
  std::uint64_t videoNonMonotonicCount = 0;
  std::uint64_t videoDuplicateCount = 0;
  std::uint64_t videoUnexpectedIntervalCount = 0;
  std::uint64_t audioNonMonotonicCount = 0;
  std::uint64_t audioDuplicateCount = 0;
  std::uint64_t audioUnexpectedIntervalCount = 0;
  // The previous pts and duration of each stream, for the interval checks.
  std::uint64_t previousVideoPtsNs = 0;
  std::uint64_t previousVideoDurationNs = 0;
  std::uint64_t previousAudioPtsNs = 0;
  std::uint64_t previousAudioDurationNs = 0;
  std::string finalState = "open";
  std::string finalReason = "running";
};

struct InputStateEntry {
  std::string state;
  std::uint32_t inputGeneration = 0;
  std::int64_t atNs = 0;
  std::string reason;
};

struct CoreStatus {
  std::string state = "starting";
  std::int64_t startedAtNs = 0;
  std::int64_t updatedAtNs = 0;
  bool stopRequested = false;
  std::string exitReason = "running";
};

struct InputStatus {
  std::string state = "no_input";
  bool connected = false;
  std::uint32_t currentGeneration = 0;
  std::uint64_t connectionCount = 0;
  std::uint64_t eofCount = 0;
  std::uint64_t disconnectCount = 0;
  std::uint64_t failedCount = 0;
  std::uint64_t lostCount = 0;
  std::uint64_t recoveryCount = 0;
  std::uint64_t receivedVideoFrames = 0;
  std::uint64_t receivedAudioBlocks = 0;
  std::uint64_t staleDrops = 0;
  std::int64_t lastSampleAtNs = 0;
  std::int64_t lostAtNs = 0;
  std::int64_t stateChangedAtNs = 0;
  std::string reason = "core_start";
};

struct OutputClockCounters {
  std::uint64_t ticks = 0;
  std::uint64_t firstPtsNs = 0;
  std::uint64_t lastPtsNs = 0;
  std::uint64_t ptsRollbackCount = 0;
  std::uint64_t repeatedVideoFrames = 0;
  std::uint64_t fallbackVideoFrames = 0;
  std::uint64_t silentAudioBlocks = 0;
  std::uint64_t audioUnderflowBlocks = 0;
  std::uint64_t supersededInputVideoFrames = 0;
  std::uint64_t discardedInputAudioBytes = 0;
  std::uint64_t switchingRepeatVideoFrames = 0;
  std::uint64_t steadyRepeatVideoFrames = 0;
  std::uint64_t switchingAudioUnderflowBlocks = 0;
  std::uint64_t steadyAudioUnderflowBlocks = 0;
};

// The picture a route announces in its video descriptor.
struct RoutePicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t strideBytes = 0;
  std::uint32_t frameRateNumerator = 0;
  std::uint32_t frameRateDenominator = 0;
  std::string pixelFormat = "NV12";
};

// The socket a route sender currently uses, published so that the stop sequence can wake a
// sender blocked in a send. Only the sender closes its socket, after withdrawing it here.
class RouteSocketSlot {
 public:
  void publish(platform::SocketHandle handle);
  // Removes the handle (if it is still the given one) so that nobody shuts it down any more.
  void withdraw(platform::SocketHandle handle);
  // Shuts the published socket down from another thread; false when none was published.
  bool shutdownFromOutside();
  bool published() const;

 private:
  mutable std::mutex mutex_;
  platform::SocketHandle handle_ = platform::kInvalidSocket;
};

struct OutputRoute {
  std::string profileId;
  // Guarded by the send mutex (only Program Thru changes it, when its barrier is admitted).
  RoutePicture picture;
  // The generation of the last barrier admitted into the route's queue.
  std::atomic<std::uint32_t> generation{0};
  std::string endpoint;
  RouteQueue queue;
  std::string policyName;
  int index = 0;
  bool lowLatency = false;
  bool enabled = false;

  std::mutex sendMutex;
  RouteSocketSlot socket;
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> finished{false};
};

// A byte FIFO of fixed capacity in one buffer allocated up front, so that neither the input side
// appending blocks nor the clock taking them allocates or frees memory.
class AudioByteFifo {
 public:
  explicit AudioByteFifo(std::size_t capacity);

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return bytes_.size(); }
  bool empty() const { return size_ == 0; }
  void clear() { head_ = size_ = 0; }
  // Appends as much as fits; returns how many bytes were taken.
  std::size_t append(const std::uint8_t* bytes, std::size_t length);
  std::size_t push_back(std::uint8_t byte) { return append(&byte, 1); }
  // Drops the oldest min(n, size()) bytes.
  void discardFront(std::size_t n);
  // Copies the oldest n bytes out and drops them; false (and nothing taken) when fewer are held.
  bool takeFront(std::uint8_t* destination, std::size_t n);

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// A staged canonical picture and, when the clock feeds Live, the same picture already scaled to
// 1280x720. The input side scales it once, so that the clock's tick (and every repeat of the
// picture) only shares the two buffers out: scaling a picture that is no longer in cache was
// nearly all of a tick's work.
struct StagedPicture : SharedMediaPacket {
  StagedPicture() = default;
  // Implicit from a packet alone: that stages a picture without a Live copy, which the clock then
  // has to scale itself.
  StagedPicture(SharedMediaPacket packet, SharedPayload scaledLive = {})  // NOLINT
      : SharedMediaPacket(std::move(packet)), live(std::move(scaledLive)) {}

  SharedPayload live;  // kLivePictureBytes, or empty when no Live picture was made
};

// Canonical staging between the input session and the output clock; guarded by its own mutex.
// Pictures are shared: the clock takes the newest as the last picture and hands the same bytes to
// High Quality and to its repeats without copying them, and likewise its scaled Live picture.
struct CanonicalStaging {
  CanonicalStaging();

  std::mutex mutex;
  bool bound = false;
  std::uint32_t boundGeneration = 0;
  std::deque<StagedPicture> videoFifo;
  StagedPicture lastPicture;
  bool hasLastPicture = false;
  AudioByteFifo audioFifo;
};

using LogSink = std::function<void(const std::string& line)>;

class CanonicalRuntime {
 public:
  explicit CanonicalRuntime(const RuntimeOptions& options);
  CanonicalRuntime(const CanonicalRuntime&) = delete;
  CanonicalRuntime& operator=(const CanonicalRuntime&) = delete;

  // Settings.
  RuntimeOptions options;
  std::uint32_t configuredReadyVideoFrames;
  bool programSharedFastPath;
  bool lowLatencyLive;

  // Cleared to ask every loop to end.
  std::atomic<bool> running{true};

  // Status group, guarded by `mutex`.
  std::mutex mutex;
  CoreStatus core;
  InputStatus input;
  RouteSignalRecord signal;
  std::uint64_t signalTransitionCount = 0;
  std::array<RouteStatusRecord, kRouteCount> outputs;
  RouteSignalRecord programThruSignal;
  RouteSignalRecord lowLatencySignal;
  OutputClockCounters clock;
  std::deque<OutputGenerationRecord> generations;
  std::deque<InputGenerationRecord> inputGenerations;
  std::deque<InputStateEntry> inputStateHistory;
  // Set when a Program Thru barrier was refused at start-up.
  bool programThruBarrierRefused = false;

  std::array<OutputRoute, kRouteCount> routes;

  // Held by every generation transition and by the output clock for a whole tick.
  std::mutex transitionMutex;

  CanonicalStaging staging;

  // Latest-frame sequence slots of the low-latency path.
  std::uint64_t nextVideoSequence = 0;
  std::uint64_t nextAudioSequence = 0;

  // The input transport that is active now.
  std::atomic<std::uint32_t> activeInputGeneration{0};
  std::atomic<platform::SocketHandle> activeInputSocket{platform::kInvalidSocket};

  // Where "core: " lines go (one call per whole line, without the line feed).
  LogSink out;
  LogSink err;

  void logOut(const std::string& line) const;
  void logErr(const std::string& line) const;

  bool liveOrHighQualityEnabled() const {
    return routes[kLive].enabled || routes[kHighQuality].enabled;
  }
  // The Live route takes its pictures from the output clock (not from a latest-frame loop).
  bool liveFedByClock() const { return routes[kLive].enabled && !lowLatencyLive; }
};

// Copy of the signal record that a route follows: Program Thru and low-latency have their own,
// Live and High Quality share the canonical one. Takes the runtime mutex.
RouteSignalRecord copyRouteSignal(CanonicalRuntime& runtime, int routeIndex);
// The same without locking (the caller holds the runtime mutex).
const RouteSignalRecord& routeSignalLocked(const CanonicalRuntime& runtime, int routeIndex);

// Route status state writes go through here: once the core has failed, a route stays "failed".
void setRouteStateLocked(CanonicalRuntime& runtime, int routeIndex, const std::string& state);

// The state a route shows after a transition: the signal state while connected, "disconnected"
// once it had a connection, else "waiting". Runtime mutex held.
void applyTransitionToRouteLocked(CanonicalRuntime& runtime, int routeIndex,
                                  const RouteSignalRecord& signal);

// The newest output generation record, or null when there is none. Runtime mutex held.
OutputGenerationRecord* newestGenerationLocked(CanonicalRuntime& runtime);

// Appends an input state history entry, dropping the oldest beyond the limit. Runtime mutex held.
void appendInputStateLocked(CanonicalRuntime& runtime, InputStateEntry entry);

// The fatal path: core and every route "failed", the line on standard error, run flag cleared.
void failRuntime(CanonicalRuntime& runtime, const std::string& reason);

// Writes a whole line to standard output or error in one call.
void writeStdoutLine(const std::string& line);
void writeStderrLine(const std::string& line);

}  // namespace kestova::canonical
