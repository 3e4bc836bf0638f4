#include "kestova/common/tcp_peer_owner.hpp"

#include <thread>

#include "kestova/platform/tcp_owner.hpp"

namespace poc {

namespace {

bool isLoopback(const kestova::platform::TcpEndpoint& endpoint) {
  return (endpoint.address >> 24) == 127;
}

}  // namespace

bool verifyTcpPeerOwner(kestova::platform::SocketHandle socket, std::uint32_t& ownerPid,
                        std::string& error) {
  namespace kp = kestova::platform;
  ownerPid = 0;
  error.clear();
  const auto ends = kp::tcpConnectionEnds(socket);
  if (!ends || !isLoopback(ends->local) || !isLoopback(ends->peer)) {
    error = "Program shared-texture peer is not an IPv4 loopback process";
    return false;
  }
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The peer's row: its local end is our peer address, its remote end our own address.
    const kp::TcpOwnerLookup lookup = kp::findTcpOwner(ends->peer, ends->local);
    switch (lookup.status) {
      case kp::TcpOwnerLookup::Status::found:
        ownerPid = static_cast<std::uint32_t>(lookup.pid);
        return true;
      case kp::TcpOwnerLookup::Status::ambiguous:
        error = "ambiguous Program shared-texture TCP peer process";
        return false;
      case kp::TcpOwnerLookup::Status::failed:
        error = "failed to read TCP owner-PID table (Win32=" + std::to_string(lookup.error) + ")";
        return false;
      case kp::TcpOwnerLookup::Status::notFound:
        // A connection still settling on the other side may show up on the next read.
        std::this_thread::yield();
        break;
    }
  }
  error = "could not identify Program shared-texture TCP peer process";
  return false;
}

}  // namespace poc
