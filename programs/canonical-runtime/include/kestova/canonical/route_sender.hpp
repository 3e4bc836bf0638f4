#pragma once
// The sender thread of an output route: takes batches from the route's queue and writes them to
// the route's router. It connects on demand (50 ms deadline, at most every 250 ms), introduces
// itself with a hello and the route's current generation barrier, and keeps route generations in
// order on the wire. A reconnection never starts a new route generation.

#include "kestova/canonical/runtime_model.hpp"

namespace kestova::canonical {

inline constexpr std::int32_t kRouteConnectTimeoutMs = 50;
inline constexpr std::int64_t kRouteConnectIntervalNs = 250'000'000;
inline constexpr std::int32_t kRouteSendTimeoutMs = 1500;
inline constexpr std::int32_t kLowLatencyWriteDeadlineMs = 40;
inline constexpr std::int64_t kHeldBarrierRetryMs = 20;
// How long a sender whose queue has ended waits for its router to read to the end and close.
inline constexpr std::int64_t kRouteFinishWaitNs = 2'000'000'000;

void routeSenderLoop(CanonicalRuntime& runtime, OutputRoute& route);

// Under the runtime mutex: a disconnect is counted (when connected and countIt), the route is no
// longer connected and shows "disconnected".
void markRouteDisconnected(CanonicalRuntime& runtime, int routeIndex, bool countIt);

}  // namespace kestova::canonical
