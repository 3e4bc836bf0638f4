// The display fixture itself: a test that starts servers must be able to trust them.
#include "display_servers.hpp"

#include <gtest/gtest.h>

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
