// The worker launcher to the pwsh stand-in and back, as whole processes: a launcher role name on a
// temporary install root starting the stand-in (which exits at once), next to the stand-in started
// directly with the same arguments. The two alternate, so both see the same machine; the figure
// is what the launcher adds (its own start, the script check, the PATH lookup, one more fork and
// exec, the wait). Target: within 5 ms.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "child_process.hpp"
#include "kestova/platform/process.hpp"

namespace kp = kestova::platform;
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 300;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double percentileMs(std::vector<std::int64_t> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return static_cast<double>(samples[index]) / 1e6;
}

// Starts one process and waits for its end; the time from start to reaped exit, or -1.
std::int64_t roundTrip(const kp::ProcessOptions& options) {
  const std::int64_t start = nowNs();
  auto process = kp::Process::start(options, nullptr, nullptr);
  if (!process || process->waitForExit(30000) != 0) return -1;
  return nowNs() - start;
}

void LauncherRoundTrip(benchmark::State& state) {
  kestova::testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "bin");
  fs::create_directories(root / "scripts");
  fs::copy_file(KESTOVA_WORKER_SCRIPT, root / "scripts" / "Talovin2-ProductComponentWorker.ps1");
  const fs::path launcher = root / "bin" / "kestova-core-worker";
  std::error_code ec;
  fs::create_hard_link(KESTOVA_COMPONENT_WORKER, launcher, ec);
  if (ec) fs::copy_file(KESTOVA_COMPONENT_WORKER, launcher);

  const std::string standIn = KESTOVA_PWSH_STAND_IN;
  const std::string path = fs::path(standIn).parent_path().string() + ":" +
                           kp::environmentVariable("PATH").value_or("/usr/bin:/bin");
  const std::vector<std::pair<std::string, std::string>> environment = {
      {"PATH", path}, {"KESTOVA_PWSH_EXIT_AFTER_MS", "0"}};

  kp::ProcessOptions direct;
  direct.executable = standIn;
  direct.arguments = {"-NoLogo",  "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                      "-File",    (root / "scripts" / "Talovin2-ProductComponentWorker.ps1").string(),
                      "--role",   "core"};
  direct.workingDirectory = root.string();
  direct.environment = environment;
  direct.standardInput = kp::ChildStdio::null();

  kp::ProcessOptions through;
  through.executable = launcher.string();
  through.environment = environment;
  through.standardInput = kp::ChildStdio::null();

  std::vector<std::int64_t> directSamples;
  std::vector<std::int64_t> launcherSamples;
  std::vector<std::int64_t> added;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      const std::int64_t a = roundTrip(direct);
      const std::int64_t b = roundTrip(through);
      if (a < 0 || b < 0) {
        state.SkipWithError("a process failed to start or did not exit 0");
        return;
      }
      directSamples.push_back(a);
      launcherSamples.push_back(b);
      added.push_back(b - a);
    }
  }
  state.counters["direct_median_ms"] = percentileMs(directSamples, 0.5);
  state.counters["launcher_median_ms"] = percentileMs(launcherSamples, 0.5);
  state.counters["added_median_ms"] =
      percentileMs(launcherSamples, 0.5) - percentileMs(directSamples, 0.5);
  state.counters["added_p90_ms"] = percentileMs(added, 0.9);
  state.counters["rounds"] = static_cast<double>(directSamples.size());
}
BENCHMARK(LauncherRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
