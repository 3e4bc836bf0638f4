/*
 * Serves the control pipe to one client at a time. The server loop accepts a connection, checks
 * the peer's process id and runs a session, which cuts the bytes into lines and writes the answers
 * to each line before handling the next. A shared stop flag ends both loops, and the cancel
 * descriptor is handed to every pipe operation that can wait. A separate thread repeats a poll and
 * sets the cancel event, if it has one, once a stop signal has arrived.
 */
#include "kestova/addon_host/control_server.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <utility>

#include "kestova/platform/stop_signal.hpp"

namespace kestova::addon_host {

namespace kp = kestova::platform;

// Lines can span pushes: "a\nb" hands out "a" and keeps "b" with scanned_ at 1, so a following
// "\n" is searched for from index 1 and completes "b". The view given to onLine points into
// buffer_ and is valid only during that call, so the callback must not push.
ControlLineFramer::Result ControlLineFramer::push(std::string_view bytes, const LineSink& onLine) {
  // Search for LFs only where none was looked for yet, so a long tail fed one byte at a time
  // stays linear.
  std::size_t searchFrom = scanned_;
  buffer_.append(bytes);
  Result result = Result::more;
  while (true) {
    const std::size_t lf = buffer_.find('\n', searchFrom);
    if (lf == std::string::npos) {
      break;
    }
    std::string_view line(buffer_.data() + start_, lf - start_);
    // Removes one CR at most; a bare CR LF still reaches the callback, as an empty line.
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // Moved before the callback runs, so a line that stops the framer counts as consumed and is
    // not handed out again.
    start_ = lf + 1;
    searchFrom = start_;
    if (!onLine(line)) {
      result = Result::stopped;
      break;
    }
  }
  // Drop what was consumed; the tail is at most one pending line.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  // After a stop the pending lines still hold LFs that the next push must find.
  scanned_ = result == Result::stopped ? 0 : buffer_.size();
  // Measures only the unfinished tail, after complete lines are gone: many short lines in one push
  // do not overflow, and a tail of exactly the limit is still accepted.
  if (result == Result::more && buffer_.size() > kControlMaxPendingBytes) {
    return Result::overflow;
  }
  return result;
}

const std::string& ControlLineFramer::overflowLine() {
  // One byte over the pending limit; it stands in for the line that never ended, so an overflow is
  // answered through the ordinary handler.
  static const std::string line(kControlMaxPendingBytes + 1, 'x');
  return line;
}

bool writeControlLine(kp::PipeConnection& pipe, std::string_view text, int cancelFd) {
  // Text and line feed go out in a single write call, and a short write counts as failure.
  std::string buffer;
  buffer.reserve(text.size() + 1);
  buffer.append(text);
  buffer.push_back('\n');
  const kp::PipeIoResult result =
      pipe.write(std::as_bytes(std::span<const char>(buffer.data(), buffer.size())), cancelFd);
  return result.ok() && result.bytes == buffer.size();
}

namespace {

// Hands one line to the handler and writes its answers. False ends the session with `end` set.
bool answerLine(kp::PipeConnection& pipe, const MessageHandler& handleMessage,
                std::string_view line, std::atomic<bool>& stopRequested, int cancelFd,
                SessionEnd& end) {
  const SessionAnswer answer = handleMessage(line);
  for (const std::string& text : answer.lines) {
    if (!writeControlLine(pipe, text, cancelFd)) {
      end = SessionEnd::writeFailed;
      return false;
    }
  }
  // Looked at only after every answer is written, so the client receives the reply to the line
  // that closes the session.
  if (answer.closeSession) {
    stopRequested.store(true);
    end = SessionEnd::closeRequested;
    return false;
  }
  return true;
}

}  // namespace

SessionEnd runControlSession(kp::PipeConnection& pipe, const MessageHandler& handleMessage,
                             std::atomic<bool>& stopRequested, int cancelFd) {
  ControlLineFramer framer;
  std::byte chunk[kControlReadBytes];
  while (true) {
    // Checked between reads only; lines already framed from one chunk are still handled.
    if (stopRequested.load()) {
      return SessionEnd::stopRequested;
    }
    const kp::PipeIoResult read = pipe.read(std::span<std::byte>(chunk, sizeof chunk), cancelFd);
    // A successful read of zero bytes also lands here and falls to the default case, readFailed.
    if (!read.ok() || read.bytes == 0) {
      switch (read.status) {
        case kp::PipeIoResult::Status::ended:
          return SessionEnd::peerEnded;
        case kp::PipeIoResult::Status::cancelled:
          return SessionEnd::cancelled;
        default:
          return SessionEnd::readFailed;
      }
    }
    // The initial value is never returned: answerLine sets the reason whenever it returns false,
    // and the overflow branch sets it otherwise.
    SessionEnd end = SessionEnd::peerEnded;
    const ControlLineFramer::Result framed = framer.push(
        std::string_view(reinterpret_cast<const char*>(chunk), read.bytes),
        [&](std::string_view line) {
          return answerLine(pipe, handleMessage, line, stopRequested, cancelFd, end);
        });
    if (framed == ControlLineFramer::Result::stopped) {
      return end;
    }
    if (framed == ControlLineFramer::Result::overflow) {
      // If writing this answer fails or the handler asks to close, that reason is returned instead
      // of overflow.
      if (answerLine(pipe, handleMessage, ControlLineFramer::overflowLine(), stopRequested,
                     cancelFd, end)) {
        end = SessionEnd::overflow;
      }
      return end;
    }
  }
}

std::optional<ControlServer> ControlServer::create(const ControlServerConfig& config,
                                                   std::ostream& errors) {
  kp::PipeServerOptions options;
  options.access = config.access;
  std::uint32_t error = 0;
  std::optional<kp::PipeServer> server = kp::PipeServer::create(config.pipeName, options, &error);
  if (!server) {
    errors << "CreateNamedPipeW failed: " << error << '\n' << std::flush;
    return std::nullopt;
  }
  return ControlServer(config, std::move(*server));
}

ControlServer::End ControlServer::run(const ControlSessionHooks& hooks,
                                      std::atomic<bool>& stopRequested, int cancelFd,
                                      std::ostream& errors) {
  while (!stopRequested.load()) {
    kp::PipeAcceptResult accepted = server_.accept(cancelFd);
    if (!accepted.connected()) {
      // A stop or cancel that interrupts the wait is a normal end; any other accept failure ends
      // the server without a retry.
      if (stopRequested.load() || accepted.status == kp::PipeAcceptResult::Status::cancelled) {
        return End::normal;
      }
      errors << "ConnectNamedPipe failed: " << accepted.error << '\n' << std::flush;
      return End::failed;
    }
    kp::PipeConnection& pipe = accepted.connection;
    const std::uint32_t clientPid = pipe.peerProcessId();
    // A client with another process id is closed before any hook runs or a byte is read, and the
    // loop accepts again even when exitOnDisconnect is set.
    if (clientPid != config_.controllerPid) {
      errors << "Rejected Named Pipe client PID " << clientPid << "; expected "
             << config_.controllerPid << '\n'
             << std::flush;
      pipe.close();
      continue;
    }
    if (hooks.beginSession) {
      hooks.beginSession(clientPid);
    }
    // The reason for the end is not used: whatever it was, the pipe is flushed and closed before
    // endSession runs.
    runControlSession(pipe, hooks.handleMessage, stopRequested, cancelFd);
    // Bounded: running out of time counts as done, the answers were written.
    pipe.flush(config_.flushTimeoutMs, cancelFd);
    pipe.close();
    if (hooks.endSession) {
      hooks.endSession();
    }
    if (config_.exitOnDisconnect) {
      stopRequested.store(true);
    }
  }
  return End::normal;
}

// The thread keeps the raw `cancel` pointer, so the event must outlive it; null turns the signal
// check off.
MonitorThread::MonitorThread(std::function<void()> poll, kp::LocalEvent* cancel)
    : thread_([poll = std::move(poll), cancel](std::stop_token token) {
        std::mutex mutex;
        std::condition_variable_any wake;
        while (!token.stop_requested()) {
          if (cancel != nullptr && kp::stopSignalled()) {
            cancel->set();
          }
          if (poll) {
            poll();
          }
          std::unique_lock lock(mutex);
          // The predicate is always false and nothing notifies, so the wait lasts the full period
          // unless a stop request wakes it at once through the token.
          wake.wait_for(lock, token, std::chrono::milliseconds(kMonitorPeriodMs),
                        [] { return false; });
        }
      }) {}

MonitorThread::~MonitorThread() { stop(); }

// A second call does nothing, so the destructor may follow an explicit stop. It waits for a
// running poll to finish and must not be called from that poll, since a thread cannot join itself.
void MonitorThread::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace kestova::addon_host
