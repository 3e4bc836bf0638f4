#include "kestova/output_ndi/control_pipe.hpp"

#include <cstddef>
#include <exception>
#include <span>

#include "kestova/output_ndi/control_protocol.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/stop_signal.hpp"

namespace kestova::output_ndi {

namespace {

constexpr std::size_t kReadChunkBytes = 4096;
// After an accept failure (no descriptors left, say) the server looks again after this pause
// instead of spinning on a failure that repeats at once.
constexpr std::int64_t kAcceptRetryMs = 100;

std::span<const std::byte> asBytes(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

// Milliseconds left until `deadlineNs` (none: -1), never below 0.
std::int64_t remainingMs(std::int64_t deadlineNs) {
  if (deadlineNs < 0) {
    return -1;
  }
  const std::int64_t left = deadlineNs - platform::nowNs();
  return left <= 0 ? 0 : (left + 999'999) / 1'000'000;
}

std::int64_t deadlineAfter(std::int64_t timeoutMs) {
  return timeoutMs < 0 ? -1 : platform::nowNs() + timeoutMs * 1'000'000;
}

}  // namespace

std::optional<platform::PipeServer> createControlPipe(std::string& error, std::string_view name) {
  platform::PipeServerOptions options;
  // A second host must fail here while the first one serves, and say so as access denied.
  options.firstInstance = true;
  std::uint32_t code = 0;
  auto server = platform::PipeServer::create(name, options, &code);
  if (!server) {
    error = "cannot create local control pipe (Windows error " + std::to_string(code) + ")";
  }
  return server;
}

LineReadStatus readPipeLine(platform::PipeConnection& pipe, std::string& line,
                            std::int64_t timeoutMs, int cancelFd) {
  line.clear();
  const std::int64_t deadlineNs = deadlineAfter(timeoutMs);
  std::byte chunk[kReadChunkBytes];
  for (;;) {
    const platform::PipeIoResult result = pipe.read(chunk, cancelFd, remainingMs(deadlineNs));
    if (result.status == platform::PipeIoResult::Status::cancelled) {
      return LineReadStatus::cancelled;
    }
    if (!result.ok()) {
      return LineReadStatus::incomplete;
    }
    const std::size_t before = line.size();
    line.append(reinterpret_cast<const char*>(chunk), result.bytes);
    const std::size_t feed = line.find('\n', before);
    if (feed != std::string::npos) {
      line.resize(feed);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      return LineReadStatus::ok;
    }
    if (line.size() > kMaxControlLineBytes) {
      return LineReadStatus::incomplete;
    }
  }
}

bool writePipeAll(platform::PipeConnection& pipe, std::string_view bytes, std::int64_t timeoutMs) {
  if (bytes.empty()) {
    return true;
  }
  return pipe.write(asBytes(bytes), -1, timeoutMs).ok();
}

bool sendControlRequest(std::string_view request, std::string& response, std::string& error,
                        std::string_view name) {
  response.clear();
  if (request.size() > kMaxControlLineBytes) {
    error = "control request exceeds the 64 KiB limit";
    return false;
  }
  // Fails at once when no host serves the pipe; waits only while a host serves someone else.
  if (!platform::waitForPipe(name, kClientPipeWaitMs).ok()) {
    error = "local control pipe is unavailable";
    return false;
  }
  std::uint32_t code = 0;
  auto pipe = platform::connectPipe(name, &code);
  if (!pipe) {
    error = "cannot open local control pipe (Windows error " + std::to_string(code) + ")";
    return false;
  }
  std::string line(request);
  line += '\n';
  if (!writePipeAll(*pipe, line)) {
    error = "cannot write to local control pipe";
    return false;
  }
  if (readPipeLine(*pipe, response) != LineReadStatus::ok) {
    response.clear();
    error = "cannot read a response from local control pipe";
    return false;
  }
  error.clear();
  return true;
}

// ---------------------------------------------------------------------------------------------
// ControlServer

ControlServer::ControlServer(HostController& controller, std::string_view name)
    : controller_(controller), name_(name) {}

ControlServer::~ControlServer() { stop(); }

bool ControlServer::start(std::string& error) {
  if (thread_.joinable()) {
    return true;
  }
  std::uint32_t code = 0;
  auto cancel = platform::LocalEvent::create(platform::EventReset::manual, false, &code);
  if (!cancel) {
    error = "cannot create local control pipe (Windows error " + std::to_string(code) + ")";
    return false;
  }
  auto pipe = createControlPipe(error, name_);
  if (!pipe) {
    return false;
  }
  cancel_ = std::move(cancel);
  pipe_ = std::move(pipe);
  stopping_ = false;
  try {
    // The serve thread, and the runtime threads it starts, leave stop signals to the main thread.
    platform::StopSignalBlock block;
    thread_ = std::thread([this] { serve(); });
  } catch (const std::exception& failure) {
    pipe_.reset();
    cancel_.reset();
    error = std::string("cannot start the control server: ") + failure.what();
    return false;
  }
  return true;
}

void ControlServer::stop() {
  if (!thread_.joinable()) {
    return;
  }
  stopping_ = true;
  // Ends a pending accept or read at once; a request that is being handled is answered first.
  cancel_->set();
  thread_.join();
  // The name is free once the server object is gone.
  pipe_.reset();
  cancel_.reset();
}

void ControlServer::serve() {
  const int cancelFd = cancel_->handle();
  while (!stopping_) {
    platform::PipeAcceptResult accepted = pipe_->accept(cancelFd);
    if (accepted.status == platform::PipeAcceptResult::Status::cancelled || stopping_) {
      break;
    }
    if (!accepted.connected()) {
      cancel_->wait(kAcceptRetryMs);
      continue;
    }
    serveOne(accepted.connection);
    accepted.connection.close();
  }
}

void ControlServer::serveOne(platform::PipeConnection& connection) {
  std::string line;
  std::string response;
  switch (readPipeLine(connection, line, kRequestReadBoundMs, cancel_->handle())) {
    case LineReadStatus::cancelled:
      return;  // the host is stopping; the client sees the pipe end
    case LineReadStatus::incomplete:
      response = buildErrorResponse("INVALID_COMMAND",
                                    "control request must be one newline-terminated JSON line");
      break;
    case LineReadStatus::ok:
      try {
        response = handleControlRequest(controller_, line);
      } catch (const std::exception& failure) {
        // The serve thread must outlive any one request, or the host could no longer be
        // controlled (nor stopped in order).
        response = buildErrorResponse("INTERNAL_ERROR", failure.what());
      }
      break;
  }
  response += '\n';
  // The answer is not cancelled by a stop: the client that asked gets it. It is bounded instead,
  // as is the wait for the client to take it, which a stop may cut short (the bytes are already
  // on the client's side by then).
  const std::int64_t deadlineNs = deadlineAfter(kResponseWriteBoundMs);
  if (writePipeAll(connection, response, kResponseWriteBoundMs)) {
    connection.flush(remainingMs(deadlineNs), cancel_->handle());
  }
}

}  // namespace kestova::output_ndi
