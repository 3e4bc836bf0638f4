/*
 * Checks that a producer can hand NV12 frames to a consumer through shared textures, with a TCP
 * connection carrying the control messages. A table first tests the configuration rules on their
 * own; the cases after it run the producer, as a rule against a TestPresenter that records the
 * pools, frames and connections it sees. The usual order is start, wait for poolReady, submit,
 * then wait for the presenter's record, since session work goes on beside the test thread and a
 * frame offered without a session is dropped. Rig bundles device, presenter and producer for that
 * path, while cases that end the presenter early or run it in another process build the parts
 * themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>

#include "child_process.hpp"
#include "kestova/common/shared_texture_link.hpp"
#include "kestova/input_adapter/program_shared_producer.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/shared_gpu.hpp"
#include "media_peers.hpp"
#include "test_presenter.hpp"

namespace {

namespace platform = kestova::platform;
using poc::ProgramSharedProducer;
using poc::ProgramSharedProducerConfig;
using poc::SharedFrameMetadata;
using poc::SharedSubmitResult;
using poc::testing::PresentedFrame;
using poc::testing::PresentedPool;
using poc::testing::PresenterAction;
using poc::testing::ReleaseMode;
using poc::testing::TestPresenter;
using poc::testing::TestPresenterOptions;

// Does nothing, because the configuration table only needs a non-null function pointer of the
// right signature.
void lockStub(void*) {}

// Each case starts from a valid configuration and changes one aspect of it, so a refusal can be
// traced to that change alone.
TEST(ProgramSharedProducerConfig, EveryRuleRefusesItsField) {
  struct Case {
    const char* name;
    std::function<void(poc::ProgramSharedProducerConfig&)> change;
    bool valid;
  };
  // Values are picked so that only one rule can refuse them. Height 8194 is even, so it fails on
  // size and not on parity, while width 1919 is within the size that other cases use and fails for
  // being odd. The rate is tested on both sides of its limit, with 240/1 accepted and 241/1
  // refused.
  const Case cases[] = {
      {"defaults with a consumer", [](auto&) {}, true},
      {"4294967295/17895698 fps is just at 240",
       [](auto& c) {
         // The limit is checked as a product: 17895698 x 240 = 4294967520, which is 225 more than
         // this numerator, so the rate is just allowed. The product does not fit in 32 bits and
         // has to be formed in a wider type.
         c.frameRateNumerator = 4294967295u;
         c.frameRateDenominator = 17895698;
       },
       true},
      {"240/1", [](auto& c) { c.frameRateNumerator = 240; }, true},
      {"both lock functions",
       [](auto& c) {
         c.lockDevice = lockStub;
         c.unlockDevice = lockStub;
       },
       true},
      {"no consumer pid", [](auto& c) { c.consumerPid = 0; }, false},
      {"empty endpoint", [](auto& c) { c.endpoint.clear(); }, false},
      {"odd width", [](auto& c) { c.width = 1919; }, false},
      {"height 8194", [](auto& c) { c.height = 8194; }, false},
      {"height 0", [](auto& c) { c.height = 0; }, false},
      {"241/1", [](auto& c) { c.frameRateNumerator = 241; }, false},
      // A 32-bit product 17895698 x 240 wraps to 224 and would refuse this 0.00001 fps rate.
      {"225/17895698 wrapped product",
       [](auto& c) {
         c.frameRateNumerator = 225;
         c.frameRateDenominator = 17895698;
       },
       true},
      {"denominator 0", [](auto& c) { c.frameRateDenominator = 0; }, false},
      {"color matrix 2", [](auto& c) { c.colorMatrix = 2; }, false},
      {"nominal range 0", [](auto& c) { c.nominalRange = 0; }, false},
      {"reconnect interval 0", [](auto& c) { c.reconnectIntervalMs = 0; }, false},
      {"lock without unlock", [](auto& c) { c.lockDevice = lockStub; }, false},
      {"unlock without lock", [](auto& c) { c.unlockDevice = lockStub; }, false},
  };
  for (const Case& c : cases) {
    // A new object for every case keeps one case's change from leaking into the next. The consumer
    // pid is filled in because the defaults alone are refused; the value only has to be non-zero,
    // as nothing connects here.
    poc::ProgramSharedProducerConfig config;
    config.consumerPid = 4242;
    c.change(config);
    // EXPECT instead of ASSERT lets the remaining rules run after a mismatch, and the name tells
    // which row failed.
    EXPECT_EQ(poc::programSharedProducerConfigValid(config), c.valid) << c.name;
  }
}


// ---- The producer against the test presenter ------------------------------------------------------
//
// The presenter runs in this process unless a case needs it elsewhere, so the producer's consumer
// is this process: the connection's owner is this process on both ends.

constexpr std::uint32_t kWidth = 64;
// Small even dimensions keep the copies and checksums cheap. NV12 has one chroma sample for each 2
// x 2 block of pixels, hence the even numbers.
constexpr std::uint32_t kHeight = 32;
// Waits on states that are normally reached within milliseconds; generous for loaded machines.
constexpr std::int64_t kStateWaitMs = 10'000;

// Narrowed to 32 bits to match the consumerPid field and the pids that the presenter records.
std::uint32_t ownPid() { return static_cast<std::uint32_t>(platform::currentProcessId()); }

// An NV12 source on `device` whose every byte derives from `seed`, so that two frames differ.
std::unique_ptr<platform::GpuTexture> makeSource(platform::GpuDevice& device, std::uint8_t seed,
                                                 std::uint32_t width = kWidth,
                                                 std::uint32_t height = kHeight) {
  // The texture is filled in two steps: a staging texture that the CPU can write is mapped and
  // filled, then copied into a GPU texture of the same size and format. The result is null when a
  // texture cannot be created or mapped.
  platform::TextureDesc staging;
  staging.width = width;
  staging.height = height;
  staging.format = platform::PixelFormat::nv12;
  staging.usage = platform::TextureUsage::staging;
  staging.cpuAccessFlags = platform::kCpuAccessWrite;
  auto upload = device.createTexture(staging);
  // Starts from the staging description so that size and format stay equal, which a whole-resource
  // copy requires; only usage, CPU access and bind flags differ.
  platform::TextureDesc desc = staging;
  desc.usage = platform::TextureUsage::gpu;
  desc.cpuAccessFlags = 0;
  desc.bindFlags = platform::kBindShaderResource | platform::kBindRenderTarget;
  auto texture = device.createTexture(desc);
  if (!upload || !texture) {
    return nullptr;
  }
  platform::GpuContext& context = device.immediateContext();
  platform::MappedTexture mapped;
  if (context.map(*upload, 0, platform::MapMode::write, mapped) != platform::kGpuOk) {
    return nullptr;
  }
  // NV12 stores the luma rows first and then half as many rows of interleaved chroma, each as wide
  // as the luma. A height of 32 therefore means 32 + 16 = 48 rows to fill.
  for (std::uint32_t row = 0; row < height + height / 2; ++row) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Rows are rowPitch bytes apart, which may be more than the width. The sum is cut to 8 bits:
      // seed 1, row 2, x 3 gives 31 + 14 + 3 = 48. As 31 is odd, two different 8-bit seeds give a
      // different value at every position.
      mapped.data[std::size_t{row} * mapped.rowPitch + x] =
          static_cast<std::uint8_t>(seed * 31 + row * 7 + x);
    }
  }
  // The staging texture has to be unmapped before the GPU may copy from it.
  context.unmap(*upload, 0);
  context.copyResource(*texture, *upload);
  return texture;
}

std::uint64_t checksumOf(platform::GpuDevice& device, const platform::GpuTexture& texture) {
  platform::GpuContext& context = device.immediateContext();
  // The guard lives until the function returns, so it covers both the read and the checksum over
  // the planes view.
  platform::GpuContext::Guard guard(context);
  platform::Nv12ConstImageView planes;
  // A failed read marks the test as failed but does not end it; the checksum is still computed
  // from whatever the view holds.
  EXPECT_EQ(context.readNv12(texture, planes), platform::kGpuOk);
  return poc::testing::nv12Checksum(planes);
}

// kestova-h- names given to process `pid`, in every folder the platform may put them in.
std::size_t handleNamesOf(std::uint32_t pid) {
  // The dash after the pid is part of the prefix, so that pid 12 does not also count the names of
  // pid 123.
  const std::string prefix = "kestova-h-" + std::to_string(pid) + "-";
  std::size_t count = 0;
  for (const char* folder : {"/dev/shm", "/tmp"}) {
    // With an error code the iterator for a folder that cannot be opened equals the end iterator,
    // so a missing folder adds nothing instead of throwing.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
      // Searching backwards from position 0 can only match at the start of the name, which makes
      // this a prefix test.
      if (entry.path().filename().string().rfind(prefix, 0) == 0) {
        ++count;
      }
    }
  }
  return count;
}

// Gives a small 24 fps configuration for a presenter that is already listening, since its port
// becomes the endpoint. The pid defaults to this process; a case passes another one to make the
// peer check fail.
ProgramSharedProducerConfig configFor(const TestPresenter& presenter,
                                      std::uint32_t consumerPid = ownPid()) {
  ProgramSharedProducerConfig config;
  config.endpoint = std::to_string(presenter.port());
  config.consumerPid = consumerPid;
  config.width = kWidth;
  config.height = kHeight;
  config.frameRateNumerator = 24;
  config.frameRateDenominator = 1;
  return config;
}

// A producer started on its own device against a presenter.
struct Rig {
  // Only builds the parts. The producer connects when start is called, so a case can still adjust
  // the configuration or count descriptors first.
  explicit Rig(const TestPresenterOptions& options = {},
               const poc::ProgramSharedProducerTestHooks& hooks = {})
      : presenter(options), producer(poc::createProgramSharedProducer(hooks)) {}

  // Expects a start without error text, so it suits only configurations that should be accepted.
  // Refused starts are tested on a producer directly.
  bool start(ProgramSharedProducerConfig config) {
    std::string error;
    const bool started =
        producer->start(device.get(), &device->immediateContext(), config, error);
    EXPECT_EQ(error, "");
    return started;
  }
  bool start() { return start(configFor(presenter)); }

  // Polls the producer's own view. The presenter's record of a pool is not enough, because the
  // producer can submit only after it has taken in the acknowledgement.
  bool waitPoolReady() {
    const std::int64_t deadline = platform::nowNs() + kStateWaitMs * 1'000'000;
    while (platform::nowNs() < deadline) {
      if (producer->status().poolReady) {
        return true;
      }
      platform::sleepForMs(2);
    }
    return false;
  }
  // Counts the pools that reached the presenter, including the ones it refused, so it also works
  // for cases in which no session is ever completed.
  bool waitPools(std::size_t count) {
    return presenter.waitUntil([count](const TestPresenter& p) { return p.pools().size() >= count; },
                               kStateWaitMs);
  }
  // Needed before frames are read from the presenter: a submit that returns sent says nothing
  // about whether the presenter has already recorded the frame.
  bool waitFrames(std::size_t count) {
    return presenter.waitUntil(
        [count](const TestPresenter& p) { return p.frames().size() >= count; }, kStateWaitMs);
  }

  SharedSubmitResult submit(platform::GpuTexture* texture, std::uint64_t sequence,
                            std::string* errorOut = nullptr) {
    std::string error;
    // Session 77 and values derived from the sequence make each field recognisable at the other
    // end. One frame at 24 fps lasts 1,000,000,000 / 24 = 41,666,666 ns rounded down, so sequence
    // 3 has a timestamp of 124,999,998.
    const SharedFrameMetadata metadata{77, sequence, sequence * 41'666'666, 41'666'666, 0};
    const SharedSubmitResult result = producer->submitFrame(texture, 0, metadata, error);
    if (errorOut != nullptr) {
      *errorOut = error;
    }
    return result;
  }

  // Members are destroyed in reverse order, so the producer goes first, then the presenter, and
  // this reference to the device last. Moving the device below the producer would drop it while
  // the producer may still be working on it.
  std::shared_ptr<platform::GpuDevice> device = platform::GpuDevice::create();
  TestPresenter presenter;
  std::unique_ptr<ProgramSharedProducer> producer;
};

// Follows one pool from end to end at 1920x1080: the descriptor must repeat the configuration, the
// handles must be usable, and a frame must arrive with its content unchanged.
TEST(ProgramSharedProducer, HandsThePresenterAPoolItCanOpenAndLeavesNoNameBehind) {
  TestPresenterOptions options;
  Rig rig(options);
  ASSERT_TRUE(rig.presenter.listening());
  ProgramSharedProducerConfig config = configFor(rig.presenter);
  config.width = 1920;
  config.height = 1080;
  config.frameRateNumerator = 60;
  ASSERT_TRUE(rig.start(config));
  ASSERT_TRUE(rig.waitPoolReady());
  const std::vector<PresentedPool> pools = rig.presenter.pools();
  ASSERT_EQ(pools.size(), 1u);
  const poc::SharedTexturePool& pool = pools[0].descriptor;
  EXPECT_EQ(pools[0].refusal, "");
  EXPECT_NE(pool.poolId, 0u);
  EXPECT_EQ(pool.producerPid, ownPid());
  EXPECT_EQ(pools[0].tcpOwner, ownPid());
  EXPECT_EQ(pool.width, 1920u);
  EXPECT_EQ(pool.height, 1080u);
  EXPECT_EQ(pool.format, 103u);
  EXPECT_EQ(pool.frameRateNumerator, 60u);
  EXPECT_EQ(pool.frameRateDenominator, 1u);
  EXPECT_EQ(pool.colorMatrix, 1u);
  EXPECT_EQ(pool.nominalRange, 1u);
  EXPECT_EQ(pool.textureCount, 8u);
  EXPECT_EQ(platform::AdapterLuid({pool.adapterLuidLowPart, pool.adapterLuidHighPart}),
            rig.device->adapterLuid());
  // A set drops duplicates, so eight textures and two fences give a size of 10 only if all ten
  // handles differ.
  std::set<std::uint64_t> handles(pool.textureHandles.begin(), pool.textureHandles.end());
  handles.insert(pool.readyFenceHandle);
  handles.insert(pool.releaseFenceHandle);
  EXPECT_EQ(handles.size(), 10u);
  EXPECT_EQ(handles.count(0), 0u);
  EXPECT_EQ(handles.count(poc::kSharedTextureInvalidHandle), 0u);

  // The names are gone once the pool is acknowledged, yet what the presenter opened still works.
  EXPECT_EQ(handleNamesOf(ownPid()), 0u);
  auto source = makeSource(*rig.device, 5, 1920, 1080);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(rig.submit(source.get(), 1), SharedSubmitResult::sent);
  ASSERT_TRUE(rig.waitFrames(1));
  // Compares what the presenter read from the shared slot with the submitted source, which shows
  // that the opened handles refer to the texture the producer copied into.
  EXPECT_EQ(rig.presenter.frames()[0].checksum, checksumOf(*rig.device, *source));

  rig.producer->stop();
  EXPECT_EQ(handleNamesOf(ownPid()), 0u);
  const auto status = rig.producer->status();
  EXPECT_FALSE(status.started);
  EXPECT_FALSE(status.connected);
  EXPECT_FALSE(status.poolReady);
}

// Traces slot and fence bookkeeping with releases under the test's control. A frame that finds no
// slot must use up neither a slot nor a fence value, which is why sequence 10 carries fence value
// 9.
TEST(ProgramSharedProducer, FillsEightSlotsDropsTheNinthAndReusesReleasedSlots) {
  TestPresenterOptions options;
  options.release = ReleaseMode::manual;
  Rig rig(options);
  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(rig.waitPoolReady());
  std::vector<std::unique_ptr<platform::GpuTexture>> sources;
  // Twelve seeds give twelve distinguishable pictures, so a checksum shows which source ended up
  // in a slot.
  for (std::uint8_t i = 0; i < 12; ++i) {
    sources.push_back(makeSource(*rig.device, i));
  }
  for (std::uint64_t frame = 1; frame <= 8; ++frame) {
    EXPECT_EQ(rig.submit(sources[frame - 1].get(), frame), SharedSubmitResult::sent) << frame;
  }
  EXPECT_EQ(rig.submit(sources[8].get(), 9), SharedSubmitResult::noFreeSlot);
  // All eight pictures must be recorded before the release below, because later frames then
  // overwrite slots 0 to 2 and their first content would be gone.
  ASSERT_TRUE(rig.waitFrames(8));

  // The release fence at 3 frees slots 0 to 2 (values up to 3), in slot order.
  ASSERT_TRUE(rig.presenter.signalRelease(3));
  EXPECT_EQ(rig.submit(sources[9].get(), 10), SharedSubmitResult::sent);
  EXPECT_EQ(rig.submit(sources[10].get(), 11), SharedSubmitResult::sent);
  EXPECT_EQ(rig.submit(sources[11].get(), 12), SharedSubmitResult::sent);
  // The next slot in turn is 3, which waits for release value 4 while the fence stands at 3, so
  // this frame is dropped like the ninth.
  EXPECT_EQ(rig.submit(sources[0].get(), 13), SharedSubmitResult::noFreeSlot);
  ASSERT_TRUE(rig.waitFrames(11));

  // One row per frame the presenter should have seen, in order of arrival. The source is an index
  // into sources, one less than the sequence.
  struct Expected {
    std::uint32_t slot;
    std::uint64_t fenceValue;
    std::uint64_t sequence;
    std::size_t source;
  };
  // Sequence 9 is absent because it was dropped. Sequence 10 follows in slot 0 with fence value 9,
  // so from there on the sequence runs one ahead of the fence value.
  const Expected expected[] = {{0, 1, 1, 0},  {1, 2, 2, 1},   {2, 3, 3, 2},   {3, 4, 4, 3},
                               {4, 5, 5, 4},  {5, 6, 6, 5},   {6, 7, 7, 6},   {7, 8, 8, 7},
                               {0, 9, 10, 9}, {1, 10, 11, 10}, {2, 11, 12, 11}};
  const std::vector<PresentedFrame> frames = rig.presenter.frames();
  ASSERT_EQ(frames.size(), std::size(expected));
  const std::uint64_t poolId = rig.presenter.pools().at(0).descriptor.poolId;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const poc::FrameMetadata& metadata = frames[i].metadata;
    EXPECT_EQ(metadata.poolId, poolId);
    EXPECT_EQ(metadata.slotIndex, expected[i].slot);
    EXPECT_EQ(metadata.readyFenceValue, expected[i].fenceValue);
    EXPECT_EQ(metadata.releaseFenceValue, expected[i].fenceValue);
    EXPECT_EQ(metadata.sequence, expected[i].sequence);
    EXPECT_EQ(metadata.sharedSessionId, 77u);
    EXPECT_EQ(metadata.ptsNs, expected[i].sequence * 41'666'666);
    EXPECT_EQ(metadata.durationNs, 41'666'666u);
    EXPECT_EQ(frames[i].checksum, checksumOf(*rig.device, *sources[expected[i].source]));
  }
  const auto status = rig.producer->status();
  // Thirteen submits split into 8 + 3 published frames and two drops, sequences 9 and 13. Running
  // out of slots is counted but leaves no error text.
  EXPECT_EQ(status.framesPublished, 11u);
  EXPECT_EQ(status.droppedNoFreeSlot, 2u);
  EXPECT_EQ(status.error, "");
}

// Refusals are made per frame: each reports its reason and is counted, but the connection stays up
// and the next good frame goes through.
TEST(ProgramSharedProducer, RefusesFramesItCannotShareAndKeepsTheSession) {
  Rig rig;
  auto source = makeSource(*rig.device, 1);
  std::string error;
  // Submitted before start on purpose. This is the first of two ways to reach the same message;
  // the null texture in the table is the other.
  EXPECT_EQ(rig.submit(source.get(), 1, &error), SharedSubmitResult::error);
  EXPECT_EQ(error, "Program shared-texture producer is not started or texture is null");

  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(rig.waitPoolReady());
  auto otherDevice = platform::GpuDevice::create();
  platform::TextureDesc bgra;
  bgra.width = kWidth;
  bgra.height = kHeight;
  bgra.format = platform::PixelFormat::bgra8;
  bgra.bindFlags = platform::kBindShaderResource | platform::kBindRenderTarget;
  auto bgraTexture = rig.device->createTexture(bgra);
  auto larger = makeSource(*rig.device, 2, 1280, 720);
  // Has the pool's size and format, so the device is the only thing left to refuse it for.
  auto foreign = makeSource(*otherDevice, 3);
  struct Case {
    const char* name;
    platform::GpuTexture* texture;
    std::uint32_t subresource;
    const char* error;
  };
  const char* wrongSource = "Program shared-texture source must be same-device NV12 at pool size";
  const Case cases[] = {
      {"no texture", nullptr, 0,
       "Program shared-texture producer is not started or texture is null"},
      {"1280x720", larger.get(), 0, wrongSource},
      {"BGRA", bgraTexture.get(), 0, wrongSource},
      {"another device", foreign.get(), 0, wrongSource},
      {"subresource 1", source.get(), 1, wrongSource},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedFrameMetadata metadata{1, 1, 0, 0, 0};
    EXPECT_EQ(rig.producer->submitFrame(c.texture, c.subresource, metadata, error),
              SharedSubmitResult::error);
    EXPECT_EQ(error, c.error);
  }
  const auto status = rig.producer->status();
  EXPECT_EQ(status.rejectedFrames, std::size(cases));  // start clears the counters
  EXPECT_TRUE(status.connected);
  // A good frame on the same connection proves that the refusals above did not use up or spoil the
  // session.
  EXPECT_EQ(rig.submit(source.get(), 2), SharedSubmitResult::sent);
  EXPECT_EQ(rig.presenter.connections(), 1u);
}

// No presenter is needed, because each of these starts is refused in the call itself. The same
// text must come back through the error argument and through the status.
TEST(ProgramSharedProducer, StartRefusesWhatItCannotShareOn) {
  auto device = platform::GpuDevice::create();
  auto other = platform::GpuDevice::create();
  platform::GpuDeviceOptions noSharing;
  // Models an adapter without shared NV12 support, so the start has to fail on the capability
  // although device and context belong together.
  noSharing.sharedNv12 = false;
  auto plain = platform::GpuDevice::create(noSharing);
  ProgramSharedProducerConfig valid;
  valid.consumerPid = ownPid();
  // Copied from the valid configuration so that the missing pid is the only difference.
  ProgramSharedProducerConfig noPid = valid;
  noPid.consumerPid = 0;
  struct Case {
    const char* name;
    platform::GpuDevice* device;
    platform::GpuContext* context;
    ProgramSharedProducerConfig config;
    const char* error;
  };
  const char* invalid = "invalid Program shared-texture producer configuration";
  const Case cases[] = {
      {"no device", nullptr, &device->immediateContext(), valid, invalid},
      {"no context", device.get(), nullptr, valid, invalid},
      {"no consumer pid", device.get(), &device->immediateContext(), noPid, invalid},
      {"context of another device", device.get(), &other->immediateContext(), valid,
       "Program shared-texture device/context do not match"},
      {"no shared NV12", plain.get(), &plain->immediateContext(), valid,
       "D3D11 adapter does not support shared NV12 textures"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new producer for every case keeps the status error of one refusal from being mistaken for
    // that of the next.
    auto producer = poc::createProgramSharedProducer();
    std::string error;
    EXPECT_FALSE(producer->start(c.device, c.context, c.config, error));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(producer->status().started);
    EXPECT_EQ(producer->status().error, c.error);
  }
}

// Every way a presenter can end or spoil a session, and what the producer makes of it: the text
// it keeps (empty for a normal end) and a fresh pool on a new connection whose first frame again
// carries the fence values 1 and 1.
TEST(ProgramSharedProducer, EndsSpoiltSessionsAndComesBackWithAFreshPool) {
  // The stage decides what the loop below waits for and what can be checked. At hello there is no
  // pool to look at, at pool there are refused pools without frames, and only at frames are there
  // pictures with fence values.
  enum class Stage { hello, pool, frames };
  struct Case {
    const char* name;
    std::function<void(TestPresenterOptions&)> setUp;
    const char* error;
    Stage stage;  // how far a session gets before it ends
  };
  const Case cases[] = {
      {"hello naming another process",
       [](auto& o) { o.helloPid = ownPid() + 1; },
       "Program shared-texture ConsumerHello PID does not match the TCP peer owner", Stage::hello},
      {"pool rejected", [](auto& o) { o.ackStatus = 1; },
       "presenter rejected Program shared-texture pool", Stage::pool},
      {"acknowledgement of another pool", [](auto& o) { o.wrongEcho = true; },
       "presenter rejected Program shared-texture pool", Stage::pool},
      {"acknowledgement with another nonce", [](auto& o) { o.wrongNonce = true; },
       "presenter rejected Program shared-texture pool", Stage::pool},
      {"second hello after the acknowledgement",
       [](auto& o) {
         // A hello belongs to the handshake only, so a second one on a running session is a
         // protocol error and leaves an error text, unlike the endings below.
         o.action = PresenterAction::secondHello;
         o.actionAfterFrames = 1;
       },
       "invalid Program shared-texture control message", Stage::frames},
      {"EndSession",
       [](auto& o) {
         o.action = PresenterAction::endSession;
         o.actionAfterFrames = 1;
       },
       "", Stage::frames},
      {"EndSession split in two segments",
       [](auto& o) {
         // TCP keeps no message boundaries, so the receiver has to join the two pieces and treat
         // them as the same normal end.
         o.action = PresenterAction::splitEndSession;
         o.actionAfterFrames = 1;
       },
       "", Stage::frames},
      {"close", [](auto& o) {
         o.action = PresenterAction::close;
         o.actionAfterFrames = 1;
       },
       "", Stage::frames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPresenterOptions options;
    c.setUp(options);
    Rig rig(options);
    ASSERT_TRUE(rig.start());
    auto source = makeSource(*rig.device, 9);
    // Keep offering frames until two sessions have shown theirs (or two pools were refused).
    const std::int64_t deadline = platform::nowNs() + kStateWaitMs * 1'000'000;
    std::uint64_t sequence = 0;
    while (platform::nowNs() < deadline) {
      // Frames are copied before pools. If a new pool appears in between, the last frame does not
      // match it and the loop simply goes round again.
      const auto frames = rig.presenter.frames();
      const auto pools = rig.presenter.pools();
      const bool done =
          c.stage == Stage::hello   ? rig.presenter.connections() >= 2
          : c.stage == Stage::pool ? pools.size() >= 2
                                   : pools.size() >= 2 && !frames.empty() &&
                                         frames.back().metadata.poolId ==
                                             pools.back().descriptor.poolId;
      if (done) {
        break;
      }
      // The result is ignored because between two sessions a frame may well find no session or no
      // ready pool; only what the presenter shows in the end counts.
      rig.submit(source.get(), ++sequence);
      platform::sleepForMs(2);
    }
    const auto pools = rig.presenter.pools();
    if (c.stage == Stage::hello) {
      // The handshake ends before any pool is made, and the producer comes back at once.
      EXPECT_GE(rig.presenter.connections(), 2u);
      EXPECT_TRUE(pools.empty());
    } else {
      ASSERT_GE(pools.size(), 2u);
      // Consecutive identifiers on consecutive connections show that each connection got exactly
      // one new pool and that none was reused.
      EXPECT_EQ(pools[1].descriptor.poolId, pools[0].descriptor.poolId + 1);
      EXPECT_EQ(pools[1].connection, pools[0].connection + 1);
    }
    if (c.stage == Stage::frames) {
      for (const auto& pool : {pools[0], pools[1]}) {
        const auto frames = rig.presenter.frames();
        // Looks for the first frame of each pool by its identifier, since the number of frames
        // shown per session is not fixed.
        const auto first = std::find_if(frames.begin(), frames.end(), [&](const auto& f) {
          return f.metadata.poolId == pool.descriptor.poolId;
        });
        ASSERT_NE(first, frames.end());
        EXPECT_EQ(first->metadata.readyFenceValue, 1u);
        EXPECT_EQ(first->metadata.releaseFenceValue, 1u);
        EXPECT_EQ(first->metadata.slotIndex, 0u);
      }
    }
    // Stopped before the status is read, so that no running session can change the error in the
    // meantime. The text of the last session has to outlive the stop.
    rig.producer->stop();
    EXPECT_EQ(rig.producer->status().error, c.error);
    EXPECT_EQ(handleNamesOf(ownPid()), 0u);
  }
}

// The presenter runs in this process while the configuration authorises the next pid, so the owner
// of the TCP peer never matches. The presenter still counts the connections, but must not be given
// a pool.
TEST(ProgramSharedProducer, AConsumerThatIsNotTheAuthorisedProcessIsRetriedOnlyAfterTheInterval) {
  Rig rig;
  ProgramSharedProducerConfig config = configFor(rig.presenter, ownPid() + 1);
  config.reconnectIntervalMs = 300;
  ASSERT_TRUE(rig.start(config));
  const std::int64_t begin = platform::nowNs();
  ASSERT_TRUE(rig.presenter.waitUntil([](const TestPresenter& p) { return p.connections() >= 3; },
                                      kStateWaitMs));
  // Two waits of the interval lie between the first and the third connection.
  EXPECT_GE(platform::nowNs() - begin, 2 * 300'000'000);
  EXPECT_TRUE(rig.presenter.pools().empty());
  EXPECT_EQ(rig.producer->status().error,
            "Program shared-texture TCP peer is not the authorized Program Output Adapter process");
  EXPECT_FALSE(rig.producer->status().poolReady);
}

// The first part lets the hello wait run out and expects a refusal; the second stops the producer
// during the wait and expects no error text at all.
TEST(ProgramSharedProducer, APresenterThatNeverSaysHelloIsRefusedAndStopInterruptsTheWait) {
  TestPresenterOptions options;
  options.sendHello = false;
  {
    Rig rig(options);
    ASSERT_TRUE(rig.start());
    // A second connection means that the first wait has ended, so its error has been recorded by
    // then.
    ASSERT_TRUE(rig.presenter.waitUntil([](const TestPresenter& p) { return p.connections() >= 2; },
                                        kStateWaitMs));
    EXPECT_EQ(rig.producer->status().error, "invalid Program shared-texture consumer hello");
  }
  Rig rig(options);
  ASSERT_TRUE(rig.start());
  // Makes sure the producer has connected, so that the stop falls in the hello wait and not before
  // the connection.
  ASSERT_TRUE(rig.presenter.waitUntil([](const TestPresenter& p) { return p.connections() >= 1; },
                                      kStateWaitMs));
  // The hello wait lasts a second; a stop shuts the socket down and ends it at once. A stop that
  // waited the wait out would take the whole second.
  const std::int64_t begin = platform::nowNs();
  rig.producer->stop();
  EXPECT_LT(platform::nowNs() - begin, 900'000'000);
  EXPECT_EQ(rig.producer->status().error, "");
}

// A message that was begun but never finished counts as a lost connection and not as an invalid
// message, hence the empty error at the end.
TEST(ProgramSharedProducer, AMessageThatStallsHalfwayEndsTheSessionAsLost) {
  TestPresenterOptions options;
  options.action = PresenterAction::stallMidMessage;
  Rig rig(options);
  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(rig.waitPoolReady());
  // The rest of the message is due within 2 s of its first byte; then the session ends and the
  // producer connects again, with no refusal recorded.
  ASSERT_TRUE(rig.waitPools(2));
  EXPECT_EQ(rig.producer->status().error, "");
}

// Built without Rig because the presenter has to be destroyed in the middle while device and
// producer live on.
TEST(ProgramSharedProducer, NoSessionWhileThePresenterIsGone) {
  auto device = platform::GpuDevice::create();
  auto presenter = std::make_unique<TestPresenter>(TestPresenterOptions{});
  // Saved now, as the presenter is gone by the time the second one has to listen on the same port.
  const std::uint16_t port = presenter->port();
  auto producer = poc::createProgramSharedProducer();
  std::string error;
  ProgramSharedProducerConfig config = configFor(*presenter);
  ASSERT_TRUE(producer->start(device.get(), &device->immediateContext(), config, error));
  ASSERT_TRUE(presenter->waitUntil([](const TestPresenter& p) { return !p.pools().empty(); },
                                   kStateWaitMs));
  // The producer takes the presenter's answer in its own time: the session is up before the
  // presenter goes, or the producer could find the answer only after the presenter has gone.
  ASSERT_TRUE(
      kestova::testing::eventually([&] { return producer->status().poolReady; }, kStateWaitMs));
  presenter.reset();  // closes the connection and stops listening
  auto source = makeSource(*device, 4);
  const SharedFrameMetadata metadata{1, 1, 0, 0, 0};
  // The producer notices the closed connection on its own time. A submit before that could still
  // find the old session and would not return noSession.
  ASSERT_TRUE(kestova::testing::eventually(
      [&] { return !producer->status().connected; }, kStateWaitMs));
  EXPECT_EQ(producer->submitFrame(source.get(), 0, metadata, error),
            SharedSubmitResult::noSession);
  EXPECT_EQ(producer->status().droppedDisconnected, 1u);

  // A presenter that comes back on the same port gets a new pool.
  TestPresenterOptions again;
  again.port = port;
  TestPresenter back(again);
  ASSERT_TRUE(back.listening());
  ASSERT_TRUE(back.waitUntil([](const TestPresenter& p) { return !p.pools().empty(); },
                             kStateWaitMs));
  ASSERT_TRUE(kestova::testing::eventually([&] { return producer->status().poolReady; },
                                           kStateWaitMs));
  EXPECT_EQ(producer->submitFrame(source.get(), 0, metadata, error), SharedSubmitResult::sent);
}

// Starting at the largest value minus 1, the first pool gets the largest value. The next step
// wraps to 0, which is skipped in favour of 1, and then comes 2.
TEST(ProgramSharedProducer, PoolIdentifiersSkipZeroWhenTheCounterWraps) {
  TestPresenterOptions options;
  options.ackStatus = 1;  // every pool is refused, so pools follow each other quickly
  poc::ProgramSharedProducerTestHooks hooks;
  hooks.poolIdCounter = std::numeric_limits<std::uint64_t>::max() - 1;
  Rig rig(options, hooks);
  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(rig.waitPools(3));
  const auto pools = rig.presenter.pools();
  EXPECT_EQ(pools[0].descriptor.poolId, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(pools[1].descriptor.poolId, 1u);
  EXPECT_EQ(pools[2].descriptor.poolId, 2u);
}

// With the fence values set to the top of the 64-bit range there is no higher value left to
// signal. The frame must be refused instead of wrapping round, and the connection stays up.
TEST(ProgramSharedProducer, AnExhaustedFenceRefusesTheFrame) {
  poc::ProgramSharedProducerTestHooks hooks;
  hooks.firstFenceValues = std::numeric_limits<std::uint64_t>::max();
  Rig rig({}, hooks);
  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(rig.waitPoolReady());
  auto source = makeSource(*rig.device, 1);
  std::string error;
  EXPECT_EQ(rig.submit(source.get(), 1, &error), SharedSubmitResult::error);
  EXPECT_EQ(error, "Program shared-texture fence value exhausted");
  EXPECT_TRUE(rig.producer->status().connected);
}

// Runs at least 100 short sessions and compares the open descriptors of the whole process, which
// holds both ends of every connection.
TEST(ProgramSharedProducer, ReconnectionsGrowNeitherDescriptorsNorSharedNames) {
  TestPresenterOptions options;
  options.action = PresenterAction::close;  // ends every session right after its acknowledgement
  options.actionAfterFrames = 0;
  Rig rig(options);
  // Counted with both ends idle: a session in progress holds a pool's worth of descriptors.
  const auto descriptorsBefore = platform::processOpenDescriptorCount(platform::currentProcessId());
  ASSERT_TRUE(descriptorsBefore.has_value());
  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(rig.presenter.waitUntil([](const TestPresenter& p) { return p.pools().size() >= 100; },
                                      60'000));
  // Both ends are stopped before counting again, because each one holds its own handles to the
  // pool.
  rig.producer->stop();
  rig.presenter.stop();
  const auto descriptorsAfter = platform::processOpenDescriptorCount(platform::currentProcessId());
  ASSERT_TRUE(descriptorsAfter.has_value());
  // A pool is ten objects on each end: one leaked session would already show.
  EXPECT_LE(*descriptorsAfter, *descriptorsBefore + 2);
  EXPECT_EQ(handleNamesOf(ownPid()), 0u);
  EXPECT_EQ(rig.producer->status().error, "");
}

// The presenter in a process of its own: the handles travel to another process, and a presenter
// that dies mid-stream leaves the producer running and reconnecting.
TEST(ProgramSharedProducer, APresenterProcessThatDiesLeavesTheProducerRunning) {
  kestova::testing::TempDir folder;
  // The port is picked here because the child gets it on its command line and the producer needs
  // the same number as its endpoint.
  const std::uint16_t port = kestova::testing::freePort();
  auto device = platform::GpuDevice::create();
  auto producer = poc::createProgramSharedProducer();
  kestova::testing::ChildProcess presenter(
      "kestova-test-presenter",
      {"--port", std::to_string(port), "--action", "die", "--after-frames", "3"}, folder.path(),
      "presenter");
  ASSERT_TRUE(presenter.started());
  // The child needs time to open its port; waiting for its output keeps the producer from
  // connecting too early.
  ASSERT_TRUE(presenter.waitForOutput("listening", kStateWaitMs));
  ProgramSharedProducerConfig config;
  config.endpoint = std::to_string(port);
  // The child is the consumer here, so the peer check must accept its pid, and the shared names to
  // look for carry that pid instead of this process's.
  config.consumerPid = static_cast<std::uint32_t>(presenter.pid());
  config.width = kWidth;
  config.height = kHeight;
  std::string error;
  ASSERT_TRUE(producer->start(device.get(), &device->immediateContext(), config, error));
  ASSERT_TRUE(kestova::testing::eventually([&] { return producer->status().poolReady; },
                                           kStateWaitMs));
  EXPECT_EQ(handleNamesOf(config.consumerPid), 0u);
  auto source = makeSource(*device, 6);
  // The same metadata goes with every frame, so this also relies on the producer accepting a
  // repeated sequence number.
  const SharedFrameMetadata metadata{1, 1, 0, 0, 0};
  std::uint64_t sent = 0;
  ASSERT_TRUE(kestova::testing::eventually(
      [&] {
        // Submits until the child has exited. Frames that find no free slot or no session are not
        // counted, so sent covers only those the producer really passed on.
        if (producer->submitFrame(source.get(), 0, metadata, error) == SharedSubmitResult::sent) {
          ++sent;
        }
        return !presenter.running();
      },
      kStateWaitMs));
  // The child dies after three frames, so at least three must have been sent; more may follow
  // before its end is noticed.
  EXPECT_GE(sent, 3u);
  EXPECT_EQ(presenter.waitForExit(kStateWaitMs), 3);
  ASSERT_TRUE(kestova::testing::eventually([&] { return !producer->status().connected; },
                                           kStateWaitMs));
  // The producer is still started but has nobody to send to, which must give noSession and not an
  // error.
  EXPECT_EQ(producer->submitFrame(source.get(), 0, metadata, error), SharedSubmitResult::noSession);
  EXPECT_TRUE(producer->status().started);
  producer->stop();
  EXPECT_EQ(handleNamesOf(config.consumerPid), 0u);
}

}  // namespace

namespace {

// Who holds the capture device while the producer works on it: the calls must pair up and cover
// exactly the frames that reach the GPU (not the ones refused or dropped before it).
struct DeviceLockLog {
  int locks = 0;
  int unlocks = 0;
  bool held = false;
  // Set once a lock arrives while the previous one is still held, and not cleared again, so one
  // overlap anywhere in the run is enough to fail the test.
  bool nested = false;
};

void lockLogged(void* context) {
  auto* log = static_cast<DeviceLockLog*>(context);
  // Has to read held before the next line sets it; the other way round every lock would look
  // nested.
  log->nested = log->nested || log->held;
  log->held = true;
  ++log->locks;
}

void unlockLogged(void* context) {
  auto* log = static_cast<DeviceLockLog*>(context);
  log->held = false;
  ++log->unlocks;
}

TEST(ProgramSharedProducer, TheDeviceLockBracketsTheGpuWorkOfEveryCopiedFrame) {
  TestPresenterOptions options;
  // Slots never come back, so exactly eight frames can be copied and the expected number of locks
  // does not depend on the presenter's speed.
  options.release = ReleaseMode::never;
  Rig rig(options);
  DeviceLockLog log;
  ProgramSharedProducerConfig config = configFor(rig.presenter);
  config.lockDevice = lockLogged;
  config.unlockDevice = unlockLogged;
  // The producer passes this pointer back to both callbacks, which cast it to DeviceLockLog, so it
  // must point to an object of that type.
  config.deviceLockContext = &log;
  ASSERT_TRUE(rig.start(config));
  ASSERT_TRUE(rig.waitPoolReady());
  auto source = makeSource(*rig.device, 3);
  auto larger = makeSource(*rig.device, 3, 1280, 720);
  // Refused for its size, so it must not take the lock; otherwise the count below would be 9.
  EXPECT_EQ(rig.submit(larger.get(), 1), SharedSubmitResult::error);
  for (std::uint64_t frame = 1; frame <= 10; ++frame) {
    rig.submit(source.get(), frame);
  }
  EXPECT_EQ(log.locks, 8);  // eight slots; the last two frames are dropped before any GPU work
  EXPECT_EQ(log.unlocks, 8);
  EXPECT_FALSE(log.held);
  EXPECT_FALSE(log.nested);
}

}  // namespace
