// The isolation tone program as a run starts it: talovin2-av-fixture beside the program, with its
// command line, detached into a group of its own, ended by the run's stop sequence; a tone killed
// during the run leaves the isolation check without its probe.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "kestova/platform/process.hpp"
#include "media_peers.hpp"
#include "stand_in_child.hpp"

namespace poc {
namespace {

namespace fs = std::filesystem;
namespace platform = kestova::platform;
using kestova::testing::ChildProcess;
using kestova::testing::eventually;
using kestova::testing::PacketRecorder;
using kestova::testing::readText;
using kestova::testing::splitLines;
using kestova::testing::TempDir;

constexpr std::int64_t kWithinMs = 30000;

long processGroupOf(std::int64_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  char state = 0;
  long parent = 0, group = 0;
  std::istringstream(stat.substr(close + 1)) >> state >> parent >> group;
  return group;
}

// An Input Adapter run (the tone starts in either mode) against a recorder in the runtime's
// place, on the stand-in's window, with the tone options; the tone program finds no sound server
// (it then stays alive silently, as it would with one) and logs its command line to `log`.
std::unique_ptr<ChildProcess> startRunWithTone(const std::string& display, const TempDir& dir,
                                               const PacketRecorder& core, const std::string& name,
                                               const std::string& log) {
  std::vector<std::string> arguments = {
      "--input-adapter",
      "--endpoint",
      core.endpoint(),
      "--fps",
      "24/1",
      "--title-contains",
      "TALOVIN2 Fullscreen",
      "--duration",
      "30",
      "--output",
      dir / ("out-" + name),
      "--audio-pipe-name",
      "\\\\.\\pipe\\kestova-test-" + std::to_string(platform::currentProcessId()) + "-" + name,
      "--external-tone-hz",
      "1234.5678",
      "--external-tone-level-dbfs",
      "-20.25"};
  auto adapter =
      std::make_unique<ChildProcess>("talovin2-input-poc", std::move(arguments), dir.path(), name,
                                     std::vector<std::pair<std::string, std::string>>{
                                         {"DISPLAY", display},
                                         {"TALOVIN2_AV_FIXTURE_LOG", log},
                                         {"PULSE_SERVER", "unix:" + (dir / "no-sound-server")}});
  EXPECT_TRUE(adapter->started());
  return adapter;
}

// The tone's process id from the run's "分離確認用の別process tone" line; 0 when none came.
std::int64_t tonePidOf(const ChildProcess& adapter) {
  static const std::regex line("^分離確認用の別process tone: PID=(\\d+) / 1234\\.57 Hz$");
  for (const std::string& text : adapter.outputLines()) {
    std::smatch match;
    if (std::regex_match(text, match, line)) {
      return std::stoll(match[1]);
    }
  }
  return 0;
}

// The isolation probe flag of the run's summary, when the run wrote one.
std::optional<bool> isolationProbeActiveOf(const fs::path& output) {
  const fs::path summary = output / "summary.json";
  if (!fs::exists(summary)) {
    return std::nullopt;
  }
  return nlohmann::json::parse(readText(summary))["audio"]["isolation_probe_active"].get<bool>();
}

TEST(IsolationToneRun, TheToneRunsBesideTheProgramDetachedAndEndsWithTheRun) {
  auto& x = kestova::testing::sharedXvfb();
  ASSERT_TRUE(x.running()) << x.error();
  TempDir dir;
  kestova::testing::StandInChild standIn(x.display(), {"--log", dir / "frames"}, dir.path(),
                                         "stand-in");
  ASSERT_TRUE(standIn.waitForPictures(dir / "frames", 1, kWithinMs));

  struct Row {
    const char* name;
    bool killTone;
  };
  for (const Row& row : {Row{"alive", false}, Row{"killed", true}}) {
    SCOPED_TRACE(row.name);
    PacketRecorder core;
    const std::string log = dir / (std::string(row.name) + ".tone.log");
    auto adapter = startRunWithTone(x.display(), dir, core, row.name, log);
    ASSERT_TRUE(adapter->waitForOutput("capture開始", kWithinMs)) << adapter->standardError();
    const std::int64_t tone = tonePidOf(*adapter);
    ASSERT_GT(tone, 0) << adapter->standardOutput();

    // The tone's command line: the numbers in their default form, the capture plus three
    // seconds; it runs in the program's folder. (The tone writes it as it starts, which a
    // loaded machine may delay past the run's alive test.)
    EXPECT_TRUE(eventually([&] { return !readText(log).empty(); }, kWithinMs));
    EXPECT_EQ(splitLines(readText(log)),
              std::vector<std::string>{std::to_string(tone) + "\t" + kestova::testing::binDir() +
                                       "\t--audio-only --tone-hz 1234.57 --level-dbfs -20.25 "
                                       "--duration 33"});
    EXPECT_EQ(processGroupOf(tone), tone);
    for (const int fd : {0, 1, 2}) {
      EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(tone) + "/fd/" + std::to_string(fd)),
                "/dev/null");
    }

    if (row.killTone) {
      ASSERT_TRUE(
          platform::signalProcess(static_cast<pid_t>(tone), platform::Process::Signal::kill));
      EXPECT_TRUE(eventually([&] { return !platform::processIsAlive(static_cast<pid_t>(tone)); },
                             kWithinMs));
    }
    // A stop: the run ends in order and ends the tone (which would run 33 s) after its grace.
    ASSERT_TRUE(adapter->signal(platform::Process::Signal::interrupt));
    EXPECT_EQ(adapter->waitForExit(kWithinMs), 3) << adapter->standardError();
    EXPECT_FALSE(platform::processIsAlive(static_cast<pid_t>(tone)));
    if (const std::optional<bool> active =
            isolationProbeActiveOf(dir.path() / ("out-" + std::string(row.name)))) {
      EXPECT_EQ(*active, !row.killTone);
    }
  }
}

}  // namespace
}  // namespace poc
