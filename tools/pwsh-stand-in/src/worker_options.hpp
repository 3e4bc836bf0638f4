#pragma once
// The pwsh stand-in's command line and environment, read into one plain value.
//
// The stand-in is started either the way the worker launcher starts the real shell
// (`-NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass -File <script> --role <role> ...`)
// or bare, with the worker arguments only. Shell switches before `-File` are accepted and ignored;
// what follows the script is read as the worker's own arguments: `--role`, the three lifecycle
// event options the add-on host appends, and the misbehaviour options listed in main.cpp. Every
// misbehaviour option can also come from an environment variable, so that a launcher that passes
// fixed arguments can still be given a misbehaving worker; a flag wins over its variable.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestova::pwsh_stand_in {

struct WorkerOptions {
  std::string script;         // the -File argument, empty when started bare
  std::string role;           // --role
  std::string stopEvent;      // --stop-event
  std::string readyEvent;     // --ready-event
  std::string heartbeatEvent; // --heartbeat-event

  std::int64_t readyAfterMs = 0;      // delay before the ready event is set
  bool neverReady = false;
  std::int64_t heartbeatPeriodMs = 50;
  std::optional<std::int64_t> stopPulsingAfterMs;  // counted from ready
  std::optional<std::int64_t> exitAfterMs;          // an unprompted exit, counted from start
  int exitCode = 0;                                 // code of that exit
  bool ignoreStop = false;
  std::int64_t stopDelayMs = 0;       // time between the stop event and the exit
  int stopExitCode = 0;               // code of the exit that answers a stop
  bool spawnGrandchild = false;
  std::string logPath;                // append argv, cwd, the session variables and events

  // Runner mode: run this program instead of acting as the worker itself (--run-component).
  std::string runComponent;
  std::vector<std::string> componentArguments;  // --component-arg, in order, before expansion
  // --component-stop-only: PROGRAM takes only the stop event (it never opens the ready event, as
  // the capture program); the stand-in sets the ready event itself once PROGRAM has started.
  bool componentStopOnly = false;

  // Internal: the grandchild mode (sleeps until killed).
  bool grandchild = false;
  bool help = false;
};

struct ParseResult {
  WorkerOptions options;
  std::string error;  // empty when the arguments are valid
};

// The environment lookup, injectable for tests.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;

// Reads argv[1..] and the environment. Unknown worker arguments are ignored: the real script
// takes arguments of its own that the stand-in does not act on.
ParseResult parseWorkerOptions(const std::vector<std::string>& arguments,
                               const EnvironmentLookup& environment);

// The placeholder a component argument may hold, replaced by the decimal id of the controller's
// window (see `expandComponentArguments`).
inline constexpr const char* kControllerWindowPlaceholder = "{controller-window}";

// Finds the controller's window: its id, or nullopt with `error` set.
using WindowLookup = std::function<std::optional<std::uint64_t>(std::string& error)>;

struct ComponentCommand {
  std::vector<std::string> arguments;  // argv[1..] of the component
  std::string error;                   // empty when the arguments could be built
};

// The component's arguments: each --component-arg with every "{controller-window}" replaced
// (the lookup runs at most once, and only when a placeholder is there), then the worker's own
// `--stop-event` and `--ready-event` pairs (each only when given; the ready pair not with
// --component-stop-only), so that the component opens the host's events itself and its ready is
// the worker's ready.
ComponentCommand componentCommand(const WorkerOptions& options, const WindowLookup& lookup);

std::string usageText();

}  // namespace kestova::pwsh_stand_in
