#include "kestova/common/failure_streak.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kc = kestova::common;

namespace {

// One letter per attempt: 'o' a success, 'x' a failure; one letter per change: '.' none,
// 'S' started, 'E' ended.
std::string changesOf(const std::string& attempts, std::vector<std::uint64_t>* ended = nullptr) {
  kc::FailureStreak streak;
  std::string changes;
  for (const char attempt : attempts) {
    switch (streak.record(attempt == 'o')) {
      case kc::FailureStreak::Change::none: changes += '.'; break;
      case kc::FailureStreak::Change::started: changes += 'S'; break;
      case kc::FailureStreak::Change::ended:
        changes += 'E';
        if (ended != nullptr) {
          ended->push_back(streak.endedFailures());
        }
        break;
    }
  }
  return changes;
}

TEST(FailureStreak, ReportsOnlyTheStartAndTheEndOfEachStreak) {
  struct Case {
    const char* attempts;
    const char* changes;
  };
  const Case cases[] = {
      {"oooo", "...."},
      {"xxxx", "S..."},  // failing from the start: one line, not one per attempt
      {"oxxxo", ".S..E"},
      {"xoxo", "SESE"},  // every streak is reported, however short
      {"oxxoooxo", ".S.E..SE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(changesOf(c.attempts), c.changes) << c.attempts;
  }
}

TEST(FailureStreak, CountsTheFailuresOfEachStreak) {
  std::vector<std::uint64_t> ended;
  changesOf("xxxoxoxxo", &ended);
  EXPECT_EQ(ended, (std::vector<std::uint64_t>{3, 1, 2}));

  kc::FailureStreak streak;
  for (const bool ok : {false, false, true, false}) {
    streak.record(ok);
  }
  EXPECT_TRUE(streak.failing());
  EXPECT_EQ(streak.failures(), 1u);
  EXPECT_EQ(streak.totalFailures(), 3u);
}

}  // namespace
