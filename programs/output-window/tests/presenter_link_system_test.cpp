// The presenter against a scripted producer in this process, on a real X server: pools opened
// from shared memory, frames waited on, converted, released and shown, and what ends a session.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "kestova/common/shared_texture_link.hpp"
#include "kestova/output_window/program_shared_presenter.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/shared_gpu.hpp"
#include "kestova/platform/x11_window.hpp"
#include "media_peers.hpp"
#include "scripted_producer.hpp"

namespace {

namespace platform = kestova::platform;
using kestova::testing::eventually;
using media_poc::PresenterStatus;
using media_poc::ProgramSharedPresenter;
using media_poc::ProgramSharedPresenterConfig;
using media_poc::testing::ScriptedProducer;
using media_poc::testing::ScriptedProducerOptions;
using media_poc::testing::Yuv;

// (126 - 16) / 219 * 255 is about 128.1, and chroma of 128 adds no colour, so all three channels
// round to 128.
constexpr Yuv kMidGrey{126, 128, 128};  // studio BT.709: RGB 128, 128, 128

// Takes the first window whose title is exactly equal, so it relies on each test having a title of
// its own.
std::optional<platform::TopLevelWindow> findWindow(const std::string& display,
                                                   const std::string& title) {
  for (const platform::TopLevelWindow& window : platform::listTopLevelWindows(display).windows) {
    if (window.title == title) {
      return window;
    }
  }
  return std::nullopt;
}

// Writes a picture as a binary PPM when KESTOVA_PRESENTER_PICTURES names a folder, so a person
// can look at what the presenter showed.
void keepPicture(const platform::BgraImage& image, const std::string& name) {
  const char* folder = std::getenv("KESTOVA_PRESENTER_PICTURES");
  if (folder == nullptr) {
    return;
  }
  // If the folder cannot be written the stream just fails and the writes do nothing; the test
  // result does not depend on the file.
  std::ofstream out(std::string(folder) + "/" + name + ".ppm", std::ios::binary);
  out << "P6\n" << image.width << " " << image.height << "\n255\n";
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Rows are found through the stride, which may be larger than four times the width.
    const std::uint8_t* row = image.pixels.data() + y * image.stride;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      // The image holds blue, green, red and alpha in that order, while PPM wants red first and
      // has no alpha.
      const char rgb[3] = {static_cast<char>(row[x * 4 + 2]), static_cast<char>(row[x * 4 + 1]),
                           static_cast<char>(row[x * 4 + 0])};
      out.write(rgb, 3);
    }
  }
}

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};

// Does no bounds check: x and y must lie inside the image. The bytes are stored blue first, so
// they are swapped into red, green, blue here.
Rgb pixelAt(const platform::BgraImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.pixels.data() + y * image.stride + x * 4;
  return {p[2], p[1], p[0]};
}

// Each channel is compared by itself, so a tolerance of 0 demands the exact colour and 1 allows
// for one step of rounding.
bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

std::string text(Rgb c) {
  return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

// Gives each test its own presenter, port and window title on one shared X server. Set-up only
// fills the configuration; a test changes size or visibility first and then calls start(), because
// the configuration is handed over there. Tests watch the presenter from outside, through status
// snapshots and through the pixels of its window.
class PresenterLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& xvfb = kestova::testing::sharedXvfb();
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    display_ = xvfb.display();
    port_ = kestova::testing::freePort();
    config_.endpoint = std::to_string(port_);
    config_.display = display_;
    // The counter makes the title unique in this process, which is how the window is found again
    // on the shared server.
    title_ = "Presenter link test " + std::to_string(++counter_);
    // Copying char by char into UTF-16 is right only because the title is plain ASCII.
    config_.title = std::u16string(title_.begin(), title_.end());
    config_.x = 0;
    config_.y = 0;
  }
  // Runs after a failed assertion too, so the tests need not stop the presenter on their early
  // exits.
  void TearDown() override { media_poc::stopPresenter(presenter_); }

  void start() {
    std::string error;
    ASSERT_TRUE(media_poc::startPresenter(presenter_, config_, error)) << error;
  }
  PresenterStatus status() const { return media_poc::presenterSnapshot(presenter_); }
  template <typename Predicate>
  bool statusReaches(Predicate predicate, std::int64_t timeoutMs = 10'000) {
    // Each try passes one snapshot to the predicate, so conditions joined inside it are judged on
    // the same snapshot. Joining them matters where one counter may change before another.
    return eventually([&] { return predicate(status()); }, timeoutMs);
  }

  // The window's picture once `accept` holds for it (the put may still be on its way).
  std::optional<platform::BgraImage> pictureWhen(
      const std::function<bool(const platform::BgraImage&)>& accept) {
    // After a timeout this still holds the last picture read, accepted or not. Having a value
    // therefore does not prove that the picture was accepted, and callers check the pixels again.
    std::optional<platform::BgraImage> last;
    eventually(
        [&] {
          const auto window = findWindow(display_, title_);
          // A window that is not viewable has no picture to read, so the search goes on until it
          // is mapped or time runs out.
          if (!window || !window->viewable) {
            return false;
          }
          last = platform::readWindowPixels(display_, window->id);
          return last.has_value() && accept(*last);
        },
        10'000);
    return last;
  }

  std::string display_;
  std::uint16_t port_ = 0;
  std::string title_;
  ProgramSharedPresenterConfig config_;
  ProgramSharedPresenter presenter_;
  // Google Test makes a new fixture object for each test, so the count has to be static to carry
  // on between them.
  static inline int counter_ = 0;
};

// ---- Pools ------------------------------------------------------------------------------------

TEST_F(PresenterLinkTest, AValidPoolIsOpenedAcknowledgedAndItsFramesReleased) {
  start();
  ScriptedProducer producer;
  ASSERT_TRUE(producer.ready());
  ASSERT_TRUE(producer.connect(port_));
  ASSERT_TRUE(producer.openPool());
  ASSERT_TRUE(statusReaches([](const PresenterStatus& s) { return s.poolReady; }));
  PresenterStatus s = status();
  EXPECT_EQ(s.poolOpenCount, 1u);
  // The epoch is the id the producer gave its pool, not a count made by the presenter.
  EXPECT_EQ(s.poolEpoch, producer.pool().poolId);
  EXPECT_EQ(s.poolWidth, 1920u);
  EXPECT_EQ(s.poolHeight, 1080u);
  EXPECT_EQ(s.presentationWidth, 960u);
  EXPECT_EQ(s.presentationHeight, 540u);
  EXPECT_EQ(s.blackPresents, 1u);
  // No target yet: every frame is released unshown.
  for (std::uint64_t sequence = 1; sequence <= 20; ++sequence) {
    ASSERT_TRUE(producer.sendPicture(5, sequence, {kMidGrey}));
  }
  // The release fence and the status counters are seen separately, so the test waits for the fence
  // to reach 20 and then for the counter to follow.
  ASSERT_TRUE(producer.waitReleased(20, 5'000));
  ASSERT_TRUE(
      statusReaches([](const PresenterStatus& st) { return st.framesReleasedInactive == 20; }));
  s = status();
  EXPECT_EQ(s.framesReceived, 20u);
  EXPECT_EQ(s.framesPresented, 0u);
  EXPECT_EQ(s.protocolErrors, 0u);
  EXPECT_EQ(s.lastSequence, 20u);
}

TEST_F(PresenterLinkTest, PoolsTheGraphicsRefuse) {
  start();
  // An adapter id made up for the test. In the first two cases the producer makes its objects
  // under it, and they differ in what the pool descriptor then says.
  const platform::AdapterLuid forged{0x1234, 0x56};
  const auto boot = platform::bootAdapterLuid();
  ASSERT_TRUE(boot.has_value());
  struct Case {
    const char* name;
    ScriptedProducerOptions options;
    std::function<void(poc::SharedTexturePool&, ScriptedProducer&)> change;
    std::string text;
  };
  // Every case spoils one property of an otherwise valid pool, either in how the objects are made
  // or in the descriptor just before it is sent. With the same forged adapter, a descriptor
  // rewritten to the boot adapter fails on the mismatch, while an unchanged one fails earlier
  // because no such adapter exists.
  const Case cases[] = {
      {"objects on another adapter than the pool names",
       [&] { ScriptedProducerOptions o; o.deviceLuid = forged; return o; }(),
       [&](poc::SharedTexturePool& p, ScriptedProducer&) {
         p.adapterLuidHighPart = boot->highPart;
         p.adapterLuidLowPart = boot->lowPart;
       },
       "shared texture adapter LUID does not match pool descriptor"},
      {"a pool on an adapter this machine lacks",
       [&] { ScriptedProducerOptions o; o.deviceLuid = forged; return o; }(),
       [](poc::SharedTexturePool&, ScriptedProducer&) {},
       "producer D3D11 adapter is not available to presenter"},
      {"textures without the NT-handle flag",
       [] { ScriptedProducerOptions o; o.textureMiscFlags = platform::kMiscShared; return o; }(),
       [](poc::SharedTexturePool&, ScriptedProducer&) {},
       "opened Program shared texture descriptor mismatch"},
      {"textures of another size than the pool's", ScriptedProducerOptions{},
       [](poc::SharedTexturePool& p, ScriptedProducer&) {
         // The textures keep the size they were made with, so only the descriptor claims 1280 by
         // 720.
         p.width = 1280;
         p.height = 720;
       },
       "opened Program shared texture descriptor mismatch"},
      {"a token that names nothing", ScriptedProducerOptions{},
       [](poc::SharedTexturePool& p, ScriptedProducer&) { p.textureHandles[4] ^= 0x5A5A; },
       "open Program shared D3D11 object failed (HRESULT=0x80070002)"},
      {"a fence token in a texture slot", ScriptedProducerOptions{},
       [](poc::SharedTexturePool& p, ScriptedProducer& producer) {
         // A second token for the ready fence, so no value repeats.
         const poc::SharedTexturePool again = producer.makePool();
         p.textureHandles[3] = again.readyFenceHandle;
       },
       "open Program shared D3D11 object failed (HRESULT=0x80070057)"},
      {"another producer process", ScriptedProducerOptions{},
       [](poc::SharedTexturePool& p, ScriptedProducer&) { p.producerPid += 1; },
       "Program shared-texture Pool producer PID does not match the TCP peer owner"},
  };
  // One presenter serves all cases and its counters are not reset, so the expected error count
  // grows with each refusal.
  std::uint64_t refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProducer producer(c.options);
    ASSERT_TRUE(producer.ready());
    ASSERT_TRUE(producer.connect(port_));
    // The pool is changed after it is made and before it is sent, so the acknowledgement must echo
    // the changed descriptor's id and nonce.
    poc::SharedTexturePool pool = producer.makePool();
    c.change(pool, producer);
    const auto ack = producer.sendPool(pool);
    producer.reclaimHandles();
    ASSERT_TRUE(ack.has_value());
    // A refused pool is still answered, with status 1, before the connection is closed.
    EXPECT_EQ(ack->status, 1u);
    EXPECT_EQ(ack->poolId, pool.poolId);
    EXPECT_EQ(ack->sessionNonce, pool.sessionNonce);
    EXPECT_TRUE(producer.waitClosed(5'000));
    ++refusals;
    // Waits for the count and the disconnect in one snapshot, so that lastError below belongs to
    // this case and the next producer finds the place free.
    ASSERT_TRUE(statusReaches([&](const PresenterStatus& s) {
      return s.protocolErrors == refusals && !s.connected;
    }));
    EXPECT_EQ(status().lastError, c.text);
    EXPECT_EQ(status().poolOpenCount, 0u);
    EXPECT_FALSE(status().poolReady);
  }
  // A bad pool is the producer's fault and counts as a protocol error. The presenter stays usable,
  // and polling it still succeeds.
  EXPECT_EQ(status().deviceErrors, 0u);
  std::string error;
  EXPECT_TRUE(media_poc::pollPresenter(presenter_, error)) << error;
}

// ---- Connections ------------------------------------------------------------------------------

TEST_F(PresenterLinkTest, ASecondProducerIsClosedWhileAPoolIsOpenAndReplacesOneWithout) {
  start();
  ScriptedProducer first;
  ASSERT_TRUE(first.connect(port_));
  ASSERT_TRUE(first.openPool());

  // A bare socket shows exactly what arrives on the wire, which a scripted producer's connect
  // would handle itself.
  platform::Socket raw = platform::newTcpSocket();
  ASSERT_TRUE(platform::connectTcpLoopback(raw.get(), port_, platform::nowNs() + 5'000'000'000));
  // Closed without a hello.
  ASSERT_EQ(platform::waitReadableUntil(raw.get(), platform::nowNs() + 5'000'000'000),
            platform::WaitResult::ready);
  std::uint8_t byte = 0;
  // Zero bytes on a readable socket is the end of the stream; a hello would have given one byte.
  EXPECT_EQ(platform::receiveSome(raw.get(), &byte, 1), 0);
  // The first keeps its session.
  ASSERT_TRUE(first.sendPicture(1, 1, {kMidGrey}));
  EXPECT_TRUE(first.waitReleased(1, 5'000));
  // The newcomer that was turned away counts neither as a connection nor as a disconnect.
  EXPECT_EQ(status().connectionCount, 1u);
  EXPECT_EQ(status().disconnectCount, 0u);
  // Ending the first session gives up its pool, which is what lets the next producer in.
  ASSERT_TRUE(first.sendMessage(poc::encodeEndSession()));
  ASSERT_TRUE(first.waitClosed(5'000));
  ASSERT_TRUE(statusReaches([](const PresenterStatus& s) { return s.disconnectCount == 1; }));

  // Without a pool a newcomer replaces the current producer.
  ScriptedProducer waiting;
  // This producer connects but never opens a pool, so it holds its place only until another one
  // arrives.
  ASSERT_TRUE(waiting.connect(port_));
  ScriptedProducer third;
  ASSERT_TRUE(third.connect(port_));
  EXPECT_TRUE(waiting.waitClosed(5'000));
  // The three connections are first, waiting and third; the two that ended are first and waiting.
  ASSERT_TRUE(statusReaches([](const PresenterStatus& s) {
    return s.disconnectCount == 2 && s.connectionCount == 3;
  }));
  ASSERT_TRUE(third.openPool());
  EXPECT_EQ(status().protocolErrors, 0u);
}

TEST_F(PresenterLinkTest, FramingFaultsEndTheSession) {
  start();
  // Each row is sent as raw bytes after a good pool was opened, so the fault ends a live session
  // and must also clear poolReady.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string text;
  } cases[] = {
      {"size 1025",
       [] {
         poc::SharedTextureHeader h;
         h.type = 4;
         // Only the header is sent, with no body behind it, so the size must be refused from the
         // header alone.
         h.messageSize = 1025;
         const auto b = poc::encodeSharedTextureHeader(h);
         return std::vector<std::uint8_t>(b.begin(), b.end());
       }(),
       "invalid Program shared-texture wire header"},
      {"a hello from the producer",
       [] {
         // This message goes from presenter to producer; it is well formed, but its direction
         // makes it invalid here.
         const auto b = poc::encodeConsumerHello({1, 8, 2});
         return std::vector<std::uint8_t>(b.begin(), b.end());
       }(),
       "invalid Program shared-texture wire header"},
      {"54 frames in one send",
       [] {
         std::vector<std::uint8_t> burst;
         for (int i = 0; i < 54; ++i) {
           // The frames hold default values, yet the expected text is the overflow and not bad
           // frame metadata, so the amount of data has to be judged before the frames are.
           const auto b = poc::encodeFrameMetadata({});
           burst.insert(burst.end(), b.begin(), b.end());
         }
         return burst;
       }(),
       "Program shared-texture receive buffer overflow"},
  };
  std::uint64_t errors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProducer producer;
    ASSERT_TRUE(producer.connect(port_));
    ASSERT_TRUE(producer.openPool());
    ASSERT_TRUE(producer.sendBytes(c.bytes));
    EXPECT_TRUE(producer.waitClosed(5'000));
    ++errors;
    ASSERT_TRUE(statusReaches(
        [&](const PresenterStatus& s) { return s.protocolErrors == errors && !s.connected; }));
    EXPECT_EQ(status().lastError, c.text);
    EXPECT_FALSE(status().poolReady);
  }
  // EndSession: a normal end.
  ScriptedProducer producer;
  ASSERT_TRUE(producer.connect(port_));
  ASSERT_TRUE(producer.openPool());
  ASSERT_TRUE(producer.sendMessage(poc::encodeEndSession()));
  EXPECT_TRUE(producer.waitClosed(5'000));
  // Three sessions ended by faults and this one make four disconnects, while the error count stays
  // at three.
  ASSERT_TRUE(statusReaches([](const PresenterStatus& s) { return s.disconnectCount == 4; }));
  EXPECT_EQ(status().protocolErrors, errors);
}

// ---- Frames -----------------------------------------------------------------------------------

TEST_F(PresenterLinkTest, StaleAndRepeatedFrames) {
  start();
  ScriptedProducer producer;
  ASSERT_TRUE(producer.connect(port_));
  ASSERT_TRUE(producer.openPool());
  // A frame of an older pool: counted, the connection stays, the release fence is left alone.
  poc::FrameMetadata stale = producer.nextFrame(1, 1);
  // One below the open pool's id, so the frame looks like a late one from an earlier pool.
  stale.poolId -= 1;
  ASSERT_TRUE(producer.sendFrame(stale));
  ASSERT_TRUE(statusReaches([](const PresenterStatus& s) { return s.staleEpochFrames == 1; }));
  EXPECT_EQ(producer.releasedValue(), 0u);
  // The next frame reuses the stale one's fence values, which the presenter never accepted.
  poc::FrameMetadata good = stale;
  // A copy of the stale frame with the right pool id: slot and fence values stay the same. It
  // works only if the refused frame left no trace in the presenter's record of fence values.
  good.poolId = producer.pool().poolId;
  good.sequence = 2;
  ASSERT_TRUE(producer.fillSlot(good.slotIndex, {kMidGrey}));
  ASSERT_TRUE(producer.sendFrame(good));
  // Once this value is released the presenter has used these fence values, which is why sending
  // the identical frame again is a fault.
  ASSERT_TRUE(producer.waitReleased(good.releaseFenceValue, 5'000));
  // The same fence values again: refused, the session ends.
  ASSERT_TRUE(producer.sendFrame(good));
  EXPECT_TRUE(producer.waitClosed(5'000));
  ASSERT_TRUE(statusReaches([](const PresenterStatus& s) { return s.protocolErrors == 1; }));
  EXPECT_EQ(status().lastError, "invalid Program shared-texture frame metadata");
  // Bad metadata is a protocol error and must not be mistaken for a failure of the graphics
  // device.
  EXPECT_EQ(status().deviceErrors, 0u);
}

TEST_F(PresenterLinkTest, AReadyFenceNeverSignalledIsADeviceErrorAfterAboutASecond) {
  start();
  ScriptedProducer producer;
  ASSERT_TRUE(producer.connect(port_));
  ASSERT_TRUE(producer.openPool());
  const std::int64_t sentAt = platform::nowNs();
  // The false leaves the ready fence unsignalled, so the presenter is told of a frame whose
  // picture never becomes ready.
  ASSERT_TRUE(producer.sendFrame(producer.nextFrame(1, 1), false));
  ASSERT_TRUE(statusReaches([](const PresenterStatus& s) { return s.deviceErrors == 1; }, 10'000));
  const std::int64_t elapsedMs = (platform::nowNs() - sentAt) / 1'000'000;
  // Under 900 ms the presenter would have given up before its wait of about a second; the wide
  // upper bound leaves room for a slow machine.
  EXPECT_GE(elapsedMs, 900);
  EXPECT_LE(elapsedMs, 8'000);
  EXPECT_EQ(status().lastError, "wait Program ready fence failed (HRESULT=0x800705b4)");
  EXPECT_TRUE(producer.waitClosed(5'000));
  // The frame was never used, so its release value must not be signalled even though the session
  // ends.
  EXPECT_EQ(producer.releasedValue(), 0u);
  std::string error;
  // A device error makes polling fail with the same text, unlike the refused pools, after which
  // polling still succeeds.
  EXPECT_FALSE(media_poc::pollPresenter(presenter_, error));
  EXPECT_EQ(error, "wait Program ready fence failed (HRESULT=0x800705b4)");
}

TEST_F(PresenterLinkTest, TheTargetFromItsSequenceOnIsShownAndEveryFrameReleased) {
  start();
  ScriptedProducer producer;
  ASSERT_TRUE(producer.connect(port_));
  ASSERT_TRUE(producer.openPool());
  media_poc::submitReference(presenter_, 44, 100);
  // The target has to be active before frames arrive; otherwise 44/100 could be released as
  // inactive and the counts would change.
  ASSERT_TRUE(statusReaches([](const PresenterStatus& s) { return s.activeSessionId == 44; }));
  const struct {
    std::uint64_t session;
    std::uint64_t sequence;
  } frames[] = {{44, 98}, {44, 99}, {45, 100}, {44, 100}, {44, 101}, {7, 101}, {44, 102}};
  std::uint64_t sent = 0;
  for (const auto& f : frames) {
    ASSERT_TRUE(producer.sendPicture(f.session, f.sequence, {kMidGrey}));
    ++sent;
    // One frame at a time, so each present finds the surface free.
    ASSERT_TRUE(producer.waitReleased(sent, 5'000));
    // Every frame ends in exactly one of these three counters, so their sum reaching the number
    // sent means the last frame has been settled.
    ASSERT_TRUE(statusReaches([&](const PresenterStatus& s) {
      return s.framesPresented + s.framesReleasedInactive + s.presentBusyDrops == sent;
    }));
  }
  const PresenterStatus s = status();
  EXPECT_EQ(s.framesReceived, 7u);
  EXPECT_EQ(s.framesReleasedInactive, 4u);
  // A busy surface may still drop a frame that qualifies, so only the sum of shown and dropped is
  // fixed.
  EXPECT_EQ(s.framesPresented + s.presentBusyDrops, 3u);
  EXPECT_EQ(s.deviceErrors, 0u);
  // Frames that are not shown are released too, so the fence reaches the last of the seven values.
  EXPECT_EQ(producer.releasedValue(), 7u);
}

// ---- Pixels -----------------------------------------------------------------------------------

TEST_F(PresenterLinkTest, BlackBeforeAnyPoolThenAPillarboxedFrame) {
  // The window is twice as wide as a 16:9 picture of height 540, which forces bars at the sides.
  config_.width = 1920;
  config_.height = 540;
  start();
  // Samples every seventh pixel both ways and allows no deviation, since black must be exact.
  auto allBlack = [](const platform::BgraImage& image) {
    for (std::uint32_t y = 0; y < image.height; y += 7) {
      for (std::uint32_t x = 0; x < image.width; x += 7) {
        if (!near(pixelAt(image, x, y), {0, 0, 0}, 0)) {
          return false;
        }
      }
    }
    return true;
  };
  const auto before = pictureWhen(allBlack);
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(allBlack(*before));

  ScriptedProducer producer;
  ASSERT_TRUE(producer.connect(port_));
  ASSERT_TRUE(producer.openPool());
  // Set before the picture is sent, because a frame that arrives without a target is released
  // unshown.
  media_poc::submitReference(presenter_, 3, 1);
  ASSERT_TRUE(producer.sendPicture(3, 1, {kMidGrey}));
  ASSERT_TRUE(producer.waitReleased(1, 5'000));
  const Rgb grey{128, 128, 128};
  // Waits on the centre pixel alone; the loops below then judge the whole of that same picture.
  const auto shown = pictureWhen([&](const platform::BgraImage& image) {
    return near(pixelAt(image, 960, 270), grey, 1);
  });
  ASSERT_TRUE(shown.has_value());
  keepPicture(*shown, "pillarbox");
  ASSERT_EQ(shown->width, 1920u);
  ASSERT_EQ(shown->height, 540u);
  for (std::uint32_t y = 0; y < 540; y += 9) {
    for (std::uint32_t x = 0; x < 1920; x += 3) {
      // A height of 540 gives a width of 960, and (1920 - 960) / 2 leaves 480 black columns on
      // each side. The picture covers columns 480 to 1439.
      const bool inside = x >= 480 && x < 1440;
      const Rgb pixel = pixelAt(*shown, x, y);
      ASSERT_TRUE(near(pixel, inside ? grey : Rgb{0, 0, 0}, inside ? 1 : 0))
          << x << "," << y << " is " << text(pixel);
    }
  }
  // The step of three above lands on 480 and 1440 but misses 479 and 1439, so both sides of each
  // border are checked here.
  for (const std::uint32_t x : {479u, 480u, 1439u, 1440u}) {
    const bool inside = x >= 480 && x < 1440;
    EXPECT_TRUE(near(pixelAt(*shown, x, 100), inside ? grey : Rgb{0, 0, 0}, inside ? 1 : 0))
        << x << " is " << text(pixelAt(*shown, x, 100));
  }
  EXPECT_TRUE(statusReaches([](const PresenterStatus& s) { return s.framesPresented == 1; }));

  // Clearing the target shows black again.
  media_poc::submitReference(presenter_, 0, 0);
  const auto cleared = pictureWhen(allBlack);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(allBlack(*cleared));
}

// 75 % bars through each matrix and range: every bar comes back as the colour its YCbCr values
// stand for.
TEST_F(PresenterLinkTest, BarsInEveryMatrixAndRange) {
  config_.width = 640;
  config_.height = 360;
  start();
  // 191 is 75 % of 255, rounded. The eight bars run from white through the colours to black.
  const std::array<Rgb, 8> bars = {{{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                    {191, 0, 191}, {191, 0, 0}, {0, 0, 191}, {0, 0, 0}}};
  const struct {
    std::uint32_t matrix;
    std::uint32_t range;
  } spaces[] = {{1, 1}, {1, 2}, {0, 1}, {0, 2}};
  std::uint64_t session = 10;
  for (const auto& space : spaces) {
    SCOPED_TRACE("matrix " + std::to_string(space.matrix) + " range " +
                 std::to_string(space.range));
    // The red and blue luma weights of BT.709 for matrix 1 and of BT.601 for matrix 0; green takes
    // what is left of 1.
    const double kr = space.matrix == 1 ? 0.2126 : 0.299;
    const double kb = space.matrix == 1 ? 0.0722 : 0.114;
    // Range 1 puts luma in 16 to 235 and chroma in a span of 224 about 128; range 2 uses all of 0
    // to 255.
    const bool studio = space.range == 1;
    std::vector<Yuv> yuv;
    std::vector<Rgb> expected;
    for (const Rgb& bar : bars) {
      const double r = bar.r / 255.0;
      const double g = bar.g / 255.0;
      const double b = bar.b / 255.0;
      const double luma = kr * r + (1 - kr - kb) * g + kb * b;
      const double pb = (b - luma) / (2 * (1 - kb));
      const double pr = (r - luma) / (2 * (1 - kr));
      auto quantise = [](double v) {
        return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      };
      // The white bar has luma 191 / 255, about 0.749. Studio range gives 16 + 219 * 0.749, which
      // rounds to 180, and full range gives 191; both chroma values are 128.
      const Yuv value{quantise(studio ? 16 + 219 * luma : 255 * luma),
                      quantise(128 + (studio ? 224 : 255) * pb),
                      quantise(128 + (studio ? 224 : 255) * pr)};
      yuv.push_back(value);
      // The colour the quantised values stand for.
      const double y2 = studio ? (value.y - 16) / 219.0 : value.y / 255.0;
      const double pb2 = (value.u - 128) / (studio ? 224.0 : 255.0);
      const double pr2 = (value.v - 128) / (studio ? 224.0 : 255.0);
      // Red and blue follow from their colour differences, and green is then solved from the luma
      // sum. For the studio white bar (180 - 16) / 219 * 255 rounds back to 191. Taking the
      // expected colour from rounded YCbCr keeps the test's own rounding out of the tolerance.
      const double r2 = y2 + 2 * (1 - kr) * pr2;
      const double b2 = y2 + 2 * (1 - kb) * pb2;
      const double g2 = (y2 - kr * r2 - kb * b2) / (1 - kr - kb);
      auto channel = [](double v) { return static_cast<int>(std::clamp(std::lround(v * 255), 0L, 255L)); };
      expected.push_back({channel(r2), channel(g2), channel(b2)});
    }
    ScriptedProducerOptions options;
    // Pool and window have the same size, so a bar keeps its place and width and no scaling blends
    // the colours.
    options.width = 640;
    options.height = 360;
    options.colorMatrix = space.matrix;
    options.nominalRange = space.range;
    ScriptedProducer producer(options);
    ASSERT_TRUE(producer.connect(port_));
    ASSERT_TRUE(producer.openPool());
    // A new session id for each space keeps the target of the previous one from matching, while
    // the sequence can start at 1 again.
    ++session;
    media_poc::submitReference(presenter_, session, 1);
    ASSERT_TRUE(producer.sendPicture(session, 1, yuv));
    ASSERT_TRUE(producer.waitReleased(1, 5'000));
    auto matches = [&](const platform::BgraImage& image) {
      for (std::size_t i = 0; i < bars.size(); ++i) {
        // Eight bars across 640 pixels are 80 wide each, so 40 + 80 * i is the middle of bar i,
        // away from edges where shared chroma mixes neighbours.
        if (!near(pixelAt(image, static_cast<std::uint32_t>(40 + 80 * i), 180), expected[i], 1)) {
          return false;
        }
      }
      return true;
    };
    const auto shown = pictureWhen(matches);
    ASSERT_TRUE(shown.has_value());
    keepPicture(*shown, "bars-" + std::to_string(space.matrix) + "-" + std::to_string(space.range));
    for (std::size_t i = 0; i < bars.size(); ++i) {
      const Rgb pixel = pixelAt(*shown, static_cast<std::uint32_t>(40 + 80 * i), 180);
      EXPECT_TRUE(near(pixel, expected[i], 1))
          << "bar " << i << " is " << text(pixel) << ", expected " << text(expected[i]);
    }
    EXPECT_EQ(status().ycbcrMatrix, space.matrix);
    EXPECT_EQ(status().nominalRange, space.range);
    // The session must end before the loop goes on: while a pool is open, the next producer would
    // be turned away.
    ASSERT_TRUE(producer.sendMessage(poc::encodeEndSession()));
    ASSERT_TRUE(producer.waitClosed(5'000));
  }
  EXPECT_EQ(status().protocolErrors, 0u);
  EXPECT_EQ(status().deviceErrors, 0u);
}

// X keeps no window contents: a part uncovered again is drawn from the last picture while a pool
// is open, and black once the pool is gone.
TEST_F(PresenterLinkTest, AnUncoveredWindowShowsItsLastPictureAgainAndBlackAfterThePool) {
  config_.width = 640;
  config_.height = 360;
  start();
  ScriptedProducerOptions options;
  options.width = 640;
  options.height = 360;
  ScriptedProducer producer(options);
  ASSERT_TRUE(producer.connect(port_));
  ASSERT_TRUE(producer.openPool());
  media_poc::submitReference(presenter_, 3, 1);
  ASSERT_TRUE(producer.sendPicture(3, 1, {kMidGrey}));
  const Rgb grey{128, 128, 128};
  auto everywhere = [](Rgb colour, int tolerance) {
    // The returned check outlives this call, so it must hold colour and tolerance by value and not
    // by reference.
    return [colour, tolerance](const platform::BgraImage& image) {
      for (std::uint32_t y = 0; y < image.height; y += 5) {
        for (std::uint32_t x = 0; x < image.width; x += 5) {
          if (!near(pixelAt(image, x, y), colour, tolerance)) {
            return false;
          }
        }
      }
      return true;
    };
  };
  // The window and its loop are local, so leaving this function destroys them and uncovers the
  // presenter. At 400 by 300 it is smaller than the presenter's window, so only a part has to be
  // drawn again.
  auto cover = [&] {
    // Another client's window over the presenter's, then gone: the server exposes what it hid.
    auto loop = platform::WindowLoop::open(display_);
    ASSERT_TRUE(loop);
    platform::WindowSpec spec;
    spec.width = 400;
    spec.height = 300;
    auto window = loop->createWindow(spec);
    ASSERT_TRUE(window);
    // White differs from both the grey picture and black, so anything left over from the covering
    // window fails either check.
    const std::vector<std::uint8_t> white(400 * 300 * 4, 0xFF);
    ASSERT_TRUE(window->present({white.data(), 400, 300, 400 * 4}));
  };
  ASSERT_TRUE(pictureWhen(everywhere(grey, 1)).has_value());
  cover();
  // No frame was sent since the first picture, so the grey that returns can come only from what
  // the presenter kept.
  const auto uncovered = pictureWhen(everywhere(grey, 1));
  ASSERT_TRUE(uncovered.has_value());
  EXPECT_TRUE(everywhere(grey, 1)(*uncovered));

  ASSERT_TRUE(producer.sendMessage(poc::encodeEndSession()));
  ASSERT_TRUE(producer.waitClosed(5'000));
  // Ending the session must by itself turn the window black, with the target still set and no
  // newcomer connected.
  const auto released = pictureWhen(everywhere({0, 0, 0}, 0));
  ASSERT_TRUE(released.has_value());
  EXPECT_TRUE(everywhere({0, 0, 0}, 0)(*released));
  // The second covering shows that the kept picture went with the pool: the redraw must now be
  // black and not the old grey.
  cover();
  const auto blackAgain = pictureWhen(everywhere({0, 0, 0}, 0));
  ASSERT_TRUE(blackAgain.has_value());
  EXPECT_TRUE(everywhere({0, 0, 0}, 0)(*blackAgain));
}

// A window that is never shown (a headless run) still takes pools and presents frames.
TEST_F(PresenterLinkTest, AHiddenWindowStillPresents) {
  config_.visible = false;
  start();
  ScriptedProducer producer;
  ASSERT_TRUE(producer.connect(port_));
  ASSERT_TRUE(producer.openPool());
  media_poc::submitReference(presenter_, 8, 1);
  for (std::uint64_t sequence = 1; sequence <= 12; ++sequence) {
    ASSERT_TRUE(producer.sendPicture(8, sequence, {kMidGrey}));
    // Waits for each release before the next frame is sent, so the twelve frames do not pile up in
    // the pool.
    ASSERT_TRUE(producer.waitReleased(sequence, 5'000));
  }
  // The window cannot be read while hidden, so the counters stand in for its pixels.
  ASSERT_TRUE(statusReaches([](const PresenterStatus& s) {
    return s.framesPresented + s.presentBusyDrops == 12;
  }));
  // Busy drops could make up the whole sum above, so at least one real present is asked for
  // separately.
  EXPECT_GE(status().framesPresented, 1u);
  EXPECT_EQ(status().deviceErrors, 0u);
  const auto window = findWindow(display_, title_);
  // The window does exist on the server and can be found by title; it is just never mapped for
  // viewing.
  ASSERT_TRUE(window.has_value());
  EXPECT_FALSE(window->viewable);
}

}  // namespace
