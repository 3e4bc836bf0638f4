#pragma once
// The out-of-process isolation tone: the tone program `talovin2-av-fixture`, started beside this
// program while a run captures, plays a sine through the sound server from outside the target's
// process tree. A capture restricted to the target must not hear it, which is what the isolation
// verdict checks.
//
// Rules every user can rely on:
// - The tone program is found in the folder of this program's own executable, never through the
//   working directory or PATH. It starts with its standard handles on /dev/null, that folder as
//   its working directory and this program's environment, in a process group of its own and in no
//   job: the terminal's Ctrl+C does not reach it, so the run's stop sequence ends it with its
//   grace period. It is also killed should this program die abruptly, so no orphan keeps
//   sounding into a later run.
// - A program that is missing, cannot be executed or has ended within the alive test counts as
//   not started.
// - Numbers on its command line are written as a default C++ stream writes a double: at most six
//   significant digits, no trailing zeros (1000, -12, 997.5, 1234.57).
// - `IsolationToneProcess` is owned by one thread; its destructor stops the program as `stop`
//   does, so the grace period applies on an error path too.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestova/platform/process.hpp"

namespace poc {

// The tone program's file name (no extension: programs carry none on this platform).
inline constexpr char kIsolationToneProgramName[] = "talovin2-av-fixture";

// The waits around the tone program.
struct IsolationToneTimings {
  std::chrono::milliseconds aliveTest{300};        // after the start: still running?
  std::chrono::milliseconds grace{4000};           // at stop: time to end on its own
  std::chrono::milliseconds afterTerminate{1000};  // after the forced end
};

// A double as a default-formatted output stream writes it ("C" locale).
std::string formatDefaultNumber(double value);

// The tone program's arguments after its path: "--audio-only", "--tone-hz", F, "--level-dbfs", L,
// "--duration", capture duration + 3 seconds.
std::vector<std::string> isolationToneArguments(double frequencyHz, double levelDbfs,
                                                std::int32_t captureDurationSeconds);

class IsolationToneProcess {
 public:
  IsolationToneProcess() = default;
  explicit IsolationToneProcess(IsolationToneTimings timings) : timings_(timings) {}
  ~IsolationToneProcess();
  IsolationToneProcess(const IsolationToneProcess&) = delete;
  IsolationToneProcess& operator=(const IsolationToneProcess&) = delete;

  // True once a start created the process (even when it ended during the alive test).
  bool started() const { return process_.has_value(); }
  // Its process id, 0 when none was started.
  std::int64_t processId() const;
  // True while it runs; never waits. False when none was started.
  bool running();
  // When it still runs: waits up to the grace period for its end, then terminates it (reported
  // exit code 0) and waits up to `afterTerminate` more. Then releases it. Idempotent.
  void stop();

  const IsolationToneTimings& timings() const { return timings_; }

 private:
  friend bool spawnIsolationTone(IsolationToneProcess&, const std::filesystem::path&, double,
                                 double, std::int32_t);
  IsolationToneTimings timings_;
  std::optional<kestova::platform::Process> process_;
};

// Starts the tone program at `programPath`. A frequency of 0 or less (or NaN) starts nothing and
// returns false. Otherwise true only when the program started and still runs after the alive test.
bool spawnIsolationTone(IsolationToneProcess& process, const std::filesystem::path& programPath,
                        double frequencyHz, double levelDbfs, std::int32_t captureDurationSeconds);

// Whether the run's isolation check had its probe: an externally managed probe frequency
// (`--isolation-probe-hz` above 0) always counts; otherwise only a tone program that was started
// and was still running when the capture ended (one that died mid-run leaves the check without
// its probe).
bool isolationProbeActive(double isolationProbeHz, bool toneStarted, bool toneRunningAtStop);

}  // namespace poc
