#pragma once
// The runtime's state document: hand-written JSON in a fixed member order, rebuilt from one
// snapshot of the status group and replaced atomically every 200 ms.

#include <cstdint>
#include <string>

#include "kestova/canonical/runtime_model.hpp"

namespace kestova::canonical {

// The whole document. Takes the four queue snapshots first, then the runtime mutex for the rest.
std::string writeStateDocument(CanonicalRuntime& runtime, std::uint32_t processId);

// Fragments, each on one line: {"key": value, ...}.
std::string writeSampleRecord(const SampleRecord& record);
std::string writeReadyReservoirRecord(const ReadyReservoirRecord& record);
// The route object of the outputs section (several lines).
std::string writeRouteStatistics(const RouteStatusRecord& status, const OutputRoute& route,
                                 const RouteQueueSnapshot& queue);

// Replaces the document at `path` ("<path>.tmp", flush, rename). False when it failed; the
// previous document then stays whole and `error` (when given) holds the Win32-equivalent code.
bool writeFileAtomically(const std::string& path, const std::string& text,
                         std::uint32_t* error = nullptr);

}  // namespace kestova::canonical
