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
// - Failures carry Win32-equivalent codes from `errors`. Nothing here blocks or keeps state; it
//   is safe from any thread, and costs a scan of every process, so callers keep it off locks
//   that a frame path takes.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kestova/platform/socket.hpp"

namespace kestova::platform {

// An IPv4 address and port, both in host order (127.0.0.1 is 0x7F000001).
struct TcpEndpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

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
  std::uint64_t inode = 0;  // 0 for a socket no process holds any more
};

inline constexpr std::uint32_t kTcpStateEstablished = 1;

// The rows of a /proc/net/tcp text (the heading line is skipped). The kernel prints addresses as
// the hex of the address's in-memory (network order) word and ports in host order; both come
// back in host order. None when a row is malformed.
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

}  // namespace kestova::platform
