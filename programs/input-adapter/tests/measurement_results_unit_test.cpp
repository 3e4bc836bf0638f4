/*
 * Checks how a finished capture run becomes measures, verdicts and result files. The verdict tests
 * start from a hand-built run that meets every rule, change a few facts and read the outcome, so a
 * difference can be traced to that change. ResultRun holds the inputs and derives measures first,
 * then verdicts from them, then the summary. The file tests pass a small fixed run through a
 * recorder into a temporary folder, compare the bytes and look at what is on disk after a failure.
 * Times count units of 100 ns, so 10,000,000 make one second.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "kestova/input_adapter/input_adapter_app.hpp"
#include "kestova/input_adapter/measurement_results.hpp"
#include "unit_test_values.hpp"

namespace {

namespace fs = std::filesystem;
using kestova::testing::readText;
using Json = nlohmann::ordered_json;

using poc::testing::kInf;
using poc::testing::kNaN;

// One run as the results writer sees it.
struct ResultRun {
  poc::ResultsInput input;
  poc::RecordedRun records;
  poc::CaptureStatus capture;
  poc::AudioSinkSnapshot audio;

  // Computed anew from the four members on each call, with nothing cached, so a test may change a
  // member between two calls and the second call sees the change.
  poc::ResultMeasures measures() const {
    return poc::measureResults(input, records, capture, audio);
  }
  poc::ResultVerdicts verdicts() const {
    return poc::decideVerdicts(input, measures(), capture, audio);
  }
  // The measures are taken once and go to both the verdicts and the text, so the two cannot
  // disagree. Json::parse throws on malformed text or invalid UTF-8, which makes each call a check
  // that the summary is valid JSON as well.
  Json summary() const {
    const poc::ResultMeasures m = measures();
    return Json::parse(poc::composeSummaryJson(
        input, m, poc::decideVerdicts(input, m, capture, audio), capture, audio));
  }
};

// `count` paced outputs at `rate`, each late by `lateMs`, with one source frame per output.
void setOutputs(ResultRun& run, int count, double rate, double lateMs = 1.0) {
  // Both lists are cleared because goodRun has already filled them; without this a second call
  // would append a new series that starts again at time 0.
  run.records.outputFrames.clear();
  run.records.sourceFrames.clear();
  for (int i = 0; i < count; ++i) {
    // Each time is rounded from the index rather than summed from a rounded step, so errors do not
    // pile up. At 60 per second output 1 falls at 166,667 and output 600 at exactly 100,000,000,
    // which is 10 s.
    const auto time = static_cast<std::int64_t>(std::llround(i * 10'000'000.0 / rate));
    // The source sequence equals the output index and the output is scheduled 1,000,000 units, or
    // 100 ms, after its source time. The last four values are the lateness, the submit time, the
    // marker luma and the repeated flag, in the column order of video_frames.csv.
    run.records.outputFrames.push_back({static_cast<std::uint64_t>(i),
                                        static_cast<std::uint64_t>(i), time + 1'000'000, time,
                                        lateMs, 2.0, 16.0, false});
    run.records.sourceFrames.push_back({static_cast<std::uint64_t>(i), time});
  }
  // The capture counters are kept apart from the recorded lists, so they have to be set to the
  // same count here. The missed deadline counter is left alone, which lets a row set it against a
  // known number of outputs.
  run.capture.outputFrames = static_cast<std::uint64_t>(count);
  run.capture.sourceFrames = static_cast<std::uint64_t>(count);
}

// `pairs` marker pairs one second apart, the video rise `offsetMs` after the audio rise.
void setMarkerPairs(ResultRun& run, int pairs, double offsetMs = 10.0) {
  run.records.markers.clear();
  for (int k = 0; k < pairs; ++k) {
    // The first audio rise is at 0.5 s and the next ones follow a second apart, so nine pairs end
    // at 8.5 s, inside the 10 s run.
    const std::int64_t audio = 5'000'000 + k * 10'000'000LL;
    run.records.markers.push_back({audio, "audio_rise"});
    // One millisecond is 10,000 units, so 10 ms adds 100,000. A negative offset puts the video
    // rise earlier in time, yet it is still stored after its audio rise, so the list is then not
    // in time order.
    run.records.markers.push_back(
        {audio + static_cast<std::int64_t>(std::llround(offsetMs * 10000.0)), "video_rise"});
  }
}

// A 10 s run at 60/1 on which every verdict passes.
ResultRun goodRun() {
  // The values below depend on one another: duration, output count, audio frame count and marker
  // pairs all describe the same 10 s. Changing one of them alone can turn a verdict in every test
  // that starts from this run.
  ResultRun run;
  run.input.startedAt = "2026-12-13T16:00:00.000Z";
  run.input.durationSeconds = 10;
  run.input.frameRate = {60, 1};
  run.input.windowHandle = 0x1a2b;
  run.input.windowProcessId = 4242;
  run.input.audioCaptureProcessId = 4343;
  run.input.windowTitle = u"Fullscreen";
  run.input.displayRefresh = {60, 1};
  run.input.outputDirectory = "unused";
  run.input.markerAnalysis = true;
  run.input.expectedToneHz = 1000.0;
  run.input.isolationProbeHz = 1500.0;
  run.input.isolationProbeActive = true;
  // 601 outputs enclose 600 intervals, which at 60 per second span exactly 10 s. The measured rate
  // is therefore 60 and not slightly off it.
  setOutputs(run, 601, 60.0);
  // The verdict table shows five pairs passing and four failing, so nine leave some room while
  // still ending within the run.
  setMarkerPairs(run, 9);
  run.capture.itemWidth = 1920;
  run.capture.itemHeight = 1080;
  run.capture.conversionWidth = 1920;
  run.capture.conversionHeight = 1080;
  run.capture.adapter = "llvmpipe";
  run.audio.source = "renderer_pcm_pipe";
  // 480,000 frames over 10 s are 48,000 per second, a coverage of 1. The row with 451,200 frames
  // gives 451,200 / 480,000 = 0.94 and fails.
  run.audio.frames = 480'000;
  run.audio.packets = 1000;
  run.audio.connections = 1;
  // This offset separates the raw audio and video difference from the canonical one: a canonical
  // 10 ms becomes a raw 78 ms.
  run.audio.timeline_offset_ms = 68.0;
  // The expected tone stands 68 dB above the probe tone, so the isolation verdict passes with a
  // wide margin until a row moves one of the two levels.
  run.audio.tones = {{1000.0, -12.0}, {1500.0, -80.0}};
  // The finite peaks of this block count as audible content, which is what the audio presence
  // verdict falls back on when no tone is expected.
  run.records.audioBlocks.push_back({0, 0, 480, 0, -15.0, -15.0, -12.0, -12.5});
  run.records.performanceSamples.push_back({1.0, 3.0, 20.0, kNaN, 1000, 900, 0});
  return run;
}

// One string holds all verdicts, so a single comparison also catches a change that spills over
// into a verdict the row did not mean to touch.
std::string verdictText(const poc::ResultVerdicts& v) {
  return v.videoFormat + " " + v.cadence + " " + v.sourceFreshness + " " + v.audioFormat + " " +
         v.audioPresence + " " + v.avSync + " " + v.audioIsolation + " / " + v.overall;
}

// The limits are pinned from both sides where the table has a pair of rows. With 601 outputs, 30
// missed deadlines are 4.99% and pass, while 31 are 5.16% and fail. Tone frequencies match within
// a small tolerance: 1000.005 Hz finds the 1000 Hz tone and 1000.02 Hz does not.
TEST(MeasurementVerdicts, EachRuleDecidesItsOwnVerdictAndTheOverall) {
  struct Row {
    const char* name;
    // Runs on a fresh goodRun and alters it in place, so it has to state only what differs from a
    // run that passes.
    std::function<void(ResultRun&)> change;
    // In these rows one "fail" makes the overall verdict "fail", and a "not_measured" with no
    // failure beside it makes it "partial".
    const char* expected;  // the seven verdicts, then the overall one
  };
  // Some changes reach more than one verdict. Without marker analysis both source freshness and
  // sync are left unmeasured. An expected tone at -46 dBFS still lies 34 dB above the probe, yet
  // isolation fails together with presence, since it needs the expected tone as its reference.
  // Source freshness fails for a gap, for times that run backwards and for a list too short to
  // hold an interval.
  const Row rows[] = {
      {"every rule met", [](ResultRun&) {}, "pass pass pass pass pass pass pass / pass"},
      {"source of another size", [](ResultRun& r) { r.capture.itemWidth = 1280; },
       "fail pass pass pass pass pass pass / fail"},
      {"capture error", [](ResultRun& r) { r.capture.error = "device lost"; },
       "fail pass pass pass pass pass pass / fail"},
      {"no output frames",
       [](ResultRun& r) {
         // This empties the source list as well, so on its own it would also fail source freshness
         // for lack of an interval.
         setOutputs(r, 0, 60.0);
         // Two source frames 16.7 ms apart are put back, which keeps source freshness passing and
         // leaves only the two verdicts that depend on outputs to fail.
         r.records.sourceFrames = {{0, 0}, {1, 166'667}};
       },
       "fail fail pass pass pass pass pass / fail"},
      {"outputs at 59.9 per second", [](ResultRun& r) { setOutputs(r, 601, 59.9); },
       "pass fail pass pass pass pass pass / fail"},
      {"p99 lateness above one frame", [](ResultRun& r) { setOutputs(r, 601, 60.0, 17.0); },
       "pass fail pass pass pass pass pass / fail"},
      {"p99 lateness 16.5 ms at 60000/1001",
       [](ResultRun& r) {
         // One frame now lasts 1001 / 60 = 16.683 ms, so a lateness of 16.5 ms stays below it. The
         // row above uses 17 ms at 60/1, where a frame lasts 16.667 ms, and fails.
         r.input.frameRate = {60000, 1001};
         // The outputs are paced at the new rate too. Left at another pace they could fail cadence
         // through the measured rate, and the row would no longer test lateness.
         setOutputs(r, 601, 60000.0 / 1001.0, 16.5);
       },
       "pass pass pass pass pass pass pass / pass"},
      {"5% missed deadlines", [](ResultRun& r) { r.capture.missedDeadlines = 30; },
       "pass pass pass pass pass pass pass / pass"},
      {"more than 5% missed deadlines", [](ResultRun& r) { r.capture.missedDeadlines = 31; },
       "pass fail pass pass pass pass pass / fail"},
      {"marker analysis off", [](ResultRun& r) { r.input.markerAnalysis = false; },
       "pass pass not_measured pass pass not_measured pass / partial"},
      {"one source stall above 100 ms",
       [](ResultRun& r) { r.records.sourceFrames.back().source_qpc_100ns += 1'010'000; },
       "pass pass fail pass pass pass pass / fail"},
      {"source times going backwards",
       [](ResultRun& r) { r.records.sourceFrames[3].source_qpc_100ns = 0; },
       "pass pass fail pass pass pass pass / fail"},
      {"no source interval", [](ResultRun& r) { r.records.sourceFrames.resize(1); },
       "pass pass fail pass pass pass pass / fail"},
      {"seven outputs repeated in a row (117 ms stale)",
       [](ResultRun& r) {
         // Outputs 10 to 16 form one unbroken run of seven. At 60 per second that is 7 x 16.667 =
         // 116.7 ms without a new picture, although the source times themselves stay regular.
         for (int i = 10; i < 17; ++i) {
           r.records.outputFrames[static_cast<std::size_t>(i)].repeated = true;
         }
       },
       "pass pass fail pass pass pass pass / fail"},
      {"audio source error", [](ResultRun& r) { r.audio.error = "audio server lost"; },
       "pass pass pass fail pass pass pass / fail"},
      {"no audio frames", [](ResultRun& r) { r.audio.frames = 0; },
       "pass pass pass fail pass pass pass / fail"},
      {"94% coverage", [](ResultRun& r) { r.audio.frames = 451'200; },
       "pass pass pass fail pass pass pass / fail"},
      {"one discontinuity at full coverage", [](ResultRun& r) { r.audio.discontinuities = 1; },
       "pass pass pass fail pass pass pass / fail"},
      {"expected tone too quiet", [](ResultRun& r) { r.audio.tones[0].levelDbfs = -46.0; },
       "pass pass pass pass fail pass fail / fail"},
      {"expected tone 1000.005 Hz matches the 1000 Hz tone",
       [](ResultRun& r) { r.input.expectedToneHz = 1000.005; },
       "pass pass pass pass pass pass pass / pass"},
      {"expected tone 1000.02 Hz matches nothing",
       [](ResultRun& r) { r.input.expectedToneHz = 1000.02; },
       "pass pass pass pass fail pass fail / fail"},
      {"no expected tone, silent audio",
       [](ResultRun& r) {
         // Zero stands for no expected tone. Presence then looks at the recorded blocks, and
         // isolation cannot be measured because there is no tone to compare the probe with.
         r.input.expectedToneHz = 0.0;
         // The audible block of goodRun has to be replaced, not added to, because its finite peaks
         // would make presence pass as the next row shows.
         r.records.audioBlocks = {{0, 0, 480, 2, -kInf, -kInf, -kInf, -kInf}};
       },
       "pass pass pass pass not_measured pass not_measured / partial"},
      {"no expected tone, audible content", [](ResultRun& r) { r.input.expectedToneHz = 0.0; },
       "pass pass pass pass pass pass not_measured / partial"},
      {"four marker pairs", [](ResultRun& r) { setMarkerPairs(r, 4); },
       "pass pass pass pass pass fail pass / fail"},
      {"five marker pairs at -50 ms", [](ResultRun& r) { setMarkerPairs(r, 5, -50.0); },
       "pass pass pass pass pass pass pass / pass"},
      {"one pair at 50.5 ms",
       [](ResultRun& r) {
         // The extra pair starts at 20 s, far from the last regular one at 8.5 s, so it cannot be
         // matched with an existing rise.
         r.records.markers.push_back({200'000'000, "audio_rise"});
         // 505,000 units are 50.5 ms. The mean over all ten pairs is only (9 x 10 + 50.5) / 10 =
         // 14.05 ms, so the failure shows that one bad pair is enough and that the mean does not
         // hide it.
         r.records.markers.push_back({200'505'000, "video_rise"});
       },
       "pass pass pass pass pass fail pass / fail"},
      {"probe tone too loud", [](ResultRun& r) { r.audio.tones[1].levelDbfs = -54.0; },
       "pass pass pass pass pass pass fail / fail"},
      {"probe tone less than 30 dB below the expected tone",
       [](ResultRun& r) {
         // At -30 dBFS the expected tone still counts as present, so a failure in this row comes
         // from isolation alone.
         r.audio.tones[0].levelDbfs = -30.0;
         // The gap is now 28 dB. The row before fails for another reason: there the gap is 42 dB,
         // but a probe at -54 dBFS is too loud in itself.
         r.audio.tones[1].levelDbfs = -58.0;
       },
       "pass pass pass pass pass pass fail / fail"},
      {"probe not active", [](ResultRun& r) { r.input.isolationProbeActive = false; },
       "pass pass pass pass pass pass not_measured / partial"},
      {"no probe frequency", [](ResultRun& r) { r.input.isolationProbeHz = 0.0; },
       "pass pass pass pass pass pass not_measured / partial"},
      {"probe frequency without a tone level",
       [](ResultRun& r) { r.input.isolationProbeHz = 2000.0; },
       "pass pass pass pass pass pass pass / pass"},
  };
  for (const Row& row : rows) {
    // Each row gets its own run, so changes never add up and the rows can be reordered.
    ResultRun run = goodRun();
    row.change(run);
    EXPECT_EQ(verdictText(run.verdicts()), row.expected) << row.name;
  }
}

// Each block builds its own run and looks at numbers the verdict strings cannot show: ratios
// without a divisor, missing samples, and the digits that are written.
TEST(MeasurementVerdicts, DerivedValuesOfTheEdgeCases) {
  {
    // No output frames: the ratios are 1, the rate 0 and the video statistics empty.
    ResultRun run = goodRun();
    setOutputs(run, 0, 60.0);
    const Json summary = run.summary();
    const Json& video = summary["video"];
    // dump() compares the written form, so "1.0" also proves that the value stays a floating-point
    // number; comparing with 1 would accept an integer. A run without outputs gets the worst
    // ratio, not a perfect 0.
    EXPECT_EQ(video["repeat_ratio"].dump(), "1.0");
    EXPECT_EQ(video["missed_deadline_ratio"].dump(), "1.0");
    EXPECT_EQ(video["measured_output_fps"].dump(), "0.0");
    for (const char* key :
         {"deadline_late_ms", "source_interval_ms", "video_processor_submit_ms"}) {
      EXPECT_EQ(video[key]["count"], 0) << key;
    }
  }
  {
    // 11 outputs 10 ms apart: 100 per second. At 60000/1001 three repeats are 50.05 ms stale.
    ResultRun run = goodRun();
    // The frame rate differs from the pace of the outputs on purpose. The measured rate must come
    // from the recorded times, while the length of a repeat must come from the configured frame.
    run.input.frameRate = {60000, 1001};
    // Eleven outputs have ten intervals, 100 ms in total, so the rate is 10 / 0.1 = 100. Dividing
    // the number of outputs by the span would give 110.
    setOutputs(run, 11, 100.0);
    // Outputs 2, 3 and 4 form a run of three, which lasts 3 x 16.683 = 50.05 ms.
    for (int i = 2; i < 5; ++i) {
      run.records.outputFrames[static_cast<std::size_t>(i)].repeated = true;
    }
    // A single repeat away from the run: four outputs are repeated in all, but the longest run
    // must stay three.
    run.records.outputFrames[7].repeated = true;
    const std::string text =
        poc::composeSummaryJson(run.input, run.measures(), run.verdicts(), run.capture, run.audio);
    // The text is searched instead of the parsed value because the six decimals are part of what
    // is checked, and parsing would drop them.
    EXPECT_NE(text.find("\"measured_output_fps\": 100.000000,"), std::string::npos);
    EXPECT_NE(text.find("\"maximum_consecutive_output_repeats\": 3,"), std::string::npos);
    EXPECT_NE(text.find("\"maximum_stale_output_ms\": 50.050000,"), std::string::npos);
  }
  {
    // Silence without an expected tone: the peak is written as null; no samples give null means
    // and zero peaks.
    ResultRun run = goodRun();
    run.input.expectedToneHz = 0.0;
    run.records.audioBlocks.clear();
    run.records.performanceSamples.clear();
    const Json summary = run.summary();
    // JSON has no notation for infinity or NaN, so a level without a finite value must become null
    // for the file to remain readable.
    EXPECT_TRUE(summary["audio"]["content_peak_dbfs"].is_null());
    for (const char* key : {"adapter_cpu_mean_percent", "target_cpu_mean_percent",
                            "adapter_gpu_engine_mean_percent"}) {
      EXPECT_TRUE(summary["load"][key].is_null()) << key;
    }
    for (const char* key :
         {"working_set_peak_bytes", "private_peak_bytes", "gpu_local_peak_bytes"}) {
      EXPECT_EQ(summary["load"][key], 0) << key;
    }
  }
  {
    // Means take the finite values only; the raw sync adds the timeline offset back.
    ResultRun run = goodRun();
    // Each column is reduced separately. The adapter mean is (2 + 4) / 2 = 3, the target column
    // has no finite value and stays NaN, and the GPU column divides by its one finite value,
    // giving 50 and not 25. The peaks come from different samples: 30 from the second, 20 from the
    // first.
    run.records.performanceSamples = {{1.0, 2.0, kNaN, kNaN, 10, 20, 0},
                                      {2.0, 4.0, kInf, 50.0, 30, 5, 7}};
    const poc::ResultMeasures m = run.measures();
    EXPECT_EQ(m.adapterCpuMeanPercent, 3.0);
    EXPECT_TRUE(std::isnan(m.targetCpuMeanPercent));
    EXPECT_EQ(m.adapterGpuEngineMeanPercent, 50.0);
    EXPECT_EQ(m.workingSetPeakBytes, 30u);
    EXPECT_EQ(m.privatePeakBytes, 20u);
    EXPECT_EQ(m.gpuLocalPeakBytes, 7u);
    EXPECT_DOUBLE_EQ(m.canonicalVideoMinusAudioMs.mean, 10.0);
    // The nine pairs are 10 ms apart on the canonical timeline, and adding the 68 ms offset gives
    // 78.
    EXPECT_DOUBLE_EQ(m.rawVideoMinusAudioMs.mean, 78.0);
    EXPECT_EQ(m.canonicalVideoMinusAudioMs.count, 9u);
  }
  {
    // A duration of 0 gives no coverage rather than a division by zero.
    ResultRun run = goodRun();
    run.input.durationSeconds = 0;
    EXPECT_EQ(run.measures().coverageRatio, 0.0);
  }
}

TEST(MeasurementResults, TonesAndHandleAsWritten) {
  ResultRun run = goodRun();
  // The same handle goodRun sets, written in decimal: 4096 + 10 x 256 + 2 x 16 + 11 = 6699, which
  // must appear as 0x1a2b in lower case.
  run.input.windowHandle = 6699;
  run.audio.tones.clear();
  const std::string text =
      poc::composeSummaryJson(run.input, run.measures(), run.verdicts(), run.capture, run.audio);
  EXPECT_NE(text.find("\"hwnd\": \"0x1a2b\","), std::string::npos);
  // An empty list stays on one line. The text around it also fixes that the tones close the audio
  // object and that the sync object follows.
  EXPECT_NE(text.find("    \"tones\": []\n  },\n  \"av_sync\""), std::string::npos);

  // A level of minus infinity must come out as null, while finite levels and frequencies carry
  // three decimals.
  run.audio.tones = {{1000.0, -12.0}, {1500.0, -kInf}};
  const std::string two =
      poc::composeSummaryJson(run.input, run.measures(), run.verdicts(), run.capture, run.audio);
  EXPECT_NE(two.find("    \"tones\": [\n"
                     "      {\"frequency_hz\": 1000.000, \"dbfs\": -12.000},\n"
                     "      {\"frequency_hz\": 1500.000, \"dbfs\": null}\n"
                     "    ]\n  },"),
            std::string::npos);
}

TEST(MeasurementResults, ForeignTextsAreReplacedSoTheSummaryParses) {
  ResultRun run = goodRun();
  run.input.windowTitle = std::u16string(u"Full") + char16_t{0xD800} + u"screen";
  // 0xC3 opens a two-byte sequence, but 0x28 is "(" and cannot continue it. Only the opening byte
  // is replaced and the bracket is kept; 0xFF can never occur in UTF-8.
  run.capture.adapter = std::string("GPU \xC3\x28 \xFF");
  // ED A0 80 would encode a surrogate, which UTF-8 forbids, and each of its three bytes becomes a
  // replacement of its own. The tab and the control character are valid and must survive escaping
  // and parsing.
  run.capture.error = std::string("bad \xED\xA0\x80 surrogate\ttab \x01");
  // The first two bytes of a three-byte sequence that is cut short. They give one replacement
  // together, unlike the bytes of a sequence that is wrong from its second byte on.
  run.capture.captureBorder.error = "\xE2\x82";
  // F4 90 80 80 would lie above U+10FFFF, so it gives four replacements. The line feed, quotes and
  // backslash before it check JSON escaping in the same text.
  run.audio.error = "lost\n\"server\"\\ \xF4\x90\x80\x80";
  run.audio.source = "renderer_pcm_pipe";
  const Json summary = run.summary();
  EXPECT_EQ(summary["target"]["window_title"], "Full\xEF\xBF\xBDscreen");
  EXPECT_EQ(summary["video"]["adapter"], "GPU \xEF\xBF\xBD( \xEF\xBF\xBD");
  EXPECT_EQ(summary["video"]["error"],
            "bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate\ttab \x01");
  EXPECT_EQ(summary["video"]["capture_border"]["error"], "\xEF\xBF\xBD");
  EXPECT_EQ(summary["audio"]["error"],
            "lost\n\"server\"\\ \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");

  EXPECT_EQ(poc::quoteJsonText("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  // Valid sequences of one, two, three and four bytes have to pass through unchanged.
  EXPECT_EQ(poc::replaceInvalidUtf8("valid é ✓ 😀"), "valid é ✓ 😀");
}

TEST(MeasurementResults, CsvDoublesHaveOneFormWhateverTheValue) {
  struct Row {
    double value;
    // Selects between two ways of writing a missing value: an empty cell, or the words inf, -inf
    // and nan.
    bool emptyWhenNotFinite;
    const char* text;
  };
  // Nine significant digits are kept without trailing zeros, and large or small values switch to
  // an exponent: 1234567890.5 becomes 1.23456789e+09. A NaN loses its sign, so the text is the
  // same whichever sign bit a calculation leaves.
  const Row rows[] = {
      {0.0, false, "0"},
      {-0.5, false, "-0.5"},
      {16.6666666666667, false, "16.6666667"},
      {1234567890.5, false, "1.23456789e+09"},
      {0.00001, false, "1e-05"},
      {-12.0, false, "-12"},
      {kInf, false, "inf"},
      {-kInf, false, "-inf"},
      {kNaN, false, "nan"},
      {-kNaN, false, "nan"},
      {kInf, true, ""},
      {-kNaN, true, ""},
      {3.5, true, "3.5"},
  };
  for (const Row& row : rows) {
    // The function appends to its argument, so each row needs an empty string of its own.
    std::string out;
    poc::appendCsvDouble(out, row.value, row.emptyWhenNotFinite);
    EXPECT_EQ(out, row.text) << row.value;
  }
}

// A small run with one of each peculiarity: a repeated output, a submit time and a marker value
// that are missing, silent and NaN levels, a sample without GPU figures.
ResultRun syntheticRun(const fs::path& directory) {
  ResultRun run;
  run.input.startedAt = "2026-12-13T16:00:00.007Z";
  run.input.durationSeconds = 1;
  run.input.frameRate = {60000, 1001};
  run.input.windowHandle = 0x3a00007;
  run.input.windowProcessId = 1200;
  run.input.audioCaptureProcessId = 1201;
  run.input.windowTitle = u"Fullscreen \"Programme\" é";
  run.input.displayRefresh = {60000, 1001};
  run.input.outputDirectory = directory;
  run.input.markerAnalysis = true;
  run.input.expectedToneHz = 1000.0;
  run.input.isolationProbeHz = 1500.0;
  run.input.isolationProbeActive = true;
  // A frame at 60000/1001 lasts 166,833.3 units, hence steps of 166,833 and then 166,834.
  run.records.sourceFrames = {{1, 1000000}, {2, 1166833}, {3, 1333667}};
  // The third output shows source 2 again, so it keeps that sequence and source time while its
  // scheduled time moves on by a frame. Its lateness of 16.75 ms is just over the 16.683 ms frame.
  run.records.outputFrames = {{0, 1, 1100000, 1000000, 0.25, 1.5, 235.0, false},
                              {1, 2, 1266833, 1166833, 0.5, kNaN, kNaN, false},
                              {2, 2, 1433667, 1166833, 16.75, 2.125, 16.0, true}};
  // 480 frames at 48 kHz last 10 ms, or 100,000 units, so the blocks follow one another without a
  // gap. The last one mixes NaN, zero and negative zero to fix how each is written.
  run.records.audioBlocks = {{0, 1000000, 480, 0, -15.0515, -15.0515, -12.0412, -12.0412},
                             {1, 1100000, 480, 2, -kInf, -kInf, -kInf, -kInf},
                             {2, 1200000, 480, 4, kNaN, -3.0, 0.0, -0.0}};
  run.records.performanceSamples = {{1.0, 2.5, 12.25, kNaN, 123456789, 98765432, 0}};
  run.records.markers = {{1000000, "audio_rise"}, {1100000, "video_rise"}};
  // These counters are written by hand and have to agree with the lists above: three sources,
  // three outputs, and one of them repeated.
  run.capture.sourceFrames = 3;
  run.capture.outputFrames = 3;
  run.capture.repeatedFrames = 1;
  run.capture.missedDeadlines = 1;
  run.capture.itemWidth = 1920;
  run.capture.itemHeight = 1080;
  run.capture.conversionWidth = 1920;
  run.capture.conversionHeight = 1080;
  run.capture.captureBorder = {true, true, true, true, ""};
  run.capture.adapter = "X11 llvmpipe";
  run.audio.source = "renderer_pcm_pipe";
  // Three blocks of 480 frames, one of them silent. Against the requested second this is a
  // coverage of 1440 / 48,000 = 0.03, so this run does not reach an overall pass.
  run.audio.frames = 1440;
  run.audio.silent_frames = 480;
  run.audio.packets = 3;
  run.audio.connections = 1;
  run.audio.timeline_offset_ms = 68.0;
  run.audio.tones = {{1000.0, -12.0412}, {1500.0, -kInf}};
  return run;
}

void writeSynthetic(const ResultRun& run) {
  // writeResults takes a recorder and not the lists of a ResultRun, so each record is replayed
  // through the recording call of its kind.
  poc::MeasurementRecorder recorder;
  for (const auto& r : run.records.sourceFrames) recorder.recordSourceFrame(r);
  for (const auto& r : run.records.outputFrames) recorder.recordOutputFrame(r);
  for (const auto& r : run.records.audioBlocks) recorder.recordAudioBlock(r);
  for (const auto& r : run.records.performanceSamples) recorder.recordPerformanceSample(r);
  for (const auto& r : run.records.markers) recorder.recordMarker(r);
  // Called without a failure callback, in which case a file that cannot be created ends the call
  // with an exception.
  poc::writeResults(run.input, recorder, run.capture, run.audio);
}

TEST(MeasurementResults, SyntheticRunMatchesTheGoldenFiles) {
  kestova::testing::TempDir dir;
  // Neither "new" nor "results" exists yet, so writing must create both levels.
  const fs::path out = dir.path() / "new" / "results";
  const ResultRun run = syntheticRun(out);
  writeSynthetic(run);

  EXPECT_EQ(readText(out / "source_frames.csv"),
            "source_sequence,source_qpc_100ns\n"
            "1,1000000\n"
            "2,1166833\n"
            "3,1333667\n");
  // The missing submit time and luma of output 1 leave empty cells, and the repeated flag is
  // written as 0 or 1.
  EXPECT_EQ(readText(out / "video_frames.csv"),
            "output_index,source_sequence,scheduled_qpc_100ns,source_qpc_100ns,deadline_late_ms,"
            "video_processor_submit_ms,marker_luma,repeated\n"
            "0,1,1100000,1000000,0.25,1.5,235,0\n"
            "1,2,1266833,1166833,0.5,,,0\n"
            "2,2,1433667,1166833,16.75,2.125,16,1\n");
  // Audio levels take the other form: missing ones are spelled out as -inf or nan, and negative
  // zero keeps its sign.
  EXPECT_EQ(readText(out / "audio_blocks.csv"),
            "block_index,qpc_100ns,frames,flags,rms_left_dbfs,rms_right_dbfs,peak_left_dbfs,"
            "peak_right_dbfs\n"
            "0,1000000,480,0,-15.0515,-15.0515,-12.0412,-12.0412\n"
            "1,1100000,480,2,-inf,-inf,-inf,-inf\n"
            "2,1200000,480,4,nan,-3,0,-0\n");
  EXPECT_EQ(readText(out / "performance.csv"),
            "elapsed_seconds,adapter_cpu_percent,target_cpu_percent,gpu_engine_percent,"
            "working_set_bytes,private_bytes,gpu_local_bytes\n"
            "1,2.5,12.25,,123456789,98765432,0\n");
  EXPECT_EQ(readText(out / "markers.csv"),
            "kind,qpc_100ns\n"
            "audio_rise,1000000\n"
            "video_rise,1100000\n");

  const std::string summary = readText(out / "summary.json");
  // The comparison covers every byte, so a new member, another order or another number of decimals
  // needs a matching change in the golden file. Nothing that varies between runs, such as the
  // output folder, may enter the summary.
  EXPECT_EQ(summary, readText(fs::path(KESTOVA_INPUT_ADAPTER_TEST_DIR) / "summary.golden.json"));

  // The members come in the fixed order at every level.
  const Json parsed = Json::parse(summary);
  std::vector<std::string> top;
  // Json is the ordered type, which keeps members in the order they were read; the ordinary
  // nlohmann::json would sort the keys and hide a changed order.
  for (const auto& [key, value] : parsed.items()) top.push_back(key);
  EXPECT_EQ(
      top, (std::vector<std::string>{"schema", "started_at", "requested_duration_seconds", "target",
                                     "canonical", "video", "audio", "av_sync", "load", "verdict"}));
}

TEST(MeasurementResults, FailuresNameTheFileAndKeepWhatWasWritten) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    const char* failingFile;
  };
  const Case cases[] = {
      {"a folder in place of video_frames.csv",
       [](const fs::path& dir) { fs::create_directories(dir / "video_frames.csv"); },
       "video_frames.csv"},
      {"the temporary name of summary.json taken by a folder",
       [](const fs::path& dir) { fs::create_directories(dir / "summary.json.tmp" / "inner"); },
       "summary.json"},
  };
  for (const Case& c : cases) {
    kestova::testing::TempDir temp;
    const fs::path out = temp.path() / "results";
    // Creating the blocking folder also creates the output folder above it.
    c.prepare(out);
    try {
      writeSynthetic(syntheticRun(out));
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::runtime_error& error) {
      // The whole message is compared. For the second case it must name summary.json, although the
      // path that is blocked is its temporary name.
      EXPECT_EQ(std::string(error.what()),
                "cannot create result file: " + (out / c.failingFile).string())
          << c.name;
    }
    EXPECT_TRUE(fs::is_regular_file(out / "source_frames.csv")) << c.name;
    EXPECT_FALSE(fs::exists(out / "summary.json")) << c.name;
    // When the summary is the file that fails, markers.csv has already been written, so its
    // absence can be expected only in the other case.
    if (std::string(c.failingFile) != "summary.json") {
      EXPECT_FALSE(fs::exists(out / "markers.csv")) << c.name;
    }
  }

  // An output folder below a regular file: the error names the operation, not the library's
  // own wording.
  kestova::testing::TempDir temp;
  // The unnamed stream is closed at the end of this statement, so the file exists before the run
  // tries to make a folder below it.
  std::ofstream(temp.path() / "plain-file") << "x";
  try {
    writeSynthetic(syntheticRun(temp.path() / "plain-file" / "results"));
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find("create_directories"), std::string::npos)
        << error.what();
    EXPECT_EQ(error.path1(), temp.path() / "plain-file" / "results");
  }
}

// Beside a live program (Input Adapter mode) a file that cannot be written is reported with the
// system's cause and skipped: every other file is written whole, and the verdicts come back.
TEST(MeasurementResults, BesideALiveProgramFailuresAreReportedAndTheRestIsWritten) {
  kestova::testing::TempDir temp;
  const fs::path out = temp.path() / "results";
  // Both blocking folders hold an inner folder, so neither is empty.
  fs::create_directories(out / "video_frames.csv" / "inner");
  fs::create_directories(out / "summary.json.tmp" / "inner");
  const ResultRun run = syntheticRun(out);
  poc::MeasurementRecorder recorder;
  // Only outputs are recorded. The other CSV files must still be created, even with no records to
  // put in them.
  for (const auto& r : run.records.outputFrames) recorder.recordOutputFrame(r);
  std::vector<poc::OutputFileFailure> reports;
  poc::ResultVerdicts verdicts;
  ASSERT_NO_THROW(verdicts = poc::writeResults(
                      run.input, recorder, run.capture, run.audio,
                      [&](const poc::OutputFileFailure& failure) { reports.push_back(failure); }));
  // The verdicts come back although the summary that would carry them could not be written.
  EXPECT_EQ(verdicts.overall, "fail");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].file, out / "video_frames.csv");
  EXPECT_EQ(reports[0].text, "cannot create result file: " + (out / "video_frames.csv").string());
  // The system's cause is kept apart from the text, and describeOutputFileFailure joins the two by
  // adding the cause in brackets.
  EXPECT_EQ(reports[0].cause, "Is a directory");
  EXPECT_EQ(reports[1].file, out / "summary.json");
  EXPECT_EQ(poc::describeOutputFileFailure(reports[1]),
            "cannot create result file: " + (out / "summary.json").string() + " (Is a directory)");
  for (const char* written :
       {"source_frames.csv", "audio_blocks.csv", "performance.csv", "markers.csv"}) {
    EXPECT_TRUE(fs::is_regular_file(out / written)) << written;
    // No temporary file may be left beside a finished one.
    EXPECT_FALSE(fs::exists(out / (std::string(written) + ".tmp"))) << written;
  }
  EXPECT_FALSE(fs::exists(out / "summary.json"));

  // A folder that cannot be made: every file is named, nothing is thrown.
  std::ofstream(temp.path() / "plain-file") << "x";
  // The callback below appends to the same list, so the two earlier reports have to go before
  // counting.
  reports.clear();
  EXPECT_NO_THROW(poc::writeResults(
      syntheticRun(temp.path() / "plain-file" / "results").input, recorder, run.capture, run.audio,
      [&](const poc::OutputFileFailure& failure) { reports.push_back(failure); }));
  // Five CSV files and the summary, with one report for each even though they share a single
  // cause.
  EXPECT_EQ(reports.size(), 6u);
}

TEST(MeasurementResults, TheRunsFactsBecomeTheResultsInput) {
  struct Row {
    const char* name;
    bool inputAdapter;
    std::int64_t elapsedNs;
    double probeHz;
    double externalHz;
    // Matters only when the isolation frequency comes from the external tone. A probe counts as
    // active without it, as the third row shows.
    bool toneRunning;
    std::int64_t duration;
    double isolationHz;
    bool isolationActive;
  };
  // A probe frequency other than 0 takes precedence over the external tone: 1500 wins over 2000.
  // In adapter mode 30,001 ms round up to 31 s, while 30.0009 s is first cut to 30,000 ms and
  // stays 30. Zero elapsed time still gives 1, which keeps a later division by the duration
  // defined.
  const Row rows[] = {
      // A measurement run keeps its requested duration, however long it took.
      {"measurement", false, 31'500'000'000, 0, 1500, true, 30, 1500, true},
      {"measurement, tone ended early", false, 31'500'000'000, 0, 1500, false, 30, 1500, false},
      {"measurement with a probe", false, 5'000'000, 1500, 2000, false, 30, 1500, true},
      {"measurement without any isolation", false, 1, 0, 0, false, 30, 0, false},
      // In Input Adapter mode the elapsed whole milliseconds, rounded up to whole seconds.
      {"adapter, 30.001 s", true, 30'001'000'000, 0, 0, false, 31, 0, false},
      {"adapter, 30.0009 s (whole milliseconds first)", true, 30'000'900'000, 0, 0, false, 30, 0,
       false},
      {"adapter, exactly 5 s", true, 5'000'000'000, 0, 0, false, 5, 0, false},
      {"adapter, 5.0000009 s", true, 5'000'000'900, 0, 0, false, 5, 0, false},
      {"adapter, 1 ms", true, 1'000'000, 0, 0, false, 1, 0, false},
      {"adapter, nothing elapsed", true, 0, 0, 0, false, 1, 0, false},
  };
  poc::WindowCandidate target;
  target.hwnd = 0x1a2b;
  target.processId = 10;
  // Differs from the window's process on purpose: this is the number expected as the audio capture
  // process, so mixing up the two would show.
  target.loadSampleProcessId = 11;
  target.title = u"Fullscreen";
  target.clientRect = {0, 0, 1920, 1080};
  target.displayRefresh = {60000, 1001};
  target.advancedColorEnabled = true;
  for (const Row& row : rows) {
    poc::InputAdapterOptions options;
    options.inputAdapter = row.inputAdapter;
    options.durationSeconds = 30;
    options.isolationProbeHz = row.probeHz;
    options.externalToneHz = row.externalHz;
    options.expectedToneHz = 1000;
    options.markerAnalysis = true;
    options.outputDirectory = "out";
    const poc::ResultsInput input =
        poc::resultsInputFor(options, target, {60000, 1001},
                             {"2026-12-13T16:00:00.000Z", row.elapsedNs, row.toneRunning});
    EXPECT_EQ(input.durationSeconds, row.duration) << row.name;
    EXPECT_EQ(input.isolationProbeHz, row.isolationHz) << row.name;
    EXPECT_EQ(input.isolationProbeActive, row.isolationActive) << row.name;
    EXPECT_EQ(input.windowProcessId, 10u) << row.name;
    EXPECT_EQ(input.audioCaptureProcessId, 11u) << row.name;
    EXPECT_EQ(input.windowHandle, 0x1a2bu) << row.name;
    EXPECT_EQ(input.displayRefresh, (poc::FrameRate{60000, 1001})) << row.name;
    EXPECT_TRUE(input.advancedColorEnabled) << row.name;
    EXPECT_EQ(input.startedAt, "2026-12-13T16:00:00.000Z") << row.name;
  }
}

}  // namespace
