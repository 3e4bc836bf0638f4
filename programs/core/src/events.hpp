#pragma once
// The run's events: one compact JSON object per line, appended to the diagnostics file, which is
// rotated by size. Event writing never fails the run: a record that cannot be written is lost,
// and the file keeps only whole lines.

#include <cstdint>
#include <string>
#include <string_view>

#include "run_state.hpp"

namespace kestova::core {

// UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ" (milliseconds truncated).
std::string formatUtcTimestamp();
std::string formatUtcTimestampAt(std::int64_t msSinceEpoch);

// Counts the event, builds its record and appends it to the diagnostics file as one whole line.
// An event that cannot be written is lost (its eventSequence stays unused); the first loss after
// a success prints "kestova-core: event_write_failed ..." with its cause on standard error, the
// first success after losses "kestova-core: event_write_recovered ... lostEvents=<n>".
void appendEvent(RunState& run, std::string_view eventType, std::string_view severity,
                 std::string_view reason, std::string_view componentType,
                 std::string_view componentId, std::string_view detail);

// Before a line of `lineBytes` bytes is appended: when it would take the file beyond
// core.diagnostics.maxFileBytes, shift the rotated generations (".1" newest) and move the file
// to ".1".
void rotateDiagnosticsIfNeeded(const RunState& run, std::uint64_t lineBytes);

}  // namespace kestova::core
