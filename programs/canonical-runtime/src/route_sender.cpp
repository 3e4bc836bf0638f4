#include "kestova/canonical/route_sender.hpp"

#include <exception>
#include <mutex>
#include <optional>

#include "kestova/canonical/output_clock.hpp"
#include "kestova/canonical/route_feed.hpp"
#include "kestova/common/frame_trace.hpp"
#include "kestova/platform/clock.hpp"

namespace kestova::canonical {

namespace {

struct SenderConnection {
  platform::Socket socket;
  std::uint32_t lastSentGeneration = 0;
  std::int64_t nextAttemptNs = 0;
};

void closeConnection(OutputRoute& route, SenderConnection& connection) {
  if (connection.socket) {
    route.socket.withdraw(connection.socket.get());
    media::closeSocket(connection.socket);
  }
}

template <class Packet>
bool writeRoutePacket(const OutputRoute& route, const SenderConnection& connection,
                      const Packet& packet) {
  if (route.lowLatency) {
    return media::writePacketWithDeadline(connection.socket.get(), packet,
                                          kLowLatencyWriteDeadlineMs);
  }
  return media::writePacket(connection.socket.get(), packet);
}

bool writeAll(const OutputRoute& route, const SenderConnection& connection,
              const RoutePackets& packets) {
  for (const SharedMediaPacket& packet : packets) {
    if (!writeRoutePacket(route, connection, packet)) {
      return false;
    }
  }
  return true;
}

// The end of a route whose queue has ended: the router reads up to the end of stream and closes
// its side; only then does this side close. Until then the connection is still this process's,
// so a router that takes it only now (one that came back just before the stop) can still tell
// whose it is and does not refuse it as an orphan. A stop that cannot wait any longer wakes the
// wait by shutting the socket down from outside.
void finishConnection(const OutputRoute& route, const SenderConnection& connection) {
  if (connection.socket && !route.stopRequested.load()) {
    platform::finishSending(connection.socket.get(), media::nowNs() + kRouteFinishWaitNs);
  }
}

// A batch given up for want of a connection.
void dropUnconnected(CanonicalRuntime& runtime, const OutputRoute& route, const RouteBatch& batch) {
  {
    std::lock_guard lock(runtime.mutex);
    runtime.outputs[route.index].connected = false;
    setRouteStateLocked(runtime, route.index, "disconnected");
    runtime.core.updatedAtNs = media::nowNs();
  }
  countRouteDrop(runtime, route.index, batch.kind, false, true);
}

// Hello and the current barrier on a fresh connection.
bool introduce(CanonicalRuntime& runtime, OutputRoute& route, SenderConnection& connection,
               const RouteSignalRecord& signal) {
  const platform::SocketHandle handle = connection.socket.get();
  const bool modeSet = route.lowLatency ? media::setSocketNonBlocking(handle, true)
                                        : media::setSendTimeout(handle, kRouteSendTimeoutMs);
  if (!modeSet ||
      !writeRoutePacket(route, connection,
                        media::buildHelloPayload("kestova-core:" + route.profileId,
                                                 signal.sharedSessionId)) ||
      !writeAll(route, connection, buildGenerationBarrier(route, signal))) {
    return false;
  }
  connection.lastSentGeneration = signal.generation;
  {
    std::lock_guard lock(runtime.mutex);
    RouteStatusRecord& status = runtime.outputs[route.index];
    if (!status.connected) {
      ++status.connections;
    }
    status.connected = true;
    setRouteStateLocked(runtime, route.index, signal.state);
    status.signalState = signal.state;
    status.currentGeneration = signal.generation;
    runtime.core.updatedAtNs = media::nowNs();
  }
  runtime.logOut("core: " + route.profileId +
                 " Router connected generation=" + std::to_string(signal.generation));
  return true;
}

// Writes a batch on an open connection.
void sendOnConnection(CanonicalRuntime& runtime, OutputRoute& route, SenderConnection& connection,
                      const RouteBatch& batch) {
  if (batch.kind == BatchKind::barrier) {
    if (batch.generation <= connection.lastSentGeneration) {
      return;  // already written when the connection was made
    }
    if (writeAll(route, connection, batch.packets)) {
      connection.lastSentGeneration = batch.generation;
      return;
    }
  } else if (batch.generation == connection.lastSentGeneration) {
    if (writeAll(route, connection, batch.packets)) {
      if (batch.kind == BatchKind::video || batch.kind == BatchKind::audio) {
        std::lock_guard lock(runtime.mutex);
        RouteStatusRecord& status = runtime.outputs[route.index];
        ++(batch.kind == BatchKind::video ? status.publishedVideoFrames
                                          : status.publishedAudioBlocks);
      }
      return;
    }
  } else if (batch.generation < connection.lastSentGeneration) {
    countRouteDrop(runtime, route.index, batch.kind, true, false);
    return;
  }
  // A failed write, or media of a generation whose barrier this connection never carried.
  closeConnection(route, connection);
  markRouteDisconnected(runtime, route.index, true);
  dropUnconnected(runtime, route, batch);
}

enum class BatchOutcome { next, finish };

bool mayKeepHolding(CanonicalRuntime& runtime, OutputRoute& route) {
  return runtime.running.load() && !route.stopRequested.load() && !route.queue.closed();
}

BatchOutcome handleBatch(CanonicalRuntime& runtime, OutputRoute& route,
                         SenderConnection& connection, std::uint16_t port, RouteBatch& batch) {
  // Under the shared fast path the Program Thru barrier waits for its router instead of being
  // dropped; the wait never holds the send mutex, so transitions go on meanwhile.
  const bool held = batch.kind == BatchKind::barrier && route.index == kProgramThru &&
                    runtime.programSharedFastPath;
  for (;;) {
    // The send mutex keeps a reconnection (connect, hello, current barrier) from interleaving
    // with a barrier admission. Writing queued batches on an established connection needs no
    // lock: they leave in queue order, so a new barrier still follows the media it replaced. A
    // router that stops reading then blocks only this sender, never a transition.
    std::unique_lock sendLock(route.sendMutex, std::defer_lock);
    if (!route.lowLatency && !connection.socket) {
      sendLock.lock();
    }
    const RouteSignalRecord signal = copyRouteSignal(runtime, route.index);
    if (batch.generation < signal.generation) {
      countRouteDrop(runtime, route.index, batch.kind, true, false);
      return BatchOutcome::next;
    }
    if (!connection.socket) {
      bool connected = false;
      const std::int64_t now = media::nowNs();
      const bool attemptAllowed = now >= connection.nextAttemptNs;
      // This holds while the runtime stops too: the end of stream must reach a router that came
      // back just before the stop, or it would wait for it until it is terminated. The stop
      // sequence bounds how long a sender may take to drain its queue.
      if (attemptAllowed) {
        connection.nextAttemptNs = now + kRouteConnectIntervalNs;
        platform::Socket socket = media::connectLoopback(port, kRouteConnectTimeoutMs);
        if (socket) {
          connection.socket = std::move(socket);
          route.socket.publish(connection.socket.get());
          if (route.stopRequested.load()) {
            return BatchOutcome::finish;
          }
          if (!introduce(runtime, route, connection, signal)) {
            closeConnection(route, connection);
            dropUnconnected(runtime, route, batch);
            return BatchOutcome::next;
          }
          connected = true;
        }
      }
      if (!connected) {
        if (held && mayKeepHolding(runtime, route)) {
          sendLock = {};
          platform::sleepForMs(kHeldBarrierRetryMs);
          continue;
        }
        // The end of stream of a stopping route is not dropped just because the last attempt was
        // moments ago: it waits for the next allowed attempt (the stop sequence bounds the wait),
        // so a router that came back just before the stop still gets it and ends by itself.
        // The runtime stops running before it queues the end of stream, so that is what marks
        // a stopping route: the sender can take the batch before its queue is closed.
        const bool stopping = !runtime.running.load() || route.queue.closed();
        if (batch.kind == BatchKind::control && stopping && !attemptAllowed &&
            !route.stopRequested.load()) {
          sendLock = {};
          platform::sleepForMs(kHeldBarrierRetryMs);
          continue;
        }
        dropUnconnected(runtime, route, batch);
        return BatchOutcome::next;
      }
    }
    if (sendLock.owns_lock()) {
      sendLock.unlock();
    }
    sendOnConnection(runtime, route, connection, batch);
    return BatchOutcome::next;
  }
}

// The low-latency route carries 1280x720; canonical pictures are scaled on the way out, into a
// recycled buffer (the batch's reference to the canonical picture is dropped; others may share it).
void scaleForLowLatency(RouteBatch& batch, media::PayloadPool& scaled) {
  if (batch.kind != BatchKind::video) {
    return;
  }
  for (SharedMediaPacket& packet : batch.packets) {
    if (packet.header.type == MediaPacketType::videoFrame &&
        packet.payload.size() == kCanonicalPictureBytes) {
      media::PayloadStorage storage = scaled.acquire();
      scaleCanonicalToLive(packet.payload.data(), storage.data);
      packet.payload = std::move(storage.payload);
    }
  }
}

// Frame trace of a video batch (one frame) at this sender.
void traceVideo(common::frame_trace::Stage stage, const OutputRoute& route,
                const RouteBatch& batch) {
  if (common::frame_trace::enabled() && batch.kind == BatchKind::video && !batch.packets.empty()) {
    common::frame_trace::mark(stage, static_cast<std::uint16_t>(route.index),
                              batch.packets[0].header.sequence);
  }
}

}  // namespace

void markRouteDisconnected(CanonicalRuntime& runtime, int routeIndex, bool countIt) {
  std::lock_guard lock(runtime.mutex);
  RouteStatusRecord& status = runtime.outputs[routeIndex];
  if (status.connected && countIt) {
    ++status.disconnects;
  }
  status.connected = false;
  setRouteStateLocked(runtime, routeIndex, "disconnected");
  runtime.core.updatedAtNs = media::nowNs();
}

void routeSenderLoop(CanonicalRuntime& runtime, OutputRoute& route) {
  SenderConnection connection;
  // One buffer in steady state: a scaled picture is released when its batch has been written.
  media::PayloadPool scaledPictures(kLivePictureBytes);
  try {
    const std::uint16_t port = media::endpointPort(route.endpoint);
    for (;;) {
      std::optional<RouteBatch> batch = popRouteBatch(route.queue);
      if (!batch || route.stopRequested.load()) {
        break;
      }
      traceVideo(common::frame_trace::Stage::senderPop, route, *batch);
      if (route.lowLatency) {
        scaleForLowLatency(*batch, scaledPictures);
      }
      if (handleBatch(runtime, route, connection, port, *batch) == BatchOutcome::finish) {
        break;
      }
      traceVideo(common::frame_trace::Stage::senderWritten, route, *batch);
    }
  } catch (const std::exception&) {
    failRuntime(runtime, "internal_error");
  }
  finishConnection(route, connection);
  closeConnection(route, connection);
  markRouteDisconnected(runtime, route.index, true);
  route.finished.store(true);
}

}  // namespace kestova::canonical
