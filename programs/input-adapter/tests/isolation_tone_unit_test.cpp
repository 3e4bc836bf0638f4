#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "kestova/input_adapter/isolation_tone.hpp"
#include "kestova/platform/process.hpp"

namespace poc {
namespace {

namespace fs = std::filesystem;
namespace platform = kestova::platform;
using kestova::testing::eventually;
using kestova::testing::readText;
using kestova::testing::splitLines;
using kestova::testing::TempDir;
using namespace std::chrono_literals;

TEST(IsolationTone, NumbersAreWrittenAsADefaultStreamWritesThem) {
  const std::pair<double, const char*> rows[] = {
      {1000.0, "1000"},   {-12.0, "-12"},
      {997.5, "997.5"},   {1234.5678, "1234.57"},
      {-20.25, "-20.25"}, {0.000012345, "1.2345e-05"},
      {1e6, "1e+06"},     {123456789.0, "1.23457e+08"},
  };
  for (const auto& [value, text] : rows) {
    EXPECT_EQ(formatDefaultNumber(value), text);
  }
  EXPECT_EQ(isolationToneArguments(997.5, -20.25, 30),
            (std::vector<std::string>{"--audio-only", "--tone-hz", "997.5", "--level-dbfs",
                                      "-20.25", "--duration", "33"}));
  // The three seconds more never wrap.
  EXPECT_EQ(isolationToneArguments(1000, -12, INT32_MAX).back(), "2147483650");
}

TEST(IsolationTone, TheProbeIsActiveWithAnExternalProbeOrAToneThatOutlivedTheCapture) {
  struct Row {
    double probeHz;
    bool started;
    bool runningAtStop;
    bool active;
  };
  const Row rows[] = {
      {1500, false, true, true},  // an externally managed probe
      {1500, true, false, true},  // the probe wins over a dead tone
      {0, true, true, true},      // the tone sounded throughout
      {0, true, false, false},    // the tone died during the run
      {0, false, true, false},    // no probe, no tone
      {std::nan(""), false, true, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(isolationProbeActive(row.probeHz, row.started, row.runningAtStop), row.active)
        << row.probeHz << " " << row.started << " " << row.runningAtStop;
  }
}

// A stand-in tone program in a folder of its own: a script that writes what it was given and
// where it runs to "<folder>/seen" (complete when it appears), then acts as `body` says.
fs::path writeToneScript(const fs::path& folder, const std::string& body) {
  const fs::path program = folder / kIsolationToneProgramName;
  std::ofstream(program) << "#!/bin/sh\n"
                            "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                            "{ echo \"$*\"; pwd; echo \"$KESTOVA_TONE_TEST_VALUE\";\n"
                            "  echo \"$fds\"; } > seen.tmp\n"
                            "mv seen.tmp seen\n"
                         << body << "\n";
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// The process group of a running process, from its stat record.
long processGroupOf(std::int64_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  // After the name: state, parent, group.
  char state = 0;
  long parent = 0, group = 0;
  std::istringstream(stat.substr(close + 1)) >> state >> parent >> group;
  return group;
}

TEST(IsolationTone, TheToneProgramRunsDetachedInItsFolderWithThisEnvironment) {
  TempDir dir;
  const fs::path program = writeToneScript(dir.path(), "exec sleep 30");
  ASSERT_TRUE(platform::setEnvironmentVariable("KESTOVA_TONE_TEST_VALUE", "inherited"));
  IsolationToneProcess tone(IsolationToneTimings{300ms, 200ms, 5000ms});
  ASSERT_TRUE(spawnIsolationTone(tone, program, 1234.5678, -20.25, 30));
  ASSERT_TRUE(tone.started());
  const std::int64_t pid = tone.processId();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(tone.running());
  ASSERT_TRUE(eventually([&] { return fs::exists(dir.path() / "seen"); }, 30000));
  EXPECT_EQ(splitLines(readText(dir.path() / "seen")),
            (std::vector<std::string>{
                "--audio-only --tone-hz 1234.57 --level-dbfs -20.25 --duration 33",
                dir.path().string(), "inherited", "/dev/null", "/dev/null", "/dev/null"}));
  // A group of its own: the terminal's Ctrl+C to this program's group does not reach it.
  EXPECT_EQ(processGroupOf(pid), pid);

  // It would run for 30 s: after the grace period it is ended.
  tone.stop();
  EXPECT_FALSE(tone.started());
  EXPECT_FALSE(platform::processIsAlive(static_cast<pid_t>(pid)));
  EXPECT_FALSE(tone.running());
  tone.stop();  // idempotent
}

TEST(IsolationTone, AToneThatEndsWithinTheGraceIsLeftToEnd) {
  TempDir dir;
  const fs::path program = writeToneScript(dir.path(), "exec sleep 1");
  IsolationToneProcess tone(IsolationToneTimings{300ms, 60000ms, 1000ms});
  ASSERT_TRUE(spawnIsolationTone(tone, program, 1000, -12, 5));
  const std::int64_t pid = tone.processId();
  tone.stop();
  EXPECT_FALSE(platform::processIsAlive(static_cast<pid_t>(pid)));
}

TEST(IsolationTone, ProgramsThatCannotServeAsTheToneCountAsNotStarted) {
  TempDir dir;
  struct Row {
    const char* name;
    std::string body;  // empty: no program at all
    bool executable = true;
    double frequencyHz = 1000;
  };
  const Row rows[] = {
      {"missing", "", true},
      {"not executable", "exec sleep 30", false},
      {"ends within the alive test", "exit 0", true},
      {"ends with a failure at once", "exit 2", true},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path folder = dir.path() / std::to_string(index++);
    fs::create_directories(folder);
    fs::path program = folder / kIsolationToneProgramName;
    if (!row.body.empty()) {
      program = writeToneScript(folder, row.body);
      if (!row.executable) {
        fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
      }
    }
    // A long alive test: an early end is seen however slowly the machine starts the script.
    IsolationToneProcess tone(IsolationToneTimings{30000ms, 200ms, 5000ms});
    EXPECT_FALSE(spawnIsolationTone(tone, program, row.frequencyHz, -12, 5));
    EXPECT_FALSE(tone.running());
    tone.stop();
  }

  // No frequency: nothing is started at all.
  const fs::path program = writeToneScript(dir.path(), "exec sleep 30");
  for (const double frequency : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    IsolationToneProcess tone;
    EXPECT_FALSE(spawnIsolationTone(tone, program, frequency, -12, 5));
    EXPECT_FALSE(tone.started());
    EXPECT_EQ(tone.processId(), 0);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "seen"));
}

TEST(IsolationTone, AToneKilledDuringTheRunNoLongerRunsAtStop) {
  TempDir dir;
  const fs::path program = writeToneScript(dir.path(), "exec sleep 30");
  IsolationToneProcess tone(IsolationToneTimings{300ms, 200ms, 5000ms});
  ASSERT_TRUE(spawnIsolationTone(tone, program, 1500, -12, 30));
  ASSERT_TRUE(platform::signalProcess(static_cast<pid_t>(tone.processId()),
                                      platform::Process::Signal::kill));
  EXPECT_TRUE(eventually([&] { return !tone.running(); }, 30000));
  EXPECT_FALSE(isolationProbeActive(0, tone.started(), tone.running()));
  tone.stop();
}

}  // namespace
}  // namespace poc
