#pragma once
// The run summary the OSD leaves at its end: its counters and the last state it showed.

#include <filesystem>
#include <string>

#include "kestova/operator_monitor_osd/osd_state.hpp"

namespace kestova::osd {

// The summary text: one member per line, two spaces of indent, counters in their fixed order,
// then lastRevision, lastEnabled, lastFtbActive and lastDskActive; a line feed after every line.
std::string formatOsdSummary(const OsdCounterValues& counters, const DisplayState& last);

// Creates the missing parent folders (failures ignored) and replaces `path` atomically with
// `text`, so a reader never sees half a summary and a failed write leaves an earlier summary
// whole. Failures are silent: the summary never changes how the program ends. False when the
// file was not written.
bool writeOsdSummary(const std::filesystem::path& path, const std::string& text);

}  // namespace kestova::osd
