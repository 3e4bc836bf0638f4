/*
 * Fixes one start time for several threads and tells, relative to it, whether a flash is on.
 */
#include "schedule.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace kestova::host_stand_in {

Schedule::Schedule(ScheduleOptions options) : options_(std::move(options)) {}

void Schedule::begin(std::int64_t nowNs) {
  std::int64_t expected = kNotStarted;
  // The first role to see the start wins; the others keep its time.
  startNs_.compare_exchange_strong(expected, nowNs);
}

void Schedule::beginUnlessWaiting(std::int64_t nowNs) {
  if (options_.fromPath.empty()) {
    begin(nowNs);
  }
}

void Schedule::poll(std::int64_t nowNs) {
  if (options_.fromPath.empty() || startNs_.load() != kNotStarted) {
    return;
  }
  std::error_code ignored;
  // A failed check fills the error code instead of throwing and counts as "not there", so the next
  // poll tries again.
  if (std::filesystem::exists(options_.fromPath, ignored)) {
    begin(nowNs);
  }
}

std::optional<std::int64_t> Schedule::startNs() const {
  const std::int64_t start = startNs_.load();
  if (start == kNotStarted) {
    return std::nullopt;
  }
  return start;
}

bool Schedule::flashAt(std::int64_t atNs) const {
  const std::optional<std::int64_t> start = startNs();
  if (!start) {
    return false;
  }
  const std::int64_t offsetNs = atNs - *start;
  return std::any_of(options_.flashAtNs.begin(), options_.flashAtNs.end(), [&](std::int64_t at) {
    // The end is excluded: with a flash at 2 s lasting 100 ms, offset 2.0 s is on and 2.1 s is
    // off.
    return offsetNs >= at && offsetNs < at + options_.flashDurationNs;
  });
}

}  // namespace kestova::host_stand_in
