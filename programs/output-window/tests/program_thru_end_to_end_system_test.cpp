// Program Thru end to end: kestova-output-window in its shared mode as a child process, fed by the
// Input Adapter's real shared-texture producer (in this process, on synthetic 1920x1080 NV12
// frames) and by this test acting as the route: "no_input" in generation 1, "active" in
// generation 2 with one frame reference and one audio block per frame, "no_input" in generation 3,
// then the end of stream. The route and the producer go in step, frame by frame at 24/1, as the
// runtime's route and the capture do.
//
// The window's picture read during the run is saved as program-thru-end-to-end.png in the test's
// working folder, for a person to look at.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "kestova/input_adapter/program_shared_producer.hpp"
#include "kestova/media/packet.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/shared_gpu.hpp"
#include "kestova/platform/socket.hpp"
#include "kestova/platform/x11_window.hpp"
#include "media_peers.hpp"
#include "nv12_picture.hpp"
#include "png_file.hpp"
#include "presenter_window_lookup.hpp"

namespace {

namespace fs = std::filesystem;
namespace media = kestova::media;
namespace platform = kestova::platform;
using Json = nlohmann::json;
using kestova::testing::ChildProcess;
using kestova::testing::eventually;
using kestova::testing::TempDir;

constexpr const char* kProfile = "program-thru";
constexpr const char* kTitle = "Program Thru end to end";
constexpr std::uint64_t kFrameNs = 41'666'667;  // 24/1
constexpr std::uint32_t kFramesPerBlock = 2000;  // 1/24 s at 48 kHz
constexpr std::uint64_t kFrames = 144;            // 6 s
constexpr std::uint64_t kSession = 0x0000'5EED'0000'0001;

// The frames' colour in NV12 (BT.709 studio range) and what a BGRA picture of it shows:
// R = 1.164 (Y - 16) + 1.793 (V - 128), G = 1.164 (Y - 16) - 0.213 (U - 128) - 0.533 (V - 128),
// B = 1.164 (Y - 16) + 2.112 (U - 128).
constexpr std::uint8_t kLuma = 100, kU = 110, kV = 170;
constexpr int kRed = 173, kGreen = 79, kBlue = 60;

bool showsFrameColour(const platform::BgraImage& picture) {
  if (picture.width < 8 || picture.height < 8) {
    return false;
  }
  // The centre and a point near each corner: the picture fills the 16:9 window.
  const std::uint32_t xs[] = {picture.width / 2, 4, picture.width - 5};
  const std::uint32_t ys[] = {picture.height / 2, 4, picture.height - 5};
  for (std::uint32_t x : xs) {
    for (std::uint32_t y : ys) {
      const std::uint8_t* pixel = picture.pixels.data() + y * picture.stride + x * 4;
      if (std::abs(pixel[2] - kRed) > 4 || std::abs(pixel[1] - kGreen) > 4 ||
          std::abs(pixel[0] - kBlue) > 4) {
        return false;
      }
    }
  }
  return true;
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

// The three packets of a generation barrier on the Program Thru route.
bool sendBarrier(platform::SocketHandle route, std::uint32_t generation, const std::string& state,
                 const std::string& session = "") {
  return media::writePacket(route, media::buildVideoDescriptorPacket(1920, 1080, 1920, 24, 1,
                                                                     "NV12", kProfile, generation)) &&
         media::writePacket(route, media::buildAudioDescriptorPacket(kProfile, generation, 48000, 2,
                                                                     "S16LE", kFramesPerBlock)) &&
         media::writePacket(route, media::buildSignalStatePacket(state, generation, generation,
                                                                 "test", session));
}

TEST(ProgramThruEndToEnd, ProducerFramesPlayInTheWindowThroughTheRoute) {
  auto& xvfb = kestova::testing::sharedXvfb();
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  const std::string display = xvfb.display();
  TempDir dir;

  media::Socket listener = media::listenLoopback(0);
  ASSERT_TRUE(listener);
  const std::uint16_t routePort = platform::localPort(listener.get());
  const std::uint16_t sharedPort = kestova::testing::freePort();
  ChildProcess window("kestova-output-window",
                      {"--endpoint", std::to_string(routePort), "--name", "pt", "--profile",
                       kProfile, "--program-shared-endpoint", std::to_string(sharedPort),
                       "--disable-audio-output", "--window-title", kTitle, "--summary-path",
                       dir / "s.json"},
                      dir.path(), "window", {{"DISPLAY", display}});
  ASSERT_TRUE(window.started());

  // The window's route connection and its hello.
  ASSERT_EQ(media::waitSocketReadable(listener.get(), 30'000), 0) << window.standardError();
  media::Socket route = media::acceptConnection(listener.get());
  ASSERT_TRUE(route);
  media::MediaPacket hello;
  ASSERT_EQ(media::waitSocketReadable(route.get(), 10'000), 0);
  ASSERT_TRUE(media::readPacket(route.get(), hello));
  ASSERT_EQ(hello.header.type, media::MediaPacketType::hello);
  ASSERT_TRUE(sendBarrier(route.get(), 1, "no_input"));

  // The producer, told that the window's process is its only consumer.
  std::shared_ptr<platform::GpuDevice> device = platform::GpuDevice::create();
  ASSERT_TRUE(device);
  // The frames' colour: luma kLuma, chroma pairs kU, kV.
  std::unique_ptr<platform::GpuTexture> frame = kestova::testing::nv12Picture(
      *device, 1920, 1080, [](const platform::MappedTexture& mapped) {
        for (std::uint32_t row = 0; row < 1080 + 540; ++row) {
          std::uint8_t* line = mapped.data + std::size_t{row} * mapped.rowPitch;
          for (std::uint32_t x = 0; x < 1920; x += 2) {
            line[x] = row < 1080 ? kLuma : kU;
            line[x + 1] = row < 1080 ? kLuma : kV;
          }
        }
      });
  ASSERT_TRUE(frame);
  poc::ProgramSharedProducerConfig config;
  config.endpoint = std::to_string(sharedPort);
  config.consumerPid = static_cast<std::uint32_t>(window.pid());
  config.frameRateNumerator = 24;
  config.frameRateDenominator = 1;
  std::unique_ptr<poc::ProgramSharedProducer> producer = poc::createProgramSharedProducer();
  std::string error;
  ASSERT_TRUE(producer->start(device.get(), &device->immediateContext(), config, error)) << error;
  ASSERT_TRUE(eventually([&] { return producer->status().poolReady; }, 20'000))
      << producer->status().error << "\n" << window.standardError();

  ASSERT_TRUE(sendBarrier(route.get(), 2, "active", std::to_string(kSession)));

  // Meanwhile a reader looks at the window until it shows the frames' colour, at the latest once
  // the last frame went out (the window keeps it until the next generation).
  std::atomic<bool> framesDone{false};
  std::optional<platform::BgraImage> picture;
  bool colourSeen = false;
  std::thread reader([&] {
    for (;;) {
      const bool last = framesDone.load();
      if (const auto shown = media_poc::testing::findWindow(display, kTitle)) {
        if (auto read = platform::readWindowPixels(display, shown->id)) {
          picture = std::move(read);
        }
      }
      if (picture && showsFrameColour(*picture)) {
        colourSeen = true;
        return;
      }
      if (last) {
        return;
      }
      platform::sleepForMs(100);
    }
  });
  // The reader ends with the frames, whichever way the loop below is left.
  struct ReaderEnd {
    ReaderEnd(std::atomic<bool>& d, std::thread& t) : done(d), thread(t) {}
    std::atomic<bool>& done;
    std::thread& thread;
    ~ReaderEnd() {
      done.store(true);
      if (thread.joinable()) {
        thread.join();
      }
    }
  };
  std::optional<ReaderEnd> readerEnd(std::in_place, framesDone, reader);

  // One reference and one audio block on the route, then the frame itself, a frame period after
  // the one before. A harness that stalled on a loaded machine does not catch up with a burst:
  // frames that come closer together than the window can put them are dropped by design, and
  // that would be the harness's doing, not the window's.
  std::uint64_t sent = 0;
  std::uint64_t notSent = 0;
  std::int64_t due = platform::nowNs();
  for (std::uint64_t sequence = 0; sequence < kFrames; ++sequence) {
    platform::sleepUntilNs(due);
    due = std::max(due, platform::nowNs()) + static_cast<std::int64_t>(kFrameNs);
    const std::uint64_t pts = sequence * kFrameNs;
    ASSERT_TRUE(media::writePacket(route.get(),
                                   media::buildVideoReferencePacket(sequence, pts, kFrameNs)));
    ASSERT_TRUE(media::writePacket(
        route.get(), media::makeMediaPacket(media::MediaPacketType::audioBlock,
                                            media::MediaStream::audio, sequence, pts, kFrameNs,
                                            std::vector<std::uint8_t>(kFramesPerBlock * 4, 0))));
    const poc::SharedFrameMetadata metadata{kSession, sequence, pts, kFrameNs, 0};
    const poc::SharedSubmitResult result = producer->submitFrame(frame.get(), 0, metadata, error);
    ASSERT_NE(result, poc::SharedSubmitResult::error) << error;
    (result == poc::SharedSubmitResult::sent ? sent : notSent) += 1;
  }
  readerEnd.reset();

  ASSERT_TRUE(sendBarrier(route.get(), 3, "no_input"));
  ASSERT_TRUE(media::writePacket(route.get(), media::buildEofPacket(0, 0)));
  const std::optional<int> code = window.waitForExit(60'000);
  producer->stop();

  ASSERT_TRUE(picture.has_value()) << "the window was never found";
  const fs::path png = fs::current_path() / "program-thru-end-to-end.png";
  EXPECT_TRUE(kestova::testing::writeBgraPng(png, picture->width, picture->height,
                                             picture->stride, picture->pixels));
  std::cout << "window picture: " << png.string() << "\n";
  EXPECT_TRUE(colourSeen) << "the window never showed the frames' colour; see " << png;

  const Json s = Json::parse(kestova::testing::readText(dir / "s.json"));
  EXPECT_EQ(s["exitReason"], "eof");
  EXPECT_EQ(s["error"], "");
  EXPECT_EQ(s["signalState"], "no_input");
  EXPECT_EQ(s["generationTransitions"], 3);
  EXPECT_EQ(s["activeTransitions"], 1);
  EXPECT_EQ(s["receivedVideoFrameReferences"], kFrames);
  EXPECT_EQ(s["receivedAudioBlocks"], kFrames);
  EXPECT_EQ(s["videoSequenceGapCount"], 0);
  EXPECT_EQ(s["audioSequenceGapCount"], 0);
  const Json& p = s["programSharedTexture"]["presenter"];
  EXPECT_EQ(p["protocolErrors"], 0) << p;
  EXPECT_EQ(p["deviceErrors"], 0) << p;
  EXPECT_EQ(p["poolOpenCount"], 1) << p;
  EXPECT_EQ(p["connectionCount"], 1) << p;
  EXPECT_EQ(p["poolWidth"], 1920);
  EXPECT_EQ(p["poolHeight"], 1080);

  // The frames reached the presenter. A frame finds no free texture only when the window has held
  // all 8 for a third of a second, and the route's end may overtake the frames still on their way
  // (at most the 8 the window holds): both need a badly overloaded machine, so the bounds are
  // generous.
  const poc::ProgramSharedProducerStatus status = producer->status();
  EXPECT_EQ(status.framesPublished, sent);
  EXPECT_EQ(status.rejectedFrames, 0u);
  EXPECT_EQ(sent + status.droppedNoFreeSlot, kFrames) << notSent << " not sent";
  EXPECT_GE(sent, kFrames * 9 / 10) << status.droppedNoFreeSlot << " found no free texture";
  const std::uint64_t received = p["framesReceived"];
  EXPECT_LE(received, sent) << p;
  EXPECT_GE(received + 8, sent) << p;
  const std::uint64_t stale = p["staleEpochFrames"];
  const std::uint64_t inactive = p["framesReleasedInactive"];
  const std::uint64_t presented = p["framesPresented"];
  ASSERT_GE(received, stale + inactive) << p;
  const std::uint64_t eligible = received - stale - inactive;
  // Only frames that overtook their reference are not eligible.
  EXPECT_GE(eligible, kFrames * 8 / 10) << p;

  // The window's verdict: exit code 0 once it presented 99 % of the eligible frames. A frame that
  // comes while the X server has not finished the last picture is dropped; on a quiet machine
  // none is, on a badly overloaded one a few may be, and the window then rightly exits 3. Either
  // way most frames reach the screen.
  const bool enough = eligible - std::min(presented, eligible) <= eligible / 100;
  std::cout << "presented " << presented << " of " << eligible << " eligible frames ("
            << p["presentBusyDrops"] << " dropped while the window was busy)"
            << (enough ? "" : ": fewer than 99 %, the window exits 3") << "\n";
  EXPECT_EQ(code, enough ? 0 : 3) << window.standardError();
  EXPECT_GE(presented * 10, eligible * 9) << p;

  // The producer removed every name it gave the window once the pool was taken.
  EXPECT_TRUE(handleNamesLeft(window.pid()).empty());
}

}  // namespace
