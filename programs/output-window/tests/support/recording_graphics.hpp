#pragma once
// A presenter session's graphics and link as recordings: every call is kept in order, and each
// call's result can be scripted. The unit tests and the link fuzzer drive SharedLinkSession with
// them, so the session's rules (open before acknowledging, release after reading, nothing for a
// refused frame) can be checked without a window or shared memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kestova/common/shared_texture_link.hpp"
#include "kestova/output_window/presenter_session.hpp"

namespace media_poc::testing {

struct GraphicsCall {
  enum class Kind { device, open, swapChain, wait, blit, signal, present, black, release };
  Kind kind = Kind::device;
  std::uint64_t value = 0;  // fence value, or the sequence of a blit
  std::uint32_t slot = 0;   // blit only
  friend bool operator==(const GraphicsCall&, const GraphicsCall&) = default;
};

class RecordingGraphics final : public PresenterGraphics {
 public:
  std::vector<GraphicsCall> calls;

  // Scripted outcomes: a non-empty refusal refuses that step; a non-zero result fails that call.
  std::string deviceRefusal;
  std::string openRefusal;
  std::string swapChainRefusal;
  poc::HResult waitResult = poc::kSOk;
  poc::HResult blitResult = poc::kSOk;
  poc::HResult signalResult = poc::kSOk;
  poc::HResult presentResult = poc::kSOk;
  poc::HResult blackResult = poc::kSOk;
  std::uint32_t clientWidth = 960;
  std::uint32_t clientHeight = 540;

  // Whether a surface exists: made by a successful swap-chain step, gone with release.
  bool surface = false;

  std::string createPresenterDevice(const poc::SharedTexturePool&) override {
    calls.push_back({GraphicsCall::Kind::device});
    return deviceRefusal;
  }
  std::string openSharedObjects(const poc::SharedTexturePool&) override {
    calls.push_back({GraphicsCall::Kind::open});
    return openRefusal;
  }
  std::string createSwapChainAndProcessor(const poc::SharedTexturePool&, std::uint32_t& width,
                                          std::uint32_t& height) override {
    calls.push_back({GraphicsCall::Kind::swapChain});
    if (!swapChainRefusal.empty()) {
      return swapChainRefusal;
    }
    surface = true;
    width = clientWidth;
    height = clientHeight;
    return {};
  }
  poc::HResult waitReady(std::uint64_t value) override {
    calls.push_back({GraphicsCall::Kind::wait, value});
    return waitResult;
  }
  poc::HResult blit(std::uint32_t slot, std::uint64_t sequence) override {
    calls.push_back({GraphicsCall::Kind::blit, sequence, slot});
    return blitResult;
  }
  poc::HResult signalRelease(std::uint64_t value) override {
    calls.push_back({GraphicsCall::Kind::signal, value});
    return signalResult;
  }
  poc::HResult present() override {
    calls.push_back({GraphicsCall::Kind::present});
    return presentResult;
  }
  bool canPresentBlack() const override { return surface; }
  poc::HResult presentBlack() override {
    calls.push_back({GraphicsCall::Kind::black});
    return blackResult;
  }
  void release() override {
    calls.push_back({GraphicsCall::Kind::release});
    surface = false;
  }

  std::size_t count(GraphicsCall::Kind kind) const {
    std::size_t n = 0;
    for (const GraphicsCall& call : calls) {
      n += call.kind == kind ? 1 : 0;
    }
    return n;
  }
};

class RecordingLink final : public PresenterLink {
 public:
  // What the owner lookup gives.
  bool ownerFound = true;
  std::uint32_t owner = 4242;
  std::string ownerError;
  bool sendWorks = true;

  std::vector<std::vector<std::uint8_t>> sent;

  bool peerOwner(std::uint32_t& processId, std::string& error) override {
    processId = ownerFound ? owner : 0;
    error = ownerError;
    return ownerFound;
  }
  bool send(std::span<const std::uint8_t> bytes) override {
    if (!sendWorks) {
      return false;
    }
    sent.emplace_back(bytes.begin(), bytes.end());
    return true;
  }

  // The acknowledgements sent so far, decoded.
  std::vector<poc::PoolAcknowledgement> acknowledgements() const {
    std::vector<poc::PoolAcknowledgement> result;
    for (const auto& message : sent) {
      if (message.size() == poc::kPoolAcknowledgementBytes) {
        result.push_back(poc::decodePoolAcknowledgement(message));
      }
    }
    return result;
  }
};

// A pool that every check accepts for `nonce` from process 4242: handles 101 to 110.
inline poc::SharedTexturePool validPool(std::uint64_t nonce, std::uint64_t poolId = 77) {
  poc::SharedTexturePool pool;
  pool.poolId = poolId;
  pool.sessionNonce = nonce;
  pool.producerPid = 4242;
  pool.adapterLuidHighPart = 1;
  pool.adapterLuidLowPart = 2;
  pool.width = 1920;
  pool.height = 1080;
  pool.frameRateNumerator = 24;
  pool.frameRateDenominator = 1;
  pool.readyFenceHandle = 101;
  pool.releaseFenceHandle = 102;
  for (std::size_t i = 0; i < pool.textureHandles.size(); ++i) {
    pool.textureHandles[i] = 103 + i;
  }
  return pool;
}

inline poc::FrameMetadata frame(std::uint64_t poolId, std::uint64_t session, std::uint64_t sequence,
                                std::uint64_t fenceValue, std::uint32_t slot) {
  poc::FrameMetadata metadata;
  metadata.poolId = poolId;
  metadata.sharedSessionId = session;
  metadata.sequence = sequence;
  metadata.ptsNs = sequence * 41'666'667;
  metadata.durationNs = 41'666'667;
  metadata.readyFenceValue = fenceValue;
  metadata.releaseFenceValue = fenceValue;
  metadata.slotIndex = slot;
  return metadata;
}

template <std::size_t N>
std::vector<std::uint8_t> bytesOf(const std::array<std::uint8_t, N>& message) {
  return {message.begin(), message.end()};
}

}  // namespace media_poc::testing
