#pragma once
// The OSD sideband client: the host application's side of the operator overlay's pipe. It sends
// `operator-monitor.state` lines (a generated countdown, or raw lines from standard input) and
// prints what the OSD sends back (its close request).

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

namespace kestova::host_stand_in {

inline constexpr const char* kDefaultSidebandPipe = "\\\\.\\pipe\\talovin2-operator-monitor-osd";

struct SidebandClientOptions {
  std::string pipeName = kDefaultSidebandPipe;
  std::uint32_t schemaVersion = 2;     // 1 or 2
  double statesPerSecond = 4.0;        // generated states
  std::optional<std::uint64_t> stateLimit;  // send this many states, then only listen
  std::uint64_t firstRevision = 1;
  std::uint32_t countdownSeconds = 30;  // the remain countdown starts here and repeats
  bool fromStandardInput = false;       // raw lines from standard input instead
  bool reconnect = true;                // connect again after the OSD closed the pipe
};

// What the generated state number `index` (0 = the first) shows, `elapsedSeconds` after the
// start: the remain text counts down from the countdown to 0 and starts again; it is green, then
// orange in the last third and red in the last sixth; FTB is on every other 4 seconds and DSK
// every other 6 seconds (schema 2 only).
struct CountdownView {
  std::uint64_t revision = 0;
  std::uint32_t remainSeconds = 0;
  std::string remainColor;
  bool ftbActive = false;
  bool dskActive = false;
};
CountdownView countdownView(const SidebandClientOptions& options, std::uint64_t index,
                            std::uint64_t elapsedSeconds);

// The state line (JSON, without its line feed) of a view.
std::string countdownStateLine(const SidebandClientOptions& options, const CountdownView& view);

// "HH:MM:SS".
std::string clockText(std::uint64_t seconds);

class SidebandClientRole {
 public:
  SidebandClientRole(SidebandClientOptions options, std::FILE* out);

  // Runs until the state limit is reached and the OSD closes the pipe, standard input ends and
  // the OSD closes the pipe, a close request arrives, `endNs` (monotonic; negative: none) passes
  // or a descriptor of `cancelFds` becomes readable. Prints "-> " before each line sent, "<- "
  // before each line received, and "sideband connected" / "sideband disconnected" lines.
  // 0 on every such end; 1 after a message on standard error when the pipe cannot be used.
  int run(std::span<const int> cancelFds, std::int64_t endNs);

 private:
  SidebandClientOptions options_;
  std::FILE* out_;
};

}  // namespace kestova::host_stand_in
