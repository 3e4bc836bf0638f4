#include "kestova/platform/local_pipe.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"
#include "wait_support.hpp"

namespace kestova::platform {

namespace {

using detail::Deadline;

constexpr std::string_view kAddressPrefix = "kestova-pipe/";
constexpr std::size_t kLongestPlainName = 80;
constexpr std::size_t kKeptPrefixOfLongName = 60;

// The one-byte handshake that every client of this module runs before the byte stream starts.
constexpr char kRequestConnect = 'C';
constexpr char kRequestWait = 'W';
constexpr char kVerdictAccepted = 'A';
constexpr char kVerdictBusy = 'B';
constexpr char kVerdictDenied = 'D';
constexpr char kVerdictFree = 'F';
constexpr char kVerdictHeld = 'H';

// A client that connected but says nothing within this bound is dropped, so it cannot hold a
// place in the server's queue of undecided sockets.
constexpr std::int64_t kRequestBoundNs = 2'000'000'000;
// How long a client waits for the server's verdict. The server answers at once; the bound only
// guards against a server process that has stopped running.
constexpr std::int64_t kVerdictBoundMs = 10'000;
// Undecided sockets and held wait probes a server keeps at most; beyond that it answers "busy".
constexpr std::size_t kMostWaiting = 64;
// After an accept failure such as EMFILE the listener stays readable; the acceptor leaves it
// alone for this long instead of spinning on it.
constexpr std::int64_t kAcceptBackoffMs = 100;
// A client retrying after "busy" without a held probe (a full backlog or a full waiting list).
constexpr std::int64_t kRetryBackoffMs = 10;

void closeQuietly(int fd) {
  if (fd >= 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// The socket address of a mapped name: a NUL byte, then the name, with its exact length.
socklen_t abstractAddress(const std::string& mapped, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  address.sun_path[0] = '\0';
  std::copy(mapped.begin(), mapped.end(), address.sun_path + 1);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + mapped.size());
}

// The mapped address of a name a server or client was given; empty, with the invalid-name code
// set, when the name is not a pipe name. Clears the code first, as every call of the module does.
std::string addressOrError(std::string_view windowsName, std::uint32_t& code) {
  code = 0;
  std::string address = pipeAddress(windowsName);
  if (address.empty()) {
    code = kErrorInvalidName;
  }
  return address;
}

enum class Wait { ready, cancelled, timeout, failed };

std::int64_t remainingMs(const Deadline& deadline) {
  const timespec left = deadline.remaining();
  return static_cast<std::int64_t>(left.tv_sec) * 1000 + (left.tv_nsec + 999'999) / 1'000'000;
}

bool cancelRaised(short revents) { return (revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

// Waits for `events` on fd (hang-up and errors count as ready) or for the cancel descriptor to
// become readable. A cancel that is already raised wins over a ready descriptor, so a stop that
// came first is never overtaken by data. errno is set on failure.
Wait waitOn(int fd, short events, int cancelFd, const Deadline& deadline) {
  pollfd fds[2] = {};
  fds[0].fd = fd;
  fds[0].events = events;
  fds[1].fd = cancelFd;
  fds[1].events = POLLIN;
  const std::size_t count = cancelFd >= 0 ? 2 : 1;
  const int ready = detail::pollUntil(fds, count, deadline);
  if (ready < 0) {
    return Wait::failed;
  }
  if (ready == 0) {
    return Wait::timeout;
  }
  if (count == 2) {
    if ((fds[1].revents & POLLNVAL) != 0) {
      errno = EBADF;
      return Wait::failed;
    }
    if (cancelRaised(fds[1].revents)) {
      return Wait::cancelled;
    }
  }
  if ((fds[0].revents & POLLNVAL) != 0) {
    errno = EBADF;
    return Wait::failed;
  }
  return Wait::ready;
}

// A short pause that a cancel ends early; true when cancelled.
bool pauseUnlessCancelled(int cancelFd, std::int64_t ms, const Deadline& overall) {
  const Deadline pause(ms);
  pollfd fd{};
  fd.fd = cancelFd;
  fd.events = POLLIN;
  for (;;) {
    const int ready = detail::pollUntil(&fd, cancelFd >= 0 ? 1 : 0, pause);
    if (ready > 0) {
      return cancelRaised(fd.revents) || (fd.revents & POLLNVAL) != 0;
    }
    if (ready == 0 || overall.passed() || errno != EINTR) {
      return false;
    }
  }
}

PipeIoResult ioResult(PipeIoResult::Status status, std::size_t bytes, std::uint32_t error) {
  PipeIoResult result;
  result.status = status;
  result.bytes = bytes;
  result.error = error;
  return result;
}

PipeIoResult cancelledResult(std::size_t bytes = 0) {
  return ioResult(PipeIoResult::Status::cancelled, bytes, kErrorOperationAborted);
}
PipeIoResult endedResult(std::size_t bytes = 0) {
  return ioResult(PipeIoResult::Status::ended, bytes, kErrorBrokenPipe);
}
PipeIoResult timeoutResult(std::size_t bytes, std::uint32_t code = kErrorTimeout) {
  return ioResult(PipeIoResult::Status::timeout, bytes, code);
}
PipeIoResult failedResult(int err, std::size_t bytes = 0) {
  return ioResult(PipeIoResult::Status::failed, bytes,
                  win32ErrorFromErrno(err, ErrorContext::pipe));
}

bool sendByte(int fd, char byte) {
  for (;;) {
    const ssize_t sent = ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == 1) {
      return true;
    }
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    return false;
  }
}

// One byte if there is one: 1 read, 0 end of file (or reset), -1 nothing yet or failure.
int receiveByte(int fd, char& byte) {
  for (;;) {
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (got == 1) {
      return 1;
    }
    if (got == 0 || (got < 0 && errno == ECONNRESET)) {
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    return -1;
  }
}

std::uint32_t peerPidOf(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return 0;
  }
  return static_cast<std::uint32_t>(credentials.pid);
}

// A client socket connected to the server of `address`, or -1 with the code: 2 when no server
// holds the name, 231 when its backlog is full.
int connectClient(const std::string& address, std::uint32_t& code) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    code = win32ErrorFromErrno(errno, ErrorContext::pipe);
    return -1;
  }
  sockaddr_un un{};
  const socklen_t length = abstractAddress(address, un);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&un), length) == 0) {
      return fd;
    }
    if (errno == EINTR) {
      continue;
    }
    break;
  }
  const int err = errno;
  closeQuietly(fd);
  if (err == ECONNREFUSED || err == ENOENT) {
    code = kErrorFileNotFound;
  } else if (err == EAGAIN) {
    code = kErrorPipeBusy;  // the listener's backlog is full: the server is swamped
  } else {
    code = win32ErrorFromErrno(err, ErrorContext::pipe);
  }
  return -1;
}

struct Verdict {
  Wait wait = Wait::failed;
  char byte = 0;
  bool endOfFile = false;
  int err = 0;
};

Verdict readVerdict(int fd, int cancelFd, const Deadline& deadline) {
  Verdict verdict;
  for (;;) {
    verdict.wait = waitOn(fd, POLLIN, cancelFd, deadline);
    if (verdict.wait != Wait::ready) {
      verdict.err = errno;
      return verdict;
    }
    const int got = receiveByte(fd, verdict.byte);
    if (got == 1) {
      return verdict;
    }
    if (got == 0) {
      verdict.endOfFile = true;
      return verdict;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      verdict.wait = Wait::failed;
      verdict.err = errno;
      return verdict;
    }
  }
}

}  // namespace

std::string pipeAddress(std::string_view windowsName) {
  if (windowsName.size() <= kPipeNamePrefix.size() ||
      windowsName.substr(0, kPipeNamePrefix.size()) != kPipeNamePrefix) {
    return {};
  }
  const std::string_view name = windowsName.substr(kPipeNamePrefix.size());
  // A Windows name is a NUL-terminated string: a NUL inside would cut it there, so the name as
  // given cannot be a pipe name.
  if (name.find('\0') != std::string_view::npos) {
    return {};
  }
  std::string address(kAddressPrefix);
  if (name.size() <= kLongestPlainName) {
    address += name;
    return address;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t hash = fnv1a64(name);
  std::string digits(16, '0');
  for (int i = 15; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = kHex[hash & 0xF];
    hash >>= 4;
  }
  address += name.substr(0, kKeptPrefixOfLongName);
  address += '-';
  address += digits;
  return address;
}

PipeAccessRule PipeAccessRule::currentUser() {
  PipeAccessRule rule;
  rule.userId = static_cast<std::uint32_t>(::geteuid());
  rule.allowRoot = true;
  return rule;
}

// Builds connections for the server and the client code of this file.
struct PipeAccess {
  static PipeConnection make(int fd, std::uint32_t peerPid, std::shared_ptr<void> slot) {
    PipeConnection connection;
    connection.fd_ = fd;
    connection.peerPid_ = peerPid;
    connection.slot_ = std::move(slot);
    return connection;
  }
};

// ---------------------------------------------------------------------------------------------
// PipeConnection

PipeConnection::~PipeConnection() { close(); }

PipeConnection::PipeConnection(PipeConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      peerPid_(std::exchange(other.peerPid_, 0)),
      slot_(std::move(other.slot_)) {}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    peerPid_ = std::exchange(other.peerPid_, 0);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

void PipeConnection::close() {
  // The descriptor goes first: a client that the freed slot lets in must never meet this
  // connection still open.
  closeQuietly(fd_);
  fd_ = -1;
  peerPid_ = 0;
  slot_.reset();
}

PipeIoResult PipeConnection::read(std::span<std::byte> buffer, int cancelFd,
                                  std::int64_t timeoutMs) {
  if (fd_ < 0) {
    return ioResult(PipeIoResult::Status::failed, 0, kErrorInvalidHandle);
  }
  if (buffer.empty()) {
    return ioResult(PipeIoResult::Status::failed, 0, kErrorInvalidParameter);
  }
  const Deadline deadline(timeoutMs);
  for (;;) {
    switch (waitOn(fd_, POLLIN, cancelFd, deadline)) {
      case Wait::cancelled: return cancelledResult();
      case Wait::timeout: return timeoutResult(0);
      case Wait::failed: return failedResult(errno);
      case Wait::ready: break;
    }
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) {
      return ioResult(PipeIoResult::Status::ok, static_cast<std::size_t>(got), 0);
    }
    if (got == 0 || errno == ECONNRESET) {
      return endedResult();
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return failedResult(errno);
    }
  }
}

PipeIoResult PipeConnection::write(std::span<const std::byte> bytes, int cancelFd,
                                   std::int64_t timeoutMs) {
  if (fd_ < 0) {
    return ioResult(PipeIoResult::Status::failed, 0, kErrorInvalidHandle);
  }
  if (bytes.empty()) {
    return ioResult(PipeIoResult::Status::ok, 0, 0);
  }
  const Deadline deadline(timeoutMs);
  std::size_t done = 0;
  while (done < bytes.size()) {
    switch (waitOn(fd_, POLLOUT, cancelFd, deadline)) {
      case Wait::cancelled: return cancelledResult(done);
      case Wait::timeout: return timeoutResult(done);
      case Wait::failed: return failedResult(errno, done);
      case Wait::ready: break;
    }
    const ssize_t sent =
        ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      return endedResult(done);
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return failedResult(errno, done);
    }
  }
  return ioResult(PipeIoResult::Status::ok, done, 0);
}

PipeIoResult PipeConnection::flush(std::int64_t timeoutMs, int cancelFd) {
  if (fd_ < 0) {
    return ioResult(PipeIoResult::Status::failed, 0, kErrorInvalidHandle);
  }
  // The kernel counts what the peer has not read yet (SIOCOUTQ) but sends no event when that
  // count reaches zero, so it is looked at again after short pauses, growing from 1 ms to 16 ms.
  // Each pause also watches the cancel descriptor and the peer's end.
  const Deadline deadline(timeoutMs);
  std::int64_t pauseMs = 1;
  for (;;) {
    int unread = 0;
    if (::ioctl(fd_, SIOCOUTQ, &unread) != 0) {
      return failedResult(errno);
    }
    std::int64_t stepMs = unread == 0 ? 0 : pauseMs;
    if (!deadline.unlimited()) {
      stepMs = std::min(stepMs, remainingMs(deadline));
    }
    pollfd fds[2] = {};
    fds[0].fd = fd_;
    fds[0].events = 0;  // hang-up and errors only
    fds[1].fd = cancelFd;
    fds[1].events = POLLIN;
    const std::size_t count = cancelFd >= 0 ? 2 : 1;
    if (detail::pollUntil(fds, count, Deadline(stepMs)) < 0) {
      return failedResult(errno);
    }
    if (count == 2 && (fds[1].revents & POLLNVAL) != 0) {
      return failedResult(EBADF);
    }
    if (count == 2 && cancelRaised(fds[1].revents)) {
      return cancelledResult();
    }
    const bool peerGone = (fds[0].revents & (POLLHUP | POLLERR)) != 0;
    if (unread == 0) {
      // Nothing is left unread. A peer that closed with bytes still unread leaves ECONNRESET
      // behind: those bytes were thrown away, not read.
      int err = 0;
      socklen_t size = sizeof(err);
      if (peerGone && ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &size) == 0 &&
          err == ECONNRESET) {
        return endedResult();
      }
      return ioResult(PipeIoResult::Status::ok, 0, 0);
    }
    if (peerGone) {
      // The kernel drops what a closed peer never read; look once more before saying so.
      if (::ioctl(fd_, SIOCOUTQ, &unread) == 0 && unread != 0) {
        return endedResult();
      }
      continue;
    }
    if (deadline.passed()) {
      return timeoutResult(0);
    }
    pauseMs = std::min<std::int64_t>(pauseMs * 2, 16);
  }
}

// ---------------------------------------------------------------------------------------------
// PipeServer

struct PipeServer::State {
  struct Undecided {
    int fd = -1;
    std::uint32_t pid = 0;
    std::int64_t dropAtNs = 0;
  };

  // Held by the server's connection (and by one that waits for `accept`): the slot is busy while
  // it lives.
  struct Slot {
    std::shared_ptr<State> state;
    ~Slot() { state->releaseSlot(); }
  };

  std::string windowsName;
  PipeAccessRule access;
  int listenFd = -1;
  int wakeFd = -1;    // eventfd: the acceptor has something to look at (shutdown, slot freed)
  int queuedFd = -1;  // eventfd: readable while a connection waits for `accept`
  std::thread acceptor;

  std::mutex mutex;
  bool closing = false;
  bool slotBusy = false;
  int queuedConnection = -1;
  std::uint32_t queuedPid = 0;
  std::uint32_t acceptorError = 0;

  // The acceptor's own lists (no lock: only its thread touches them).
  std::vector<Undecided> undecided;
  std::vector<int> probes;

  ~State() {
    closeQuietly(listenFd);
    closeQuietly(wakeFd);
    closeQuietly(queuedFd);
    closeQuietly(queuedConnection);
  }

  bool allowed(std::uint32_t uid) const {
    return uid == access.userId || (access.allowRoot && uid == 0);
  }

  static void notify(int eventFd) {
    const std::uint64_t one = 1;
    while (::write(eventFd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
  }

  static void drain(int eventFd) {
    std::uint64_t value = 0;
    while (::read(eventFd, &value, sizeof(value)) < 0 && errno == EINTR) {
    }
  }

  void releaseSlot() {
    std::lock_guard<std::mutex> lock(mutex);
    slotBusy = false;
    notify(wakeFd);
  }

  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closing) {
        return;
      }
      closing = true;
    }
    notify(wakeFd);
    if (acceptor.joinable()) {
      acceptor.join();
    }
    // The name is free from here on.
    closeQuietly(listenFd);
    listenFd = -1;
    std::lock_guard<std::mutex> lock(mutex);
    // A client that was let in but never taken by `accept` sees the end of the pipe.
    closeQuietly(queuedConnection);
    queuedConnection = -1;
  }

  void releaseProbes() {
    for (const int fd : probes) {
      sendByte(fd, kVerdictFree);
      closeQuietly(fd);
    }
    probes.clear();
  }

  bool slotIsFree() {
    std::lock_guard<std::mutex> lock(mutex);
    return !slotBusy;
  }

  // The request byte of an undecided client has arrived (or its end): answer it.
  void decide(int fd, std::uint32_t pid, char request) {
    if (request == kRequestConnect) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (slotBusy || closing) {
          sendByte(fd, kVerdictBusy);
          closeQuietly(fd);
          return;
        }
        slotBusy = true;
      }
      // The verdict goes out before `accept` can see the connection, so nothing the server
      // writes can come ahead of it.
      sendByte(fd, kVerdictAccepted);
      std::lock_guard<std::mutex> lock(mutex);
      queuedConnection = fd;
      queuedPid = pid;
      notify(queuedFd);
      return;
    }
    if (request == kRequestWait) {
      if (slotIsFree()) {
        sendByte(fd, kVerdictFree);
        closeQuietly(fd);
      } else if (probes.size() >= kMostWaiting) {
        sendByte(fd, kVerdictBusy);
        closeQuietly(fd);
      } else {
        sendByte(fd, kVerdictHeld);
        probes.push_back(fd);
      }
      return;
    }
    closeQuietly(fd);  // not a client of this module
  }

  // Tries the request byte of an undecided client; false while it has said nothing yet.
  bool tryDecide(const Undecided& client) {
    char request = 0;
    const int got = receiveByte(client.fd, request);
    if (got == 1) {
      decide(client.fd, client.pid, request);
      return true;
    }
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      closeQuietly(client.fd);
      return true;
    }
    return false;
  }

  // Takes every client from the backlog. False when accepting failed for a reason that keeps the
  // listener readable (no descriptors left), so the caller pauses it.
  bool acceptAll() {
    for (;;) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          return true;
        }
        if (errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        return false;
      }
      ucred credentials{};
      socklen_t size = sizeof(credentials);
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        closeQuietly(fd);
        continue;
      }
      // A user outside the rule is answered and closed here: the server's owner never sees it.
      if (!allowed(static_cast<std::uint32_t>(credentials.uid))) {
        sendByte(fd, kVerdictDenied);
        closeQuietly(fd);
        continue;
      }
      const Undecided client{fd, static_cast<std::uint32_t>(credentials.pid),
                             nowNs() + kRequestBoundNs};
      if (tryDecide(client)) {
        continue;
      }
      if (undecided.size() >= kMostWaiting) {
        sendByte(fd, kVerdictBusy);
        closeQuietly(fd);
        continue;
      }
      undecided.push_back(client);
    }
  }

  void run() {
    std::int64_t listenPausedUntilNs = 0;
    std::vector<pollfd> fds;
    for (;;) {
      const std::int64_t now = nowNs();
      const bool listening = now >= listenPausedUntilNs;
      std::int64_t wakeAtNs = listening ? -1 : listenPausedUntilNs;
      for (const Undecided& client : undecided) {
        wakeAtNs = wakeAtNs < 0 ? client.dropAtNs : std::min(wakeAtNs, client.dropAtNs);
      }
      fds.clear();
      fds.push_back(pollfd{wakeFd, POLLIN, 0});
      fds.push_back(pollfd{listening ? listenFd : -1, POLLIN, 0});
      for (const Undecided& client : undecided) {
        fds.push_back(pollfd{client.fd, POLLIN, 0});
      }
      for (const int probe : probes) {
        fds.push_back(pollfd{probe, POLLIN, 0});  // a probe says nothing more: input is its end
      }
      const Deadline deadline(
          wakeAtNs < 0 ? -1 : std::max<std::int64_t>(0, (wakeAtNs - now + 999'999) / 1'000'000));
      const int ready = detail::pollUntil(fds.data(), fds.size(), deadline);
      if (ready < 0) {
        std::lock_guard<std::mutex> lock(mutex);
        acceptorError = win32ErrorFromErrno(errno, ErrorContext::pipe);
        notify(queuedFd);
        break;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        drain(wakeFd);
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (closing) {
            break;
          }
        }
      }
      // Probes first: indexes below refer to the lists as they were polled.
      std::vector<int> keptProbes;
      const std::size_t probeBase = 2 + undecided.size();
      for (std::size_t i = 0; i < probes.size(); ++i) {
        if (fds[probeBase + i].revents != 0) {
          closeQuietly(probes[i]);
        } else {
          keptProbes.push_back(probes[i]);
        }
      }
      probes.swap(keptProbes);
      std::vector<Undecided> polled;
      polled.swap(undecided);
      const std::int64_t after = nowNs();
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (fds[2 + i].revents != 0 && tryDecide(polled[i])) {
          continue;
        }
        if (after >= polled[i].dropAtNs) {
          closeQuietly(polled[i].fd);
          continue;
        }
        undecided.push_back(polled[i]);
      }
      if (listening && (fds[1].revents & POLLIN) != 0 && !acceptAll()) {
        listenPausedUntilNs = nowNs() + kAcceptBackoffMs * 1'000'000;
      }
      if (!probes.empty() && slotIsFree()) {
        releaseProbes();
      }
    }
    for (const Undecided& client : undecided) {
      closeQuietly(client.fd);
    }
    undecided.clear();
    for (const int probe : probes) {
      closeQuietly(probe);
    }
    probes.clear();
  }
};

PipeServer::~PipeServer() {
  if (state_) {
    state_->shutdown();
  }
}

PipeServer::PipeServer(PipeServer&& other) noexcept : state_(std::move(other.state_)) {}

PipeServer& PipeServer::operator=(PipeServer&& other) noexcept {
  if (this != &other) {
    if (state_) {
      state_->shutdown();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

const std::string& PipeServer::windowsName() const {
  static const std::string kNone;
  return state_ ? state_->windowsName : kNone;
}

std::optional<PipeServer> PipeServer::create(std::string_view windowsName,
                                             const PipeServerOptions& options,
                                             std::uint32_t* error) {
  const PipeAccessRule& access = options.access;
  std::uint32_t ignored = 0;
  std::uint32_t& code = error != nullptr ? *error : ignored;
  const std::string address = addressOrError(windowsName, code);
  if (address.empty()) {
    return std::nullopt;
  }
  auto state = std::make_shared<State>();
  state->windowsName = std::string(windowsName);
  state->access = access;
  if (access.userId == PipeAccessRule::kCreatingUser) {
    state->access.userId = static_cast<std::uint32_t>(::geteuid());
  }
  state->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (state->listenFd < 0) {
    code = win32ErrorFromErrno(errno, ErrorContext::pipe);
    return std::nullopt;
  }
  sockaddr_un un{};
  const socklen_t length = abstractAddress(address, un);
  if (::bind(state->listenFd, reinterpret_cast<const sockaddr*>(&un), length) != 0 ||
      ::listen(state->listenFd, SOMAXCONN) != 0) {
    const int err = errno;
    // EADDRINUSE: another live server holds the name.
    code = err == EADDRINUSE && options.firstInstance ? kErrorAccessDenied
                                                      : win32ErrorFromErrno(err, ErrorContext::pipe);
    return std::nullopt;
  }
  state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state->queuedFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wakeFd < 0 || state->queuedFd < 0) {
    code = win32ErrorFromErrno(errno, ErrorContext::pipe);
    return std::nullopt;
  }
  // The acceptor takes no signals: they belong to the program's own threads, and a handler
  // running on this thread would only delay the answers to clients.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    State* raw = state.get();
    state->acceptor = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& failure) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    code = win32ErrorFromErrno(failure.code().value(), ErrorContext::pipe);
    return std::nullopt;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  PipeServer server;
  server.state_ = std::move(state);
  return server;
}

PipeAcceptResult PipeServer::accept(int cancelFd, std::int64_t timeoutMs) {
  PipeAcceptResult result;
  if (!state_) {
    result.error = kErrorInvalidHandle;
    return result;
  }
  State& state = *state_;
  const Deadline deadline(timeoutMs);
  for (;;) {
    switch (waitOn(state.queuedFd, POLLIN, cancelFd, deadline)) {
      case Wait::cancelled:
        result.status = PipeAcceptResult::Status::cancelled;
        result.error = kErrorOperationAborted;
        return result;
      case Wait::timeout:
        result.status = PipeAcceptResult::Status::timeout;
        result.error = kErrorTimeout;
        return result;
      case Wait::failed:
        result.error = win32ErrorFromErrno(errno, ErrorContext::pipe);
        return result;
      case Wait::ready: break;
    }
    std::lock_guard<std::mutex> lock(state.mutex);
    // After an acceptor failure the eventfd stays readable, so every later accept reports it
    // instead of waiting for clients that nobody answers any more.
    if (state.acceptorError == 0) {
      State::drain(state.queuedFd);
    }
    if (state.queuedConnection >= 0) {
      const int fd = std::exchange(state.queuedConnection, -1);
      auto slot = std::make_shared<State::Slot>();
      slot->state = state_;
      result.status = PipeAcceptResult::Status::connected;
      result.connection = PipeAccess::make(fd, state.queuedPid, std::move(slot));
      return result;
    }
    if (state.acceptorError != 0) {
      result.error = state.acceptorError;
      return result;
    }
  }
}

int PipeServer::pendingDescriptor() const { return state_ ? state_->queuedFd : -1; }

// ---------------------------------------------------------------------------------------------
// Clients

std::optional<PipeConnection> connectPipe(std::string_view windowsName, std::uint32_t* error) {
  std::uint32_t ignored = 0;
  std::uint32_t& code = error != nullptr ? *error : ignored;
  const std::string address = addressOrError(windowsName, code);
  if (address.empty()) {
    return std::nullopt;
  }
  const int fd = connectClient(address, code);
  if (fd < 0) {
    return std::nullopt;
  }
  // A failed send is not final: a server that refuses the client may already have answered and
  // closed, and its verdict is still there to read.
  sendByte(fd, kRequestConnect);
  const Verdict verdict = readVerdict(fd, -1, Deadline(kVerdictBoundMs));
  if (verdict.wait == Wait::ready && !verdict.endOfFile && verdict.byte == kVerdictAccepted) {
    return PipeAccess::make(fd, peerPidOf(fd), nullptr);
  }
  closeQuietly(fd);
  if (verdict.wait == Wait::timeout) {
    code = kErrorSemTimeout;
  } else if (verdict.wait != Wait::ready) {
    code = win32ErrorFromErrno(verdict.err, ErrorContext::pipe);
  } else if (verdict.endOfFile) {
    code = kErrorFileNotFound;  // the server went away while deciding
  } else if (verdict.byte == kVerdictDenied) {
    code = kErrorAccessDenied;
  } else {
    code = kErrorPipeBusy;
  }
  return std::nullopt;
}

PipeIoResult waitForPipe(std::string_view windowsName, std::int64_t timeoutMs, int cancelFd) {
  const std::string address = pipeAddress(windowsName);
  if (address.empty()) {
    return ioResult(PipeIoResult::Status::failed, 0, kErrorInvalidName);
  }
  const Deadline overall(timeoutMs);
  bool first = true;
  for (;;) {
    if (!first) {
      // Only a swamped server (or one that is going away) lands here; a held probe never does.
      if (pauseUnlessCancelled(cancelFd, kRetryBackoffMs, overall)) {
        return cancelledResult();
      }
      if (overall.passed()) {
        return timeoutResult(0, kErrorSemTimeout);
      }
    }
    first = false;
    std::uint32_t code = 0;
    const int fd = connectClient(address, code);
    if (fd < 0) {
      if (code == kErrorPipeBusy) {
        continue;
      }
      return ioResult(PipeIoResult::Status::failed, 0, code);
    }
    sendByte(fd, kRequestWait);
    // The first answer comes at once (free, held or refused), whatever the caller's timeout.
    Verdict verdict = readVerdict(fd, cancelFd, Deadline(kVerdictBoundMs));
    if (verdict.wait == Wait::ready && !verdict.endOfFile && verdict.byte == kVerdictHeld) {
      verdict = readVerdict(fd, cancelFd, overall);
    }
    closeQuietly(fd);
    switch (verdict.wait) {
      case Wait::cancelled: return cancelledResult();
      case Wait::timeout: return timeoutResult(0, kErrorSemTimeout);
      case Wait::failed:
        return ioResult(PipeIoResult::Status::failed, 0,
                        win32ErrorFromErrno(verdict.err, ErrorContext::pipe));
      case Wait::ready: break;
    }
    if (verdict.endOfFile || verdict.byte == kVerdictBusy) {
      continue;  // ask again: a server that went away answers "no server" now
    }
    if (verdict.byte == kVerdictFree) {
      return ioResult(PipeIoResult::Status::ok, 0, 0);
    }
    if (verdict.byte == kVerdictDenied) {
      return ioResult(PipeIoResult::Status::failed, 0, kErrorAccessDenied);
    }
    continue;
  }
}

}  // namespace kestova::platform
