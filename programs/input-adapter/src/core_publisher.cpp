#include "kestova/input_adapter/core_publisher.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/socket.hpp"

namespace poc {

namespace media = kestova::media;
namespace platform = kestova::platform;

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// The smallest 100 ns delta whose value in ns no longer fits in 64 bits.
constexpr std::uint64_t kFirstSaturatingDelta = kMaxU64 / 100 + 1;  // 184,467,440,737,095,517
constexpr std::int64_t kNsPerMs = 1'000'000;
// One connect attempt may not take longer than one send call: a runtime whose accept queue is
// full drops the handshake, and an unbounded connect would then hold both streams (and the
// mutex) for the kernel's whole SYN retry schedule.
constexpr std::int64_t kConnectAttemptBoundNs = kPublisherSendTimeoutMs * kNsPerMs;

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > kMaxU64 - b ? kMaxU64 : a + b;
}

// One blocking send call of at most `size` bytes, in the way a blocking send with a 1.5 s send
// timeout behaves: it returns once everything is handed to the kernel, or with the bytes moved
// so far when no more could be moved before its deadline. Built on non-blocking sends and a
// deadline wait so that a signal resumes the wait with the time that is left instead of starting
// a fresh timeout. Returns the bytes moved, 0 when none could be, -1 on a socket error with
// nothing moved.
long sendCall(platform::SocketHandle socket, const std::uint8_t* data, std::size_t size) {
  const std::int64_t deadlineNs = platform::nowNs() + kPublisherSendTimeoutMs * kNsPerMs;
  std::size_t moved = 0;
  while (moved < size) {
    const long result = platform::sendSome(socket, data + moved, size - moved, true);
    if (result > 0) {
      moved += static_cast<std::size_t>(result);
      continue;
    }
    if (result < 0 && platform::lastSocketError() != platform::kWsaEWouldBlock) {
      return moved > 0 ? static_cast<long>(moved) : -1;
    }
    const platform::WaitResult writable = platform::waitWritableUntil(socket, deadlineNs);
    if (writable == platform::WaitResult::timeout) {
      break;
    }
    if (writable == platform::WaitResult::error) {
      return moved > 0 ? static_cast<long>(moved) : -1;
    }
  }
  return static_cast<long>(moved);
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

}  // namespace

std::uint64_t mediaPtsNs(std::int64_t sampleTimestamp, std::int64_t origin,
                         std::uint64_t streamEndNs) {
  std::uint64_t candidate = 0;
  if (sampleTimestamp > origin) {
    // The difference of two signed 64-bit values always fits in 64 unsigned bits.
    const std::uint64_t delta =
        static_cast<std::uint64_t>(sampleTimestamp) - static_cast<std::uint64_t>(origin);
    candidate = delta >= kFirstSaturatingDelta ? kMaxU64 : delta * 100;
  }
  return std::max(candidate, streamEndNs);
}

std::uint64_t videoFrameDurationNs(std::uint32_t frameRateNumerator,
                                   std::uint32_t frameRateDenominator) {
  // At most (2^32 - 1) x 10^9 + 2^31: well inside 64 bits.
  return (static_cast<std::uint64_t>(frameRateDenominator) * 1'000'000'000u +
          frameRateNumerator / 2) /
         frameRateNumerator;
}

std::uint64_t audioBlockDurationNs(std::uint32_t frames) {
  return (static_cast<std::uint64_t>(frames) * 1'000'000'000u + kPublishedSampleRate / 2) /
         kPublishedSampleRate;
}

void encodePublisherPacket(const media::MediaPacket& packet, std::vector<std::uint8_t>& out) {
  out.clear();
  if (packet.payload.size() > media::kMaxMediaPayloadBytes) {
    throw std::runtime_error("KESTOVA packet payload exceeds 8 MiB");
  }
  const media::MediaPacketHeader& header = packet.header;
  const auto type = static_cast<std::uint16_t>(header.type);
  out.reserve(media::kMediaPacketHeaderSize + packet.payload.size());
  media::appendU32LE(out, media::kMediaPacketMagic);
  out.push_back(static_cast<std::uint8_t>(media::kMediaPacketVersion));
  out.push_back(static_cast<std::uint8_t>(media::kMediaPacketVersion >> 8));
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(type >> 8));
  media::appendU32LE(out, static_cast<std::uint32_t>(packet.payload.size()));
  media::appendU32LE(out, static_cast<std::uint32_t>(header.stream));
  media::appendU64LE(out, header.sequence);
  media::appendU64LE(out, header.ptsNs);
  media::appendU64LE(out, header.durationNs);
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
}

CorePublisher::CorePublisher(ProgramSharedProducerFactory producerFactory)
    : producerFactory_(std::move(producerFactory)) {}

CorePublisher::~CorePublisher() {
  try {
    stopPublisher();
  } catch (...) {
    // A destructor cannot report; the stop is best effort.
  }
  producer_.reset();
}

std::unique_ptr<CorePublisher> createCorePublisher(ProgramSharedProducerFactory producerFactory) {
  return std::make_unique<CorePublisher>(std::move(producerFactory));
}

void CorePublisher::startPublisher(const std::string& endpoint, std::uint32_t frameRateNumerator,
                                   std::uint32_t frameRateDenominator,
                                   std::int64_t startTimestamp,
                                   const PublisherSharedOptions& shared) {
  if (endpoint.empty() || frameRateNumerator == 0 || frameRateDenominator == 0) {
    throw std::invalid_argument("invalid KESTOVA publisher options");
  }
  if (shared.programSharedEndpoint.empty() != (shared.consumerPid == 0)) {
    throw std::invalid_argument(
        "Program shared endpoint and Consumer PID must be supplied together");
  }
  std::unique_lock lock(mutex_);
  if (status_.started) {
    throw std::runtime_error("KESTOVA publisher is already started");
  }
  winsock_.emplace();
  endpoint_ = endpoint;
  port_ = media::endpointPort(endpoint);
  frameRateNumerator_ = frameRateNumerator;
  frameRateDenominator_ = frameRateDenominator;
  pendingOrigin_ = startTimestamp;
  hasPendingOrigin_ = true;
  programSharedEndpoint_ = shared.programSharedEndpoint;
  consumerPid_ = shared.consumerPid;
  programSharedRequired_ = shared.programSharedRequired;

  sharedSessionId_ = 0;
  if (sharedPathOn()) {
    // Unique per process and start: the runtime and the Program Thru consumer pair the media
    // stream with the shared textures by this id, on every reconnection alike.
    const auto pid = static_cast<std::uint64_t>(platform::currentProcessId());
    const auto seed = static_cast<std::uint64_t>(std::max<std::int64_t>(startTimestamp, 1));
    sharedSessionId_ = (pid << 32) ^ seed;
    if (sharedSessionId_ == 0) {
      sharedSessionId_ = 1;
    }
  }

  status_.endpoint = endpoint;
  status_.programShared.enabled = sharedPathOn();
  status_.programShared.sessionId = sharedSessionId_;
  status_.programShared.endpoint = programSharedEndpoint_;
  status_.programShared.consumerProcessId = consumerPid_;

  const std::int64_t deadlineNs = platform::nowNs() + kPublisherConnectWindowNs;
  for (;;) {
    if (platform::nowNs() >= deadlineNs) {
      break;
    }
    if (connectOnce(startTimestamp)) {
      status_.started = true;
      return;
    }
    if (status_.transportFailed) {
      break;
    }
    lock.unlock();
    platform::sleepForMs(kPublisherRetrySleepMs);
    lock.lock();
  }
  const std::string message = !status_.error.empty()
                                  ? status_.error
                                  : "KESTOVA Core input endpoint connection failed: " + endpoint;
  closeConnection(false);
  // The session is released here and only here for a failed start, so the destructor's stop
  // cannot release it a second time.
  winsock_.reset();
  throw std::runtime_error(message);
}

bool CorePublisher::connectOnce(std::int64_t origin) {
  if (stopping_ || status_.transportFailed || port_ == 0) {
    return false;
  }
  media::Socket socket = platform::newTcpSocket();
  if (!socket) {
    reconnectNotBeforeNs_ = platform::nowNs() + kReconnectBackoffNs;
    return false;
  }
  // A connection to ourselves (the endpoint port lies in the ephemeral range) is a failed attempt.
  if (!platform::connectTcpLoopback(socket.get(), port_,
                                    platform::nowNs() + kConnectAttemptBoundNs)) {
    media::closeSocket(socket);
    reconnectNotBeforeNs_ = platform::nowNs() + kReconnectBackoffNs;
    return false;
  }
  // The publisher's own sends bound every call themselves (sendCall); the socket option stays as
  // the same bound for any blocking send on this socket. Its failure changes nothing.
  (void)media::setSendTimeout(socket.get(), kPublisherSendTimeoutMs);
  socket_ = std::move(socket);
  status_.connected = true;
  timestampOrigin_ = origin;
  nextVideoSequence_ = 0;
  nextAudioSequence_ = 0;
  videoEndNs_ = 0;
  audioEndNs_ = 0;

  bool opened =
      sendPacket(media::buildHelloPayload(kPublisherRole,
                                          sharedSessionId_ != 0 ? decimal(sharedSessionId_) : ""));
  if (opened && sharedPathOn()) {
    media::MediaPacket sharedFormat =
        media::buildVideoFormatPacket(kPublishedWidth, kPublishedHeight, kPublishedWidth,
                                      frameRateNumerator_, frameRateDenominator_, "NV12");
    sharedFormat.header.type = media::MediaPacketType::programSharedVideoFormat;
    opened = sendPacket(sharedFormat);
  }
  opened = opened && sendPacket(media::buildVideoFormatPacket(
                         kPublishedWidth, kPublishedHeight, kPublishedWidth, frameRateNumerator_,
                         frameRateDenominator_, "NV12"));
  opened = opened && sendPacket(media::buildAudioFormatPacket(
                         kPublishedSampleRate, kPublishedChannels, "S16LE",
                         kAnnouncedFramesPerBlock));
  if (opened) {
    ++status_.transportGeneration;
    if (status_.transportGeneration > 1) {
      ++status_.reconnectCount;
    }
    hasPendingOrigin_ = false;
    reconnectNotBeforeNs_ = 0;
    return true;
  }
  if (status_.transportFailed) {
    return false;
  }
  if (socket_) {
    media::closeSocket(socket_);
  }
  status_.connected = false;
  reconnectNotBeforeNs_ = platform::nowNs() + kReconnectBackoffNs;
  return false;
}

bool CorePublisher::ensureConnected(std::int64_t sampleTimestamp) {
  if (socket_ && status_.connected) {
    return true;
  }
  if (platform::nowNs() < reconnectNotBeforeNs_) {
    return false;
  }
  return connectOnce(hasPendingOrigin_ ? pendingOrigin_ : sampleTimestamp);
}

bool CorePublisher::sendPacket(const MediaPacket& packet) {
  if (!socket_ || !status_.connected || status_.transportFailed) {
    return false;
  }
  std::vector<std::uint8_t>& bytes = encoded_;
  try {
    encodePublisherPacket(packet, bytes);
  } catch (const std::exception& e) {
    failTransport(e.what());
    return false;
  } catch (...) {
    failTransport("KESTOVA packet encoding failed");
    return false;
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const std::size_t chunk = std::min(bytes.size() - sent, kPublisherSendChunkBytes);
    const long result = sendCall(socket_.get(), bytes.data() + sent, chunk);
    if (result < 1) {
      closeConnection(true);
      reconnectNotBeforeNs_ = platform::nowNs() + kReconnectBackoffNs;
      return false;
    }
    sent += static_cast<std::size_t>(result);
  }
  return true;
}

void CorePublisher::closeConnection(bool countIt) {
  const bool wasOpen = socket_.valid();
  if (wasOpen) {
    media::closeSocket(socket_);
  }
  status_.connected = false;
  if (countIt && wasOpen) {
    ++status_.disconnectCount;
  }
}

// A connection this side ends on purpose (after its end of stream, or given up for a failure that
// is not the connection's) is closed only once the runtime has read up to the end and closed its
// side. Until then it is still this process's, so a runtime that takes it only now (a connection
// that lived a moment) still finds whose it is and reads the stream instead of refusing an
// orphan. Bounded, so a runtime that stopped reading does not hold this side.
void CorePublisher::finishConnection() {
  if (socket_) {
    platform::finishSending(socket_.get(), platform::nowNs() + kEofFinishWaitNs);
  }
}

void CorePublisher::failTransport(const std::string& message) {
  status_.transportFailed = true;
  if (status_.error.empty()) {
    status_.error = message;
  }
  finishConnection();
  media::closeSocket(socket_);
  status_.connected = false;
}

void CorePublisher::refreshSharedMirror() {
  if (!producer_) {
    return;
  }
  const ProgramSharedProducerStatus producer = producer_->status();
  PublisherProgramSharedStatus& mirror = status_.programShared;
  mirror.started = mirror.started || producer.started;
  mirror.connected = mirror.connected || producer.connected;
  mirror.poolReady = mirror.poolReady || producer.poolReady;
  mirror.framesPublished = producer.framesPublished;
  mirror.droppedDisconnected = producer.droppedDisconnected;
  mirror.droppedNoFreeSlot = producer.droppedNoFreeSlot;
  mirror.rejectedFrames = producer.rejectedFrames;
  if (!producer.error.empty()) {
    mirror.error = producer.error;
  }
}

media::MediaPacket CorePublisher::eofPacket() const {
  return media::buildEofPacket(std::max(nextVideoSequence_, nextAudioSequence_),
                               std::max(videoEndNs_, audioEndNs_));
}

bool CorePublisher::startProgramShared(CaptureDevice* device, CaptureContext* context) {
  std::unique_lock lock(mutex_);
  if (!sharedPathOn()) {
    return true;
  }
  if (!status_.started || stopping_ || status_.transportFailed || device == nullptr ||
      context == nullptr) {
    return false;
  }
  if (!producer_) {
    std::unique_ptr<ProgramSharedProducer> producer =
        producerFactory_ ? producerFactory_() : createProgramSharedProducer();
    ProgramSharedProducerConfig config;
    config.endpoint = programSharedEndpoint_;
    config.consumerPid = consumerPid_;
    config.width = kPublishedWidth;
    config.height = kPublishedHeight;
    config.frameRateNumerator = frameRateNumerator_;
    config.frameRateDenominator = frameRateDenominator_;
    config.colorMatrix = 1;
    config.nominalRange = 1;
    config.reconnectIntervalMs = 100;
    std::string error;
    if (!producer || !producer->start(device, context, config, error)) {
      // A producer that did not start is not kept: a later call starts a new one instead of
      // waiting for the pool of a producer that will never build one.
      const std::string message = error.empty() ? "Program shared producer start failed" : error;
      status_.programShared.error = message;
      if (programSharedRequired_) {
        failTransport(message);
      }
      return false;
    }
    producer_ = std::move(producer);
  }
  const std::int64_t deadlineNs = platform::nowNs() + kProgramSharedPoolWaitNs;
  for (;;) {
    if (platform::nowNs() >= deadlineNs) {
      refreshSharedMirror();
      const std::string message = "Program shared producer pool readiness timed out";
      status_.programShared.error = message;
      if (programSharedRequired_) {
        failTransport(message);
      }
      return false;
    }
    refreshSharedMirror();
    if (status_.programShared.poolReady) {
      return true;
    }
    lock.unlock();
    platform::sleepForMs(kPublisherRetrySleepMs);
    lock.lock();
    // Another thread stopped or failed the publisher while we slept; the pool no longer matters.
    if (stopping_ || status_.transportFailed) {
      return false;
    }
  }
}

bool CorePublisher::offerToProducer(MediaPacket& packet, CaptureTexture* texture) {
  std::string message;
  if (producer_ && texture != nullptr) {
    const SharedFrameMetadata metadata{sharedSessionId_, packet.header.sequence,
                                       packet.header.ptsNs, packet.header.durationNs, 0};
    std::string error;
    const SharedSubmitResult result = producer_->submitFrame(texture, 0, metadata, error);
    refreshSharedMirror();
    switch (result) {
      case SharedSubmitResult::sent:
        packet.header.type = media::MediaPacketType::videoFrameWithSharedReference;
        return true;
      case SharedSubmitResult::noSession:
      case SharedSubmitResult::noFreeSlot:
        return true;  // the frame still reaches the runtime, as a plain videoFrame
      case SharedSubmitResult::error:
      default:
        message = error.empty() ? "Program shared producer rejected a frame" : error;
        break;
    }
  } else {
    message = "Program shared producer or NV12 texture is unavailable";
  }
  status_.programShared.error = message;
  if (programSharedRequired_) {
    failTransport(message);
    return false;
  }
  return true;
}

bool CorePublisher::publishVideo(std::vector<std::uint8_t>&& frame, std::int64_t sampleTimestamp,
                                 CaptureTexture* texture) {
  if (frame.size() != kPublishedFrameBytes) {
    return false;
  }
  std::lock_guard lock(mutex_);
  if (!status_.started || stopping_ || status_.transportFailed) {
    return false;
  }
  if (!ensureConnected(sampleTimestamp)) {
    ++status_.droppedVideoFramesDisconnected;
    return !status_.transportFailed;
  }
  // The sequence is taken before the send: a failed send closes the connection, and the next one
  // starts again at 0 anyway.
  const std::uint64_t sequence = nextVideoSequence_++;
  const std::uint64_t ptsNs = mediaPtsNs(sampleTimestamp, timestampOrigin_, videoEndNs_);
  const std::uint64_t durationNs = videoFrameDurationNs(frameRateNumerator_, frameRateDenominator_);
  MediaPacket packet = media::makeMediaPacket(media::MediaPacketType::videoFrame,
                                              media::MediaStream::video, sequence, ptsNs,
                                              durationNs, std::move(frame));
  if (sharedPathOn() && !offerToProducer(packet, texture)) {
    return false;
  }
  const std::size_t payloadBytes = packet.payload.size();
  if (!sendPacket(packet)) {
    ++status_.droppedVideoFramesDisconnected;
    return !status_.transportFailed;
  }
  videoEndNs_ = saturatingAdd(ptsNs, durationNs);
  ++status_.videoFrames;
  status_.videoBytes += payloadBytes;
  status_.lastVideoPtsNs = ptsNs;
  return true;
}

bool CorePublisher::publishAudio(std::span<const std::int16_t> samples, std::uint32_t frames,
                                 std::int64_t sampleTimestamp) {
  if (frames == 0 || samples.size() != static_cast<std::uint64_t>(frames) * kPublishedChannels) {
    return false;
  }
  std::lock_guard lock(mutex_);
  if (!status_.started || stopping_ || status_.transportFailed) {
    return false;
  }
  if (!ensureConnected(sampleTimestamp)) {
    status_.droppedAudioFramesDisconnected += frames;
    return !status_.transportFailed;
  }
  const std::uint64_t sequence = nextAudioSequence_++;
  const std::uint64_t ptsNs = mediaPtsNs(sampleTimestamp, timestampOrigin_, audioEndNs_);
  const std::uint64_t durationNs = audioBlockDurationNs(frames);
  std::vector<std::uint8_t> payload(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto value = static_cast<std::uint16_t>(samples[i]);
    payload[2 * i] = static_cast<std::uint8_t>(value);
    payload[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  const std::size_t payloadBytes = payload.size();
  const MediaPacket packet = media::makeMediaPacket(media::MediaPacketType::audioBlock,
                                                    media::MediaStream::audio, sequence, ptsNs,
                                                    durationNs, std::move(payload));
  if (!sendPacket(packet)) {
    status_.droppedAudioFramesDisconnected += frames;
    return !status_.transportFailed;
  }
  audioEndNs_ = saturatingAdd(ptsNs, durationNs);
  ++status_.audioBlocks;
  status_.audioFrames += frames;
  status_.audioBytes += payloadBytes;
  status_.lastAudioPtsNs = ptsNs;
  return true;
}

void CorePublisher::resetSourceGeneration(std::int64_t nextOrigin) {
  std::lock_guard lock(mutex_);
  if (!status_.started || stopping_ || status_.transportFailed) {
    return;
  }
  if (status_.connected && sendPacket(eofPacket())) {
    finishConnection();
  }
  closeConnection(false);
  pendingOrigin_ = nextOrigin;
  hasPendingOrigin_ = true;
  reconnectNotBeforeNs_ = 0;
  ++status_.sourceGenerationResets;
}

PublisherStatus CorePublisher::snapshotPublisherStatus() {
  std::lock_guard lock(mutex_);
  refreshSharedMirror();
  return status_;
}

void CorePublisher::stopPublisher() {
  std::lock_guard lock(mutex_);
  if (stopping_) {
    return;
  }
  stopping_ = true;
  if (socket_ && status_.started && status_.connected && !status_.eofSent &&
      !status_.transportFailed) {
    status_.eofSent = sendPacket(eofPacket());
    if (status_.eofSent) {
      finishConnection();
    }
  }
  closeConnection(false);
  if (producer_) {
    producer_->stop();
    refreshSharedMirror();
  }
  winsock_.reset();
}

bool CorePublisher::socketSessionHeld() {
  std::lock_guard lock(mutex_);
  return winsock_.has_value();
}

}  // namespace poc
