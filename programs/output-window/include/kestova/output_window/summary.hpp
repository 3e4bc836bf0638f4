#pragma once
// The summary document of a standard-mode run: one JSON object, one top-level member a line, in a
// fixed key order that readers rely on. Texts from the route or the player pass through the shared
// escaper, so the document is valid JSON whatever bytes they hold.

#include <cstdint>
#include <string>
#include <string_view>

#include "kestova/output_window/run_status.hpp"

namespace media_poc {

// 0 when count < 2 or lastNs <= firstNs, else (count - 1) x 10^9 / (lastNs - firstNs).
double averageRate(std::uint64_t count, std::uint64_t firstNs, std::uint64_t lastNs);

// Fixed notation with 3 decimals, independent of the C locale; a value that is not finite is
// written as 0.000 so the document stays JSON.
std::string formatRate(double value);

std::string writeSummaryJson(const SinkRunData& snapshot);

// Nested texts of the document.
std::string writeCadenceJson(const CadenceValues& values);
std::string writeProbeJson(const StageSnapshot& probe);
std::string writeBoundaryJson(const BoundaryWindow& window);

// Writes the document to `path` atomically (temporary file, flush, rename), so a failed save
// leaves an earlier file whole. An empty path writes nothing and counts as success.
bool saveSummary(const std::string& path, std::string_view document);

}  // namespace media_poc
