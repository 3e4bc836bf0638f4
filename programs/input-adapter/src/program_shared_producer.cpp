/*
 * Publishes NV12 frames to one presenter process through shared GPU textures, with a loopback TCP
 * connection carrying the handshake and a small metadata message per frame. A session thread
 * connects, checks who is at the other end, builds a pool of textures and fences, passes the
 * handles over and then watches the connection. Once a pool is accepted, submitFrame on the
 * caller's thread copies into a free slot, signals the ready fence and sends the metadata. The two
 * threads meet in the pool, socket and flags under stateMutex_. A session that ends discards its
 * pool, and the next connection builds a new one; stop ends the thread and start may then be
 * called again.
 */
#include "kestova/input_adapter/program_shared_producer.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kestova/common/shared_texture_link.hpp"
#include "kestova/common/tcp_peer_owner.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/shared_gpu.hpp"
#include "kestova/platform/socket.hpp"

namespace poc {

namespace {

namespace platform = kestova::platform;

// With a 25 ms pause between attempts, a window of 100 ms leaves room for roughly four tries when
// each is refused at once. After that connect gives up and sessionLoop waits the configured
// interval.
constexpr std::int64_t kConnectWindowNs = 100'000'000;
constexpr std::int64_t kConnectRetryMs = 25;
// Applied twice per handshake with a fresh deadline each time: one second for the hello and one
// second for the acknowledgement of the pool.
constexpr std::int64_t kHandshakeReceiveNs = 1'000'000'000;
constexpr std::int64_t kHandshakeSendTimeoutMs = 20;
// Much shorter than the handshake's bound because submitFrame sends while holding stateMutex_; a
// slow send there holds up the caller as well as status and the session thread.
constexpr std::int64_t kMetadataSendTimeoutMs = 2;
// Longest single read in watch, so its stop and end flags are looked at about every 100 ms even
// when the presenter sends nothing.
constexpr std::int64_t kWatchSliceNs = 100'000'000;

constexpr std::string_view kNotStartedText =
    "Program shared-texture producer is not started or texture is null";
constexpr std::string_view kWrongSourceText =
    "Program shared-texture source must be same-device NV12 at pool size";
constexpr std::string_view kFenceExhaustedText = "Program shared-texture fence value exhausted";
constexpr std::string_view kMetadataSendText =
    "failed to send Program shared-texture frame metadata";

// One pool: the eight slot textures and the two fences, all shared. Destroying it removes every
// kestova-h- name its objects still have, so a pool that was never reclaimed leaves none behind.
struct Pool {
  std::array<std::unique_ptr<platform::GpuTexture>, kSharedTextureCount> textures;
  std::array<std::uint64_t, kSharedTextureCount> releaseValues{};  // 0: never used
  std::unique_ptr<platform::GpuFence> readyFence;
  std::unique_ptr<platform::GpuFence> releaseFence;
  std::uint64_t poolId = 0;
  // Last values handed out, not the next ones: submitFrame uses each plus one and stores the
  // result only after the copy and the signal have succeeded.
  std::uint64_t readyValue = 0;
  std::uint64_t releaseValue = 0;
};

// How a handshake or a session ended, as the session loop acts on it.
enum class SessionEnd { reconnectNow, reconnectAfterInterval };

// Puts the process id in the upper 32 bits and mixes in the clock and a stack address, so that
// producers in different processes or created at different times are unlikely to begin at the same
// pool id. The drawn number is only a starting point; runSession increments it before use.
std::uint64_t drawPoolIdCounter() {
  const int stackVariable = 0;
  return (static_cast<std::uint64_t>(platform::currentProcessId()) << 32) ^
         static_cast<std::uint64_t>(platform::nowQpc100ns()) ^
         static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&stackVariable));
}

// Lock rules: stateMutex_ and waitMutex_ are never held together, and the slow parts of the
// session thread (connecting, reading, checking the peer, creating the pool) run without
// stateMutex_. The device and context are borrowed, so the caller must keep both alive until stop
// has returned.
class SharedTextureProducer final : public ProgramSharedProducer {
 public:
  explicit SharedTextureProducer(const ProgramSharedProducerTestHooks& hooks)
      : firstFenceValues_(hooks.firstFenceValues),
        nextPoolId_(hooks.poolIdCounter ? *hooks.poolIdCounter : drawPoolIdCounter()) {}

  // The session thread uses the members of this object, so it must be joined before they are
  // destroyed; destroying a std::thread that is still joinable would also terminate the process.
  ~SharedTextureProducer() override { stop(); }

  bool start(CaptureDevice* device, CaptureContext* context,
             const ProgramSharedProducerConfig& config, std::string& error) override {
    // Ends any earlier run first, since config_, device_, context_ and port_ may change only while
    // no session thread exists. A start that is then refused therefore still leaves the previous
    // session stopped.
    stop();
    error.clear();
    // The order matters: the later branches dereference context and device, which is valid only
    // once this one has ruled out null.
    if (device == nullptr || context == nullptr || !programSharedProducerConfigValid(config)) {
      error = kInvalidProducerConfigurationText;
    } else if (&context->device() != device) {
      error = "Program shared-texture device/context do not match";
    } else if (!device->sharedNv12Supported()) {
      error = "D3D11 adapter does not support shared NV12 textures";
    }
    if (!error.empty()) {
      std::lock_guard lock(stateMutex_);
      lastError_ = error;
      return false;
    }
    {
      // All state of the new run is in place before the thread is created, including
      // stopRequested_, which the stop call above left true and which would make sessionLoop
      // return at once. nextPoolId_ is deliberately absent from the reset: ids go on counting
      // across restarts.
      std::lock_guard lock(stateMutex_);
      config_ = config;
      device_ = device;
      context_ = context;
      port_ = kestova::media::endpointPort(config.endpoint);
      counters_ = {};
      lastError_.clear();
      started_ = true;
      connected_ = false;
      endSessionRequested_ = false;
      stopRequested_ = false;
    }
    try {
      thread_ = std::thread([this] { sessionLoop(); });
    } catch (const std::system_error& failure) {
      // Takes back what was set above, so that submitFrame reports a producer that is not started
      // instead of one waiting for a session.
      error = failure.what();
      std::lock_guard lock(stateMutex_);
      lastError_ = error;
      started_ = false;
      device_ = nullptr;
      context_ = nullptr;
      return false;
    }
    return true;
  }

  // Holds stateMutex_ from start to end, so the session thread cannot take the pool or forget the
  // socket in the middle of a copy or send. A missing session or a lack of free slots is a normal
  // drop and leaves error empty; the other unsuccessful results set it, including the noSession
  // returned after a failed send.
  SharedSubmitResult submitFrame(CaptureTexture* texture, std::uint32_t subresource,
                                 const SharedFrameMetadata& metadata,
                                 std::string& error) override {
    error.clear();
    std::lock_guard lock(stateMutex_);
    if (!started_ || texture == nullptr) {
      ++counters_.rejectedFrames;
      error = kNotStartedText;
      return SharedSubmitResult::error;
    }
    // Counted as a drop and not as a rejection: the frame itself was never examined, there was
    // just no one to receive it.
    if (!connected_ || !pool_ || sessionSocket_ == platform::kInvalidSocket) {
      ++counters_.droppedDisconnected;
      return SharedSubmitResult::noSession;
    }
    const platform::TextureDesc& desc = texture->desc();
    // The slot textures were created with config_'s size and NV12 format, and the copy does no
    // conversion or scaling. The subresource count is multiplied in 64 bits so that a large
    // product is not cut short; with 1 mip level and 4 array slices, indexes 0 to 3 pass.
    if (texture->device() != device_ || desc.format != platform::PixelFormat::nv12 ||
        desc.width != config_.width || desc.height != config_.height || desc.sampleCount != 1 ||
        std::uint64_t{subresource} >= std::uint64_t{desc.mipLevels} * desc.arraySize) {
      ++counters_.rejectedFrames;
      error = kWrongSourceText;
      return SharedSubmitResult::error;
    }
    Pool& pool = *pool_;
    // Acquire read: the presenter's reads of a slot happen before the release value it signals,
    // so a slot seen as released may be overwritten.
    const std::uint64_t released = pool.releaseFence->completedValue();
    std::uint32_t slot = kSharedTextureCount;
    // Takes the lowest free slot. Starting from fence value 0, the first frame gets slot 0 with
    // release value 1; while the fence still reads 0, the second gets slot 1 with value 2. Once
    // the presenter signals 1, the third frame goes back to slot 0 with value 3. Since values only
    // grow, a signal of 2 frees every slot holding 1 or 2.
    for (std::uint32_t i = 0; i < kSharedTextureCount; ++i) {
      if (pool.releaseValues[i] == 0 || pool.releaseValues[i] <= released) {
        slot = i;
        break;
      }
    }
    // All eight slots are still with the presenter. The new frame is dropped instead of waiting,
    // so a slow presenter does not block the capture side.
    if (slot == kSharedTextureCount) {
      ++counters_.droppedNoFreeSlot;
      return SharedSubmitResult::noFreeSlot;
    }
    constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
    // Adding one to the largest value would wrap to 0, which marks a slot as never used and would
    // break the rising order the release test depends on.
    if (pool.readyValue == kLast || pool.releaseValue == kLast) {
      ++counters_.rejectedFrames;
      error = kFenceExhaustedText;
      return SharedSubmitResult::error;
    }
    const std::uint64_t readyValue = pool.readyValue + 1;
    const std::uint64_t releaseValue = pool.releaseValue + 1;

    // Called with stateMutex_ held, so the order is state lock first, device lock second. The
    // callback must not call back into this producer, because the mutex is not recursive.
    if (config_.lockDevice != nullptr) {
      config_.lockDevice(config_.deviceLockContext);
    }
    // The copy lands before the ready value's release store, so a presenter that sees the value
    // sees the whole picture.
    std::uint32_t hr = context_->copySubresourceRegion(*pool.textures[slot], 0, 0, 0, 0, *texture,
                                                       subresource, nullptr);
    const char* failedStep = "copy Program shared-texture slot";
    // The signal is issued only after a copy that succeeded, and failedStep follows along so that
    // the error text names the step that hr belongs to.
    if (hr == platform::kGpuOk) {
      hr = context_->signal(*pool.readyFence, readyValue);
      failedStep = "signal Program ready fence";
    }
    if (config_.unlockDevice != nullptr) {
      config_.unlockDevice(config_.deviceLockContext);
    }
    if (hr != platform::kGpuOk) {
      ++counters_.rejectedFrames;
      ++counters_.failures;
      error = formatSharedTextureHResult(failedStep, static_cast<HResult>(hr));
      lastError_ = error;
      return SharedSubmitResult::error;
    }
    // Committed only now: after a failed copy or signal the slot stays free and the next frame
    // tries the same numbers again. From here the slot counts as taken until the presenter signals
    // releaseValue.
    pool.readyValue = readyValue;
    pool.releaseValue = releaseValue;
    pool.releaseValues[slot] = releaseValue;
    ++counters_.framesCopied;

    // Tells the presenter which slot to read, which ready value to wait for and which release
    // value to signal when done. The pool id ties the message to the pool agreed in this session's
    // handshake.
    FrameMetadata frame;
    frame.poolId = pool.poolId;
    frame.sharedSessionId = metadata.sharedSessionId;
    frame.sequence = metadata.sequence;
    frame.ptsNs = metadata.ptsNs;
    frame.durationNs = metadata.durationNs;
    frame.readyFenceValue = readyValue;
    frame.releaseFenceValue = releaseValue;
    frame.slotIndex = slot;
    frame.flags = metadata.flags;
    const auto bytes = encodeFrameMetadata(frame);
    if (!sendExact(sessionSocket_, bytes.data(), bytes.size())) {
      ++counters_.failures;
      ++counters_.droppedDisconnected;
      error = kMetadataSendText;
      lastError_ = error;
      // The presenter may have taken part of the message: the connection cannot carry another
      // one. The session thread sees the shut-down socket and ends the session.
      endSessionRequested_ = true;
      platform::shutdownSocket(sessionSocket_);
      return SharedSubmitResult::noSession;
    }
    ++counters_.framesPublished;
    return SharedSubmitResult::sent;
  }

  // Gives a consistent snapshot, since every field is read under one lock. Copies, pool counts,
  // refusals and failures are counted but not reported here; the text of the latest problem is,
  // until a new start or an accepted pool clears it.
  ProgramSharedProducerStatus status() override {
    std::lock_guard lock(stateMutex_);
    ProgramSharedProducerStatus status;
    status.started = started_;
    status.connected = connected_;
    status.poolReady = pool_ != nullptr && connected_;
    status.framesPublished = counters_.framesPublished;
    status.droppedDisconnected = counters_.droppedDisconnected;
    status.droppedNoFreeSlot = counters_.droppedNoFreeSlot;
    status.rejectedFrames = counters_.rejectedFrames;
    status.error = lastError_;
    return status;
  }

  // Can be called repeatedly and before any start. The flag is set first, then both places where
  // the session thread may be waiting are woken: the pause through waitChanged_, and socket reads
  // through the shutdown.
  void stop() override {
    stopRequested_ = true;
    {
      // Taking the mutex closes a gap: a pause that has just seen the flag as false still holds it
      // until it really waits, so the notification cannot fall between its check and its wait.
      std::lock_guard lock(waitMutex_);
      waitChanged_.notify_all();
    }
    {
      std::lock_guard lock(stateMutex_);
      platform::shutdownSocket(sessionSocket_);
    }
    // Joined without stateMutex_, because the session thread needs that lock to finish; holding it
    // here would deadlock.
    if (thread_.joinable()) {
      thread_.join();
    }
    // Declared outside the locked block so that the textures and fences are released after the
    // lock is.
    std::unique_ptr<Pool> pool;
    {
      std::lock_guard lock(stateMutex_);
      pool = std::move(pool_);
      connected_ = false;
      started_ = false;
      device_ = nullptr;
      context_ = nullptr;
    }
  }

 private:
  struct Counters {
    std::uint64_t framesPublished = 0;
    std::uint64_t framesCopied = 0;
    std::uint64_t droppedDisconnected = 0;
    std::uint64_t droppedNoFreeSlot = 0;
    std::uint64_t rejectedFrames = 0;
    std::uint64_t poolsCreated = 0;
    std::uint64_t poolsAccepted = 0;
    std::uint64_t sessionsEnded = 0;
    std::uint64_t handshakeRefusals = 0;
    std::uint64_t failures = 0;
  };

  // Waits up to `milliseconds`; false when a stop ended the wait.
  bool pause(std::int64_t milliseconds) {
    std::unique_lock lock(waitMutex_);
    waitChanged_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                          [this] { return stopRequested_.load(); });
    return !stopRequested_;
  }

  // Takes stateMutex_ itself, as recordFailure does, so neither may be called with it held.
  void recordRefusal(std::string_view text) {
    std::lock_guard lock(stateMutex_);
    if (stopRequested_) {
      return;  // a stop cut the handshake short; that is no fault of the presenter
    }
    ++counters_.handshakeRefusals;
    lastError_ = text;
  }

  void recordFailure(std::string_view text) {
    std::lock_guard lock(stateMutex_);
    if (stopRequested_) {
      return;
    }
    ++counters_.failures;
    lastError_ = text;
  }

  // A connected socket, or an invalid one when no attempt succeeded within the connect window.
  platform::Socket connect() {
    const std::int64_t deadlineNs = platform::nowNs() + kConnectWindowNs;
    while (!stopRequested_) {
      platform::Socket socket = platform::newTcpSocket();
      if (socket && platform::connectTcpLoopback(socket.get(), port_, deadlineNs)) {
        return socket;
      }
      socket.reset();
      const std::int64_t leftNs = deadlineNs - platform::nowNs();
      if (leftNs <= 0) {
        break;
      }
      // Rounds the remaining time up to whole milliseconds, so that a short remainder still waits
      // instead of spinning: 300'000 ns left gives 1 ms, while 60 ms left is capped at 25 ms.
      pause(std::min<std::int64_t>(kConnectRetryMs, (leftNs + 999'999) / 1'000'000));
    }
    return {};
  }

  void sessionLoop() {
    while (!stopRequested_) {
      platform::Socket socket = connect();
      if (!socket) {
        pause(config_.reconnectIntervalMs);
        continue;
      }
      const SessionEnd end = runSession(socket);
      {
        // The socket is forgotten before it is closed. Otherwise stop or submitFrame could act on
        // a handle number that the system has already given to something else. This also covers
        // the early returns of runSession, which leave sessionSocket_ set.
        std::lock_guard lock(stateMutex_);
        sessionSocket_ = platform::kInvalidSocket;
      }
      platform::shutdownSocket(socket.get());
      socket.reset();
      if (end == SessionEnd::reconnectAfterInterval) {
        pause(config_.reconnectIntervalMs);
      }
    }
  }

  // Closes the handles the consumer was given inside its process, so that only the objects it
  // opened keep the pool alive there. Every handle is tried; the first failure's text is kept.
  static std::string reclaim(const platform::ProcessHandle& consumer,
                             const std::vector<std::uint64_t>& tokens) {
    std::string failure;
    for (const std::uint64_t token : tokens) {
      const std::uint32_t code = platform::closeSharedHandleIn(consumer, token);
      if (code != 0 && failure.empty()) {
        failure = "failed to reclaim Program shared-texture remote handle (Win32=" +
                  std::to_string(code) + ")";
      }
    }
    return failure;
  }

  // Builds a pool on the capture device; null with the failure text.
  std::unique_ptr<Pool> createPool(std::string& failure) {
    auto pool = std::make_unique<Pool>();
    platform::TextureDesc desc;
    desc.width = config_.width;
    desc.height = config_.height;
    desc.format = platform::PixelFormat::nv12;
    desc.bindFlags = platform::kBindShaderResource | platform::kBindRenderTarget;
    desc.miscFlags = platform::kMiscShared | platform::kMiscSharedNtHandle;
    for (auto& texture : pool->textures) {
      std::uint32_t hr = platform::kGpuOk;
      texture = device_->createTexture(desc, &hr);
      if (!texture) {
        failure = formatSharedTextureHResult("create shared NV12 texture", static_cast<HResult>(hr));
        return nullptr;
      }
    }
    for (auto* fence : {&pool->readyFence, &pool->releaseFence}) {
      std::uint32_t hr = platform::kGpuOk;
      *fence = device_->createFence(0, true, &hr);
      if (!*fence) {
        failure = formatSharedTextureHResult("create shared D3D11 fence", static_cast<HResult>(hr));
        return nullptr;
      }
    }
    pool->readyValue = firstFenceValues_;
    pool->releaseValue = firstFenceValues_;
    // Moves the fences to the same point as the counters. With a first value of 100, both fences
    // read 100, the first frame is given 101 and 101, and the slots are still free because their
    // own values are 0.
    if (firstFenceValues_ != 0) {
      pool->readyFence->signal(firstFenceValues_);
      pool->releaseFence->signal(firstFenceValues_);
    }
    return pool;
  }

  // One connection, from the hello to the end of the session. The socket stays open until the
  // caller has forgotten it under the state lock.
  SessionEnd runSession(platform::Socket& socket) {
    platform::setSendTimeoutMs(socket.get(), kHandshakeSendTimeoutMs);
    {
      std::lock_guard lock(stateMutex_);
      // Checked under the lock that `stop` takes to shut the socket down: either `stop` sees
      // this socket, or this thread sees the stop.
      if (stopRequested_) {
        return SessionEnd::reconnectNow;
      }
      sessionSocket_ = socket.get();
    }

    SharedTextureMessage message;
    ConsumerHello hello;
    // A hello that does not come within the bound, or a connection that closes before it, is
    // refused like a malformed one: the presenter is answered by a fresh connection at once.
    if (readSharedTextureMessage(socket.get(), platform::nowNs() + kHandshakeReceiveNs,
                                 message) != SharedTextureReadResult::message ||
        !validateConsumerHello(message.view(), hello).empty()) {
      recordRefusal(kInvalidConsumerHelloText);
      return SessionEnd::reconnectNow;
    }

    // The scan of every process's descriptors runs without the state lock: frames keep flowing
    // to no one in the meantime instead of waiting for it.
    std::uint32_t owner = 0;
    std::string ownerError;
    if (!verifyTcpPeerOwner(socket.get(), owner, ownerError)) {
      recordFailure(ownerError);
      return SessionEnd::reconnectNow;
    }
    if (owner != hello.consumerPid) {
      recordRefusal("Program shared-texture ConsumerHello PID does not match the TCP peer owner");
      return SessionEnd::reconnectNow;
    }
    // Here the peer told the truth about its id but is not the configured consumer. This is the
    // one outcome that makes sessionLoop wait the interval, so a wrong process holding the port is
    // not tried again in a tight loop.
    if (owner != config_.consumerPid) {
      recordRefusal("Program shared-texture TCP peer is not the authorized Program Output "
                    "Adapter process");
      return SessionEnd::reconnectAfterInterval;
    }

    std::uint32_t openError = 0;
    std::optional<platform::ProcessHandle> consumer = platform::ProcessHandle::open(owner, &openError);
    if (!consumer) {
      recordFailure("OpenProcess for Program shared-texture consumer failed");
      return SessionEnd::reconnectNow;
    }
    // The pidfd pins the process; checking the connection's owner again after opening it proves
    // that the id was not reused by another process between the scan and the open.
    std::uint32_t ownerAgain = 0;
    std::string againError;
    const bool stillOwner = verifyTcpPeerOwner(socket.get(), ownerAgain, againError);
    if (static_cast<std::uint32_t>(consumer->pid()) != owner || !consumer->alive() ||
        !stillOwner || ownerAgain != owner) {
      recordRefusal(againError.empty()
                        ? std::string("Program shared-texture TCP peer changed during PID "
                                      "verification")
                        : againError);
      return SessionEnd::reconnectNow;
    }

    std::string failure;
    std::unique_ptr<Pool> pool = createPool(failure);
    if (!pool) {
      recordFailure(failure);
      return SessionEnd::reconnectNow;
    }
    {
      std::lock_guard lock(stateMutex_);
      ++counters_.poolsCreated;
      // Incremented before use, and 0 is skipped on wrap-around: a counter of 41 gives pool 42,
      // and the largest 64-bit value gives pool 1.
      ++nextPoolId_;
      if (nextPoolId_ == 0) {
        ++nextPoolId_;
      }
      pool->poolId = nextPoolId_;
    }

    // The pool id and the nonce from the hello go out here and are both passed to the check of the
    // acknowledgement below, which binds the answer to this offer.
    SharedTexturePool descriptor;
    descriptor.poolId = pool->poolId;
    descriptor.sessionNonce = hello.sessionNonce;
    descriptor.producerPid = static_cast<std::uint32_t>(platform::currentProcessId());
    const platform::AdapterLuid luid = device_->adapterLuid();
    descriptor.adapterLuidHighPart = luid.highPart;
    descriptor.adapterLuidLowPart = luid.lowPart;
    descriptor.width = config_.width;
    descriptor.height = config_.height;
    descriptor.frameRateNumerator = config_.frameRateNumerator;
    descriptor.frameRateDenominator = config_.frameRateDenominator;
    descriptor.format = kSharedTextureFormatNv12;
    descriptor.colorMatrix = config_.colorMatrix;
    descriptor.nominalRange = config_.nominalRange;
    descriptor.textureCount = kSharedTextureCount;

    std::vector<std::uint64_t> given;
    // Space for all ten tokens is set aside up front, so push_back does not have to allocate after
    // a handle already exists in the consumer, where a failed allocation would leave that handle
    // unrecorded.
    given.reserve(2 + kSharedTextureCount);
    std::uint32_t duplicateError = 0;
    // After the first failure the remaining calls do nothing and duplicateError keeps its code. If
    // the third call fails, given holds exactly two tokens, and those are what reclaim closes.
    auto give = [&](auto& object, std::uint64_t& slot) {
      if (duplicateError != 0) {
        return;
      }
      std::uint64_t token = 0;
      duplicateError = platform::duplicateSharedHandle(object, *consumer, token);
      if (duplicateError == 0) {
        given.push_back(token);
        slot = token;
      }
    };
    give(*pool->readyFence, descriptor.readyFenceHandle);
    give(*pool->releaseFence, descriptor.releaseFenceHandle);
    for (std::uint32_t i = 0; i < kSharedTextureCount; ++i) {
      give(*pool->textures[i], descriptor.textureHandles[i]);
    }
    if (duplicateError != 0) {
      reclaim(*consumer, given);
      recordFailure("DuplicateHandle failed (Win32=" + std::to_string(duplicateError) + ")");
      return SessionEnd::reconnectNow;
    }

    const auto poolBytes = encodeSharedTexturePool(descriptor);
    const bool sent = sendExact(socket.get(), poolBytes.data(), poolBytes.size());
    bool accepted = false;
    if (sent) {
      PoolAcknowledgement acknowledgement;
      accepted = readSharedTextureMessage(socket.get(), platform::nowNs() + kHandshakeReceiveNs,
                                          message) == SharedTextureReadResult::message &&
                 validatePoolAcknowledgement(message.view(), descriptor.poolId,
                                             hello.sessionNonce, acknowledgement)
                     .empty();
    }
    // In every outcome: the presenter has opened what it needs by now (it opens everything
    // before it answers), and a name left behind would outlive both processes' interest in it.
    const std::string reclaimFailure = reclaim(*consumer, given);
    if (!sent) {
      recordFailure(reclaimFailure.empty() ? "failed to send Program shared-texture pool"
                                           : reclaimFailure);
      return SessionEnd::reconnectNow;
    }
    if (!accepted) {
      if (reclaimFailure.empty()) {
        recordRefusal(kRejectedPoolText);
      } else {
        recordFailure(reclaimFailure);
      }
      return SessionEnd::reconnectNow;
    }
    // Even an accepted pool is given up when a handle could not be closed in the consumer; the
    // session starts only with every duplicate taken back.
    if (!reclaimFailure.empty()) {
      recordFailure(reclaimFailure);
      return SessionEnd::reconnectNow;
    }
    if (!platform::setSendTimeoutMs(socket.get(), kMetadataSendTimeoutMs) ||
        !platform::setNonBlocking(socket.get(), true)) {
      recordFailure("failed to make Program shared-texture metadata socket nonblocking");
      return SessionEnd::reconnectNow;
    }

    {
      std::lock_guard lock(stateMutex_);
      // A stop may have arrived during the handshake. Returning here keeps the session from being
      // published, and the local pool is destroyed after the lock is released.
      if (stopRequested_) {
        return SessionEnd::reconnectNow;
      }
      // Still true if the previous session ended through a failed metadata send; left set, it
      // would make watch end this session at once.
      endSessionRequested_ = false;
      pool_ = std::move(pool);
      connected_ = true;
      ++counters_.poolsAccepted;
      lastError_.clear();
    }

    watch(socket);

    // As in stop, the pool outlives the locked block, so frames submitted meanwhile get noSession
    // quickly instead of waiting for the GPU objects to be destroyed.
    std::unique_ptr<Pool> ended;
    {
      std::lock_guard lock(stateMutex_);
      sessionSocket_ = platform::kInvalidSocket;
      ++counters_.sessionsEnded;
      connected_ = false;
      ended = std::move(pool_);
    }
    return SessionEnd::reconnectNow;
  }

  // Watches an accepted session until it ends: the presenter's EndSession or close, a protocol
  // error, a failed metadata send or a stop.
  void watch(platform::Socket& socket) {
    SharedTextureMessage message;
    for (;;) {
      {
        std::lock_guard lock(stateMutex_);
        if (stopRequested_ || endSessionRequested_) {
          return;
        }
      }
      // Reads without stateMutex_, which leaves submitFrame free to send on the same socket at the
      // same time.
      const SharedTextureReadResult result =
          readSharedTextureMessage(socket.get(), platform::nowNs() + kWatchSliceNs, message);
      switch (result) {
        case SharedTextureReadResult::noMessage:
          continue;
        case SharedTextureReadResult::message:
          // A valid control message ends the session just as an invalid one does; only the invalid
          // one is recorded as a refusal.
          if (!validateProducerControlMessage(message.view()).empty()) {
            recordRefusal(kInvalidControlMessageText);
          }
          return;
        case SharedTextureReadResult::invalidHeader:
          recordRefusal(kInvalidControlMessageText);
          return;
        // Ends quietly: this is also how the shutdown done by stop or by a failed send in
        // submitFrame shows up here, and the latter has already recorded its error.
        case SharedTextureReadResult::closed:
        case SharedTextureReadResult::lost:
        default:
          return;
      }
    }
  }

  // Session thread only (set before it starts).
  std::uint16_t port_ = 0;
  const std::uint64_t firstFenceValues_;
  // Not covered by a lock, so calls of start and stop must not overlap.
  std::thread thread_;

  std::atomic<bool> stopRequested_{false};
  std::mutex waitMutex_;
  std::condition_variable waitChanged_;

  // Everything below: under stateMutex_. config_, device_ and context_ change only while no
  // session thread runs.
  std::mutex stateMutex_;
  ProgramSharedProducerConfig config_;
  CaptureDevice* device_ = nullptr;
  CaptureContext* context_ = nullptr;
  // Set and cleared together with connected_, so it is non-null only while an accepted session
  // lasts.
  std::unique_ptr<Pool> pool_;
  // A borrowed handle; the owning Socket lives in sessionLoop.
  platform::SocketHandle sessionSocket_ = platform::kInvalidSocket;
  std::uint64_t nextPoolId_ = 0;
  bool started_ = false;
  bool connected_ = false;
  bool endSessionRequested_ = false;
  Counters counters_;
  std::string lastError_;
};

}  // namespace

bool programSharedProducerConfigValid(const ProgramSharedProducerConfig& config) {
  // Either both callbacks are given or neither. submitFrame tests each one separately, so a lock
  // without an unlock would leave the device locked after the first frame.
  const bool lockPaired = (config.lockDevice == nullptr) == (config.unlockDevice == nullptr);
  return !config.endpoint.empty() && config.consumerPid != 0 &&
         sharedTexturePictureValid(config.width, config.height, config.frameRateNumerator,
                                   config.frameRateDenominator, config.colorMatrix,
                                   config.nominalRange) &&
         config.reconnectIntervalMs != 0 && lockPaired;
}

std::unique_ptr<ProgramSharedProducer> createProgramSharedProducer() {
  return createProgramSharedProducer(ProgramSharedProducerTestHooks{});
}

// The producer comes back idle: no thread or connection exists until start is called.
std::unique_ptr<ProgramSharedProducer> createProgramSharedProducer(
    const ProgramSharedProducerTestHooks& hooks) {
  return std::make_unique<SharedTextureProducer>(hooks);
}

}  // namespace poc
