#pragma once
// Reading the canonical runtime's telemetry document. The runtime is another program: a member
// that is missing or of an unexpected type reads as its default (false, empty text, 0), so a
// damaged or foreign document can never end a running Core.

#include <cstdint>
#include <string>
#include <string_view>

#include "configuration.hpp"

namespace kestova::core {

struct RunState;

// The member `key` of `object` when `object` is a JSON object that holds it; else null.
const Json* telemetryMember(const Json* object, std::string_view key);
// Text, flag and counter members; the default when absent or of another type. Counters accept
// only non-negative integers.
std::string telemetryText(const Json* object, std::string_view key, std::string_view fallback);
bool telemetryFlag(const Json* object, std::string_view key);
std::uint64_t telemetryCount(const Json* object, std::string_view key);

// The members of a telemetry document that the Core reads (core, input, outputs, signal,
// programThruSignal) as one object; every other member is stepped over without being built, so
// a long run's history costs a scan, not a parse. False, and `out` untouched, when the text is
// not one whole JSON object or a member read is not valid JSON.
bool parseTelemetryMembers(const std::string& text, Json& out);

// Reads media-runtime.telemetry.json into the run state when it changed since the last read
// (another inode, size or modification time); true when the copy is current. A file that is
// missing, unreadable or not a whole JSON object leaves the previous copy in place; false then.
bool loadTelemetry(RunState& run);

// Whether the runtime reports a ready signal path: running, no input yet, and every planned
// live and high-quality route (and the low-latency route when a required consumer reads it)
// connected on black and silence.
bool isMediaRuntimeReady(const RunState& run, const Json& telemetry);
bool outputRouteReady(const RunState& run, const Json* outputs, std::string_view profileId,
                      std::string_view outputsKey);

}  // namespace kestova::core
