#pragma once
// Command line and environment of kestova-canonical-runtime.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestova::canonical {

inline constexpr const char* kReadyVideoFramesVariable = "KESTOVA_DIAGNOSTIC_READY_VIDEO_FRAMES";
inline constexpr std::uint32_t kProductionReadyVideoFrames = 4;

struct RuntimeOptions {
  std::string inputEndpoint = "kestova-core-input";
  std::string liveEndpoint = "kestova-live-ingress";
  std::string highQualityEndpoint = "kestova-high-quality-ingress";
  std::string programThruEndpoint;
  std::string lowLatencyEndpoint;
  std::string statePath;
  std::string summaryPath;
  std::string stopFile;
  std::uint32_t configuredReadyVideoFrames = kProductionReadyVideoFrames;
  bool diagnosticOverride = false;
  bool programThruOnly = false;
  bool programSharedFastPath = false;
  bool lowLatencyLive = false;
  std::string errorText;
};

// Parses the arguments after the program name. `readyFramesVariable` is the value of
// KESTOVA_DIAGNOSTIC_READY_VIDEO_FRAMES, absent when the variable is not set. A problem is
// reported in errorText; the caller prints it.
RuntimeOptions parseRuntimeOptions(const std::vector<std::string>& arguments,
                                   const std::optional<std::string>& readyFramesVariable);

// The start-up checks that follow parsing: the text of the first failed check (without the
// "core: " prefix), or empty when the options can run.
std::string checkRuntimeOptions(const RuntimeOptions& options);

}  // namespace kestova::canonical
