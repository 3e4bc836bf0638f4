#pragma once
// A repeated operation (publishing a document every period, appending an event) that starts to
// fail usually keeps failing for a while: a full disk, a path that became unwritable. Reporting
// every failed attempt floods standard error with the same line several times a second, and
// reporting nothing on recovery leaves the reader guessing whether it is still broken. A
// FailureStreak turns the attempt outcomes into the two moments worth one line each: the first
// failure after a success (or at the start), and the first success after failures, with the
// number of attempts that failed in between.
//
// Not thread-safe: one owner records its own attempts.

#include <cstdint>

namespace kestova::common {

class FailureStreak {
 public:
  enum class Change {
    none,     // the same as the attempt before
    started,  // the first failure after a success or at the start: report the cause
    ended,    // the first success after failures: report the recovery
  };

  // Records the outcome of one attempt.
  Change record(bool succeeded) {
    if (succeeded) {
      if (failing_) {
        failing_ = false;
        endedFailures_ = failures_;
        failures_ = 0;
        return Change::ended;
      }
      return Change::none;
    }
    ++failures_;
    ++totalFailures_;
    if (!failing_) {
      failing_ = true;
      return Change::started;
    }
    return Change::none;
  }

  // True while the latest attempt failed.
  bool failing() const { return failing_; }
  // Failed attempts of the current streak (0 when the latest attempt succeeded).
  std::uint64_t failures() const { return failures_; }
  // Failed attempts of the streak that the latest `ended` closed.
  std::uint64_t endedFailures() const { return endedFailures_; }
  // Every failed attempt so far.
  std::uint64_t totalFailures() const { return totalFailures_; }

 private:
  bool failing_ = false;
  std::uint64_t failures_ = 0;
  std::uint64_t endedFailures_ = 0;
  std::uint64_t totalFailures_ = 0;
};

}  // namespace kestova::common
