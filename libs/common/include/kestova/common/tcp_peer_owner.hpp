#pragma once
// Which process is at the other end of a loopback connection: the check both ends of the
// shared-texture link make before they trust the process id a message names.

#include <cstdint>
#include <string>

#include "kestova/platform/socket.hpp"

namespace poc {

// True with the id of the process that owns the other end of `socket`; false with the reason:
// - "Program shared-texture peer is not an IPv4 loopback process": an end outside 127.0.0.0/8,
//   not IPv4, or addresses that cannot be read;
// - "failed to read TCP owner-PID table (Win32=<n>)": the system's table cannot be read;
// - "ambiguous Program shared-texture TCP peer process": more than one process holds the peer's
//   socket (a fork that kept it);
// - "could not identify Program shared-texture TCP peer process": no process found after three
//   reads of the table (the processor is yielded between them), for example a peer of another
//   user, whose descriptors this process may not see.
// The scan of every process takes time: callers run it outside locks that frame work takes.
bool verifyTcpPeerOwner(kestova::platform::SocketHandle socket, std::uint32_t& ownerPid,
                        std::string& error);

}  // namespace poc
