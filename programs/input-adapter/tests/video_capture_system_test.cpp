// The video capture and the paced output loop on the system's X11 capture and
// clock, under Xvfb, capturing the host stand-in's window: exact colours
// whatever covers the window, its frame numbers in order, size changes, a
// destroyed window, windows that cannot be captured and a server whose pixels
// are not BGRA8; and a real stop signal arriving while the loop waits.
//
// Every check judges order and counts; the only times are the stand-in's own
// schedule (seconds after the test began it, once the capture runs) and
// generous run lengths.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "fake_video_capture.hpp"
#include "frame_code.hpp"
#include "kestova/input_adapter/measurement_recorder.hpp"
#include "kestova/input_adapter/paced_output.hpp"
#include "kestova/input_adapter/video_capture.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/stop_signal.hpp"
#include "kestova/platform/x11_window.hpp"
#include "nv12_frames.hpp"
#include "stand_in_child.hpp"

using kestova::testing::eventually;
using kestova::testing::StandInChild;
using kestova::testing::TempDir;
using poc::CaptureStatus;
using poc::testing::nv12Mismatch;
using poc::testing::Yuv;

namespace {

// A colour whose NV12 values lie well away from a rounding half: 129/85/166.
const std::string kColour = "200,120,40";
const Yuv kColourYuv = poc::testing::bt709Limited(200, 120, 40);

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The capture of one window with the paced loop on the system clock at 24/1.
// Each published frame is checked for size and its frame number read; the last
// one is kept whole.
struct LiveCapture {
  LiveCapture(const std::string& display, std::uint64_t window, const TempDir& folder,
              poc::VideoCaptureConfig config = {}) {
    // The capture connects to the display the process names.
    EXPECT_TRUE(kestova::platform::setEnvironmentVariable("DISPLAY", display));
    config.window = window;
    config.samplePath = folder.path() / "sample-1920x1080-nv12.raw";
    config.frameSink = [this](std::vector<std::uint8_t>&& frame, std::int64_t,
                              poc::CaptureTexture* texture) {
      ++published;
      if (frame.size() != poc::testing::kNv12FrameBytes || texture == nullptr) {
        ++malformed;
      }
      numbers.push_back(
          kestova::host_stand_in::decodeFrameNumberLuma(frame.data(), 1920, 1080, 1920));
      last = std::move(frame);
      return true;
    };
    samplePath = config.samplePath;
    capture = std::make_unique<poc::VideoCapture>(std::move(config), &recorder, 10'000'000);
  }

  // What startCapture throws; empty when it started.
  std::string start() {
    try {
      capture->startCapture();
      return {};
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  // What the loop throws; empty when it ran to its end.
  std::string run(std::uint64_t seconds) {
    try {
      poc::runPacedOutput(*capture, seconds, stop);
      return {};
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  CaptureStatus status() const { return capture->snapshotCaptureStatus(); }

  poc::MeasurementRecorder recorder;
  std::unique_ptr<poc::VideoCapture> capture;
  std::atomic<bool> stop{false};
  std::filesystem::path samplePath;
  std::size_t published = 0;
  std::size_t malformed = 0;
  std::vector<std::optional<std::uint32_t>> numbers;
  std::vector<std::uint8_t> last;
};

// The colour the screen shows at (x, y) of a window, as B, G, R.
std::optional<std::array<std::uint8_t, 3>> screenPixel(const std::string& display,
                                                       std::uint64_t window, std::uint32_t x,
                                                       std::uint32_t y) {
  const auto image = kestova::platform::readWindowPixels(display, window);
  if (!image || x >= image->width || y >= image->height) {
    return std::nullopt;
  }
  const std::uint8_t* pixel = image->pixels.data() + y * image->stride + x * 4;
  return std::array<std::uint8_t, 3>{pixel[0], pixel[1], pixel[2]};
}

std::string describe(const std::optional<std::array<std::uint8_t, 3>>& pixel) {
  if (!pixel) {
    return "unreadable";
  }
  return "B,G,R " + std::to_string((*pixel)[0]) + "," + std::to_string((*pixel)[1]) + "," +
         std::to_string((*pixel)[2]);
}

const std::string& display() { return kestova::testing::sharedXvfb().display(); }

// The stand-ins here take --schedule-from with this file: their flashes and
// window actions count from the moment the test creates it, once the capture
// runs, however slowly a loaded machine started either of them.
std::vector<std::string> scheduled(const TempDir& folder, std::vector<std::string> arguments) {
  arguments.insert(arguments.end(), {"--schedule-from", folder / "schedule"});
  return arguments;
}

void beginSchedule(const TempDir& folder) {
  std::ofstream created(folder / "schedule");
  EXPECT_TRUE(created.good());
}

TEST(VideoCaptureSystem, ASolidWindowGivesAnExactSampleWhateverCoversIt) {
  ASSERT_TRUE(kestova::testing::sharedXvfb().running()) << kestova::testing::sharedXvfb().error();
  struct Case {
    const char* name;
    std::vector<std::string> target;
    std::vector<std::string> cover;  // a second stand-in on top of the target's right half
  };
  const std::vector<Case> cases = {
      {"alone", {"--solid", kColour}, {}},
      {"right half covered by another window",
       {"--solid", kColour},
       {"--solid", "0,0,255", "--position", "960,0", "--title", "Cover"}},
      {"right half beyond the screen edge", {"--solid", kColour, "--position", "960,0"}, {}},
  };
  for (const Case& test : cases) {
    TempDir folder;
    std::vector<std::string> arguments = test.target;
    arguments.insert(arguments.end(), {"--log", folder / "target.frames"});
    StandInChild target(display(), arguments, folder.path(), "target");
    const std::uint64_t id = target.windowId();
    ASSERT_NE(id, 0u) << test.name << ": " << target.child().standardError();
    // The colour is on the window before the capture starts: the window is
    // announced once it is mapped, and its picture is drawn after that.
    ASSERT_TRUE(target.waitForPictures(folder.path() / "target.frames", 1, 20000))
        << test.name << ": " << target.child().standardError();
    std::unique_ptr<StandInChild> cover;
    if (!test.cover.empty()) {
      cover = std::make_unique<StandInChild>(display(), test.cover, folder.path(), "cover");
      const std::uint64_t coverId = cover->windowId();
      ASSERT_NE(coverId, 0u) << test.name << ": " << cover->child().standardError();
      // Before the capture redirects the target, the screen shows the cover in
      // place of the target's right half (a plain read of that half no longer
      // gives the target's colour).
      const std::array<std::uint8_t, 3> own{40, 120, 200};
      std::optional<std::array<std::uint8_t, 3>> left;
      std::optional<std::array<std::uint8_t, 3>> right;
      std::optional<std::array<std::uint8_t, 3>> covering;
      EXPECT_TRUE(eventually(
          [&] {
            left = screenPixel(display(), id, 480, 540);
            right = screenPixel(display(), id, 1440, 540);
            covering = screenPixel(display(), coverId, 480, 540);
            return left == own && right && right != own &&
                   covering == std::array<std::uint8_t, 3>{255, 0, 0};
          },
          20000))
          << test.name << ": left " << describe(left) << ", right " << describe(right) << ", cover "
          << describe(covering);
    }

    LiveCapture live(display(), id, folder);
    ASSERT_EQ(live.start(), "") << test.name;
    EXPECT_EQ(live.run(2), "") << test.name;
    live.capture->stopCapture();

    const CaptureStatus status = live.status();
    EXPECT_EQ(status.error, "") << test.name;
    EXPECT_GE(status.sourceFrames, 1u) << test.name;
    EXPECT_EQ(status.outputFrames, 48u) << test.name;
    EXPECT_EQ(live.published, 48u) << test.name;
    EXPECT_EQ(live.malformed, 0u) << test.name;
    EXPECT_EQ(nv12Mismatch(live.last, kColourYuv), "") << test.name;
    EXPECT_EQ(nv12Mismatch(readFile(live.samplePath), kColourYuv), "") << test.name;
  }
}

TEST(VideoCaptureSystem, TheStandInsFrameNumbersRiseInThePublishedFrames) {
  ASSERT_TRUE(kestova::testing::sharedXvfb().running()) << kestova::testing::sharedXvfb().error();
  TempDir folder;
  StandInChild target(display(), {}, folder.path(), "target");
  const std::uint64_t id = target.windowId();
  ASSERT_NE(id, 0u) << target.child().standardError();

  LiveCapture live(display(), id, folder);
  ASSERT_EQ(live.start(), "");
  EXPECT_EQ(live.run(3), "");
  EXPECT_EQ(live.published, 72u);
  EXPECT_EQ(live.malformed, 0u);

  // Every picture the stand-in drew carries its number; only grabs before its
  // first picture may carry none, so frames without one come first, if at all.
  std::vector<std::uint32_t> numbers;
  for (std::size_t i = 0; i < live.numbers.size(); ++i) {
    if (live.numbers[i]) {
      numbers.push_back(*live.numbers[i]);
    } else {
      EXPECT_TRUE(numbers.empty()) << "published frame " << i << " carries no number";
    }
  }
  EXPECT_GE(numbers.size(), live.published / 2);
  ASSERT_GE(numbers.size(), 2u);
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    EXPECT_GE(numbers[i], numbers[i - 1]) << "numbered frame " << i;
  }
  EXPECT_GT(numbers.back(), numbers.front());
  // A repeated tick hands on the same picture again; only a new source frame
  // brings a new number.
  const auto records = live.recorder.snapshotOutputFrames();
  ASSERT_EQ(records.size(), live.numbers.size());
  for (std::size_t k = 1; k < records.size(); ++k) {
    if (records[k].repeated) {
      EXPECT_EQ(live.numbers[k], live.numbers[k - 1]) << "tick " << k;
    }
  }
  EXPECT_GT(live.status().sourceFrames, 2u);
  EXPECT_LT(live.status().repeatedFrames, 72u);
}

TEST(VideoCaptureSystem, AWindowThatShrinksIsScaledToTheWholePicture) {
  ASSERT_TRUE(kestova::testing::sharedXvfb().running()) << kestova::testing::sharedXvfb().error();
  TempDir folder;
  StandInChild target(display(),
                      scheduled(folder, {"--solid", kColour, "--resize-at", "1:1280x720"}),
                      folder.path(), "target");
  const std::uint64_t id = target.windowId();
  ASSERT_NE(id, 0u) << target.child().standardError();

  LiveCapture live(display(), id, folder);
  ASSERT_EQ(live.start(), "");
  beginSchedule(folder);
  EXPECT_EQ(live.run(5), "");
  live.capture->stopCapture();

  const CaptureStatus status = live.status();
  EXPECT_EQ(status.error, "");
  EXPECT_EQ(status.sourceSizeChanges, 1u);
  EXPECT_EQ(status.recoveredSourceSizeChanges, 1u);
  EXPECT_EQ(status.conversionWidth, 1280u);
  EXPECT_EQ(status.conversionHeight, 720u);
  EXPECT_EQ(status.itemWidth, 1920u);
  EXPECT_EQ(status.itemHeight, 1080u);
  EXPECT_EQ(live.published, 120u);
  EXPECT_EQ(live.malformed, 0u);
  EXPECT_EQ(nv12Mismatch(live.last, kColourYuv), "");
  EXPECT_EQ(nv12Mismatch(readFile(live.samplePath), kColourYuv), "");
}

TEST(VideoCaptureSystem, AWindowThatGrowsBeyondItsItemEndsTheLoop) {
  ASSERT_TRUE(kestova::testing::sharedXvfb().running()) << kestova::testing::sharedXvfb().error();
  TempDir folder;
  StandInChild target(display(),
                      scheduled(folder, {"--solid", kColour, "--resize-at", "1:1920x1200"}),
                      folder.path(), "target");
  const std::uint64_t id = target.windowId();
  ASSERT_NE(id, 0u) << target.child().standardError();

  LiveCapture live(display(), id, folder);
  ASSERT_EQ(live.start(), "");
  beginSchedule(folder);
  const std::string text = "WGC delivered an invalid content size 1920x1200 in texture 1920x1080";
  EXPECT_EQ(live.run(60), text);
  EXPECT_EQ(live.status().error, text);
  // It ended at the first tick after the change, long before the run's end.
  EXPECT_LT(live.published, 60u * 24);
  EXPECT_GE(live.published, 1u);
}

TEST(VideoCaptureSystem, AWindowThatIsDestroyedEndsTheLoopAndTheCaptureSaysSo) {
  ASSERT_TRUE(kestova::testing::sharedXvfb().running()) << kestova::testing::sharedXvfb().error();
  TempDir folder;
  StandInChild target(display(), scheduled(folder, {"--destroy-at", "1"}), folder.path(), "target");
  const std::uint64_t id = target.windowId();
  ASSERT_NE(id, 0u) << target.child().standardError();

  LiveCapture live(display(), id, folder);
  ASSERT_EQ(live.start(), "");
  beginSchedule(folder);
  // Nothing will come from that window again: the loop ends in order, long before its minute,
  // instead of repeating the last picture as if the window were still there.
  EXPECT_EQ(live.run(60), "");
  EXPECT_LT(live.published, 60u * 24);
  EXPECT_GE(live.published, 1u);
  char hex[24];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(id));
  const std::string text = std::string("capture target window closed (HWND=0x") + hex + ")";
  CaptureStatus status = live.status();
  EXPECT_TRUE(status.targetClosed);
  EXPECT_EQ(status.error, text);
  live.capture->stopCapture();
  status = live.status();
  EXPECT_EQ(status.error, text);
  EXPECT_EQ(status.outputFrames, live.published);
  EXPECT_TRUE(target.child().running());  // the stand-in itself goes on
}

TEST(VideoCaptureSystem, WindowsThatCannotBeCaptured) {
  ASSERT_TRUE(kestova::testing::sharedXvfb().running()) << kestova::testing::sharedXvfb().error();
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> standIn;  // none: a window id nobody has
    std::string startText;                            // empty: the start succeeds
    std::string runText;
  };
  const std::vector<Case> cases = {
      {"one row too many", std::vector<std::string>{"--size", "1920x1081"},
       "WGC capture item must be 1920x1080; got 1920x1081", ""},
      {"no such window", std::nullopt,
       "IGraphicsCaptureItemInterop::CreateForWindow failed (HRESULT "
       "0x80070057): The parameter "
       "is incorrect.",
       ""},
      // An unmapped window gives no frame; the first-frame wait gives up after
      // 10 s.
      {"never mapped", std::vector<std::string>{"--hidden"}, "",
       "WGC did not deliver a frame within 10 seconds"},
  };
  for (const Case& test : cases) {
    TempDir folder;
    std::unique_ptr<StandInChild> target;
    std::uint64_t id = 0x1FFFFFFF;
    if (test.standIn) {
      target = std::make_unique<StandInChild>(display(), *test.standIn, folder.path(), "target");
      id = target->windowId();
      ASSERT_NE(id, 0u) << test.name << ": " << target->child().standardError();
    }
    LiveCapture live(display(), id, folder);
    EXPECT_EQ(live.start(), test.startText) << test.name;
    if (test.startText.empty()) {
      const std::int64_t before = kestova::platform::nowNs();
      EXPECT_EQ(live.run(5), test.runText) << test.name;
      EXPECT_GE(kestova::platform::nowNs() - before, 10'000'000'000) << test.name;
      EXPECT_EQ(live.published, 0u) << test.name;
    }
  }
}

TEST(VideoCaptureSystem, AServerWhosePixelsAreNotBgra8IsRefused) {
  kestova::testing::XvfbServer::Options options;
  options.depth = 16;
  kestova::testing::XvfbServer server(options);
  ASSERT_TRUE(server.running()) << server.error();
  TempDir folder;
  StandInChild target(server.display(), {"--solid", kColour}, folder.path(), "target");
  const std::uint64_t id = target.windowId();
  ASSERT_NE(id, 0u) << target.child().standardError();

  LiveCapture live(server.display(), id, folder);
  ASSERT_EQ(live.start(), "");
  const std::string text = "WGC delivered a non-SDR BGRA8 frame; HDR is out of scope";
  EXPECT_EQ(live.run(5), text);
  EXPECT_EQ(live.status().error, text);
  EXPECT_EQ(live.published, 0u);
}

TEST(VideoCaptureSystem, MarkerFlashesCloserThanHalfASecondCountOnce) {
  ASSERT_TRUE(kestova::testing::sharedXvfb().running()) << kestova::testing::sharedXvfb().error();
  // Each flash shows for 200 ms: a grab that the machine delays a little still
  // sees it.
  struct Case {
    const char* flashes;  // seconds after the schedule began
    std::int64_t lastAfterFirstMs;  // from the first flash to the last
    std::size_t rises;
  };
  const std::vector<Case> cases = {{"1,1.4", 400, 1}, {"1,2", 1000, 2}};
  for (const Case& test : cases) {
    TempDir folder;
    StandInChild target(
        display(),
        scheduled(folder, {"--solid", "0,0,0", "--flash", "0,0,64,64", "--flash-at", test.flashes,
                           "--flash-ms", "200", "--log", folder / "target.frames"}),
        folder.path(), "target");
    const std::uint64_t id = target.windowId();
    ASSERT_NE(id, 0u) << target.child().standardError();

    poc::VideoCaptureConfig config;
    config.markerAnalysis = true;
    config.markerWidth = 64;
    config.markerHeight = 64;
    LiveCapture live(display(), id, folder, config);
    ASSERT_EQ(live.start(), "") << test.flashes;
    beginSchedule(folder);
    EXPECT_EQ(live.run(4), "") << test.flashes;
    // The rises are counted once the stand-in's schedule is over and the capture
    // has taken a frame of the last picture the stand-in drew, however far a
    // loaded machine let either fall behind the loop. The stand-in skips the
    // ticks it was woken too late for, so on a loaded machine the dark between
    // two close flashes, or a whole flash, may never be drawn: what counts is its
    // log. It is complete once it shows a dark picture of a tick at least the
    // flashes' distance (at the stand-in's 24 ticks a second) after the first
    // flash's tick: that tick lies at or after the last flash's start, so dark
    // there means the last flash is over. When the first flash was never drawn
    // that picture never comes; the stand-in is held still after the wait either
    // way, so that nothing is drawn after the log is read.
    const std::filesystem::path log = folder.path() / "target.frames";
    const auto ticksToTheLast =
        static_cast<std::uint32_t>((test.lastAfterFirstMs * 24 + 999) / 1000);
    std::vector<kestova::testing::StandInFrame> drawn;
    eventually(
        [&] {
          drawn = kestova::testing::readStandInFrameLog(log);
          const auto firstFlash = std::find_if(drawn.begin(), drawn.end(),
                                               [](const auto& f) { return f.flash; });
          return firstFlash != drawn.end() &&
                 std::any_of(firstFlash, drawn.end(), [&](const auto& f) {
                   return !f.flash && f.frame >= firstFlash->frame + ticksToTheLast;
                 });
        },
        30000);
    ASSERT_TRUE(target.child().signal(kestova::platform::Process::Signal::pause));
    drawn = kestova::testing::readStandInFrameLog(log);
    ASSERT_FALSE(drawn.empty());
    // A grab may begin before the stand-in has read the clock after its picture went out; one
    // that begins later is of the last picture or a newer one.
    std::vector<poc::SourceFrameRecord> grabbed;
    EXPECT_TRUE(eventually(
        [&] {
          grabbed = live.recorder.snapshotSourceFrames();
          return grabbed.size() >= drawn.size() ||
                 (!grabbed.empty() &&
                  grabbed.back().source_qpc_100ns * 100 >= drawn.back().drawnNs);
        },
        30000))
        << test.flashes << ": no frame of the last picture";
    const std::string pictures = [&] {
      std::string text;
      for (const auto& f : drawn) {
        text += " " + std::to_string(f.frame) + (f.flash ? "*" : "");
      }
      return text + "; " + std::to_string(grabbed.size()) + " frames";
    }();
    // The flashes as drawn, each from its first picture.
    std::vector<std::size_t> onsets;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
      if (drawn[i].flash && (i == 0 || !drawn[i - 1].flash)) {
        onsets.push_back(i);
      }
    }
    EXPECT_FALSE(onsets.empty()) << test.flashes << ": no flash was drawn:" << pictures;
    // The case as scheduled, when the machine kept up with it: both flashes drawn on the ticks
    // of their distance and at those ticks' times, and every picture after the first grabbed
    // once, soon after it was drawn. The rises are counted by the times of the frames, which a
    // machine that held the stand-in or the capture up moves; then no flash gives more than one
    // rise, and a flash that was on the screen too briefly for a grab gives none.
    constexpr std::int64_t kPromptNs = 25'000'000;
    bool keptUp = onsets.size() == 2 && grabbed.size() == drawn.size();
    if (keptUp) {
      const std::int64_t ticksNs =
          static_cast<std::int64_t>(drawn[onsets[1]].frame - drawn[onsets[0]].frame) *
          1'000'000'000 / 24;
      keptUp = std::abs(ticksNs - test.lastAfterFirstMs * 1'000'000) <= 1'000'000'000 / 24 &&
               std::abs(drawn[onsets[1]].drawnNs - drawn[onsets[0]].drawnNs - ticksNs) < kPromptNs;
    }
    for (std::size_t i = 1; keptUp && i < drawn.size(); ++i) {
      keptUp = std::abs(grabbed[i].source_qpc_100ns * 100 - drawn[i].drawnNs) < kPromptNs;
    }
    const auto markers = live.recorder.snapshotMarkers();
    if (keptUp) {
      EXPECT_EQ(markers.size(), test.rises) << test.flashes << ":" << pictures;
    } else {
      std::cerr << "the machine held the stand-in or the capture up; " << test.flashes
                << " judged by what was drawn:" << pictures << "\n";
      EXPECT_LE(markers.size(), onsets.size()) << test.flashes << ":" << pictures;
    }
    for (std::size_t i = 0; i < markers.size(); ++i) {
      EXPECT_EQ(markers[i].kind, "video_rise");
      if (i > 0) {
        EXPECT_GE(markers[i].qpc_100ns - markers[i - 1].qpc_100ns, 5'000'000);
      }
    }
  }
}

// A Ctrl+C lands on the loop's thread while it waits for a tick: the wait goes
// on for the time that is left (no early tick, no timer failure) and the loop
// ends after the tick in progress.
TEST(PacedOutputSignals, AStopSignalDuringATickWaitEndsTheLoopAfterTheCurrentTick) {
  namespace platform = kestova::platform;
  poc::testing::CaptureRig rig;
  rig.started();
  rig.deliver({});
  platform::resetStopSignal();
  platform::publishStopFlag(&rig.stop);
  ASSERT_TRUE(platform::installStopSignalHandlers(platform::StopEvents::interrupt));

  // From tick 12 on, another process sends the signal; it arrives while the
  // loop mostly waits.
  std::optional<platform::Process> sender;
  std::size_t ticksAfterStop = 0;
  rig.sinkAnswer = [&](std::size_t index) {
    ticksAfterStop += rig.stop.load() ? 1 : 0;
    if (index == 12) {
      platform::ProcessOptions options;
      options.executable = "/bin/kill";
      options.arguments = {"-INT", std::to_string(platform::currentProcessId())};
      options.standardOutput = platform::ChildStdio::null();
      sender = platform::Process::start(options, nullptr, nullptr);
    }
    return true;
  };
  const std::unique_ptr<poc::PacingClock> clock = poc::systemPacingClock();
  std::string error;
  try {
    poc::runPacedOutput(*rig.capture, 60, rig.stop, *clock);
  } catch (const std::exception& thrown) {
    error = thrown.what();
  }
  ASSERT_TRUE(sender.has_value());
  EXPECT_EQ(sender->waitForExit(10'000), 0);
  platform::publishStopFlag(nullptr);

  EXPECT_EQ(error, "");
  EXPECT_TRUE(platform::stopSignalled());
  platform::resetStopSignal();
  const auto records = rig.records();
  ASSERT_GE(records.size(), 13u);
  EXPECT_LT(records.size(),
            60u * 24);  // ended by the signal, not by the duration
  // Only the tick whose wait the signal interrupted is handed on after it.
  EXPECT_LE(ticksAfterStop, 1u);
  for (std::size_t k = 0; k < records.size(); ++k) {
    EXPECT_EQ(records[k].output_index, k);
    EXPECT_GE(records[k].deadline_late_ms, 0.0) << "tick " << k << " ran before its time";
  }
}

}  // namespace
