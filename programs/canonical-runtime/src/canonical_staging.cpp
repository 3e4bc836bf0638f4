#include "kestova/canonical/canonical_staging.hpp"

#include <algorithm>
#include <mutex>

#include "kestova/canonical/output_clock.hpp"

namespace kestova::canonical {

namespace {

void resetStagingLocked(CanonicalStaging& staging) {
  staging.videoFifo.clear();
  staging.lastPicture = StagedPicture{};
  staging.hasLastPicture = false;
  staging.audioFifo.clear();
}

// The Live copy of a whole canonical picture, made here on the input side and outside the staging
// mutex (the clock takes that mutex on every tick). Empty when the clock does not feed Live or the
// picture is not a whole canonical one (the clock sends black for those). A picture that the
// FIFO's bound drops before the clock takes it was scaled for nothing: that costs the input
// thread, never the clock.
SharedPayload scaledLiveCopy(const CanonicalRuntime& runtime, const SharedMediaPacket& packet) {
  if (packet.header.type != MediaPacketType::videoFrame || !runtime.liveFedByClock() ||
      packet.payload.size() != kCanonicalPictureBytes) {
    return {};
  }
  // Every byte is written by the scaler: no zero-filling first.
  media::PayloadStorage storage = media::allocateForOverwrite(kLivePictureBytes);
  scaleCanonicalToLive(packet.payload.data(), storage.data);
  return std::move(storage.payload);
}

bool pushStaging(CanonicalRuntime& runtime, std::uint32_t inputGeneration, SharedMediaPacket packet,
                 bool scaleLive) {
  if (packet.header.type == MediaPacketType::videoFrameWithSharedReference) {
    packet.header.type = MediaPacketType::videoFrame;
  }
  SharedPayload live = scaleLive ? scaledLiveCopy(runtime, packet) : SharedPayload{};
  std::uint64_t superseded = 0;
  std::uint64_t discarded = 0;
  StagedPicture retired;  // a superseded picture is released after the staging lock
  {
    CanonicalStaging& staging = runtime.staging;
    std::lock_guard lock(staging.mutex);
    if (!staging.bound || staging.boundGeneration != inputGeneration) {
      return false;
    }
    if (packet.header.type == MediaPacketType::videoFrame) {
      if (staging.videoFifo.size() >= kStagingVideoFrames) {
        retired = std::move(staging.videoFifo.front());
        staging.videoFifo.pop_front();
        ++superseded;
      }
      staging.videoFifo.emplace_back(std::move(packet), std::move(live));
    } else if (packet.header.type == MediaPacketType::audioBlock) {
      AudioByteFifo& fifo = staging.audioFifo;
      const std::size_t length = packet.payload.size();
      // The oldest samples make room, whole stereo frames (4 bytes) at a time, until the block
      // fits or the FIFO is empty.
      if (!fifo.empty() && fifo.size() + length > kStagingAudioBytes) {
        const std::size_t excess = fifo.size() + length - kStagingAudioBytes;
        const std::size_t removed = std::min(fifo.size(), (excess + 3) / 4 * 4);
        fifo.discardFront(removed);
        discarded += removed;
      }
      if (length <= kStagingAudioBytes) {
        fifo.append(packet.payload.data(), length);
      } else {
        discarded += length;
      }
    } else {
      return false;
    }
  }
  if (superseded != 0 || discarded != 0) {
    std::lock_guard lock(runtime.mutex);
    runtime.clock.supersededInputVideoFrames += superseded;
    runtime.clock.discardedInputAudioBytes += discarded;
    runtime.core.updatedAtNs = media::nowNs();
  }
  return true;
}

}  // namespace

bool pushCanonicalStaging(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                          SharedMediaPacket packet) {
  return pushStaging(runtime, inputGeneration, std::move(packet), true);
}

bool activateCanonicalOutputs(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                              std::deque<SharedMediaPacket>& batch, ActivationFigures& figures) {
  figures = ActivationFigures{};
  for (const SharedMediaPacket& packet : batch) {
    if (packet.header.type == MediaPacketType::videoFrame) {
      ++figures.stagedVideoFrames;
    } else if (packet.header.type == MediaPacketType::audioBlock) {
      ++figures.stagedAudioBlocks;
    }
  }
  {
    CanonicalStaging& staging = runtime.staging;
    std::lock_guard lock(staging.mutex);
    staging.bound = true;
    staging.boundGeneration = inputGeneration;
    resetStagingLocked(staging);
  }
  // Only the newest pictures of the batch stay in the bounded FIFO; the older ones are not worth
  // scaling.
  std::uint64_t unscaledVideoFrames = figures.stagedVideoFrames > kStagingVideoFrames
                                          ? figures.stagedVideoFrames - kStagingVideoFrames
                                          : 0;
  while (!batch.empty()) {
    SharedMediaPacket packet = std::move(batch.front());
    batch.pop_front();
    const MediaPacketType type = packet.header.type;
    if (type == MediaPacketType::videoFrameReference) {
      continue;
    }
    const std::size_t bytes = packet.payload.size();
    bool scaleLive = true;
    if (type == MediaPacketType::videoFrame && unscaledVideoFrames != 0) {
      --unscaledVideoFrames;
      scaleLive = false;
    }
    if (!pushStaging(runtime, inputGeneration, std::move(packet), scaleLive)) {
      releaseCanonicalStaging(runtime, inputGeneration);
      return false;
    }
    if (type == MediaPacketType::videoFrame) {
      ++figures.canonicalVideoFramesMoved;
    } else if (type == MediaPacketType::audioBlock) {
      ++figures.canonicalAudioBlocksMoved;
      figures.canonicalAudioBytesMoved += bytes;
    }
  }
  CanonicalStaging& staging = runtime.staging;
  std::lock_guard lock(staging.mutex);
  figures.videoFifoDepthAtActivation = staging.videoFifo.size();
  figures.audioBytesAtActivation = staging.audioFifo.size();
  return true;
}

void releaseCanonicalStaging(CanonicalRuntime& runtime, std::uint32_t inputGeneration) {
  CanonicalStaging& staging = runtime.staging;
  std::lock_guard lock(staging.mutex);
  if (inputGeneration != 0 && staging.bound && staging.boundGeneration != inputGeneration) {
    return;
  }
  staging.bound = false;
  staging.boundGeneration = 0;
  resetStagingLocked(staging);
}

}  // namespace kestova::canonical
