#pragma once
// The controller's side of the add-on host's control pipe, for tests, the benchmarks and tools:
// connect (waiting while the host is busy), send lines, read answer lines with a bound.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestova/platform/local_pipe.hpp"

namespace kestova::addon_host::testing {

class HostClient {
 public:
  // Connects to the host's pipe, waiting while it is busy or not yet there, up to timeoutMs.
  static std::optional<HostClient> connect(const std::string& pipeName, std::int64_t timeoutMs);

  bool send(std::string_view line);  // adds the LF
  // The next complete line (without LF), or none when the stream ended or nothing came in time.
  std::optional<std::string> readLine(std::int64_t timeoutMs);
  // True when the host closed the connection (no more bytes) within timeoutMs.
  bool readsEnd(std::int64_t timeoutMs);

  // Sends a request and reads lines until the response with its requestId; the other lines
  // (state.changed events) are kept in `events`. None when the stream ended or timed out.
  std::optional<nlohmann::json> request(const nlohmann::json& message, std::int64_t timeoutMs);
  // hello at `version` with this process as the client.
  std::optional<nlohmann::json> hello(int version, std::int64_t timeoutMs);

  std::vector<nlohmann::json> events;
  platform::PipeConnection& connection() { return pipe_; }
  void close() { pipe_.close(); }

 private:
  explicit HostClient(platform::PipeConnection pipe) : pipe_(std::move(pipe)) {}
  platform::PipeConnection pipe_;
  std::string pending_;
  std::uint64_t nextRequest_ = 1;
};

}  // namespace kestova::addon_host::testing
