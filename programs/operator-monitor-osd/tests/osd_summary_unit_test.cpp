// The run summary: its exact layout, and a replacement that never leaves half a file.
#include <gtest/gtest.h>

#include <filesystem>

#include "child_process.hpp"
#include "kestova/operator_monitor_osd/osd_summary.hpp"

namespace kestova::osd {
namespace {

TEST(OsdSummary, Layout) {
  OsdCounterValues counters;
  counters.receivedStates = 1;
  counters.invalidStates = 2;
  counters.staleStates = 3;
  counters.connections = 4;
  counters.pipeErrors = 5;
  counters.closeRequests = 6;
  counters.closeRequestsSent = 7;
  counters.closeRequestsFailed = 8;
  counters.paintCount = 9;
  counters.ftbActiveStates = 10;
  counters.dskActiveStates = 18446744073709551615ull;
  counters.stalledConnections = 11;
  DisplayState last;
  last.revision = 42;
  last.enabled = true;
  last.ftbActive = false;
  last.dskActive = true;
  EXPECT_EQ(formatOsdSummary(counters, last),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"feature\": \"operator-monitor-osd\",\n"
            "  \"receivedStates\": 1,\n"
            "  \"invalidStates\": 2,\n"
            "  \"staleStates\": 3,\n"
            "  \"connections\": 4,\n"
            "  \"pipeErrors\": 5,\n"
            "  \"closeRequests\": 6,\n"
            "  \"closeRequestsSent\": 7,\n"
            "  \"closeRequestsFailed\": 8,\n"
            "  \"paintCount\": 9,\n"
            "  \"ftbActiveStates\": 10,\n"
            "  \"dskActiveStates\": 18446744073709551615,\n"
            "  \"stalledConnections\": 11,\n"
            "  \"lastRevision\": 42,\n"
            "  \"lastEnabled\": true,\n"
            "  \"lastFtbActive\": false,\n"
            "  \"lastDskActive\": true\n"
            "}\n");
}

TEST(OsdSummary, ReplacesWholeAndCreatesFolders) {
  testing::TempDir folder;
  const auto path = folder.path() / "a" / "b" / "osd-summary.json";
  ASSERT_TRUE(writeOsdSummary(path, "first and rather long\n"));
  ASSERT_TRUE(writeOsdSummary(path, "second\n"));
  EXPECT_EQ(testing::readText(path), "second\n");
  // Nothing but the summary is left in its folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(OsdSummary, AFailedWriteLeavesTheEarlierSummaryAndIsSilent) {
  testing::TempDir folder;
  const auto path = folder.path() / "osd-summary.json";
  ASSERT_TRUE(writeOsdSummary(path, "earlier\n"));
  // The temporary name is taken by a folder, so the new text cannot be written.
  std::filesystem::create_directory(folder.path() / "osd-summary.json.tmp");
  EXPECT_FALSE(writeOsdSummary(path, "later\n"));
  EXPECT_EQ(testing::readText(path), "earlier\n");
  // A parent that is a file: no folder can be made, nothing throws.
  EXPECT_FALSE(writeOsdSummary(path / "inside.json", "x"));
  EXPECT_FALSE(writeOsdSummary({}, "x"));
}

}  // namespace
}  // namespace kestova::osd
