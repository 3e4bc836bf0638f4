#pragma once
// The add-on host's command line: the control pipe's name, the controller's process id and the
// worker programs to supervise, turned into one validated HostOptions record, and from it the
// ordered list of WorkerSpec entries the supervisor runs.
//
// Arguments are UTF-8 byte strings exactly as the process received them; every text kept here
// (paths, worker arguments, the pipe name) is stored as those bytes. Paths are made absolute
// against the current directory and lexically normalised, so a worker started later from another
// working directory still finds its program. Every failure is a std::exception whose message is
// the text the entry prints after "addon-host error: ".

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestova::addon_host {

// The launch settings of one worker.
struct WorkerSpec {
  std::string name;                             // worker, input, core, output, ndi, operatorMonitor
  std::string executable;                       // absolute path; empty: none given
  std::vector<std::string> arguments;           // in command-line order
  std::optional<std::string> workingDirectory;  // absolute path; absent: the host's
  std::int64_t readyTimeoutMs = 2000;
  std::int64_t heartbeatTimeoutMs = 1000;
  std::int64_t stopTimeoutMs = 1500;
  std::uint32_t restartLimit = 2;
  std::int64_t restartBackoffMs = 100;
  std::int64_t restartBackoffMaxMs = 1000;
  bool isGenericWorker = false;
};

// Index of each component worker in HostOptions::componentWorkers.
enum class ComponentWorker : std::size_t { input = 0, core, output, ndi, operatorMonitor };
inline constexpr std::size_t componentWorkerCount = 5;

inline constexpr std::string_view defaultPipeName = R"(\\.\pipe\talovin2-kestova-addon-control)";

WorkerSpec makeGenericWorkerSpec();
std::array<WorkerSpec, componentWorkerCount> makeDefaultComponentWorkers();

struct HostOptions {
  std::string pipeName{defaultPipeName};
  std::uint32_t controllerPid = 0;  // 0: not given
  WorkerSpec genericWorker = makeGenericWorkerSpec();
  std::array<WorkerSpec, componentWorkerCount> componentWorkers = makeDefaultComponentWorkers();
  bool genericWorkerGiven = false;
  bool componentOptionSeen = false;
  bool inputWorkerGiven = false;
  bool coreWorkerGiven = false;
  bool outputWorkerGiven = false;
  bool ndiWorkerGiven = false;
  bool operatorMonitorWorkerGiven = false;
  bool exitOnDisconnect = false;

  WorkerSpec& component(ComponentWorker which) {
    return componentWorkers[static_cast<std::size_t>(which)];
  }
  const WorkerSpec& component(ComponentWorker which) const {
    return componentWorkers[static_cast<std::size_t>(which)];
  }
};

// What the command line asks for: run with these options, or print the usage and exit 0.
// The parser never prints or exits itself, so callers (and tests) see --help as a value.
struct HostCommandLine {
  bool helpRequested = false;  // --help / -h: options are default; the entry prints usage, exit 0
  HostOptions options;
};

// Advances `index` by one and returns that argument; past the end throws "missing option value".
std::string takeOptionValue(int& index, int argc, const char* const* argv);

// A signed base-10 number (leading white space and a sign accepted) that must consume the whole
// value and lie within [minimum, maximum], else `message`. No digits: "invalid stoll argument";
// beyond 64 bits: "stoll argument out of range".
std::int64_t parseBoundedInteger(std::string_view value, std::int64_t minimum,
                                 std::int64_t maximum, const std::string& message);

// Scans argv[1..argc-1] and validates the result; throws on the first error.
HostCommandLine parseHostOptions(int argc, const char* const* argv);

// Copies of the selected worker set's specs, in list order.
std::vector<WorkerSpec> makeWorkerSpecs(const HostOptions& options);

// The usage text, one line feed after each line; printHostUsage writes it to standard output.
std::string hostUsageText();
void printHostUsage();

}  // namespace kestova::addon_host
