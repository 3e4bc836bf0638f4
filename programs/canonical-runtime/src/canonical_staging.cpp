#include "kestova/canonical/canonical_staging.hpp"

#include <algorithm>
#include <mutex>

namespace kestova::canonical {

namespace {

void resetStagingLocked(CanonicalStaging& staging) {
  staging.videoFifo.clear();
  staging.lastPicture = SharedMediaPacket{};
  staging.hasLastPicture = false;
  staging.audioFifo.clear();
}

}  // namespace

bool pushCanonicalStaging(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                          SharedMediaPacket packet) {
  if (packet.header.type == MediaPacketType::videoFrameWithSharedReference) {
    packet.header.type = MediaPacketType::videoFrame;
  }
  std::uint64_t superseded = 0;
  std::uint64_t discarded = 0;
  SharedMediaPacket retired;  // a superseded picture is released after the staging lock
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
      staging.videoFifo.push_back(std::move(packet));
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
  while (!batch.empty()) {
    SharedMediaPacket packet = std::move(batch.front());
    batch.pop_front();
    const MediaPacketType type = packet.header.type;
    if (type == MediaPacketType::videoFrameReference) {
      continue;
    }
    const std::size_t bytes = packet.payload.size();
    if (!pushCanonicalStaging(runtime, inputGeneration, std::move(packet))) {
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
