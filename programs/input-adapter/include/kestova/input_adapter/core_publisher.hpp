#pragma once
// The Core input publisher: the Input Adapter's one sender to the canonical runtime's input
// endpoint. It owns the loopback connection, opens every connection with the hello and the format
// packets, numbers and times the media packets, ends a stream with eof, reconnects after a lost
// connection, and, on the Program shared path, hands each frame to the Program shared producer.
//
// Rules every user can rely on:
// - One mutex serialises every operation, and every packet is sent while it is held. The publisher
//   has no thread of its own: the paced output loop (publishVideo), the renderer pipe thread
//   (publishAudio, resetSourceGeneration) and the main thread call in.
// - Each connection starts its two sequence counters at 0 and takes a new pts origin, so the
//   runtime sees it as a new input; it is always opened by hello, [programSharedVideoFormat,]
//   videoFormat and audioFormat, in that order.
// - A stream's pts never goes back and its packets never overlap: a sample stamped earlier than the
//   end of the previous packet of its stream is sent at that end. Timing arithmetic saturates at
//   2^64 - 1 instead of wrapping.
// - A send moves at most 64 KiB per call and one call that makes no progress for 1.5 s fails the
//   connection. So a stalled runtime holds both streams for a few seconds at most (the loopback
//   buffers absorb several megabytes first), and a signal never turns a wait into a failure.
// - A lost connection is retried no sooner than 100 ms later, by the next sample; samples in
//   between are dropped and counted. The sinks return true for a delivered or counted-dropped
//   sample and false only when the publisher can deliver nothing more (not started, stopping, or
//   failed for good); callers treat false as fatal.
// - Source timestamps are in 100 ns units of the system-wide monotonic clock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestova/input_adapter/gpu_handles.hpp"
#include "kestova/input_adapter/program_shared_producer.hpp"
#include "kestova/media/packet.hpp"
#include "kestova/media/transport.hpp"

namespace poc {

// What the publisher announces and accepts: one 1920x1080 NV12 picture (stride 1920) per video
// packet, 48 kHz stereo S16LE audio, whatever the capture produced.
inline constexpr std::uint32_t kPublishedWidth = 1920;
inline constexpr std::uint32_t kPublishedHeight = 1080;
inline constexpr std::size_t kPublishedFrameBytes = 1920u * 1080u * 3u / 2u;  // 3,110,400
inline constexpr std::uint32_t kPublishedSampleRate = 48000;
inline constexpr std::uint32_t kPublishedChannels = 2;
inline constexpr std::uint32_t kAnnouncedFramesPerBlock = 480;
inline constexpr const char* kPublisherRole = "talovin2-input-adapter";

inline constexpr std::int64_t kPublisherConnectWindowNs = 5'000'000'000;
inline constexpr std::int64_t kPublisherRetrySleepMs = 25;
inline constexpr std::int64_t kReconnectBackoffNs = 100'000'000;
inline constexpr std::int32_t kPublisherSendTimeoutMs = 1500;
inline constexpr std::size_t kPublisherSendChunkBytes = 65'536;
inline constexpr std::int64_t kProgramSharedPoolWaitNs = 5'000'000'000;
// How long a connection this side ends waits for the runtime to read to the end and close its side.
inline constexpr std::int64_t kEofFinishWaitNs = 1'000'000'000;

// The Program shared options of the command line.
struct PublisherSharedOptions {
  std::string programSharedEndpoint;  // empty: the shared path is off
  std::uint32_t consumerPid = 0;
  bool programSharedRequired = false;  // a frame the producer cannot take fails the publisher
};

struct PublisherProgramSharedStatus {
  bool enabled = false;  // a shared endpoint was given
  // Each of these three, once true, stays true.
  bool started = false;
  bool connected = false;
  bool poolReady = false;
  std::uint64_t sessionId = 0;
  // Copied from the producer's status.
  std::uint64_t framesPublished = 0;
  std::uint64_t droppedDisconnected = 0;
  std::uint64_t droppedNoFreeSlot = 0;
  std::uint64_t rejectedFrames = 0;
  std::string endpoint;
  std::uint32_t consumerProcessId = 0;
  std::string error;  // the last Program shared failure
};

struct PublisherStatus {
  bool started = false;          // startPublisher succeeded
  bool connected = false;        // a connection is open now
  bool eofSent = false;          // stopPublisher delivered the final eof
  bool transportFailed = false;  // failed for good
  std::uint64_t transportGeneration = 0;  // connections that completed their opening packets
  std::uint64_t reconnectCount = 0;       // such connections after the first
  std::uint64_t disconnectCount = 0;      // open connections lost through a failed send
  std::uint64_t sourceGenerationResets = 0;
  std::uint64_t droppedVideoFramesDisconnected = 0;
  std::uint64_t droppedAudioFramesDisconnected = 0;  // sample pairs, not blocks
  std::uint64_t videoFrames = 0;
  std::uint64_t audioBlocks = 0;
  std::uint64_t audioFrames = 0;
  std::uint64_t videoBytes = 0;  // payload bytes delivered
  std::uint64_t audioBytes = 0;
  std::uint64_t lastVideoPtsNs = 0;
  std::uint64_t lastAudioPtsNs = 0;
  std::string endpoint;
  std::string error;  // the first failure that made the publisher fail for good
  PublisherProgramSharedStatus programShared;
};

// Media timing, exposed for the tests of its arithmetic.
//
// ptsNs of a sample: 100 x (sampleTimestamp - origin) when the sample is later than the origin
// (saturated to 2^64 - 1), else 0; then never earlier than the end of its stream.
std::uint64_t mediaPtsNs(std::int64_t sampleTimestamp, std::int64_t origin,
                         std::uint64_t streamEndNs);
// One video frame: denominator / numerator seconds, rounded to the nearest ns.
std::uint64_t videoFrameDurationNs(std::uint32_t frameRateNumerator,
                                   std::uint32_t frameRateDenominator);
// An audio block of `frames` sample pairs at 48 kHz, rounded to the nearest ns.
std::uint64_t audioBlockDurationNs(std::uint32_t frames);

// The publisher's encoder: header and payload of the media protocol's packet layout in `out`,
// replacing its contents but keeping its capacity, so that a frame costs one copy into memory that
// is already mapped. A payload above 8 MiB throws std::runtime_error "KESTOVA packet payload
// exceeds 8 MiB" and leaves `out` empty.
void encodePublisherPacket(const kestova::media::MediaPacket& packet,
                           std::vector<std::uint8_t>& out);

class CorePublisher {
 public:
  // An empty publisher; `producerFactory` makes the Program shared producer when the shared path
  // is started (empty: createProgramSharedProducer).
  explicit CorePublisher(ProgramSharedProducerFactory producerFactory = {});
  // stopPublisher (never throws), then the producer is released.
  ~CorePublisher();
  CorePublisher(const CorePublisher&) = delete;
  CorePublisher& operator=(const CorePublisher&) = delete;

  // Connects to the endpoint and sends the opening packets, retrying every 25 ms for up to 5 s.
  // startTimestamp is the pts origin of the first connection (and seeds the shared session id).
  // Throws std::invalid_argument "invalid KESTOVA publisher options" (empty endpoint, a zero
  // frame-rate term) or "Program shared endpoint and Consumer PID must be supplied together";
  // std::runtime_error "KESTOVA publisher is already started", or "KESTOVA Core input endpoint
  // connection failed: <endpoint>" (or the recorded failure) when no connection opened in time.
  void startPublisher(const std::string& endpoint, std::uint32_t frameRateNumerator,
                      std::uint32_t frameRateDenominator, std::int64_t startTimestamp,
                      const PublisherSharedOptions& shared);

  // Creates and starts the Program shared producer on the capture's device and context, then
  // waits up to 5 s for its texture pool. True at once when the shared path is off; false with
  // the reason in the status' programShared.error otherwise (and, with programSharedRequired,
  // the publisher failed for good).
  bool startProgramShared(CaptureDevice* device, CaptureContext* context);

  // One NV12 frame of exactly kPublishedFrameBytes; `texture` (may be null) is the GPU picture the
  // bytes were read from, for the Program shared producer.
  bool publishVideo(std::vector<std::uint8_t>&& frame, std::int64_t sampleTimestamp,
                    CaptureTexture* texture);

  // One block of `frames` interleaved stereo S16 sample pairs (samples.size() == 2 x frames).
  bool publishAudio(std::span<const std::int16_t> samples, std::uint32_t frames,
                    std::int64_t sampleTimestamp);

  // Ends the current connection with an eof; the next sample opens a new one whose pts origin is
  // `nextOrigin`. Used when the audio source starts over.
  void resetSourceGeneration(std::int64_t nextOrigin);

  PublisherStatus snapshotPublisherStatus();

  // Sends the final eof (when a connection is open) and closes everything. Idempotent; nothing is
  // sent afterwards.
  void stopPublisher();

  // Whether the process-wide socket session started by startPublisher is still held (a no-op on
  // this platform, kept so that every start is matched by exactly one cleanup).
  bool socketSessionHeld();

 private:
  using MediaPacket = kestova::media::MediaPacket;

  bool connectOnce(std::int64_t origin);
  bool ensureConnected(std::int64_t sampleTimestamp);
  bool sendPacket(const MediaPacket& packet);
  void closeConnection(bool countIt);
  void finishConnection();
  void failTransport(const std::string& message);
  void refreshSharedMirror();
  bool sharedPathOn() const { return !programSharedEndpoint_.empty(); }
  MediaPacket eofPacket() const;
  // The shared-path part of publishVideo: may turn the packet into type 10. False when the
  // publisher failed for good over it.
  bool offerToProducer(MediaPacket& packet, CaptureTexture* texture);

  ProgramSharedProducerFactory producerFactory_;
  std::mutex mutex_;
  kestova::media::Socket socket_;
  std::optional<kestova::media::WinsockSession> winsock_;
  bool stopping_ = false;
  std::string endpoint_;
  std::uint16_t port_ = 0;
  std::uint32_t frameRateNumerator_ = 0;
  std::uint32_t frameRateDenominator_ = 0;
  std::int64_t timestampOrigin_ = 0;
  std::int64_t pendingOrigin_ = 0;
  bool hasPendingOrigin_ = false;
  std::int64_t reconnectNotBeforeNs_ = 0;
  std::uint64_t nextVideoSequence_ = 0;
  std::uint64_t nextAudioSequence_ = 0;
  std::uint64_t videoEndNs_ = 0;
  std::uint64_t audioEndNs_ = 0;
  std::string programSharedEndpoint_;
  std::uint32_t consumerPid_ = 0;
  bool programSharedRequired_ = false;
  std::uint64_t sharedSessionId_ = 0;
  std::unique_ptr<ProgramSharedProducer> producer_;
  PublisherStatus status_;
  std::vector<std::uint8_t> encoded_;  // the packet being sent; reused for every packet
};

// The process flow's constructor of the publisher (Input Adapter mode only).
std::unique_ptr<CorePublisher> createCorePublisher(
    ProgramSharedProducerFactory producerFactory = {});

}  // namespace poc
