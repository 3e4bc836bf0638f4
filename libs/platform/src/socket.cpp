/*
 * Wraps loopback TCP sockets in owning handles, with waits that take absolute deadlines and errors
 * kept in a per-thread slot. Failing system calls store their errno there, and callers read it
 * back raw or as a Windows-style code. The connect, finish and exact-receive paths go through one
 * poll helper, so signals and early wakes do not lengthen a wait. Accepted connections pass a
 * peer-user check before the caller gets them. The send and receive helpers retry after a signal,
 * and apart from the exact receive they may move fewer bytes than asked.
 */
#include "kestova/platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/tcp_owner.hpp"
#include "wait_support.hpp"

namespace kestova::platform {

namespace {

// Holds the last recorded failure of this thread. Success does not clear it, so it only has
// meaning right after a call that reported failure.
thread_local int tlsLastErrno = 0;

void recordErrno(int err) { tlsLastErrno = err; }

// Closes without disturbing errno, so a caller can still read the errno of the call that failed.
void closeQuietly(SocketHandle handle) {
  if (handle == kInvalidSocket) {
    return;
  }
  const int saved = errno;
  ::close(handle);
  errno = saved;
}

sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Polls `entries` until one of them is ready or deadlineNs passes (< 0: no limit); a signal or an
// early wake resumes with the time that is left. ppoll's count of ready entries, 0 when the
// deadline passed, or -1 with the error recorded.
int pollUntil(pollfd* entries, std::size_t count, std::int64_t deadlineNs) {
  const int result = detail::pollUntil(entries, count, detail::Deadline::atNs(deadlineNs));
  if (result < 0) {
    recordErrno(errno);
  }
  return result;
}

// Waits for `events` until deadlineNs (< 0: no limit); EINTR resumes with the time that is left.
WaitResult waitUntil(SocketHandle handle, short events, std::int64_t deadlineNs) {
  if (handle < 0) {
    recordErrno(EBADF);  // poll would skip a negative descriptor and simply time out
    return WaitResult::error;
  }
  pollfd entry{};
  entry.fd = handle;
  entry.events = events;
  const int result = pollUntil(&entry, 1, deadlineNs);
  if (result < 0) {
    return WaitResult::error;
  }
  if (result == 0) {
    return WaitResult::timeout;
  }
  // POLLERR and POLLHUP count as ready on purpose of the return value: the next recv or send then
  // reports the real reason. Only POLLNVAL, a descriptor that is not open, is an error here.
  if ((entry.revents & POLLNVAL) != 0) {
    recordErrno(EBADF);
    return WaitResult::error;
  }
  return WaitResult::ready;
}

enum class ConnectWait { writable, cancelled, timeout, error };

// Waits until `socket` is writable (its connect finished, either way) or `cancelFd` is readable,
// until deadlineNs (< 0: no limit). The cancel wins when both are ready, so a stop is never
// mistaken for a connection. A negative socket or cancelFd is left out of the wait.
ConnectWait waitCancelOrWritable(SocketHandle socket, int cancelFd, std::int64_t deadlineNs) {
  pollfd entries[2]{};
  entries[0].fd = cancelFd;  // poll skips negative descriptors
  entries[0].events = POLLIN;
  entries[1].fd = socket;
  entries[1].events = POLLOUT;
  const int result = pollUntil(entries, 2, deadlineNs);
  if (result < 0) {
    return ConnectWait::error;
  }
  if (result == 0) {
    return ConnectWait::timeout;
  }
  if (entries[0].revents != 0) {
    return ConnectWait::cancelled;  // readable, hung up or broken: no more waiting either way
  }
  if ((entries[1].revents & POLLNVAL) != 0) {
    recordErrno(EBADF);
    return ConnectWait::error;
  }
  return ConnectWait::writable;
}

}  // namespace

std::string endpointText(const TcpEndpoint& endpoint) {
  return std::to_string(endpoint.address >> 24) + "." +
         std::to_string((endpoint.address >> 16) & 0xFF) + "." +
         std::to_string((endpoint.address >> 8) & 0xFF) + "." +
         std::to_string(endpoint.address & 0xFF) + ":" + std::to_string(endpoint.port);
}

// tableUnreadable leaves the switch for the last return, which also ends the function for a value
// outside the enumeration. Only that text carries the error number, and only other_user carries a
// uid.
std::string refusalText(const TcpPeerRefusal& refusal) {
  std::string text = "peer=" + endpointText(refusal.peer) + " reason=";
  switch (refusal.reason) {
    case TcpPeerRefusal::Reason::otherUser:
      return text + "other_user uid=" + std::to_string(refusal.peerUid);
    case TcpPeerRefusal::Reason::peerClosed:
      return text + "peer_closed";
    case TcpPeerRefusal::Reason::ownerNotFound:
      return text + "owner_not_found";
    case TcpPeerRefusal::Reason::tableUnreadable:
      break;
  }
  return text + "table_unreadable error=" + std::to_string(refusal.error);
}

Socket::~Socket() { closeQuietly(handle_); }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // Releasing first leaves `other` empty, so exactly one object owns the descriptor when reset
    // closes the old one.
    reset(other.release());
  }
  return *this;
}

SocketHandle Socket::release() {
  const SocketHandle handle = handle_;
  handle_ = kInvalidSocket;
  return handle;
}

void Socket::reset(SocketHandle handle) {
  // Resetting to the handle already held must not close it, or the object would keep a dead
  // descriptor number that the system may hand out again.
  if (handle_ != handle) {
    closeQuietly(handle_);
  }
  handle_ = handle;
}

int lastSocketErrno() { return tlsLastErrno; }

int lastSocketError() { return tlsLastErrno == 0 ? 0 : wsaErrorFromErrno(tlsLastErrno); }

void setLastSocketErrno(int err) { recordErrno(err); }

// Ends both directions but leaves the descriptor open, so its owner must still close it. A thread
// blocked in recv on this socket wakes up.
void shutdownSocket(SocketHandle handle) {
  if (handle == kInvalidSocket) {
    return;
  }
  const int saved = errno;
  ::shutdown(handle, SHUT_RDWR);
  errno = saved;
}

// Sends the end of stream, then reads and discards input until the peer ends its side too. Closing
// with unread input would make TCP send a reset, which can destroy data the peer has not read yet.
// False means the shutdown or the wait failed, or the deadline passed; a timeout records no errno.
bool finishSending(SocketHandle handle, std::int64_t deadlineNs) {
  if (::shutdown(handle, SHUT_WR) != 0) {
    recordErrno(errno);
    return false;
  }
  char discarded[512];
  while (waitUntil(handle, POLLIN, deadlineNs) == WaitResult::ready) {
    // Reads without blocking, because readiness can prove false; EAGAIN then goes back to the
    // wait, which still honours the deadline.
    const long got = receiveSome(handle, discarded, sizeof discarded, true);
    if (got == 0 || (got < 0 && tlsLastErrno != EAGAIN)) {
      return true;  // the peer's end of stream, or its reset: it is done with the connection
    }
  }
  return false;
}

Socket newTcpSocket() {
  // SOCK_CLOEXEC sets the flag atomically, so a program started by another thread at this moment
  // cannot inherit the socket.
  const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) {
    recordErrno(errno);
    return Socket{};
  }
  return Socket{handle};
}

Socket listenTcpLoopback(std::uint16_t port, int backlog) {
  Socket socket = newTcpSocket();
  if (!socket) {
    return socket;
  }
  // Lets bind succeed while old connections on this port linger in TIME_WAIT, as after a quick
  // restart.
  const int one = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in address = loopbackAddress(port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), backlog) != 0) {
    recordErrno(errno);
    shutdownSocket(socket.get());
    return Socket{};
  }
  return socket;
}

// Binds port 0, so the kernel picks a free port, which localPort can read. With no listen call,
// connection attempts are refused while the returned Socket holds the port.
Socket reserveTcpLoopbackPort() {
  Socket socket = newTcpSocket();
  if (!socket) {
    return socket;
  }
  const sockaddr_in address = loopbackAddress(0);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    recordErrno(errno);
    return Socket{};
  }
  return socket;
}

// `nonBlocking` applies to the accepted socket, not to the listener. A refused peer ends the call
// with EACCES and fills `refused`; a failed accept leaves `refused` empty, which lets the caller
// tell the two apart and carry on accepting.
Socket acceptTcp(SocketHandle listener, bool nonBlocking, std::optional<TcpPeerRefusal>* refused) {
  const int flags = SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
  if (refused != nullptr) {
    refused->reset();
  }
  for (;;) {
    const int handle = ::accept4(listener, nullptr, nullptr, flags);
    if (handle >= 0) {
      Socket accepted{handle};
      if (const auto refusal = checkTcpPeerUser(handle)) {
        accepted.reset();  // closed unread: whatever the peer sent is never looked at
        recordErrno(EACCES);
        if (refused != nullptr) {
          *refused = refusal;
        }
        return Socket{};
      }
      return accepted;
    }
    // A connection that the peer reset while it waited in the queue is not the listener's failure.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
      continue;
    }
    recordErrno(errno);
    return Socket{};
  }
}

bool connectTcpLoopback(SocketHandle socket, std::uint16_t port, std::int64_t deadlineNs,
                        int cancelFd) {
  if (deadlineNs >= 0 && nowNs() >= deadlineNs) {
    recordErrno(ETIMEDOUT);
    return false;
  }
  // Deadline 0 is already past, so this looks at cancelFd once without blocking. It is needed
  // because a connect that succeeds at once skips the later wait.
  if (cancelFd >= 0 && waitCancelOrWritable(kInvalidSocket, cancelFd, 0) == ConnectWait::cancelled) {
    recordErrno(ECANCELED);
    return false;
  }
  // A blocking connect could not observe the deadline or cancelFd. Only the success path at the
  // end switches back to blocking mode, so after a failure the socket may still be non-blocking.
  if (!setNonBlocking(socket, true)) {
    return false;
  }
  const sockaddr_in address = loopbackAddress(port);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // EINTR on a non-blocking connect leaves the attempt running, like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) {
      recordErrno(errno);
      return false;
    }
    switch (waitCancelOrWritable(socket, cancelFd, deadlineNs)) {
      case ConnectWait::writable:
        break;
      case ConnectWait::cancelled:
        recordErrno(ECANCELED);
        return false;
      case ConnectWait::timeout:
        recordErrno(ETIMEDOUT);
        return false;
      case ConnectWait::error:
        return false;
    }
    // Writable only says that the attempt has ended. SO_ERROR holds its outcome: 0 for connected,
    // or a code such as ECONNREFUSED.
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &length) != 0) {
      recordErrno(errno);
      return false;
    }
    if (err != 0) {
      recordErrno(err);
      return false;
    }
  }
  // With no listener on a port in the ephemeral range, say 40000, the kernel may pick 40000 as the
  // source port too, and TCP then joins the socket to itself. Nobody is listening, so it is
  // reported as a refused connection.
  if (isSelfConnected(socket)) {
    recordErrno(ECONNREFUSED);
    return false;
  }
  return setNonBlocking(socket, false);
}

// Both addresses are in network byte order, so they compare without conversion. An unconnected
// socket has no peer name and gives false; no errno is recorded.
bool isSelfConnected(SocketHandle socket) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t localLength = sizeof local;
  socklen_t peerLength = sizeof peer;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    return false;
  }
  return local.sin_family == peer.sin_family && local.sin_port == peer.sin_port &&
         local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

// Returns 0 when the lookup fails or the socket is not IPv4, and also for a socket not yet bound;
// no errno is recorded.
std::uint16_t localPort(SocketHandle socket) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(local.sin_port);
}

bool setNonBlocking(SocketHandle socket, bool on) {
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) {
    recordErrno(errno);
    return false;
  }
  // Changes one bit and keeps the other status flags; the second fcntl is skipped when the mode is
  // already right.
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(socket, F_SETFL, wanted) != 0) {
    recordErrno(errno);
    return false;
  }
  return true;
}

// Zero means no timeout to SO_SNDTIMEO, so negative values also switch it off. 2500 ms becomes 2 s
// and 500000 µs.
bool setSendTimeoutMs(SocketHandle socket, std::int64_t milliseconds) {
  if (milliseconds < 0) {
    milliseconds = 0;
  }
  timeval value{};
  value.tv_sec = static_cast<time_t>(milliseconds / 1000);
  value.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
    recordErrno(errno);
    return false;
  }
  return true;
}

WaitResult waitReadableUntil(SocketHandle socket, std::int64_t deadlineNs) {
  return waitUntil(socket, POLLIN, deadlineNs);
}

WaitResult waitWritableUntil(SocketHandle socket, std::int64_t deadlineNs) {
  return waitUntil(socket, POLLOUT, deadlineNs);
}

// Returns 0 at the peer's end of stream and -1 with the errno recorded on failure. `dontWait`
// affects this call alone; with nothing to read it fails with EAGAIN.
long receiveSome(SocketHandle socket, void* buffer, std::size_t size, bool dontWait) {
  const int flags = dontWait ? MSG_DONTWAIT : 0;
  for (;;) {
    const ssize_t result = ::recv(socket, buffer, size, flags);
    if (result >= 0) {
      return static_cast<long>(result);
    }
    if (errno != EINTR) {
      recordErrno(errno);
      return -1;
    }
  }
}

// May still return less than `size`, when the stream ends or a signal arrives after some bytes, so
// callers must compare the count. EINTR means nothing was copied, so retrying from the start of
// the buffer loses nothing.
long receiveWaitAll(SocketHandle socket, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t result = ::recv(socket, buffer, size, MSG_WAITALL);
    if (result >= 0) {
      return static_cast<long>(result);
    }
    if (errno != EINTR) {
      recordErrno(errno);
      return -1;
    }
  }
}

// Sends the parts in order as one stream and returns the total taken, which can stop inside a
// part: with parts of 4 and 100 bytes, 10 means the first and 6 bytes of the second.
long sendSome(SocketHandle socket, std::span<const std::span<const std::uint8_t>> parts,
              bool dontWait) {
  constexpr std::size_t kMaxParts = 8;
  // Checked before anything is sent. Empty parts count towards this limit although they are
  // skipped below.
  if (parts.size() > kMaxParts) {
    recordErrno(EINVAL);
    return -1;
  }
  iovec vectors[kMaxParts];
  std::size_t count = 0;
  for (const auto& part : parts) {
    if (part.empty()) {
      continue;
    }
    vectors[count].iov_base = const_cast<std::uint8_t*>(part.data());
    vectors[count].iov_len = part.size();
    ++count;
  }
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that would
  // end the process.
  const int flags = MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0);
  for (;;) {
    const ssize_t result = ::sendmsg(socket, &message, flags);
    if (result >= 0) {
      return static_cast<long>(result);
    }
    if (errno != EINTR) {
      recordErrno(errno);
      return -1;
    }
  }
}

long sendSome(SocketHandle socket, const void* data, std::size_t size, bool dontWait) {
  const std::span<const std::uint8_t> part(static_cast<const std::uint8_t*>(data), size);
  return sendSome(socket, std::span<const std::span<const std::uint8_t>>(&part, 1), dontWait);
}

// Waits without limit for the first byte, then allows restBoundNs for the rest. `startedAtNs` is
// negative until a byte arrives and is kept by the caller, so passing it on to a second call makes
// both share one bound. A size of 0 succeeds at once.
bool receiveExact(SocketHandle socket, void* buffer, std::size_t size, std::int64_t& startedAtNs,
                  std::int64_t restBoundNs) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  std::size_t received = 0;
  while (received < size) {
    // Never blocks in recv, even on a blocking socket, so that waiting happens in waitUntil, where
    // the deadline applies.
    const ssize_t result = ::recv(socket, bytes + received, size - received, MSG_DONTWAIT);
    if (result > 0) {
      if (startedAtNs < 0) {
        startedAtNs = nowNs();
      }
      received += static_cast<std::size_t>(result);
      continue;
    }
    if (result == 0) {
      // The peer closed before the message was complete. recv reports no errno for that, so
      // the slot gets one: a caller printing the reason must never show a stale or zero code.
      recordErrno(ECONNRESET);
      return false;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      recordErrno(errno);
      return false;
    }
    // Counted from the first byte, not the latest: a start at 5 s with a 2 s bound gives 7 s
    // however many pieces follow.
    const std::int64_t deadlineNs = startedAtNs < 0 ? -1 : startedAtNs + restBoundNs;
    const WaitResult waited = waitUntil(socket, POLLIN, deadlineNs);
    if (waited == WaitResult::timeout) {
      recordErrno(ETIMEDOUT);
      return false;
    }
    if (waited == WaitResult::error) {
      return false;
    }
  }
  return true;
}

}  // namespace kestova::platform
