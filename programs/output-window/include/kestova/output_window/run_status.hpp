#pragma once
// The record of one standard-mode run: what the receiver saw on the route, the player's figures
// copied at the end, and how the run ended. The summary document is built from one snapshot.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kestova/media/transport.hpp"
#include "kestova/output_window/playback.hpp"

namespace media_poc {

// One change of generation or signal state on the route, with what arrived while it lasted.
struct SignalSegment {
  std::uint32_t generation = 0;
  std::uint32_t inputGeneration = 0;
  std::string state;
  std::string reason;
  std::uint64_t videoFrames = 0;
  std::uint64_t audioBlocks = 0;
  std::uint64_t firstVideoSequence = 0;
  std::uint64_t firstVideoPtsNanoseconds = 0;
  std::uint64_t firstVideoDurationNanoseconds = 0;
  std::uint64_t lastVideoSequence = 0;
  std::uint64_t lastVideoPtsNanoseconds = 0;
  std::uint64_t firstAudioSequence = 0;
  std::uint64_t firstAudioPtsNanoseconds = 0;
  std::uint64_t firstAudioDurationNanoseconds = 0;
  std::uint64_t lastAudioSequence = 0;
  std::uint64_t lastAudioPtsNanoseconds = 0;
  std::uint64_t videoSequenceGaps = 0;
  std::uint64_t audioSequenceGaps = 0;
  bool firstVideoIsBlack = false;
  bool firstAudioIsSilent = false;
  bool observedNonBlackVideo = false;
  bool observedNonSilentAudio = false;
  std::uint64_t contentCheckedVideoFrames = 0;
  std::uint64_t blackContentMismatchFrames = 0;
  std::uint64_t contentCheckedAudioBlocks = 0;
  std::uint64_t silenceContentMismatchBlocks = 0;
};

// Receive figures before or after the measurement boundary.
struct BoundaryWindow {
  std::uint64_t videoFrames = 0;
  std::uint64_t audioBlocks = 0;
  std::uint64_t videoSequenceGaps = 0;
  std::uint64_t audioSequenceGaps = 0;
  std::uint64_t firstVideoPtsNanoseconds = 0;
  std::uint64_t lastVideoPtsNanoseconds = 0;
  std::uint64_t lastAudioPtsNanoseconds = 0;
  std::uint64_t firstVideoWallNanoseconds = 0;
  std::uint64_t lastVideoWallNanoseconds = 0;
  std::uint64_t firstAudioWallNanoseconds = 0;
  std::uint64_t lastAudioWallNanoseconds = 0;
  std::uint64_t maxVideoIntervalNanoseconds = 0;
  std::uint64_t maxAudioIntervalNanoseconds = 0;
};

// The data of a run (everything but the lock); snapshots are copies of it.
struct SinkRunData {
  // Configuration, filled by the entry.
  std::string selectedProfileId;
  std::int32_t measurementBoundaryAfterMs = 0;
  std::string audioOutputMode = "wasapi";
  std::string audioSinkElement = "wasapi2sink";
  bool directVideoPath = false;
  std::string consumerMode = "standard";

  // Route descriptors and signal state.
  std::string receivedProfileId;
  std::uint32_t profileGeneration = 0;
  std::uint32_t audioProfileGeneration = 0;
  std::uint32_t inputGeneration = 0;
  std::string signalState = "waiting";
  std::string signalReason = "waiting";
  std::uint64_t generationTransitionCount = 0;
  std::vector<SignalSegment> signalSegments;

  // Media counters. The "first" values restart with each signal segment.
  std::uint64_t receivedVideoFrames = 0;
  std::uint64_t receivedAudioBlocks = 0;
  std::uint64_t firstVideoSequence = 0;
  std::uint64_t firstPtsNanoseconds = 0;
  std::uint32_t firstVideoPayloadSize = 0;
  std::uint32_t firstVideoPayloadCrc32 = 0;
  std::uint64_t firstAudioSequence = 0;
  std::uint64_t firstAudioPtsNanoseconds = 0;
  std::uint32_t firstAudioPayloadSize = 0;
  std::uint32_t firstAudioPayloadCrc32 = 0;
  std::uint64_t lastVideoPtsNanoseconds = 0;
  std::uint64_t lastAudioPtsNanoseconds = 0;
  std::uint64_t sequenceGapCount = 0;
  std::uint64_t audioSequenceGapCount = 0;
  std::uint64_t lastVideoSequence = 0;
  std::uint64_t lastAudioSequence = 0;
  bool videoSeen = false;
  bool audioSeen = false;

  // Receive times (monotonic ns).
  std::uint64_t firstVideoReceiveWallNanoseconds = 0;
  std::uint64_t lastVideoReceiveWallNanoseconds = 0;
  std::uint64_t firstAudioReceiveWallNanoseconds = 0;
  std::uint64_t lastAudioReceiveWallNanoseconds = 0;
  std::uint64_t measurementStartWallNanoseconds = 0;
  std::uint64_t maxVideoReceiveIntervalNanoseconds = 0;
  std::uint64_t maxAudioReceiveIntervalNanoseconds = 0;
  // The first video receive time of the whole run, never reset: the whole-run rates and the
  // measurement boundary count from it, so a new signal segment neither inflates the rates nor
  // moves frames back before the boundary.
  std::uint64_t runFirstVideoReceiveWallNanoseconds = 0;
  BoundaryWindow beforeBoundary;
  BoundaryWindow afterBoundary;

  // Video and audio formats.
  std::uint32_t videoWidth = 0;
  std::uint32_t videoHeight = 0;
  std::uint32_t videoStrideBytes = 0;
  std::string videoPixelFormat;
  std::uint32_t frameRateNumerator = 0;
  std::uint32_t frameRateDenominator = 1;
  std::uint32_t videoFormatPayloadSize = 0;
  std::uint32_t videoFormatPayloadCrc32 = 0;
  bool videoFormatReceived = false;
  std::uint32_t audioFormatPayloadSize = 0;
  std::uint32_t audioFormatPayloadCrc32 = 0;
  std::uint32_t audioSampleRate = 0;
  std::uint32_t audioChannels = 0;
  std::uint32_t audioFramesPerBlock = 0;
  bool audioFormatReceived = false;

  // Diagnostics.
  std::vector<PayloadTrace> firstVideoReceiveTraces;  // at most 10
  std::vector<std::string> firstPacketTypes;          // at most 8

  // The player's figures, copied after it stopped, and the rates computed from them.
  PlaybackStatistics playback;
  double averagePipelineVideoFps = 0;
  double averageVideoQueueOutputFps = 0;
  double averageVideoSinkInputFps = 0;
  double averageAudioSinkInputFps = 0;

  // How the run ended.
  std::string connectionState = "connecting";
  std::string exitReason = "running";
  std::string playbackError;
};

struct SinkRunStatus {
  mutable std::mutex mutex;
  SinkRunData data;
};

SinkRunData snapshotRunStatus(const SinkRunStatus& status);

// The four fields of the overlay and title, copied under the lock (never the whole record).
PlaybackStatus currentPlaybackStatus(const std::string& name, const SinkRunStatus& status);

// The receiver's socket and the stop request of the main thread. The receiver owns the socket's
// lifetime while it runs: the main thread only shuts it down (which wakes a blocked receive), the
// receiver closes it, and after the join the main thread closes whatever is still stored. So a
// descriptor number is never closed while another thread may still use it.
struct ReceiverConnection {
  std::mutex mutex;
  kestova::media::Socket socket;
  bool stopRequested = false;
};

// Main thread: sets the stop request and shuts the stored socket down, leaving it stored.
void requestReceiverStop(ReceiverConnection& connection);

// Receiver: takes the socket out when it is still the stored one, then closes it outside the lock.
void releaseConnection(ReceiverConnection& connection, kestova::media::SocketHandle socket);

// After the receiver is joined: closes whatever is still stored.
void closeStoredConnection(ReceiverConnection& connection);

}  // namespace media_poc
