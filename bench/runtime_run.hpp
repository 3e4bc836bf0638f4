#pragma once
// The real programs for the benchmarks that measure the runtime as a process: kestova-router and
// kestova-canonical-runtime from the build's bin folder over loopback, and what the platform tells
// about a process's CPU time and memory.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "kestova/platform/process.hpp"
#include "media_peers.hpp"

namespace kestova::bench {

using testing::ChildProcess;
using testing::TempDir;

// Call first in main, before any thread starts: the programs are found beside the benchmarks'
// build unless KESTOVA_BIN_DIR names another folder.
inline void findBuiltPrograms() { setenv("KESTOVA_BIN_DIR", KESTOVA_BIN_DIR, 0); }

// A whole positive number of seconds from the environment variable, else the fallback.
inline int secondsFromEnvironment(const char* variable, int fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') {
    return fallback;
  }
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1 || value > 86400) {
    std::fprintf(stderr, "%s must be a whole number of seconds (1..86400); using %d\n", variable,
                 fallback);
    return fallback;
  }
  return static_cast<int>(value);
}

// A line of progress (long runs tell that they are alive).
inline void progress(const std::string& line) {
  std::printf("  %s\n", line.c_str());
  std::fflush(stdout);
}

// The machine's load averages over 1, 5 and 15 minutes (/proc/loadavg), to print beside results
// that other work on the machine disturbs.
inline std::string loadAverages() {
  std::istringstream fields(testing::readText("/proc/loadavg"));
  std::string one;
  std::string five;
  std::string fifteen;
  fields >> one >> five >> fifteen;
  return "load average " + one + ", " + five + ", " + fifteen;
}

// kestova-router between two numeric endpoints, ending by itself once it has served the eof.
inline std::unique_ptr<ChildProcess> startRouter(const TempDir& dir, const std::string& name,
                                                 std::uint16_t ingress, std::uint16_t egress) {
  return std::make_unique<ChildProcess>(
      "kestova-router",
      std::vector<std::string>{"--ingress-name", std::to_string(ingress), "--egress-name",
                               std::to_string(egress), "--stop-after-eof"},
      dir.path(), name);
}

// kestova-canonical-runtime without input, clocking black and silence to the given outputs.
class RuntimeProcess {
 public:
  RuntimeProcess(const TempDir& dir, const std::vector<std::string>& outputs)
      : inputPort_(testing::freePort()), statePath_(dir / "state.json"), stopPath_(dir / "runtime.stop") {
    std::vector<std::string> arguments = {"--input-endpoint", std::to_string(inputPort_),
                                          "--state-path", statePath_, "--stop-file", stopPath_};
    arguments.insert(arguments.end(), outputs.begin(), outputs.end());
    process_ = std::make_unique<ChildProcess>("kestova-canonical-runtime", arguments, dir.path(),
                                              "runtime");
  }

  bool started() const { return process_->started(); }
  int pid() const { return process_->pid(); }
  std::uint16_t inputPort() const { return inputPort_; }

  // The state document, or null while there is none yet.
  nlohmann::json document() const {
    const std::string text = testing::readText(statePath_);
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
  }

  bool waitForDocument(const std::function<bool(const nlohmann::json&)>& predicate,
                       std::int64_t timeoutMs) const {
    return testing::eventually(
        [&] {
          const nlohmann::json d = document();
          return d.is_object() && predicate(d);
        },
        timeoutMs, 25);
  }

  // Both canonical routes are connected to their routers.
  bool waitUntilConnected(std::int64_t timeoutMs) const {
    return waitForDocument(
        [](const nlohmann::json& d) {
          return d["outputs"]["live"]["connected"] == true &&
                 d["outputs"]["highQuality"]["connected"] == true;
        },
        timeoutMs);
  }

  // Stops the runtime through its stop file; its exit code, or -1 when it did not end in time.
  // Anything but 0 is reported on standard error with what the runtime wrote there.
  int stop() {
    std::ofstream(stopPath_) << "stop\n";
    const int code = process_->waitForExit(10000).value_or(-1);
    if (code != 0) {
      std::fprintf(stderr, "the runtime ended with exit code %d\n%s", code, errorOutput().c_str());
    }
    return code;
  }

  std::string errorOutput() const { return process_->standardError(); }

 private:
  std::uint16_t inputPort_;
  std::string statePath_;
  std::string stopPath_;
  std::unique_ptr<ChildProcess> process_;
};

// User plus system CPU time of a process so far, in seconds; -1 when it cannot be read.
inline double processCpuSeconds(int pid) {
  const std::optional<platform::ProcessCpuTime> time = platform::processCpuTime(pid);
  return time ? static_cast<double>(time->totalNs()) / 1e9 : -1;
}

struct ResidentMemory {
  std::uint64_t currentBytes = 0;  // VmRSS
  std::uint64_t peakBytes = 0;     // VmHWM, the most the process has had resident so far
};

inline ResidentMemory residentMemory(int pid) {
  const std::optional<platform::ProcessMemory> memory = platform::processMemory(pid);
  return memory ? ResidentMemory{memory->residentBytes, memory->peakResidentBytes}
                : ResidentMemory{};
}

inline std::string mebibytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  return text;
}

}  // namespace kestova::bench
