// Whole-process times of `kestova-core run` next to the same children started without it:
// from the start until the signal path is ready, and from the stop request until every process
// has ended. The difference is the Core's own share (planning, launching, polling).
//
// The children are the real canonical runtime, two real routers and two real output windows
// (on a private Xvfb, the program window's sound into a private PulseAudio), with the example
// configuration.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/file_io.hpp"
#include "kestova/platform/process.hpp"

namespace fs = std::filesystem;
namespace kp = kestova::platform;
using nlohmann::json;

namespace {

const fs::path kBin = KESTOVA_BIN_DIR;
const fs::path kExample = fs::path(KESTOVA_SOURCE_DIR) / "examples" / "kestova-core.json";
constexpr std::int64_t kPollMs = 1;
constexpr std::int64_t kTimeoutNs = 60'000'000'000;

struct Folders {
  fs::path root = fs::temp_directory_path() / ("kestova-bench-run-" + std::to_string(kp::currentProcessId()));
  fs::path programs = root / "programs";
  fs::path runtime = root / "rt";
  fs::path alone = root / "alone";
  Folders() {
    fs::create_directories(programs);
    fs::create_directories(alone);
    const auto place = [&](const fs::path& source, const std::string& name) {
      std::error_code ec;
      fs::create_hard_link(source, programs / name, ec);
      if (ec) {
        fs::copy_file(source, programs / name, fs::copy_options::overwrite_existing);
      }
    };
    place(kBin / "kestova-core", "kestova-core");
    place(kBin / "kestova-canonical-runtime", "kestova-canonical-runtime");
    place(kBin / "kestova-router", "kestova-router");
    place(kBin / "kestova-output-window", "kestova-output-window");
  }
  ~Folders() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Folders& folders() {
  static const Folders f;
  return f;
}

std::string readText(const fs::path& path) {
  std::string text;
  kp::readWholeFile(path, text);
  return text;
}

// The windows' display and sound server, for the Core (whose children inherit them) and for the
// windows started alone alike; empty when one did not start.
const std::vector<std::pair<std::string, std::string>>& serverEnvironment() {
  static const std::vector<std::pair<std::string, std::string>> environment = [] {
    auto& xvfb = kestova::testing::sharedXvfb();
    auto& pulse = kestova::testing::sharedPulseAudio();
    if (!xvfb.running() || !pulse.running()) {
      return std::vector<std::pair<std::string, std::string>>();
    }
    return std::vector<std::pair<std::string, std::string>>{{"DISPLAY", xvfb.display()},
                                                            {"PULSE_SERVER", pulse.server()}};
  }();
  return environment;
}

std::optional<kp::Process> start(const fs::path& executable, std::vector<std::string> arguments,
                                 const fs::path& out, const fs::path& workingDirectory = {}) {
  kp::ProcessOptions options;
  options.environment = serverEnvironment();
  options.executable = executable.string();
  options.arguments = std::move(arguments);
  options.workingDirectory = workingDirectory.string();
  options.standardInput = kp::ChildStdio::null();
  options.standardOutput = kp::ChildStdio::file(out.string());
  options.standardError = kp::ChildStdio::file(out.string() + ".err");
  options.killWithParent = true;
  return kp::Process::start(options, nullptr, nullptr);
}

template <class Predicate>
bool pollUntil(Predicate predicate) {
  const std::int64_t deadline = kp::nowNs() + kTimeoutNs;
  while (!predicate()) {
    if (kp::nowNs() >= deadline) {
      return false;
    }
    kp::sleepForMs(kPollMs);
  }
  return true;
}

double secondsSince(std::int64_t startNs) { return static_cast<double>(kp::nowNs() - startNs) / 1e9; }

// Both windows play: each has printed its progress line (every 30th frame received). A window
// stopped before its first frame and block ends with 3 by design, so the stop is measured on
// windows that play, as on air; the wait lies between the two measured spans.
bool windowsPlaying(const std::vector<fs::path>& logs) {
  return pollUntil([&] {
    for (const fs::path& log : logs) {
      if (readText(log).find(": video seq=") == std::string::npos) {
        return false;
      }
    }
    return true;
  });
}

// Every window of the Core's run (the instance named in its "running" line) ended with 0, as its
// events say; the events file holds the earlier runs too.
bool windowsExitedCleanly(const fs::path& events, const std::string& coreOut) {
  const std::string marker = "running instance=";
  const auto at = coreOut.find(marker);
  const std::string instance = at == std::string::npos ? "" : coreOut.substr(at + marker.size(), 36);
  int clean = 0;
  std::istringstream lines(readText(events));
  for (std::string line; std::getline(lines, line);) {
    const json event = json::parse(line, nullptr, false);
    if (event.is_object() && event.value("core.instanceId", "") == instance &&
        event.value("eventType", "") == "process_exited" &&
        event.value("componentType", "") == "output-adapter") {
      if (event.value("detail", "") != "exitCode=0") {
        return false;
      }
      ++clean;
    }
  }
  return clean == 2;
}

// One Core run; `timeStart` chooses which half the iteration time measures.
void coreRun(benchmark::State& state, bool timeStart) {
  if (serverEnvironment().empty()) {
    state.SkipWithError("the private Xvfb or PulseAudio did not start");
    return;
  }
  const Folders& f = folders();
  for (auto _ : state) {
    const fs::path out = f.root / "core.out";
    const std::int64_t started = kp::nowNs();
    auto core = start(f.programs / "kestova-core",
                      {"run", "--config", kExample.string(), "--runtime-directory", f.runtime.string()}, out);
    if (!core || !pollUntil([&] { return readText(out).find("kestova-core: running") != std::string::npos; })) {
      state.SkipWithError("the Core did not become ready");
      return;
    }
    const double startSeconds = secondsSince(started);
    if (!windowsPlaying({f.runtime / "logs" / "live-monitor.stdout.log",
                         f.runtime / "logs" / "program-monitor.stdout.log"})) {
      core->terminate(125);
      state.SkipWithError("the windows did not play");
      return;
    }
    const std::int64_t stopping = kp::nowNs();
    kp::writeWholeFile(f.runtime / "stop.request", "stop\n");
    const auto code = core->waitForExit(60000);
    const double stopSeconds = secondsSince(stopping);
    if (code != 0) {
      state.SkipWithError("the Core did not stop cleanly");
      return;
    }
    if (!windowsExitedCleanly(f.runtime / "core-events.jsonl", readText(out))) {
      state.SkipWithError("a window did not end with 0");
      return;
    }
    state.SetIterationTime(timeStart ? startSeconds : stopSeconds);
  }
}

bool routeReady(const json& outputs, const char* key) {
  return outputs.contains(key) && outputs[key].value("connected", false) &&
         outputs[key].value("state", "") == "black_silence";
}

// The same children without the Core, with the runtime's telemetry watched for readiness.
void childrenAlone(benchmark::State& state, bool timeStart) {
  if (serverEnvironment().empty()) {
    state.SkipWithError("the private Xvfb or PulseAudio did not start");
    return;
  }
  const Folders& f = folders();
  const fs::path telemetry = f.alone / "telemetry.json";
  const fs::path stopFile = f.alone / "stop";
  for (auto _ : state) {
    std::error_code ec;
    fs::remove(telemetry, ec);
    fs::remove(stopFile, ec);
    const std::int64_t started = kp::nowNs();
    std::vector<kp::Process> children;
    for (const char* route : {"live", "high-quality"}) {
      const std::string r = route;
      if (auto p = start(f.programs / "kestova-router",
                         {"--ingress-name", "kestova-" + r + "-ingress-bench", "--egress-name",
                          "kestova-" + r + "-egress-bench", "--max-output-queue-bytes", "16777216",
                          "--send-timeout-ms", "750", "--stop-after-eof", "--diagnostics",
                          "--summary-path", (f.alone / (r + "-router.summary.json")).string()},
                         f.alone / (r + "-router.out"), f.alone)) {
        children.push_back(std::move(*p));
      }
    }
    for (const char* route : {"live", "high-quality"}) {
      const std::string r = route;
      // As the Core starts them for the example: the live window without sound.
      std::vector<std::string> arguments = {"--endpoint", "kestova-" + r + "-egress-bench", "--profile", r,
                                            "--name", r + "-monitor", "--diagnostics", "--summary-path",
                                            (f.alone / (r + "-monitor.summary.json")).string()};
      if (r == "live") {
        arguments.push_back("--disable-audio-output");
      }
      if (auto p = start(f.programs / "kestova-output-window", std::move(arguments),
                         f.alone / (r + "-monitor.out"), f.alone)) {
        children.push_back(std::move(*p));
      }
    }
    if (auto p = start(f.programs / "kestova-canonical-runtime",
                       {"--input-endpoint", "kestova-input-bench", "--state-path", telemetry.string(),
                        "--stop-file", stopFile.string(), "--live-endpoint", "kestova-live-ingress-bench",
                        "--high-quality-endpoint", "kestova-high-quality-ingress-bench"},
                       f.alone / "runtime.out", f.alone)) {
      children.push_back(std::move(*p));
    }
    const bool ready = children.size() == 5 && pollUntil([&] {
      try {
        json document = json::parse(readText(telemetry));
        return document["core"].value("state", "") == "running" &&
               document["input"].value("state", "") == "no_input" &&
               routeReady(document["outputs"], "live") && routeReady(document["outputs"], "highQuality");
      } catch (const json::exception&) {
        return false;  // not written yet
      }
    });
    if (!ready) {
      for (auto& child : children) {
        child.terminate(125);
      }
      state.SkipWithError("the runtime did not become ready");
      return;
    }
    const double startSeconds = secondsSince(started);
    if (!windowsPlaying({f.alone / "live-monitor.out", f.alone / "high-quality-monitor.out"})) {
      for (auto& child : children) {
        child.terminate(125);
      }
      state.SkipWithError("the windows did not play");
      return;
    }
    const std::int64_t stopping = kp::nowNs();
    kp::writeWholeFile(stopFile, "stop\n");
    // The order of `children`: the two routers, the two windows, the runtime.
    static const char* const kNames[] = {"live router", "high-quality router", "live window",
                                         "high-quality window", "runtime"};
    std::string unclean;
    for (std::size_t i = 0; i < children.size(); ++i) {
      const auto code = children[i].waitForExit(60000);
      if (code != 0) {
        unclean += std::string(unclean.empty() ? "" : ", ") + kNames[i] + " exit " +
                   (code ? std::to_string(*code) : std::string("none"));
      }
    }
    const double stopSeconds = secondsSince(stopping);
    if (!unclean.empty()) {
      state.SkipWithError(("a child did not stop cleanly: " + unclean).c_str());
      return;
    }
    state.SetIterationTime(timeStart ? startSeconds : stopSeconds);
  }
}

void BM_CoreStartToReady(benchmark::State& state) { coreRun(state, true); }
void BM_ChildrenAloneStartToReady(benchmark::State& state) { childrenAlone(state, true); }
void BM_CoreStopToExit(benchmark::State& state) { coreRun(state, false); }
void BM_ChildrenAloneStopToExit(benchmark::State& state) { childrenAlone(state, false); }

BENCHMARK(BM_CoreStartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ChildrenAloneStartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CoreStopToExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ChildrenAloneStopToExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
