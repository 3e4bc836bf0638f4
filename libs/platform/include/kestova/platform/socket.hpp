#pragma once
// IPv4 TCP sockets on the loopback address.
//
// Rules every user can rely on:
// - `Socket` owns one descriptor; it is close-on-exec and closed by its destructor.
// - Waits use poll, never select, so descriptor numbers above 1023 work.
// - Sends never raise SIGPIPE (MSG_NOSIGNAL); a closed peer is an ordinary failure.
// - A call interrupted by a signal is resumed with the time that is left.
// - A failing call stores the errno of the call that failed in a per-thread slot
//   (`lastSocketErrno`); cleanup after the failure (shutdown, close) never overwrites it.
// - A socket that another thread is blocked on is woken with `shutdownSocket` from outside;
//   only its owner closes it, after that thread is joined (Linux reuses descriptor numbers at
//   once).
// - A listener hands out only connections whose peer socket belongs to this process's effective
//   user or to root (`acceptTcp`); the loopback ports are open to every local user, and this is
//   what keeps the others out, as the pipes' access rule does for pipes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kestova::platform {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

// An IPv4 address and port, both in host order (127.0.0.1 is 0x7F000001).
struct TcpEndpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

// "127.0.0.1:8080".
std::string endpointText(const TcpEndpoint& endpoint);

// A connection that a listener closed at accept, before a byte of it was read.
struct TcpPeerRefusal {
  enum class Reason {
    otherUser,        // the peer's socket belongs to another user (peerUid)
    peerClosed,       // the peer's socket was closed before it could be checked: no owner left
    ownerNotFound,    // the kernel's table has no row for the peer's socket
    tableUnreadable,  // the kernel's table could not be read (error)
  };
  Reason reason = Reason::ownerNotFound;
  TcpEndpoint peer;
  std::uint32_t peerUid = 0;  // otherUser
  std::uint32_t error = 0;    // tableUnreadable: Win32-equivalent code
};

// The refusal in the key=value form of the programs' log lines:
// "peer=127.0.0.1:40312 reason=other_user uid=1001", "peer=127.0.0.1:40313 reason=peer_closed",
// "peer=127.0.0.1:40314 reason=owner_not_found", "peer=... reason=table_unreadable error=5".
std::string refusalText(const TcpPeerRefusal& refusal);

// Owner of one socket descriptor. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SocketHandle handle) : handle_(handle) {}
  ~Socket();
  Socket(Socket&& other) noexcept : handle_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  SocketHandle get() const { return handle_; }
  bool valid() const { return handle_ != kInvalidSocket; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  SocketHandle release();
  // Closes the owned socket (if any) and takes `handle` instead.
  void reset(SocketHandle handle = kInvalidSocket);

 private:
  SocketHandle handle_ = kInvalidSocket;
};

// errno of the last failing socket call of this thread (0 when none failed yet).
int lastSocketErrno();
// The same failure as a Winsock code through the `errors` table.
int lastSocketError();
// Stores an errno value in this thread's slot (for failures detected above the system calls).
void setLastSocketErrno(int err);

// Shuts both directions down. Safe from any thread; wakes a thread blocked in a receive, send,
// poll or accept on this socket. Does not touch the last-error slot. Invalid handles are ignored.
void shutdownSocket(SocketHandle handle);

// A graceful end of a connection that this side is done with: ends this side's sending (the peer
// reads an end of stream once it has read everything) and waits, discarding what arrives, until
// the peer has closed its side or deadlineNs (monotonic) passes. Until then the socket stays this
// process's, so a listener that takes the connection only now still finds its owner (a closed
// socket has none, and `acceptTcp` refuses it). A `shutdownSocket` from another thread ends the
// wait. True when the peer closed in time. The caller still closes the socket.
bool finishSending(SocketHandle handle, std::int64_t deadlineNs);

// A new blocking, close-on-exec IPv4 TCP socket; invalid on failure.
Socket newTcpSocket();

// A listener on 127.0.0.1:port (port 0: the kernel picks a free one) with SO_REUSEADDR, which on
// Linux never lets two listeners share a port. Invalid on failure, with the bind or listen errno
// in the last-error slot.
Socket listenTcpLoopback(std::uint16_t port, int backlog);

// A socket bound to 127.0.0.1 on a port the kernel picks, that never listens: while it lives,
// connections to the port are refused and nothing else can bind the port (the socket has no
// SO_REUSEADDR, and Linux lets two sockets share a port only when both set it and neither listens;
// outgoing connections never take a bound port as their local one either). For a port where
// certainly nobody listens; a port probed with a listener and then released may be handed to
// the next port-0 listener of any process. Invalid on failure, with the errno in the slot.
Socket reserveTcpLoopbackPort();

// Accepts one connection (close-on-exec; non-blocking when asked). Retries EINTR. Invalid on
// failure, for example after the listener was shut down from another thread.
//
// Only a peer of this process's own effective user or of root is handed out. The peer socket's
// owner is the uid column of its row in the kernel's TCP table, found by the exact address pair
// (the row exists once the connection is accepted); a peer socket that no process holds any more
// has no owner to read (the kernel shows a closed socket as root's) and counts as another's.
// Any other connection is closed before a byte of it is read: the call then returns an invalid
// socket with EACCES in the slot and, when `refused` is given, says there whom and why (it is
// emptied by every other outcome). The listener itself is unaffected; the caller reports the
// refusal and accepts again.
Socket acceptTcp(SocketHandle listener, bool nonBlocking = false,
                 std::optional<TcpPeerRefusal>* refused = nullptr);

// One connection attempt from `socket` to 127.0.0.1:port. The connect runs non-blocking and is
// waited for with poll until deadlineNs (monotonic, see clock.hpp; < 0: no deadline), so a
// listener whose accept queue is full cannot hold the caller past the deadline. `cancelFd` (-1:
// none) is a descriptor that becomes readable to abandon the attempt, such as a LocalEvent's
// eventfd; without a deadline it is the only way out, since a full accept queue drops SYNs and
// the kernel retries them for minutes. A cancel (also one set before the call) fails with
// ECANCELED in the slot and wins over a connection that completes at the same moment; the
// descriptor is only polled, never read. A connection whose local and peer addresses are equal
// (TCP self-connect) counts as refused. On success the socket is switched back to blocking mode
// and true is returned.
bool connectTcpLoopback(SocketHandle socket, std::uint16_t port, std::int64_t deadlineNs,
                        int cancelFd = -1);

// True when the socket is connected to itself (local address equals peer address).
bool isSelfConnected(SocketHandle socket);

// Port of the socket's local address (0 when it has none).
std::uint16_t localPort(SocketHandle socket);

bool setNonBlocking(SocketHandle socket, bool on);
// SO_SNDTIMEO in milliseconds; 0 means no timeout, negative values are taken as 0.
bool setSendTimeoutMs(SocketHandle socket, std::int64_t milliseconds);

enum class WaitResult { ready, timeout, error };

// Waits until the socket is readable (or its peer closed, or it has an error) or the deadline
// passes. deadlineNs < 0 waits without limit.
WaitResult waitReadableUntil(SocketHandle socket, std::int64_t deadlineNs);
// Waits until the socket is writable or the deadline passes. deadlineNs < 0 waits without limit.
WaitResult waitWritableUntil(SocketHandle socket, std::int64_t deadlineNs);

// One receive of at most `size` bytes. Returns the byte count, 0 when the peer closed, -1 on
// failure. Retries EINTR. With dontWait, EAGAIN is a failure with that errno in the slot.
long receiveSome(SocketHandle socket, void* buffer, std::size_t size, bool dontWait = false);
// One blocking receive that waits for all `size` bytes (MSG_WAITALL); it may still return fewer
// when the peer closes or a signal interrupts it after some bytes. Same results as receiveSome.
long receiveWaitAll(SocketHandle socket, void* buffer, std::size_t size);

// One send of the given byte ranges in order (a vectored send, nothing is copied), MSG_NOSIGNAL.
// At most 8 ranges. Returns the byte count (possibly short) or -1 on failure. Retries EINTR.
long sendSome(SocketHandle socket, std::span<const std::span<const std::uint8_t>> parts,
              bool dontWait = false);
long sendSome(SocketHandle socket, const void* data, std::size_t size, bool dontWait = false);

// Receives exactly `size` bytes with MSG_DONTWAIT receives and poll, whatever the socket's mode.
// startedAtNs is the monotonic time (clock.hpp) at which the message being read started to
// arrive, or < 0 when none of it has arrived yet; then the wait for the first byte has no limit
// and startedAtNs is set when it arrives. Everything after the first byte must arrive before
// startedAtNs + restBoundNs: the bound covers the whole remainder, so a peer that trickles bytes
// cannot hold the reader either. False when the peer closes (ECONNRESET in the slot), on error
// (errno in the slot) or on expiry (ETIMEDOUT in the slot). size 0 is true at once.
bool receiveExact(SocketHandle socket, void* buffer, std::size_t size, std::int64_t& startedAtNs,
                  std::int64_t restBoundNs);

}  // namespace kestova::platform
