// pwsh (stand-in): acts as the worker script that the add-on host and the worker launcher start
// through the shell, so that supervision can be tried and tested without the real shell.
//
// It takes the launcher's `-NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass -File
// <script> --role <role>` prefix, or none, then the lifecycle options the add-on host appends:
// `--stop-event <name> --ready-event <name> --heartbeat-event <name>`. It opens the named events
// (each one optional), sets the ready event, pulses the heartbeat event and exits 0 when the stop
// event is set or a stop signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) arrives.
//
// Options to misbehave, as flags after the script (or anywhere when started bare) or as
// environment variables (a flag wins; KESTOVA_PWSH_ROLES=input,core limits the variables other
// than the log to those roles):
//   --ready-after-ms N         KESTOVA_PWSH_READY_AFTER_MS        ready N ms after start (0)
//   --never-ready              KESTOVA_PWSH_NEVER_READY=1         never set ready
//   --heartbeat-ms N           KESTOVA_PWSH_HEARTBEAT_MS          pulse period after ready (50)
//   --stop-pulsing-after-ms N  KESTOVA_PWSH_STOP_PULSING_AFTER_MS stop pulsing N ms after ready
//   --exit-after-ms N          KESTOVA_PWSH_EXIT_AFTER_MS         exit on its own N ms after start
//   --exit-code C              KESTOVA_PWSH_EXIT_CODE             the code of that exit (0)
//   --ignore-stop              KESTOVA_PWSH_IGNORE_STOP=1         keep running after the stop
//   --stop-delay-ms N          KESTOVA_PWSH_STOP_DELAY_MS         exit N ms after the stop
//   --stop-exit-code C         KESTOVA_PWSH_STOP_EXIT_CODE        code of the exit on stop (0)
//   --spawn-grandchild         KESTOVA_PWSH_SPAWN_GRANDCHILD=1    start a copy that sleeps forever
//   --log FILE                 KESTOVA_PWSH_LOG                   append what it sees and does
//
// The log holds one record per line, "<pid> <what> <value>": "argv[i] <text>", "cwd <path>",
// "TALOVIN2_ADDON_CONTROLLER_PID <value>", "TALOVIN2_ADDON_HOST_PID <value>" ("(unset)" when
// missing), "grandchild <pid>", "ready", "stop", "stop-ignored", "exit <code>". Line breaks in a
// value are written as "\n" so that a record stays one line. Each record is one append, so the
// workers of one host may share a file.
//
// Exit codes: 0 on stop (or --stop-exit-code), --exit-code for the unprompted exit, 1 when an
// event cannot be opened, 2 for a bad option.
//
// Runner mode: `--run-component PROGRAM` with any number of `--component-arg VALUE` (worker
// arguments, so the add-on host passes them as `--operator-monitor-worker-arg` pairs and the
// launcher hands them on after `--role`). Instead of acting as the worker itself, the stand-in
// runs PROGRAM with the component arguments in order followed by `--stop-event S --ready-event R`
// (the names it was given), so that a component such as `operator-monitor-osd` opens the host's
// events itself and sets the host's ready event when it really is ready. The stand-in opens only
// the heartbeat event and pulses it every --heartbeat-ms while PROGRAM runs (that component has
// no heartbeat of its own), and exits with PROGRAM's exit code (128 + signal when it was killed).
// A component argument may hold "{controller-window}": it becomes the decimal id of the first
// top-level window (not a transient one) of the process TALOVIN2_ADDON_CONTROLLER_PID names,
// waited for up to 10 s; the host application's stand-in is that controller, so the OSD finds the
// window it overlays as the real worker script would find the operator monitor. PROGRAM starts
// in this process's group (the host's group kill ends it) with a parent-death signal, and with
// the standard streams and working directory inherited. A stop signal to the stand-in is passed
// on to PROGRAM as SIGTERM. The misbehaviour options do not apply in this mode. The log records
// "component <path>", "component-argv[i] <text>", "component-pid <pid>", "component-exit <code>"
// and "exit <code>". Exit code 1 when PROGRAM cannot be started or the window is not found.
// With --component-stop-only PROGRAM gets only `--stop-event S` (a component that never opens
// the ready event, such as the capture program in Input Adapter mode); the stand-in opens the
// ready event itself and sets it once PROGRAM has started (logged as "ready"), as the worker
// script does for such a component.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/file_io.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/stop_signal.hpp"
#include "kestova/platform/x11_window.hpp"
#include "worker_options.hpp"

namespace {

using namespace kestova;
using pwsh_stand_in::WorkerOptions;

class Log {
 public:
  explicit Log(std::string path) : path_(std::move(path)), pid_(platform::currentProcessId()) {}

  void record(const std::string& what, const std::string& value = {}) const {
    if (path_.empty()) {
      return;
    }
    std::string line = std::to_string(pid_) + " " + what;
    if (!value.empty()) {
      line += ' ';
      for (const char c : value) {
        if (c == '\n') {
          line += "\\n";
        } else if (c == '\r') {
          line += "\\r";
        } else {
          line += c;
        }
      }
    }
    line += '\n';
    platform::appendToFile(path_, line);
  }

 private:
  std::string path_;
  pid_t pid_;
};

std::optional<platform::NamedEvent> openEvent(const std::string& name, const char* what) {
  std::uint32_t error = 0;
  auto event = platform::NamedEvent::open(name, &error);
  if (!event) {
    std::fprintf(stderr, "pwsh (stand-in): cannot open the %s event \"%s\" (code %u)\n", what,
                 name.c_str(), error);
  }
  return event;
}

// The grandchild: a process the worker leaves behind, which only a group kill ends.
int runGrandchild() {
  std::uint32_t error = 0;
  auto never = platform::LocalEvent::create(platform::EventReset::manual, false, &error);
  if (!never) {
    return 1;
  }
  for (;;) {
    never->wait(-1);
  }
}

constexpr std::int64_t kNsPerMs = 1'000'000;

// What the stand-in was started with: its arguments, working directory and the two session
// variables the add-on host sets.
void logInvocation(const Log& log, const std::vector<std::string>& argv) {
  for (std::size_t i = 0; i < argv.size(); ++i) {
    log.record("argv[" + std::to_string(i) + "]", argv[i]);
  }
  std::error_code ec;
  log.record("cwd", std::filesystem::current_path(ec).string());
  for (const char* name : {"TALOVIN2_ADDON_CONTROLLER_PID", "TALOVIN2_ADDON_HOST_PID"}) {
    log.record(name, platform::environmentVariable(name).value_or("(unset)"));
  }
}

int runWorker(const WorkerOptions& o, const std::vector<std::string>& argv) {
  const Log log(o.logPath);
  logInvocation(log, argv);

  std::optional<platform::NamedEvent> stop, ready, heartbeat;
  if (!o.stopEvent.empty() && !(stop = openEvent(o.stopEvent, "stop"))) {
    return 1;
  }
  if (!o.readyEvent.empty() && !(ready = openEvent(o.readyEvent, "ready"))) {
    return 1;
  }
  if (!o.heartbeatEvent.empty() && !(heartbeat = openEvent(o.heartbeatEvent, "heartbeat"))) {
    return 1;
  }

  std::optional<platform::Process> grandchild;
  if (o.spawnGrandchild) {
    platform::ProcessOptions options;
    options.executable = platform::selfExecutablePath();
    options.arguments = {"--grandchild"};
    options.standardInput = platform::ChildStdio::null();
    options.standardOutput = platform::ChildStdio::null();
    options.standardError = platform::ChildStdio::null();
    platform::StartError error;
    // No job and no group of its own: it stays in this worker's group, as a program the
    // script starts stays in the worker's job.
    grandchild = platform::Process::start(options, nullptr, &error);
    if (grandchild) {
      log.record("grandchild", std::to_string(grandchild->pid()));
    } else {
      std::fprintf(stderr, "pwsh (stand-in): cannot start the grandchild (code %u)\n",
                   error.code);
    }
  }

  const std::int64_t startNs = platform::nowNs();
  std::optional<std::int64_t> readyAt;
  if (!o.neverReady && ready) {
    readyAt = startNs + o.readyAfterMs * kNsPerMs;
  }
  std::optional<std::int64_t> readyNs;       // when ready was set
  std::optional<std::int64_t> nextPulseNs;
  std::optional<std::int64_t> exitAt;
  int exitCode = o.exitCode;
  if (o.exitAfterMs) {
    exitAt = startNs + *o.exitAfterMs * kNsPerMs;
  }
  bool watchStop = true;  // false once a stop was taken (ignored or answered late)

  for (;;) {
    const std::int64_t now = platform::nowNs();
    if (exitAt && now >= *exitAt) {
      log.record("exit", std::to_string(exitCode));
      return exitCode;
    }
    if (readyAt && now >= *readyAt) {
      readyAt.reset();
      ready->set();
      readyNs = now;
      log.record("ready");
      if (heartbeat) {
        nextPulseNs = now;
      }
    }
    if (nextPulseNs && now >= *nextPulseNs) {
      if (o.stopPulsingAfterMs && now - *readyNs >= *o.stopPulsingAfterMs * kNsPerMs) {
        nextPulseNs.reset();
        log.record("heartbeat-stopped");
      } else {
        heartbeat->set();
        // Periods are counted from the last pulse, not from a fixed grid: a late wake must not
        // be followed by a burst of catch-up pulses.
        nextPulseNs = now + o.heartbeatPeriodMs * kNsPerMs;
      }
    }

    std::optional<std::int64_t> next;
    for (const auto& candidate : {readyAt, nextPulseNs, exitAt}) {
      if (candidate && (!next || *candidate < *next)) {
        next = candidate;
      }
    }
    const std::int64_t timeoutMs =
        next ? std::max<std::int64_t>(0, (*next - platform::nowNs() + kNsPerMs - 1) / kNsPerMs)
             : -1;
    std::vector<platform::WaitObject> objects;
    if (watchStop) {
      objects.push_back(platform::WaitObject::descriptor(platform::stopSignalEventHandle()));
      if (stop) {
        objects.push_back(*stop);
      }
    }
    if (objects.empty()) {
      platform::sleepForMs(timeoutMs < 0 ? 1000 : timeoutMs);
      continue;
    }
    const platform::EventWaitResult result = platform::waitAny(objects, timeoutMs);
    if (result.status == platform::EventWaitResult::Status::failed) {
      std::fprintf(stderr, "pwsh (stand-in): waiting failed (code %u)\n", result.error);
      return 1;
    }
    if (!result.signalled()) {
      continue;
    }
    // The stop event is manual-reset and the stop-signal descriptor stays readable, so a stop
    // that is taken is no longer waited for (it would end every later wait at once).
    watchStop = false;
    log.record("stop");
    if (o.ignoreStop) {
      log.record("stop-ignored");
      continue;
    }
    const std::int64_t stopExitAt = platform::nowNs() + o.stopDelayMs * kNsPerMs;
    if (!exitAt || stopExitAt < *exitAt) {
      exitAt = stopExitAt;
      exitCode = o.stopExitCode;
    }
  }
}

// The first top-level window of the controller process, as the worker script finds the host
// application's window it works on. The controller may still be mapping its window, so the
// listing is retried for a while.
std::optional<std::uint64_t> findControllerWindow(std::string& error) {
  const std::optional<std::string> text = platform::environmentVariable("TALOVIN2_ADDON_CONTROLLER_PID");
  std::uint64_t pid = 0;
  if (text && !text->empty() && text->size() <= 10 &&
      text->find_first_not_of("0123456789") == std::string::npos) {
    pid = std::stoull(*text);
  }
  if (pid == 0 || pid > 0xFFFFFFFFull) {
    error = "TALOVIN2_ADDON_CONTROLLER_PID does not name a process";
    return std::nullopt;
  }
  const std::int64_t deadline = platform::nowNs() + 10'000 * kNsPerMs;
  for (;;) {
    const platform::WindowListing listing = platform::listTopLevelWindows();
    if (listing.ok) {
      for (const platform::TopLevelWindow& window : listing.windows) {
        if (window.processId == pid && !window.owned) {
          return window.id;
        }
      }
    }
    if (platform::nowNs() >= deadline) {
      error = listing.ok ? "process " + std::to_string(pid) + " has no top-level window"
                         : "cannot list the windows: " + listing.detail;
      return std::nullopt;
    }
    platform::sleepForMs(50);
  }
}

// Runner mode (see the top of this file).
int runComponent(const WorkerOptions& o, const std::vector<std::string>& argv) {
  const Log log(o.logPath);
  logInvocation(log, argv);
  std::optional<platform::NamedEvent> heartbeat, ready;
  if (!o.heartbeatEvent.empty() && !(heartbeat = openEvent(o.heartbeatEvent, "heartbeat"))) {
    log.record("exit", "1");
    return 1;
  }
  if (o.componentStopOnly && !o.readyEvent.empty() && !(ready = openEvent(o.readyEvent, "ready"))) {
    log.record("exit", "1");
    return 1;
  }
  const pwsh_stand_in::ComponentCommand command =
      pwsh_stand_in::componentCommand(o, findControllerWindow);
  if (!command.error.empty()) {
    std::fprintf(stderr, "pwsh (stand-in): %s\n", command.error.c_str());
    log.record("exit", "1");
    return 1;
  }
  log.record("component", o.runComponent);
  for (std::size_t i = 0; i < command.arguments.size(); ++i) {
    log.record("component-argv[" + std::to_string(i + 1) + "]", command.arguments[i]);
  }

  platform::ProcessOptions options;
  options.executable = o.runComponent;
  options.arguments = command.arguments;
  // The component stays in this group, as whatever the worker script starts stays in the worker's
  // job: the host's kill of the group ends it. The parent-death signal covers this stand-in's own
  // abrupt death.
  options.killWithParent = true;
  platform::StartError startError;
  std::optional<platform::Process> child = platform::Process::start(options, nullptr, &startError);
  if (!child) {
    std::fprintf(stderr, "pwsh (stand-in): cannot start %s (code %u)\n", o.runComponent.c_str(),
                 startError.code);
    log.record("exit", "1");
    return 1;
  }
  log.record("component-pid", std::to_string(child->pid()));
  if (ready) {
    ready->set();
    log.record("ready");
  }
  std::uint32_t error = 0;
  const std::optional<platform::ProcessHandle> handle =
      platform::ProcessHandle::open(child->pid(), &error);

  bool stopForwarded = false;
  std::int64_t nextPulseNs = platform::nowNs();
  std::optional<int> exitCode;
  while (!(exitCode = child->exitCode())) {
    const std::int64_t now = platform::nowNs();
    if (heartbeat && now >= nextPulseNs) {
      heartbeat->set();
      nextPulseNs = now + o.heartbeatPeriodMs * kNsPerMs;
    }
    const std::int64_t timeoutMs =
        heartbeat ? std::max<std::int64_t>(0, (nextPulseNs - now + kNsPerMs - 1) / kNsPerMs) : -1;
    std::vector<platform::WaitObject> objects;
    if (handle) {
      objects.push_back(platform::WaitObject::descriptor(handle->waitHandle()));
    }
    if (!stopForwarded) {
      objects.push_back(platform::WaitObject::descriptor(platform::stopSignalEventHandle()));
    }
    if (objects.empty()) {
      // Nothing to wait on but the child itself (its handle could not be opened).
      child->waitForExit(timeoutMs < 0 ? 1000 : timeoutMs);
      continue;
    }
    const platform::EventWaitResult result = platform::waitAny(objects, timeoutMs);
    if (result.status == platform::EventWaitResult::Status::failed) {
      child->waitForExit(timeoutMs < 0 ? 1000 : std::min<std::int64_t>(timeoutMs, 1000));
      continue;
    }
    const std::size_t stopIndex = handle ? 1 : 0;
    if (result.signalled() && !stopForwarded && result.index == stopIndex) {
      stopForwarded = true;
      log.record("stop");
      child->sendSignal(platform::Process::Signal::terminate);
    }
  }
  log.record("component-exit", std::to_string(*exitCode));
  log.record("exit", std::to_string(*exitCode));
  return *exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignoreBrokenPipeSignal();
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const pwsh_stand_in::ParseResult parsed =
      pwsh_stand_in::parseWorkerOptions(arguments, platform::environmentVariable);
  if (parsed.options.grandchild) {
    return runGrandchild();
  }
  if (parsed.options.help) {
    std::fputs(pwsh_stand_in::usageText().c_str(), stdout);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "pwsh (stand-in): %s (see --help)\n", parsed.error.c_str());
    return 2;
  }
  if (!platform::installStopSignalHandlers()) {
    std::fprintf(stderr, "pwsh (stand-in): cannot install the stop signal handlers\n");
    return 1;
  }
  std::vector<std::string> all(argv, argv + argc);
  if (!parsed.options.runComponent.empty()) {
    return runComponent(parsed.options, all);
  }
  return runWorker(parsed.options, all);
}
