#pragma once
// Reporting shared by the Google Benchmark executables: frames per second and gigabytes per second
// as counters, and a closing comparison of benchmarks of the same run against each other (the
// speed targets are stated as "at least N% of" another way of moving the same bytes).

#include <unistd.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace kestova::bench {

// frames_per_s and GB_per_s of `bytesPerFrame` bytes per iteration.
inline void reportFrames(benchmark::State& state, std::size_t bytesPerFrame) {
  const auto frames = static_cast<double>(state.iterations());
  state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["GB_per_s"] = benchmark::Counter(
      frames * static_cast<double>(bytesPerFrame) / 1e9, benchmark::Counter::kIsRate);
}

// "subject runs at X% of the speed of reference"; target is the least fraction that meets it, 0
// for a comparison shown for reference only.
struct Comparison {
  Comparison(std::string subjectName, std::string referenceName, double least = 0,
             std::vector<std::string> candidates = {})
      : subject(std::move(subjectName)),
        reference(std::move(referenceName)),
        target(least),
        fastestOf(std::move(candidates)) {}

  std::string subject;
  std::string reference;
  double target = 0;
  // When not empty, the reference is the fastest of these in this run (and `reference` only
  // names the group in the report).
  std::vector<std::string> fastestOf;
};

// The console table as usual, then one line per comparison. Speeds are iterations per second of
// wall time, summed over repetitions when there are several.
class ComparingReporter : public benchmark::ConsoleReporter {
 public:
  explicit ComparingReporter(std::vector<Comparison> comparisons)
      : benchmark::ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular),
        comparisons_(std::move(comparisons)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        Total& total = totals_[run.run_name.function_name];
        total.seconds += run.real_accumulated_time;
        total.iterations += static_cast<double>(run.iterations);
      }
    }
    benchmark::ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    benchmark::ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    for (const Comparison& c : comparisons_) {
      const double subject = speed(c.subject);
      std::string referenceName = c.reference;
      double reference = speed(c.reference);
      if (!c.fastestOf.empty()) {
        // Every candidate must have run: the fastest of a partial set is no fair reference.
        std::string fastest;
        reference = 0;
        for (const std::string& name : c.fastestOf) {
          const double candidate = speed(name);
          if (candidate <= 0) {
            reference = 0;
            break;
          }
          if (candidate > reference) {
            reference = candidate;
            fastest = name;
          }
        }
        referenceName = c.reference + " (" + fastest + ")";
      }
      if (subject <= 0 || reference <= 0) {
        out << c.subject << " vs " << c.reference << ": not measured in this run\n";
        continue;
      }
      const double ratio = subject / reference;
      char line[512];
      if (c.target <= 0) {
        std::snprintf(line, sizeof line, "%s runs at %.1f%% of the speed of %s (for reference)\n",
                      c.subject.c_str(), ratio * 100, referenceName.c_str());
        out << line;
        continue;
      }
      std::snprintf(line, sizeof line,
                    "%s runs at %.1f%% of the speed of %s (target at least %.0f%%: %s)\n",
                    c.subject.c_str(), ratio * 100, referenceName.c_str(), c.target * 100,
                    ratio >= c.target ? "met" : "MISSED");
      out << line;
    }
  }

 private:
  struct Total {
    double seconds = 0;
    double iterations = 0;
  };

  double speed(const std::string& name) const {
    const auto it = totals_.find(name);
    if (it == totals_.end() || it->second.seconds <= 0) {
      return 0;
    }
    return it->second.iterations / it->second.seconds;
  }

  std::vector<Comparison> comparisons_;
  std::map<std::string, Total> totals_;
};

// The body of main() for a benchmark executable with comparisons.
inline int runBenchmarks(int argc, char** argv, std::vector<Comparison> comparisons) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  ComparingReporter reporter(std::move(comparisons));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kestova::bench
