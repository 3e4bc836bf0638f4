// The decisions of the process flow that need no display: the exit code of a completed run, the
// frame rate chosen for a display, the verdict line, the wiring of the capture and audio
// configurations, the process probe of the selection, and the external stop event watcher.

#include <atomic>
#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "kestova/common/hresult.hpp"
#include "kestova/input_adapter/core_publisher.hpp"
#include "kestova/input_adapter/input_adapter_app.hpp"
#include "kestova/input_adapter/output_files.hpp"
#include "kestova/input_adapter/stop_event_watcher.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"

namespace {

namespace platform = kestova::platform;
using kestova::testing::eventually;

TEST(ProcessFlowExitCode, TransportFailureFirstThenTheOverallVerdict) {
  struct Row {
    bool publisherPresent;
    bool transportFailed;
    const char* overall;
    int expected;
  };
  const Row rows[] = {
      // A publisher whose transport failed ends the run with 3 whatever the verdict says.
      {true, true, "pass", 3},
      {true, true, "partial", 3},
      {true, true, "not_measured", 3},
      {true, false, "pass", 0},
      {true, false, "partial", 2},
      {true, false, "fail", 3},
      {true, false, "not_measured", 3},
      // The measurement run has no publisher; a stray flag cannot decide anything there.
      {false, true, "pass", 0},
      {false, false, "pass", 0},
      {false, false, "partial", 2},
      {false, false, "fail", 3},
      {false, false, "not_measured", 3},
      // Only the exact texts count: nothing else passes for a pass.
      {false, false, "", 3},
      {false, false, "Pass", 3},
      {false, false, "pass ", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.overall) + (row.publisherPresent ? " publisher" : "") +
                 (row.transportFailed ? " transportFailed" : ""));
    EXPECT_EQ(poc::exitCodeForRun(row.publisherPresent, row.transportFailed, row.overall),
              row.expected);
  }
}

TEST(ProcessFlowFrameRate, AutomaticChoiceAndTheCadenceCheckOfTheMeasurementRun) {
  const poc::FrameRate ntsc{60000, 1001};
  const poc::FrameRate sixty{60, 1};
  struct Row {
    const char* name;
    bool automatic;
    poc::FrameRate requested;
    poc::FrameRate refresh;
    bool inputAdapter;
    std::optional<poc::FrameRate> expected;  // none: refused with `error`
    const char* error;
  };
  const Row rows[] = {
      {"auto on 59.94 Hz", true, ntsc, ntsc, false, ntsc, ""},
      {"auto on 60 Hz", true, ntsc, sixty, false, sixty, ""},
      // The display reports its refresh unreduced; the choice is still 60/1.
      {"auto on 60000/1000", true, ntsc, {60000, 1000}, false, sixty, ""},
      // Exactly half-way between the two rates: the tie goes to 60000/1001.
      {"auto on a tie", true, sixty, {60030, 1001}, false, ntsc, ""},
      // A display whose refresh is unknown is nearer to 59.94 than to 60, and then fails.
      {"auto on 0/1", true, ntsc, {0, 1}, false, std::nullopt,
       "requested cadence 60000/1001 does not match target display 0/1"},
      {"auto on 50 Hz", true, ntsc, {50, 1}, false, std::nullopt,
       "requested cadence 60000/1001 does not match target display 50/1"},
      {"auto on 120 Hz", true, ntsc, {120, 1}, false, std::nullopt,
       "requested cadence 60/1 does not match target display 120/1"},
      {"explicit 60/1 on 59.94 Hz", false, sixty, ntsc, false, sixty, ""},
      {"explicit 60000/1001 on 60 Hz", false, ntsc, sixty, false, ntsc, ""},
      {"explicit 60/1 on 50 Hz", false, sixty, {50, 1}, false, std::nullopt,
       "requested cadence 60/1 does not match target display 50/1"},
      {"explicit 60/1 on 0/1", false, sixty, {0, 1}, false, std::nullopt,
       "requested cadence 60/1 does not match target display 0/1"},
      // An explicit rate is kept as written, unreduced.
      {"explicit 120/2 on 60 Hz", false, {120, 2}, sixty, false, poc::FrameRate{120, 2}, ""},
      // The Input Adapter runs at 24/1 on any display: the display is never compared.
      {"Input Adapter 24/1 on 60 Hz", false, {24, 1}, sixty, true, poc::FrameRate{24, 1}, ""},
      {"Input Adapter 24/1 on 0/1", false, {24, 1}, {0, 1}, true, poc::FrameRate{24, 1}, ""},
      {"Input Adapter auto on 0/1", true, {24, 1}, {0, 1}, true, ntsc, ""},
      {"Input Adapter 60/1 on 50 Hz", false, sixty, {50, 1}, true, sixty, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.expected) {
      const poc::FrameRate rate =
          poc::chooseFrameRate(row.automatic, row.requested, row.refresh, row.inputAdapter);
      EXPECT_EQ(rate.numerator, row.expected->numerator);
      EXPECT_EQ(rate.denominator, row.expected->denominator);
    } else {
      try {
        poc::chooseFrameRate(row.automatic, row.requested, row.refresh, row.inputAdapter);
        ADD_FAILURE() << "the rate was accepted";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), row.error);
      }
    }
  }
}

TEST(ProcessFlowVerdictLine, EachVerdictUnderItsOwnNameInTheFixedOrder) {
  poc::ResultVerdicts verdicts;
  verdicts.overall = "partial";
  verdicts.videoFormat = "v1";
  verdicts.cadence = "c2";
  verdicts.sourceFreshness = "f3";
  verdicts.audioFormat = "a4";
  verdicts.audioPresence = "p5";
  verdicts.avSync = "s6";
  verdicts.audioIsolation = "i7";
  EXPECT_EQ(poc::verdictLine(verdicts),
            "完了: overall=partial video=v1 cadence=c2 freshness=f3 audio=a4 audio_present=p5 "
            "av_sync=s6 isolation=i7");
  // What a run prints while nothing is measured yet.
  EXPECT_EQ(poc::verdictLine(poc::ResultVerdicts{}),
            "完了: overall=not_measured video=not_measured cadence=not_measured "
            "freshness=not_measured audio=not_measured audio_present=not_measured "
            "av_sync=not_measured isolation=not_measured");
}

TEST(ProcessFlowConfigurations, OnlyTheInputAdapterPublishesAndEveryValueReachesItsSlot) {
  const poc::ParsedCommandLine parsed = poc::parseCommandLine(std::vector<std::u16string>{
      u"talovin2-input-poc", u"--title-contains", u"T", u"--output", u"/tmp/flow-run",
      u"--marker-analysis", u"--marker-x", u"32", u"--marker-y", u"48", u"--marker-width", u"8",
      u"--marker-height", u"4", u"--no-wav", u"--expected-tone-hz", u"1000",
      u"--external-tone-hz", u"997.5", u"--isolation-probe-hz", u"440",
      u"--audio-pipe-name", u"\\\\.\\pipe\\flow-test", u"--audio-pid", u"4321"});
  const poc::InputAdapterOptions& options = parsed.options;
  poc::WindowCandidate target;
  target.hwnd = 0x400001;
  target.processId = 1234;
  target.loadSampleProcessId = 4321;
  const poc::FrameRate rate{60000, 1001};

  const poc::VideoCaptureConfig video = poc::videoCaptureConfigFor(options, target, rate, nullptr);
  EXPECT_EQ(video.window, 0x400001u);
  EXPECT_EQ(video.frameRate.numerator, 60000u);
  EXPECT_EQ(video.frameRate.denominator, 1001u);
  EXPECT_EQ(video.samplePath, std::filesystem::path("/tmp/flow-run/sample-1920x1080-nv12.raw"));
  EXPECT_TRUE(video.markerAnalysis);
  EXPECT_EQ(video.markerX, 32u);
  EXPECT_EQ(video.markerY, 48u);
  EXPECT_EQ(video.markerWidth, 8u);
  EXPECT_EQ(video.markerHeight, 4u);
  EXPECT_EQ(video.markerRiseLuma, 180.0);
  EXPECT_EQ(video.markerRearmLuma, 80.0);
  EXPECT_EQ(video.markerMinRiseIntervalMs, 500.0);
  EXPECT_FALSE(video.frameSink) << "a measurement run publishes nothing";

  const poc::AudioConfiguration audio = poc::audioConfigurationFor(options, target, nullptr);
  EXPECT_EQ(audio.loadSampleProcessId, 4321u);
  EXPECT_EQ(audio.pipeName, u"\\\\.\\pipe\\flow-test");
  EXPECT_EQ(audio.wavPath, std::filesystem::path("/tmp/flow-run/audio-48k-stereo-s16.wav"));
  EXPECT_FALSE(audio.writeWav);
  EXPECT_EQ(audio.timelineOffsetMs, 68.0) << "the renderer pipe's default alignment";
  EXPECT_EQ(audio.analysisTones, (std::vector<double>{1000.0, 997.5, 440.0}))
      << "expected, external, isolation probe";
  EXPECT_EQ(audio.riseThresholdDbfs, -18.0);
  EXPECT_EQ(audio.rearmThresholdDbfs, -30.0);
  EXPECT_EQ(audio.minRiseIntervalMs, 500.0);
  EXPECT_FALSE(audio.publish);
  EXPECT_FALSE(audio.onClientDisconnected);

  // With a publisher both sinks lead to it: a publisher that was never started refuses, and the
  // sink says so instead of claiming the sample went out.
  poc::CorePublisher publisher;
  poc::VideoCaptureConfig publishing =
      poc::videoCaptureConfigFor(options, target, rate, &publisher);
  ASSERT_TRUE(publishing.frameSink);
  EXPECT_FALSE(
      publishing.frameSink(std::vector<std::uint8_t>(poc::kPublishedFrameBytes), 1, nullptr));
  const poc::AudioConfiguration publishingAudio =
      poc::audioConfigurationFor(options, target, &publisher);
  ASSERT_TRUE(publishingAudio.publish);
  const std::vector<std::int16_t> block(960);
  EXPECT_FALSE(publishingAudio.publish(block, 480, 1));
}

TEST(ProcessFlowProcessProbe, OpensLiveProcessesAndRefusesMissingOnesAsInvalidParameter) {
  EXPECT_EQ(poc::openProcessProbe(static_cast<std::uint32_t>(platform::currentProcessId())), 0u);
  // A window whose owner could not be found carries process id 0; opening it fails as a missing
  // process does ("The parameter is incorrect."), never as this process or its group.
  EXPECT_EQ(poc::openProcessProbe(0), 87u);
  // Beyond the range of process ids (and, as a signed id, negative): never some other process.
  EXPECT_EQ(poc::openProcessProbe(0xFFFFFFFFu), 87u);
  EXPECT_EQ(poc::openProcessProbe(0x7FFFFFFFu), 87u);
}

// A named event of this test process, gone when the object goes.
std::string eventName(const char* what) {
  static std::atomic<int> counter{0};
  return "Local\\kestova-flow-unit-" + std::to_string(platform::currentProcessId()) + "-" + what +
         "-" + std::to_string(counter++);
}

std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

platform::NamedEvent createEvent(const std::string& name, bool signalled = false) {
  std::uint32_t error = 0;
  std::optional<platform::NamedEvent> event =
      platform::NamedEvent::create(name, platform::EventReset::manual, signalled, &error);
  if (!event) {
    ADD_FAILURE() << "cannot create " << name << ": " << error;
    return {};
  }
  return std::move(*event);
}

// Each file of the output folder that could not be written is named once, whatever number of
// times it failed, and the line says which file and why.
TEST(ProcessFlowOutputFiles, EachFailedFileIsNamedOnceWithItsCause) {
  std::ostringstream out;
  poc::OutputFileReporter reporter(out);
  const poc::OutputFileFailureReport report = reporter.callback();
  report({"/out/audio.wav", "writing captured WAV failed", "No space left on device"});
  report({"/out/audio.wav", "writing captured WAV failed", "File too large"});
  report({"/out/markers.csv", "cannot create result file: /out/markers.csv",
          "No space left on device"});
  report({"/out/audio.wav", "WAV data exceeded 4 GiB", ""});
  EXPECT_EQ(out.str(),
            "output file error: writing captured WAV failed (/out/audio.wav: No space left on "
            "device)\n"
            "output file error: cannot create result file: /out/markers.csv (No space left on "
            "device)\n");
  EXPECT_TRUE(reporter.failed("/out/markers.csv"));
  EXPECT_FALSE(reporter.failed("/out/summary.json"));
  EXPECT_EQ(poc::describeOutputFileFailure({"/out/audio.wav", "WAV data exceeded 4 GiB", ""}),
            "WAV data exceeded 4 GiB (/out/audio.wav)");
  EXPECT_EQ(poc::describeOutputFileFailure({"", "cannot reserve WAV header", ""}),
            "cannot reserve WAV header");
}

TEST(StopEventWatcher, WithoutANameNothingStarts) {
  std::atomic<bool> flag{false};
  poc::StopEventWatcher watcher;
  // An empty name is not an error even without a flag: there is nothing to watch.
  EXPECT_NO_THROW(watcher.start(u"", nullptr));
  EXPECT_NO_THROW(watcher.start(u"", &flag));
  watcher.stop();
  EXPECT_FALSE(flag.load());
}

TEST(StopEventWatcher, StartFailuresCarryTheirTexts) {
  poc::StopEventWatcher watcher;
  const std::string name = eventName("exists");
  platform::NamedEvent event = createEvent(name);
  try {
    watcher.start(wide(name), nullptr);
    ADD_FAILURE() << "started without a flag";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "external stop watcher requires a signal");
  }
  std::atomic<bool> flag{false};
  try {
    watcher.start(wide(eventName("missing")), &flag);
    ADD_FAILURE() << "started on an event that does not exist";
  } catch (const poc::HResultError& error) {
    EXPECT_STREQ(error.what(),
                 "OpenEventW(Input Adapter stop event) failed (HRESULT 0x80070002): The system "
                 "cannot find the file specified.");
  }
  // A failed start leaves the watcher usable.
  watcher.start(wide(name), &flag);
  ASSERT_TRUE(event.set());
  EXPECT_TRUE(eventually([&] { return flag.load(); }, 10000));
  watcher.stop();
}

TEST(StopEventWatcher, SettingTheEventSetsTheFlagAndNothingElseDoes) {
  const std::string name = eventName("set");
  platform::NamedEvent event = createEvent(name);
  std::atomic<bool> flag{false};
  {
    poc::StopEventWatcher watcher;
    watcher.start(wide(name), &flag);
    // Stopping the watcher ends its wait without touching the flag.
    watcher.stop();
    EXPECT_FALSE(flag.load());
    watcher.stop();  // idempotent
    // After the stop the event is no longer watched.
    ASSERT_TRUE(event.set());
    EXPECT_FALSE(flag.load());
    ASSERT_TRUE(event.reset());

    // Started again, the watcher follows the event anew.
    watcher.start(wide(name), &flag);
    EXPECT_FALSE(flag.load());
    ASSERT_TRUE(event.set());
    EXPECT_TRUE(eventually([&] { return flag.load(); }, 10000));
    watcher.stop();
    watcher.stop();
  }
  EXPECT_TRUE(flag.load()) << "the flag only ever moves from false to true";
}

TEST(StopEventWatcher, AnEventAlreadySetWhenTheWatchBeginsSetsTheFlag) {
  // The host may ask its worker to stop before the worker has begun to watch.
  const std::string name = eventName("early");
  platform::NamedEvent event = createEvent(name, true);
  std::atomic<bool> flag{false};
  poc::StopEventWatcher watcher;
  watcher.start(wide(name), &flag);
  EXPECT_TRUE(eventually([&] { return flag.load(); }, 10000));
}

TEST(StopEventWatcher, ASecondStartReplacesTheRunningWatch) {
  // Starting over a running watch used to abort the whole process.
  const std::string first = eventName("first");
  const std::string second = eventName("second");
  platform::NamedEvent firstEvent = createEvent(first);
  platform::NamedEvent secondEvent = createEvent(second);
  std::atomic<bool> firstFlag{false};
  std::atomic<bool> secondFlag{false};
  poc::StopEventWatcher watcher;
  watcher.start(wide(first), &firstFlag);
  watcher.start(wide(second), &secondFlag);
  // Only the second event is watched now.
  ASSERT_TRUE(firstEvent.set());
  ASSERT_TRUE(secondEvent.set());
  EXPECT_TRUE(eventually([&] { return secondFlag.load(); }, 10000));
  EXPECT_FALSE(firstFlag.load());
  watcher.stop();

  // A replacing start that fails ends the earlier watch all the same.
  ASSERT_TRUE(firstEvent.reset());
  watcher.start(wide(first), &firstFlag);
  EXPECT_THROW(watcher.start(wide(eventName("missing")), &secondFlag), poc::HResultError);
  ASSERT_TRUE(firstEvent.set());
  secondFlag = false;
  watcher.start(wide(second), &secondFlag);  // still set: the new watch sees it at once
  EXPECT_TRUE(eventually([&] { return secondFlag.load(); }, 10000));
  EXPECT_FALSE(firstFlag.load());
}

TEST(StopEventWatcher, TheDestructorEndsAWatchThatWasNeverStopped) {
  const std::string name = eventName("destructor");
  platform::NamedEvent event = createEvent(name);
  std::atomic<bool> flag{false};
  {
    poc::StopEventWatcher watcher;
    watcher.start(wide(name), &flag);
  }
  ASSERT_TRUE(event.set());
  EXPECT_FALSE(flag.load());
}

}  // namespace
