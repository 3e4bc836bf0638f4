#pragma once
// The times at which things happen to the stand-in's output: the window's white flashes, the
// renderer audio's loud bursts and the window actions. All roles of one process share one
// schedule, so a flash and its burst rise at the same monotonic time however the roles run.

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "options.hpp"

namespace kestova::host_stand_in {

// Safe to use from several threads: the start is set once, by whoever sees it first.
class Schedule {
 public:
  explicit Schedule(ScheduleOptions options);

  // Begins the schedule at `nowNs` unless it waits for a file (the program calls it once its
  // roles have started).
  void beginUnlessWaiting(std::int64_t nowNs);
  // When the schedule waits for a file and the file exists now, begins it at `nowNs`.
  void poll(std::int64_t nowNs);

  // The monotonic time the schedule's times count from; none before it has begun.
  std::optional<std::int64_t> startNs() const;
  // Whether a flash (and so a burst) is on at the monotonic time `atNs`.
  bool flashAt(std::int64_t atNs) const;
  bool hasFlashes() const { return !options_.flashAtNs.empty(); }

 private:
  void begin(std::int64_t nowNs);

  ScheduleOptions options_;
  static constexpr std::int64_t kNotStarted = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> startNs_{kNotStarted};
};

}  // namespace kestova::host_stand_in
