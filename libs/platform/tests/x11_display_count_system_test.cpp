// The display count against real X servers: one screen, two screens joined by Xinerama, two
// separate screens, and no server at all. The count decides whether the add-on host lets the
// outputs start, so a wrong answer either starts them on the operator's only screen or refuses
// a machine that has two.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "display_servers.hpp"
#include "kestova/platform/x11_window.hpp"

namespace kestova::platform {
namespace {

using testing::XvfbServer;

struct LayoutCase {
  const char* name;
  std::vector<std::string> extraArguments;
  std::uint32_t expected;
};

TEST(X11DisplayCount, CountsTheScreensAServerShows) {
  const std::vector<LayoutCase> cases = {
      {"one screen", {}, 1},
      {"two screens joined by Xinerama", {"+xinerama", "-screen", "1", "1280x720x24"}, 2},
      {"two separate screens", {"-screen", "1", "1280x720x24"}, 2},
  };
  for (const LayoutCase& layout : cases) {
    SCOPED_TRACE(layout.name);
    XvfbServer::Options options;
    options.extraArguments = layout.extraArguments;
    XvfbServer server(options);
    ASSERT_TRUE(server.running()) << server.error();
    EXPECT_EQ(countDisplays(server.display()), layout.expected);
    // Asked again, the server is asked again: the answer is not cached from the first call.
    EXPECT_EQ(countDisplays(server.display()), layout.expected);
  }
}

TEST(X11DisplayCount, NoServerMeansNoDisplay) {
  std::string gone;
  {
    XvfbServer server;
    ASSERT_TRUE(server.running()) << server.error();
    gone = server.display();
    EXPECT_EQ(countDisplays(gone), 1u);
  }
  // The server has ended: its display name now leads nowhere, unless a server of a test running
  // beside this one has taken the freed number meanwhile.
  const std::filesystem::path socket = "/tmp/.X11-unix/X" + gone.substr(gone.find(':') + 1);
  if (!std::filesystem::exists(socket)) {
    EXPECT_EQ(countDisplays(gone), 0u);
  }
  // A number far above those the fixture hands out.
  EXPECT_EQ(countDisplays(":64999"), 0u);
  EXPECT_EQ(countDisplays("not a display name"), 0u);
}

}  // namespace
}  // namespace kestova::platform
