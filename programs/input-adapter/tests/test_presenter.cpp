/*
 * Plays the consumer end of the shared-texture link on one background thread. The constructor
 * starts that thread, which accepts a producer, greets it and then handles each message it sends:
 * a pool is checked, opened and answered, and a frame is waited for, hashed and released. After
 * each handled message the configured misbehaviour gets its chance to run. Test threads see the
 * results through getters that copy under mutex_, which also guards the open pool, and waitUntil()
 * sleeps on the condition variable that every recorded step notifies. stop() must have joined the
 * thread before the members go away, so the destructor calls it.
 */
#include "test_presenter.hpp"

#include <cstdlib>

#include "kestova/common/tcp_peer_owner.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"

namespace poc::testing {

namespace platform = kestova::platform;

// The objects behind one accepted pool. Textures keep the order of the pool's handles, so a
// frame's slotIndex is directly an index into them. The previous fence values start at 0 for each
// pool and are what the next frame's metadata is validated against.
struct TestPresenter::OpenPool {
  SharedTexturePool descriptor;
  std::unique_ptr<platform::GpuFence> readyFence;
  std::unique_ptr<platform::GpuFence> releaseFence;
  std::vector<std::unique_ptr<platform::GpuTexture>> textures;
  std::uint64_t previousReady = 0;
  std::uint64_t previousRelease = 0;
};

std::uint64_t nv12Checksum(const platform::Nv12ConstImageView& planes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  auto add = [&](const std::uint8_t* row) {
    for (std::uint32_t x = 0; x < planes.width; ++x) {
      hash = (hash ^ row[x]) * 0x100000001b3ull;
    }
  };
  for (std::uint32_t y = 0; y < planes.height; ++y) {
    add(planes.luma + std::size_t{y} * planes.lumaPitch);
  }
  // NV12 stores chroma as interleaved pairs at half resolution in both directions, so a chroma row
  // has as many visible bytes as a luma row but there are half as many rows. A 1920x1080 picture
  // hashes 1080 + 540 rows of 1920 bytes.
  for (std::uint32_t y = 0; y < planes.height / 2; ++y) {
    add(planes.chroma + std::size_t{y} * planes.chromaPitch);
  }
  return hash;
}

// release_ is a separate copy because setRelease() may change it during the run, while options_
// stays constant and is read without the lock. If the device or the listener is missing, no thread
// starts and listening() returns false.
TestPresenter::TestPresenter(const TestPresenterOptions& options)
    : options_(options), release_(options.release) {
  device_ = platform::GpuDevice::create();
  listener_ = platform::listenTcpLoopback(options.port, 1);
  if (!device_ || !listener_) {
    listener_.reset();
    return;
  }
  // Read before the thread starts, so port() needs no lock; with options.port 0 this is the port
  // really bound.
  port_ = platform::localPort(listener_.get());
  thread_ = std::thread([this] { run(); });
}

TestPresenter::~TestPresenter() { stop(); }

// stopping_ is set before either shutdown, so the thread sees it as soon as its accept or read
// fails. After the first call the thread is no longer joinable, which lets the destructor call
// this again.
void TestPresenter::stop() {
  stopping_ = true;
  platform::shutdownSocket(listener_.get());
  {
    std::lock_guard lock(mutex_);
    platform::shutdownSocket(current_);
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::uint32_t TestPresenter::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<PresentedPool> TestPresenter::pools() const {
  std::lock_guard lock(mutex_);
  return pools_;
}

std::vector<PresentedFrame> TestPresenter::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::size_t TestPresenter::frameCount() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

PresentedFrame TestPresenter::lastFrame() const {
  std::lock_guard lock(mutex_);
  return frames_.empty() ? PresentedFrame{} : frames_.back();
}

std::string TestPresenter::lastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

// The condition is checked at least once, even with a timeout of 0, and once more after the last
// sleep, so a change right at the deadline still counts.
bool TestPresenter::waitUntil(const std::function<bool(const TestPresenter&)>& condition,
                              std::int64_t timeoutMs) {
  // The condition calls the public getters, which take the lock themselves: evaluate it without
  // holding the lock and use the lock only to sleep until the next change.
  const std::int64_t deadlineNs = platform::nowNs() + timeoutMs * 1'000'000;
  for (;;) {
    if (condition(*this)) {
      return true;
    }
    const std::int64_t leftNs = deadlineNs - platform::nowNs();
    if (leftNs <= 0) {
      return false;
    }
    std::unique_lock lock(mutex_);
    // A change recorded between the check above and this wait has already notified and would be
    // missed; the 20 ms cap bounds the delay until the condition is checked again.
    changed_.wait_for(lock, std::chrono::nanoseconds(std::min<std::int64_t>(leftNs, 20'000'000)));
  }
}

bool TestPresenter::signalRelease(std::uint64_t value) {
  std::lock_guard lock(mutex_);
  if (!open_) {
    return false;
  }
  return device_->immediateContext().signal(*open_->releaseFence, value) == platform::kGpuOk;
}

std::optional<std::uint64_t> TestPresenter::slotChecksum(std::uint32_t slot) {
  std::lock_guard lock(mutex_);
  if (!open_ || slot >= open_->textures.size()) {
    return std::nullopt;
  }
  platform::GpuContext& context = device_->immediateContext();
  platform::GpuContext::Guard guard(context);
  platform::Nv12ConstImageView planes;
  if (context.readNv12(*open_->textures[slot], planes) != platform::kGpuOk) {
    return std::nullopt;
  }
  return nv12Checksum(planes);
}

// Applies from the next frame handled; frames already taken are not signalled afterwards.
void TestPresenter::setRelease(ReleaseMode mode) {
  std::lock_guard lock(mutex_);
  release_ = mode;
}

void TestPresenter::notify() { changed_.notify_all(); }

void TestPresenter::run() {
  while (!stopping_) {
    platform::Socket socket = platform::acceptTcp(listener_.get());
    if (!socket) {
      if (stopping_) {
        return;
      }
      // Keeps a repeatedly failing accept from spinning.
      platform::sleepForMs(5);
      continue;
    }
    std::uint32_t connection = 0;
    {
      std::lock_guard lock(mutex_);
      // Checked under the same lock in which stop() reads current_: either stop() finds this
      // socket there and shuts it down, or this thread sees stopping_ and leaves. Without it,
      // stop() could join a thread that is still serving.
      if (stopping_) {
        return;
      }
      current_ = socket.get();
      connection = ++connections_;
      framesThisPool_ = 0;
    }
    notify();
    serve(socket, connection);
    {
      // Withdrawn while `socket` still owns the handle, so stop() cannot shut down a handle that
      // is already closed. The pool goes too, so signalRelease() and slotChecksum() find none
      // between connections.
      std::lock_guard lock(mutex_);
      current_ = platform::kInvalidSocket;
      open_.reset();
    }
    notify();
  }
}

void TestPresenter::serve(platform::Socket& socket, std::uint32_t connection) {
  const int stackVariable = 0;
  // Mixes process id, clock and a stack address so that sessions get differing nonces; 0 is
  // replaced by 1 below.
  std::uint64_t nonce = (static_cast<std::uint64_t>(platform::currentProcessId()) << 32) ^
                        static_cast<std::uint64_t>(platform::nowQpc100ns()) ^
                        reinterpret_cast<std::uintptr_t>(&stackVariable);
  if (nonce == 0) {
    nonce = 1;
  }
  if (options_.sendHello) {
    ConsumerHello hello;
    hello.consumerPid = options_.helloPid.value_or(
        static_cast<std::uint32_t>(platform::currentProcessId()));
    hello.sessionNonce = nonce;
    const auto bytes = encodeConsumerHello(hello);
    if (!sendExact(socket.get(), bytes.data(), bytes.size())) {
      return;
    }
  }
  SharedTextureMessage message;
  for (;;) {
    const SharedTextureReadResult result = readSharedTextureMessage(socket.get(), -1, message);
    if (result != SharedTextureReadResult::message) {
      // Only a malformed header is recorded as an error; a producer that simply disconnects leaves
      // lastError_ as it was.
      if (result == SharedTextureReadResult::invalidHeader) {
        std::lock_guard lock(mutex_);
        lastError_ = kInvalidWireHeaderText;
      }
      return;
    }
    const auto type = static_cast<SharedTextureMessageType>(message.header.type);
    // Stays false for any other message type, which ends the connection.
    bool keepGoing = false;
    if (type == SharedTextureMessageType::sharedTexturePool) {
      keepGoing = handlePool(socket, message, nonce, connection);
    } else if (type == SharedTextureMessageType::frameMetadata) {
      keepGoing = handleFrame(message);
    }
    if (!keepGoing) {
      return;
    }
    if (!act(socket)) {
      return;
    }
  }
}

bool TestPresenter::handlePool(platform::Socket& socket, const SharedTextureMessage& message,
                               std::uint64_t nonce, std::uint32_t connection) {
  PresentedPool record;
  record.connection = connection;
  // Decoded apart from the validated copy, so that a refused pool is still recorded, and echoed in
  // the answer, as it was sent.
  record.descriptor = decodeSharedTexturePool(message.view());
  std::string ownerError;
  const bool ownerKnown = verifyTcpPeerOwner(socket.get(), record.tcpOwner, ownerError);

  auto open = std::make_unique<OpenPool>();
  SharedTexturePool& pool = open->descriptor;
  // The first reason found is kept and the later checks are skipped, so nothing is opened for a
  // pool that failed an earlier one.
  std::string refusal(validateSharedTexturePool(message.view(), nonce, pool));
  if (refusal.empty() && (!ownerKnown || record.tcpOwner != pool.producerPid)) {
    refusal = ownerKnown ? "Program shared-texture Pool producer PID does not match the TCP peer "
                           "owner"
                         : ownerError;
  }
  if (refusal.empty() && platform::AdapterLuid{pool.adapterLuidLowPart, pool.adapterLuidHighPart} !=
                             device_->adapterLuid()) {
    refusal = "producer D3D11 adapter is not available to presenter";
  }
  // Everything is opened before the answer: the producer removes the names right after it.
  if (refusal.empty()) {
    open->readyFence = device_->openSharedFence(pool.readyFenceHandle);
    open->releaseFence = device_->openSharedFence(pool.releaseFenceHandle);
    for (const std::uint64_t token : pool.textureHandles) {
      auto texture = device_->openSharedTexture(token);
      if (!texture || texture->width() != pool.width || texture->height() != pool.height ||
          texture->format() != platform::PixelFormat::nv12) {
        refusal = "opened Program shared texture descriptor mismatch";
        break;
      }
      open->textures.push_back(std::move(texture));
    }
    if (refusal.empty() && (!open->readyFence || !open->releaseFence)) {
      refusal = "opened Program shared texture descriptor mismatch";
    }
  }
  PoolAcknowledgement acknowledgement;
  acknowledgement.poolId = record.descriptor.poolId + (options_.wrongEcho ? 1 : 0);
  acknowledgement.sessionNonce = record.descriptor.sessionNonce ^ (options_.wrongNonce ? 1 : 0);
  // A refusal always answers 1. A nonzero ackStatus rejects a valid pool instead: its recorded
  // refusal stays empty, but it is not installed and the session ends.
  acknowledgement.status = refusal.empty() ? options_.ackStatus : 1;
  record.refusal = refusal;
  {
    std::lock_guard lock(mutex_);
    pools_.push_back(record);
    if (!refusal.empty()) {
      lastError_ = refusal;
    }
    // Installed before the answer is sent, so once the producer has its acknowledgement a test can
    // already use signalRelease() and slotChecksum(). A further pool replaces the previous one and
    // restarts the frame count.
    if (refusal.empty() && acknowledgement.status == 0) {
      open_ = std::move(open);
      framesThisPool_ = 0;
    }
  }
  notify();
  const auto bytes = encodePoolAcknowledgement(acknowledgement);
  if (!sendExact(socket.get(), bytes.data(), bytes.size())) {
    std::lock_guard lock(mutex_);
    lastError_ = "failed to send Program shared-texture pool acknowledgement";
    return false;
  }
  // A refused pool ends the session from this side as well.
  return refusal.empty() && acknowledgement.status == 0;
}

bool TestPresenter::handleFrame(const SharedTextureMessage& message) {
  // Held until the frame is recorded, so no test thread can use the fences or the context halfway
  // through.
  std::unique_lock lock(mutex_);
  if (!open_) {
    lastError_ = kInvalidFrameMetadataText;
    return false;
  }
  FrameMetadata metadata;
  if (!validateFrameMetadata(message.view(), open_->descriptor.poolId, open_->previousReady,
                             open_->previousRelease, metadata)
           .empty()) {
    lastError_ = kInvalidFrameMetadataText;
    return false;
  }
  // Advanced only after validation passed, so each frame is compared with the last valid one.
  open_->previousReady = metadata.readyFenceValue;
  open_->previousRelease = metadata.releaseFenceValue;
  platform::GpuContext& context = device_->immediateContext();
  if (context.wait(*open_->readyFence, metadata.readyFenceValue) != platform::kGpuOk) {
    lastError_ = "wait Program ready fence";
    return false;
  }
  PresentedFrame frame;
  frame.readyAtNs = platform::nowNs();
  frame.metadata = metadata;
  if (options_.checksumSlots) {
    platform::GpuContext::Guard guard(context);
    platform::Nv12ConstImageView planes;
    // Must come after the ready wait, when the picture is complete, and before the release signal,
    // after which the producer may reuse the slot. If the read fails, the frame is still recorded,
    // with checksum 0.
    if (context.readNv12(*open_->textures[metadata.slotIndex], planes) == platform::kGpuOk) {
      frame.checksum = nv12Checksum(planes);
    }
  }
  if (release_ == ReleaseMode::always &&
      context.signal(*open_->releaseFence, metadata.releaseFenceValue) != platform::kGpuOk) {
    lastError_ = "signal Program release fence";
    return false;
  }
  frames_.push_back(frame);
  ++framesThisPool_;
  // Unlocked first so that a woken waitUntil() does not block at once on the mutex.
  lock.unlock();
  notify();
  return true;
}

bool TestPresenter::act(platform::Socket& socket) {
  std::uint64_t frames = 0;
  {
    std::lock_guard lock(mutex_);
    if (!open_) {
      return true;
    }
    frames = framesThisPool_;
  }
  // Equality makes the action fire once per pool: with 3 it runs after the third frame and not
  // after the fourth, with 0 right after the acknowledgement.
  if (options_.action == PresenterAction::none || frames != options_.actionAfterFrames) {
    return true;
  }
  const auto endSession = encodeEndSession();
  switch (options_.action) {
    case PresenterAction::secondHello: {
      ConsumerHello hello;
      hello.consumerPid = static_cast<std::uint32_t>(platform::currentProcessId());
      hello.sessionNonce = 7;
      const auto bytes = encodeConsumerHello(hello);
      sendExact(socket.get(), bytes.data(), bytes.size());
      return true;  // the producer ends the connection
    }
    case PresenterAction::endSession:
      sendExact(socket.get(), endSession.data(), endSession.size());
      return true;
    case PresenterAction::splitEndSession:
      sendExact(socket.get(), endSession.data(), 5);
      platform::sleepForMs(50);
      sendExact(socket.get(), endSession.data() + 5, endSession.size() - 5);
      return true;
    case PresenterAction::stallMidMessage:
      sendExact(socket.get(), endSession.data(), 5);
      return true;  // and never the rest; frames keep being read meanwhile
    // Makes serve() return, and run() then drops the socket.
    case PresenterAction::close:
      return false;
    case PresenterAction::die:
      // Ends the process without running destructors, so neither stop() nor any orderly goodbye to
      // the producer happens.
      std::_Exit(3);
    case PresenterAction::none:
      break;
  }
  return true;
}

}  // namespace poc::testing
