/*
 * Gives threads locked copies of the run status and controls who shuts down, takes and closes the
 * shared connection.
 */
#include "kestova/output_window/run_status.hpp"

#include <utility>

namespace media_poc {

SinkRunData snapshotRunStatus(const SinkRunStatus& status) {
  std::lock_guard lock(status.mutex);
  return status.data;
}

PlaybackStatus currentPlaybackStatus(const std::string& name, const SinkRunStatus& status) {
  PlaybackStatus current;
  current.name = name;
  std::lock_guard lock(status.mutex);
  current.connectionState = status.data.connectionState;
  current.lastAudioPtsNanoseconds = status.data.lastAudioPtsNanoseconds;
  current.sequenceGapCount = status.data.sequenceGapCount;
  return current;
}

void requestReceiverStop(ReceiverConnection& connection) {
  std::lock_guard lock(connection.mutex);
  connection.stopRequested = true;
  // Only shuts the socket down and leaves it open, so the receiver's handle stays valid until it
  // releases the connection itself.
  kestova::platform::shutdownSocket(connection.socket.get());
}

void releaseConnection(ReceiverConnection& connection, kestova::media::SocketHandle socket) {
  kestova::media::Socket taken;
  {
    std::lock_guard lock(connection.mutex);
    // Closes only the socket the caller knows. If the stored one was already taken or replaced,
    // nothing happens.
    if (socket == kestova::media::kInvalidSocket || connection.socket.get() != socket) {
      return;
    }
    taken = std::move(connection.socket);
  }
  // Closed outside the lock, so a slow close does not block a stop request.
  kestova::media::closeSocket(taken);
}

void closeStoredConnection(ReceiverConnection& connection) {
  kestova::media::Socket taken;
  {
    std::lock_guard lock(connection.mutex);
    taken = std::move(connection.socket);
  }
  kestova::media::closeSocket(taken);
}

}  // namespace media_poc
