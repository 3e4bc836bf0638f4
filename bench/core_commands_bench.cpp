// Whole-process time of the Core's quick commands next to `cat` of the same file: `validate` of
// the example configuration, and `status` of a runtime directory with a state document of
// realistic size. Each iteration starts the program and waits for its end.

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kestova/platform/file_io.hpp"
#include "kestova/platform/process.hpp"

namespace fs = std::filesystem;
namespace kp = kestova::platform;

namespace {

// Both paths are joined from strings fixed at compile time, so the benchmark can start from any
// working directory, but the example file and the built program must still be at those places.
const fs::path kExample = fs::path(KESTOVA_SOURCE_DIR) / "examples" / "kestova-core.json";
const fs::path kCore = fs::path(KESTOVA_BIN_DIR) / "kestova-core";

// The options are filled in before the timed loop, so an iteration holds only the start, the
// child's work and the wait. All three streams go to null for the Core and for `cat` alike, which
// keeps terminal speed out of the comparison.
void runToEnd(benchmark::State& state, const std::string& executable,
              const std::vector<std::string>& arguments) {
  kp::ProcessOptions options;
  options.executable = executable;
  options.arguments = arguments;
  options.standardInput = kp::ChildStdio::null();
  options.standardOutput = kp::ChildStdio::null();
  options.standardError = kp::ChildStdio::null();
  for (auto _ : state) {
    auto process = kp::Process::start(options, nullptr, nullptr);
    if (!process) {
      state.SkipWithError(("cannot start " + executable).c_str());
      return;
    }
    // An empty result has no exit code and must be caught before the dereference. A non-zero code
    // also ends the benchmark, so a command that fails early is not reported as a fast one.
    const auto code = process->waitForExit(10000);
    if (!code || *code != 0) {
      state.SkipWithError((executable + " failed").c_str());
      return;
    }
  }
}

// A runtime directory as a running Core leaves it: the pointer, the owner record and a state
// document with two profiles, two consumers and five managed processes.
fs::path makeRuntimeDirectory() {
  // The process id in the name keeps two benchmark runs at the same time out of each other's
  // directory.
  const fs::path dir = fs::temp_directory_path() / ("kestova-bench-status-" + std::to_string(kp::currentProcessId()));
  fs::create_directories(dir);
  using nlohmann::json;
  // The relative path here must match the name of the document written at the end of this
  // function.
  kp::writeWholeFile(dir / "state-pointer.json", "{\n  \"schemaVersion\": 1,\n  \"stateRelativePath\": \"state.json\"\n}\n");
  json state = {{"schemaVersion", 1}, {"stateRevision", 412}, {"publishedAtUtc", "2026-03-01T08:05:09.042Z"}};
  state["core"] = {{"instanceId", "0f3a9c2e-5b1d-4c7a-9e21-3b8d2f6a1c0e"}, {"state", "running"}, {"generation", nullptr},
                   {"processId", 4180}, {"runtimeDirectory", dir.string()}, {"runtimeOwner", "exclusive_lock"},
                   {"processContainment", "windows_job_kill_on_close"}, {"previousInstanceId", nullptr}};
  // `state["profiles"]` starts as null, and the first `push_back` turns it into an array. The
  // high-water value is one NV12 picture: 1920 * 1080 * 3 / 2 = 3110400 bytes, so the
  // 16777216-byte queue has room for five whole ones.
  for (const char* id : {"live", "high-quality"}) {
    state["profiles"].push_back(
        {{"id", id}, {"state", "black_silence"}, {"inputStreamGeneration", nullptr},
         {"outputFormat", {{"video", {{"pixelFormat", "NV12"}, {"width", 1920}, {"height", 1080}}},
                           {"audio", {{"sampleFormat", "S16LE"}, {"sampleRate", 48000}, {"channels", 2}}}}},
         {"queue", {{"capacityBytes", 16777216}, {"currentBytes", 0}, {"highWaterBytes", 3110400}}}});
  }
  for (const char* id : {"live-router", "high-quality-router", "live-monitor", "program-monitor", "canonical-runtime"}) {
    state["managedProcesses"].push_back({{"id", id}, {"type", "router"}, {"state", "running"},
                                         {"hostProcessId", 4200}, {"forced", false}, {"exitCode", nullptr}});
  }
  for (const char* id : {"live-monitor", "program-monitor"}) {
    state["consumers"].push_back({{"id", id}, {"type", "consumer"}, {"selectedProfile", "live"},
                                  {"consumerSessionId", std::string(90, 'c')}, {"state", "active"},
                                  {"signalState", "black_silence"}, {"connectionState", "connected"},
                                  {"endpoint", "kestova-live-egress-0f3a9c2e"}, {"hostProcessId", 4300}});
  }
  kp::writeWholeFile(dir / "state.json", state.dump(2) + "\n");
  return dir;
}

// The directory is built on the first call and shared by later ones. Callers evaluate it as an
// argument to `runToEnd`, before the loop, so building it is not timed.
const fs::path& runtimeDirectory() {
  static const fs::path dir = makeRuntimeDirectory();
  return dir;
}

void BM_ValidateExample(benchmark::State& state) {
  runToEnd(state, kCore.string(), {"validate", "--config", kExample.string()});
}
void BM_CatExample(benchmark::State& state) { runToEnd(state, "/bin/cat", {kExample.string()}); }
void BM_StatusOfRuntimeDirectory(benchmark::State& state) {
  runToEnd(state, kCore.string(), {"status", "--runtime-directory", runtimeDirectory().string()});
}
void BM_CatStateDocument(benchmark::State& state) {
  runToEnd(state, "/bin/cat", {(runtimeDirectory() / "state.json").string()});
}

// The work happens in a child process, which this process's own CPU time would miss, so wall time
// is what counts.
BENCHMARK(BM_ValidateExample)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatExample)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatusOfRuntimeDirectory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatStateDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // If a filter left out both status benchmarks, this call first creates the directory and then
  // removes it. With `ec`, a failed removal is ignored instead of throwing.
  std::error_code ec;
  fs::remove_all(runtimeDirectory(), ec);
  return 0;
}
