#pragma once
// A runtime object built from options, with its log lines captured, for in-process tests. No
// thread is started: tests call the clock tick, the transitions and the queues directly.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestova/canonical/runtime_model.hpp"

namespace kestova::canonical::testing {

struct CapturedLog {
  std::mutex mutex;
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::vector<std::string> outLines() {
    std::lock_guard lock(mutex);
    return out;
  }
  std::vector<std::string> errLines() {
    std::lock_guard lock(mutex);
    return err;
  }
};

inline std::unique_ptr<CanonicalRuntime> makeRuntime(const std::vector<std::string>& arguments,
                                                     CapturedLog& log) {
  std::vector<std::string> all = arguments;
  all.insert(all.end(), {"--state-path", "unused.json", "--stop-file", "unused.stop"});
  auto runtime = std::make_unique<CanonicalRuntime>(parseRuntimeOptions(all, std::nullopt));
  runtime->out = [&log](const std::string& line) {
    std::lock_guard lock(log.mutex);
    log.out.push_back(line);
  };
  runtime->err = [&log](const std::string& line) {
    std::lock_guard lock(log.mutex);
    log.err.push_back(line);
  };
  return runtime;
}

// Every batch pending in a route's queue (without waiting).
inline std::vector<RouteBatch> drain(OutputRoute& route) {
  std::vector<RouteBatch> batches;
  for (std::uint64_t n = route.queue.snapshot().currentPackets; n > 0; --n) {
    batches.push_back(std::move(*route.queue.pop()));
  }
  return batches;
}

template <class Packet>
std::string payloadText(const Packet& packet) {
  return std::string(packet.payload.begin(), packet.payload.end());
}

// A shared payload's bytes, to compare with expected ones.
inline std::vector<std::uint8_t> bytesOf(const SharedPayload& payload) {
  return std::vector<std::uint8_t>(payload.begin(), payload.end());
}

}  // namespace kestova::canonical::testing
