// The Program Thru shared-texture path through the whole system: the built Core with a Program
// Thru on shared textures and a visible window for it (on the test program's Xvfb), the real Input
// Adapter capturing the host stand-in's Fullscreen window and renderer audio, and the Program Thru
// window presenting the pictures it gets as shared textures. The Input Adapter finds its consumer
// where an operator would: the Core's state document names the Program shared endpoint and the
// window's process.
//
// The Program Thru window's picture is saved as core-program-thru-window.png in the test's working
// folder, for a person to look at.

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display_servers.hpp"
#include "frame_code.hpp"
#include "kestova/common/shared_texture_link.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/x11_window.hpp"
#include "png_file.hpp"
#include "run_support.hpp"
#include "stand_in_child.hpp"

namespace kc = kestova::core;
namespace kp = kestova::platform;
namespace fs = std::filesystem;
using kc::Json;
using kc::testing::CoreRun;
using kc::testing::eventsOfType;
using kc::testing::readFile;
using kestova::testing::eventually;

namespace {

const Json* entryOf(const Json& list, const std::string& id) {
  for (const Json& entry : list) {
    if (entry["id"] == id) {
      return &entry;
    }
  }
  return nullptr;
}

// The stand-in's frame number in a picture of any size, read from its green channel (the code's
// blocks are black and white).
std::optional<std::uint32_t> frameNumberIn(const kp::BgraImage& picture) {
  std::vector<std::uint8_t> luma(std::size_t{picture.width} * picture.height);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      luma[std::size_t{y} * picture.width + x] = picture.pixels[y * picture.stride + x * 4 + 1];
    }
  }
  return kestova::host_stand_in::decodeFrameNumberLuma(
      luma.data(), static_cast<int>(picture.width), static_cast<int>(picture.height),
      picture.width);
}

// Names of handles given to process `pid` that are still in shared memory.
std::vector<std::string> handleNamesLeft(int pid) {
  const std::string prefix = "kestova-h-" + std::to_string(pid) + "-";
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/dev/shm", error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) {
      names.push_back(name);
    }
  }
  return names;
}

TEST(CoreProgramThru, TheInputAdaptersPicturesPlayInTheProgramThruWindow) {
  auto& xvfb = kestova::testing::sharedXvfb();
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  const std::string display = xvfb.display();
  CoreRun run;
  Json& config = run.config();
  config["programThru"] = Json::parse(R"({
    "id": "program-thru", "inputAdapterId": "talovin2-input", "videoTransport": "d3d11_shared_texture",
    "video": {"preserveInputFormat": true, "pixelFormat": "NV12", "maximumWidth": 3840,
              "maximumHeight": 2160, "maximumFrameRateNumerator": 60,
              "maximumFrameRateDenominator": 1, "scanMode": "progressive"},
    "queue": {"capacityBytes": 33554432, "overflowPolicy": "reject_newest"}})");
  // The Program Thru window is the only one on the screen above the stand-in: the example's
  // windows play hidden and silent, so nothing covers the picture the test reads.
  for (Json& adapter : config["outputAdapters"]) {
    adapter["settings"]["visible"] = false;
    adapter["settings"]["audioEnabled"] = false;
  }
  config["outputAdapters"].push_back(
      {{"id", "pt-window"},
       {"type", "output-window"},
       {"settings", {{"visible", true}, {"audioEnabled", false}}}});
  config["consumers"].push_back({{"id", "pt-monitor"},
                                 {"programThruId", "program-thru"},
                                 {"outputAdapterId", "pt-window"},
                                 {"required", true}});

  // The playout stand-in: its Fullscreen window and its renderer audio on a pipe of this test.
  const fs::path folder = run.scratch("input");
  fs::create_directories(folder);
  const std::string pipe =
      "\\\\.\\pipe\\kestova-test-" + std::to_string(kp::currentProcessId()) + "-program-thru";
  kestova::testing::StandInChild standIn(
      display,
      {"--window", "--renderer-pcm", "--pipe-name", pipe, "--tone-hz", "1000", "--level-dbfs",
       "-20", "--log", (folder / "stand-in.frames").string()},
      folder, "stand-in");
  ASSERT_TRUE(standIn.waitForPictures(folder / "stand-in.frames", 1, 30000))
      << standIn.child().standardError();

  run.start();
  ASSERT_TRUE(run.waitRunning()) << run.diagnostics();
  const Json state = run.state();
  const std::string sharedEndpoint = state["programThru"]["sharedEndpoint"];
  EXPECT_EQ(sharedEndpoint, "kestova-program-shared-" + run.instanceId().substr(0, 8));
  const Json* consumer = entryOf(state["consumers"], "pt-monitor");
  ASSERT_NE(consumer, nullptr);
  const int windowPid = (*consumer)["hostProcessId"];
  ASSERT_GT(windowPid, 0);

  kestova::testing::ChildProcess adapter(
      "talovin2-input-poc",
      {"--input-adapter", "--endpoint", "kestova-input-" + run.instanceId().substr(0, 8), "--fps",
       "24/1", "--title-contains", "TALOVIN2 Fullscreen", "--duration", "300", "--output",
       (folder / "adapter").string(), "--audio-pipe-name", pipe, "--program-shared-endpoint",
       sharedEndpoint, "--program-shared-consumer-pid", std::to_string(windowPid)},
      folder, "adapter", {{"DISPLAY", display}});
  ASSERT_TRUE(adapter.started());

  // The Program Thru window shows the stand-in's picture, and it moves on.
  std::optional<kp::BgraImage> picture;
  std::optional<std::uint32_t> firstNumber;
  std::optional<std::uint32_t> lastNumber;
  const bool moving = eventually(
      [&] {
        for (const auto& window : kp::listTopLevelWindows(display).windows) {
          if (window.processId == static_cast<std::uint32_t>(windowPid)) {
            if (auto read = kp::readWindowPixels(display, window.id)) {
              picture = std::move(read);
            }
          }
        }
        if (!picture) {
          return false;
        }
        if (const auto number = frameNumberIn(*picture)) {
          firstNumber = firstNumber ? firstNumber : number;
          lastNumber = number;
        }
        return firstNumber && lastNumber && *lastNumber > *firstNumber;
      },
      90000, 100);
  if (picture) {
    const fs::path png = fs::current_path() / "core-program-thru-window.png";
    EXPECT_TRUE(kestova::testing::writeBgraPng(png, picture->width, picture->height,
                                               picture->stride, picture->pixels));
    std::cout << "Program Thru window picture: " << png.string() << "\n";
  }
  EXPECT_TRUE(moving) << "frame numbers seen: " << (firstNumber ? *firstNumber : 0) << " to "
                      << (lastNumber ? *lastNumber : 0) << "\n"
                      << adapter.standardError() << run.diagnostics();
  EXPECT_EQ(picture ? std::pair(picture->width, picture->height) : std::pair(0u, 0u),
            std::pair(960u, 540u));

  // The capture ends with its end of stream (Ctrl+C), the run with a stop request.
  ASSERT_TRUE(adapter.signal(kp::Process::Signal::interrupt));
  EXPECT_TRUE(adapter.waitForExit(60000).has_value());
  EXPECT_EQ(adapter.standardError(), "");
  Json adapterSummary;
  ASSERT_TRUE(kc::readJsonObjectFile(folder / "adapter" / "input-adapter.json", adapterSummary))
      << adapter.standardOutput();
  const Json& shared = adapterSummary["programShared"];
  EXPECT_EQ(shared["poolReady"], true) << shared;
  EXPECT_EQ(shared["consumerProcessId"], windowPid) << shared;
  EXPECT_GT(shared["framesPublished"].get<std::uint64_t>(), 0u) << shared;

  run.requestStop();
  ASSERT_EQ(run.waitExit(), 0) << run.diagnostics();
  EXPECT_EQ(run.state()["shutdown"]["result"], "clean");

  // The window played the input's generation and ended at the route's end of stream without a
  // gap or a protocol error. Its exit code also judges how many frames it presented (99% of the
  // eligible ones), which a machine under load may miss by a frame put too late; the bound here
  // is generous, the window's own verdict is in its summary.
  const Json summary = run.windowSummary("pt-monitor");
  ASSERT_TRUE(summary.is_object()) << run.diagnostics();
  EXPECT_EQ(summary["exitReason"], "eof");
  EXPECT_EQ(summary["error"], "");
  EXPECT_GE(summary["activeTransitions"].get<std::uint64_t>(), 1u);
  EXPECT_GT(summary["receivedVideoFrameReferences"].get<std::uint64_t>(), 0u);
  const Json& presenter = summary["programSharedTexture"]["presenter"];
  std::cout << "Program Thru window: presented " << presenter["framesPresented"] << " of "
            << presenter["framesReceived"] << " received frames (" << presenter["staleEpochFrames"]
            << " of an old pool, " << presenter["framesReleasedInactive"]
            << " without a reference)\n";
  // The producer waits a bounded time for the window's hello and for its answer to the pool; a
  // window that a loaded machine holds back past that is refused and connected again at once.
  // Nothing else may end a session here, and no session opens a second pool.
  EXPECT_GE(presenter["poolOpenCount"].get<std::uint64_t>(), 1u) << presenter;
  EXPECT_LE(presenter["poolOpenCount"], presenter["connectionCount"]) << presenter;
  if (presenter["connectionCount"] != 1) {
    EXPECT_TRUE(shared["error"] == poc::kRejectedPoolText ||
                shared["error"] == poc::kInvalidConsumerHelloText)
        << presenter << "\n"
        << shared;
  }
  EXPECT_EQ(presenter["protocolErrors"], 0) << presenter;
  EXPECT_EQ(presenter["deviceErrors"], 0) << presenter;
  // A picture the producer cannot share (the window has not released a texture yet, or no session
  // is up) goes to the runtime as a plain picture, which the Program Thru route leaves out: every
  // gap in the window's references is one of those, and a loaded machine makes them.
  EXPECT_LE(summary["videoSequenceGapCount"].get<std::uint64_t>(),
            shared["droppedNoFreeSlot"].get<std::uint64_t>() +
                shared["droppedDisconnected"].get<std::uint64_t>())
      << shared;
  EXPECT_EQ(summary["audioSequenceGapCount"], 0);
  const std::uint64_t received = presenter["framesReceived"];
  const std::uint64_t stale = presenter["staleEpochFrames"];
  const std::uint64_t inactive = presenter["framesReleasedInactive"];
  ASSERT_GE(received, stale + inactive) << presenter;
  const std::uint64_t eligible = received - stale - inactive;
  EXPECT_GT(eligible, 0u) << presenter;
  EXPECT_GE(presenter["framesPresented"].get<std::uint64_t>() * 2, eligible) << presenter;
  bool exited = false;
  for (const Json& event : eventsOfType(run.events(), "process_exited")) {
    if (event["componentId"] == "pt-monitor") {
      exited = true;
      EXPECT_EQ(event["reason"], "operator_stop") << summary.dump();
    }
  }
  EXPECT_TRUE(exited);

  // The producer left no handle name of the window behind.
  EXPECT_TRUE(handleNamesLeft(windowPid).empty());
}

}  // namespace
