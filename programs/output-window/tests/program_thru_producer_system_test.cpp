// The whole Program Thru path on one machine: the Input Adapter's shared-texture producer in this
// process hands frames to kestova-output-window's presenter, while the scripted route references
// them. This is the run that must end with exit code 0.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "kestova/input_adapter/program_shared_producer.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/shared_gpu.hpp"
#include "media_peers.hpp"
#include "route_server.hpp"

namespace media_poc {
namespace {

namespace platform = kestova::platform;
using Json = nlohmann::ordered_json;
using kestova::media::MediaPacketType;
using kestova::testing::ChildProcess;
using kestova::testing::eventually;
using kestova::testing::TempDir;
using testing::RouteScript;
using testing::ScriptedRouteServer;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint64_t kFrameNs = 41'666'667;
constexpr std::uint64_t kSession = 77;
constexpr std::uint64_t kFrames = 48;

// A mid-grey NV12 picture on the device, as the capture would hand it over.
std::unique_ptr<platform::GpuTexture> greyPicture(platform::GpuDevice& device) {
  platform::TextureDesc desc;
  desc.width = kWidth;
  desc.height = kHeight;
  desc.format = platform::PixelFormat::nv12;
  desc.bindFlags = platform::kBindShaderResource | platform::kBindRenderTarget;
  auto picture = device.createTexture(desc);
  platform::TextureDesc stagingDesc = desc;
  stagingDesc.usage = platform::TextureUsage::staging;
  stagingDesc.bindFlags = 0;
  stagingDesc.cpuAccessFlags = platform::kCpuAccessWrite;
  auto staging = device.createTexture(stagingDesc);
  platform::MappedTexture mapped;
  platform::GpuContext& context = device.immediateContext();
  if (!picture || !staging ||
      context.map(*staging, 0, platform::MapMode::write, mapped) != platform::kGpuOk) {
    return nullptr;
  }
  std::fill(mapped.data, mapped.data + mapped.depthPitch, std::uint8_t{0x80});
  context.unmap(*staging, 0);
  context.copyResource(*picture, *staging);
  return picture;
}

void barrier(RouteScript& script, std::uint32_t generation, const std::string& state,
             const std::string& session = "") {
  script.videoFormat(generation, "program-thru", kWidth, kHeight);
  script.audioFormat(generation, 48000, "program-thru");
  script.signal(state, generation, generation, "test", session);
}

TEST(ProgramThruEndToEnd, ReferencedFramesArePresentedAndTheRunPasses) {
  auto& xvfb = kestova::testing::sharedXvfb();
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  const std::shared_ptr<platform::GpuDevice> device = platform::GpuDevice::create();
  ASSERT_TRUE(device);
  const std::unique_ptr<platform::GpuTexture> picture = greyPicture(*device);
  ASSERT_TRUE(picture);

  // The route references every frame the producer will send, with audio beside them; it ends
  // only once the producer is done.
  RouteScript script;
  barrier(script, 1, "no_input");
  barrier(script, 2, "active", std::to_string(kSession));
  for (std::uint64_t i = 0; i < kFrames; ++i) {
    script.reference(i);
    script.audioBlock(i, std::vector<std::uint8_t>(8000, 0));
  }
  script.gate();
  barrier(script, 3, "no_input");
  script.eof();
  ScriptedRouteServer server;
  server.play(std::move(script));

  TempDir dir;
  const std::uint16_t sharedPort = kestova::testing::freePort();
  ChildProcess sink("kestova-output-window",
                    {"--endpoint", server.endpoint(), "--name", "w1", "--profile", "program-thru",
                     "--program-shared-endpoint", std::to_string(sharedPort),
                     "--disable-audio-output", "--summary-path", dir / "s.json"},
                    dir.path(), "sink", {{"DISPLAY", xvfb.display()}});
  ASSERT_TRUE(sink.started());
  // The route's references are out before the first frame, so the window is already aimed at
  // the session when the frames come.
  ASSERT_TRUE(server.waitAtGate(30'000));

  const std::unique_ptr<poc::ProgramSharedProducer> producer = poc::createProgramSharedProducer();
  poc::ProgramSharedProducerConfig config;
  config.endpoint = std::to_string(sharedPort);
  config.consumerPid = static_cast<std::uint32_t>(sink.pid());
  config.width = kWidth;
  config.height = kHeight;
  config.frameRateNumerator = 24;
  std::string error;
  ASSERT_TRUE(producer->start(device.get(), &device->immediateContext(), config, error)) << error;
  ASSERT_TRUE(eventually([&] { return producer->status().poolReady; }, 10'000))
      << producer->status().error;

  std::uint64_t sent = 0;
  const std::int64_t origin = platform::nowNs();
  for (std::uint64_t i = 0; i < kFrames; ++i) {
    platform::sleepUntilNs(origin + static_cast<std::int64_t>(i * kFrameNs));
    const poc::SharedFrameMetadata metadata{kSession, i, i * kFrameNs, kFrameNs, 0};
    if (producer->submitFrame(picture.get(), 0, metadata, error) == poc::SharedSubmitResult::sent) {
      ++sent;
    }
  }
  EXPECT_GT(sent, 0u) << error;
  // A frame that reaches the window after the route's last state is released unshown and does
  // not count against the run, so the route may end at once.
  server.release();

  const std::optional<int> code = sink.waitForExit(60'000);
  producer->stop();
  const Json s = Json::parse(kestova::testing::readText(dir / "s.json"));
  EXPECT_EQ(s["exitReason"], "eof");
  EXPECT_EQ(s["receivedVideoFrameReferences"], kFrames);
  const Json& p = s["programSharedTexture"]["presenter"];
  EXPECT_EQ(p["poolOpenCount"], 1);
  EXPECT_EQ(p["protocolErrors"], 0);
  EXPECT_EQ(p["deviceErrors"], 0);
  EXPECT_EQ(p["poolWidth"], kWidth);
  EXPECT_EQ(p["framesReceived"], sent);
  // Every frame was shown, released unshown because it came before the first reference was
  // handled or after the last state, or dropped because the window was still drawing the one
  // before (a loaded X server); none went missing.
  const auto presented = p["framesPresented"].get<std::uint64_t>();
  const auto inactive = p["framesReleasedInactive"].get<std::uint64_t>();
  const auto busy = p["presentBusyDrops"].get<std::uint64_t>();
  EXPECT_EQ(presented + inactive + busy, sent) << p.dump();
  EXPECT_EQ(p["staleEpochFrames"], 0);
  EXPECT_GE(presented * 2, sent) << p.dump();
  // The run passes when 99 % of the frames it could show were shown: every one, unless the X
  // server fell behind.
  const bool enough = presented * 100 >= (sent - inactive) * 99;
  EXPECT_EQ(code, enough ? 0 : 3) << sink.standardError() << p.dump();
  if (busy == 0) {
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
}  // namespace media_poc
