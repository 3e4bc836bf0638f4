#pragma once
// A producer of the Program shared-texture link that a test scripts step by step: it makes its
// pool with the software device's creation API (shared NV12 textures, shared fences, handles
// given to the presenter's process) and can forge any part of what it sends: fields, tokens, the
// adapter of its objects, texture flags, fence values, bursts and raw bytes.
//
// It runs on the test's thread; nothing happens unless a call asks for it. Every wait is bounded.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestova/common/shared_texture_link.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/shared_gpu.hpp"
#include "kestova/platform/socket.hpp"

namespace media_poc::testing {

struct Yuv {
  std::uint8_t y = 16;
  std::uint8_t u = 128;
  std::uint8_t v = 128;
};

struct ScriptedProducerOptions {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t colorMatrix = 1;
  std::uint32_t nominalRange = 1;
  // The adapter the producer's objects are made on; unset: this boot's.
  std::optional<kestova::platform::AdapterLuid> deviceLuid;
  // Misc flags of the pool textures.
  std::uint32_t textureMiscFlags = kestova::platform::kMiscShared |
                                   kestova::platform::kMiscSharedNtHandle;
};

class ScriptedProducer {
 public:
  explicit ScriptedProducer(const ScriptedProducerOptions& options = {});
  ~ScriptedProducer();
  ScriptedProducer(const ScriptedProducer&) = delete;
  ScriptedProducer& operator=(const ScriptedProducer&) = delete;

  // Whether the device, the textures and the fences were made.
  bool ready() const { return ready_; }

  // Connects to 127.0.0.1:port and reads the presenter's hello. False when either fails.
  bool connect(std::uint16_t port);
  const poc::ConsumerHello& hello() const { return hello_; }
  kestova::platform::SocketHandle socket() const { return socket_.get(); }

  // A pool message for the hello's nonce and process with the objects given to the presenter's
  // process (fresh tokens each call), the next pool id and the fence counters restarted. The
  // caller may change any field before sending it.
  poc::SharedTexturePool makePool();
  // Sends the pool and reads the acknowledgement (none when the presenter closed instead).
  std::optional<poc::PoolAcknowledgement> sendPool(const poc::SharedTexturePool& pool);
  // Both at once: the pool opened with status 0.
  bool openPool();
  const poc::SharedTexturePool& pool() const { return pool_; }

  // Writes a picture of vertical bars (equal widths, the last one takes the rest) into `slot`.
  bool fillSlot(std::uint32_t slot, const std::vector<Yuv>& bars);
  // The next frame's metadata for this pool: the next fence values and slot.
  poc::FrameMetadata nextFrame(std::uint64_t sharedSessionId, std::uint64_t sequence);
  // Signals the ready fence to the frame's value (unless told not to) and sends its metadata.
  bool sendFrame(const poc::FrameMetadata& frame, bool signalReady = true);
  // Fills the frame's slot, signals and sends: the usual way to show a picture.
  bool sendPicture(std::uint64_t sharedSessionId, std::uint64_t sequence,
                   const std::vector<Yuv>& bars);

  bool sendBytes(std::span<const std::uint8_t> bytes);
  template <std::size_t N>
  bool sendMessage(const std::array<std::uint8_t, N>& message) {
    return sendBytes(message);
  }

  // Waits (at most timeoutMs) until the presenter signals the release fence to `value`.
  bool waitReleased(std::uint64_t value, std::int64_t timeoutMs);
  std::uint64_t releasedValue() const;
  // Waits (at most timeoutMs) until the presenter closes the connection.
  bool waitClosed(std::int64_t timeoutMs);
  // Closes the connection.
  void close();

  // Removes the names of the handles given to the presenter's process (what the producer does
  // after every acknowledgement).
  void reclaimHandles();

  const std::shared_ptr<kestova::platform::GpuDevice>& device() const { return device_; }

 private:
  ScriptedProducerOptions options_;
  bool ready_ = false;
  std::shared_ptr<kestova::platform::GpuDevice> device_;
  std::vector<std::unique_ptr<kestova::platform::GpuTexture>> textures_;
  std::unique_ptr<kestova::platform::GpuTexture> staging_;
  std::unique_ptr<kestova::platform::GpuFence> readyFence_;
  std::unique_ptr<kestova::platform::GpuFence> releaseFence_;
  kestova::platform::Socket socket_;
  poc::ConsumerHello hello_;
  std::optional<kestova::platform::ProcessHandle> consumer_;
  std::vector<std::uint64_t> given_;
  poc::SharedTexturePool pool_;
  std::uint64_t nextPoolId_ = 1000;
  std::uint64_t fenceValue_ = 0;
};

}  // namespace media_poc::testing
