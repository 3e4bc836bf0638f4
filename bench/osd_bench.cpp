// The operator overlay (operator-monitor-osd) as a process on a private Xvfb, over a target window
// of this benchmark, fed over its sideband by this benchmark:
// 1. Shown with one static state: the overlay's CPU over the run, next to a plain X client (this
//    benchmark's main thread) that makes the same target geometry queries every 50 ms on its own
//    connection. Target: the overlay under 1% of one core.
// 2. 25 states a second (a remain countdown with rising revisions): the overlay's CPU and its
//    paints; every state must be accepted. Target: under 5% of one core.
// 3. Resident memory (VmRSS) while 100,000 states are sent as fast as the overlay reads them,
//    sampled every 10,000 once the overlay is idle; every state must be accepted. Target: no
//    growth, judged as the least-squares slope over the second half of the run (the first half
//    is the allocator and the X library settling).
//
// CPU is user plus system time of the process over the measured interval, as a share of one core.
// Paints and accepted states come from the overlay's own summary, written when the benchmark sets
// its stop event. 30 s per CPU run; KESTOVA_BENCH_OSD_SECONDS=<s> shortens them and
// KESTOVA_BENCH_OSD_STATES=<n> sets the state count of the memory run (at least 20,000).

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/x11_window.hpp"
#include "runtime_run.hpp"

namespace kb = kestova::bench;
namespace kp = kestova::platform;
namespace kt = kestova::testing;
using kp::nowNs;

namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kBoundMs = 20000;
constexpr const char* kOsdTitle = "TALOVIN2 Vuzovera Zavudoz OSD";

double cpuSecondsOf(int pid) {
  const std::optional<kp::ProcessCpuTime> time = kp::processCpuTime(pid);
  return time ? static_cast<double>(time->totalNs()) / 1e9 : 0;
}

std::uint64_t residentKiB(int pid) {
  const std::optional<kp::ProcessMemory> memory = kp::processMemory(pid);
  return memory ? memory->residentBytes / 1024 : 0;
}

// A state line: a countdown from 99:59 that turns orange under a minute and red under 10 s,
// FTB and DSK switching every few states.
std::string stateLine(std::uint64_t revision) {
  const std::uint64_t left = 5999 - revision % 6000;
  char remain[16];
  std::snprintf(remain, sizeof remain, "%02" PRIu64 ":%02" PRIu64, left / 60, left % 60);
  const char* colour = left < 10 ? "red" : left < 60 ? "orange" : "green";
  nlohmann::ordered_json state = {
      {"schemaVersion", 2},      {"type", "operator-monitor.state"},
      {"revision", revision},    {"enabled", true},
      {"remain", remain},        {"duration", "99:59"},
      {"startMode", "AUTO"},     {"endMode", "NEXT"},
      {"remainColor", colour},   {"ftbActive", revision / 10 % 2 == 1},
      {"dskActive", revision / 25 % 2 == 1}};
  return state.dump() + "\n";
}

// One overlay over a target window of this process, with its events, sideband and summary.
class Overlay {
 public:
  Overlay(const std::string& display, kp::WindowLoop& loop, std::uint64_t target) {
    static int serial = 0;
    const std::string suffix = std::to_string(kp::currentProcessId()) + "-" +
                               std::to_string(++serial);
    const std::string stopName = "Local\\kestova-bench-osd-stop-" + suffix;
    const std::string readyName = "Local\\kestova-bench-osd-ready-" + suffix;
    pipeName_ = std::string(kp::kPipeNamePrefix) + "kestova-bench-osd-" + suffix;
    summaryPath_ = dir_ / "osd-summary.json";
    std::uint32_t error = 0;
    stop_ = kp::NamedEvent::create(stopName, kp::EventReset::manual, false, &error);
    ready_ = kp::NamedEvent::create(readyName, kp::EventReset::manual, false, &error);
    if (!stop_ || !ready_) {
      error_ = "cannot create the overlay's events (code " + std::to_string(error) + ")";
      return;
    }
    process_ = std::make_unique<kt::ChildProcess>(
        "operator-monitor-osd",
        std::vector<std::string>{"--pipe-name", pipeName_, "--stop-event", stopName,
                                 "--ready-event", readyName, "--summary-path", summaryPath_,
                                 "--target-hwnd", std::to_string(target)},
        dir_.path(), "osd", std::vector<std::pair<std::string, std::string>>{{"DISPLAY", display}});
    // The target window's own events are dispatched while the overlay starts.
    const std::int64_t deadline = nowNs() + kBoundMs * kMs;
    while (!ready_->test() && nowNs() < deadline && process_->running()) {
      loop.dispatchUntil(nowNs() + 20 * kMs);
    }
    if (!ready_->setCount()) {
      error_ = "the overlay did not become ready: " + process_->standardError();
      return;
    }
    // Ready comes when the sideband thread has started, which may be before its pipe exists:
    // a client waits while the name is absent, as the host application's client does.
    std::optional<kp::PipeConnection> connection;
    while (!(connection = kp::connectPipe(pipeName_, &error)) && nowNs() < deadline) {
      kp::sleepForMs(10);
    }
    if (!connection) {
      error_ = "cannot connect to the overlay's sideband (code " + std::to_string(error) + ")";
      return;
    }
    connection_ = std::move(*connection);
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int pid() const { return process_->pid(); }

  bool send(std::uint64_t revision) {
    const std::string line = stateLine(revision);
    const auto written = connection_->write(
        std::as_bytes(std::span<const char>(line.data(), line.size())), -1, kBoundMs);
    return written.ok();
  }
  // Until the overlay has read every byte sent so far.
  bool drained() { return connection_->flush(kBoundMs).ok(); }

  // Whether the overlay's window is on the screen now.
  bool shown(const std::string& display) const {
    const kp::WindowListing listing = kp::listTopLevelWindows(display);
    for (const kp::TopLevelWindow& window : listing.windows) {
      if (window.title == kOsdTitle && window.processId == static_cast<std::uint32_t>(pid())) {
        return window.viewable;
      }
    }
    return false;
  }

  // Stops the overlay through its stop event and reads its summary.
  std::optional<nlohmann::json> stop() {
    stop_->set();
    if (process_->waitForExit(kBoundMs) != std::optional<int>(0)) {
      return std::nullopt;
    }
    const nlohmann::json summary =
        nlohmann::json::parse(kt::readText(summaryPath_), nullptr, false);
    if (!summary.is_object()) {
      return std::nullopt;
    }
    return summary;
  }

 private:
  kt::TempDir dir_;
  std::string pipeName_;
  std::string summaryPath_;
  std::optional<kp::NamedEvent> stop_, ready_;
  std::unique_ptr<kt::ChildProcess> process_;
  std::optional<kp::PipeConnection> connection_;
  std::string error_;
};

// Until the overlay has used no CPU for 300 ms (its UI thread has painted what it was handed), or
// 10 s have passed: a state read from the pipe may still wait for its paint.
void waitUntilQuiet(int pid) {
  const std::int64_t deadline = nowNs() + 10000 * kMs;
  double last = cpuSecondsOf(pid);
  int quietSteps = 0;
  while (quietSteps < 3 && nowNs() < deadline) {
    kp::sleepForMs(100);
    const double now = cpuSecondsOf(pid);
    quietSteps = now == last ? quietSteps + 1 : 0;
    last = now;
  }
}

std::uint64_t counter(const nlohmann::json& summary, const char* name) {
  const auto found = summary.find(name);
  return found != summary.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
}

struct CpuRun {
  bool ok = false;
  double seconds = 0;
  double overlayCpu = 0;
  double clientCpu = 0;  // this process: the plain X client (and, in the state run, the sender)
  double serverCpu = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t invalid = 0;
  std::uint64_t stale = 0;
  std::uint64_t paints = 0;
  double share(double cpu) const { return seconds <= 0 ? 0 : cpu / seconds; }
};

// One measured interval: every 50 ms the main thread queries the target's geometry as the
// overlay does, and (with statesPerSecond) sends the next state on its schedule.
CpuRun measure(const std::string& display, int serverPid, int seconds, int statesPerSecond) {
  CpuRun run;
  std::uint32_t error = 0;
  const std::unique_ptr<kp::WindowLoop> loop = kp::WindowLoop::open(display, &error);
  if (!loop) {
    kb::progress("cannot open the display (code " + std::to_string(error) + ")");
    return run;
  }
  kp::WindowSpec spec;
  spec.title = "operator monitor (benchmark target)";
  spec.width = 960;
  spec.height = 540;
  const std::unique_ptr<kp::OwnWindow> target = loop->createWindow(spec);
  if (!target) {
    kb::progress("cannot create the target window");
    return run;
  }
  loop->dispatchUntil(nowNs());
  Overlay overlay(display, *loop, target->id());
  if (!overlay.ok()) {
    kb::progress(overlay.error());
    return run;
  }
  std::uint64_t revision = 1;
  if (!overlay.send(revision)) {
    kb::progress("the first state could not be sent");
    return run;
  }
  run.sent = 1;
  const std::int64_t shownDeadline = nowNs() + kBoundMs * kMs;
  while (!overlay.shown(display) && nowNs() < shownDeadline) {
    loop->dispatchUntil(nowNs() + 20 * kMs);
  }
  if (!overlay.shown(display)) {
    kb::progress("the overlay did not show its panel");
    return run;
  }
  // One second for the first paint and the X server's answers to settle.
  loop->dispatchUntil(nowNs() + 1000 * kMs);

  const double overlayStart = cpuSecondsOf(overlay.pid());
  const double clientStart = cpuSecondsOf(kp::currentProcessId());
  const double serverStart = cpuSecondsOf(serverPid);
  const std::int64_t start = nowNs();
  const std::int64_t end = start + seconds * 1000 * kMs;
  const std::int64_t queryPeriod = 50 * kMs;
  const std::int64_t statePeriod = statesPerSecond > 0 ? 1'000'000'000 / statesPerSecond : 0;
  std::int64_t nextQuery = start;
  std::int64_t nextState = start;
  std::uint64_t queriesFailed = 0;
  for (;;) {
    const std::int64_t now = nowNs();
    if (now >= end) {
      break;
    }
    if (now >= nextQuery) {
      const kp::TargetWindowState state = kp::queryTargetWindow(*loop, target->id());
      queriesFailed += state.exists && state.geometryKnown ? 0 : 1;
      nextQuery += queryPeriod;
    }
    if (statePeriod > 0 && now >= nextState) {
      if (!overlay.send(++revision)) {
        kb::progress("a state could not be sent");
        return run;
      }
      ++run.sent;
      nextState += statePeriod;
    }
    std::int64_t next = nextQuery;
    if (statePeriod > 0 && nextState < next) {
      next = nextState;
    }
    loop->dispatchUntil(std::min(next, end));
  }
  run.seconds = static_cast<double>(nowNs() - start) / 1e9;
  run.overlayCpu = cpuSecondsOf(overlay.pid()) - overlayStart;
  run.clientCpu = cpuSecondsOf(kp::currentProcessId()) - clientStart;
  run.serverCpu = cpuSecondsOf(serverPid) - serverStart;
  if (queriesFailed > 0) {
    kb::progress(std::to_string(queriesFailed) + " geometry queries of the plain client failed");
  }
  overlay.drained();
  const std::optional<nlohmann::json> summary = overlay.stop();
  if (!summary) {
    kb::progress("the overlay did not end with exit code 0 and a summary");
    return run;
  }
  run.received = counter(*summary, "receivedStates");
  run.invalid = counter(*summary, "invalidStates");
  run.stale = counter(*summary, "staleStates");
  run.paints = counter(*summary, "paintCount");
  run.ok = true;
  return run;
}

struct MemoryRun {
  bool ok = false;
  std::uint64_t states = 0;
  std::uint64_t received = 0;
  std::uint64_t startKiB = 0;   // after the first state
  std::uint64_t halfKiB = 0;    // after half of the states
  std::uint64_t endKiB = 0;     // after all states
  std::uint64_t peakKiB = 0;    // of the samples every 10,000 states
  // (states sent, KiB) every 10,000 states, from half of the run on.
  std::vector<std::pair<double, double>> secondHalf;
  double seconds = 0;
};

MemoryRun measureMemory(const std::string& display, std::uint64_t states) {
  MemoryRun run;
  std::uint32_t error = 0;
  const std::unique_ptr<kp::WindowLoop> loop = kp::WindowLoop::open(display, &error);
  if (!loop) {
    return run;
  }
  kp::WindowSpec spec;
  spec.title = "operator monitor (benchmark target)";
  spec.width = 960;
  spec.height = 540;
  const std::unique_ptr<kp::OwnWindow> target = loop->createWindow(spec);
  if (!target) {
    return run;
  }
  loop->dispatchUntil(nowNs());
  Overlay overlay(display, *loop, target->id());
  if (!overlay.ok()) {
    kb::progress(overlay.error());
    return run;
  }
  const std::int64_t start = nowNs();
  for (std::uint64_t revision = 1; revision <= states; ++revision) {
    if (!overlay.send(revision)) {
      kb::progress("state " + std::to_string(revision) + " could not be sent");
      return run;
    }
    if (revision == 1 || revision % 10000 == 0) {
      // Sampled once the overlay has read everything so far (and the target's events are taken).
      overlay.drained();
      loop->dispatchUntil(nowNs());
      waitUntilQuiet(overlay.pid());
      const std::uint64_t kib = residentKiB(overlay.pid());
      run.peakKiB = std::max(run.peakKiB, kib);
      if (revision == 1) {
        run.startKiB = kib;
      }
      if (revision == states / 20000 * 10000) {
        run.halfKiB = kib;
      }
      if (revision >= states / 20000 * 10000 && revision % 10000 == 0) {
        run.secondHalf.emplace_back(static_cast<double>(revision), static_cast<double>(kib));
      }
      if (revision % 10000 == 0) {
        kb::progress(std::to_string(revision) + " states: " + std::to_string(kib) + " KiB");
      }
    }
  }
  overlay.drained();
  waitUntilQuiet(overlay.pid());
  run.endKiB = residentKiB(overlay.pid());
  run.secondHalf.emplace_back(static_cast<double>(states), static_cast<double>(run.endKiB));
  run.seconds = static_cast<double>(nowNs() - start) / 1e9;
  run.states = states;
  const std::optional<nlohmann::json> summary = overlay.stop();
  if (!summary) {
    kb::progress("the overlay did not end with exit code 0 and a summary");
    return run;
  }
  run.received = counter(*summary, "receivedStates");
  run.ok = true;
  return run;
}

// Least-squares slope of (x, y) samples: y units per x unit.
double slope(const std::vector<std::pair<double, double>>& samples) {
  if (samples.size() < 2) {
    return 0;
  }
  double meanX = 0;
  double meanY = 0;
  for (const auto& [x, y] : samples) {
    meanX += x;
    meanY += y;
  }
  meanX /= static_cast<double>(samples.size());
  meanY /= static_cast<double>(samples.size());
  double covariance = 0;
  double variance = 0;
  for (const auto& [x, y] : samples) {
    covariance += (x - meanX) * (y - meanY);
    variance += (x - meanX) * (x - meanX);
  }
  return variance > 0 ? covariance / variance : 0;
}

void printCpuRun(const char* label, const CpuRun& run, double target) {
  if (!run.ok) {
    std::printf("%s: not measured (see above)\n", label);
    return;
  }
  std::printf("%s: %.2f s; overlay %.3f%% of one core (%.3f CPU s), %" PRIu64 " paints "
              "(%.1f a second); the plain X client %.3f%%; Xvfb %.2f%%; states sent %" PRIu64
              ", accepted %" PRIu64 ", invalid %" PRIu64 ", stale %" PRIu64
              " (target under %.0f%%: %s)\n",
              label, run.seconds, 100.0 * run.share(run.overlayCpu), run.overlayCpu, run.paints,
              run.seconds > 0 ? static_cast<double>(run.paints) / run.seconds : 0.0,
              100.0 * run.share(run.clientCpu), 100.0 * run.share(run.serverCpu), run.sent,
              run.received, run.invalid, run.stale, target * 100,
              run.share(run.overlayCpu) < target && run.received == run.sent ? "met" : "MISSED");
}

}  // namespace

int main() {
  kb::findBuiltPrograms();
  const int seconds = kb::secondsFromEnvironment("KESTOVA_BENCH_OSD_SECONDS", 30);
  std::uint64_t states = 100000;
  if (const char* text = std::getenv("KESTOVA_BENCH_OSD_STATES"); text != nullptr && *text) {
    states = std::max<std::uint64_t>(20000, std::strtoull(text, nullptr, 10));
  }
  std::printf("operator-monitor-osd over a 960x540 target on a private Xvfb: %d s shown with a "
              "static state, %d s at 25 states a second, then %" PRIu64 " states as fast as it "
              "reads them (%s)\n",
              seconds, seconds, states, kb::loadAverages().c_str());
  std::fflush(stdout);
  kt::XvfbServer xvfb;
  if (!xvfb.running()) {
    std::fprintf(stderr, "Xvfb did not start: %s\n", xvfb.error().c_str());
    return 1;
  }
  const CpuRun idle = measure(xvfb.display(), xvfb.pid(), seconds, 0);
  const CpuRun busy = measure(xvfb.display(), xvfb.pid(), seconds, 25);
  const MemoryRun memory = measureMemory(xvfb.display(), states);

  std::printf("\n");
  printCpuRun("static state", idle, 0.01);
  printCpuRun("25 states a second", busy, 0.05);
  bool ok = idle.ok && busy.ok && memory.ok;
  if (memory.ok) {
    const auto growth = static_cast<std::int64_t>(memory.endKiB) -
                        static_cast<std::int64_t>(memory.halfKiB);
    // "No growth" means no cost per state. The resident size moves in whole pages, up and down by
    // a few hundred KiB, as the allocator and the X library settle over the first tens of
    // thousands of states; so the judgement is the least-squares slope over the second half of
    // the run: even 8 bytes kept per state would show as a slope of 8, noise as well under 4.
    const double bytesPerState = 1024.0 * slope(memory.secondHalf);
    const bool flat = bytesPerState < 4.0;
    std::printf("resident memory: %" PRIu64 " KiB after the first state, %" PRIu64
                " KiB after half of the states, %" PRIu64 " KiB after %" PRIu64
                " (peak of the samples %" PRIu64 " KiB): %+" PRId64 " KiB over the second half, "
                "slope %.2f bytes a state; %" PRIu64 " of %" PRIu64 " accepted in %.1f s (target "
                "no growth, every state accepted: %s)\n",
                memory.startKiB, memory.halfKiB, memory.endKiB, memory.states, memory.peakKiB,
                growth, bytesPerState, memory.received, memory.states, memory.seconds,
                flat && memory.received == memory.states ? "met" : "MISSED");
  } else {
    std::printf("resident memory: not measured (see above)\n");
  }
  std::printf("(%s at the end)\n", kb::loadAverages().c_str());
  return ok ? 0 : 1;
}
