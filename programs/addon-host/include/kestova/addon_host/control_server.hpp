#pragma once
// The host's control pipe: one controller at a time, newline-delimited lines in, answer lines
// out, and the monitor thread that drives the workers while the main thread serves the pipe.
//
// Rules every user can rely on:
// - Only the controller process (the pid given at start, as the kernel reports the peer) gets a
//   session. Any other local client is closed without a data byte and one line
//   "Rejected Named Pipe client PID <pid>; expected <controller>" goes to the error stream; the
//   server then waits for the next client. A client of another user never gets this far: the
//   pipe's access rule closes it inside `local_pipe`.
// - The pipe name is held from `ControlServer::create` until the server is destroyed, so a
//   controller that reads the "control pipe" line and connects at once finds the server, and a
//   second host on the same name fails at create with 231 (all instances busy).
// - Framing: bytes are read 4096 at a time into a pending buffer; every LF ends a line (one
//   trailing CR is dropped, an empty line is still a line). A pending tail of more than 65536
//   bytes without an LF is replaced by a line of 65537 "x" characters, so the message handler
//   gives its too-long answer, and the session ends: the stream cannot be resynchronised. A
//   complete line longer than that which arrives with its LF in one read is passed whole.
// - Answers are written in order, each with its LF, as one write; a failed write ends the session
//   at once (an answer that asked to close the session is then not acted on).
// - After a session the server waits, bounded by `flushTimeoutMs`, until the controller has read
//   every answer; a controller that stops reading cannot hold the only command thread: the bound
//   running out counts as done.
// - Every blocking call (accept, read, write, flush) takes the cancel descriptor; a cancelled
//   accept or one that fails after `stopRequested` is set ends the loop normally.
// - `stopRequested` only ever goes from false to true: set by a reply's closeSession (the
//   shutdown command), by the exit-on-disconnect rule after a session, or by the stop signals.
// - The server touches no worker; the caller stops them when `run` returns.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/named_event.hpp"

namespace kestova::addon_host {

inline constexpr std::size_t kControlReadBytes = 4096;
inline constexpr std::size_t kControlMaxPendingBytes = 65536;
// How long the end of a session waits for the controller to read the last answers.
inline constexpr std::int64_t kControlFlushTimeoutMs = 2000;
// The monitor thread's period.
inline constexpr int kMonitorPeriodMs = 25;

// What the message handler gives for one line: the answer lines in the order they are written,
// and whether the session (and with it the host) is to end after them.
struct SessionAnswer {
  std::vector<std::string> lines;
  bool closeSession = false;
};

// Splits a byte stream into control lines. Pure, so that arbitrary chunkings can be fed to it.
class ControlLineFramer {
 public:
  enum class Result {
    more,      // every complete line was handed over; the tail (if any) waits for more bytes
    stopped,   // the line callback asked to stop; the lines after it stay pending
    overflow,  // more than kControlMaxPendingBytes without an LF: the stream cannot go on
  };
  // Takes one line (without LF and without one trailing CR); false stops the framer.
  using LineSink = std::function<bool(std::string_view line)>;

  Result push(std::string_view bytes, const LineSink& onLine);
  std::size_t pendingBytes() const { return buffer_.size() - start_; }

  // The line handed to the message handler in place of an overlong one.
  static const std::string& overflowLine();

 private:
  std::string buffer_;
  std::size_t start_ = 0;    // first unconsumed byte of buffer_
  std::size_t scanned_ = 0;  // buffer_ before this holds no LF of an unconsumed line
};

// Why a control session ended.
enum class SessionEnd {
  stopRequested,  // stopRequested was already set
  peerEnded,      // the controller closed its end
  cancelled,      // the cancel descriptor fired
  readFailed,
  writeFailed,
  closeRequested,  // an answer asked to close the session (stopRequested is now set)
  overflow,        // an overlong line was answered and the session dropped
};

using MessageHandler = std::function<SessionAnswer(std::string_view line)>;

// Writes text + LF as one buffer. False when the write fails, is cancelled or writes nothing.
bool writeControlLine(platform::PipeConnection& pipe, std::string_view text, int cancelFd = -1);

// Runs one session on a connected pipe until it ends.
SessionEnd runControlSession(platform::PipeConnection& pipe, const MessageHandler& handleMessage,
                             std::atomic<bool>& stopRequested, int cancelFd = -1);

struct ControlServerConfig {
  std::string pipeName;  // "\\.\pipe\NAME"
  std::uint32_t controllerPid = 0;
  bool exitOnDisconnect = false;
  platform::PipeAccessRule access;  // who may connect at all
  std::int64_t flushTimeoutMs = kControlFlushTimeoutMs;
};

struct ControlSessionHooks {
  std::function<void(std::uint32_t clientPid)> beginSession;
  MessageHandler handleMessage;
  std::function<void()> endSession;
};

class ControlServer {
 public:
  enum class End { normal, failed };

  // Takes the pipe name. On failure writes "CreateNamedPipeW failed: <code>" to `errors`.
  static std::optional<ControlServer> create(const ControlServerConfig& config,
                                             std::ostream& errors);

  // The accept loop: one controller session at a time until stopRequested. `failed` when an
  // accept fails without a stop ("ConnectNamedPipe failed: <code>" on `errors`).
  End run(const ControlSessionHooks& hooks, std::atomic<bool>& stopRequested, int cancelFd,
          std::ostream& errors);

  const std::string& pipeName() const { return config_.pipeName; }

 private:
  ControlServer(ControlServerConfig config, platform::PipeServer server)
      : config_(std::move(config)), server_(std::move(server)) {}
  ControlServerConfig config_;
  platform::PipeServer server_;
};

// The monitor thread: every kMonitorPeriodMs, when a stop signal has arrived it raises `cancel`
// (again on every tick, which is harmless since the event stays set and catches a main thread
// that was between two blocking calls), then calls `poll`. Stopped and joined by its destructor,
// which must run before whatever `poll` touches goes away.
class MonitorThread {
 public:
  MonitorThread(std::function<void()> poll, platform::LocalEvent* cancel);
  ~MonitorThread();
  MonitorThread(const MonitorThread&) = delete;
  MonitorThread& operator=(const MonitorThread&) = delete;
  void stop();

 private:
  std::jthread thread_;
};

}  // namespace kestova::addon_host
