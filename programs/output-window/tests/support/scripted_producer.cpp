/*
 * Plays the sending side of a shared-texture link for a test, one call at a time. The constructor
 * makes the GPU objects, connect reads the hello that makePool copies its nonce from, and sendPool
 * fixes the pool id that later frames carry. A picture is written to a staging texture, copied
 * into a pool slot and announced by a fence signal and a metadata message. One counter, restarted
 * by makePool, yields both the fence values and the slot of each frame, so a pool has to be made
 * before its frames.
 */
#include "scripted_producer.hpp"

#include <algorithm>
#include <cstring>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"

namespace media_poc::testing {

namespace platform = kestova::platform;

namespace {

// Each wait adds this to the current time, so connecting and then reading the hello have five
// seconds each, not five together.
constexpr std::int64_t kWaitNs = 5'000'000'000;

}  // namespace

// A failure returns early with ready_ still false and the fences null. Check ready() before
// makePool, which dereferences the device and both fences.
ScriptedProducer::ScriptedProducer(const ScriptedProducerOptions& options) : options_(options) {
  platform::GpuDeviceOptions deviceOptions;
  deviceOptions.adapterLuid = options.deviceLuid;
  device_ = platform::GpuDevice::create(deviceOptions);
  if (!device_) {
    return;
  }
  platform::TextureDesc desc;
  desc.width = options.width;
  desc.height = options.height;
  desc.format = platform::PixelFormat::nv12;
  desc.bindFlags = platform::kBindShaderResource | platform::kBindRenderTarget;
  desc.miscFlags = options.textureMiscFlags;
  for (std::uint32_t slot = 0; slot < poc::kSharedTextureCount; ++slot) {
    auto texture = device_->createTexture(desc);
    if (!texture) {
      return;
    }
    textures_.push_back(std::move(texture));
  }
  platform::TextureDesc staging = desc;
  staging.usage = platform::TextureUsage::staging;
  // Clearing the copied flags confines options.textureMiscFlags to the pool textures, so a test
  // that forges them leaves the staging texture unaffected.
  staging.bindFlags = 0;
  staging.miscFlags = 0;
  staging.cpuAccessFlags = platform::kCpuAccessWrite;
  staging_ = device_->createTexture(staging);
  readyFence_ = device_->createFence(0, true);
  releaseFence_ = device_->createFence(0, true);
  ready_ = staging_ && readyFence_ && releaseFence_;
}

ScriptedProducer::~ScriptedProducer() {
  close();
  reclaimHandles();
}

bool ScriptedProducer::connect(std::uint16_t port) {
  socket_ = platform::newTcpSocket();
  if (!socket_ || !platform::connectTcpLoopback(socket_.get(), port, platform::nowNs() + kWaitNs)) {
    socket_.reset();
    return false;
  }
  poc::SharedTextureMessage message;
  // An empty result from validateConsumerHello means the hello was accepted. Its process id is
  // then used to open the consumer, which makePool needs to give it handles.
  if (poc::readSharedTextureMessage(socket_.get(), platform::nowNs() + kWaitNs, message) !=
          poc::SharedTextureReadResult::message ||
      !poc::validateConsumerHello(message.view(), hello_).empty()) {
    return false;
  }
  std::uint32_t error = 0;
  consumer_ = platform::ProcessHandle::open(hello_.consumerPid, &error);
  return consumer_.has_value();
}

poc::SharedTexturePool ScriptedProducer::makePool() {
  poc::SharedTexturePool pool;
  pool.poolId = nextPoolId_++;
  pool.sessionNonce = hello_.sessionNonce;
  pool.producerPid = static_cast<std::uint32_t>(platform::currentProcessId());
  const platform::AdapterLuid luid = device_->adapterLuid();
  pool.adapterLuidHighPart = luid.highPart;
  pool.adapterLuidLowPart = luid.lowPart;
  pool.width = options_.width;
  pool.height = options_.height;
  pool.frameRateNumerator = 24;
  pool.frameRateDenominator = 1;
  pool.colorMatrix = options_.colorMatrix;
  pool.nominalRange = options_.nominalRange;
  // Without a consumer the token stays 0 and the pool is still built. Only tokens from a
  // successful duplication are recorded for reclaimHandles.
  auto give = [&](auto& object) {
    std::uint64_t token = 0;
    if (consumer_ && platform::duplicateSharedHandle(object, *consumer_, token) == 0) {
      given_.push_back(token);
    }
    return token;
  };
  pool.readyFenceHandle = give(*readyFence_);
  pool.releaseFenceHandle = give(*releaseFence_);
  for (std::size_t slot = 0; slot < textures_.size(); ++slot) {
    pool.textureHandles[slot] = give(*textures_[slot]);
  }
  // A new pool's fences count afresh, as the real producer's do.
  readyFence_->signal(0);
  releaseFence_->signal(0);
  fenceValue_ = 0;
  return pool;
}

std::optional<poc::PoolAcknowledgement> ScriptedProducer::sendPool(
    const poc::SharedTexturePool& pool) {
  // Kept before sending, so nextFrame uses the pool id as sent, even one the test altered or the
  // presenter refused.
  pool_ = pool;
  const auto bytes = poc::encodeSharedTexturePool(pool);
  if (!sendBytes(bytes)) {
    return std::nullopt;
  }
  poc::SharedTextureMessage message;
  if (poc::readSharedTextureMessage(socket_.get(), platform::nowNs() + kWaitNs, message) !=
          poc::SharedTextureReadResult::message ||
      message.header.type !=
          static_cast<std::uint16_t>(poc::SharedTextureMessageType::poolAcknowledgement)) {
    return std::nullopt;
  }
  return poc::decodePoolAcknowledgement(message.view());
}

bool ScriptedProducer::openPool() {
  const auto ack = sendPool(makePool());
  // Runs after sendPool has returned, so the tokens stay in place while the presenter answers, and
  // runs whether or not it accepted the pool.
  reclaimHandles();
  return ack && ack->status == 0;
}

bool ScriptedProducer::fillSlot(std::uint32_t slot, const std::vector<Yuv>& bars) {
  if (slot >= textures_.size() || bars.empty()) {
    return false;
  }
  platform::GpuContext& context = device_->immediateContext();
  platform::GpuContext::Guard guard(context);
  platform::MappedTexture mapped;
  if (context.map(*staging_, 0, platform::MapMode::write, mapped) != platform::kGpuOk) {
    return false;
  }
  const std::uint32_t width = options_.width;
  const std::uint32_t height = options_.height;
  // Bars have an even width because two neighbouring pixels share one chroma pair. With 1920
  // pixels and 9 bars, 213 becomes 212; columns 1908 to 1919 would be index 9, which barAt clamps
  // to 8, making the last bar 224 wide. The minimum of 2 avoids dividing by zero when there are
  // more bars than pixels.
  const std::uint32_t barWidth = std::max<std::uint32_t>(2, (width / bars.size()) & ~1u);
  auto barAt = [&](std::uint32_t x) -> const Yuv& {
    return bars[std::min<std::size_t>(x / barWidth, bars.size() - 1)];
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = mapped.data + std::size_t{y} * mapped.rowPitch;
    for (std::uint32_t x = 0; x < width; ++x) {
      row[x] = barAt(x).y;
    }
  }
  // In NV12 the interleaved U and V rows follow the full-height luma plane at the same pitch, at
  // half the vertical resolution. The x + 1 write needs an even width.
  std::uint8_t* chroma = mapped.data + std::size_t{height} * mapped.rowPitch;
  for (std::uint32_t y = 0; y < height / 2; ++y) {
    std::uint8_t* row = chroma + std::size_t{y} * mapped.rowPitch;
    for (std::uint32_t x = 0; x < width; x += 2) {
      row[x] = barAt(x).u;
      row[x + 1] = barAt(x).v;
    }
  }
  context.unmap(*staging_, 0);
  return context.copyResource(*textures_[slot], *staging_) == platform::kGpuOk;
}

poc::FrameMetadata ScriptedProducer::nextFrame(std::uint64_t sharedSessionId,
                                               std::uint64_t sequence) {
  // Every call uses up a fence value and a slot turn, even if the frame is never sent.
  ++fenceValue_;
  poc::FrameMetadata frame;
  frame.poolId = pool_.poolId;
  frame.sharedSessionId = sharedSessionId;
  frame.sequence = sequence;
  // One frame at the pool's 24 per second, rounded to whole nanoseconds: sequence 24 gives
  // 1,000,000,008. The time follows the caller's sequence, not the fence counter.
  frame.ptsNs = sequence * 41'666'667;
  frame.durationNs = 41'666'667;
  frame.readyFenceValue = fenceValue_;
  frame.releaseFenceValue = fenceValue_;
  // Fence values start at 1, so the first frame of a pool lands in slot 0.
  frame.slotIndex = static_cast<std::uint32_t>((fenceValue_ - 1) % poc::kSharedTextureCount);
  return frame;
}

bool ScriptedProducer::sendFrame(const poc::FrameMetadata& frame, bool signalReady) {
  // Signalled through the same context that fillSlot copies on, so the signal is issued after the
  // copy.
  if (signalReady &&
      device_->immediateContext().signal(*readyFence_, frame.readyFenceValue) != platform::kGpuOk) {
    return false;
  }
  return sendMessage(poc::encodeFrameMetadata(frame));
}

bool ScriptedProducer::sendPicture(std::uint64_t sharedSessionId, std::uint64_t sequence,
                                   const std::vector<Yuv>& bars) {
  const poc::FrameMetadata frame = nextFrame(sharedSessionId, sequence);
  // The slot is free once the presenter has released the frame that last used it.
  if (frame.releaseFenceValue > poc::kSharedTextureCount &&
      !waitReleased(frame.releaseFenceValue - poc::kSharedTextureCount, 5'000)) {
    return false;
  }
  return fillSlot(frame.slotIndex, bars) && sendFrame(frame);
}

bool ScriptedProducer::sendBytes(std::span<const std::uint8_t> bytes) {
  return socket_ && poc::sendExact(socket_.get(), bytes.data(), bytes.size());
}

bool ScriptedProducer::waitReleased(std::uint64_t value, std::int64_t timeoutMs) {
  const std::int64_t deadline = platform::nowNs() + timeoutMs * 1'000'000;
  // The fence is checked before the clock, so a value already reached succeeds even with a zero
  // timeout. A remainder under one millisecond truncates to 0 and counts as expired.
  while (releaseFence_->completedValue() < value) {
    const std::int64_t leftMs = (deadline - platform::nowNs()) / 1'000'000;
    if (leftMs <= 0) {
      return false;
    }
    releaseFence_->waitFor(value, leftMs);
  }
  return true;
}

std::uint64_t ScriptedProducer::releasedValue() const { return releaseFence_->completedValue(); }

bool ScriptedProducer::waitClosed(std::int64_t timeoutMs) {
  if (!socket_) {
    return true;
  }
  const std::int64_t deadline = platform::nowNs() + timeoutMs * 1'000'000;
  std::uint8_t byte = 0;
  for (;;) {
    if (platform::waitReadableUntil(socket_.get(), deadline) != platform::WaitResult::ready) {
      return false;
    }
    const long got = platform::receiveSome(socket_.get(), &byte, 1, true);
    // Zero is an orderly close, and an error other than would-block also counts as closed.
    // Otherwise the loop waits again against the same deadline.
    if (got == 0 || (got < 0 && platform::lastSocketError() != platform::kWsaEWouldBlock)) {
      return true;
    }
  }
}

void ScriptedProducer::close() { socket_.reset(); }

void ScriptedProducer::reclaimHandles() {
  if (consumer_) {
    for (const std::uint64_t token : given_) {
      platform::closeSharedHandleIn(*consumer_, token);
    }
  }
  // Emptying the list lets openPool and the destructor both reclaim without closing a token twice.
  given_.clear();
}

}  // namespace media_poc::testing
