// The presenter thread: one wait over the listener, the producer socket, the X connection and
// the posted wake-ups; one producer connection at a time; the window that shows the frames.
#include "kestova/output_window/program_shared_presenter.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "kestova/common/shared_texture_thread.hpp"
#include "kestova/common/tcp_peer_owner.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/output_window/presenter_session.hpp"
#include "kestova/output_window/wide_text.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/socket.hpp"
#include "kestova/platform/x11_window.hpp"
#include "shared_gpu_graphics.hpp"

namespace media_poc {

namespace platform = kestova::platform;

namespace {

constexpr std::string_view kInvalidConfigurationText =
    "invalid Program shared-texture presenter configuration";
constexpr std::string_view kStartupTimedOutText =
    "Program shared-texture presenter startup timed out";
constexpr std::string_view kListenerText =
    "failed to create Program shared-texture loopback listener: ";
constexpr std::string_view kListenerEventsText =
    "failed to read Program shared-texture listener events: ";
constexpr std::string_view kDisplayLostText =
    "Program shared-texture presenter lost its display connection";
constexpr std::string_view kDeviceErrorText = "Program shared-texture presenter device error";
constexpr std::string_view kNotRunningText = "Program shared-texture presenter thread is not running";
constexpr std::uint32_t kMaxClientSize = 16384;
constexpr auto kStartupWait = std::chrono::seconds(3);
constexpr std::size_t kReceiveChunk = 1024;

// Makes every presenter's window class name unique within the process.
std::atomic<std::uint64_t> presenterInstances{0};

}  // namespace

// Shared by the owner's threads and the presenter thread. The flags are atomic, the target and
// board do their own synchronising, and the poster and the startup result each have a mutex.
struct ProgramSharedPresenterState {
  // Written after the old thread is joined and before the new one starts, so the presenter thread
  // reads it without a lock.
  ProgramSharedPresenterConfig config;
  std::unique_ptr<kestova::media::WinsockSession> winsock;
  std::thread thread;
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> running{false};
  PresenterTarget target;
  PresenterStatusBoard board;

  // How other threads wake the presenter thread; empty while no thread has its loop.
  std::mutex posterMutex;
  std::optional<platform::LoopPoster> poster;

  std::mutex startupMutex;
  std::condition_variable startupChanged;
  bool startupDone = false;
  bool startupOk = false;
  std::string startupError;

  const std::uint64_t instance = ++presenterInstances;

  // The posted function is empty because its arrival is enough: it ends the wait in serve(), which
  // then makes a full pass. The lock keeps teardown() from dropping the poster and closing the
  // loop in the middle of a post.
  void wake() {
    std::lock_guard lock(posterMutex);
    if (poster) {
      poster->post([] {});
    }
  }

  void finishStartup(bool ok, std::string error) {
    if (!ok) {
      // Has to come before the move below, which takes the text away.
      board.recordError(error, false);
    }
    {
      std::lock_guard lock(startupMutex);
      // Set under the mutex so that the waiter in startPresenter cannot miss the change between
      // testing the flag and going to sleep.
      startupDone = true;
      startupOk = ok;
      startupError = std::move(error);
    }
    startupChanged.notify_all();
  }
};

namespace {

// The producer connection as the session sees it.
class SocketLink final : public PresenterLink {
 public:
  explicit SocketLink(platform::SocketHandle socket) : socket_(socket) {}
  bool peerOwner(std::uint32_t& processId, std::string& error) override {
    return poc::verifyTcpPeerOwner(socket_, processId, error);
  }
  bool send(std::span<const std::uint8_t> bytes) override {
    return poc::sendExact(socket_, bytes.data(), bytes.size());
  }

 private:
  // Borrowed: producer_ owns the socket, and the link exists only for one round of message
  // handling.
  platform::SocketHandle socket_;
};

// Everything the presenter thread owns while it runs. Declared in the order of teardown's
// reverse: the graphics go before the window, the window before its loop.
class PresenterThread {
 public:
  explicit PresenterThread(ProgramSharedPresenterState& state) : state_(state) {}

  // Runs the whole life of the thread. Both ways out pass through teardown(), so a failed start is
  // cleaned up by the same code as an ordinary stop.
  void run() {
    state_.running = true;
    std::string error;
    if (!start(error)) {
      state_.finishStartup(false, std::move(error));
      teardown();
      return;
    }
    state_.board.update([](PresenterStatus& status) {
      status.started = true;
      status.windowReady = true;
    });
    {
      // Published before startup is reported, so wake-ups work as soon as startPresenter returns.
      // A stop that came too early to find a poster has already set stopRequested, which serve()
      // tests before its first wait.
      std::lock_guard lock(state_.posterMutex);
      state_.poster = loop_->poster();
    }
    state_.finishStartup(true, {});
    serve();
    teardown();
  }

 private:
  bool start(std::string& error) {
    listener_ = platform::listenTcpLoopback(kestova::media::endpointPort(state_.config.endpoint), 1);
    // acceptProducer() runs on each pass of serve(), even when nobody is connecting, so accepting
    // must not block the thread.
    if (!listener_ || !platform::setNonBlocking(listener_.get(), true)) {
      // The text is built before reset(), because closing a socket can change the last error.
      error = std::string(kListenerText) + kestova::media::wsaErrorText();
      listener_.reset();
      return false;
    }
    return createWindow(error);
  }

  // Builds in order of dependence: loop, window, graphics on that window, then the session that
  // uses the graphics. teardown() undoes it in reverse.
  bool createWindow(std::string& error) {
    // Starts as a general failure, so the error text has a number even if opening the loop sets
    // none.
    std::uint32_t code = platform::kErrorGenFailure;
    loop_ = platform::WindowLoop::open(state_.config.display, &code);
    if (loop_) {
      platform::WindowSpec spec;
      className_ = "KestovaProgramSharedTexture_" +
                   std::to_string(platform::currentProcessId()) + "_" +
                   std::to_string(state_.instance);
      spec.className = className_;
      spec.title = utf16ToUtf8(state_.config.title);
      // Negative positions are moved to the edge: x = -50 becomes 0.
      spec.x = state_.config.x < 0 ? 0 : state_.config.x;
      spec.y = state_.config.y < 0 ? 0 : state_.config.y;
      spec.width = state_.config.width;
      spec.height = state_.config.height;
      spec.visible = state_.config.visible;
      platform::WindowHandlers handlers;
      // A user cannot close the presenter window: it closes only when the presenter stops.
      handlers.closeRequested = [] {};
      // If the window goes away by any route, the flag makes serve() leave after the current
      // dispatch.
      handlers.destroyed = [this] { state_.stopRequested = true; };
      window_ = loop_->createWindow(spec, std::move(handlers));
    }
    if (!window_) {
      error = "CreateWindowExW failed (Win32=" + std::to_string(code) + ")";
      loop_.reset();
      listener_.reset();
      return false;
    }
    graphics_ = createSharedGpuGraphics(*window_);
    session_.emplace(*graphics_, state_.board, state_.target);
    // Readiness of either socket only ends the wait; each pass does the work itself.
    loop_->watchReadable(listener_.get(), [] {});
    return true;
  }

  // Whatever ended the wait, the pass is the same: black on a session change, then a possible new
  // producer, then the producer's data. Wake-ups therefore need not say what happened.
  void serve() {
    while (!state_.stopRequested) {
      const auto dispatched = loop_->dispatchUntil(-1);
      if (dispatched == platform::WindowLoop::Dispatch::quit) {
        state_.stopRequested = true;
      }
      if (dispatched == platform::WindowLoop::Dispatch::connectionLost) {
        state_.board.recordError(kDisplayLostText, false);
        // Leaves without setting stopRequested, so this exit does not itself ask teardown() for a
        // last round of frames.
        break;
      }
      if (state_.stopRequested) {
        break;
      }
      const std::uint64_t targetSession = state_.target.load().sessionId;
      // Only the session id counts: going from 7 to 8 presents black once, while later sequences
      // within 8 do not. It is done before receiving, so black cannot cover a frame of the new
      // session taken in on the same pass.
      if (targetSession != lastBlackSession_) {
        lastBlackSession_ = targetSession;
        session_->presentBlack();
      }
      if (!acceptProducer()) {
        break;
      }
      receiveFromProducer();
    }
  }

  // False when the listener itself has failed.
  bool acceptProducer() {
    // Another user's connection is closed unread: it never takes the link from the producer.
    std::optional<platform::TcpPeerRefusal> refusal;
    platform::Socket accepted = platform::acceptTcp(listener_.get(), true, &refusal);
    if (refusal) {
      if (state_.config.report) {
        state_.config.report("Program shared-texture connection refused " +
                             platform::refusalText(*refusal) +
                             " refused=" + std::to_string(++refusedConnections_));
      }
      return true;
    }
    if (!accepted) {
      // The usual case: the pass was started by something else and no connection is waiting.
      if (platform::lastSocketError() == platform::kWsaEWouldBlock) {
        return true;
      }
      state_.board.recordError(std::string(kListenerEventsText) + kestova::media::wsaErrorText(),
                               false);
      return false;
    }
    // A connection that has not opened a pool gives way to the newcomer, so a silent one cannot
    // keep the place.
    if (producer_) {
      if (session_->poolOpen()) {
        return true;  // one producer at a time: the newcomer is closed at once
      }
      endProducerSession(true);
    }
    producer_ = std::move(accepted);
    loop_->watchReadable(producer_.get(), [] {});
    // Only its stack address is used, as one more ingredient of the nonce.
    const int local = 0;
    const std::uint64_t nonce =
        makeSessionNonce(static_cast<std::uint32_t>(platform::currentProcessId()),
                         static_cast<std::uint64_t>(platform::nowQpc100ns()),
                         reinterpret_cast<std::uintptr_t>(&local));
    // The session must hold the same nonce that the hello carries, since the producer's pool
    // message is checked against it.
    session_->begin(nonce);
    poc::ConsumerHello hello;
    hello.consumerPid = static_cast<std::uint32_t>(platform::currentProcessId());
    hello.sessionNonce = nonce;
    const auto bytes = poc::encodeConsumerHello(hello);
    if (!poc::sendExact(producer_.get(), bytes.data(), bytes.size())) {
      // Not counted as a disconnect, because connectionCount has not been raised for it yet.
      endProducerSession(false);
      return true;
    }
    state_.board.update([](PresenterStatus& status) {
      ++status.connectionCount;
      status.connected = true;
      status.lastError.clear();
    });
    return true;
  }

  // Reads until the socket would block and only then handles messages, so one drain serves all
  // that arrived. With 2500 bytes waiting, the reads can give 1024, 1024 and 452 before the
  // handling starts.
  void receiveFromProducer() {
    std::uint8_t chunk[kReceiveChunk];
    while (producer_) {
      const long received = platform::receiveSome(producer_.get(), chunk, sizeof chunk, true);
      if (received > 0) {
        if (!session_->append(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(received)))) {
          // This empties producer_, so the continue below ends the loop.
          endProducerSession(true);
        }
        continue;
      }
      if (received < 0 && platform::lastSocketError() == platform::kWsaEWouldBlock) {
        SocketLink link(producer_.get());
        if (!session_->processControlMessages(link)) {
          endProducerSession(true);
        }
        return;
      }
      endProducerSession(true);  // the producer closed, or the connection failed
    }
  }

  // The session ends first, while its graphics can still show black. count is false where no
  // established connection was lost, so disconnectCount is left alone.
  void endProducerSession(bool count) {
    if (session_) {
      session_->end();
    }
    if (producer_) {
      // Unwatched while the handle is still open; once closed, the system may give the same number
      // to another socket.
      loop_->unwatch(producer_.get());
      producer_.reset();
    }
    state_.board.update([count](PresenterStatus& status) {
      if (count) {
        ++status.disconnectCount;
      }
      status.connected = false;
    });
  }

  void teardown() {
    // On an ordinary stop, the frames the producer had already handed over are taken in first
    // (shown, or released unshown once the route's last state has passed), so that none the
    // producer counts as sent is missing from the window's figures.
    if (state_.stopRequested && session_ && producer_) {
      receiveFromProducer();
    }
    // Read after the last drain, which may itself have ended and counted the connection; it is
    // then not counted a second time.
    const bool hadProducer = producer_.valid();
    if (session_) {
      endProducerSession(hadProducer);
    }
    if (loop_ && listener_) {
      loop_->unwatch(listener_.get());
    }
    listener_.reset();
    // The session uses the graphics, the graphics use the window and the window belongs to the
    // loop, so they go in this order.
    session_.reset();
    graphics_.reset();
    window_.reset();
    {
      // The poster goes before the loop and under the lock, so wake() and stopPresenter() never
      // reach a loop that has been destroyed.
      std::lock_guard lock(state_.posterMutex);
      state_.poster.reset();
    }
    loop_.reset();
    className_.clear();
    // Counters and the last error are kept, so the figures can still be read after the thread has
    // ended.
    state_.board.update([](PresenterStatus& status) {
      status.started = false;
      status.windowReady = false;
      status.connected = false;
      status.poolReady = false;
    });
    // Cleared last, so whoever sees false also finds the final status on the board.
    state_.running = false;
  }

  ProgramSharedPresenterState& state_;
  platform::Socket listener_;
  std::uint64_t refusedConnections_ = 0;
  platform::Socket producer_;
  std::unique_ptr<platform::WindowLoop> loop_;
  std::unique_ptr<platform::OwnWindow> window_;
  std::unique_ptr<PresenterGraphics> graphics_;
  std::optional<SharedLinkSession> session_;
  std::string className_;
  // Starts at 0 like the target, so no black is asked for until a session is submitted.
  std::uint64_t lastBlackSession_ = 0;
};

void presenterThreadBody(void* state) {
  PresenterThread thread(*static_cast<ProgramSharedPresenterState*>(state));
  thread.run();
}

}  // namespace

ProgramSharedPresenter::ProgramSharedPresenter()
    : state_(std::make_unique<ProgramSharedPresenterState>()) {}

// stopPresenter joins the thread, which uses the state by reference, before the state is freed.
ProgramSharedPresenter::~ProgramSharedPresenter() { stopPresenter(*this); }

// Returns once the thread has reported its window ready or its failure, or after the startup wait
// runs out. The previous run is stopped before the configuration is checked, so a refused
// configuration leaves nothing running.
bool startPresenter(ProgramSharedPresenter& presenter, const ProgramSharedPresenterConfig& config,
                    std::string& error) {
  stopPresenter(presenter);
  error.clear();
  if (config.endpoint.empty() || config.title.empty() || config.width < 1 ||
      config.width > kMaxClientSize || config.height < 1 || config.height > kMaxClientSize) {
    error = kInvalidConfigurationText;
    return false;
  }
  ProgramSharedPresenterState& state = presenter.state();
  // Needed before the thread starts, as opening the listener is its first step.
  poc::resetWinsockSession(state.winsock, std::make_unique<kestova::media::WinsockSession>());
  state.config = config;
  // stopPresenter leaves this set even if nothing was running; uncleared, the new thread would
  // leave serve() at once.
  state.stopRequested = false;
  state.running = false;
  state.target.store(0, 0);
  state.board.reset();
  {
    std::lock_guard lock(state.startupMutex);
    state.startupDone = false;
    state.startupOk = false;
    state.startupError.clear();
  }
  try {
    auto start = std::make_unique<poc::SharedTextureThreadStart>();
    start->state = &state;
    start->body = &presenterThreadBody;
    state.thread = std::thread(poc::sharedTextureThreadEntry, std::move(start));
  } catch (const std::exception& failure) {
    error = failure.what();
    poc::resetWinsockSession(state.winsock, nullptr);
    return false;
  }
  {
    std::unique_lock lock(state.startupMutex);
    // The predicate covers a thread that reported before the wait began, as well as spurious
    // wake-ups.
    if (!state.startupChanged.wait_for(lock, kStartupWait, [&] { return state.startupDone; })) {
      error = kStartupTimedOutText;
    } else if (!state.startupOk) {
      error = state.startupError;
    }
  }
  if (!error.empty()) {
    // Joins the thread, so after a timeout the call lasts until the thread has noticed the stop
    // and cleaned up.
    stopPresenter(presenter);
    return false;
  }
  return true;
}

// Can be repeated or called before any start: with no poster and no joinable thread, only the flag
// and the socket session are touched.
void stopPresenter(ProgramSharedPresenter& presenter) {
  ProgramSharedPresenterState& state = presenter.state();
  // Set before looking for the poster, so a thread still starting up sees it even though there is
  // no loop to tell yet.
  state.stopRequested = true;
  {
    std::lock_guard lock(state.posterMutex);
    if (state.poster) {
      state.poster->quit();
    }
  }
  // The presenter thread never calls back into its owner, so it cannot be the caller here.
  if (state.thread.joinable() && state.thread.get_id() != std::this_thread::get_id()) {
    state.thread.join();
  }
  // Comes after the join because teardown() still closes sockets.
  poc::resetWinsockSession(state.winsock, nullptr);
}

void submitReference(ProgramSharedPresenter& presenter, std::uint64_t sharedSessionId,
                     std::uint64_t sequence) {
  ProgramSharedPresenterState& state = presenter.state();
  // Stored before the wake-up, so the pass it causes already sees the new target.
  state.target.store(sharedSessionId, sequence);
  state.board.update(
      [sharedSessionId](PresenterStatus& status) { status.activeSessionId = sharedSessionId; });
  state.wake();
}

bool pollPresenter(ProgramSharedPresenter& presenter, std::string& error) {
  ProgramSharedPresenterState& state = presenter.state();
  error.clear();
  state.wake();
  // Read before the snapshot: teardown() clears it after its last board update, so a false here
  // comes with the final error text.
  const bool running = state.running;
  const PresenterStatus status = state.board.snapshot();
  // Device errors come first and fail every poll until the next start, even while the thread is
  // still running.
  if (status.deviceErrors > 0) {
    error = status.lastError.empty() ? std::string(kDeviceErrorText) : status.lastError;
    return false;
  }
  if (!running) {
    error = status.lastError.empty() ? std::string(kNotRunningText) : status.lastError;
    return false;
  }
  return true;
}

PresenterStatus presenterSnapshot(const ProgramSharedPresenter& presenter) {
  // Also works after a stop, since only the next start resets the board.
  return presenter.state().board.snapshot();
}

}  // namespace media_poc
