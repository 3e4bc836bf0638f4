#pragma once
// The output window's benchmarks share this: one canonical route (1080p24 High Quality or 720p24
// Live) from the real runtime through a real kestova-router, a lean bare consumer on the same
// router egress as the output window, the runtime's generation clocks from its state document,
// the output window's X window, and small statistics.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "egress_reader.hpp"
#include "kestova/media/packet.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/x11_window.hpp"
#include "runtime_run.hpp"

namespace kestova::bench::window {

inline constexpr double kFrameIntervalMs = 1000.0 / 24;

// The two canonical routes the runtime makes by default.
struct RouteSize {
  const char* label;        // "1080p24"
  const char* stateKey;     // the route's key under "outputs" in the state document
  const char* endpointFlag;  // the runtime option that names its router's ingress
  const char* disableFlag;  // the runtime option that turns the other route off
  std::uint32_t width;
  std::uint32_t height;
};

inline constexpr RouteSize kRouteSizes[] = {
    {"1080p24", "highQuality", "--high-quality-endpoint", "--disable-live", 1920, 1080},
    {"720p24", "live", "--live-endpoint", "--disable-high-quality", 1280, 720},
};

// The runtime clocking black and silence to one route, through its own kestova-router. Consumers
// connect to egressPort() before start() so that none misses the first barrier.
class RouteRun {
 public:
  RouteRun(const TempDir& dir, const RouteSize& size)
      : dir_(dir), size_(size), ingress_(testing::freePort()), egress_(testing::freePort()) {
    router_ = startRouter(dir, std::string("router-") + size.label, ingress_, egress_);
  }

  bool routerStarted() const { return router_->started(); }

  // Waits until `count` consumers have said hello to the router.
  bool waitForConsumers(std::size_t count, std::int64_t timeoutMs) const {
    return testing::eventually(
        [&] {
          const std::string text = router_->standardOutput();
          std::size_t found = 0;
          for (std::size_t at = text.find(" connected role="); at != std::string::npos;
               at = text.find(" connected role=", at + 1)) {
            ++found;
          }
          return found >= count;
        },
        timeoutMs, 20);
  }
  std::uint16_t egressPort() const { return egress_; }

  // Starts the runtime and waits until its route is connected to the router.
  bool start() {
    runtime_ = std::make_unique<RuntimeProcess>(
        dir_, std::vector<std::string>{size_.endpointFlag, std::to_string(ingress_),
                                       size_.disableFlag});
    if (!runtime_->started() ||
        !runtime_->waitForDocument(
            [&](const nlohmann::json& d) {
              return d["outputs"][size_.stateKey]["connected"] == true;
            },
            10000)) {
      std::fprintf(stderr, "the runtime did not connect to its router\n%s",
                   runtime_ ? runtime_->errorOutput().c_str() : "");
      return false;
    }
    return true;
  }

  RuntimeProcess& runtime() { return *runtime_; }

  // Stops the runtime (its eof ends the router and, through it, the consumers); its exit code.
  int stop() {
    const int code = runtime_ ? runtime_->stop() : -1;
    router_->waitForExit(10000);
    return code;
  }

 private:
  const TempDir& dir_;
  RouteSize size_;
  std::uint16_t ingress_;
  std::uint16_t egress_;
  std::unique_ptr<ChildProcess> router_;
  std::unique_ptr<RuntimeProcess> runtime_;
};

// Where a generation's clock started: the runtime's tick of sequence with pts P happened at
// firstOutputAtNs + (P - firstOutputPtsNs), on the monotonic clock all processes share.
struct GenerationClock {
  std::uint64_t generation = 0;
  std::int64_t firstOutputAtNs = 0;
  std::uint64_t firstOutputPtsNs = 0;
};

inline std::vector<GenerationClock> generationClocks(const nlohmann::json& document) {
  std::vector<GenerationClock> clocks;
  if (!document.is_object() || !document["generations"].is_array()) {
    return clocks;
  }
  for (const nlohmann::json& g : document["generations"]) {
    const nlohmann::json& clock = g["clock"];
    if (!clock.is_object() || clock["firstOutputAtNs"].get<std::int64_t>() == 0) {
      continue;
    }
    clocks.push_back({g["outputGeneration"].get<std::uint64_t>(),
                      clock["firstOutputAtNs"].get<std::int64_t>(),
                      clock["firstOutputPtsNs"].get<std::uint64_t>()});
  }
  return clocks;
}

// The tick time of a frame with `ptsNs`: from the latest generation that started at or before it.
inline std::optional<std::int64_t> tickOf(const std::vector<GenerationClock>& clocks,
                                          std::uint64_t ptsNs) {
  const GenerationClock* best = nullptr;
  for (const GenerationClock& c : clocks) {
    if (c.firstOutputPtsNs <= ptsNs && (best == nullptr || c.firstOutputPtsNs > best->firstOutputPtsNs)) {
      best = &c;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  return best->firstOutputAtNs + static_cast<std::int64_t>(ptsNs - best->firstOutputPtsNs);
}

using Arrival = EgressArrival;

// A bare consumer of a router egress: nothing runs between two reads, so it is the floor any
// consumer on that egress sees.
class BareConsumer : public EgressReader {
 public:
  explicit BareConsumer(std::uint16_t egressPort) : EgressReader(egressPort, "bench-bare", 5000) {}
};

// The top-level window of process `pid` on `display`, 0 while there is none.
inline std::uint64_t windowOfProcess(const std::string& display, int pid) {
  const platform::WindowListing listing = platform::listTopLevelWindows(display);
  for (const platform::TopLevelWindow& w : listing.windows) {
    if (static_cast<int>(w.processId) == pid) {
      return w.id;
    }
  }
  return 0;
}

// Waits for the window of `pid` and gives it the client size `width` x `height`; 0 on failure.
inline std::uint64_t sizeWindowOfProcess(const std::string& display, int pid, std::uint32_t width,
                                         std::uint32_t height) {
  std::uint64_t id = 0;
  if (!testing::eventually([&] { return (id = windowOfProcess(display, pid)) != 0; }, 20000, 50)) {
    return 0;
  }
  if (!platform::requestWindowResize(display, id, width, height)) {
    return 0;
  }
  const bool sized = testing::eventually(
      [&] {
        for (const platform::TopLevelWindow& w : platform::listTopLevelWindows(display).windows) {
          if (w.id == id) {
            return w.clientWidth == width && w.clientHeight == height;
          }
        }
        return false;
      },
      5000, 20);
  return sized ? id : 0;
}

// kestova-output-window as a process on `display`, playing the router egress `egressPort` with
// audio to the "fake" output, or with `soundServer` (a PULSE_SERVER value) to the sound server,
// and `extraArguments` after its own; its summary goes to <dir>/<name>-summary.json.
inline std::unique_ptr<ChildProcess> startWindowProcess(
    const TempDir& dir, std::uint16_t egressPort, const std::string& display,
    const std::string& name, const std::string& soundServer = {},
    const std::vector<std::string>& extraArguments = {}) {
  std::vector<std::pair<std::string, std::string>> environment{{"DISPLAY", display}};
  if (!soundServer.empty()) {
    environment.emplace_back("PULSE_SERVER", soundServer);
  }
  std::vector<std::string> arguments{"--endpoint",     std::to_string(egressPort),
                                     "--name",         name,
                                     "--audio-output", soundServer.empty() ? "fake" : "wasapi",
                                     "--summary-path", dir / (name + "-summary.json")};
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  return std::make_unique<ChildProcess>("kestova-output-window", std::move(arguments), dir.path(),
                                        name, std::move(environment));
}

// The full path of `program` on PATH; empty when it is not installed.
inline std::string findOnPath(const std::string& program) {
  const std::optional<std::string> path = platform::environmentVariable("PATH");
  std::string rest = path.value_or("/usr/local/bin:/usr/bin:/bin");
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / program;
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) {
      return candidate.string();
    }
    rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
  }
  return {};
}

// Nearest-rank quantile of sorted values.
inline double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) {
    return 0;
  }
  const double rank = std::ceil(q * static_cast<double>(sorted.size()));
  const auto index = static_cast<std::size_t>(std::max(rank, 1.0)) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

// Least-squares slope of (seconds, value) samples, per hour.
inline double slopePerHour(const std::vector<std::pair<double, double>>& samples) {
  if (samples.size() < 2) {
    return 0;
  }
  double meanT = 0;
  double meanV = 0;
  for (const auto& [t, v] : samples) {
    meanT += t;
    meanV += v;
  }
  meanT /= static_cast<double>(samples.size());
  meanV /= static_cast<double>(samples.size());
  double covariance = 0;
  double variance = 0;
  for (const auto& [t, v] : samples) {
    covariance += (t - meanT) * (v - meanV);
    variance += (t - meanT) * (t - meanT);
  }
  return variance == 0 ? 0 : covariance / variance * 3600.0;
}

}  // namespace kestova::bench::window
