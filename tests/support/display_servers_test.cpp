// The display fixture itself: a test that starts servers must be able to trust them.
#include "display_servers.hpp"

#include "kestova/platform/clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>

namespace kestova::testing {
namespace {

TEST(DisplayServers, XvfbAnnouncesItsDisplayAndOpenboxComesUpOnIt) {
  XvfbServer server;
  ASSERT_TRUE(server.running()) << server.error();
  EXPECT_EQ(server.display().rfind(':', 0), 0u);
  XvfbServer second;
  ASSERT_TRUE(second.running()) << second.error();
  EXPECT_NE(server.display(), second.display());
  OpenboxSession manager(server.display());
  EXPECT_TRUE(manager.running()) << manager.error();
}

}  // namespace
}  // namespace kestova::testing

namespace kestova::testing {
namespace {

// Standard output of `xdpyinfo` on a display.
std::string describeDisplay(const std::string& display,
                            std::vector<std::string> arguments = {}) {
  const std::string out = ::testing::TempDir() + "xdpyinfo-" +
                          std::to_string(platform::currentProcessId()) + "-" +
                          display.substr(1) + ".out";
  platform::ProcessOptions options;
  options.executable = "/usr/bin/xdpyinfo";
  options.arguments = std::move(arguments);
  options.standardOutput = platform::ChildStdio::file(out);
  options.standardError = platform::ChildStdio::null();
  options.environment = {{"DISPLAY", display}};
  auto process = platform::Process::start(options, nullptr, nullptr);
  std::string text;
  const std::optional<int> code = process ? process->waitForExit(20000) : std::nullopt;
  if (code == 0) {
    std::ifstream in(out);
    std::stringstream read;
    read << in.rdbuf();
    text = read.str();
  } else if (process && !code) {
    process->terminate(137);  // a tool that hangs must not outlive the test
    process->waitForExit(5000);
  }
  std::error_code ignored;
  std::filesystem::remove(out, ignored);
  return text;
}

TEST(DisplayServers, XvfbServesTheDepthAskedFor) {
  for (const int depth : {24, 16}) {
    XvfbServer::Options options;
    options.depth = depth;
    XvfbServer server(options);
    ASSERT_TRUE(server.running()) << server.error();
    EXPECT_NE(describeDisplay(server.display())
                  .find("depth of root window:    " + std::to_string(depth) + " planes"),
              std::string::npos)
        << depth;
  }
}

TEST(DisplayServers, TwoScreensShowAsTwoXineramaHeads) {
  XvfbServer two(XvfbServer::Options::twoScreens());
  ASSERT_TRUE(two.running()) << two.error();
  const std::string joined = describeDisplay(two.display(), {"-ext", "XINERAMA"});
  EXPECT_NE(joined.find("head #0: 1920x1080 @ 0,0"), std::string::npos) << joined;
  EXPECT_NE(joined.find("head #1: 1280x720 @ "), std::string::npos) << joined;
  EXPECT_EQ(joined.find("head #2"), std::string::npos) << joined;

  // Without the option the server stays one screen with Xinerama inactive.
  XvfbServer one;
  ASSERT_TRUE(one.running()) << one.error();
  const std::string single = describeDisplay(one.display(), {"-ext", "XINERAMA"});
  EXPECT_EQ(single.find("head #1"), std::string::npos) << single;
}

TEST(DisplayServers, XorgWithTheDummyDriverRunsBesideXvfb) {
  XorgDummyServer server;
  if (!server.running()) {
    GTEST_SKIP() << "Xorg with the dummy driver cannot start here: " << server.error();
  }
  EXPECT_NE(server.display(), sharedXvfb().display());
  EXPECT_NE(describeDisplay(server.display()).find("dimensions:    1920x1080 pixels"),
            std::string::npos);
}

}  // namespace
}  // namespace kestova::testing

namespace kestova::testing {
namespace {

// Half a second of a 1 kHz tone of `amplitude` (s16le, 48 kHz, stereo) in a raw file.
std::string writeTone(const std::string& path, int amplitude) {
  std::ofstream out(path, std::ios::binary);
  for (int frame = 0; frame < 24000; ++frame) {
    const double phase = 2.0 * 3.14159265358979323846 * 1000.0 * frame / 48000.0;
    const auto value = static_cast<std::int16_t>(std::lround(amplitude * std::sin(phase)));
    for (int channel = 0; channel < 2; ++channel) {
      out.put(static_cast<char>(value & 0xFF));
      out.put(static_cast<char>((value >> 8) & 0xFF));
    }
  }
  return path;
}

// A tone played into each private server shows up on that server's monitor at its own level,
// and on no other server: tests that run side by side never hear each other.
TEST(SoundServers, EachNullSinkMonitorCarriesWhatWasPlayedIntoItAlone) {
  struct Case {
    int amplitude;
  };
  const Case cases[] = {{16384}, {3000}};
  std::vector<std::unique_ptr<PulseAudioServer>> servers;
  std::vector<std::unique_ptr<MonitorRecording>> recordings;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    servers.push_back(std::make_unique<PulseAudioServer>());
    ASSERT_TRUE(servers.back()->running()) << servers.back()->error();
    recordings.push_back(std::make_unique<MonitorRecording>(*servers.back()));
    ASSERT_TRUE(recordings.back()->running()) << recordings.back()->error();
  }
  EXPECT_NE(servers[0]->server(), servers[1]->server());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string tone =
        writeTone(servers[i]->folder() + "/tone.raw", cases[i].amplitude);
    platform::ProcessOptions options;
    options.executable = "/usr/bin/pacat";
    options.arguments = {"--server=" + servers[i]->server(), "--raw", "--format=s16le",
                         "--rate=48000", "--channels=2", tone};
    options.standardOutput = platform::ChildStdio::null();
    options.standardError = platform::ChildStdio::null();
    auto player = platform::Process::start(options, nullptr, nullptr);
    ASSERT_TRUE(player);
    ASSERT_EQ(player->waitForExit(20000), 0);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("amplitude " + std::to_string(cases[i].amplitude));
    // The recorder hands samples over shortly after they were played: wait for the level.
    const std::int64_t deadline = platform::nowNs() + 20'000'000'000;
    int peak = 0;
    while ((peak = peakAmplitude(recordings[i]->samples())) < cases[i].amplitude - 2 &&
           platform::nowNs() < deadline) {
      platform::sleepForMs(20);
    }
    // Full volume: the null sink passes samples unchanged.
    EXPECT_NEAR(peak, cases[i].amplitude, 2);
  }
  // The quieter server never got the louder tone.
  EXPECT_LE(peakAmplitude(recordings[1]->samples()), cases[1].amplitude + 2);
}

}  // namespace
}  // namespace kestova::testing
