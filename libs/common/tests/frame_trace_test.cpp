/*
 * Tests the frame trace from the first mark to the finished CSV file. Each test gets its own
 * temporary folder, starts tracing into it, makes marks, calls writeOut and reads the file back as
 * Line records. The on/off state is shared by the whole process, so the fixture stops tracing
 * after each test.
 */
#include "kestova/common/frame_trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestova/platform/process.hpp"

namespace ft = kestova::common::frame_trace;
namespace fs = std::filesystem;

namespace {

struct Line {
  std::string stage;
  unsigned long long route = 0;
  unsigned long long sequence = 0;
  unsigned long long detail = 0;
  long long ns = 0;
  bool operator==(const Line&) const = default;
};

// Lets GoogleTest print a Line readably, in the file's own column order, when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << line.stage << "," << line.route << "," << line.sequence << "," << line.detail << ","
             << line.ns;
}

class FrameTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Test name and process id keep test processes that run at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() /
           ("kestova-frame-trace-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(kestova::platform::currentProcessId()));
    // Process ids get reused, so a run that was cut short may have left a folder of this name with
    // files in it.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Comes before the folder is deleted, and also runs after a failed ASSERT, so no test leaves
    // tracing on for the next.
    ft::stop();
    fs::remove_all(dir_);
  }

  // The trace file's header and its records, in file order.
  static std::pair<std::string, std::vector<Line>> read(const std::string& path) {
    // A file that cannot be opened gives an empty header and no lines. A numeric field that does
    // not parse makes stoull or stoll throw, which fails the test.
    std::ifstream in(path);
    std::string header;
    std::getline(in, header);
    std::vector<Line> lines;
    for (std::string text; std::getline(in, text);) {
      std::istringstream fields(text);
      Line line;
      std::string value;
      std::getline(fields, line.stage, ',');
      std::getline(fields, value, ',');
      line.route = std::stoull(value);
      std::getline(fields, value, ',');
      line.sequence = std::stoull(value);
      std::getline(fields, value, ',');
      line.detail = std::stoull(value);
      std::getline(fields, value, ',');
      line.ns = std::stoll(value);
      lines.push_back(line);
    }
    return {header, lines};
  }

  fs::path dir_;
};

TEST_F(FrameTraceTest, RecordsOfEveryThreadLandInTheFileWithTheirFields) {
  ft::start(dir_.string(), "unit");
  ASSERT_TRUE(ft::enabled());
  // The times given by hand are 1, 2 and 3 seconds, so sorting by time restores the order of the
  // calls. The last record carries the real clock and is expected to sort after them.
  ft::markAt(ft::Stage::clockDeadline, ft::kAllRoutes, 7, 1'000'000'123);
  // A thread that has ended before the write-out keeps its records.
  std::thread([] {
    ft::markAt(ft::Stage::senderPop, 1, 7, 2'000'000'000);
    ft::markAt(ft::Stage::routerEgress, 0, 8, 3'000'000'000, 42);
  }).join();
  const std::int64_t before = kestova::platform::nowNs();
  ft::mark(ft::Stage::consumerRead, 0, 9);
  const std::int64_t after = kestova::platform::nowNs();

  std::string path;
  ASSERT_TRUE(ft::writeOut(&path));
  EXPECT_EQ(fs::path(path).parent_path(), dir_);
  EXPECT_EQ(fs::path(path).filename().string(),
            "unit-" + std::to_string(kestova::platform::currentProcessId()) + ".frames.csv");
  // The temporary name must be gone once the write-out has succeeded.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  auto [header, lines] = read(path);
  EXPECT_EQ(header, "stage,route,sequence,detail,ns");
  // Records come ring by ring (thread by thread); in time order they are the calls above.
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.ns < b.ns; });
  ASSERT_EQ(lines.size(), 4u);
  // kAllRoutes appears in the file as 65535, and a mark without a detail as 0.
  EXPECT_EQ(lines[0], (Line{"clockDeadline", 65535, 7, 0, 1'000'000'123}));
  EXPECT_EQ(lines[1], (Line{"senderPop", 1, 7, 0, 2'000'000'000}));
  EXPECT_EQ(lines[2], (Line{"routerEgress", 0, 8, 42, 3'000'000'000}));
  EXPECT_EQ(lines[3].stage, "consumerRead");
  EXPECT_EQ(lines[3].sequence, 9u);
  // mark() stamps with the shared monotonic clock at the call.
  EXPECT_GE(lines[3].ns, before);
  EXPECT_LE(lines[3].ns, after);
}

TEST_F(FrameTraceTest, OffRecordsNothingAndWritesNoFile) {
  ft::start(dir_.string(), "unit");
  ft::stop();
  EXPECT_FALSE(ft::enabled());
  ft::mark(ft::Stage::clockWake, 0, 1);
  ft::markAt(ft::Stage::tickQueued, 0, 1, 5);
  EXPECT_FALSE(ft::writeOut());
  EXPECT_TRUE(fs::is_empty(dir_));

  // A later start begins empty: neither the marks made while off nor an earlier run's records.
  ft::start(dir_.string(), "unit");
  std::string path;
  ASSERT_TRUE(ft::writeOut(&path));
  EXPECT_TRUE(read(path).second.empty());
}

// One thread makes all the marks, so they share one ring. With 10 more than it holds, sequences 0
// to 9 are overwritten: the file starts at 10 and ends at kRingRecords + 9.
TEST_F(FrameTraceTest, AFullRingKeepsTheNewestRecords) {
  ft::start(dir_.string(), "unit");
  constexpr std::uint64_t kExtra = 10;
  for (std::uint64_t i = 0; i < ft::kRingRecords + kExtra; ++i) {
    ft::markAt(ft::Stage::senderWritten, 2, i, static_cast<std::int64_t>(i));
  }
  std::string path;
  ASSERT_TRUE(ft::writeOut(&path));
  const auto lines = read(path).second;
  ASSERT_EQ(lines.size(), ft::kRingRecords);
  EXPECT_EQ(lines.front().sequence, kExtra);
  EXPECT_EQ(lines.back().sequence, ft::kRingRecords + kExtra - 1);
  // Steps of exactly one show that nothing is missing or out of order where the ring wrapped.
  // ASSERT stops at the first gap instead of reporting every later line.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].sequence, lines[i - 1].sequence + 1) << "at line " << i;
  }
}

TEST_F(FrameTraceTest, AnUnwritableFolderFailsTheWriteOut) {
  // The folder is never created, and the failure is expected from writeOut, not from start.
  ft::start((dir_ / "missing").string(), "unit");
  ft::mark(ft::Stage::clockWake, 0, 1);
  EXPECT_FALSE(ft::writeOut());
}

TEST_F(FrameTraceTest, WithoutTheEnvironmentVariableTracingStaysOff) {
  // With the variable set, tracing would rightly start, so the test is skipped.
  if (std::getenv(ft::kEnvironmentVariable) != nullptr) {
    GTEST_SKIP() << ft::kEnvironmentVariable << " is set for this run";
  }
  EXPECT_FALSE(ft::startFromEnvironment("unit"));
  EXPECT_FALSE(ft::enabled());
}

}  // namespace
