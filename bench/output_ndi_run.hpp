#pragma once
// The NDI adapter's process benchmarks share this: the canonical runtime clocking black and silence
// on its High Quality route (1920x1080 NV12 24/1, 2,000 stereo samples a frame) through a real
// kestova-router, and kestova-output-ndi as a host on that router's egress (endpointOverride, the
// high-quality profile and its 96 MiB queue) publishing into the stub NDI runtime, recording off.
// The host's figures come from its own `--command status`.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime_run.hpp"

namespace kestova::bench::ndi {

inline constexpr std::uint64_t kHighQualityQueueBytes = 100663296;
inline constexpr std::uint64_t kSamplesPerBlock = 2000;

// Runtime, router and adapter host on one route; anything extra for the stub goes in
// `stubEnvironment` (NDI_STUB_SEND_DELAY_MS, say).
class AdapterRoute {
 public:
  AdapterRoute(const TempDir& dir, std::vector<std::pair<std::string, std::string>> stubEnvironment = {})
      : dir_(dir), ingress_(testing::freePort()), egress_(testing::freePort()) {
    router_ = startRouter(dir, "router", ingress_, egress_);
    const nlohmann::json config = {{"sourceName", "Kestova benchmark"},
                                   {"profile", "high-quality"},
                                   {"runtimeDirectory", ""},
                                   {"endpointOverride", std::to_string(egress_)},
                                   {"autoStart", true},
                                   {"verbose", false}};
    std::ofstream(dir / "adapter.json") << config.dump(2);
    stubEnvironment.emplace_back("NDI_RUNTIME_DIR_V6", KESTOVA_NDI_STUB_DIR);
    stubEnvironment.emplace_back("NDI_STUB_RECORD", "");
    adapter_ = std::make_unique<ChildProcess>(
        "kestova-output-ndi", std::vector<std::string>{"--config", dir / "adapter.json"}, dir.path(),
        "adapter", std::move(stubEnvironment));
  }
  ~AdapterRoute() {
    if (runtime_) {
      runtime_->stop();
    }
    stopAdapter();
  }

  std::uint16_t egressPort() const { return egress_; }
  ChildProcess& adapter() { return *adapter_; }

  // The host's status, or null when the client failed.
  nlohmann::json status() const {
    ChildProcess client("kestova-output-ndi", {"--command", "status"}, dir_.path(), "status");
    if (!client.started() || client.waitForExit(15000) != 0) {
      return nullptr;
    }
    return nlohmann::json::parse(client.standardOutput(), nullptr, false);
  }

  // Waits until the router has the hellos of `count` consumers (the adapter among them).
  bool waitForConsumers(std::size_t count, std::int64_t timeoutMs) const {
    return testing::eventually(
        [&] {
          const std::string text = router_->standardOutput();
          std::size_t found = 0;
          for (auto at = text.find(" connected role="); at != std::string::npos;
               at = text.find(" connected role=", at + 1)) {
            ++found;
          }
          return found >= count;
        },
        timeoutMs, 20);
  }

  // Starts the runtime on the route and waits until the adapter has the route's barrier.
  bool start() {
    runtime_ = std::make_unique<RuntimeProcess>(
        dir_, std::vector<std::string>{"--high-quality-endpoint", std::to_string(ingress_),
                                       "--disable-live"});
    const bool ok = runtime_->started() && testing::eventually(
                                               [&] {
                                                 const nlohmann::json s = status();
                                                 return s.is_object() && s["generation"] != 0 &&
                                                        s["sentVideoFrames"] != 0;
                                               },
                                               20000, 100);
    if (!ok) {
      std::fprintf(stderr, "the adapter did not take the route\n%s%s",
                   adapter_->standardError().c_str(), runtime_->errorOutput().c_str());
    }
    return ok;
  }

  // Ends the route (the runtime's eof reaches the adapter through the router); the adapter keeps
  // running, waiting for a new connection.
  int stopRoute() {
    const int code = runtime_ ? runtime_->stop() : -1;
    runtime_.reset();
    router_->waitForExit(10000);
    return code;
  }

  // SIGTERM, as a service manager ends it; its exit code, or -1.
  int stopAdapter() {
    if (!adapter_->running()) {
      return adapter_->waitForExit(0).value_or(-1);
    }
    adapter_->signal(platform::Process::Signal::terminate);
    return adapter_->waitForExit(15000).value_or(-1);
  }

 private:
  const TempDir& dir_;
  std::uint16_t ingress_;
  std::uint16_t egress_;
  std::unique_ptr<ChildProcess> router_;
  std::unique_ptr<ChildProcess> adapter_;
  std::unique_ptr<RuntimeProcess> runtime_;
};

}  // namespace kestova::bench::ndi
