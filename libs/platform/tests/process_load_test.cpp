#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kestova/platform/process.hpp"
#include "support/platform_test_support.hpp"

namespace kp = kestova::platform;
using kp::test::eventually;

namespace {

// A stat record whose command name is `name`, start time 4242 and CPU 250 + 30 ticks.
std::string statRecord(const std::string& name) {
  return "42 (" + name +
         ") R 1 42 42 0 -1 4194560 100 0 7 0 250 30 0 0 20 0 3 0 4242 1000 200 "
         "18446744073709551615\n";
}

TEST(ProcessLoad, StartTimeFromStatTexts) {
  struct Row {
    std::string text;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Row> rows = {
      {statRecord("talovin2-input"), 4242},
      // Only the last parenthesis ends the name, whatever the name holds.
      {statRecord("x) (y"), 4242},
      {statRecord(") 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 ("), 4242},
      {statRecord(""), 4242},
      {"42 (x) R 1 42 42 0 -1 4194560 100 0 7 0 250 30 0 0 20 0 3 0", std::nullopt},
      {"42 (x) R 1 42 42 0 -1 4194560 100 0 7 0 250 30 0 0 20 0 3 0 -5 1", std::nullopt},
      {"42 (x) R 1 42 42 0 -1 4194560 100 0 7 0 250 30 0 0 20 0 3 0 12x 1", std::nullopt},
      {"42 (x) R 1 42 42 0 -1 4194560 100 0 7 0 250 30 0 0 20 0 3 0 99999999999999999999 1",
       std::nullopt},
      {"42 x R 1 42 42 0 -1 4194560 100 0 7 0 250 30 0 0 20 0 3 0 4242 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(kp::startTimeFromStatText(row.text), row.expected);
  }
  // The CPU reader agrees on the same records.
  const auto time = kp::cpuTimeFromStatText(statRecord("x) (y"), 100);
  ASSERT_TRUE(time);
  EXPECT_EQ(time->userNs, 2'500'000'000);
  EXPECT_EQ(time->systemNs, 300'000'000);
}

TEST(ProcessLoad, MemoryUseFromStatusTexts) {
  struct Row {
    std::string text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> expected;  // resident, private
  };
  const std::string head = "Name:\tx) (y\nState:\tS (sleeping)\n";
  const std::vector<Row> rows = {
      {head + "VmRSS:\t  3000 kB\nRssAnon:\t  1000 kB\nRssFile:\t 2000 kB\nVmSwap:\t  24 kB\n",
       {{3000ull * 1024, 1024ull * 1024}}},
      {"VmSwap: 0 kB\nRssAnon: 5 kB\nVmRSS: 9 kB", {{9 * 1024, 5 * 1024}}},
      // A name line that looks like a field is not one.
      {"Name:\tVmRSS: 1 kB\nVmRSS:\t2 kB\nRssAnon:\t1 kB\nVmSwap:\t0 kB\n", {{2048, 1024}}},
      {"VmRSSx: 1 kB\nVmRSS: 2 kB\nRssAnon: 1 kB\nVmSwap: 0 kB\n", {{2048, 1024}}},
      // A process that has ended has no memory lines.
      {head + "Threads:\t1\n", std::nullopt},
      {"VmRSS: 2 kB\nVmSwap: 0 kB\n", std::nullopt},
      {"VmRSS: 2 kB\nRssAnon: 1 kB\n", std::nullopt},
      {"VmRSS: 2 MB\nRssAnon: 1 kB\nVmSwap: 0 kB\n", std::nullopt},
      {"VmRSS: 2 kB extra\nRssAnon: 1 kB\nVmSwap: 0 kB\n", std::nullopt},
      {"VmRSS: -2 kB\nRssAnon: 1 kB\nVmSwap: 0 kB\n", std::nullopt},
      {"VmRSS: 1 kB\nRssAnon: 18014398509481984 kB\nVmSwap: 0 kB\n", std::nullopt},
      {"VmRSS: 1 kB\nRssAnon: 18014398509481983 kB\nVmSwap: 18014398509481983 kB\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto use = kp::memoryUseFromStatusText(row.text);
    ASSERT_EQ(use.has_value(), row.expected.has_value());
    if (use) {
      EXPECT_EQ(use->residentBytes, row.expected->first);
      EXPECT_EQ(use->privateBytes, row.expected->second);
    }
  }
}

// A child named "x) (y" that keeps one processor busy until it is killed.
pid_t startBusyChild() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_NAME, "x) (y", 0, 0, 0);
    volatile std::uint64_t counter = 0;
    for (;;) {
      counter = counter + 1;
    }
  }
  return child;
}

TEST(ProcessLoad, AProbeFollowsItsProcessAndGivesNothingOnceItHasEnded) {
  const pid_t child = startBusyChild();
  ASSERT_GT(child, 0);
  std::uint32_t error = 0;
  const std::optional<kp::ProcessLoadProbe> probe = kp::ProcessLoadProbe::open(child, &error);
  ASSERT_TRUE(probe) << error;
  EXPECT_EQ(probe->pid(), child);
  EXPECT_GT(probe->startTimeTicks(), 0u);

  // The name with its blanks and parentheses is the child's (once it has set it), and its CPU
  // time grows.
  EXPECT_TRUE(eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    std::getline(stat, line);
    return line.find("(x) (y)") != std::string::npos;
  }));
  const auto first = probe->cpuTime();
  ASSERT_TRUE(first);
  EXPECT_TRUE(eventually([&] {
    const auto now = probe->cpuTime();
    return now && now->totalNs() > first->totalNs() + 50'000'000;
  }));
  EXPECT_TRUE(probe->memoryUse().has_value());

  // Ended but not reaped: the figures are frozen, and none is given.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !kp::processIsAlive(child); }));
  EXPECT_FALSE(probe->cpuTime().has_value());
  EXPECT_FALSE(probe->memoryUse().has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(probe->cpuTime().has_value());
  EXPECT_FALSE(probe->memoryUse().has_value());

  // A reaped id opens no probe.
  EXPECT_FALSE(kp::ProcessLoadProbe::open(child, &error).has_value());
  EXPECT_EQ(error, 87u);
  EXPECT_FALSE(kp::ProcessLoadProbe::open(0, &error).has_value());
  EXPECT_EQ(error, 87u);
}

TEST(ProcessLoad, ThisProcessReadsItsOwnLoadAndMemory) {
  std::uint32_t error = 0;
  const std::optional<kp::ProcessLoadProbe> self =
      kp::ProcessLoadProbe::open(kp::currentProcessId(), &error);
  ASSERT_TRUE(self) << error;
  const auto use = self->memoryUse();
  ASSERT_TRUE(use);
  EXPECT_GT(use->residentBytes, 0u);
  EXPECT_GT(use->privateBytes, 0u);
  EXPECT_TRUE(self->cpuTime().has_value());
  EXPECT_GE(kp::onlineProcessorCount(), 1u);
}

}  // namespace
