#include "kestova/platform/tcp_owner.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "kestova/platform/errors.hpp"

namespace kestova::platform {

namespace {

std::optional<TcpEndpoint> endpointOf(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET) {
    return std::nullopt;
  }
  const auto& in = reinterpret_cast<const sockaddr_in&>(address);
  return TcpEndpoint{ntohl(in.sin_addr.s_addr), ntohs(in.sin_port)};
}

std::string_view nextField(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

template <typename T>
bool parseNumber(std::string_view text, T& value, int base) {
  if (text.empty()) {
    return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc{} && end == text.data() + text.size();
}

enum class EndpointParse { ipv4, otherIpv6, malformed };

// "0100007F:1F90": the address word as printed (network byte order in memory), then the port.
// The IPv6 table prints four such words: "0000000000000000FFFF00000100007F:1F90" is
// ::ffff:127.0.0.1, which is kept as that IPv4 address; any other IPv6 address is none of ours.
EndpointParse parseEndpoint(std::string_view text, TcpEndpoint& endpoint) {
  const std::size_t colon = text.find(':');
  std::uint16_t port = 0;
  if ((colon != 8 && colon != 32) || !parseNumber(text.substr(colon + 1), port, 16)) {
    return EndpointParse::malformed;
  }
  std::uint32_t words[4] = {};
  const std::size_t count = colon / 8;
  for (std::size_t i = 0; i < count; ++i) {
    if (!parseNumber(text.substr(i * 8, 8), words[i], 16)) {
      return EndpointParse::malformed;
    }
  }
  if (count == 4 && (words[0] != 0 || words[1] != 0 || ntohl(words[2]) != 0xFFFFu)) {
    return EndpointParse::otherIpv6;
  }
  endpoint = {ntohl(words[count - 1]), port};
  return EndpointParse::ipv4;
}

// The whole of a /proc file (its size is unknown in advance: stat reports 0).
bool readProcFile(const char* path, std::string& text, int& error) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  text.clear();
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      error = errno;
      ::close(fd);
      return false;
    }
    if (got == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return true;
}

// Whether process `pid` holds a descriptor of any of the socket inodes.
bool holdsSocket(const char* pid, const std::vector<std::string>& links) {
  const std::string folder = std::string("/proc/") + pid + "/fd";
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) {
    return false;  // ended meanwhile, or another user's
  }
  bool found = false;
  char target[64];
  while (!found) {
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      break;
    }
    if (entry->d_name[0] == '.') {
      continue;
    }
    const ssize_t length = ::readlinkat(::dirfd(directory), entry->d_name, target, sizeof target);
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof target)) {
      continue;
    }
    const std::string_view link(target, static_cast<std::size_t>(length));
    found = std::find(links.begin(), links.end(), link) != links.end();
  }
  ::closedir(directory);
  return found;
}

}  // namespace

std::optional<TcpConnectionEnds> tcpConnectionEnds(SocketHandle socket, int* wsaError) {
  auto fail = [wsaError](int code) -> std::optional<TcpConnectionEnds> {
    if (wsaError != nullptr) {
      *wsaError = code;
    }
    return std::nullopt;
  };
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localLength = sizeof local;
  socklen_t peerLength = sizeof peer;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    return fail(wsaErrorFromErrno(errno));
  }
  const auto localEnd = endpointOf(local);
  const auto peerEnd = endpointOf(peer);
  if (!localEnd || !peerEnd) {
    return fail(kWsaEInvalid);
  }
  if (wsaError != nullptr) {
    *wsaError = 0;
  }
  return TcpConnectionEnds{*localEnd, *peerEnd};
}

std::optional<std::vector<TcpTableRow>> parseTcpTable(std::string_view text) {
  std::vector<TcpTableRow> rows;
  bool heading = true;
  while (!text.empty()) {
    const std::size_t newline = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(std::min(newline + 1, text.size()));
    if (heading) {
      heading = false;
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
      continue;
    }
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::string_view fields[10];
    for (std::string_view& field : fields) {
      field = nextField(line);
    }
    TcpTableRow row;
    const EndpointParse local = parseEndpoint(fields[1], row.local);
    const EndpointParse remote = parseEndpoint(fields[2], row.remote);
    if (fields[0].empty() || fields[0].back() != ':' || local == EndpointParse::malformed ||
        remote == EndpointParse::malformed || !parseNumber(fields[3], row.state, 16) ||
        !parseNumber(fields[7], row.uid, 10) || !parseNumber(fields[9], row.inode, 10)) {
      return std::nullopt;
    }
    if (local == EndpointParse::ipv4 && remote == EndpointParse::ipv4) {
      rows.push_back(row);
    }
  }
  return rows;
}

TcpOwnerLookup findTcpOwner(const TcpEndpoint& local, const TcpEndpoint& remote) {
  using Status = TcpOwnerLookup::Status;
  std::string text;
  int error = 0;
  if (!readProcFile("/proc/net/tcp", text, error)) {
    return {Status::failed, 0, win32ErrorFromErrno(error)};
  }
  const auto rows = parseTcpTable(text);
  if (!rows) {
    return {Status::failed, 0, kErrorInvalidParameter};
  }
  std::vector<std::string> links;
  for (const TcpTableRow& row : *rows) {
    // Inode 0: an orphan that no process holds (closed, still finishing its handshake).
    if (row.state == kTcpStateEstablished && row.local == local && row.remote == remote &&
        row.inode != 0) {
      links.push_back("socket:[" + std::to_string(row.inode) + "]");
    }
  }
  if (links.empty()) {
    return {Status::notFound, 0, 0};
  }
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) {
    return {Status::failed, 0, win32ErrorFromErrno(errno)};
  }
  std::vector<pid_t> owners;
  while (const dirent* entry = ::readdir(processes)) {
    pid_t pid = 0;
    if (!parseNumber(std::string_view(entry->d_name), pid, 10) || pid <= 0) {
      continue;
    }
    if (holdsSocket(entry->d_name, links)) {
      owners.push_back(pid);
      if (owners.size() > 1) {
        break;  // /proc lists each process once: a second one is a different id
      }
    }
  }
  ::closedir(processes);
  if (owners.empty()) {
    return {Status::notFound, 0, 0};
  }
  if (owners.size() > 1) {
    return {Status::ambiguous, 0, 0};
  }
  return {Status::found, owners.front(), 0};
}

TcpSocketUserLookup findTcpSocketUser(const TcpEndpoint& local, const TcpEndpoint& remote) {
  using Status = TcpSocketUserLookup::Status;
  bool closed = false;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string text;
    int error = 0;
    if (!readProcFile(path, text, error)) {
      if (error == ENOENT && std::string_view(path) == "/proc/net/tcp6") {
        break;  // IPv6 is not built into this kernel: no IPv6 socket can be the peer
      }
      return {Status::failed, 0, win32ErrorFromErrno(error)};
    }
    const auto rows = parseTcpTable(text);
    if (!rows) {
      return {Status::failed, 0, kErrorInvalidParameter};
    }
    for (const TcpTableRow& row : *rows) {
      if (row.local != local || row.remote != remote) {
        continue;
      }
      // Inode 0: closed by its process (an orphan finishing its close, or a time-wait row, which
      // always shows uid 0). Its uid names nobody who still holds it.
      if (row.inode == 0) {
        closed = true;
        continue;
      }
      return {Status::found, row.uid, 0};
    }
    if (closed) {
      break;
    }
  }
  return {closed ? Status::closed : Status::notFound, 0, 0};
}

std::optional<TcpPeerRefusal> checkTcpPeerUser(SocketHandle accepted) {
  using Reason = TcpPeerRefusal::Reason;
  const auto ends = tcpConnectionEnds(accepted);
  if (!ends) {
    // A connection whose peer reset it while it waited in the queue has no peer address left.
    return TcpPeerRefusal{Reason::peerClosed, {}, 0, 0};
  }
  // The peer's row: its local end is our peer address, its remote end our own address.
  const TcpSocketUserLookup lookup = findTcpSocketUser(ends->peer, ends->local);
  switch (lookup.status) {
    case TcpSocketUserLookup::Status::found:
      if (lookup.uid == static_cast<std::uint32_t>(::geteuid()) || lookup.uid == 0) {
        return std::nullopt;
      }
      return TcpPeerRefusal{Reason::otherUser, ends->peer, lookup.uid, 0};
    case TcpSocketUserLookup::Status::closed:
      return TcpPeerRefusal{Reason::peerClosed, ends->peer, 0, 0};
    case TcpSocketUserLookup::Status::notFound:
      return TcpPeerRefusal{Reason::ownerNotFound, ends->peer, 0, 0};
    case TcpSocketUserLookup::Status::failed:
      break;
  }
  return TcpPeerRefusal{Reason::tableUnreadable, ends->peer, 0, lookup.error};
}

}  // namespace kestova::platform
