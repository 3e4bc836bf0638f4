#pragma once
// The process that owns the other end of a loopback TCP connection (the counterpart of the
// system's TCP table with owning process ids).
//
// Rules every user can rely on:
// - The kernel's IPv4 table (/proc/net/tcp) is read afresh on every lookup; only established
//   connections (state 01) count. A socket's owners are the processes that hold a descriptor of
//   it, found by scanning /proc/<pid>/fd for `socket:[inode]`.
// - Two or more distinct processes holding the socket (a fork that kept it, a descriptor passed
//   on) make the owner ambiguous: no single id is reported then.
// - Only processes whose descriptor table this process may read are seen: the same user's, or
//   all as root. Another user's peer is "not found".
// - The user that owns a socket is the table's uid column alone (`findTcpSocketUser`), with no
//   process scan: every user's sockets are seen. It is the socket's creator, and holds while a
//   process holds the socket; a closed socket's row shows no owner (inode 0, and uid 0 once it
//   is a time-wait row), so it has none. IPv4-mapped rows of the IPv6 table (/proc/net/tcp6)
//   count too: an IPv6 socket can connect to an IPv4 loopback listener.
// - Failures carry Win32-equivalent codes from `errors`. Nothing here blocks or keeps state; it
//   is safe from any thread. The process lookup costs a scan of every process, so callers keep
//   it off locks that a frame path takes.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kestova/platform/socket.hpp"

namespace kestova::platform {

// Both ends of a connected socket, as this process sees them.
struct TcpConnectionEnds {
  TcpEndpoint local;
  TcpEndpoint peer;
};

// The addresses of a connected IPv4 socket (getsockname, getpeername). None with a Winsock code
// in *wsaError when either call fails or an end is not IPv4.
std::optional<TcpConnectionEnds> tcpConnectionEnds(SocketHandle socket, int* wsaError = nullptr);

// One row of the kernel's table.
struct TcpTableRow {
  TcpEndpoint local;
  TcpEndpoint remote;
  std::uint32_t state = 0;  // 1 established, 10 listening ...
  std::uint32_t uid = 0;    // the socket's owner; meaningless when inode is 0
  std::uint64_t inode = 0;  // 0 for a socket no process holds any more
};

inline constexpr std::uint32_t kTcpStateEstablished = 1;

// The rows of a /proc/net/tcp or /proc/net/tcp6 text (the heading line is skipped). The kernel
// prints addresses as the hex of the address's in-memory (network order) words and ports in host
// order; both come back in host order. An IPv6 row is kept only when both of its addresses are
// IPv4-mapped (::ffff:a.b.c.d), as that IPv4 address. None when a row is malformed.
std::optional<std::vector<TcpTableRow>> parseTcpTable(std::string_view text);

struct TcpOwnerLookup {
  enum class Status { found, notFound, ambiguous, failed };
  Status status = Status::failed;
  pid_t pid = 0;            // found: the owner
  std::uint32_t error = 0;  // failed: Win32-equivalent code of reading the table
};

// The process that owns the established socket whose local end is `local` and whose remote end
// is `remote`. To find the owner of a connection's other end, pass that end's address as local
// and this socket's own as remote.
TcpOwnerLookup findTcpOwner(const TcpEndpoint& local, const TcpEndpoint& remote);

struct TcpSocketUserLookup {
  enum class Status {
    found,     // uid is the socket's owner
    closed,    // the socket exists but no process holds it any more: it has no owner
    notFound,  // no row with these ends
    failed,    // the table could not be read (error)
  };
  Status status = Status::failed;
  std::uint32_t uid = 0;
  std::uint32_t error = 0;  // failed: Win32-equivalent code
};

// The user that owns the socket whose local end is `local` and whose remote end is `remote`, in
// any state, from the uid column of the IPv4 table and then of the IPv6 table's IPv4-mapped rows.
TcpSocketUserLookup findTcpSocketUser(const TcpEndpoint& local, const TcpEndpoint& remote);

// Whether the other end of an accepted loopback connection may talk to this process: its socket
// belongs to this process's effective user or to root. None when it may; else why not. Reads no
// byte of the connection. `acceptTcp` applies it to every connection it accepts.
std::optional<TcpPeerRefusal> checkTcpPeerUser(SocketHandle accepted);

}  // namespace kestova::platform
