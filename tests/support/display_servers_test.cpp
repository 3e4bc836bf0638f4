// The display fixture itself: a test that starts servers must be able to trust them.
#include "display_servers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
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
std::string describeDisplay(const std::string& display) {
  const std::string out = ::testing::TempDir() + "xdpyinfo-" +
                          std::to_string(platform::currentProcessId()) + "-" +
                          display.substr(1) + ".out";
  platform::ProcessOptions options;
  options.executable = "/usr/bin/xdpyinfo";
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
