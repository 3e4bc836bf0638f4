#pragma once
// Media links over IPv4 TCP on 127.0.0.1. Every program maps an endpoint name to a port with the
// same rule (endpointPort), so a listener and a connector that agree on the name meet without a
// registry.
//
// Opening operations return a kestova::platform::Socket, invalid on failure; the reason is then
// in wsaErrorText(). Receive and send operations take the socket's handle (socket.get()) and
// report a broken link as false. A socket that another thread is blocked on is woken with
// kestova::platform::shutdownSocket and closed by its owner only after that thread is joined.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestova/media/packet.hpp"
#include "kestova/media/shared_payload.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/socket.hpp"

namespace kestova::media {

using platform::kInvalidSocket;
using platform::Socket;
using platform::SocketHandle;

// Monotonic nanoseconds shared by every thread and every program on the machine; deadlines and
// media timestamps use it.
using platform::nowNs;

inline constexpr int kListenBacklog = 16;
// Once the first byte of a packet has arrived, the rest of it must arrive within this time;
// otherwise the link counts as lost. A stalled peer then cannot hold a reader forever.
inline constexpr std::int64_t kStartedPacketBoundNs = 2'000'000'000;

// The name of an endpoint, derived per run; listener and connector meet by agreeing on it.
using EndpointName = std::string;

// A digit-only name with a value in 1..65535 is that port; any other name (empty, non-digit, 0,
// above 65535 however many digits) maps to 20000 + FNV-1a-32(name) mod 25000.
std::uint16_t endpointPort(std::string_view name);

// Kept so that code reads the same on every platform; sockets need no process-wide set-up here.
class WinsockSession {
 public:
  WinsockSession() = default;
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
};

// A listener on 127.0.0.1:port with SO_REUSEADDR and backlog 16 (port 0: a free port, read it back
// with platform::localPort).
Socket listenLoopback(std::uint16_t port);

// Blocking accept of one connection (close-on-exec). A peer of another user is closed unread and
// none is returned; `refused` (when given) then says whom and why (platform::acceptTcp).
Socket acceptConnection(SocketHandle listener,
                        std::optional<platform::TcpPeerRefusal>* refused = nullptr);

// Connects to 127.0.0.1:port, attempting until timeoutMs has passed (0 or less: no attempt) with at
// most 25 ms between attempts. Each attempt is bounded by the deadline, even against a listener
// whose accept queue is full; a self-connected attempt is a failed one. The socket is blocking.
Socket connectLoopback(std::uint16_t port, std::int32_t timeoutMs);

// Shuts both directions down and closes; an invalid socket is ignored.
void closeSocket(Socket& socket);

// Receives exactly n bytes (n = 0: true at once). The first byte may take any time; the rest must
// follow within kStartedPacketBoundNs of it.
bool recvExact(SocketHandle socket, void* buffer, std::size_t n);

// Reads one whole packet: the header, then the payload straight into packet.payload. False when
// the link fails, the header is rejected, or the packet, once started, does not complete within
// kStartedPacketBoundNs (the payload is then empty). Callers that must stay responsive wait with
// waitSocketReadable first. The payload's storage is a recycled one of exactly its size when one
// waits (recyclePayload), so the bytes are received without being zero-filled first.
bool readPacket(SocketHandle socket, MediaPacket& packet);

// Hands the storage of a plain packet's payload that its user is done with back for the next
// reads of this process (a player whose pictures go through the same sizes again and again).
// At most kRecycledPayloads buffers of at most kRecycledPayloadBytes in all wait; the oldest are
// freed to make room. Thread-safe.
inline constexpr std::size_t kRecycledPayloads = 8;
inline constexpr std::size_t kRecycledPayloadBytes = 16u * 1024u * 1024u;
void recyclePayload(std::vector<std::uint8_t>&& payload);
// How many bytes of recycled storage wait now (tests).
std::size_t recycledPayloadBytes();

// readPacket with one bound for the whole packet, its first byte included: everything must have
// arrived before startedAtNs + boundNs (monotonic, platform clock), so a peer that sends nothing,
// or too little, holds the reader no longer than that. False on expiry (ETIMEDOUT in the slot).
bool readPacketWithin(SocketHandle socket, MediaPacket& packet, std::int64_t startedAtNs,
                      std::int64_t boundNs);

// The same two reads into a shared payload: the bytes are received into fresh storage that is not
// zero-filled first, with the same bounds and failures. After a failure the packet's payload is
// empty or unspecified and must not be used.
bool readPacket(SocketHandle socket, SharedMediaPacket& packet);
bool readPacketWithin(SocketHandle socket, SharedMediaPacket& packet, std::int64_t startedAtNs,
                      std::int64_t boundNs);

// Sends the whole packet with blocking sends (the socket's send timeout applies). The header and
// the payload go out together without copying the payload. Throws "payload too large" (and sends
// nothing) for a payload above 8 MiB.
bool writePacket(SocketHandle socket, const MediaPacket& packet);

// Sends everything before now + timeoutMs; length 0 is true at once, and a timeout of 0 or less
// with bytes to send is false without sending.
bool sendAllWithDeadline(SocketHandle socket, const void* bytes, std::size_t length,
                         std::int32_t timeoutMs);

// writePacket bounded like sendAllWithDeadline. Throws "payload too large" for a payload above
// 8 MiB.
bool writePacketWithDeadline(SocketHandle socket, const MediaPacket& packet,
                             std::int32_t timeoutMs);

// Both writes for a shared packet: the same bytes on the wire as a MediaPacket with the same header
// and payload, sent in the same single gather call.
bool writePacket(SocketHandle socket, const SharedMediaPacket& packet);
bool writePacketWithDeadline(SocketHandle socket, const SharedMediaPacket& packet,
                             std::int32_t timeoutMs);

bool setSocketNonBlocking(SocketHandle socket, bool on);

// SO_SNDTIMEO in milliseconds; negative values are taken as 0 (no timeout).
bool setSendTimeout(SocketHandle socket, std::int32_t milliseconds);

// 0 readable (or the peer closed: the next receive returns 0), 1 timeout, 2 error.
// A negative timeout is taken as 0.
int waitSocketReadable(SocketHandle socket, std::int32_t milliseconds);

// "WSA error <code>" for the last failing socket call of this thread, as a Winsock code.
std::string wsaErrorText();

}  // namespace kestova::media
