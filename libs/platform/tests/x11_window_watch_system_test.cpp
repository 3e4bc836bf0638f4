// Watching a window of another client: the watcher must see every size change and expose of a
// window it does not own, learn of its destruction, and be woken from another thread.
#include "kestova/platform/x11_window.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/x11_window.hpp"

namespace kestova::platform {
namespace {

constexpr std::int64_t kBoundNs = 20'000'000'000;  // generous: CI may be two loaded cores

struct Owner {
  std::unique_ptr<WindowLoop> loop;
  std::unique_ptr<OwnWindow> window;
  bool mapped = false;

  explicit Owner(const std::string& display) {
    loop = WindowLoop::open(display);
    if (!loop) {
      return;
    }
    WindowSpec spec;
    spec.width = 320;
    spec.height = 200;
    spec.visible = false;
    WindowHandlers handlers;
    handlers.mapped = [this](bool isMapped) { mapped = isMapped; };
    window = loop->createWindow(spec, std::move(handlers));
  }
  // Lets the owner's loop handle its events until `done` holds.
  template <typename Done>
  bool pumpUntil(Done done) {
    const std::int64_t deadline = nowNs() + kBoundNs;
    while (!done() && nowNs() < deadline) {
      loop->dispatchUntil(std::min(deadline, nowNs() + 20'000'000));
    }
    return done();
  }
};

// Waits on the watch until `done` holds for the events gathered so far.
template <typename Done>
WindowWatch::Events watchUntil(WindowWatch& watch, Done done) {
  WindowWatch::Events all;
  const std::int64_t deadline = nowNs() + kBoundNs;
  while (!done(all) && nowNs() < deadline) {
    const WindowWatch::Events events = watch.wait(deadline);
    all.exposed |= events.exposed;
    all.resized |= events.resized;
    all.destroyed |= events.destroyed;
    all.woken |= events.woken;
  }
  return all;
}

TEST(WindowWatch, FollowsSizeExposeAndDestructionOfAnotherClientsWindow) {
  const auto& server = testing::sharedXvfb();
  ASSERT_TRUE(server.running()) << server.error();
  Owner owner(server.display());
  ASSERT_TRUE(owner.window);
  // Watched before it is mapped: the first map exposes it.
  auto watch = WindowWatch::open(server.display(), owner.window->id());
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->size(), (WindowWatch::Size{320, 200}));
  ASSERT_TRUE(owner.window->show());
  ASSERT_TRUE(owner.pumpUntil([&] { return owner.mapped; }));
  EXPECT_TRUE(watchUntil(*watch, [](const auto& e) { return e.exposed; }).exposed);

  struct Resize {
    std::uint32_t width, height;
  };
  // Growing and shrinking, each in one and in both directions.
  for (const Resize r : {Resize{640, 360}, Resize{640, 480}, Resize{200, 480}, Resize{100, 50}}) {
    SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height));
    ASSERT_TRUE(owner.window->resize(r.width, r.height));
    owner.pumpUntil([&] { return owner.window->width() == r.width; });
    const WindowWatch::Size wanted{r.width, r.height};
    const auto events = watchUntil(*watch, [&](const auto&) { return watch->size() == wanted; });
    EXPECT_TRUE(events.resized);
    EXPECT_EQ(watch->size(), wanted);
  }

  // wake() from another thread ends a wait without limit.
  std::thread waker([&] { watch->wake(); });
  EXPECT_TRUE(watch->wait(-1).woken);
  waker.join();

  owner.window->destroy();
  EXPECT_TRUE(watchUntil(*watch, [](const auto& e) { return e.destroyed; }).destroyed);
  EXPECT_TRUE(watch->gone());
  EXPECT_TRUE(watch->wait(-1).destroyed) << "a gone window never blocks a wait again";
}

TEST(WindowWatch, RefusesWhatCannotBeWatched) {
  const auto& server = testing::sharedXvfb();
  ASSERT_TRUE(server.running()) << server.error();
  struct Case {
    const char* what;
    std::string display;
    std::uint64_t window;
  };
  const Case cases[] = {
      {"no window", server.display(), 0},
      {"a window id that does not exist", server.display(), 0x3FFFFFFF},
      {"an id wider than X window ids", server.display(), 0x100000001ull},
      {"a display that does not exist", ":9999", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WindowWatch::open(c.display, c.window), nullptr);
  }
}

}  // namespace
}  // namespace kestova::platform
