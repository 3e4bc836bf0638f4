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

// "0100007F:1F90": the address word as printed (network byte order in memory), then the port.
bool parseEndpoint(std::string_view text, TcpEndpoint& endpoint) {
  const std::size_t colon = text.find(':');
  std::uint32_t word = 0;
  std::uint16_t port = 0;
  if (colon != 8 || !parseNumber(text.substr(0, colon), word, 16) ||
      !parseNumber(text.substr(colon + 1), port, 16)) {
    return false;
  }
  endpoint = {ntohl(word), port};
  return true;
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
    if (fields[0].empty() || fields[0].back() != ':' || !parseEndpoint(fields[1], row.local) ||
        !parseEndpoint(fields[2], row.remote) || !parseNumber(fields[3], row.state, 16) ||
        !parseNumber(fields[9], row.inode, 10)) {
      return std::nullopt;
    }
    rows.push_back(row);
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

}  // namespace kestova::platform
