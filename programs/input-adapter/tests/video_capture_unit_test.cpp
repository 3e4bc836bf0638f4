// The video capture on a fake frame source and a fake borderless permission, with the real
// software device converting: argument and start checks in their order, frame checks, size
// changes, the marker flash detector, the hand-over to the frame sink and the NV12 sample.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "fake_video_capture.hpp"
#include "nv12_frames.hpp"
#include "kestova/input_adapter/paced_output.hpp"
#include "kestova/input_adapter/video_capture.hpp"
#include "kestova/platform/shared_gpu.hpp"

using kestova::testing::TempDir;
using poc::CaptureStatus;
using poc::FrameSourceStart;
using poc::MeasurementRecorder;
using poc::VideoCapture;
using poc::VideoCaptureConfig;
using poc::testing::Bgr;
using poc::testing::CaptureRig;
using poc::testing::FakeBackend;
using poc::testing::FramePlan;
using poc::testing::kBlack;
using poc::testing::kBlue;
using poc::testing::kGreen;
using poc::testing::kGrey;
using poc::testing::kRed;
using poc::testing::kWhite;
using poc::testing::nv12Mismatch;
using poc::testing::thrownText;
using poc::testing::Yuv;

namespace {

// Both the published frame and the sample file are held to this size. Packed NV12 takes one luma
// byte per pixel and half as many chroma bytes again, so 1920x1080 needs 2,073,600 + 1,036,800 =
// 3,110,400 bytes.
constexpr std::size_t kFrameBytes = poc::testing::kNv12FrameBytes;

// The fixed head of each borderless refusal. The cases append their detail to it, so a refusal
// with an empty detail must end exactly after "Detail: ".
const std::string kBorderlessText =
    "TALOVIN2 Vuzovera Zavudoz capture was not started because Windows did not allow the "
    "screenshot border to be disabled. Enable \"Let apps turn off the screenshot border\" in "
    "Windows Settings > Privacy & security > Screenshot borders, then start the monitor again. "
    "Detail: ";

// NV12 values of the test colours, BT.709 limited range.
constexpr Yuv kWhiteYuv{235, 128, 128};
// Worked for pure red: Y = 16 + 219 * 0.2126 = 62.6, rounded to 63; U = 128 - 224 * 0.2126 /
// 1.8556 = 102.3, so 102; V reaches the upper chroma limit, 128 + 112 = 240.
constexpr Yuv kRedYuv{63, 102, 240};
constexpr Yuv kGreenYuv{173, 42, 26};
constexpr Yuv kBlueYuv{32, 240, 118};

// Reads raw bytes through stream buffer iterators, which skip no whitespace. A file that cannot be
// opened gives an empty vector, so a missing sample shows up as a wrong size in the caller.
std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- Construction -------------------------------------------------------------------------------

TEST(VideoCaptureArguments, RefusesWhatCannotRun) {
  // One case spoils one input of a set that is otherwise valid, so the refusal can only come from
  // that input.
  struct Case {
    const char* name;
    // The inputs come by reference because a case may have to replace the recorder pointer itself
    // or empty a member of the backend, not just change a setting.
    std::function<void(VideoCaptureConfig&, MeasurementRecorder*&, std::int64_t&,
                       poc::VideoCaptureBackend&)>
        spoil;
  };
  const std::vector<Case> cases = {
      {"null window", [](auto& c, auto&, auto&, auto&) { c.window = 0; }},
      {"null recorder", [](auto&, auto& r, auto&, auto&) { r = nullptr; }},
      {"zero frequency", [](auto&, auto&, auto& f, auto&) { f = 0; }},
      {"negative frequency", [](auto&, auto&, auto& f, auto&) { f = -10'000'000; }},
      {"no frame source", [](auto&, auto&, auto&, auto& b) { b.source.reset(); }},
      {"no border access", [](auto&, auto&, auto&, auto& b) { b.borderAccess.reset(); }},
      {"frame rate 0/1", [](auto& c, auto&, auto&, auto&) { c.frameRate = {0, 1}; }},
      {"frame rate 24/0", [](auto& c, auto&, auto&, auto&) { c.frameRate = {24, 0}; }},
      {"flash spacing NaN",
       [](auto& c, auto&, auto&, auto&) {
         // NaN compares false with every number, so a plain "less than zero" test would let it
         // through; it needs a case of its own beside the negative and the huge value.
         c.markerMinRiseIntervalMs = std::numeric_limits<double>::quiet_NaN();
       }},
      {"flash spacing negative",
       [](auto& c, auto&, auto&, auto&) { c.markerMinRiseIntervalMs = -1.0; }},
      {"flash spacing beyond the timeline",
       [](auto& c, auto&, auto&, auto&) { c.markerMinRiseIntervalMs = 1e300; }},
  };
  for (const Case& test : cases) {
    FakeBackend fakes;
    MeasurementRecorder recorder;
    VideoCaptureConfig config;
    // A window of 0 is refused, so the handle must be set here or each case would fail for that
    // reason instead of its own.
    config.window = 0x400001;
    MeasurementRecorder* recorderArgument = &recorder;
    std::int64_t frequency = 10'000'000;
    // Built anew for each case, since the constructor call below moves the backend away.
    poc::VideoCaptureBackend backend = fakes.make();
    test.spoil(config, recorderArgument, frequency, backend);
    const char* kind = "";
    EXPECT_EQ(thrownText([&] {
                VideoCapture capture(config, recorderArgument, frequency, std::move(backend));
              },
                         &kind),
              "invalid VideoCapture arguments")
        << test.name;
    EXPECT_STREQ(kind, "invalid_argument") << test.name;
    // A refused construction must not have touched the source. The count is read through the
    // fakes, which still reach the source's state after a case has reset the backend's own
    // pointer.
    EXPECT_EQ(fakes.source->starts, 0) << test.name;
  }

  // The counter-check: unspoilt arguments do construct, so the refusals above are not due to the
  // common setup.
  CaptureRig rig;
  EXPECT_NO_THROW(rig.make());
}

// ---- Start --------------------------------------------------------------------------------------

TEST(VideoCaptureStart, RefusesInTheOrderOfItsChecks) {
  // Returns a setup step that makes the source report this item size. The numbers are captured by
  // value because the step runs long after this call has returned.
  const auto item = [](std::uint32_t width, std::uint32_t height) {
    return [=](CaptureRig& rig) {
      rig.backend.source->startResult.itemWidth = width;
      rig.backend.source->startResult.itemHeight = height;
    };
  };
  // Status 2 stands for a refusal here; the same number must come back in the text as
  // "(status=2)".
  const auto refuseAccess = [](CaptureRig& rig) { rig.backend.border->accessStatus = 2; };
  // One column too far: 1900 + 21 = 1921, past the 1920 columns of the picture. Analysis must be
  // on, or the rectangle would not be checked.
  const auto markerOutside = [](CaptureRig& rig) {
    rig.config.markerAnalysis = true;
    rig.config.markerX = 1900;
    rig.config.markerWidth = 21;
  };
  // A case may apply several faulty steps at once; the expected text then tells which check ran
  // first.
  struct Case {
    const char* name;
    std::vector<std::function<void(CaptureRig&)>> setup;
    std::string text;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"capture unsupported, even with a wrong size",
       {[](CaptureRig& rig) {
          // The item size is left at 0x0, which the size check would refuse too. Getting the "not
          // supported" text shows that the source's status is looked at before its size; the code
          // and detail given here do not appear in it.
          rig.backend.source->startResult = {FrameSourceStart::Status::unsupported, 31,
                                             "the X server lacks Composite", 0, 0};
        }},
       "Windows Graphics Capture is not supported on this system", "runtime_error"},
      {"window gone",
       {[](CaptureRig& rig) {
          // The Win32 code 87 is 0x57, which as an HRESULT becomes 0x80070057; the expected text
          // holds that value together with the system's message for it.
          rig.backend.source->startResult = {FrameSourceStart::Status::windowUnavailable, 87,
                                             "", 0, 0};
        }},
       "IGraphicsCaptureItemInterop::CreateForWindow failed (HRESULT 0x80070057): The parameter "
       "is incorrect.",
       "HResultError"},
      {"one row too many", {item(1920, 1081)},
       "WGC capture item must be 1920x1080; got 1920x1081", "runtime_error"},
      {"item size before the border", {item(1280, 720), refuseAccess},
       "WGC capture item must be 1920x1080; got 1280x720", "runtime_error"},
      {"border before the marker", {refuseAccess, markerOutside},
       kBorderlessText + "borderless Windows Graphics Capture access was not allowed (status=2)",
       "runtime_error"},
      {"marker outside", {markerOutside}, "marker rectangle is outside 1920x1080",
       "invalid_argument"},
  };
  for (const Case& test : cases) {
    CaptureRig rig;
    for (const auto& step : test.setup) {
      step(rig);
    }
    // Only constructs the capture. The faults sit in the rig already, and none of them may show
    // before startCapture runs.
    VideoCapture& capture = rig.make();
    const char* kind = "";
    EXPECT_EQ(thrownText([&] { capture.startCapture(); }, &kind), test.text) << test.name;
    EXPECT_STREQ(kind, test.kind) << test.name;
    // A source that started is stopped again, so its thread does not outlive a failed start.
    const bool sourceStarted =
        rig.backend.source->startResult.status == FrameSourceStart::Status::started;
    EXPECT_EQ(rig.backend.source->stops, sourceStarted ? 1 : 0) << test.name;
    // After a failed start the capture converts nothing and says so with false, not with an
    // exception.
    EXPECT_FALSE(capture.convertAndPublish(rig.clock, 0, rig.clock.now)) << test.name;
  }
}

// The refusal must leave the running capture alone: the source is not started again, and a frame
// delivered afterwards still gets converted.
TEST(VideoCaptureStart, SecondStartIsRefusedAndTheFirstKeepsRunning) {
  CaptureRig rig;
  VideoCapture& capture = rig.started();
  EXPECT_EQ(thrownText([&] { capture.startCapture(); }), "video capture already running");
  EXPECT_EQ(rig.backend.source->starts, 1);
  EXPECT_EQ(rig.backend.source->window, 0x400001u);
  rig.deliverNow({});
  EXPECT_TRUE(capture.convertAndPublish(rig.clock, 0, rig.clock.now));

  const CaptureStatus status = rig.status();
  EXPECT_EQ(status.itemWidth, 1920u);
  EXPECT_EQ(status.itemHeight, 1080u);
  EXPECT_EQ(status.conversionWidth, 1920u);
  EXPECT_EQ(status.conversionHeight, 1080u);
  EXPECT_TRUE(status.captureBorder.borderlessSupported);
  EXPECT_TRUE(status.captureBorder.accessRequested);
  EXPECT_TRUE(status.captureBorder.accessAllowed);
  EXPECT_TRUE(status.captureBorder.disabled);
  EXPECT_EQ(status.captureBorder.error, "");
  EXPECT_FALSE(status.adapter.empty());
  EXPECT_EQ(status.error, "");
  EXPECT_NE(capture.captureDevice(), nullptr);
  // The context handed out is the capture device's own immediate context, not a second one, so
  // users of either call work on the same context.
  EXPECT_EQ(capture.captureContext(), &capture.captureDevice()->immediateContext());
  // The border requirement is written exactly once, as false.
  EXPECT_EQ(rig.backend.border->borderRequiredSet, std::vector<bool>{false});
}

// Walks the borderless steps one by one: support, request, permission, and finally whether the
// border really went away. Each refusal must leave the status showing how far it got.
TEST(VideoCaptureStart, BorderlessRefusalsGiveTheLongTextWithTheirDetail) {
  struct Case {
    const char* name;
    std::function<void(poc::testing::FakeBorderState&)> setup;
    std::string detail;
    // The two flags mark the step reached. "Not supported" never gets to the request, a refused or
    // throwing request was made but not allowed, and "border kept" has its permission and fails
    // only afterwards.
    bool requested;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"not supported", [](auto& border) { border.supported = false; },
       "borderless Windows Graphics Capture is not supported", false, false},
      {"access refused", [](auto& border) { border.accessStatus = 2; },
       "borderless Windows Graphics Capture access was not allowed (status=2)", true, false},
      {"border kept", [](auto& border) { border.borderStaysRequired = true; },
       "Windows kept the capture border enabled", true, true},
      {"request failed", [](auto& border) { border.throwOnRequest = "access broker gone"; },
       "access broker gone", true, false},
      // An exception without a text is still a refusal, never a permission.
      {"request failed without a text", [](auto& border) { border.throwOnRequest = ""; }, "",
       true, false},
  };
  for (const Case& test : cases) {
    CaptureRig rig;
    test.setup(*rig.backend.border);
    VideoCapture& capture = rig.make();
    EXPECT_EQ(thrownText([&] { capture.startCapture(); }), kBorderlessText + test.detail)
        << test.name;
    const CaptureStatus status = rig.status();
    // The name is a plain char pointer, so one side is made a std::string to compare the text;
    // comparing two pointers would not do that.
    EXPECT_EQ(status.captureBorder.borderlessSupported, test.name != std::string("not supported"))
        << test.name;
    EXPECT_EQ(status.captureBorder.accessRequested, test.requested) << test.name;
    EXPECT_EQ(status.captureBorder.accessAllowed, test.allowed) << test.name;
    EXPECT_FALSE(status.captureBorder.disabled) << test.name;
    // The status keeps the bare detail, while the exception carries it behind the long text.
    EXPECT_EQ(status.captureBorder.error, test.detail) << test.name;
    // The source had already started when the border was refused, so the failed start has to stop
    // it, once.
    EXPECT_EQ(rig.backend.source->stops, 1) << test.name;
  }
}

// Tests the edges of the rectangle check: 1900 + 20 = 1920 and 1064 + 16 = 1080 just fit, one more
// column or row does not, and an empty rectangle is refused although it would overlap nothing.
TEST(VideoCaptureStart, MarkerRectangleMustLieInsideThePicture) {
  struct Case {
    std::uint32_t x, y, width, height;
    // Whether marker analysis is switched on; when it is off, even a rectangle outside the picture
    // must be accepted.
    bool analysis;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {1900, 0, 20, 16, true, true},
      {1900, 0, 21, 16, true, false},
      {0, 1064, 16, 16, true, true},
      {0, 1065, 16, 16, true, false},
      {0, 0, 1920, 1080, true, true},
      // The sums wrap round to 16 and 1 in 32 bits.
      {4294967280u, 0, 32, 16, true, false},
      {0, 4294967295u, 16, 2, true, false},
      {0, 0, 0, 16, true, false},
      {0, 0, 16, 0, true, false},
      // Without marker analysis the rectangle is never used, so it is not checked.
      {1900, 0, 21, 16, false, true},
  };
  for (const Case& test : cases) {
    CaptureRig rig;
    rig.config.markerAnalysis = test.analysis;
    rig.config.markerX = test.x;
    rig.config.markerY = test.y;
    rig.config.markerWidth = test.width;
    rig.config.markerHeight = test.height;
    VideoCapture& capture = rig.make();
    const std::string where = std::to_string(test.x) + "," + std::to_string(test.y) + " " +
                              std::to_string(test.width) + "x" + std::to_string(test.height);
    // thrownText gives "no exception" when the call returns normally, so one comparison covers
    // both outcomes.
    EXPECT_EQ(thrownText([&] { capture.startCapture(); }),
              test.accepted ? "no exception" : "marker rectangle is outside 1920x1080")
        << where;
    if (test.accepted) {
      // A frame whose marker area reaches the picture's last column and row is measured.
      rig.deliverNow({});
      EXPECT_TRUE(capture.convertAndPublish(rig.clock, 0, rig.clock.now)) << where;
    }
  }
}

TEST(VideoCaptureStart, AFrameDeliveredWhileStartingIsKept) {
  // A still window gives one frame, at start; it may come before start returns.
  CaptureRig rig;
  // The unusual time 77 serves as a tag: finding it in the recorder below proves that this very
  // frame was recorded, not a later one.
  rig.backend.source->deliverDuringStart = {FramePlan{.colour = kRed, .timeQpc100ns = 77}};
  VideoCapture& capture = rig.started();
  const auto clock = poc::systemPacingClock();
  // Uses the system clock, not the rig's. The frame is already in, so the wait must recognise a
  // frame that came before the wait began.
  capture.waitForFirstFrame(*clock);
  EXPECT_EQ(rig.status().sourceFrames, 1u);
  const auto sources = rig.recorder.snapshotSourceFrames();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].source_sequence, 1u);
  EXPECT_EQ(sources[0].source_qpc_100ns, 77);
  // The frame must be kept as a picture too, not just counted: the converted output has to be red
  // in both halves.
  ASSERT_TRUE(capture.convertAndPublish(rig.clock, 0, rig.clock.now));
  EXPECT_EQ(nv12Mismatch(rig.lastPublished, kRedYuv, kRedYuv), "");
}

// ---- Frames -------------------------------------------------------------------------------------

TEST(VideoCaptureFrames, FramesThatCannotBeConvertedFailTheCapture) {
  // A frame that cannot be converted, and the error it must cause. The content may be smaller than
  // the 1920x1080 texture but must not exceed it or have an empty side.
  struct Case {
    FramePlan plan;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{.bgra8 = false}, "WGC delivered a non-SDR BGRA8 frame; HDR is out of scope"},
      {{.contentWidth = 1920, .contentHeight = 1200},
       "WGC delivered an invalid content size 1920x1200 in texture 1920x1080"},
      {{.contentWidth = 1921, .contentHeight = 1080},
       "WGC delivered an invalid content size 1921x1080 in texture 1920x1080"},
      {{.contentWidth = 0, .contentHeight = 720},
       "WGC delivered an invalid content size 0x720 in texture 1920x1080"},
      {{.contentWidth = 1280, .contentHeight = 0},
       "WGC delivered an invalid content size 1280x0 in texture 1920x1080"},
  };
  for (const Case& test : cases) {
    // As the first frame: the first-frame wait ends with the text at once.
    {
      // This rig has a scope of its own, so it is gone before the second half of the case sets up
      // another capture.
      CaptureRig rig;
      rig.started();
      rig.deliverNow(test.plan);
      EXPECT_EQ(thrownText([&] { rig.run(5); }), test.text);
      // The failure was there before the run began, so the loop must not wait on the signal even
      // once, nor get as far as creating its timer.
      EXPECT_TRUE(rig.clock.signalWaitsMs.empty()) << test.text;
      EXPECT_EQ(rig.clock.timersCreated, 0) << test.text;
    }
    // During the run: the loop ends at the next tick with the text, and the frame is not taken.
    CaptureRig rig;
    rig.started();
    rig.deliverNow({.colour = kRed});
    // Runs inside the pacing loop's timer wait, which lets the test deliver frames between two
    // ticks without a second thread.
    rig.clock.onWait = [&](std::int64_t due, std::uint32_t*) {
      if (rig.clock.waitedFor.size() == 3) {
        rig.deliverNow(test.plan);
        // A second bad frame does not replace the first failure.
        rig.deliverNow({.contentWidth = 1, .contentHeight = 1, .bgra8 = false});
      }
      // Moves the fake clock to the due time and reports the timer as fired, so the loop runs on
      // schedule without real delay.
      rig.clock.fireAt(due);
      return poc::PacingClock::Wait::fired;
    };
    EXPECT_EQ(thrownText([&] { rig.run(5); }), test.text);
    // The three ticks done before the failure keep their records and published frames; the tick
    // that finds the error adds neither.
    EXPECT_EQ(rig.records().size(), 3u) << test.text;
    EXPECT_EQ(rig.published.size(), 3u) << test.text;
    const CaptureStatus status = rig.status();
    EXPECT_EQ(status.error, test.text);
    // Only the red frame counts. Neither refused frame may raise the source count.
    EXPECT_EQ(status.sourceFrames, 1u) << test.text;
    // The run ends by an exception, and the timer must be closed on that way out as well.
    EXPECT_EQ(rig.clock.timersClosed, 1) << test.text;
  }
}

TEST(VideoCaptureFrames, ASmallerWindowRebuildsTheConverterAndIsScaled) {
  CaptureRig rig;
  VideoCapture& capture = rig.started();
  // Only the content shrinks; the capture item keeps its size. The converter must therefore follow
  // the frame's content size, not the size reported at start.
  rig.deliverNow({.contentWidth = 1280, .contentHeight = 720, .colour = kGreen});
  ASSERT_TRUE(capture.convertAndPublish(rig.clock, 0, rig.clock.now));
  CaptureStatus status = rig.status();
  EXPECT_EQ(status.error, "");
  // The converter first stands at 1920x1080, so the first 1280x720 frame already counts as a
  // change. The recovered count rises with it once the rebuild has worked.
  EXPECT_EQ(status.sourceSizeChanges, 1u);
  EXPECT_EQ(status.recoveredSourceSizeChanges, 1u);
  EXPECT_EQ(status.conversionWidth, 1280u);
  EXPECT_EQ(status.conversionHeight, 720u);
  EXPECT_EQ(status.itemWidth, 1920u);
  // Scaled to the whole output; nothing of the buffer beyond the content shows.
  EXPECT_EQ(nv12Mismatch(rig.lastPublished, kGreenYuv, kGreenYuv), "");

  rig.deliverNow({.contentWidth = 1280, .contentHeight = 720, .colour = kBlue});
  ASSERT_TRUE(capture.convertAndPublish(rig.clock, 1, rig.clock.now));
  EXPECT_EQ(rig.status().sourceSizeChanges, 1u);  // same size: nothing to rebuild
  EXPECT_EQ(nv12Mismatch(rig.lastPublished, kBlueYuv, kBlueYuv), "");

  // Back at the full size, which is a change again: the counters go to 2, and no trace of the
  // scaled conversion may remain in the picture.
  rig.deliverNow({.colour = kWhite});
  ASSERT_TRUE(capture.convertAndPublish(rig.clock, 2, rig.clock.now));
  status = rig.status();
  EXPECT_EQ(status.sourceSizeChanges, 2u);
  EXPECT_EQ(status.recoveredSourceSizeChanges, 2u);
  EXPECT_EQ(status.conversionWidth, 1920u);
  EXPECT_EQ(status.conversionHeight, 1080u);
  EXPECT_EQ(nv12Mismatch(rig.lastPublished, kWhiteYuv, kWhiteYuv), "");
}

TEST(VideoCaptureFrames, FlatColoursConvertToTheirBt709Values) {
  // The table of the converter and the formula the system tests expect from, on the same frames.
  struct Case {
    // The colour is checked three ways: the fixed values, the formula and the converter's real
    // output must agree. An error shared by two of them would still show against the third.
    Bgr colour;
    Yuv yuv;
  };
  // The last colour has three unequal channels, so swapped red and blue would show. Blue 40, green
  // 120, red 200 give a luma of 131.2 and Y = 16 + 219 * 131.2 / 255 = 128.7, so 129; swapped, Y
  // would be 109.
  const std::vector<Case> cases = {
      {kWhite, kWhiteYuv},           {kBlack, {16, 128, 128}}, {kRed, kRedYuv},
      {kGreen, kGreenYuv},           {kBlue, kBlueYuv},        {kGrey, {119, 128, 128}},
      {{40, 120, 200}, {129, 85, 166}},
  };
  CaptureRig rig;
  VideoCapture& capture = rig.started();
  for (const Case& test : cases) {
    const std::string name = std::to_string(test.colour.red) + "," +
                             std::to_string(test.colour.green) + "," +
                             std::to_string(test.colour.blue);
    const Yuv formula =
        poc::testing::bt709Limited(test.colour.red, test.colour.green, test.colour.blue);
    EXPECT_EQ(formula.y, test.yuv.y) << name;
    EXPECT_EQ(formula.u, test.yuv.u) << name;
    EXPECT_EQ(formula.v, test.yuv.v) << name;
    rig.deliverNow({.colour = test.colour});
    ASSERT_TRUE(capture.convertAndPublish(rig.clock, 0, rig.clock.now));
    // An empty string means that the picture matches; with a single colour given, that colour is
    // expected throughout.
    EXPECT_EQ(nv12Mismatch(rig.lastPublished, test.yuv), "") << name;
  }
}

// Nothing is converted here, so counting and recording must happen when a frame arrives. Sequence
// numbers start at 1, and the frames' own times, 400,000 units or 40 ms apart, are kept unchanged.
TEST(VideoCaptureFrames, EachFrameIsCountedAndRecorded) {
  CaptureRig rig;
  rig.started();
  for (std::int64_t time : {5'000'000, 5'400'000, 5'800'000}) {
    rig.deliver({.timeQpc100ns = time});
  }
  EXPECT_EQ(rig.status().sourceFrames, 3u);
  const auto sources = rig.recorder.snapshotSourceFrames();
  ASSERT_EQ(sources.size(), 3u);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    EXPECT_EQ(sources[i].source_sequence, i + 1);
    EXPECT_EQ(sources[i].source_qpc_100ns, 5'000'000 + static_cast<std::int64_t>(i) * 400'000);
  }
}

// ---- Marker flashes -----------------------------------------------------------------------------

TEST(VideoCaptureMarker, FlashesCloserThanTheSpacingCountOnce) {
  // The marker is 16x16 at (100, 100). A "white" frame is white down to row 115 and black below,
  // so only the marker rectangle decides; times are in 100 ns units.
  const FramePlan white{.colour = kWhite, .lower = kBlack, .splitRow = 116};
  // A dark frame re-arms the detector, so that the next white one can count as a flash.
  const FramePlan dark{.colour = kBlack};
  const FramePlan grey{.colour = kGrey};  // luma 120: neither a flash nor dark enough to re-arm
  struct Case {
    const char* name;
    // Each frame is paired with its arrival time, which replaces the time in the shared plan.
    std::vector<std::pair<std::int64_t, FramePlan>> frames;
    // The expected flash times. In the first case white comes 100 ms after dark, so it is dated
    // 10,000,000 + 416,667 = 10,416,667; the next white is too close to count. In the second case
    // 17,000,000 is 500 ms after the last dark frame and keeps its own time.
    std::vector<std::int64_t> rises;
  };
  // A flash within 250 ms of the last dark frame is dated one frame period (416,667 at 24/1)
  // after that frame, when it came later than that.
  const std::vector<Case> cases = {
      {"400 ms apart: one",
       {{10'000'000, dark}, {11'000'000, white}, {12'000'000, dark}, {15'000'000, white},
        {16'000'000, dark}},
       {10'416'667}},
      {"600 ms apart with dark between: two",
       {{10'000'000, dark}, {11'000'000, white}, {12'000'000, dark}, {17'000'000, white},
        {18'000'000, dark}},
       {10'416'667, 17'000'000}},
      {"600 ms apart with only grey between: one",
       {{10'000'000, dark}, {11'000'000, white}, {12'000'000, grey}, {17'000'000, white}},
       {10'416'667}},
      {"long after the dark frame: its own time",
       {{10'000'000, dark}, {13'000'000, white}}, {13'000'000}},
      {"white from the first frame", {{10'000'000, white}}, {10'000'000}},
      {"exactly the spacing apart: two",
       {{10'000'000, white}, {11'000'000, dark}, {15'000'000, white}},
       {10'000'000, 15'000'000}},
      {"just under the spacing: one",
       {{10'000'000, white}, {11'000'000, dark}, {14'999'999, white}}, {10'000'000}},
  };
  for (const Case& test : cases) {
    CaptureRig rig;
    // The marker settings have to be in place before started(), because the start checks the
    // rectangle against them.
    rig.config.markerAnalysis = true;
    rig.config.markerX = 100;
    rig.config.markerY = 100;
    rig.started();
    for (const auto& [time, plan] : test.frames) {
      // The plans are shared between cases and constant, so the time is set on a copy.
      FramePlan timed = plan;
      timed.timeQpc100ns = time;
      // Delivery alone must find the flashes; no frame is converted in this test.
      rig.deliver(timed);
    }
    std::vector<std::int64_t> rises;
    for (const poc::MarkerRecord& marker : rig.recorder.snapshotMarkers()) {
      EXPECT_EQ(marker.kind, "video_rise") << test.name;
      rises.push_back(marker.qpc_100ns);
    }
    // Compares the whole list, so an extra flash fails the case just as a missing or wrongly dated
    // one does.
    EXPECT_EQ(rises, test.rises) << test.name;
    EXPECT_EQ(rig.status().error, "") << test.name;
  }
}

TEST(VideoCaptureMarker, OutputRecordsCarryTheMarkerLuma) {
  // Without analysis no luma was measured. The record must then hold NaN, since 0 would look like
  // a measured black marker.
  for (const bool analysis : {true, false}) {
    CaptureRig rig;
    rig.config.markerAnalysis = analysis;
    VideoCapture& capture = rig.started();
    rig.deliverNow({.colour = kWhite});
    ASSERT_TRUE(capture.convertAndPublish(rig.clock, 0, rig.clock.now));
    const auto records = rig.records();
    ASSERT_EQ(records.size(), 1u);
    if (analysis) {
      // White measures 255 because the luma is on the full range of the captured frame, not 235 as
      // in the limited-range NV12 output.
      EXPECT_NEAR(records[0].marker_luma, 255.0, 1e-9);
    } else {
      EXPECT_TRUE(std::isnan(records[0].marker_luma));
    }
  }
}

// ---- Hand-over and sample -----------------------------------------------------------------------

TEST(VideoCaptureOutput, PublishedFrameIsPackedWithoutTheTexturePitch) {
  TempDir folder;
  CaptureRig rig;
  // The sample path is set before the capture is made; the file itself is checked only after the
  // stop.
  rig.config.samplePath = folder.path() / "sample-1920x1080-nv12.raw";
  VideoCapture& capture = rig.started();
  // Two colours show whether rows stay in place. The split at 540 is even, so it falls between two
  // chroma rows, each of which covers two luma rows.
  rig.deliverNow({.colour = kRed, .lower = kBlue, .splitRow = 540});
  // The time differs from the clock's current value, so a frame stamped with the time of
  // publishing would be noticed.
  ASSERT_TRUE(capture.convertAndPublish(rig.clock, 0, rig.clock.now - 12345));

  ASSERT_EQ(rig.published.size(), 1u);
  EXPECT_EQ(rig.published[0].bytes, kFrameBytes);
  EXPECT_EQ(rig.published[0].timeQpc100ns, rig.clock.now - 12345);  // the tick's time
  ASSERT_NE(rig.published[0].texture, nullptr);
  // The texture pads its rows, so a readback that ignored the pitch would be skewed.
  EXPECT_GT(rig.published[0].texture->rowPitch(), 1920u);
  EXPECT_EQ(nv12Mismatch(rig.lastPublished, kRedYuv, kBlueYuv, 540), "");

  // The sample holds the last converted frame, packed the same way.
  const std::vector<std::uint8_t> published = rig.lastPublished;
  rig.deliverNow({.colour = kWhite});  // arrived, never converted
  // Stopping writes the sample. It must hold the red and blue picture converted last, not the
  // white frame that arrived after it.
  capture.stopCapture();
  EXPECT_EQ(rig.status().error, "");
  const std::vector<std::uint8_t> sample = readFile(rig.config.samplePath);
  EXPECT_EQ(sample.size(), kFrameBytes);
  EXPECT_TRUE(sample == published);
  EXPECT_EQ(rig.backend.source->stops, 1);

  // Stopped: nothing more is converted, and a second stop changes nothing.
  EXPECT_FALSE(capture.convertAndPublish(rig.clock, 1, rig.clock.now));
  EXPECT_NO_THROW(capture.stopCapture());
  EXPECT_EQ(rig.backend.source->stops, 1);
}

TEST(VideoCaptureOutput, WithoutASinkNothingIsReadBack) {
  CaptureRig rig;
  // Without a sink the conversion still runs and the tick still gets its output record; only the
  // hand-over falls away.
  rig.withSink = false;
  VideoCapture& capture = rig.started();
  rig.deliverNow({});
  EXPECT_TRUE(capture.convertAndPublish(rig.clock, 0, rig.clock.now));
  EXPECT_EQ(rig.records().size(), 1u);
  EXPECT_TRUE(rig.published.empty());
}

// The sample is written whole or not at all; a failure becomes the capture's error and, beside a
// live program, is reported with the file and the system's cause. Nothing of it stays behind.
TEST(VideoCaptureOutput, SampleFailuresBecomeTheCaptureError) {
  TempDir folder;
  // A folder that holds something cannot be replaced by the finished sample.
  const std::filesystem::path occupied = folder.path() / "occupied.raw";
  // The inner folder keeps the target from being empty, and the check at the end of the test
  // proves that the failed write did not remove it.
  std::filesystem::create_directories(occupied / "inner");
  struct Case {
    std::filesystem::path path;
    std::string text;
    std::string cause;
  };
  // The two cases fail at different points. Without its parent folder the file cannot even be
  // created; with the occupied path the data can be written, and only putting the finished file in
  // place fails.
  const std::vector<Case> cases = {
      {folder.path() / "missing" / "sample.raw", "cannot create NV12 sample",
       "No such file or directory"},
      {occupied, "writing NV12 sample failed", "Is a directory"},
  };
  // Each failure runs with and without the report callback: the capture's error must be the same,
  // and the callback only adds the report.
  for (const bool reported : {false, true}) {
    for (const Case& test : cases) {
      SCOPED_TRACE(test.path.string() + (reported ? ", reported" : ""));
      CaptureRig rig;
      rig.config.samplePath = test.path;
      std::vector<poc::OutputFileFailure> reports;
      if (reported) {
        rig.config.onOutputFileFailed = [&](const poc::OutputFileFailure& failure) {
          reports.push_back(failure);
        };
      }
      VideoCapture& capture = rig.started();
      rig.deliverNow({});
      ASSERT_TRUE(capture.convertAndPublish(rig.clock, 0, rig.clock.now));
      // The failure is left in the status and must not escape from the stop as an exception.
      EXPECT_NO_THROW(capture.stopCapture());
      EXPECT_EQ(rig.status().error, test.text);
      EXPECT_FALSE(std::filesystem::exists(test.path.string() + ".tmp"));
      // An ASSERT, because the lines below index the first report and must not run on an empty
      // list.
      ASSERT_EQ(reports.size(), reported ? 1u : 0u);
      if (reported) {
        EXPECT_EQ(reports[0].file, test.path);
        EXPECT_EQ(reports[0].text, test.text);
        EXPECT_EQ(reports[0].cause, test.cause);
      }
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(occupied / "inner"));
}

}  // namespace
