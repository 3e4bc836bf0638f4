#pragma once
// The latest-frame route's local generator: while its route has no input it fills the route with
// black 1280x720 frames and silence at 24/1. It serves the low-latency route, or Live in place of
// the output clock under --low-latency-live.

#include "kestova/canonical/runtime_model.hpp"

namespace kestova::canonical {

void lowLatencyRouteLoop(CanonicalRuntime& runtime, int routeIndex);

}  // namespace kestova::canonical
