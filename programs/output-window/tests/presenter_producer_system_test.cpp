// The presenter against the Input Adapter's real shared-texture producer, both in this process:
// the two ends of the link as the programs build them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "kestova/input_adapter/program_shared_producer.hpp"
#include "kestova/output_window/program_shared_presenter.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/shared_gpu.hpp"
#include "kestova/platform/x11_window.hpp"
#include "media_peers.hpp"

namespace {

namespace platform = kestova::platform;
using kestova::testing::eventually;
using media_poc::PresenterStatus;

// Names of handles given to this process that are still in shared memory.
std::vector<std::string> handleNamesLeft() {
  // The trailing dash keeps process 12 from matching names that belong to process 123.
  const std::string prefix = "kestova-h-" + std::to_string(platform::currentProcessId()) + "-";
  std::vector<std::string> names;
  std::error_code error;
  // With the error_code overload, a folder that cannot be opened gives an empty range instead of
  // an exception.
  for (const auto& folder : {"/dev/shm", "/tmp"}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      if (name.rfind(prefix, 0) == 0) {
        names.push_back(name);
      }
    }
  }
  return names;
}

// SetUp starts the presenter and prepares one grey texture that serves for all frames. The
// producer is left to the test, which can then bring the link up more than once against the same
// presenter.
class PresenterWithProducerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& xvfb = kestova::testing::sharedXvfb();
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    display_ = xvfb.display();
    port_ = kestova::testing::freePort();
    media_poc::ProgramSharedPresenterConfig config;
    config.endpoint = std::to_string(port_);
    config.display = display_;
    config.title = u"Presenter with producer";
    config.x = 0;
    config.y = 0;
    std::string error;
    ASSERT_TRUE(media_poc::startPresenter(presenter_, config, error)) << error;

    device_ = platform::GpuDevice::create();
    ASSERT_TRUE(device_);
    platform::TextureDesc desc;
    desc.width = 1920;
    desc.height = 1080;
    desc.format = platform::PixelFormat::nv12;
    desc.bindFlags = platform::kBindShaderResource | platform::kBindRenderTarget;
    source_ = device_->createTexture(desc);
    ASSERT_TRUE(source_);
    // Size and format stay as they are because the whole texture is copied below. A staging
    // texture is not bound to the pipeline, so its bind flags are cleared.
    desc.usage = platform::TextureUsage::staging;
    desc.bindFlags = 0;
    desc.cpuAccessFlags = platform::kCpuAccessWrite;
    auto staging = device_->createTexture(desc);
    ASSERT_TRUE(staging);
    // Mid grey: Y 126, U and V 128 (BT.709 studio range: RGB 128).
    platform::GpuContext& context = device_->immediateContext();
    platform::MappedTexture mapped;
    ASSERT_EQ(context.map(*staging, 0, platform::MapMode::write, mapped), platform::kGpuOk);
    // NV12 holds 1080 rows of Y followed by 540 rows of interleaved U and V. Rows start rowPitch
    // bytes apart, which may be more than 1920, so each is filled on its own. Y is 16 + 219 x 128
    // / 255 = 125.9, rounded to 126.
    for (std::uint32_t row = 0; row < 1080 + 540; ++row) {
      std::memset(mapped.data + std::size_t{row} * mapped.rowPitch, row < 1080 ? 126 : 128, 1920);
    }
    context.unmap(*staging, 0);
    ASSERT_EQ(context.copyResource(*source_, *staging), platform::kGpuOk);

    producerConfig_.endpoint = std::to_string(port_);
    // The consumer is this process, so the handles carry the process id that handleNamesLeft looks
    // for.
    producerConfig_.consumerPid = static_cast<std::uint32_t>(platform::currentProcessId());
    producerConfig_.frameRateNumerator = 24;
    producerConfig_.frameRateDenominator = 1;
  }

  void TearDown() override {
    // TearDown also runs when SetUp fails early, and then there is no producer yet.
    if (producer_) {
      producer_->stop();
    }
    media_poc::stopPresenter(presenter_);
  }

  PresenterStatus status() const { return media_poc::presenterSnapshot(presenter_); }
  template <typename Predicate>
  bool statusReaches(Predicate predicate) {
    return eventually([&] { return predicate(status()); }, 10'000);
  }

  void startProducer() {
    producer_ = poc::createProgramSharedProducer();
    std::string error;
    ASSERT_TRUE(producer_->start(device_.get(), &device_->immediateContext(), producerConfig_, error))
        << error;
  }

  // Frames whose handling the presenter has finished.
  static std::uint64_t handled(const PresenterStatus& s) {
    // A frame ends in one of these counters whether it was shown, dropped on a busy surface,
    // released unshown or sent for a pool that is not open. The sum therefore rises whatever the
    // outcome.
    return s.framesPresented + s.presentBusyDrops + s.framesReleasedInactive + s.staleEpochFrames;
  }

  // Submits frames one at a time, each once the presenter has handled the one before.
  void submitFrames(std::uint64_t session, std::uint64_t first, std::uint64_t count) {
    for (std::uint64_t sequence = first; sequence < first + count; ++sequence) {
      // Read before submitting: a later reading could already include this frame, and the wait
      // below would then time out.
      const std::uint64_t before = handled(status());
      poc::SharedFrameMetadata metadata;
      metadata.sharedSessionId = session;
      metadata.sequence = sequence;
      metadata.ptsNs = sequence * 41'666'667;
      metadata.durationNs = 41'666'667;
      std::string error;
      ASSERT_EQ(producer_->submitFrame(source_.get(), 0, metadata, error), poc::SharedSubmitResult::sent)
          << error;
      // Waiting here keeps one frame in flight at a time, so the producer does not run out of free
      // slots. A failed ASSERT leaves this helper only, not the calling test.
      ASSERT_TRUE(statusReaches([&](const PresenterStatus& s) { return handled(s) > before; }));
    }
  }

  std::string display_;
  std::uint16_t port_ = 0;
  media_poc::ProgramSharedPresenter presenter_;
  std::shared_ptr<platform::GpuDevice> device_;
  std::unique_ptr<platform::GpuTexture> source_;
  poc::ProgramSharedProducerConfig producerConfig_;
  // Declared last and so destroyed first, before the device and the texture it was given as raw
  // pointers.
  std::unique_ptr<poc::ProgramSharedProducer> producer_;
};

TEST_F(PresenterWithProducerTest, FramesFlowTheSessionEndsAndARestartedProducerReconnects) {
  startProducer();
  ASSERT_TRUE(statusReaches([](const PresenterStatus& s) { return s.poolReady; }));
  ASSERT_TRUE(eventually([&] { return producer_->status().poolReady; }, 10'000));
  // The producer removes the names of its handles once the presenter has answered.
  EXPECT_TRUE(eventually([] { return handleNamesLeft().empty(); }, 5'000));

  // Session 77 is shown from sequence 5 on. Of frames 1 to 48, the first 4 are released unshown
  // and 44 reach the present.
  media_poc::submitReference(presenter_, 77, 5);
  submitFrames(77, 1, 48);
  PresenterStatus s = status();
  EXPECT_EQ(s.framesReceived, 48u);
  EXPECT_EQ(s.framesReleasedInactive, 4u);
  // Whether the surface is busy depends on timing, so only the sum is fixed.
  EXPECT_EQ(s.framesPresented + s.presentBusyDrops, 44u);
  EXPECT_EQ(s.protocolErrors, 0u);
  EXPECT_EQ(s.deviceErrors, 0u);
  EXPECT_EQ(s.poolWidth, 1920u);
  EXPECT_EQ(s.frameRateNumerator, 24u);
  EXPECT_EQ(producer_->status().droppedNoFreeSlot, 0u);
  EXPECT_EQ(producer_->status().framesPublished, 48u);

  // The picture is the frame's grey.
  std::optional<platform::BgraImage> picture;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& window : platform::listTopLevelWindows(display_).windows) {
          if (window.title == "Presenter with producer") {
            picture = platform::readWindowPixels(display_, window.id);
          }
        }
        if (!picture) {
          return false;
        }
        // Row 270, column 480, four bytes a pixel. The first three bytes are blue, green and red;
        // a difference of one allows for rounding in the conversion.
        const std::uint8_t* centre = picture->pixels.data() + 270 * picture->stride + 480 * 4;
        return std::abs(centre[0] - 128) <= 1 && std::abs(centre[1] - 128) <= 1 &&
               std::abs(centre[2] - 128) <= 1;
      },
      10'000));

  // The producer's end of the session ends the presenter's.
  producer_->stop();
  ASSERT_TRUE(statusReaches([](const PresenterStatus& st) { return st.disconnectCount == 1; }));
  s = status();
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.poolReady);
  EXPECT_EQ(s.poolEpoch, 0u);
  EXPECT_EQ(s.protocolErrors, 0u);
  EXPECT_TRUE(handleNamesLeft().empty());

  // A new producer gets a new session and a new pool.
  startProducer();
  ASSERT_TRUE(statusReaches([](const PresenterStatus& st) { return st.poolReady; }));
  ASSERT_TRUE(eventually([&] { return producer_->status().poolReady; }, 10'000));
  // The target set before the restart still applies, so frames 49 to 72 are all due to be shown.
  // The counters run on across connections: 48 + 24 = 72 received, 44 + 24 = 68 presented or
  // dropped as busy.
  submitFrames(77, 49, 24);
  s = status();
  EXPECT_EQ(s.connectionCount, 2u);
  EXPECT_EQ(s.poolOpenCount, 2u);
  EXPECT_EQ(s.framesReceived, 72u);
  EXPECT_EQ(s.framesPresented + s.presentBusyDrops, 68u);
  EXPECT_EQ(s.protocolErrors, 0u);
  EXPECT_EQ(s.deviceErrors, 0u);

  producer_->stop();
  // TearDown stops the presenter again, so stopPresenter has to accept a second call.
  media_poc::stopPresenter(presenter_);
  EXPECT_TRUE(handleNamesLeft().empty());
  std::string error;
  EXPECT_FALSE(media_poc::pollPresenter(presenter_, error));
}

}  // namespace
