// Costs of the platform layer's waits: how quickly a set reaches a waiting thread on each road a
// wait can take (one futex word, several words, words joined with descriptors through helper
// threads), and how late an absolute-deadline timer wakes a paced loop. The paced output loop and
// the stop watchers sit on these; the numbers say what one wake-up costs and whether a cadence
// keeps its schedule.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../libs/platform/src/named_event_testing.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/timer.hpp"

namespace kp = kestova::platform;

namespace {

enum class Road { oneWord, severalWords, severalWordsHelperPerEvent, wordsAndDescriptors };

std::string eventName(const char* label) {
  static int counter = 0;
  return "Local\\kestova-bench-" + std::to_string(kestova::platform::currentProcessId()) + "-" + std::to_string(++counter) + "-" + label;
}

// Round trips between two threads: this one sets `ping` and waits for `pong`; the echo thread
// waits for `ping` on the road under test and sets `pong`.
void BM_SetToWakeRoundTrip(benchmark::State& state) {
  const auto road = static_cast<Road>(state.range(0));
  kp::detail::disableFutexWaitvForTesting(road == Road::severalWordsHelperPerEvent);
  auto ping = kp::NamedEvent::create(eventName("ping"), kp::EventReset::automatic, false, nullptr);
  auto pong = kp::NamedEvent::create(eventName("pong"), kp::EventReset::automatic, false, nullptr);
  auto idle = kp::NamedEvent::create(eventName("idle"), kp::EventReset::manual, false, nullptr);
  auto stop = kp::LocalEvent::create(kp::EventReset::manual, false, nullptr);
  if (!ping || !pong || !idle || !stop) {
    state.SkipWithError("events could not be created");
    return;
  }
  std::vector<kp::WaitObject> echoSet;
  switch (road) {
    case Road::oneWord:
      echoSet = {*ping};
      break;
    case Road::severalWords:
    case Road::severalWordsHelperPerEvent:
      echoSet = {*ping, *idle};
      break;
    case Road::wordsAndDescriptors:
      echoSet = {*ping, *idle, *stop};
      break;
  }
  std::atomic<bool> done{false};
  std::thread echo([&] {
    while (!done.load()) {
      if (kp::waitAny(echoSet, 200).signalled()) {
        pong->set();
      }
    }
  });
  for (auto _ : state) {
    ping->set();
    if (!pong->wait(10000).signalled()) {
      state.SkipWithError("no answer within 10 s");
      break;
    }
  }
  done = true;
  ping->set();
  echo.join();
  kp::detail::disableFutexWaitvForTesting(false);
  state.SetLabel(road == Road::oneWord                     ? "one named event"
                 : road == Road::severalWords              ? "two named events, futex_waitv"
                 : road == Road::severalWordsHelperPerEvent ? "two named events, helper per event"
                                                            : "named events and a local event, helper");
}
BENCHMARK(BM_SetToWakeRoundTrip)->DenseRange(0, 3)->UseRealTime();

// A wait on a set whose first object is already signalled: no sleep, no helper.
void BM_WaitAnyAlreadySignalled(benchmark::State& state) {
  auto named = kp::NamedEvent::create(eventName("ready"), kp::EventReset::manual, true, nullptr);
  auto local = kp::LocalEvent::create(kp::EventReset::manual, false, nullptr);
  if (!named || !local) {
    state.SkipWithError("events could not be created");
    return;
  }
  const std::vector<kp::WaitObject> objects = {*named, *local};
  for (auto _ : state) {
    benchmark::DoNotOptimize(kp::waitAny(objects, -1));
  }
}
BENCHMARK(BM_WaitAnyAlreadySignalled);

// A paced loop on absolute deadlines, start + k periods: how late each wake-up comes, and whether
// the lateness grows over the run (it must not: nothing accumulates).
void BM_TimerWakeLateness(benchmark::State& state) {
  const std::int64_t periodNs = state.range(0) * 1000;
  auto timer = kp::Timer::create(nullptr);
  if (!timer) {
    state.SkipWithError("no timer");
    return;
  }
  std::vector<double> lateUs;
  lateUs.reserve(static_cast<std::size_t>(state.max_iterations));
  const std::int64_t start = kp::nowNs() + periodNs;
  std::int64_t k = 0;
  for (auto _ : state) {
    const std::int64_t deadline = start + k * periodNs;
    timer->armAtNs(deadline);
    if (!timer->wait(10000).fired()) {
      state.SkipWithError("the timer did not fire");
      break;
    }
    lateUs.push_back(static_cast<double>(kp::nowNs() - deadline) / 1000.0);
    ++k;
  }
  if (lateUs.empty()) {
    return;
  }
  std::vector<double> sorted = lateUs;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (const double value : lateUs) {
    sum += value;
  }
  const std::size_t tenth = std::max<std::size_t>(1, lateUs.size() / 10);
  double firstTenth = 0;
  double lastTenth = 0;
  for (std::size_t i = 0; i < tenth; ++i) {
    firstTenth += lateUs[i];
    lastTenth += lateUs[lateUs.size() - 1 - i];
  }
  state.counters["late_us_mean"] = sum / static_cast<double>(lateUs.size());
  state.counters["late_us_p99"] = sorted[sorted.size() * 99 / 100];
  state.counters["late_us_max"] = sorted.back();
  // Mean lateness of the last tenth of the ticks minus that of the first tenth: drift.
  state.counters["drift_us"] = (lastTenth - firstTenth) / static_cast<double>(tenth);
}
// 2 ms ticks for 2000 ticks (4 s); a 24/1 cadence has the same schedule arithmetic, slower.
BENCHMARK(BM_TimerWakeLateness)->Arg(2000)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
