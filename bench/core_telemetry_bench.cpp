// What the Core pays to take in the canonical runtime's telemetry at each state publication, with
// the document at its longest: the history arrays at their caps (2,048 output generations, 512
// input generations, 512 input states), as after hundreds of input reconnections.
//
// The runtime replaces the document every 200 ms while it runs, so nearly every publication finds
// a new file; an unchanged one (a runtime that stopped writing) costs a stat. "share of a core"
// is the processor time of one read times the publications per second (4 at the usual 250 ms
// interval).

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "configuration.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/file_io.hpp"
#include "kestova/platform/process.hpp"
#include "run_state.hpp"
#include "telemetry.hpp"

namespace fs = std::filesystem;
namespace kc = kestova::core;
namespace kp = kestova::platform;
using nlohmann::json;

namespace {

constexpr double kPublicationsPerSecond = 4.0;

json record(std::uint64_t n, int fields) {
  json r = json::object();
  r["inputGeneration"] = n;
  r["finalState"] = "lost";
  r["finalReason"] = "input_disconnect";
  for (int i = 0; i < fields; ++i) {
    r["counter" + std::to_string(i) + "Ns"] = n * 1'000'003 + static_cast<std::uint64_t>(i);
  }
  return r;
}

// A document shaped like the runtime's, its histories full.
std::string fullHistoryDocument() {
  json d = json::object();
  d["schemaVersion"] = 1;
  d["processId"] = 4242;
  d["core"] = {{"state", "running"}, {"instanceId", "abc"}, {"updatedAtNs", 1}};
  d["input"] = {{"state", "no_input"}, {"currentGeneration", 300}, {"connected", false}};
  d["signal"] = {{"inputGeneration", 300}, {"outputGeneration", 601}};
  d["programThruSignal"] = {{"inputGeneration", 0}, {"outputGeneration", 0}};
  for (const char* route : {"live", "highQuality", "programThru", "lowLatency"}) {
    d["outputs"][route] = {{"state", "black_silence"}, {"connected", true},
                           {"queue", {{"currentBytes", 0}, {"maxObservedBytes", 6220880}}},
                           {"dropped", {{"videoFrames", 0}, {"audioBlocks", 0}}}};
  }
  for (std::uint64_t n = 0; n < 2048; ++n) {
    d["generations"].push_back(record(n, 12));
  }
  for (std::uint64_t n = 0; n < 512; ++n) {
    d["inputGenerations"].push_back(record(n, 30));
  }
  for (std::uint64_t n = 0; n < 512; ++n) {
    d["inputStateHistory"].push_back(record(n, 3));
  }
  return d.dump(2);
}

class Telemetry {
 public:
  Telemetry() {
    folder_ = fs::temp_directory_path() / ("kestova-core-telemetry-bench-" +
                                           std::to_string(kp::currentProcessId()));
    fs::create_directories(folder_);
    run_.paths.mediaRuntimeTelemetry = folder_ / "media-runtime.telemetry.json";
    text_ = fullHistoryDocument();
    kp::replaceFileAtomically(run_.paths.mediaRuntimeTelemetry, text_);
  }
  ~Telemetry() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  kc::RunState& run() { return run_; }
  std::size_t bytes() const { return text_.size(); }

 private:
  fs::path folder_;
  std::string text_;
  kc::RunState run_;
};

template <class ReadOnce>
void measure(benchmark::State& state, ReadOnce readOnce) {
  Telemetry telemetry;
  // Processor time, not wall time: the share of a core is what the Core takes from the machine,
  // whatever else runs beside it.
  const std::clock_t from = std::clock();
  for (auto _ : state) {
    if (!readOnce(telemetry.run())) {
      state.SkipWithError("the telemetry was not read");
      break;
    }
  }
  const double seconds = static_cast<double>(std::clock() - from) / CLOCKS_PER_SEC;
  const double perRead = seconds / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["document_MB"] = static_cast<double>(telemetry.bytes()) / 1e6;
  state.counters["pct_of_core"] = 100.0 * perRead * kPublicationsPerSecond;
}

// What every publication did before: the whole document parsed into a tree.
void BM_WholeDocumentParsed(benchmark::State& state) {
  measure(state, [](kc::RunState& run) {
    kc::Json document;
    const bool ok = kc::readJsonObjectFile(run.paths.mediaRuntimeTelemetry, document);
    benchmark::DoNotOptimize(document);
    return ok;
  });
}

// A new file at every publication (the runtime is running): read, scanned, the used members built.
void BM_ChangedFileRead(benchmark::State& state) {
  measure(state, [](kc::RunState& run) {
    run.telemetryIdentity.reset();
    return kc::loadTelemetry(run);
  });
}

// The same file again: one stat.
void BM_UnchangedFileSkipped(benchmark::State& state) {
  measure(state, [](kc::RunState& run) { return kc::loadTelemetry(run); });
}

}  // namespace

BENCHMARK(BM_WholeDocumentParsed)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ChangedFileRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_UnchangedFileSkipped)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK_MAIN();
