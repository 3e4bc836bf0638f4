#include "kestova/media/transport.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <mutex>
#include <span>

#include "header_codec.hpp"
#include "kestova/platform/errors.hpp"

namespace kestova::media {

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kConnectRetrySleepMs = 25;

using ByteSpan = std::span<const std::uint8_t>;

// The byte ranges still to send, starting `offset` bytes into header + payload. Everything that is
// left goes to the kernel in one vectored call: cutting a 3 MB frame into 64 KiB calls halves the
// loopback throughput on Linux.
struct PendingParts {
  std::array<ByteSpan, 2> parts;
  std::size_t count = 0;
};

PendingParts pendingParts(ByteSpan first, ByteSpan second, std::size_t offset) {
  PendingParts pending;
  for (const ByteSpan part : {first, second}) {
    if (offset >= part.size()) {
      offset -= part.size();
      continue;
    }
    pending.parts[pending.count++] = part.subspan(offset);
    offset = 0;
  }
  return pending;
}

bool sendBlocking(SocketHandle socket, ByteSpan first, ByteSpan second) {
  const std::size_t total = first.size() + second.size();
  std::size_t sent = 0;
  while (sent < total) {
    const PendingParts pending = pendingParts(first, second, sent);
    const long result =
        platform::sendSome(socket, std::span<const ByteSpan>(pending.parts.data(), pending.count));
    if (result < 1) {
      return false;
    }
    sent += static_cast<std::size_t>(result);
  }
  return true;
}

bool sendWithDeadline(SocketHandle socket, ByteSpan first, ByteSpan second,
                      std::int32_t timeoutMs) {
  const std::size_t total = first.size() + second.size();
  if (total == 0) {
    return true;
  }
  const std::int64_t deadlineNs = nowNs() + std::max<std::int64_t>(timeoutMs, 0) * kNsPerMs;
  std::size_t sent = 0;
  for (;;) {
    const std::int64_t now = nowNs();
    const std::int64_t remaining = deadlineNs - now;
    if (remaining < 1) {
      platform::setLastSocketErrno(ETIMEDOUT);
      return false;
    }
    const std::int64_t waitMs = std::max<std::int64_t>(remaining / kNsPerMs, 1);
    const platform::WaitResult writable =
        platform::waitWritableUntil(socket, now + waitMs * kNsPerMs);
    if (writable == platform::WaitResult::timeout) {
      platform::setLastSocketErrno(ETIMEDOUT);  // the wait itself sets no errno
      return false;
    }
    if (writable != platform::WaitResult::ready) {
      return false;
    }
    const PendingParts pending = pendingParts(first, second, sent);
    // Never block inside the send: a peer that stopped reading must not hold us past the deadline.
    const long result = platform::sendSome(
        socket, std::span<const ByteSpan>(pending.parts.data(), pending.count), true);
    if (result < 1) {
      const int code = platform::lastSocketError();
      if (code == platform::kWsaETimedOut || code == platform::kWsaEWouldBlock) {
        continue;
      }
      return false;
    }
    sent += static_cast<std::size_t>(result);
    if (sent == total) {
      return true;
    }
  }
}

ByteSpan payloadSpan(const MediaPacket& packet) {
  return ByteSpan(packet.payload.data(), packet.payload.size());
}

}  // namespace

std::uint16_t endpointPort(std::string_view name) {
  bool digitsOnly = !name.empty();
  for (const char c : name) {
    if (c < '0' || c > '9') {
      digitsOnly = false;
      break;
    }
  }
  if (digitsOnly) {
    // 64-bit accumulation that stops above 65535: a long digit string can never wrap around to a
    // small port and reach an unrelated listener.
    std::uint64_t value = 0;
    bool inRange = true;
    for (const char c : name) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 65535) {
        inRange = false;
        break;
      }
    }
    if (inRange && value >= 1) {
      return static_cast<std::uint16_t>(value);
    }
  }
  std::uint32_t hash = 0x811C9DC5u;
  for (const char c : name) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 16777619u;
  }
  return static_cast<std::uint16_t>(20000 + hash % 25000);
}

Socket listenLoopback(std::uint16_t port) { return platform::listenTcpLoopback(port, kListenBacklog); }

Socket acceptConnection(SocketHandle listener, std::optional<platform::TcpPeerRefusal>* refused) {
  return platform::acceptTcp(listener, false, refused);
}

Socket connectLoopback(std::uint16_t port, std::int32_t timeoutMs) {
  const std::int64_t deadlineNs = nowNs() + static_cast<std::int64_t>(timeoutMs) * kNsPerMs;
  bool attempted = false;
  for (;;) {
    if (nowNs() >= deadlineNs) {
      if (!attempted) {
        platform::setLastSocketErrno(ETIMEDOUT);
      }
      return Socket{};
    }
    Socket socket = platform::newTcpSocket();
    if (!socket) {
      return socket;
    }
    attempted = true;
    if (platform::connectTcpLoopback(socket.get(), port, deadlineNs)) {
      return socket;
    }
    closeSocket(socket);
    const std::int64_t now = nowNs();
    const std::int64_t remaining = deadlineNs - now;
    if (remaining < 1) {
      return Socket{};
    }
    const std::int64_t sleepMs = std::min(remaining / kNsPerMs, kConnectRetrySleepMs);
    if (sleepMs > 0) {
      platform::sleepUntilNs(now + sleepMs * kNsPerMs);
    }
  }
}

void closeSocket(Socket& socket) {
  if (!socket) {
    return;
  }
  platform::shutdownSocket(socket.get());
  socket.reset();
}

bool recvExact(SocketHandle socket, void* buffer, std::size_t n) {
  std::int64_t startedAtNs = -1;
  return platform::receiveExact(socket, buffer, n, startedAtNs, kStartedPacketBoundNs);
}

namespace {

// Storage that players handed back, matched by exact size.
struct RecycledPayloads {
  std::mutex mutex;
  std::deque<std::vector<std::uint8_t>> buffers;  // oldest first
  std::size_t bytes = 0;
};

RecycledPayloads& recycled() {
  static RecycledPayloads* payloads = new RecycledPayloads();  // lives as long as the process
  return *payloads;
}

// A recycled buffer of exactly `size` bytes, or an empty one.
std::vector<std::uint8_t> takeRecycledPayload(std::size_t size) {
  RecycledPayloads& r = recycled();
  std::lock_guard lock(r.mutex);
  for (auto it = r.buffers.begin(); it != r.buffers.end(); ++it) {
    if (it->size() == size) {
      std::vector<std::uint8_t> found = std::move(*it);
      r.buffers.erase(it);
      r.bytes -= found.capacity();
      return found;
    }
  }
  return {};
}

// Makes room for the payload of a packet whose header was accepted and returns where it goes:
// recycled storage of the right size (its old bytes are all overwritten), else new zero-filled
// storage.
std::uint8_t* payloadStorage(MediaPacket& packet, std::size_t size) {
  if (size > 0 && packet.payload.size() != size) {
    std::vector<std::uint8_t> storage = takeRecycledPayload(size);
    if (!storage.empty()) {
      packet.payload = std::move(storage);
    }
  }
  packet.payload.resize(size);
  return packet.payload.data();
}

// The shared payload is received straight into storage that is not zero-filled first: every byte
// of it is overwritten before anyone sees it, and a failed read leaves the packet empty.
std::uint8_t* payloadStorage(SharedMediaPacket& packet, std::size_t size) {
  PayloadStorage storage = allocateForOverwrite(size);
  packet.payload = std::move(storage.payload);
  return storage.data;
}

// One packet, the header and the payload under one bound from startedAtNs (< 0: from its first
// byte, which may take any time).
template <class Packet>
bool readPacketBounded(SocketHandle socket, Packet& packet, std::int64_t startedAtNs,
                       std::int64_t boundNs) {
  std::uint8_t header[kMediaPacketHeaderSize];
  if (!platform::receiveExact(socket, header, sizeof header, startedAtNs, boundNs)) {
    return false;
  }
  if (!decodePacketHeader(header, sizeof header, packet.header)) {
    platform::setLastSocketErrno(EPROTO);
    return false;
  }
  const std::size_t size = packet.header.payloadLength;
  std::uint8_t* payload = payloadStorage(packet, size);
  if (size == 0) {
    return true;
  }
  // The payload belongs to the packet that started with the header: one bound for both.
  if (!platform::receiveExact(socket, payload, size, startedAtNs, boundNs)) {
    packet.payload = {};  // never half a payload (or a recycled one's old bytes)
    return false;
  }
  return true;
}

}  // namespace

void recyclePayload(std::vector<std::uint8_t>&& payload) {
  const std::size_t bytes = payload.capacity();
  if (payload.empty() || bytes > kRecycledPayloadBytes) {
    return;
  }
  std::vector<std::vector<std::uint8_t>> released;  // freed after the lock
  RecycledPayloads& r = recycled();
  std::lock_guard lock(r.mutex);
  while (!r.buffers.empty() &&
         (r.buffers.size() >= kRecycledPayloads || r.bytes + bytes > kRecycledPayloadBytes)) {
    r.bytes -= r.buffers.front().capacity();
    released.push_back(std::move(r.buffers.front()));
    r.buffers.pop_front();
  }
  r.bytes += bytes;
  r.buffers.push_back(std::move(payload));
}

std::size_t recycledPayloadBytes() {
  RecycledPayloads& r = recycled();
  std::lock_guard lock(r.mutex);
  return r.bytes;
}

bool readPacket(SocketHandle socket, MediaPacket& packet) {
  return readPacketBounded(socket, packet, -1, kStartedPacketBoundNs);
}

bool readPacket(SocketHandle socket, SharedMediaPacket& packet) {
  return readPacketBounded(socket, packet, -1, kStartedPacketBoundNs);
}

bool readPacketWithin(SocketHandle socket, MediaPacket& packet, std::int64_t startedAtNs,
                      std::int64_t boundNs) {
  return readPacketBounded(socket, packet, std::max<std::int64_t>(startedAtNs, 0), boundNs);
}

bool readPacketWithin(SocketHandle socket, SharedMediaPacket& packet, std::int64_t startedAtNs,
                      std::int64_t boundNs) {
  return readPacketBounded(socket, packet, std::max<std::int64_t>(startedAtNs, 0), boundNs);
}

bool writePacket(SocketHandle socket, const MediaPacket& packet) {
  detail::checkPayloadSize(packet);
  std::uint8_t header[kMediaPacketHeaderSize];
  detail::writeHeaderBytes(packet, header);
  return sendBlocking(socket, ByteSpan(header), payloadSpan(packet));
}

bool writePacket(SocketHandle socket, const SharedMediaPacket& packet) {
  detail::checkPayloadSize(packet.payload.size());
  std::uint8_t header[kMediaPacketHeaderSize];
  detail::writeHeaderBytes(packet.header, packet.payload.size(), header);
  return sendBlocking(socket, ByteSpan(header), packet.payload.bytes());
}

bool sendAllWithDeadline(SocketHandle socket, const void* bytes, std::size_t length,
                         std::int32_t timeoutMs) {
  return sendWithDeadline(socket, ByteSpan(static_cast<const std::uint8_t*>(bytes), length),
                          ByteSpan(), timeoutMs);
}

bool writePacketWithDeadline(SocketHandle socket, const MediaPacket& packet,
                             std::int32_t timeoutMs) {
  detail::checkPayloadSize(packet);
  std::uint8_t header[kMediaPacketHeaderSize];
  detail::writeHeaderBytes(packet, header);
  return sendWithDeadline(socket, ByteSpan(header), payloadSpan(packet), timeoutMs);
}

bool writePacketWithDeadline(SocketHandle socket, const SharedMediaPacket& packet,
                             std::int32_t timeoutMs) {
  detail::checkPayloadSize(packet.payload.size());
  std::uint8_t header[kMediaPacketHeaderSize];
  detail::writeHeaderBytes(packet.header, packet.payload.size(), header);
  return sendWithDeadline(socket, ByteSpan(header), packet.payload.bytes(), timeoutMs);
}

bool setSocketNonBlocking(SocketHandle socket, bool on) {
  return platform::setNonBlocking(socket, on);
}

bool setSendTimeout(SocketHandle socket, std::int32_t milliseconds) {
  return platform::setSendTimeoutMs(socket, milliseconds);
}

int waitSocketReadable(SocketHandle socket, std::int32_t milliseconds) {
  const std::int64_t timeoutMs = std::max<std::int32_t>(milliseconds, 0);
  switch (platform::waitReadableUntil(socket, nowNs() + timeoutMs * kNsPerMs)) {
    case platform::WaitResult::ready: return 0;
    case platform::WaitResult::timeout: return 1;
    case platform::WaitResult::error: return 2;
  }
  return 2;
}

std::string wsaErrorText() { return "WSA error " + std::to_string(platform::lastSocketError()); }

}  // namespace kestova::media
