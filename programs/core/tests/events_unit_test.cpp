// Event records, their line form, the Core timestamp, and size-based rotation of the
// diagnostics file.

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events.hpp"
#include "test_support.hpp"

namespace kc = kestova::core;
namespace fs = std::filesystem;
using kc::Json;
using kc::testing::readFile;
using kc::testing::ScratchDir;
using kc::testing::writeFile;

namespace {

// The limits and the file name must be set before makeRuntimeDirectory, which is given the
// configuration to work out the paths.
kc::RunState makeRun(const fs::path& directory, std::uint64_t maxFileBytes, std::uint32_t maxFiles) {
  kc::RunState run;
  run.instanceId = "0f3a9c2e-5b1d-4c7a-9e21-3b8d2f6a1c0e";
  run.configuration.diagnosticsPath = "diag/events.jsonl";
  run.configuration.diagnosticsMaxFileBytes = maxFileBytes;
  run.configuration.diagnosticsMaxFiles = maxFiles;
  run.paths = kc::makeRuntimeDirectory(directory, run.configuration);
  return run;
}

fs::path rotated(const fs::path& file, int n) {
  fs::path out = file;
  // += appends to the name without a separator, so events.jsonl becomes events.jsonl.1; the /
  // operator would make it a file inside a folder.
  out += "." + std::to_string(n);
  return out;
}

TEST(Events, TimestampForm) {
  struct Row {
    std::int64_t ms;
    const char* text;
  };
  // The rows cover zero padding in every field, 42 ms as .042 and 5 ms as .005, and the last
  // millisecond of a leap day.
  const Row rows[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1772352309042, "2026-03-01T08:05:09.042Z"},
      {946684801005, "2000-01-01T00:00:01.005Z"},  // 5 ms after a full second
      {1709251199999, "2024-02-29T23:59:59.999Z"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(kc::formatUtcTimestampAt(row.ms), row.text);
  }
  EXPECT_TRUE(std::regex_match(kc::formatUtcTimestamp(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST(Events, LinesAreCompactSortedAndNumberedWithoutGaps) {
  ScratchDir dir;
  auto run = makeRun(dir.path(), 1 << 20, 3);
  kc::appendEvent(run, "core_starting", "info", "core_start", "core", "core", "");
  kc::appendEvent(run, "process_started", "info", "process_started", "router", "live-router",
                  "processId=42");
  // Text that is not UTF-8 (a path on Linux may hold any byte) still gives valid JSON.
  kc::appendEvent(run, "startup_failed", "error", "adapter_initialization_failed", "core", "core",
                  "managed executable is missing: /opt/\xff/kestova-router");

  const std::string text = readFile(run.paths.diagnostics);
  std::vector<std::string> lines;
  // Cuts the text at each line feed; a last line without one fails the assertion instead of being
  // dropped.
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "every line ends with a line feed";
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  // The pattern spells out the whole line, so spaces, another key order or an extra member would
  // fail. Only the time is left open.
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(R"(\{"componentId":"live-router","componentType":"router",)"
                 R"("core\.instanceId":"0f3a9c2e-5b1d-4c7a-9e21-3b8d2f6a1c0e","detail":"processId=42",)"
                 R"("eventSequence":2,"eventType":"process_started","occurredAtUtc":"[^"]+Z",)"
                 R"("reason":"process_started","schemaVersion":1,"severity":"info"\})")))
      << lines[1];
  // Numbering starts at 1 and has no gaps, so line i carries i + 1.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Json record = Json::parse(lines[i]);
    EXPECT_EQ(record["eventSequence"], i + 1);
    EXPECT_EQ(record.size(), 10u);
  }
  // The single byte FF is not valid UTF-8 and comes back as U+FFFD, whose bytes are EF BF BD; the
  // text around it is unchanged.
  EXPECT_EQ(Json::parse(lines[2])["detail"], "managed executable is missing: /opt/\xEF\xBF\xBD/kestova-router");
  EXPECT_EQ(run.eventCounter, 3u);
}

TEST(Events, LostRecordsNeverStopTheRun) {
  ScratchDir dir;
  auto run = makeRun(dir.path(), 65536, 3);
  fs::create_directories(run.paths.diagnostics);  // the file name is taken by a folder
  kc::appendEvent(run, "core_starting", "info", "core_start", "core", "core", "");
  // The counter moves on although nothing could be written, so a lost record shows as a gap in the
  // numbers.
  EXPECT_EQ(run.eventCounter, 1u);
  EXPECT_TRUE(fs::is_directory(run.paths.diagnostics));
}

TEST(Events, RotationBoundaries) {
  struct Row {
    const char* name;
    std::uint64_t existingBytes;
    std::uint64_t lineBytes;
    bool rotates;
  };
  // The file rotates when its size plus the new line is greater than 65536. With 65436 bytes, a
  // line of 100 ends at 65536 and stays; with 65437 it would end at 65537 and rotates. The last
  // row shows that even an empty file is moved aside for a line that is too long.
  const Row rows[] = {
      {"65500 + 100 exceeds 65536", 65500, 100, true},
      {"a line that ends exactly at the limit", 65536 - 100, 100, false},
      {"one byte more", 65536 - 99, 100, true},
      {"a file already at the limit and a 1-byte line", 65536, 1, true},
      {"an empty file and a line longer than the limit", 0, 70000, true},
  };
  for (const auto& row : rows) {
    ScratchDir dir;
    auto run = makeRun(dir.path(), 65536, 3);
    writeFile(run.paths.diagnostics, std::string(row.existingBytes, 'x'));
    kc::rotateDiagnosticsIfNeeded(run, row.lineBytes);
    EXPECT_EQ(fs::exists(rotated(run.paths.diagnostics, 1)), row.rotates) << row.name;
    // Rotation moves the file away and creates no new one, so exactly one of the two names exists
    // afterwards.
    EXPECT_EQ(fs::exists(run.paths.diagnostics), !row.rotates) << row.name;
  }
  // No file yet: nothing to rotate, whatever the line.
  ScratchDir dir;
  auto run = makeRun(dir.path(), 65536, 3);
  kc::rotateDiagnosticsIfNeeded(run, 1 << 20);
  EXPECT_FALSE(fs::exists(rotated(run.paths.diagnostics, 1)));
}

TEST(Events, GenerationsShiftAndTheOldestIsDropped) {
  struct Row {
    std::uint32_t maxFiles;
    std::vector<int> keptSuffixes;  // after four rotations, newest first
  };
  // maxFiles includes the live file, so 3 keeps .1 and .2. A value of 1 still keeps one older
  // file, giving the same result as 2.
  const Row rows[] = {{3, {1, 2}}, {1, {1}}, {2, {1}}, {5, {1, 2, 3, 4}}};
  for (const auto& row : rows) {
    ScratchDir dir;
    auto run = makeRun(dir.path(), 65536, row.maxFiles);
    for (int generation = 1; generation <= 4; ++generation) {
      writeFile(run.paths.diagnostics, "generation " + std::to_string(generation));
      // 65537 is over the limit by itself, so each round rotates however short the file is.
      kc::rotateDiagnosticsIfNeeded(run, 65537);
    }
    // Suffix 1 holds the newest generation, 4, and each higher suffix one generation less.
    int expectedGeneration = 4;
    for (const int suffix : row.keptSuffixes) {
      EXPECT_EQ(readFile(rotated(run.paths.diagnostics, suffix)),
                "generation " + std::to_string(expectedGeneration--))
          << "maxFiles " << row.maxFiles << " suffix " << suffix;
    }
    // Looks one suffix past the last kept one: with maxFiles 3, nothing may be left at .3.
    EXPECT_FALSE(fs::exists(rotated(run.paths.diagnostics, static_cast<int>(row.keptSuffixes.size()) + 1)))
        << "maxFiles " << row.maxFiles;
    EXPECT_FALSE(fs::exists(run.paths.diagnostics));
  }
}

TEST(Events, AppendingRotatesBeforeTheLineThatWouldOverflow) {
  ScratchDir dir;
  auto run = makeRun(dir.path(), 65536, 2);
  // Each line is longer than 600 bytes, so the 65536 limit is passed after at most 110 events,
  // well before the bound of 1000 that stops an endless loop.
  const std::string detail(600, 'd');
  std::uint64_t written = 0;
  int events = 0;
  while (!fs::exists(rotated(run.paths.diagnostics, 1))) {
    kc::appendEvent(run, "process_exited", "info", "operator_stop", "router", "live-router", detail);
    ++events;
    ASSERT_LT(events, 1000);
    // The size is noted only while no rotation has happened, so it ends as the size just before
    // the line that caused it.
    if (!fs::exists(rotated(run.paths.diagnostics, 1))) {
      written = fs::file_size(run.paths.diagnostics);
    }
  }
  // The rotated file holds every earlier line, the live file starts with the newest one.
  EXPECT_EQ(fs::file_size(rotated(run.paths.diagnostics, 1)), written);
  EXPECT_LE(written, 65536u);
  // Parsing the whole file as one document works only if it holds a single line.
  const Json first = Json::parse(readFile(run.paths.diagnostics));
  // The counter began at 0 and rose once per call, so the newest record carries the number of
  // calls made.
  EXPECT_EQ(first["eventSequence"], events);
}

}  // namespace
