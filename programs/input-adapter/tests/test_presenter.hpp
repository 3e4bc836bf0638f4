#pragma once
// A Program Thru presenter for tests: the consumer end of the shared-texture link, small enough to
// read at a glance and able to misbehave on command.
//
// It listens on 127.0.0.1, serves one producer connection at a time and, per connection, sends its
// hello, checks that the process owning the producer's end is the pool's producerPid, validates the
// pool, opens all ten objects before it acknowledges (the producer removes their names right after
// the answer), then for every frame validates the metadata, waits for the ready fence, checksums the
// slot and signals the release fence. Everything it sees is recorded for the test to inspect.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestova/common/shared_texture_link.hpp"
#include "kestova/platform/shared_gpu.hpp"
#include "kestova/platform/socket.hpp"

namespace poc::testing {

// What the presenter does once a pool is acknowledged and `actionAfterFrames` frames arrived.
enum class PresenterAction {
  none,
  secondHello,       // sends another ConsumerHello (a protocol error for the producer)
  endSession,        // sends EndSession in one piece
  splitEndSession,   // sends 5 bytes of EndSession, pauses 50 ms, sends the other 7
  stallMidMessage,   // sends 5 bytes of EndSession, then nothing more
  close,             // closes the connection
  die,               // ends the process at once (the fixture program only)
};

enum class ReleaseMode {
  always,  // signals every frame's release value once it has read the slot
  never,   // never signals: the pool fills up after 8 frames
  manual,  // only `signalRelease` signals
};

struct TestPresenterOptions {
  std::uint16_t port = 0;  // 0: a free port chosen by the kernel
  bool sendHello = true;   // false: accepts and stays silent
  std::optional<std::uint32_t> helloPid;  // the pid the hello names; unset: this process's
  std::uint32_t ackStatus = 0;
  bool wrongEcho = false;   // acknowledges poolId + 1
  bool wrongNonce = false;  // acknowledges with another session nonce than its hello's
  ReleaseMode release = ReleaseMode::always;
  PresenterAction action = PresenterAction::none;
  std::uint32_t actionAfterFrames = 0;
  bool checksumSlots = true;
};

struct PresentedPool {
  SharedTexturePool descriptor;
  std::uint32_t connection = 0;  // which accepted connection (1 for the first)
  std::uint32_t tcpOwner = 0;    // the process that owns the producer's end
  std::string refusal;           // empty when the presenter accepted the pool
};

struct PresentedFrame {
  FrameMetadata metadata;
  std::uint64_t checksum = 0;  // over the visible bytes of both planes of the slot
  std::int64_t readyAtNs = 0;  // monotonic time its ready wait returned (before the checksum)
};

// The checksum the presenter computes: FNV-1a over the visible bytes of the luma rows, then of the
// chroma rows, ignoring row padding.
std::uint64_t nv12Checksum(const kestova::platform::Nv12ConstImageView& planes);

class TestPresenter {
 public:
  explicit TestPresenter(const TestPresenterOptions& options);
  ~TestPresenter();
  TestPresenter(const TestPresenter&) = delete;
  TestPresenter& operator=(const TestPresenter&) = delete;

  bool listening() const { return listener_.valid(); }
  std::uint16_t port() const { return port_; }

  std::uint32_t connections() const;
  std::vector<PresentedPool> pools() const;
  std::vector<PresentedFrame> frames() const;
  std::size_t frameCount() const;
  // The latest frame; a default frame when none came yet.
  PresentedFrame lastFrame() const;
  std::string lastError() const;

  // Waits up to timeoutMs for `condition` (evaluated under the presenter's lock whenever it
  // records something); true when it holds.
  bool waitUntil(const std::function<bool(const TestPresenter&)>& condition,
                 std::int64_t timeoutMs);

  // Signals the release fence of the open pool (ReleaseMode::manual).
  bool signalRelease(std::uint64_t value);
  // Checksum of a slot of the open pool as it is now; none without a pool.
  std::optional<std::uint64_t> slotChecksum(std::uint32_t slot);

  void setRelease(ReleaseMode mode);

  // Stops listening and ends the current connection; idempotent.
  void stop();

 private:
  struct OpenPool;

  void run();
  void serve(kestova::platform::Socket& socket, std::uint32_t connection);
  bool handlePool(kestova::platform::Socket& socket, const SharedTextureMessage& message,
                  std::uint64_t nonce, std::uint32_t connection);
  bool handleFrame(const SharedTextureMessage& message);
  bool act(kestova::platform::Socket& socket);
  void notify();

  TestPresenterOptions options_;
  std::shared_ptr<kestova::platform::GpuDevice> device_;
  kestova::platform::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  kestova::platform::SocketHandle current_ = kestova::platform::kInvalidSocket;
  std::uint32_t connections_ = 0;
  std::vector<PresentedPool> pools_;
  std::vector<PresentedFrame> frames_;
  std::unique_ptr<OpenPool> open_;
  std::uint64_t framesThisPool_ = 0;
  std::string lastError_;
  ReleaseMode release_;
};

}  // namespace poc::testing
