/*
 * Writes the run's events as JSON lines to a diagnostics file that is rotated by size. appendEvent
 * numbers the event, serializes it, lets rotateDiagnosticsIfNeeded make room for that exact line
 * length and then appends it. The counter and the failure streak live in RunState, so calls for
 * one run must not overlap. Errors in rotation or folder creation are ignored, while a failed
 * append is reported on standard error.
 */
#include "events.hpp"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "json_text.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/file_io.hpp"

namespace kestova::core {

namespace fs = std::filesystem;

namespace {
fs::path withSuffix(const fs::path& path, std::uint32_t n) {
  fs::path out = path;
  // The += extends the file name, where /= would add a folder level: "events.jsonl" becomes
  // "events.jsonl.1".
  out += "." + std::to_string(n);
  return out;
}
}  // namespace

std::string formatUtcTimestampAt(std::int64_t msSinceEpoch) {
  const platform::UtcTime t = platform::utcFromMs(msSinceEpoch);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
  return text;
}

std::string formatUtcTimestamp() { return formatUtcTimestampAt(platform::utcNowMs()); }

void rotateDiagnosticsIfNeeded(const RunState& run, std::uint64_t lineBytes) {
  const fs::path& file = run.paths.diagnostics;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) {
    return;  // missing, or its size is unknown
  }
  const std::uint64_t limit = run.configuration.diagnosticsMaxFileBytes;
  // Testing the size first keeps limit - size from wrapping. With a limit of 1000 and a size of
  // 900, a line of 100 bytes still fits and one of 101 rotates.
  if (size <= limit && lineBytes <= limit - size) {
    return;
  }
  const std::uint32_t maxFiles = run.configuration.diagnosticsMaxFiles;
  // Works from the oldest generation down, so no rename lands on a file still to be moved. With
  // maxFiles 3, ".2" is removed, ".1" becomes ".2", and the current file then becomes ".1".
  for (std::uint32_t n = maxFiles > 0 ? maxFiles - 1 : 0; n >= 1; --n) {
    const fs::path rotated = withSuffix(file, n);
    if (n + 1 < maxFiles) {
      if (fs::exists(rotated, ec)) {
        fs::rename(rotated, withSuffix(file, n + 1), ec);
      }
    } else {
      fs::remove(rotated, ec);
    }
  }
  fs::rename(file, withSuffix(file, 1), ec);
}

void appendEvent(RunState& run, std::string_view eventType, std::string_view severity,
                 std::string_view reason, std::string_view componentType,
                 std::string_view componentId, std::string_view detail) {
  ++run.eventCounter;
  Json record = Json::object();
  record["schemaVersion"] = 1;
  record["eventSequence"] = run.eventCounter;
  record["occurredAtUtc"] = formatUtcTimestamp();
  record["core.instanceId"] = run.instanceId;
  record["componentType"] = componentType;
  record["componentId"] = componentId;
  record["eventType"] = eventType;
  record["severity"] = severity;
  record["reason"] = reason;
  record["detail"] = detail;
  // Serialized before rotation because the size check needs the final byte count, line feed
  // included.
  const std::string line = serializeEventLine(record);

  rotateDiagnosticsIfNeeded(run, line.size());
  std::error_code ec;
  fs::create_directories(run.paths.diagnostics.parent_path(), ec);
  // Readers take the file as one JSON object a line: a line that does not fit whole (disk full,
  // file-size limit) is taken back, so the event is lost but the next one starts a fresh line.
  const platform::LineAppend append = platform::appendWholeLine(run.paths.diagnostics, line);
  const std::string path = run.paths.diagnostics.string();
  if (append.cutBytes > 0) {
    std::cerr << "kestova-core: diagnostics_torn_line_removed path=" << path
              << " bytes=" << append.cutBytes << "\n";
  }
  // Only a change between working and failing is printed, so a long outage does not produce a
  // message for each lost event.
  switch (run.eventWriting.record(append.written)) {
    case common::FailureStreak::Change::started:
      std::cerr << "kestova-core: event_write_failed path=" << path
                << " eventSequence=" << run.eventCounter << " error=" << append.error << " ("
                << append.cause << "); events are lost until writing works again\n";
      break;
    case common::FailureStreak::Change::ended:
      std::cerr << "kestova-core: event_write_recovered path=" << path
                << " lostEvents=" << run.eventWriting.endedFailures() << "\n";
      break;
    case common::FailureStreak::Change::none:
      break;
  }
}

}  // namespace kestova::core
