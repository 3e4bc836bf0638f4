/*
 * Polls a caller's condition until it holds or the deadline passes; the condition is tested before
 * the clock, so a timeout of 0 still checks it once.
 */
#pragma once

#include "kestova/platform/clock.hpp"

namespace kestova::testing {

template <class Predicate>
bool eventually(Predicate predicate, std::int64_t timeoutMs, std::int64_t stepMs) {
  const std::int64_t deadline = platform::nowNs() + timeoutMs * 1'000'000;
  for (;;) {
    if (predicate()) {
      return true;
    }
    if (platform::nowNs() >= deadline) {
      return false;
    }
    platform::sleepForMs(stepMs);
  }
}

}  // namespace kestova::testing
