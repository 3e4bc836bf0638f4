/*
 * Each call here turns the pipe's byte stream into lines of JSON under a deadline on the steady
 * clock. What readLine reads past a newline stays in pending_, so the next call starts with those
 * bytes before it touches the pipe again. request builds on send and readLine, and hello is a
 * request with fixed fields. Lines that arrive ahead of the wanted response go to events in
 * arrival order.
 */
#include "host_client.hpp"

#include <chrono>
#include <span>
#include <thread>

#include "kestova/platform/process.hpp"

namespace kestova::addon_host::testing {

namespace kp = kestova::platform;

namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<HostClient> HostClient::connect(const std::string& pipeName,
                                              std::int64_t timeoutMs) {
  const std::int64_t deadline = nowMs() + timeoutMs;
  while (true) {
    std::uint32_t error = 0;
    std::optional<kp::PipeConnection> pipe = kp::connectPipe(pipeName, &error);
    if (pipe) {
      return HostClient(std::move(*pipe));
    }
    const std::int64_t left = deadline - nowMs();
    if (left <= 0) {
      return std::nullopt;
    }
    // For this error the pipe itself is waited on for the time left. Other errors mean a sleep of
    // 10 ms and another try, and the deadline check above ends both.
    if (error == 231) {
      kp::waitForPipe(pipeName, left);
    } else {
      // No server yet: the host has not taken its name.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

bool HostClient::send(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  const kp::PipeIoResult r =
      pipe_.write(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
  return r.ok() && r.bytes == bytes.size();
}

std::optional<std::string> HostClient::readLine(std::int64_t timeoutMs) {
  const std::int64_t deadline = nowMs() + timeoutMs;
  std::byte buffer[16384];
  while (true) {
    // One read can bring several lines or part of one. The buffer is searched before the time is
    // checked, so a line already received comes back even when request passes a timeout that has
    // run down to zero or below.
    const std::size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      return line;
    }
    const std::int64_t left = deadline - nowMs();
    if (left <= 0) {
      return std::nullopt;
    }
    const kp::PipeIoResult r = pipe_.read(std::span<std::byte>(buffer, sizeof buffer), -1, left);
    if (!r.ok()) {
      return std::nullopt;
    }
    pending_.append(reinterpret_cast<const char*>(buffer), r.bytes);
  }
}

bool HostClient::readsEnd(std::int64_t timeoutMs) {
  std::byte buffer[256];
  const kp::PipeIoResult r = pipe_.read(std::span<std::byte>(buffer, sizeof buffer), -1, timeoutMs);
  // Bytes still in pending_ make this false even at the end of the stream, so read the expected
  // lines first.
  return r.status == kp::PipeIoResult::Status::ended && pending_.empty();
}

std::optional<nlohmann::json> HostClient::request(const nlohmann::json& message,
                                                  std::int64_t timeoutMs) {
  nlohmann::json sent = message;
  // A requestId given by the caller is kept; otherwise the counter gives "r1", then "r2".
  if (!sent.contains("requestId")) {
    sent["requestId"] = "r" + std::to_string(nextRequest_++);
  }
  if (!send(sent.dump())) {
    return std::nullopt;
  }
  const std::int64_t deadline = nowMs() + timeoutMs;
  while (true) {
    std::optional<std::string> line = readLine(deadline - nowMs());
    if (!line) {
      return std::nullopt;
    }
    nlohmann::json answer = nlohmann::json::parse(*line, nullptr, false);
    if (answer.is_object() && answer.value("type", "") == "response" &&
        answer.value("requestId", "") == sent["requestId"]) {
      return answer;
    }
    // A line that is not valid JSON also lands here, as a discarded value, because parse is told
    // not to throw.
    events.push_back(std::move(answer));
  }
}

std::optional<nlohmann::json> HostClient::hello(int version, std::int64_t timeoutMs) {
  return request({{"type", "hello"},
                  {"protocolVersion", version},
                  {"client",
                   {{"product", "TALOVIN2"},
                    {"version", "test"},
                    {"pid", static_cast<std::uint32_t>(kp::currentProcessId())}}}},
                 timeoutMs);
}

}  // namespace kestova::addon_host::testing
