/*
 * Relays one incoming packet stream to several consumers over loopback TCP. The ingress thread
 * reads packets, groups two formats and a signal state into a barrier, and puts shared pointers to
 * the packets on each consumer's queue. The egress thread accepts consumers and starts one thread
 * for each, which checks the hello, joins the stream and writes its own queue to its socket. The
 * consumer lists, the current barrier and most counters sit under mutex_, and each queue sits
 * under its consumer's own mutex. Where both are needed, mutex_ is taken first; the reverse order
 * could deadlock.
 */
#include "router.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>

#include "kestova/common/frame_trace.hpp"
#include "kestova/media/helpers.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"

namespace kestova::router {

using media::MediaPacket;
using media::MediaPacketType;
// Packets from the runtime are read into shared storage that is not zero-filled first, and every
// consumer's queue shares them.
using Packet = media::SharedMediaPacket;
namespace trace = common::frame_trace;

namespace {

// Longest single wait of the accept and read loops, in milliseconds. While idle they look at the
// stop flags again after each wait, so this also bounds how late they notice a stop.
constexpr std::int32_t kPollMs = 100;
// Caps the memory held for finished consumers. After 300 have ended, the summary lists the last
// 256 of them, while consumerConnections still says 300.
constexpr std::size_t kEndedConsumersKept = 256;
// Real-time priority of the threads that carry frames, where the process may have it.
constexpr int kRealTimePriority = 1;

// The kind decides what may be discarded from a queue: video goes first when room is needed, a new
// barrier removes queued video and audio, and barrier and control items stay.
enum ItemKind : int { kBarrierItem = 0, kVideoItem = 1, kAudioItem = 2, kControlItem = 3 };

// Accepts plain digits only: no sign, space or prefix. `value` is written only on success. The
// length limit of 20 is the digit count of the largest 64-bit number, so a longer text is refused
// even if its extra digits are leading zeros.
bool parseDecimal(const std::string& text, std::uint64_t limit, std::uint64_t& value) {
  if (text.empty() || text.size() > 20) {
    return false;
  }
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum can't wrap. With limit 2147483647 and 214748364 read so
    // far, a next digit 7 gives (limit - 7) / 10 = 214748364 and passes, while 8 gives 214748363
    // and is refused. The limit must be at least 9, or the subtraction itself would wrap.
    if (result > (limit - digit) / 10) {
      return false;
    }
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

std::string quoted(const std::string& text) { return "\"" + media::escapeJsonString(text) + "\""; }

// The size used for all queue accounting: header plus payload, so even a packet with an empty
// payload takes up room.
std::uint64_t wireBytes(const Packet& packet) {
  return media::kMediaPacketHeaderSize + packet.payload.size();
}

// A null pointer on either side counts as different, which is why a consumer without a barrier yet
// is sent one. Headers are not compared, so packets that differ only there count as the same.
bool samePayload(const std::shared_ptr<const Packet>& a, const std::shared_ptr<const Packet>& b) {
  return a && b && std::ranges::equal(a->payload.bytes(), b->payload.bytes());
}

// The small control packets (hello, signal state) are read with the plain packet helpers.
MediaPacket plainCopy(const Packet& packet) {
  MediaPacket plain;
  plain.header = packet.header;
  plain.payload.assign(packet.payload.bytes().begin(), packet.payload.bytes().end());
  return plain;
}

// The frame trace names a route by the runtime's route index, which the router learns from the
// runtime's hello role ("kestova-core:" + profile), so records of both sides join.
std::uint16_t traceRouteOfRole(const std::string& role) {
  if (role == "kestova-core:live") {
    return 0;
  }
  if (role == "kestova-core:high-quality") {
    return 1;
  }
  if (role == "kestova-core:program-thru") {
    return 2;
  }
  return kUnknownTraceRoute;
}

}  // namespace

// Never throws for bad input of its own accord: the problem is left in errorText, and the caller
// must check that before using the other fields, which may then hold unusable values such as a
// zero queue limit.
RouterOptions parseRouterOptions(const std::vector<std::string>& arguments) {
  RouterOptions options;
  // Keeps the first problem only, so a later follow-on error, such as the missing names check at
  // the end, doesn't hide the cause.
  auto fail = [&](std::string text) {
    if (options.errorText.empty()) {
      options.errorText = std::move(text);
    }
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Takes the next argument as the value and moves the loop index past it. The next argument is
    // taken whatever it looks like, even if it starts with dashes.
    auto value = [&](std::string& out) {
      if (i + 1 >= arguments.size()) {
        fail(argument + " needs a value");
        return false;
      }
      out = arguments[++i];
      return true;
    };
    std::string text;
    if (argument == "--ingress-name") {
      value(options.ingressName);
    } else if (argument == "--egress-name") {
      value(options.egressName);
    } else if (argument == "--max-output-queue-bytes") {
      std::uint64_t bytes = 0;
      // When the value is missing, the lambda has already recorded that error and the parse is
      // skipped, which leaves the number at 0.
      if (value(text) && (!parseDecimal(text, UINT64_MAX, bytes) || bytes == 0)) {
        fail("--max-output-queue-bytes must be a positive decimal number of bytes");
      }
      options.maxOutputQueueBytes = bytes;
    } else if (argument == "--send-timeout-ms") {
      std::uint64_t ms = 0;
      if (value(text) && (!parseDecimal(text, INT32_MAX, ms) || ms == 0)) {
        fail("--send-timeout-ms must be a positive decimal number of milliseconds");
      }
      // The cast can't lose anything, because the parse above was limited to INT32_MAX.
      options.sendTimeoutMs = static_cast<std::int32_t>(ms);
    } else if (argument == "--summary-path") {
      value(options.summaryPath);
    } else if (argument == "--stop-after-eof") {
      options.stopAfterEof = true;
    } else if (argument == "--diagnostics") {
      options.diagnostics = true;
    } else if (argument == "--video-reference-only") {
      options.videoReferenceOnly = true;
    } else {
      fail("unknown argument: " + argument);
    }
  }
  if (options.ingressName.empty() || options.egressName.empty()) {
    fail("--ingress-name and --egress-name are required");
  } else if (media::endpointPort(options.ingressName) == media::endpointPort(options.egressName)) {
    fail("--ingress-name and --egress-name must name different ports");
  }
  return options;
}

std::string routerUsage() {
  return "usage: kestova-router --ingress-name NAME --egress-name NAME "
         "[--max-output-queue-bytes N] [--send-timeout-ms MS] [--stop-after-eof] "
         "[--diagnostics] [--summary-path FILE] [--video-reference-only]";
}

// One queue entry. The packet is shared with the other queues, not copied. `bytes` keeps the
// amount added to queuedBytes, so that exactly the same amount is taken off again on removal.
struct Router::Item {
  std::shared_ptr<const Packet> packet;
  int kind = kVideoItem;
  std::uint64_t bytes = 0;
};

// State of one connection, kept alive by shared pointers in the router's lists, in the egress loop
// and in its own thread. It therefore outlives its socket and can still be read for the summary.
struct Router::Consumer {
  std::uint64_t id = 0;
  platform::Socket socket;  // used and closed only by the consumer's thread
  std::thread thread;
  std::atomic<bool> done{false};

  // Guarded by `mutex`.
  std::mutex mutex;
  std::condition_variable wake;
  platform::SocketHandle handle = platform::kInvalidSocket;  // for a shutdown from outside
  std::deque<Item> queue;
  // Sum of the entries now in `queue`. The packet being written has already been taken off, so it
  // doesn't count against the limit.
  std::uint64_t queuedBytes = 0;
  std::uint64_t maxQueuedBytes = 0;
  bool closed = false;  // nothing more is queued; the thread ends once the queue is written
  bool cut = false;     // the thread ends at once
  bool joined = false;  // receives the route's packets
  // The barrier last put on this queue, which may not have been written yet. It is both the test
  // for a repeat and the sign that media may follow.
  std::shared_ptr<const Packet> lastBarrier[3];
  std::string role;
  std::string sharedSessionId;
  std::string endReason = "open";
  std::uint64_t sentPackets = 0;
  std::uint64_t sentVideoFrames = 0;
  std::uint64_t sentAudioBlocks = 0;
  std::uint64_t sentBarriers = 0;
  std::uint64_t droppedVideo = 0;
  std::uint64_t droppedAudio = 0;
  // Video and audio entries together that a newer barrier removed, kept apart from the drops made
  // for lack of room.
  std::uint64_t droppedStale = 0;
  // Lets the end of the thread tell a stream served to its eof from a queue that was merely
  // closed.
  bool eofSent = false;
};

Router::Router(RouterOptions options) : options_(std::move(options)) {}

// The stop must come first: shutdown only joins, and would wait for consumer threads that nobody
// had told to end. After an earlier shutdown the second call does nothing, and the first exit
// reason is kept.
Router::~Router() {
  requestStop();
  shutdown();
}

void Router::log(const std::string& line) {
  // The whole line is built first and written with one call, so lines from different threads don't
  // mix. It takes no router lock and can be called with mutex_ held.
  const std::string text = "kestova-router: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Router::diagnostic(const std::string& line) {
  if (options_.diagnostics) {
    log(line);
  }
}

bool Router::start(std::string& error) {
  ingressListener_ = media::listenLoopback(media::endpointPort(options_.ingressName));
  // Non-blocking, so that an accept returns instead of hanging when a pending connection has
  // vanished between the readiness check and the call.
  if (!ingressListener_ || !media::setSocketNonBlocking(ingressListener_.get(), true)) {
    error = "failed to listen on ingress endpoint " + options_.ingressName + ": " +
            media::wsaErrorText();
    return false;
  }
  egressListener_ = media::listenLoopback(media::endpointPort(options_.egressName));
  if (!egressListener_ || !media::setSocketNonBlocking(egressListener_.get(), true)) {
    error = "failed to listen on egress endpoint " + options_.egressName + ": " +
            media::wsaErrorText();
    return false;
  }
  // Asks the sockets for their actual ports. Both are set before the threads start and not written
  // again, so the accessors need no lock.
  ingressPort_ = platform::localPort(ingressListener_.get());
  egressPort_ = platform::localPort(egressListener_.get());
  log("ingress " + options_.ingressName + " port=" + std::to_string(ingressPort_) + " egress " +
      options_.egressName + " port=" + std::to_string(egressPort_) +
      " maxOutputQueueBytes=" + std::to_string(options_.maxOutputQueueBytes) +
      " sendTimeoutMs=" + std::to_string(options_.sendTimeoutMs));
  ingressThread_ = std::thread([this] { ingressLoop(); });
  egressThread_ = std::thread([this] { egressLoop(); });
  return true;
}

void Router::markFinished(const std::string& reason) {
  // Caller holds mutex_.
  if (!finished_) {
    finished_ = true;
    exitReason_ = reason;
    finishedChanged_.notify_all();
  }
}

void Router::requestStop() {
  // Set before the lock is taken. The egress loop tests it under mutex_ before listing a new
  // consumer, so that consumer is either listed in time for the sweep below or not started.
  stopping_.store(true);
  std::lock_guard lock(mutex_);
  for (const auto& consumer : consumers_) {
    std::lock_guard consumerLock(consumer->mutex);
    consumer->cut = true;
    consumer->closed = true;
    // Frees a thread blocked in a socket read or write, while the notification below frees one
    // waiting on its queue. The handle is only shut down here; closing it stays with the
    // consumer's thread.
    platform::shutdownSocket(consumer->handle);
    consumer->wake.notify_all();
  }
  markFinished("stopped");
}

bool Router::finished() {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool Router::waitFinished(std::int64_t timeoutMs) {
  std::unique_lock lock(mutex_);
  if (timeoutMs < 0) {
    // The predicate covers a finish that came before the wait as well as spurious wakeups. The
    // timed form returns false if the router is still running when the time is up.
    finishedChanged_.wait(lock, [&] { return finished_; });
    return true;
  }
  return finishedChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return finished_; });
}

std::size_t Router::activeConsumers() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(consumers_.begin(), consumers_.end(), [](const auto& consumer) {
        // Consumers that haven't completed their hello are in the list but don't count.
        std::lock_guard consumerLock(consumer->mutex);
        return consumer->joined;
      }));
}

void Router::shutdown() {
  // Makes the destructor's call harmless after an explicit one. The flag is not synchronized, so
  // calls must not overlap, and a router thread must not call this because it would join itself.
  if (shutDown_) {
    return;
  }
  shutDown_ = true;
  stopping_.store(true);
  // A failed start leaves no thread to join. Both joins come before the summary, so its counters
  // are final.
  if (ingressThread_.joinable()) {
    ingressThread_.join();
  }
  if (egressThread_.joinable()) {
    egressThread_.join();
  }
  // The egress thread joined every consumer thread before it returned.
  if (!options_.summaryPath.empty()) {
    media::writeTextFile(options_.summaryPath, summaryJson());
  }
  std::string reason;
  {
    std::lock_guard lock(mutex_);
    reason = exitReason_;
  }
  log("stopped reason=" + reason);
}

// --- Ingress ----------------------------------------------------------------------------------

void Router::ingressLoop() {
  // Frames pass through on the runtime's cadence: read and hand on at once (as the consumer
  // threads write them at once).
  platform::preferTimelyThread(kRealTimePriority);
  platform::Socket connection;
  std::uint64_t refusedConnections = 0;
  while (!stopping_.load()) {
    // A new connection from the runtime replaces the current one (its sender reconnected);
    // another user's connection is closed unread and replaces nothing.
    const std::int32_t listenWait = connection ? 0 : kPollMs;
    if (media::waitSocketReadable(ingressListener_.get(), listenWait) == 0) {
      std::optional<platform::TcpPeerRefusal> refusal;
      platform::Socket accepted = platform::acceptTcp(ingressListener_.get(), false, &refusal);
      if (refusal) {
        log("ingress connection refused " + platform::refusalText(*refusal) +
            " refused=" + std::to_string(++refusedConnections));
      }
      if (accepted) {
        if (connection) {
          log("ingress connection replaced");
          media::closeSocket(connection);
        }
        connection = std::move(accepted);
        std::lock_guard lock(mutex_);
        ++ingressConnections_;
        log("ingress connected connection=" + std::to_string(ingressConnections_));
      }
    }
    if (!connection) {
      continue;
    }
    const int ready = media::waitSocketReadable(connection.get(), kPollMs);
    // Nothing arrived in time. Going round again rechecks the stop flag and the listener.
    if (ready == 1) {
      continue;
    }
    Packet packet;
    // Losing the connection leaves the current barrier and the consumers alone, so they stay
    // connected while the sender reconnects.
    if (ready == 2 || !media::readPacket(connection.get(), packet)) {
      log("ingress disconnected");
      media::closeSocket(connection);
      continue;
    }
    if (packet.header.type == MediaPacketType::videoFrame) {
      trace::mark(trace::Stage::routerIngress, traceRoute_.load(), packet.header.sequence);
    }
    // Noted before the packet is moved away on the next line.
    const bool isEof = packet.header.type == MediaPacketType::eof;
    handleIngressPacket(std::move(packet));
    if (isEof && options_.stopAfterEof) {
      break;
    }
  }
  media::closeSocket(connection);
}

// Runs on the ingress thread only, which is why the two pending formats are used without a lock.
// Counters are updated in short locked blocks that end before a fan-out call, because those calls
// lock mutex_ themselves and it isn't recursive.
void Router::handleIngressPacket(Packet&& incoming) {
  auto packet = std::make_shared<const Packet>(std::move(incoming));
  const MediaPacketType type = packet->header.type;
  {
    std::lock_guard lock(mutex_);
    ++ingressPackets_;
  }
  switch (type) {
    case MediaPacketType::hello: {
      std::string role;
      media::findPayloadValue(plainCopy(*packet), "role", role);
      // Atomic because the consumer threads read it for their own trace marks without taking
      // mutex_.
      traceRoute_.store(traceRouteOfRole(role));
      std::lock_guard lock(mutex_);
      ingressRole_ = role;
      diagnostic("ingress hello role=" + role);
      return;
    }
    case MediaPacketType::videoFormat:
      // A new video format starts a new set, so an audio format from before it must not be paired
      // with it. The set completes only in the order video format, audio format, signal state.
      pendingVideoFormat_ = packet;
      pendingAudioFormat_.reset();
      return;
    case MediaPacketType::audioFormat:
      pendingAudioFormat_ = packet;
      return;
    case MediaPacketType::signalState: {
      if (!pendingVideoFormat_ || !pendingAudioFormat_) {
        std::lock_guard lock(mutex_);
        ++ingressIgnoredPackets_;
        diagnostic("ingress signalState without formats ignored");
        return;
      }
      Barrier barrier;
      // The moves leave both pending pointers null, so another signal state needs a fresh pair of
      // formats before it can form a barrier.
      barrier.packets[0] = std::move(pendingVideoFormat_);
      barrier.packets[1] = std::move(pendingAudioFormat_);
      barrier.packets[2] = packet;
      media::findPayloadU32(plainCopy(*packet), "generation", barrier.generation);
      fanOutBarrier(barrier);
      return;
    }
    case MediaPacketType::videoFrame:
    case MediaPacketType::videoFrameReference:
    case MediaPacketType::videoFrameWithSharedReference: {
      {
        std::lock_guard lock(mutex_);
        ++(type == MediaPacketType::videoFrameReference ? ingressVideoReferences_
                                                        : ingressVideoFrames_);
      }
      fanOutMedia(packet, kVideoItem);
      return;
    }
    case MediaPacketType::audioBlock: {
      {
        std::lock_guard lock(mutex_);
        ++ingressAudioBlocks_;
      }
      fanOutMedia(packet, kAudioItem);
      return;
    }
    case MediaPacketType::eof:
      fanOutEof(packet);
      return;
    default: {
      std::lock_guard lock(mutex_);
      ++ingressIgnoredPackets_;
      return;
    }
  }
}

void Router::enqueueBarrierLocked(Consumer& consumer, const Barrier& barrier) {
  // Caller holds consumer.mutex. A barrier the consumer already has is not sent again.
  if (samePayload(consumer.lastBarrier[0], barrier.packets[0]) &&
      samePayload(consumer.lastBarrier[1], barrier.packets[1]) &&
      samePayload(consumer.lastBarrier[2], barrier.packets[2])) {
    return;
  }
  // Media still queued belongs to the old generation; the barrier takes its place.
  for (auto it = consumer.queue.begin(); it != consumer.queue.end();) {
    if (it->kind == kVideoItem || it->kind == kAudioItem) {
      consumer.queuedBytes -= it->bytes;
      ++consumer.droppedStale;
      it = consumer.queue.erase(it);
    } else {
      ++it;
    }
  }
  // Barrier packets are queued even beyond the byte limit, as a consumer couldn't make sense of
  // later media without them. They go behind entries that were kept, such as an unsent earlier
  // barrier.
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t bytes = wireBytes(*barrier.packets[i]);
    consumer.queue.push_back(Item{barrier.packets[i], kBarrierItem, bytes});
    consumer.queuedBytes += bytes;
    consumer.lastBarrier[i] = barrier.packets[i];
  }
  consumer.maxQueuedBytes = std::max(consumer.maxQueuedBytes, consumer.queuedBytes);
  consumer.wake.notify_all();
}

void Router::fanOutBarrier(const Barrier& barrier) {
  std::lock_guard lock(mutex_);
  ++ingressBarriers_;
  // Stored under the same lock that covers the fan-out. A consumer joining at this moment either
  // is in the loop below or finds this barrier when it joins, so it can't miss it.
  currentBarrier_ = barrier;
  std::string state;
  media::findPayloadValue(plainCopy(*barrier.packets[2]), "state", state);
  diagnostic("barrier generation=" + std::to_string(barrier.generation) + " state=" + state);
  for (const auto& consumer : consumers_) {
    std::lock_guard consumerLock(consumer->mutex);
    if (consumer->joined && !consumer->closed) {
      enqueueBarrierLocked(*consumer, barrier);
    }
  }
}

void Router::fanOutMedia(const std::shared_ptr<const Packet>& packet, int kind) {
  const std::uint64_t bytes = wireBytes(*packet);
  std::lock_guard lock(mutex_);
  for (const auto& consumer : consumers_) {
    std::lock_guard consumerLock(consumer->mutex);
    // Without a barrier the consumer has no formats yet, so media is skipped and not counted as
    // dropped.
    if (!consumer->joined || consumer->closed || !consumer->lastBarrier[0]) {
      continue;
    }
    // Room is made by dropping the oldest queued video; barriers, audio and eof stay.
    auto it = consumer->queue.begin();
    while (consumer->queuedBytes + bytes > options_.maxOutputQueueBytes) {
      // With a limit of 100, 90 bytes queued and a packet of 50, dropping an oldest video of 40
      // leaves 50, and the packet just fits. The search goes on from the last position, since
      // everything before it is known not to be video.
      it = std::find_if(it, consumer->queue.end(),
                        [](const Item& item) { return item.kind == kVideoItem; });
      if (it == consumer->queue.end()) {
        break;
      }
      consumer->queuedBytes -= it->bytes;
      ++consumer->droppedVideo;
      it = consumer->queue.erase(it);
    }
    // No queued video is left to give up, so the new packet itself is dropped, for this consumer
    // only, and counted under its own kind.
    if (consumer->queuedBytes + bytes > options_.maxOutputQueueBytes) {
      ++(kind == kVideoItem ? consumer->droppedVideo : consumer->droppedAudio);
      continue;
    }
    consumer->queue.push_back(Item{packet, kind, bytes});
    consumer->queuedBytes += bytes;
    consumer->maxQueuedBytes = std::max(consumer->maxQueuedBytes, consumer->queuedBytes);
    consumer->wake.notify_all();
  }
}

void Router::fanOutEof(const std::shared_ptr<const Packet>& packet) {
  std::lock_guard lock(mutex_);
  ++ingressEofs_;
  log("eof received; forwarding to " + std::to_string(consumers_.size()) + " consumer(s)");
  for (const auto& consumer : consumers_) {
    std::lock_guard consumerLock(consumer->mutex);
    if (consumer->joined && !consumer->closed) {
      // Queued without a limit check, so a full queue can't lose the end of the stream.
      consumer->queue.push_back(Item{packet, kControlItem, wireBytes(*packet)});
      consumer->queuedBytes += wireBytes(*packet);
    }
    // This also closes consumers still in their hello; they then end without joining.
    if (options_.stopAfterEof) {
      // Nothing follows the eof: each consumer ends once its queue is written.
      consumer->closed = true;
    }
    consumer->wake.notify_all();
  }
  eofForwarded_.store(true);
  // With no consumer left, nobody else would report the finish. Otherwise the last consumer to
  // leave does so, and since both checks run under mutex_, one of them sees the final state.
  if (options_.stopAfterEof && consumers_.empty()) {
    markFinished("eof_served");
  }
}

// --- Egress -----------------------------------------------------------------------------------

void Router::egressLoop() {
  std::vector<std::shared_ptr<Consumer>> threads;  // consumers whose thread is not joined yet
  std::uint64_t nextId = 1;
  std::uint64_t refusedConnections = 0;
  // Joins threads that have reported done, or all of them, waiting as long as needed. Only the
  // egress thread uses this list, so it needs no lock.
  auto joinDone = [&](bool all) {
    for (auto it = threads.begin(); it != threads.end();) {
      if (all || (*it)->done.load()) {
        (*it)->thread.join();
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
  };
  // Under stop-after-eof no new consumers are accepted once the eof is out, but those already
  // running are still waited for at the end.
  while (!stopping_.load() && !(options_.stopAfterEof && eofForwarded_.load())) {
    joinDone(false);
    if (media::waitSocketReadable(egressListener_.get(), kPollMs) != 0) {
      continue;
    }
    // Another user's consumer is closed unread: it never sees the program.
    std::optional<platform::TcpPeerRefusal> refusal;
    platform::Socket accepted = platform::acceptTcp(egressListener_.get(), false, &refusal);
    if (refusal) {
      log("egress connection refused " + platform::refusalText(*refusal) +
          " refused=" + std::to_string(++refusedConnections));
    }
    if (!accepted) {
      continue;
    }
    auto consumer = std::make_shared<Consumer>();
    consumer->id = nextId++;
    consumer->handle = accepted.get();
    consumer->socket = std::move(accepted);
    {
      std::lock_guard lock(mutex_);
      // The thread hasn't been started yet, so leaving here just drops the consumer and its
      // socket.
      if (stopping_.load()) {
        break;
      }
      // Listed before its thread starts, because the thread removes itself from this list when it
      // ends.
      consumers_.push_back(consumer);
      ++consumerCount_;
    }
    consumer->thread = std::thread([this, consumer] { consumerLoop(consumer); });
    threads.push_back(consumer);
  }
  // Blocks until every consumer has written its queue or failed, so joining the egress thread is
  // enough to know that all of them are gone.
  joinDone(true);
}

void Router::consumerLoop(const std::shared_ptr<Consumer>& consumer) {
  platform::preferTimelyThread(kRealTimePriority);
  const platform::SocketHandle socket = consumer->socket.get();
  std::string endReason;

  // The consumer introduces itself first.
  MediaPacket hello;
  // A timeout, a failed read and a first packet of another type all end the same way, before the
  // consumer has joined or been sent anything.
  if (media::waitSocketReadable(socket, kConsumerHelloTimeoutMs) != 0 ||
      !media::readPacket(socket, hello) || hello.header.type != MediaPacketType::hello) {
    endReason = "no_hello";
  } else {
    std::string role;
    std::string session;
    media::findPayloadValue(hello, "role", role);
    media::findPayloadValue(hello, "sharedSessionId", session);
    // Set before any packet is written, so a consumer that stops reading makes the write fail
    // instead of blocking this thread for good.
    media::setSendTimeout(socket, options_.sendTimeoutMs);
    std::lock_guard lock(mutex_);
    // Both locks are held while joining and queueing the barrier, so no media or newer barrier can
    // slip in between the two.
    std::lock_guard consumerLock(consumer->mutex);
    consumer->role = role;
    consumer->sharedSessionId = session;
    if (consumer->closed || stopping_.load()) {
      endReason = "router_stopping";
    } else {
      consumer->joined = true;
      if (currentBarrier_) {
        enqueueBarrierLocked(*consumer, *currentBarrier_);
      }
      log("consumer " + std::to_string(consumer->id) + " connected role=" + role +
          (session.empty() ? "" : " sharedSessionId=" + session));
    }
  }

  while (endReason.empty()) {
    Item item;
    {
      std::unique_lock lock(consumer->mutex);
      // A closed consumer still drains what is queued and ends on an empty queue; a cut one ends
      // at once, whatever is left.
      consumer->wake.wait(lock, [&] {
        return consumer->cut || consumer->closed || !consumer->queue.empty();
      });
      if (consumer->cut) {
        endReason = "router_stopped";
        break;
      }
      if (consumer->queue.empty()) {
        endReason = consumer->eofSent ? "eof_served" : "closed";
        break;
      }
      item = std::move(consumer->queue.front());
      consumer->queue.pop_front();
      consumer->queuedBytes -= item.bytes;
    }
    // Written with no lock held, so a slow socket holds up neither the ingress nor the other
    // consumers.
    if (!media::writePacket(socket, *item.packet)) {
      // Read straight away, before another call can overwrite it. A stop shuts the socket down and
      // makes the write fail too, so `cut` is checked before the code is judged.
      const int code = platform::lastSocketError();
      std::lock_guard lock(consumer->mutex);
      endReason = consumer->cut ? "router_stopped"
                  : (code == platform::kWsaEWouldBlock || code == platform::kWsaETimedOut)
                      ? "send_timeout"
                      : "disconnected";
      break;
    }
    if (item.kind == kVideoItem) {
      trace::mark(trace::Stage::routerEgress, traceRoute_.load(), item.packet->header.sequence,
                  static_cast<std::uint32_t>(consumer->id));
    }
    std::lock_guard lock(consumer->mutex);
    ++consumer->sentPackets;
    switch (item.kind) {
      case kBarrierItem:
        ++consumer->sentBarriers;
        break;
      case kVideoItem:
        ++consumer->sentVideoFrames;
        break;
      case kAudioItem:
        ++consumer->sentAudioBlocks;
        break;
      default:
        consumer->eofSent = consumer->eofSent || item.packet->header.type == MediaPacketType::eof;
        break;
    }
  }

  {
    std::lock_guard lock(mutex_);
    {
      std::lock_guard consumerLock(consumer->mutex);
      consumer->endReason = endReason;
      consumer->joined = false;
      // Cleared under the lock before the socket is closed below. Otherwise a stop request could
      // shut down a handle value that the system had already given to another socket.
      consumer->handle = platform::kInvalidSocket;
      consumer->queue.clear();
      consumer->queuedBytes = 0;
    }
    consumers_.erase(std::remove(consumers_.begin(), consumers_.end(), consumer),
                     consumers_.end());
    endedConsumers_.push_back(consumer);
    // Drops the record that ended first; its thread is still joined through the egress loop's own
    // pointer.
    if (endedConsumers_.size() > kEndedConsumersKept) {
      endedConsumers_.erase(endedConsumers_.begin());
    }
    log("consumer " + std::to_string(consumer->id) + " ended reason=" + endReason);
    if (options_.stopAfterEof && eofForwarded_.load() && consumers_.empty()) {
      markFinished("eof_served");
    }
  }
  // Read what the consumer may still have sent, so that the close is an orderly one.
  char scratch[4096];
  // Closing a TCP socket with unread input can reset the connection, and the peer may then lose
  // the last packets sent to it.
  while (platform::receiveSome(socket, scratch, sizeof scratch, true) > 0) {
  }
  consumer->socket.reset();
  // Comes last, so a join that follows this flag has almost nothing left to wait for.
  consumer->done.store(true);
}

// --- Summary ----------------------------------------------------------------------------------

std::string Router::summaryJson() {
  // Held throughout, so the figures belong together even when this is called while the router is
  // running.
  std::lock_guard lock(mutex_);
  std::string out = "{\n";
  out += "  \"schemaVersion\": 1,\n";
  out += "  \"ingressName\": " + quoted(options_.ingressName) + ",\n";
  out += "  \"ingressPort\": " + std::to_string(ingressPort_) + ",\n";
  out += "  \"egressName\": " + quoted(options_.egressName) + ",\n";
  out += "  \"egressPort\": " + std::to_string(egressPort_) + ",\n";
  out += "  \"maxOutputQueueBytes\": " + std::to_string(options_.maxOutputQueueBytes) + ",\n";
  out += "  \"sendTimeoutMs\": " + std::to_string(options_.sendTimeoutMs) + ",\n";
  out += std::string("  \"stopAfterEof\": ") + (options_.stopAfterEof ? "true" : "false") + ",\n";
  out += std::string("  \"videoReferenceOnly\": ") +
         (options_.videoReferenceOnly ? "true" : "false") + ",\n";
  out += "  \"exitReason\": " + quoted(exitReason_) + ",\n";
  // currentGeneration is 0 while no barrier has arrived, so 0 alone doesn't show that one exists.
  out += "  \"ingress\": {\"role\": " + quoted(ingressRole_) +
         ", \"connections\": " + std::to_string(ingressConnections_) +
         ", \"packets\": " + std::to_string(ingressPackets_) +
         ", \"videoFrames\": " + std::to_string(ingressVideoFrames_) +
         ", \"videoReferences\": " + std::to_string(ingressVideoReferences_) +
         ", \"audioBlocks\": " + std::to_string(ingressAudioBlocks_) +
         ", \"barriers\": " + std::to_string(ingressBarriers_) +
         ", \"eofs\": " + std::to_string(ingressEofs_) +
         ", \"ignoredPackets\": " + std::to_string(ingressIgnoredPackets_) +
         ", \"currentGeneration\": " +
         std::to_string(currentBarrier_ ? currentBarrier_->generation : 0) + "},\n";
  out += "  \"consumerConnections\": " + std::to_string(consumerCount_) + ",\n";
  out += "  \"consumers\": [\n";
  // Ended consumers come first, in the order they ended, then the live ones, so ids need not
  // ascend. A live one shows the end reason "open".
  std::vector<std::shared_ptr<Consumer>> all = endedConsumers_;
  all.insert(all.end(), consumers_.begin(), consumers_.end());
  for (std::size_t i = 0; i < all.size(); ++i) {
    Consumer& c = *all[i];
    std::lock_guard consumerLock(c.mutex);
    out += "    {\"id\": " + std::to_string(c.id) + ", \"role\": " + quoted(c.role) +
           ", \"sharedSessionId\": " + quoted(c.sharedSessionId) +
           ", \"endReason\": " + quoted(c.endReason) +
           ", \"sentPackets\": " + std::to_string(c.sentPackets) +
           ", \"sentBarriers\": " + std::to_string(c.sentBarriers) +
           ", \"sentVideoFrames\": " + std::to_string(c.sentVideoFrames) +
           ", \"sentAudioBlocks\": " + std::to_string(c.sentAudioBlocks) +
           ", \"droppedVideoFrames\": " + std::to_string(c.droppedVideo) +
           ", \"droppedAudioBlocks\": " + std::to_string(c.droppedAudio) +
           ", \"droppedStale\": " + std::to_string(c.droppedStale) +
           ", \"maxQueuedBytes\": " + std::to_string(c.maxQueuedBytes) + "}";
    out += (i + 1 < all.size()) ? ",\n" : "\n";
  }
  out += "  ]\n}\n";
  return out;
}

}  // namespace kestova::router
