// Every blocking wait of the layer treats a signal that interrupts it as nothing: it resumes with
// the time that is left and ends only on its object or its timeout. A stop signal lands on any
// thread that does not block it, so a wait that gave up on EINTR would turn Ctrl+C into a failure
// or a lost tick.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <optional>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "../src/named_event_testing.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/timer.hpp"
#include "support/platform_test_support.hpp"

namespace kp = kestova::platform;
namespace kt = kestova::platform::test;

namespace {

// A wait under test: `wait` runs on the waiting thread and tells whether it ended the way it
// should; `release` (main thread) gives it that reason to end.
struct Scenario {
  std::function<bool()> wait;
  std::function<void()> release;
  std::shared_ptr<void> keep;  // what the two share
};

struct Row {
  const char* label;
  std::function<Scenario(std::int64_t timeoutMs)> make;
};

template <typename T>
std::shared_ptr<T> share(T value) {
  return std::make_shared<T>(std::move(value));
}

Scenario eventsScenario(std::vector<int> namedAuto, bool withLocal, bool withPipe, std::int64_t timeoutMs) {
  struct State {
    std::deque<kp::NamedEvent> named;
    std::optional<kp::LocalEvent> local;
    int pipe[2] = {-1, -1};
    std::vector<kp::WaitObject> objects;
    ~State() {
      for (const int fd : pipe) {
        if (fd >= 0) {
          ::close(fd);
        }
      }
    }
  };
  auto state = std::make_shared<State>();
  for (const int isAuto : namedAuto) {
    state->named.push_back(*kp::NamedEvent::create(kt::uniqueEventName("interrupted"),
                                                   isAuto ? kp::EventReset::automatic : kp::EventReset::manual,
                                                   false, nullptr));
    state->objects.emplace_back(state->named.back());
  }
  if (withLocal) {
    state->local = kp::LocalEvent::create(kp::EventReset::automatic, false, nullptr);
    state->objects.emplace_back(*state->local);
  }
  if (withPipe) {
    EXPECT_EQ(::pipe2(state->pipe, O_CLOEXEC), 0);
    state->objects.push_back(kp::WaitObject::descriptor(state->pipe[0]));
  }
  const std::size_t last = state->objects.size() - 1;
  Scenario scenario;
  scenario.keep = state;
  scenario.wait = [state, timeoutMs, last] {
    const kp::EventWaitResult result = kp::waitAny(state->objects, timeoutMs);
    return result.signalled() && result.index == last;
  };
  // The last object ends the wait.
  scenario.release = [state, withLocal, withPipe] {
    if (withPipe) {
      EXPECT_EQ(::write(state->pipe[1], "x", 1), 1);
    } else if (withLocal) {
      state->local->set();
    } else {
      state->named.back().set();
    }
  };
  return scenario;
}

const Row kRows[] = {
    {"one named event", [](std::int64_t t) { return eventsScenario({1}, false, false, t); }},
    {"several named events", [](std::int64_t t) { return eventsScenario({0, 1}, false, false, t); }},
    {"named events and a descriptor", [](std::int64_t t) { return eventsScenario({1, 0}, true, true, t); }},
    {"a local event", [](std::int64_t t) { return eventsScenario({}, true, false, t); }},
    {"timer",
     [](std::int64_t timeoutMs) {
       auto timer = share(*kp::Timer::create(nullptr));
       timer->armAtNs(kp::nowNs() + 600'000'000'000);
       return Scenario{[timer, timeoutMs] { return timer->wait(timeoutMs).fired(); },
                       [timer] { timer->armAtNs(kp::nowNs()); }, timer};
     }},
    {"process",
     [](std::int64_t timeoutMs) {
       kp::ProcessOptions options;
       options.executable = "/bin/sleep";
       options.arguments = {"60"};
       auto child = share(*kp::Process::start(options, nullptr, nullptr));
       auto handle = share(*kp::ProcessHandle::open(child->pid(), nullptr));
       auto both = std::make_shared<std::pair<std::shared_ptr<kp::Process>, std::shared_ptr<kp::ProcessHandle>>>(child, handle);
       return Scenario{[handle, timeoutMs] { return handle->waitForExit(timeoutMs).exited(); },
                       [child] {
                         child->terminate(1);
                         child->waitForExit(kt::kGuardMs);
                       },
                       both};
     }},
};

// Parameter: the helper-per-event way of joining named events (instead of futex_waitv).
class InterruptedWait : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    kp::detail::disableFutexWaitvForTesting(GetParam());
    ASSERT_TRUE(signal_.installed());
  }
  void TearDown() override { kp::detail::disableFutexWaitvForTesting(false); }

 private:
  kt::InterruptingSignal signal_;
};

}  // namespace

TEST_P(InterruptedWait, ASignalToTheWaitingThreadDoesNotEndTheWait) {
  for (const auto& row : kRows) {
    for (const std::int64_t timeoutMs : {std::int64_t{-1}, kt::kGuardMs}) {
      SCOPED_TRACE(testing::Message() << row.label << ", timeout " << timeoutMs);
      Scenario scenario = row.make(timeoutMs);
      kt::expectSignalsDoNotEndTheCall(scenario.wait, scenario.release);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothWays, InterruptedWait, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "HelperPerEvent" : "FutexWaitv";
                         });
