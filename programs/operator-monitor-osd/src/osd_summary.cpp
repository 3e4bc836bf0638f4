/*
 * Reports the counters and the last display state as a flat JSON object in a file. Formatting
 * touches no file, so the text can be checked alone; writing takes finished text, makes the parent
 * directory and replaces the target file as a whole.
 */
#include "kestova/operator_monitor_osd/osd_summary.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "kestova/platform/file_io.hpp"

namespace kestova::osd {

std::string formatOsdSummary(const OsdCounterValues& counters, const DisplayState& last) {
  auto boolean = [](bool value) { return std::string(value ? "true" : "false"); };
  // Each value is already JSON text, which is why the feature name carries its own quotes. Nothing
  // is escaped: that holds for these literals, numbers and booleans, but a free text such as the
  // remain string would need escaping.
  const std::vector<std::pair<const char*, std::string>> members = {
      {"schemaVersion", "1"},
      {"feature", "\"operator-monitor-osd\""},
      {"receivedStates", std::to_string(counters.receivedStates)},
      {"invalidStates", std::to_string(counters.invalidStates)},
      {"staleStates", std::to_string(counters.staleStates)},
      {"connections", std::to_string(counters.connections)},
      {"pipeErrors", std::to_string(counters.pipeErrors)},
      {"closeRequests", std::to_string(counters.closeRequests)},
      {"closeRequestsSent", std::to_string(counters.closeRequestsSent)},
      {"closeRequestsFailed", std::to_string(counters.closeRequestsFailed)},
      {"paintCount", std::to_string(counters.paintCount)},
      {"ftbActiveStates", std::to_string(counters.ftbActiveStates)},
      {"dskActiveStates", std::to_string(counters.dskActiveStates)},
      {"stalledConnections", std::to_string(counters.stalledConnections)},
      {"lastRevision", std::to_string(last.revision)},
      {"lastEnabled", boolean(last.enabled)},
      {"lastFtbActive", boolean(last.ftbActive)},
      {"lastDskActive", boolean(last.dskActive)},
  };
  std::string text = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    text += "  \"";
    text += members[i].first;
    text += "\": ";
    text += members[i].second;
    text += i + 1 < members.size() ? ",\n" : "\n";
  }
  text += "}\n";
  return text;
}

bool writeOsdSummary(const std::filesystem::path& path, const std::string& text) {
  if (path.empty()) {
    return false;
  }
  std::error_code ignored;
  if (path.has_parent_path()) {
    // The error is dropped because the replace that follows gives the result: without the
    // directory it cannot succeed. A bare file name has no parent and skips this step.
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  return platform::replaceFileAtomically(path, text);
}

}  // namespace kestova::osd
