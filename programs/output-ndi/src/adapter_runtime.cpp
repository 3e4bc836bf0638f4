#include "kestova/output_ndi/adapter_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "adapter_runtime_testing.hpp"
#include "kestova/media/packet.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/output_ndi/egress_input.hpp"
#include "kestova/output_ndi/media_queue.hpp"
#include "kestova/output_ndi/ndi_runtime.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/socket.hpp"

namespace kestova::output_ndi {

namespace {

constexpr std::int64_t kFirstBackoffMs = 250;
constexpr std::int64_t kMaxBackoffMs = 5000;
constexpr std::int64_t kPauseAfterLossMs = 250;
constexpr std::int64_t kErrorLogIntervalNs = 5'000'000'000;
constexpr std::int64_t kMaxSingleWaitMs = 86'400'000;

std::mutex hookMutex;
std::function<void(std::string_view)> threadStartHook;

void beforeThreadStart(std::string_view which) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(hookMutex);
    hook = threadStartHook;
  }
  if (hook) {
    hook(which);
  }
}

// now + milliseconds without passing the largest signed 64-bit value.
std::int64_t deadlineAfterMs(std::int64_t milliseconds) {
  const std::int64_t now = platform::nowNs();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (milliseconds > (kMax - now) / 1'000'000) {
    return kMax;
  }
  return now + milliseconds * 1'000'000;
}

void writeDiagnostic(const std::string& text) {
  // One write per line, so lines of the two threads never interleave.
  const std::string line = "kestova-output-ndi: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool sendAll(platform::SocketHandle socket, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const long n = platform::sendSome(socket, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

namespace testing {

void setThreadStartHook(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(hookMutex);
  threadStartHook = std::move(hook);
}

}  // namespace testing

// Lock order: mainMutex before snapshotMutex or socketMutex. The snapshot mutex and the queue's
// own mutex are never held together (statistics are copied out first); the log and wait mutexes
// are taken alone. The input and sender threads never take mainMutex, so start and stop may join
// them while holding it.
struct AdapterRuntime::Impl final : EgressSink {
  std::mutex mainMutex;
  mutable std::mutex snapshotMutex;
  std::mutex socketMutex;
  std::mutex logMutex;
  std::mutex waitMutex;
  std::condition_variable wake;

  RuntimeSnapshot state;
  AdapterOptions options;  // written by start only while no thread runs
  std::unique_ptr<MediaQueue> queue;
  std::unique_ptr<NdiRuntime> ndi = std::make_unique<NdiRuntime>();
  std::thread senderThread;
  std::thread inputThread;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  bool stopInProgress = false;  // under mainMutex: a stop is joining without holding it

  platform::SocketHandle socketSlot = platform::kInvalidSocket;
  // Set by stop: ends a connect to a listener that never completes it (a full accept queue
  // drops SYNs for minutes). Reset by the next start, after both threads were joined.
  std::optional<platform::LocalEvent> connectCancel;

  std::string lastLoggedError;
  std::int64_t nextLogNs = 0;

  // There is no process-wide socket set-up on this system.
  const bool winsockReady = true;

  ~Impl() override { stop(); }

  template <class Change>
  void updateSnapshot(Change&& change) {
    std::lock_guard lock(snapshotMutex);
    change(state);
  }

  void refreshQueueState() {
    if (!queue) {
      return;
    }
    const MediaQueueStatistics stats = queue->statistics();
    updateSnapshot([&](RuntimeSnapshot& s) {
      s.queueBytes = stats.queueBytes;
      s.queueCapacityBytes = stats.queueCapacityBytes;
      s.droppedVideoFrames = stats.droppedVideoFrames;
      s.droppedAudioBlocks = stats.droppedAudioBlocks;
      s.staleGenerationDrops = stats.staleGenerationDrops;
    });
  }

  void logVerbose(const std::string& text) {
    if (options.verbose) {
      writeDiagnostic(text);
    }
  }

  // A failing peer or sender repeats the same failure many times a second; one line per five
  // seconds says as much.
  void logErrorRateLimited(const std::string& text) {
    if (!options.verbose) {
      return;
    }
    std::lock_guard lock(logMutex);
    const std::int64_t now = platform::nowNs();
    if (text == lastLoggedError && now < nextLogNs) {
      return;
    }
    writeDiagnostic(text);
    lastLoggedError = text;
    nextLogNs = now + kErrorLogIntervalNs;
  }

  // With waitMutex held through `lock`. True when stopping.
  bool interruptibleWaitUntil(std::unique_lock<std::mutex>& lock, std::int64_t deadlineNs) {
    for (;;) {
      if (stopping) {
        return true;
      }
      const std::int64_t now = platform::nowNs();
      if (now >= deadlineNs) {
        return stopping;
      }
      const std::int64_t remainingMs =
          std::min((deadlineNs - now + 999'999) / 1'000'000, kMaxSingleWaitMs);
      wake.wait_for(lock, std::chrono::milliseconds(remainingMs));
    }
  }

  // True when not stopping.
  bool sleepUnlessStopped(std::int64_t milliseconds) {
    std::unique_lock lock(waitMutex);
    return !interruptibleWaitUntil(lock, deadlineAfterMs(milliseconds));
  }

  // --- start and stop ---------------------------------------------------------------------------

  bool start(const AdapterOptions& requested, std::string& error) {
    std::lock_guard main(mainMutex);
    // A stop that is still joining has moved the threads out but not finished: starting now
    // would replace the queue its sender thread still pops.
    if (running || stopInProgress || senderThread.joinable() || inputThread.joinable()) {
      error = "adapter is already running";
      return false;
    }
    if (!winsockReady) {
      error = "Windows socket initialization failed";
      return false;
    }
    if (requested.sourceName.empty()) {
      error = "NDI source name must not be empty";
      return false;
    }
    if (requested.profile != "live" && requested.profile != "high-quality") {
      error = "profile must be live or high-quality";
      return false;
    }
    options = requested;
    queue = std::make_unique<MediaQueue>(options.queueCapacityBytes);
    updateSnapshot([&](RuntimeSnapshot& s) {
      s = RuntimeSnapshot{};
      s.adapterState = "starting";
      s.ndiSenderState = "starting";
      s.profile = options.profile;
      s.queueCapacityBytes = options.queueCapacityBytes;
    });
    {
      std::lock_guard lock(logMutex);
      lastLoggedError.clear();
      nextLogNs = 0;
    }

    std::string ndiError;
    if (!NdiSender::create(*ndi, options.sourceName, ndiError)) {
      updateSnapshot([&](RuntimeSnapshot& s) {
        s.adapterState = "failed";
        s.ndiSenderState = "error";
        s.lastError = ndiError;
      });
      error = ndiError;
      return false;
    }

    stopping = false;
    running = true;
    updateSnapshot([](RuntimeSnapshot& s) {
      s.adapterState = "running";
      s.ndiSenderState = "active";
    });
    try {
      if (!connectCancel) {
        std::uint32_t code = 0;
        connectCancel = platform::LocalEvent::create(platform::EventReset::manual, false, &code);
        if (!connectCancel) {
          throw std::runtime_error("stop event could not be created (error " +
                                   std::to_string(code) + ")");
        }
      } else {
        connectCancel->reset();
      }
      beforeThreadStart("sender");
      senderThread = std::thread([this] { senderLoop(); });
      beforeThreadStart("input");
      inputThread = std::thread([this] { inputLoop(); });
    } catch (const std::exception& e) {
      // Roll back to a stopped adapter that a later start may try again; the host keeps serving.
      const std::string text = std::string("adapter threads could not be started: ") + e.what();
      signalStop();
      joinThreads(std::move(inputThread), std::move(senderThread));
      ndi->release();
      updateSnapshot([&](RuntimeSnapshot& s) {
        s.adapterState = "failed";
        s.ndiSenderState = "error";
        s.kestovaConnectionState = "disconnected";
        s.queueBytes = 0;
        s.lastError = text;
      });
      error = text;
      return false;
    }
    return true;
  }

  // Tells both threads to end, through every wait they may be in. Caller holds mainMutex.
  void signalStop() {
    stopping = true;
    running = false;
    {
      // The input loop stores its socket and re-checks `stopping` under this mutex, so either
      // it sees the flag or this sees the socket.
      std::lock_guard lock(socketMutex);
      platform::shutdownSocket(socketSlot);
    }
    if (connectCancel) {
      connectCancel->set();
    }
    {
      // Notified under the wait mutex: a waiter that has just tested the flag is inside wait()
      // before this can run, so the wake-up is never lost.
      std::lock_guard lock(waitMutex);
      wake.notify_all();
    }
    if (queue) {
      queue->close();
    }
  }

  static void joinThreads(std::thread input, std::thread sender) {
    for (std::thread* thread : {&input, &sender}) {
      if (thread->joinable()) {
        if (thread->get_id() == std::this_thread::get_id()) {
          thread->detach();  // cannot join itself; the thread is on its way out
        } else {
          thread->join();
        }
      }
    }
  }

  void stop() {
    std::unique_lock main(mainMutex);
    if (stopInProgress) {
      return;  // another caller is joining
    }
    if (!running && !senderThread.joinable() && !inputThread.joinable()) {
      return;
    }
    stopInProgress = true;
    updateSnapshot([](RuntimeSnapshot& s) { s.adapterState = "stopping"; });
    signalStop();
    std::thread input = std::move(inputThread);
    std::thread sender = std::move(senderThread);
    main.unlock();
    joinThreads(std::move(input), std::move(sender));
    main.lock();
    ndi->release();
    updateSnapshot([](RuntimeSnapshot& s) {
      s.adapterState = "stopped";
      s.kestovaConnectionState = "disconnected";
      s.ndiSenderState = "stopped";
      s.queueBytes = 0;
    });
    stopInProgress = false;
  }

  // --- sender thread ----------------------------------------------------------------------------

  void senderLoop() {
    MediaQueueItem item;
    while (queue->pop(item)) {
      std::uint32_t generation = 0;
      {
        std::lock_guard lock(snapshotMutex);
        generation = state.generation;
      }
      if (item.generation != generation) {
        refreshQueueState();
        continue;
      }
      std::string error;
      if (NdiSender::send(*ndi, item, error)) {
        const std::uint64_t audioFrameBytes =
            static_cast<std::uint64_t>(item.audioFormat.channels) * 2u;
        updateSnapshot([&](RuntimeSnapshot& s) {
          if (item.kind == MediaKind::video) {
            ++s.sentVideoFrames;
          } else if (audioFrameBytes != 0) {
            s.sentAudioSamples += item.payload.size() / audioFrameBytes;
          }
        });
        refreshQueueState();
      } else {
        updateSnapshot([&](RuntimeSnapshot& s) {
          s.ndiSenderState = "error";
          s.lastError = error;
        });
        logErrorRateLimited(error);
      }
    }
  }

  // --- input thread -----------------------------------------------------------------------------

  void barrierAccepted(const AcceptedBarrier& barrier) override {
    queue->beginGeneration(barrier.generation);
    updateSnapshot([&](RuntimeSnapshot& s) {
      s.generation = barrier.generation;
      s.videoFormat = barrier.videoFormat;
      s.audioFormat = barrier.audioFormat;
    });
    refreshQueueState();
    logVerbose("generation=" + std::to_string(barrier.generation) + " signal=" + barrier.state +
               " reason=" + barrier.reason +
               " inputGeneration=" + std::to_string(barrier.inputGeneration));
  }

  void mediaAccepted(MediaQueueItem&& item, std::uint64_t audioFrames) override {
    const bool video = item.kind == MediaKind::video;
    updateSnapshot([&](RuntimeSnapshot& s) {
      if (video) {
        ++s.receivedVideoFrames;
      } else {
        s.receivedAudioSamples += audioFrames;
      }
    });
    queue->push(std::move(item));
    refreshQueueState();
  }

  void setConnectionState(bool wasConnected) {
    updateSnapshot([&](RuntimeSnapshot& s) {
      s.kestovaConnectionState = wasConnected ? "reconnecting" : "connecting";
    });
  }

  // Waits `backoff` and doubles it. False when stopping.
  bool waitBackoff(std::int64_t& backoffMs) {
    {
      std::unique_lock lock(waitMutex);
      if (interruptibleWaitUntil(lock, deadlineAfterMs(backoffMs))) {
        return false;
      }
    }
    backoffMs = std::min(backoffMs * 2, kMaxBackoffMs);
    return true;
  }

  void clearSocketSlot(platform::SocketHandle socket) {
    std::lock_guard lock(socketMutex);
    if (socketSlot == socket) {
      socketSlot = platform::kInvalidSocket;
    }
  }

  // Reads and handles packets until the connection ends. Once a packet's first byte is in, the
  // rest of it must follow within the started-packet bound: a peer that stalls mid-packet is a
  // lost connection, not a reader held forever. The wait for the next packet has no bound (an
  // idle route is normal); stop ends it by shutting the socket down.
  void runConnection(platform::SocketHandle socket) {
    EgressConnection connection(options.profile, *this);
    std::uint8_t header[media::kMediaPacketHeaderSize];
    for (;;) {
      std::int64_t startedNs = -1;
      media::MediaPacket packet;
      if (!platform::receiveExact(socket, header, sizeof header, startedNs,
                                  media::kStartedPacketBoundNs) ||
          !media::decodePacketHeader(header, sizeof header, packet.header)) {
        return;
      }
      packet.payload.resize(packet.header.payloadLength);
      if (!platform::receiveExact(socket, packet.payload.data(), packet.payload.size(), startedNs,
                                  media::kStartedPacketBoundNs)) {
        return;
      }
      switch (connection.handle(std::move(packet))) {
        case EgressConnection::Outcome::next:
          break;
        case EgressConnection::Outcome::ended:
          return;
        case EgressConnection::Outcome::rejected:
          updateSnapshot([&](RuntimeSnapshot& s) { s.lastError = connection.error(); });
          logErrorRateLimited(connection.error());
          return;
      }
      if (stopping) {
        return;
      }
    }
  }

  void inputLoop() {
    bool wasConnected = false;
    std::int64_t backoffMs = kFirstBackoffMs;
    const int cancelFd = connectCancel ? connectCancel->handle() : -1;
    while (!stopping) {
      std::string error;
      const std::string endpoint = resolveEgressEndpoint(options, error);
      if (endpoint.empty()) {
        updateSnapshot([&](RuntimeSnapshot& s) {
          s.kestovaConnectionState = wasConnected ? "reconnecting" : "connecting";
          s.lastError = error;
        });
        if (!waitBackoff(backoffMs)) {
          return;
        }
        continue;
      }
      setConnectionState(wasConnected);

      platform::Socket socket = platform::newTcpSocket();
      if (!socket || !platform::connectTcpLoopback(socket.get(), media::endpointPort(endpoint),
                                                   -1, cancelFd)) {
        socket.reset();
        if (!waitBackoff(backoffMs)) {
          return;
        }
        continue;
      }
      {
        std::lock_guard lock(socketMutex);
        if (stopping) {
          return;  // stop ran before the slot held this socket; nobody would wake a receive
        }
        socketSlot = socket.get();
      }

      const std::vector<std::uint8_t> hello =
          media::encodePacket(media::buildHelloPayload(helloRole(options.profile), ""));
      if (!sendAll(socket.get(), hello)) {
        clearSocketSlot(socket.get());
        socket.reset();
        if (!sleepUnlessStopped(backoffMs)) {
          return;
        }
        continue;
      }
      const bool reconnected = wasConnected;
      wasConnected = true;
      updateSnapshot([&](RuntimeSnapshot& s) {
        if (reconnected) {
          ++s.reconnectCount;
        }
        s.kestovaConnectionState = "connected";
        s.lastError.clear();
      });
      logVerbose("connected to " + endpoint);

      runConnection(socket.get());

      clearSocketSlot(socket.get());
      platform::shutdownSocket(socket.get());
      socket.reset();
      if (stopping) {
        return;
      }
      updateSnapshot([](RuntimeSnapshot& s) { s.kestovaConnectionState = "reconnecting"; });
      logVerbose("KESTOVA connection lost; sender remains active");
      if (!sleepUnlessStopped(kPauseAfterLossMs)) {
        return;
      }
      backoffMs = kFirstBackoffMs;
    }
  }
};

AdapterRuntime::AdapterRuntime() : impl_(std::make_unique<Impl>()) {}

AdapterRuntime::~AdapterRuntime() = default;

bool AdapterRuntime::start(const AdapterOptions& options, std::string& error) {
  return impl_->start(options, error);
}

void AdapterRuntime::stop() { impl_->stop(); }

bool AdapterRuntime::isRunning() const { return impl_->running.load(); }

RuntimeSnapshot AdapterRuntime::snapshot() const {
  std::lock_guard lock(impl_->snapshotMutex);
  return impl_->state;
}

}  // namespace kestova::output_ndi
