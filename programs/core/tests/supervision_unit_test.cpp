// The bounded shutdown with real child processes: what it records for children that end on their
// own and for those it has to end.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "run_state.hpp"
#include "supervision.hpp"
#include "test_support.hpp"

namespace kc = kestova::core;
namespace kp = kestova::platform;
namespace fs = std::filesystem;
using kc::Json;
using kc::testing::readFile;
using kc::testing::ScratchDir;

namespace {

kc::RunState makeRun(const fs::path& directory, std::uint32_t shutdownDeadlineMs) {
  kc::RunState run;
  run.instanceId = "0f3a9c2e-5b1d-4c7a-9e21-3b8d2f6a1c0e";
  run.configuration.diagnosticsPath = "events.jsonl";
  run.configuration.diagnosticsMaxFileBytes = 1 << 20;
  run.configuration.diagnosticsMaxFiles = 3;
  run.configuration.shutdownDeadlineMilliseconds = shutdownDeadlineMs;
  run.paths = kc::makeRuntimeDirectory(directory, run.configuration);
  return run;
}

// A started child of the run, running `script` in /bin/sh.
void addChild(kc::RunState& run, const std::string& id, const std::string& script) {
  kc::ManagedProcessSpec spec;
  spec.id = id;
  spec.kind = "output-adapter";
  kp::ProcessOptions options;
  options.executable = "/bin/sh";
  options.arguments = {"-c", script};
  spec.process = kp::Process::start(options, nullptr, nullptr);
  ASSERT_TRUE(spec.process.has_value()) << script;
  spec.processId = static_cast<std::uint32_t>(spec.process->pid());
  spec.started = true;
  run.processes.push_back(std::move(spec));
}

std::vector<Json> events(const kc::RunState& run) {
  std::vector<Json> out;
  std::istringstream lines(readFile(run.paths.diagnostics));
  for (std::string line; std::getline(lines, line);) {
    out.push_back(Json::parse(line));
  }
  return out;
}

TEST(Supervision, ChildThatEndedBeforeTheDeadlineRanOutIsReportedAndNotForced) {
  // The deadline may run out between the last look at the children and the next: a child that
  // ended meanwhile has still stopped by itself. A deadline of 0 makes that gap certain.
  ScratchDir dir;
  kc::RunState run = makeRun(dir.path(), 0);
  addChild(run, "ended", "exit 3");
  addChild(run, "hanging", "exec sleep 60");
  const int ended = static_cast<int>(run.processes[0].processId);
  // Ended, and not looked at yet: nobody has reaped it.
  const auto guard = kp::nowNs() + 30'000'000'000;
  while (kp::processIsAlive(ended) && kp::nowNs() < guard) {
    kp::sleepForMs(5);
  }
  ASSERT_FALSE(kp::processIsAlive(ended));

  kc::terminateManagedProcesses(run);

  const kc::ManagedProcessSpec& first = run.processes[0];
  const kc::ManagedProcessSpec& second = run.processes[1];
  EXPECT_FALSE(first.forced);
  EXPECT_EQ(first.exitCode, 3u);
  EXPECT_TRUE(first.exitedWhileStopping) << "its exit would read as a failure in the document";
  EXPECT_TRUE(second.forced);
  EXPECT_EQ(second.exitCode, 125u);
  EXPECT_EQ(run.forcedProcessIds, std::vector<std::uint32_t>{second.processId});

  std::vector<std::string> seen;
  for (const Json& event : events(run)) {
    seen.push_back(event["eventType"].get<std::string>() + " " + event["componentId"].get<std::string>() +
                   " " + event["reason"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"shutdown_requested core operator_stop",
                                            "process_exited ended operator_stop",
                                            "process_forced_termination hanging forced_termination"}));
}

}  // namespace
