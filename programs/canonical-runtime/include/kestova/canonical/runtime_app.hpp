#pragma once
// Start-up, main loop and stop sequence of kestova-canonical-runtime.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestova/canonical/runtime_model.hpp"

namespace kestova::canonical {

// The input side plugs in here. `acceptInputLoop` runs on its own thread with the input listener
// (non-blocking) until the run flag clears; it joins its session threads before it returns. An
// input socket it makes active is published in runtime.activeInputSocket: the stop sequence takes
// it from there, shuts it down, and closes it after this thread has been joined. Without the hook
// the runtime listens on its input endpoint and clocks black and silence.
struct RuntimeHooks {
  std::function<void(CanonicalRuntime&, platform::SocketHandle listener)> acceptInputLoop;
};

struct RuntimeEnvironment {
  std::optional<std::string> readyVideoFrames;  // KESTOVA_DIAGNOSTIC_READY_VIDEO_FRAMES
  std::uint32_t processId = 0;
};

inline constexpr std::int64_t kStatePublishIntervalNs = 200'000'000;
inline constexpr std::int64_t kStopFilePollMs = 25;

// The whole run; returns the process exit code: 2 for option and start-up errors and a failed
// input listener, 3 for a refused initial barrier, 4 when the run ended failed, 0 otherwise.
// The caller installs the stop signal handlers first.
int runCanonicalRuntime(const std::vector<std::string>& arguments,
                        const RuntimeEnvironment& environment, const RuntimeHooks& hooks);

}  // namespace kestova::canonical
