#pragma once
// Route generation transitions. Each of the three route groups (the canonical outputs Live and
// High Quality, Program Thru, the low-latency route) has its own signal record; a transition gives
// the group a new generation, admits its barrier into each queue of the group in place of
// everything pending, updates the route statuses and logs one line. A refused transition leaves
// signal, route picture and generation as they were.

#include <cstdint>
#include <string>

#include "kestova/canonical/runtime_model.hpp"

namespace kestova::canonical {

// Live and High Quality. False only when an enabled route refused its barrier (the caller treats
// that as fatal). With both routes disabled it does nothing and succeeds.
bool outputsTransition(CanonicalRuntime& runtime, const std::string& state,
                       std::uint32_t inputGeneration, const std::string& reason,
                       std::uint32_t framesPerBlock);

// Program Thru to "active" with the input's picture. True at once when Program Thru is disabled.
bool programThruTransition(CanonicalRuntime& runtime, const RoutePicture& picture,
                           std::uint32_t inputGeneration, std::uint32_t framesPerBlock,
                           const std::string& reason, const std::string& sharedSessionId);

// The start-up barrier of Program Thru under the shared fast path: "no_input" with the route's
// table picture, so that a shared-mode window does not see "active" without a session.
bool programThruStartupTransition(CanonicalRuntime& runtime);

// Program Thru back to "no_input" when the input generation it belongs to ends. Not fatal when
// refused.
void programThruInactive(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                         const std::string& reason);

// The low-latency route. True at once when it is disabled; a refusal is reported and not fatal.
bool lowLatencyTransition(CanonicalRuntime& runtime, const std::string& state,
                          std::uint32_t inputGeneration, const std::string& reason,
                          std::uint32_t framesPerBlock);

}  // namespace kestova::canonical
