/*
 * Checks the recorder that several threads append to at once, and the arithmetic later run on
 * recorded values: summary statistics, audio/video marker pairing, level conversion and JSON
 * number text. The concurrency test encodes thread and position in the recorded values, so the
 * merged lists can be checked without knowing how the threads interleaved. The remaining tests are
 * tables of inputs and exact results, with NaN, infinities and empty input among the rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestova/input_adapter/measurement_recorder.hpp"
#include "kestova/input_adapter/measurement_statistics.hpp"
#include "unit_test_values.hpp"

namespace {

using poc::testing::kInf;
using poc::testing::kNaN;

// Appends from different threads may interleave freely, but none may be lost and each thread's own
// entries must stay in the order it wrote them.
TEST(MeasurementRecorder, ConcurrentAppendsKeepEachThreadsOrder) {
  poc::MeasurementRecorder recorder;
  constexpr std::uint64_t kThreads = 4;
  constexpr std::uint64_t kPerThread = 20000;
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are already
    // running.
    threads.emplace_back([&recorder, t] {
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        // Every thread writes to the shared lists, as the capture and audio threads both add
        // markers, and one list of its own.
        recorder.recordMarker({static_cast<std::int64_t>(t * kPerThread + i),
                               t % 2 == 0 ? "video_rise" : "audio_rise"});
        // Here the sequence field carries the thread and the time field the position, so the check
        // below can sort entries back to their writers.
        recorder.recordSourceFrame({t, static_cast<std::int64_t>(i)});
        // Threads 0 to 2 each fill one list alone, so those lists must come out in exact index
        // order; thread 3 writes only to the shared ones.
        switch (t) {
          case 0: recorder.recordOutputFrame({i, i, 0, 0, 0.0, kNaN, kNaN, false}); break;
          case 1: recorder.recordAudioBlock({i, 0, 480, 0, -kInf, -kInf, -kInf, -kInf}); break;
          case 2: recorder.recordPerformanceSample({static_cast<double>(i)}); break;
          default: break;
        }
        if (i % 4096 == 0) {
          // Snapshots taken during the appends see a consistent prefix of each list.
          const auto markers = recorder.snapshotMarkers();
          // This thread has already appended i + 1 markers itself, so a snapshot may hold more
          // from the others but not fewer.
          EXPECT_GE(markers.size(), i + 1);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }

  const auto markers = recorder.snapshotMarkers();
  ASSERT_EQ(markers.size(), kThreads * kPerThread);
  // next[t] is the position expected from thread t's next entry; a lost, repeated or reordered
  // entry breaks the match.
  std::vector<std::int64_t> next(kThreads, 0);
  for (const auto& marker : markers) {
    // Integer division recovers the writer: thread 2 at i = 5 wrote 40005, and 40005 / 20000 = 2
    // with 5 left over.
    const auto t = static_cast<std::uint64_t>(marker.qpc_100ns) / kPerThread;
    // Must stop the test on failure, since t indexes next just below.
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(marker.qpc_100ns, static_cast<std::int64_t>(t * kPerThread) + next[t]);
    EXPECT_EQ(marker.kind, t % 2 == 0 ? "video_rise" : "audio_rise");
    ++next[t];
  }
  const auto sources = recorder.snapshotSourceFrames();
  ASSERT_EQ(sources.size(), kThreads * kPerThread);
  std::fill(next.begin(), next.end(), 0);
  for (const auto& frame : sources) {
    ASSERT_LT(frame.source_sequence, kThreads);
    EXPECT_EQ(frame.source_qpc_100ns, next[frame.source_sequence]++);
  }
  const auto outputs = recorder.snapshotOutputFrames();
  const auto blocks = recorder.snapshotAudioBlocks();
  const auto samples = recorder.snapshotPerformanceSamples();
  ASSERT_EQ(outputs.size(), kPerThread);
  ASSERT_EQ(blocks.size(), kPerThread);
  ASSERT_EQ(samples.size(), kPerThread);
  for (std::uint64_t i = 0; i < kPerThread; ++i) {
    EXPECT_EQ(outputs[i].output_index, i);
    EXPECT_EQ(blocks[i].block_index, i);
    EXPECT_EQ(samples[i].elapsed_seconds, static_cast<double>(i));
  }
  // NaN never equals itself, so an equality check could not show that it was stored unchanged.
  EXPECT_TRUE(std::isnan(outputs[0].marker_luma));
  EXPECT_EQ(blocks[0].frames, 480u);

  // A snapshot is a copy: later appends do not reach it.
  recorder.recordMarker({-1, "video_rise"});
  EXPECT_EQ(markers.size(), kThreads * kPerThread);
  EXPECT_EQ(recorder.snapshotMarkers().back().qpc_100ns, -1);
}

// NaN and infinities are left out of every figure, the count included, and a list with no finite
// value gives all zeros. Percentiles are values from the list, not interpolated: for 0 to 19, p95
// has rank ceil(0.95 * 20) = 19, which is 18, while p99 has rank 20, which is 19.
TEST(Statistics, FiniteValuesNearestRankPercentiles) {
  struct Row {
    std::vector<double> values;
    // Initializers run min, mean, p95, p99, max, count.
    poc::Statistics expected;
  };
  std::vector<double> twenty;
  std::vector<double> hundred;
  for (int i = 0; i < 100; ++i) {
    hundred.push_back(99 - i);  // unsorted on purpose
    if (i < 20) {
      twenty.push_back(i);
    }
  }
  const Row rows[] = {
      {{}, {0, 0, 0, 0, 0, 0}},
      {{kNaN, kInf, -kInf}, {0, 0, 0, 0, 0, 0}},
      {{3, kNaN, 1, 2}, {1, 2, 3, 3, 3, 3}},
      {{7.5}, {7.5, 7.5, 7.5, 7.5, 7.5, 1}},
      {twenty, {0, 9.5, 18, 19, 19, 20}},
      {hundred, {0, 49.5, 94, 98, 99, 100}},
  };
  for (const Row& row : rows) {
    const poc::Statistics s = poc::computeStatistics(row.values);
    EXPECT_EQ(s.count, row.expected.count);
    EXPECT_EQ(s.min, row.expected.min);
    EXPECT_DOUBLE_EQ(s.mean, row.expected.mean);
    EXPECT_EQ(s.p95, row.expected.p95);
    EXPECT_EQ(s.p99, row.expected.p99);
    EXPECT_EQ(s.max, row.expected.max);
  }
}

// Offsets are video time minus audio time in milliseconds, from 100 ns units: (20,000,000 -
// 19,000,000) / 10,000 = 100. A negative offset means the video rise came first. Markers need not
// be in time order, and a NaN or negative window pairs nothing.
TEST(Statistics, AvSyncPairsEachAudioRiseOnceWithinTheWindow) {
  using Markers = std::vector<poc::MarkerRecord>;
  struct Row {
    Markers markers;
    double windowMs;
    std::vector<double> offsets;
  };
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // kMax - kMin is 2^64 - 1, more than a signed 64-bit difference can hold.
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const Row rows[] = {
      // The first video rise is 900 ms from the only audio rise; the second 100 ms.
      {{{10'000'000, "video_rise"}, {20'000'000, "video_rise"}, {19'000'000, "audio_rise"}},
       500,
       {100.0}},
      // Equal distances: the audio rise recorded first wins, the other is left for later.
      {{{1'000'000, "audio_rise"}, {3'000'000, "audio_rise"}, {2'000'000, "video_rise"},
        {2'500'000, "video_rise"}},
       500,
       {100.0, -50.0}},
      // Exactly the window pairs; a hair beyond does not.
      {{{0, "audio_rise"}, {5'000'000, "video_rise"}}, 500, {500.0}},
      {{{0, "audio_rise"}, {5'000'001, "video_rise"}}, 500, {}},
      {{{0, "audio_rise"}, {5'000'001, "video_rise"}}, 500.0001, {500.0001}},
      // Other kinds are ignored; an audio rise is used once.
      {{{0, "audio_rise"}, {10, "flash"}, {100, "video_rise"}, {200, "video_rise"}}, 500, {0.01}},
      {{{0, "audio_rise"}, {100, "video_rise"}}, kNaN, {}},
      {{{0, "audio_rise"}, {100, "video_rise"}}, -1, {}},
      // Extreme times neither overflow the distance nor pair by accident.
      {{{kMin, "audio_rise"}, {kMax, "video_rise"}}, 500, {}},
      {{{kMax - 10, "audio_rise"}, {kMax, "video_rise"}}, kInf, {0.001}},
  };
  for (const Row& row : rows) {
    const auto offsets = poc::pairAvSyncMarkers(row.markers, row.windowMs);
    // Equal sizes are required before the loop indexes both lists.
    ASSERT_EQ(offsets.size(), row.offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      EXPECT_DOUBLE_EQ(offsets[i], row.offsets[i]);
    }
  }
}

// JSON has no NaN or infinity, so those are written as null; finite values keep a fixed number of
// decimals and never switch to an exponent.
TEST(Statistics, LevelsAndJsonNumbers) {
  EXPECT_EQ(poc::amplitudeToDbfs(1.0), 0.0);
  // 20 * log10(0.5) is about -6.0206.
  EXPECT_NEAR(poc::amplitudeToDbfs(0.5), -6.0206, 1e-4);
  // Positive infinity counts as silence too, like zero, negative and NaN amplitudes.
  for (const double silent : {0.0, -0.0, -1.0, kInf, -kInf, kNaN}) {
    EXPECT_EQ(poc::amplitudeToDbfs(silent), -kInf) << silent;
  }

  struct Row {
    double value;
    int decimals;
    const char* text;
  };
  // 2.5 with no decimals gives 2, because an exact tie rounds to the even digit.
  const Row rows[] = {
      {12.5, 6, "12.500000"}, {0.0421, 3, "0.042"}, {-1.5, 1, "-1.5"},  {2.5, 0, "2"},
      {kNaN, 6, "null"},      {kInf, 6, "null"},    {-kInf, 3, "null"}, {1e20, 1, "100000000000000000000.0"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(poc::formatJsonNumber(row.value, row.decimals), row.text) << row.value;
  }
  // The largest double has 309 digits before the point, then the point and six decimals: 316
  // characters that must not be cut off.
  EXPECT_EQ(poc::formatJsonNumber(std::numeric_limits<double>::max(), 6).size(), 309u + 7u);

  std::ostringstream out;
  out << "  \"latency\": ";
  // The indent applies to the closing brace, with members two spaces deeper; the opening brace
  // continues the current line, and the comma after the object is left to the caller.
  poc::writeStatistics(out, {1.0, kNaN, 2.25, 3.0, kInf, 4}, 2);
  out << ",";
  EXPECT_EQ(out.str(),
            "  \"latency\": {\n"
            "    \"count\": 4,\n"
            "    \"min\": 1.000000,\n"
            "    \"mean\": null,\n"
            "    \"p95\": 2.250000,\n"
            "    \"p99\": 3.000000,\n"
            "    \"max\": null\n"
            "  },");
  std::ostringstream empty;
  // Statistics of an empty list print as zeros, not null, since the computed values are finite.
  poc::writeStatistics(empty, poc::computeStatistics({}), 0);
  EXPECT_EQ(empty.str(),
            "{\n  \"count\": 0,\n  \"min\": 0.000000,\n  \"mean\": 0.000000,\n"
            "  \"p95\": 0.000000,\n  \"p99\": 0.000000,\n  \"max\": 0.000000\n}");
}

}  // namespace
