#include "kestova/input_adapter/isolation_tone.hpp"

#include <cmath>
#include <locale>
#include <sstream>
#include <utility>

namespace poc {

namespace platform = kestova::platform;

std::string formatDefaultNumber(double value) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << value;
  return text.str();
}

std::vector<std::string> isolationToneArguments(double frequencyHz, double levelDbfs,
                                                std::int32_t captureDurationSeconds) {
  // The tone outlasts the capture by three seconds, so it sounds from before the first block to
  // after the last; 64-bit so that no duration wraps.
  const std::int64_t toneSeconds = static_cast<std::int64_t>(captureDurationSeconds) + 3;
  return {"--audio-only",
          "--tone-hz",
          formatDefaultNumber(frequencyHz),
          "--level-dbfs",
          formatDefaultNumber(levelDbfs),
          "--duration",
          std::to_string(toneSeconds)};
}

IsolationToneProcess::~IsolationToneProcess() { stop(); }

std::int64_t IsolationToneProcess::processId() const {
  return process_ && process_->valid() ? static_cast<std::int64_t>(process_->pid()) : 0;
}

bool IsolationToneProcess::running() {
  return process_ && process_->valid() && !process_->exitCode().has_value();
}

void IsolationToneProcess::stop() {
  if (!process_) {
    return;
  }
  if (running()) {
    if (!process_->waitForExit(timings_.grace.count())) {
      process_->terminate(0);
      process_->waitForExit(timings_.afterTerminate.count());
    }
  }
  process_.reset();
}

bool spawnIsolationTone(IsolationToneProcess& process, const std::filesystem::path& programPath,
                        double frequencyHz, double levelDbfs, std::int32_t captureDurationSeconds) {
  if (!(frequencyHz > 0.0)) {
    return false;
  }
  process.stop();
  platform::ProcessOptions options;
  options.executable = programPath.string();
  options.arguments = isolationToneArguments(frequencyHz, levelDbfs, captureDurationSeconds);
  options.workingDirectory = programPath.parent_path().string();
  options.standardInput = platform::ChildStdio::null();
  options.standardOutput = platform::ChildStdio::null();
  options.standardError = platform::ChildStdio::null();
  options.ownProcessGroup = true;
  options.killWithParent = true;
  platform::StartError error;
  std::optional<platform::Process> started = platform::Process::start(options, nullptr, &error);
  if (!started) {
    return false;
  }
  process.process_ = std::move(started);
  // Still running once the alive test has passed: a program that could not open what it needs
  // (its options, its log) has ended by then. An exit within the test ends the wait early.
  return !process.process_->waitForExit(process.timings_.aliveTest.count()).has_value();
}

bool isolationProbeActive(double isolationProbeHz, bool toneStarted, bool toneRunningAtStop) {
  if (isolationProbeHz > 0.0) {
    return true;
  }
  return toneStarted && toneRunningAtStop;
}

}  // namespace poc
