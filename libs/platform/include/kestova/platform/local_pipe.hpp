#pragma once
// Local pipes: the byte-stream pipes that programs of this system meet on by a Windows pipe name
// ("\\.\pipe\NAME"), for renderer audio, add-on control and the OSD sideband.
//
// Rules every user can rely on:
// - A pipe is an AF_UNIX stream socket in the abstract namespace. Its address is a NUL byte
//   followed by "kestova-pipe/" + NAME, NAME being the text after "\\.\pipe\", and the address
//   length is exact (not padded with NULs). A NAME longer than 80 bytes becomes its first 60
//   bytes, "-" and the 16 lower-case hex digits of the 64-bit FNV-1a hash of the whole NAME.
//   Servers and clients of every program use this one mapping (`pipeAddress`).
// - One server per name at a time: creating a server on a name that a live server holds fails
//   with 231 (all pipe instances are busy). A server created under the first-instance rule
//   (`PipeServerOptions::firstInstance`, FILE_FLAG_FIRST_PIPE_INSTANCE) fails there with 5
//   (access denied) instead, as Windows reports a second first instance. The server holds
//   the name from `create` until it is destroyed, across any number of clients, so a client that
//   reconnects at once meets a server that is busy or waiting, never "no server", and no other
//   process can take the name in between.
// - Access: only the users of the server's `PipeAccessRule` may talk to it (by default, and in
//   `libs/pipe-security`'s rule, the same effective user or root). The peer's credentials are read
//   with SO_PEERCRED; a client of another user is closed before the server sees it, and its
//   connect (and its `waitForPipe`) fails with 5 (access denied).
// - A server serves one client at a time. A client that arrives while a connection is open is
//   refused at once with 231 (busy), never queued silently. A client that arrives while no
//   connection is open is connected at once, even before the server calls `accept` (the next
//   `accept` returns it, also when that client has left meanwhile: its connection reads `ended`),
//   as a Windows client opens a listening instance. The slot is free again when the server's
//   connection object is closed or destroyed (DisconnectNamedPipe).
// - `waitForPipe` (WaitNamedPipe): fails at once with 2 when no server holds the name, waits while
//   the server is busy and returns when it is free (without taking the slot), 121 on timeout.
//   The server wakes every waiter when its slot frees (no polling); a timeout of 0 only asks.
//   A server that goes away during the wait ends it with 2.
// - Connecting: 2 when no server holds the name, 231 when busy, 5 when refused by the access rule,
//   123 for a name that is not "\\.\pipe\" + a non-empty NAME without NUL bytes.
// - Handshake, the contract between the programs (and any tool) that meet on a pipe: a client
//   connects and sends one request byte, 'C' (connect) or 'W' (wait probe), and reads one verdict
//   byte before any data flows. For 'C': 'A' accepted (the byte stream starts after it), 'B'
//   busy. For 'W': 'F' free now, or 'H' held (busy; 'F' follows when the slot frees). 'D' (access
//   denied) may come before the request is read. A server drops a client that sends nothing for
//   2 s, and answers 'B' once 64 undecided clients or 64 held probes wait.
// - Blocking calls (accept, read, write, flush, waitForPipe) take a cancel descriptor: any
//   descriptor that becomes readable (a `LocalEvent`'s, the stop-signal eventfd), -1 for none.
//   A cancelled call returns `cancelled`, which is distinct from every error; nothing is consumed
//   from the cancel descriptor. A cancel that is raised when the call starts wins over data that is
//   ready. A signal that interrupts a wait (EINTR) resumes it with the time that is left.
// - Every result other than ok carries a non-zero code for callers that report it: `cancelled` 995
//   (ERROR_OPERATION_ABORTED), `ended` 109 (ERROR_BROKEN_PIPE), `timeout` 1460 (121 for
//   `waitForPipe`), `failed` the code of the failure.
// - Reading: end of file (the peer closed) and a reset connection (ECONNRESET) are `ended`; a
//   read never returns 0 bytes as success. Writing to a peer that has gone is `ended` too, with
//   the bytes that went out before.
// - `flush` waits, bounded, until the peer has read everything written so far (FlushFileBuffers).
//   The kernel gives no event for that, so the unread count (SIOCOUTQ) is looked at after short
//   pauses (1 ms growing to 16 ms). A peer that closed with bytes unread ends it as `ended`.
// - Every descriptor is close-on-exec; writing to a closed peer never raises SIGPIPE.
// - Failures carry Win32-equivalent codes from `errors`. Owners are move-only and close their
//   descriptors in their destructors. One connection may be read on one thread while another
//   thread writes to it; it is closed only by its owner after those threads are done (Linux
//   reuses descriptor numbers at once). A server is destroyed only after a thread in its `accept`
//   has returned (cancel it first). Each server runs one small acceptor thread of its own, with
//   every signal blocked, which answers clients while the owner is busy.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestova::platform {

// The prefix of every Windows pipe name.
inline constexpr std::string_view kPipeNamePrefix = "\\\\.\\pipe\\";

// The abstract socket address of a Windows pipe name, without its leading NUL byte:
// "kestova-pipe/" + NAME, shortened as the rules above say. Empty when `windowsName` is not
// "\\.\pipe\" + a non-empty NAME.
std::string pipeAddress(std::string_view windowsName);

// Who may talk to a server. The default is the same effective user or root.
struct PipeAccessRule {
  // Stands for the effective user of the process that creates the server. A user id of all ones
  // is no user's ((uid_t)-1), so the value cannot shut a real user out.
  static constexpr std::uint32_t kCreatingUser = 0xFFFFFFFFu;
  // The one user besides root (when allowRoot) that may connect. The default keeps a
  // default-constructed rule what the rules above promise (same user or root) instead of
  // admitting root alone.
  std::uint32_t userId = kCreatingUser;
  bool allowRoot = true;
  // The same effective user as this process, or root.
  static PipeAccessRule currentUser();
};

// How a server is created.
struct PipeServerOptions {
  PipeAccessRule access;  // default: the same effective user or root
  // The creator means to be the name's first and only server: a name that a live server holds
  // fails with 5 instead of 231, so a second copy of a program can tell "another one runs".
  bool firstInstance = false;
};

struct PipeIoResult {
  enum class Status { ok, ended, cancelled, timeout, failed };
  Status status = Status::failed;
  std::size_t bytes = 0;    // transferred (ok; for a write that did not finish, what went out)
  std::uint32_t error = 0;  // Win32-equivalent code (every status but ok, see the rules above)

  bool ok() const { return status == Status::ok; }
};

// One connected end of a pipe, on the server side or the client side.
class PipeConnection {
 public:
  PipeConnection() = default;
  ~PipeConnection();
  PipeConnection(PipeConnection&& other) noexcept;
  PipeConnection& operator=(PipeConnection&& other) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Reads what is there, up to `buffer.size()` bytes, waiting up to timeoutMs (negative: without
  // limit) for at least one byte. An empty buffer fails with 87.
  PipeIoResult read(std::span<std::byte> buffer, int cancelFd = -1, std::int64_t timeoutMs = -1);
  // Writes every byte, waiting while the pipe is full, up to timeoutMs for the whole write. An
  // empty write succeeds at once.
  PipeIoResult write(std::span<const std::byte> bytes, int cancelFd = -1,
                     std::int64_t timeoutMs = -1);
  // Waits until the peer has read everything written so far (ok at once when it has).
  PipeIoResult flush(std::int64_t timeoutMs, int cancelFd = -1);
  // The peer's process id as the kernel recorded it at connect time.
  std::uint32_t peerProcessId() const { return peerPid_; }
  // The descriptor, readable when data or end of file is there (for waits of other modules).
  int descriptor() const { return fd_; }
  // Closes this end (the server's slot becomes free).
  void close();

 private:
  friend struct PipeAccess;
  int fd_ = -1;
  std::uint32_t peerPid_ = 0;
  std::shared_ptr<void> slot_;  // server side: holds the server's slot busy while open
};

struct PipeAcceptResult {
  enum class Status { connected, cancelled, timeout, failed };
  Status status = Status::failed;
  PipeConnection connection;  // connected
  std::uint32_t error = 0;    // every status but connected: 995, 1460 or the failure's code

  bool connected() const { return status == Status::connected; }
};

class PipeServer {
 public:
  PipeServer() = default;
  ~PipeServer();
  PipeServer(PipeServer&& other) noexcept;
  PipeServer& operator=(PipeServer&& other) noexcept;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Takes the name. Codes: 123 for a bad name; when a live server holds it, 231, or 5 under the
  // first-instance rule.
  static std::optional<PipeServer> create(std::string_view windowsName,
                                          const PipeServerOptions& options, std::uint32_t* error);
  static std::optional<PipeServer> create(std::string_view windowsName,
                                          const PipeAccessRule& access, std::uint32_t* error) {
    PipeServerOptions options;
    options.access = access;
    return create(windowsName, options, error);
  }
  static std::optional<PipeServer> create(std::string_view windowsName, std::uint32_t* error) {
    return create(windowsName, PipeAccessRule::currentUser(), error);
  }

  bool valid() const { return state_ != nullptr; }
  const std::string& windowsName() const;

  // Waits up to timeoutMs (negative: without limit) for the next client. A connection that the
  // previous `accept` returned must be closed before another client can connect. A server that
  // is not valid (moved from) fails with 6.
  PipeAcceptResult accept(int cancelFd = -1, std::int64_t timeoutMs = -1);

  // For a caller that waits on the server together with other objects (named_event's waitAny):
  // a descriptor that is readable while a client waits for `accept`, and after a failure that
  // the next `accept` reports. Nothing is consumed by watching it; `accept` takes the client.
  // Owned by the server; -1 when the server is not valid.
  int pendingDescriptor() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Connects to the server of `windowsName` as a client (CreateFile on the pipe name). Codes as the
// rules above say; 121 when a server took the connection but gave no verdict within 10 s (a
// stopped server process).
std::optional<PipeConnection> connectPipe(std::string_view windowsName, std::uint32_t* error);

// Waits until the server of `windowsName` is free (WaitNamedPipe). Codes: 2 when no server holds
// the name, 121 on timeout, 123 for a bad name, 5 when the access rule refuses this user.
PipeIoResult waitForPipe(std::string_view windowsName, std::int64_t timeoutMs, int cancelFd = -1);

}  // namespace kestova::platform
