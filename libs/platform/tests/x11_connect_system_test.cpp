// Connections made at the same moment by several threads of a process that has not connected
// before: the X libraries keep the authority file's name and each extension's record of displays
// in memory that their first use allocates, and two first uses at once could free it under each
// other (a heap corrupted at start-up, as a program whose player thread opened its window while
// another thread looked for it saw, or a crash in an extension query). Each thread's listing,
// which connects and asks for several extensions, works and the process ends cleanly; a
// sanitizer build also reports any use of freed memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "display_servers.hpp"
#include "kestova/platform/x11_window.hpp"

namespace kestova::platform {
namespace {

// Threads released together that each list the server's windows (a connection of their own).
int connectAtOnce(const std::string& display, int threads) {
  std::atomic<int> waiting{threads};
  std::atomic<int> failed{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      if (!listTopLevelWindows(display).ok) {
        failed.fetch_add(1);
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  return failed.load();
}

TEST(X11Connect, FirstConnectionsOfSeveralThreadsAtOnce) {
  testing::XvfbServer server;
  ASSERT_TRUE(server.running()) << server.error();
  // A process of its own, whose first connections these are.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EXIT(std::_Exit(connectAtOnce(server.display(), 8)), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace kestova::platform
