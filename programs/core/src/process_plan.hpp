#pragma once
// The plan of a run's children: one router per route, one output window per consumer and the
// canonical media runtime, with the loopback endpoint names that bind them together and the
// exact argument list of each.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configuration.hpp"
#include "kestova/platform/process.hpp"

namespace kestova::core {

struct RunState;

struct RouteSpec {
  std::string id;  // "live", "high-quality", "live-ultra-low-latency" or the Program Thru id
  std::uint64_t capacityBytes = 0;
  bool videoReferenceOnly = false;
};

// The exit code a process has before it has been seen to end (the Windows "still active").
inline constexpr std::uint32_t kStillActiveExitCode = 259;
// The exit code recorded for a child that could not be started, or whose start was given up
// because an earlier required child could not start.
inline constexpr std::uint32_t kStartFailedExitCode = 127;

struct ManagedProcessSpec {
  std::string id;
  std::string kind;  // "router", "output-adapter" or "media-runtime"
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // without the program name
  std::optional<platform::Process> process;  // none until started, cleared at the end
  std::uint32_t processId = 0;
  std::string consumerSessionId;  // output windows only
  bool forced = false;
  bool started = false;
  bool exited = false;
  bool exitedWhileStopping = false;
  std::uint32_t exitCode = kStillActiveExitCode;
};

// The loopback endpoint names of one run; every name ends with the first eight characters of
// the instance id.
struct EndpointNames {
  std::string id8;
  std::string canonicalInput;
  std::map<std::string, std::string> ingress;  // route id -> name
  std::map<std::string, std::string> egress;   // route id -> name
  std::string programShared;                   // empty unless shared textures are configured
};

bool isRouteInPlan(const CoreConfiguration& configuration, std::string_view profileId);
std::string consumerRouteKey(const ConsumerConfig& consumer);
std::vector<RouteSpec> buildRoutePlan(const CoreConfiguration& configuration);
bool isUltraLowLatencyRouter(const RunState& run, const ManagedProcessSpec& spec);
bool isRequiredProcess(const RunState& run, const ManagedProcessSpec& spec);

// "<folder of the Core program>/<name>".
std::filesystem::path resolveManagedExecutable(const std::filesystem::path& programPath,
                                               std::string_view name);

// instanceId + ":consumer:" + consumer id + ":" + a fresh GUID text.
std::string makeConsumerSessionId(std::string_view instanceId, std::string_view consumerId);

ManagedProcessSpec* findManagedProcess(std::vector<ManagedProcessSpec>& specs, std::string_view id);
const ManagedProcessSpec* findManagedProcess(const std::vector<ManagedProcessSpec>& specs,
                                             std::string_view id);

// Every endpoint name a run with this instance id uses.
EndpointNames makeEndpointNames(const CoreConfiguration& configuration, std::string_view instanceId);

// Two names of the list that are equal as text, or that map to the same port; none when every
// name has a port of its own.
struct EndpointClash {
  std::string first;
  std::string second;
  bool sameText = false;
};
std::optional<EndpointClash> findEndpointClash(const CoreConfiguration& configuration,
                                               const EndpointNames& names);

// Fills the run's endpoint names and its list of children (routers, output windows, the
// canonical runtime, in that order). On false, failureReason and failureDetail are set and
// nothing has been started.
bool buildManagedProcessPlan(RunState& run, const std::filesystem::path& programPath);

}  // namespace kestova::core
