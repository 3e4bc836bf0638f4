// The add-on host as a process with four pwsh stand-in workers, driven over its control pipe:
// - status.get round trips (median and p99 of 10,000) next to a plain local pipe echo of the same
//   request and answer sizes;
// - a worker's exit to its new state in status.get (median and p99), next to the 25 ms poll;
// - an idle host's CPU over 30 s next to a thread that wakes every 25 ms;
// - resident memory and descriptors of the host over 500 stop/start cycles (2,000 launches).
// Each runs once (Iterations(1)); the figures are counters.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "host_client.hpp"
#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/process.hpp"

namespace kp = kestova::platform;
namespace kt = kestova::testing;
using kestova::addon_host::testing::HostClient;
using nlohmann::json;

namespace {

// Upper bound in milliseconds for a single wait on the host, such as connecting or reading an
// answer. It only decides when a run counts as failed and never enters a figure.
constexpr std::int64_t kBoundMs = 30000;
// Keys of the four workers in the status.get answer. kOptions names the same workers as the host's
// command line spells them, so a worker added to one list belongs in the other too.
const char* const kComponents[] = {"input", "core", "ndi", "operatorMonitor"};
const char* const kOptions[] = {"input", "core", "ndi", "operator-monitor"};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Takes its own copy, so sorting leaves the caller's samples in order. The index is cut down to a
// whole number: for 10,000 samples and 0.99 it is 0.99 x 9999 = 9899.01, so samples[9899]. No
// interpolation takes place.
double percentileMs(std::vector<std::int64_t> samples, double fraction) {
  if (samples.empty()) {
    return 0;
  }
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return static_cast<double>(samples[index]) / 1e6;
}

// With no samples both times read 0 ms, so the sample count is what tells an empty run from a fast
// one.
void reportLatency(benchmark::State& state, const std::vector<std::int64_t>& samples) {
  state.counters["median_ms"] = percentileMs(samples, 0.5);
  state.counters["p99_ms"] = percentileMs(samples, 0.99);
  state.counters["samples"] = static_cast<double>(samples.size());
}

// A host with four running stand-in workers and a session that has said hello at version 3.
struct RunningHost {
  // Members are destroyed in reverse order: the client goes first, then the host, and last the
  // folder the host was given.
  kt::TempDir folder;
  // The process id keeps two benchmark runs on one machine from meeting on the same pipe.
  std::string pipeName = std::string(kp::kPipeNamePrefix) + "kestova-bench-addon-" +
                         std::to_string(kp::currentProcessId());
  std::unique_ptr<kt::ChildProcess> host;
  std::optional<HostClient> client;

  // Reports no failure itself: whatever goes wrong leaves `client` empty, which ready() turns into
  // a skipped benchmark.
  explicit RunningHost(std::vector<std::string> extra = {}) {
    const std::string pwsh = std::string(KESTOVA_PWSH_STAND_IN_DIR) + "/pwsh";
    std::vector<std::string> arguments = {"--pipe-name", pipeName, "--controller-pid",
                                          std::to_string(kp::currentProcessId())};
    for (const char* option : kOptions) {
      arguments.insert(arguments.end(), {std::string("--") + option + "-worker", pwsh});
    }
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    host = std::make_unique<kt::ChildProcess>("talovin2-kestova-addon-host", arguments,
                                              folder.path(), "host");
    // Connecting waits for the host to announce its pipe on its output; without that line no
    // connection is tried.
    if (host->waitForOutput("addon-host control pipe: ", kBoundMs)) {
      client = HostClient::connect(pipeName, kBoundMs);
    }
    if (client) {
      std::optional<json> hello = client->hello(3, kBoundMs);
      // A missing or refused hello drops the client, so a client that is set has a session the
      // host accepted.
      if (!hello || !hello->value("ok", false)) {
        client.reset();
      }
    }
  }

  // Dereferences the client, so it may be called only once ready() has found one.
  std::optional<json> status() { return client->request({{"type", "status.get"}}, kBoundMs); }

  // The answer must hold the whole path down to the component, because indexing a const json does
  // not create missing keys. Only observedState may be absent, which gives an empty string.
  static std::string state(const json& status, const char* component) {
    return status["state"]["components"][component].value("observedState", "");
  }
  // A pid that is not a number, such as null, becomes nullopt.
  static std::optional<std::uint32_t> pid(const json& status, const char* component) {
    const json& p = status["state"]["components"][component]["pid"];
    return p.is_number() ? std::optional<std::uint32_t>(p.get<std::uint32_t>()) : std::nullopt;
  }

  // One single answer must show all four workers running. A missing answer counts as not yet
  // running and is asked for again until the bound is reached.
  bool allRunning() {
    return kt::eventually(
        [&] {
          std::optional<json> s = status();
          if (!s) {
            return false;
          }
          for (const char* c : kComponents) {
            if (state(*s, c) != "running") {
              return false;
            }
          }
          return true;
        },
        kBoundMs, 5);
  }

  // An ok answer to system.start is not enough: the workers must also be seen running, so that
  // measurements begin from the same state.
  bool start() {
    std::optional<json> answer = client->request({{"type", "system.start"}}, kBoundMs);
    return answer && answer->value("ok", false) && allRunning();
  }

  // Tests the client before start() uses it. On false the benchmark is already marked as skipped
  // and the caller must return at once.
  bool ready(benchmark::State& state) {
    if (!client || !start()) {
      state.SkipWithError("the host or its workers did not start");
      return false;
    }
    return true;
  }
};

void BM_StatusGetRoundTrip(benchmark::State& state) {
  RunningHost run;
  if (!run.ready(state)) {
    return;
  }
  // Built once as text, and the answer is kept as a plain line, so no JSON work falls inside the
  // timed span.
  const std::string request = R"({"type":"status.get","requestId":"bench"})";
  std::vector<std::int64_t> samples;
  // Reserved ahead so that the vector does not reallocate between round trips.
  samples.reserve(10000);
  std::size_t answerBytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      const std::int64_t start = nowNs();
      run.client->send(request);
      std::optional<std::string> line = run.client->readLine(kBoundMs);
      samples.push_back(nowNs() - start);
      if (!line) {
        state.SkipWithError("no answer");
        return;
      }
      answerBytes = line->size();
    }
  }
  reportLatency(state, samples);
  state.counters["answer_bytes"] = static_cast<double>(answerBytes);
}

// The same request and answer sizes over a bare local pipe with an echo thread.
void BM_PlainPipeEcho(benchmark::State& state) {
  const std::string name = std::string(kp::kPipeNamePrefix) + "kestova-bench-echo-" +
                           std::to_string(kp::currentProcessId());
  std::uint32_t error = 0;
  std::optional<kp::PipeServer> server = kp::PipeServer::create(name, &error);
  if (!server) {
    state.SkipWithError("no pipe");
    return;
  }
  // The same request text as in BM_StatusGetRoundTrip, so the two medians differ by the host's
  // work and not by the request.
  const std::string request = R"({"type":"status.get","requestId":"bench"})";
  // About the size of the host's answer with four workers (measured by the benchmark above).
  const std::string answer = std::string(static_cast<std::size_t>(state.range(0)), 'a') + "\n";
  std::thread echo([&] {
    kp::PipeAcceptResult accepted = server->accept(-1, kBoundMs);
    if (!accepted.connected()) {
      return;
    }
    std::byte buffer[4096];
    while (true) {
      // A read may bring part of a request or several at once. Counting newlines instead of reads
      // gives one answer per request however the bytes are split.
      const kp::PipeIoResult r = accepted.connection.read(std::span<std::byte>(buffer, sizeof buffer));
      if (!r.ok()) {
        return;
      }
      for (std::size_t i = 0; i < r.bytes; ++i) {
        if (buffer[i] == std::byte{'\n'}) {
          accepted.connection.write(std::as_bytes(std::span<const char>(answer.data(), answer.size())));
        }
      }
    }
  });
  std::optional<HostClient> client = HostClient::connect(name, kBoundMs);
  std::vector<std::int64_t> samples;
  samples.reserve(10000);
  for (auto _ : state) {
    // Without a client the loop does not run and the report shows 0 samples.
    for (int i = 0; client && i < 10000; ++i) {
      const std::int64_t start = nowNs();
      client->send(request);
      if (!client->readLine(kBoundMs)) {
        break;
      }
      samples.push_back(nowNs() - start);
    }
  }
  // Must come before the join: once connected, the echo thread leaves its loop only when a read
  // fails, which closing this end brings about.
  if (client) {
    client->close();
  }
  echo.join();
  reportLatency(state, samples);
}

// A worker killed from outside, then status.get asked back to back until it no longer shows the
// old pid as running: the time the host takes to notice an exit (its poll runs every 25 ms).
void BM_WorkerExitToStatus(benchmark::State& state) {
  // The delay and its maximum are both 10 ms, so repeated kills do not make the input worker come
  // back ever later.
  RunningHost run({"--input-restart-limit", "10", "--input-restart-backoff-ms", "10",
                   "--input-restart-backoff-max-ms", "10"});
  if (!run.ready(state)) {
    return;
  }
  std::vector<std::int64_t> samples;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      // The input worker running (again, after the previous kill's relaunch).
      std::optional<std::uint32_t> pid;
      const bool running = kt::eventually(
          [&] {
            std::optional<json> s = run.status();
            // Kept outside the lambda because the pid from the answer that showed the worker
            // running is the one killed below.
            pid = s ? RunningHost::pid(*s, "input") : std::nullopt;
            return s && pid && RunningHost::state(*s, "input") == "running";
          },
          kBoundMs, 5);
      if (!running) {
        state.SkipWithError("the input worker did not come back");
        return;
      }
      // The clock starts before the signal, so a sample covers the kill, the host noticing it and
      // the status round trip that shows it.
      const std::int64_t start = nowNs();
      kp::signalProcess(static_cast<pid_t>(*pid), kp::Process::Signal::kill);
      while (true) {
        std::optional<json> s = run.status();
        if (!s) {
          state.SkipWithError("no answer");
          return;
        }
        // The pid is compared as well because the worker may be relaunched between two answers: it
        // then reads running again, but under a new pid.
        if (RunningHost::state(*s, "input") != "running" || RunningHost::pid(*s, "input") != pid) {
          samples.push_back(nowNs() - start);
          break;
        }
      }
      // The relaunch limit counts relaunches: a stop and a start begin a fresh count.
      if (i % 8 == 7) {
        // Reached at i = 7, 15 and so on up to 199, so a count sees at most eight kills, below the
        // limit of 10 set above.
        run.client->request({{"type", "system.stop"}}, kBoundMs);
        if (!run.start()) {
          state.SkipWithError("the workers did not restart");
          return;
        }
      }
    }
  }
  reportLatency(state, samples);
  state.counters["poll_ms"] = 25;
}

// Percent of one core: 300 ms of CPU time over 30 s gives 1. Several busy threads can exceed 100.
double cpuPercent(std::int64_t cpuNs, std::int64_t wallNs) {
  return wallNs > 0 ? 100.0 * static_cast<double>(cpuNs) / static_cast<double>(wallNs) : 0;
}

void BM_IdleHostCpu(benchmark::State& state) {
  RunningHost run;
  if (!run.ready(state)) {
    return;
  }
  const auto hostPid = static_cast<pid_t>(run.host->pid());
  for (auto _ : state) {
    const auto before = kp::processCpuTime(hostPid);
    const std::int64_t start = nowNs();
    // No request is sent meanwhile, so the host has only its own periodic work to do.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const auto after = kp::processCpuTime(hostPid);
    if (!before || !after) {
      state.SkipWithError("no CPU time");
      return;
    }
    state.counters["host_cpu_percent"] = cpuPercent(after->totalNs() - before->totalNs(), nowNs() - start);
  }
}

// The reference: this process with one thread that wakes every 25 ms and does nothing.
void BM_TimerThreadCpu(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    // Covers the whole process, but the main thread sleeps through the interval, so the ticker
    // accounts for nearly all of it.
    const auto before = kp::processCpuTime(kp::currentProcessId());
    const std::int64_t start = nowNs();
    std::thread ticker([&] {
      while (!stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(30));
    stop.store(true);
    // Joined before the second reading, so the ticker's last wake is counted; this can add up to
    // about 25 ms to the interval, which is measured and not assumed to be 30 s.
    ticker.join();
    const auto after = kp::processCpuTime(kp::currentProcessId());
    if (before && after) {
      state.counters["cpu_percent"] = cpuPercent(after->totalNs() - before->totalNs(), nowNs() - start);
    }
  }
}

void BM_RelaunchResources(benchmark::State& state) {
  RunningHost run;
  if (!run.ready(state)) {
    return;
  }
  const auto hostPid = static_cast<pid_t>(run.host->pid());
  const int cycles = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Both readings are taken with four workers running, so their difference is what the cycles
    // left behind. The first start is already over and does not count.
    const auto memoryBefore = kp::processMemory(hostPid);
    const auto fdsBefore = kp::processOpenDescriptorCount(hostPid);
    for (int i = 0; i < cycles; ++i) {
      std::optional<json> stopped = run.client->request({{"type", "system.stop"}}, kBoundMs);
      if (!stopped || !run.start()) {
        state.SkipWithError("a cycle failed");
        return;
      }
    }
    const auto memoryAfter = kp::processMemory(hostPid);
    const auto fdsAfter = kp::processOpenDescriptorCount(hostPid);
    // One failed reading leaves out all four figures, so a before value never stands without its
    // after value.
    if (memoryBefore && memoryAfter && fdsBefore && fdsAfter) {
      state.counters["rss_before_kib"] = static_cast<double>(memoryBefore->residentBytes) / 1024;
      state.counters["rss_after_kib"] = static_cast<double>(memoryAfter->residentBytes) / 1024;
      state.counters["fds_before"] = static_cast<double>(*fdsBefore);
      state.counters["fds_after"] = static_cast<double>(*fdsAfter);
    }
    // Four workers per cycle: 125 cycles make 500 launches.
    state.counters["launches"] = 4.0 * cycles;
  }
}

// A fixed single iteration keeps the library from calling the function again to find a count,
// which would start another host. Real time is used because much of the work happens outside the
// benchmark's own thread.
BENCHMARK(BM_StatusGetRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The argument is the answer's length without its newline, so 2406 bytes are written per request.
// It should follow answer_bytes when the host's answer changes size.
BENCHMARK(BM_PlainPipeEcho)->Arg(2405)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkerExitToStatus)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleHostCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TimerThreadCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelaunchResources)->Arg(125)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
