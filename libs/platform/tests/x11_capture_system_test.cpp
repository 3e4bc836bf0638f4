// Window capture against real X servers (Xvfb). The test draws its windows with
// plain Xlib on a connection of its own and judges the frames by their pixels,
// sizes and order; waits are on states with generous bounds, and the few
// "nothing more arrives" checks give a wrong frame a quarter of a second to
// show up before they look.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "display_servers.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/x11_capture.hpp"

// Last: Xlib's macros (None, Bool, Status ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "x11_display.hpp"

namespace kp = kestova::platform;
namespace x11 = kestova::platform::x11;
using kestova::testing::XvfbServer;

namespace {

// A private server of the given screen, with further server arguments.
XvfbServer::Options screenOptions(int width, int height, int depth = 24,
                                  std::vector<std::string> extraArguments = {}) {
  XvfbServer::Options options;
  options.width = width;
  options.height = height;
  options.depth = depth;
  options.extraArguments = std::move(extraArguments);
  return options;
}

// Fifteen seconds, the bound of waitFor and of the waits in FrameSink. A wait returns as soon as
// its state holds, so only a failing test takes this long.
constexpr std::int64_t kWaitMs = 15000;

// Waits for a state that no callback announces (polled; the bound is generous).
bool waitFor(const std::function<bool()>& done) {
  // The steady clock keeps the bound right if the system time is set while the test waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!done()) {
    // The state is checked before the deadline, so a condition that already holds succeeds without
    // sleeping, and a timeout gives false instead of throwing.
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The process id of the server of display ":N": the peer of its local socket.
pid_t serverPid(const std::string& display) {
  const int handle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Dropping the first character turns ":99" into "99" and the path into /tmp/.X11-unix/X99. A
  // display name with a host part or a screen suffix would not give a valid path here.
  std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%s",
                display.substr(1).c_str());
  ucred peer{};
  socklen_t length = sizeof peer;
  // The kernel records the credentials of the listening side, so no X request is needed. Any
  // failure, including a socket that could not be made, leaves the pid 0, which the caller must
  // rule out before it sends a signal.
  if (::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockopt(handle, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    peer.pid = 0;
  }
  ::close(handle);
  return peer.pid;
}

// Long enough for a frame that should not exist to be grabbed and delivered.
void giveAWrongFrameTimeToShow() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

// The test's own client: creates windows and draws into them.
class TestClient {
 public:
  // A failed connection leaves the pointer null. Tests check ok() first, because the other methods
  // hand the pointer to Xlib unchecked.
  explicit TestClient(const std::string& display) : display_(x11::openDisplay(display)) {}
  bool ok() const { return display_ != nullptr; }
  Display* get() const { return display_.get(); }
  Window root() const { return DefaultRootWindow(get()); }

  // A window filled with `rgb` (0xRRGGBB on a 24-bit server) by the server
  // itself, so its picture is exact without any drawing by the test.
  Window createWindow(int x, int y, unsigned width, unsigned height, unsigned long rgb,
                      bool map = true, unsigned border = 0) {
    // The position is that of the outer corner of the border, while width and height leave the
    // border out. The border is magenta, a colour no test fills with, so a border pixel that got
    // into a frame would show up in differenceFrom.
    const Window window =
        XCreateSimpleWindow(get(), root(), x, y, width, height, border, 0x00FF00FF, rgb);
    if (map) {
      XMapWindow(get(), window);
    }
    // Xlib buffers requests. The round trip makes sure the server has created the window before
    // its id is used over another connection, such as that of the capture.
    XSync(get(), False);
    return window;
  }

  // Setting the background alone changes nothing on the screen; the clear paints it. On an
  // unmapped window the clear shows nothing, but the server keeps the new background and paints
  // with it when the window is mapped.
  void fill(Window window, unsigned long rgb) {
    XSetWindowBackground(get(), window, rgb);
    XClearWindow(get(), window);
    XSync(get(), False);
  }

  // For tests that call Xlib directly: after this the server has processed their requests, so what
  // follows can count on the new state.
  void sync() { XSync(get(), False); }

 private:
  // Owns the connection. Closing it makes the server destroy the client's windows, unless the
  // close-down mode was changed, so tests need not clean up after a failed assertion.
  x11::DisplayPtr display_;
};

// What a test keeps of a frame: its fields and a packed copy of the grabbed
// pixels.
struct Seen {
  std::uint64_t sequence = 0;
  std::uint32_t contentWidth = 0;
  std::uint32_t contentHeight = 0;
  std::uint32_t textureWidth = 0;
  std::uint32_t textureHeight = 0;
  std::uint32_t rowPitch = 0;
  std::int64_t time = 0;
  kp::CapturePixelFormat format = kp::CapturePixelFormat::bgra8;
  // The address of the leased buffer, kept only to tell buffers apart. The lease may be gone by
  // the time a test looks, so the picture is to be read from `pixels`.
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;  // of `pixels`: the part of the content inside the buffer
  std::uint32_t height = 0;
  // Rows follow each other without padding, whatever the frame's row pitch was. Stays empty for
  // frames that are not bgra8.
  std::vector<std::uint8_t> pixels;  // B, G, R, X
};

// Empty when every pixel is `rgb` (X ignored), else where the first one
// differs.
std::string differenceFrom(const Seen& seen, std::uint32_t rgb) {
  // Without this a frame of another format, which has no copied pixels, would pass as matching
  // every colour.
  if (seen.pixels.empty()) {
    return "no pixels";
  }
  for (std::uint32_t y = 0; y < seen.height; ++y) {
    for (std::uint32_t x = 0; x < seen.width; ++x) {
      // The copy is packed, so the row length is the width and not rowPitch: in a picture 320
      // wide, pixel (2, 1) starts at byte (1 * 320 + 2) * 4 = 1288.
      const std::uint8_t* p = &seen.pixels[(std::size_t{y} * seen.width + x) * 4];
      // The bytes lie in the order B, G, R, so 40 80 C0 in memory becomes 0xC08040. The fourth
      // byte is left out of the comparison.
      const std::uint32_t got = (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
      if (got != rgb) {
        char text[96];
        std::snprintf(text, sizeof text, "pixel (%u, %u) is %06X, not %06X", x, y, got, rgb);
        return text;
      }
    }
  }
  return {};
}

// Collects frames on the capture thread; the test waits on what it has
// collected.
class FrameSink {
 public:
  // With holdLeases the sink keeps every frame until takeHeld, so its buffers stay out of the
  // pool. Otherwise each frame is dropped as soon as take has copied it.
  explicit FrameSink(bool holdLeases = false) : holdLeases_(holdLeases) {}

  // The callbacks keep a pointer to this sink, so it must outlive the capture. The tests declare
  // the sink before the capture, which is therefore destroyed first.
  kp::WindowCaptureOptions options(const std::string& display, Window window) {
    kp::WindowCaptureOptions options;
    options.display = display;
    options.window = window;
    options.onFrame = [this](kp::CaptureFrame frame) { take(std::move(frame)); };
    options.onEnded = [this](kp::CaptureEndReason reason) {
      std::lock_guard lock(mutex_);
      // All reasons are kept, not just the latest, so a test can see that onEnded came exactly
      // once.
      endReasons_.push_back(reason);
      changed_.notify_all();
    };
    return options;
  }

  // The predicate runs with mutex_ held and must use only the vector it is given: calling count()
  // or last() from it would lock the same mutex again. It is tested before the first wait, so a
  // frame that came earlier is not missed. False means the time ran out.
  bool waitUntil(const std::function<bool(const std::vector<Seen>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                             [&] { return done(frames_); });
  }
  bool waitForCount(std::size_t count) {
    return waitUntil([count](const auto& frames) { return frames.size() >= count; });
  }
  // Until the newest frame shows `rgb` everywhere.
  bool waitForColour(std::uint32_t rgb) {
    // Only the newest frame counts. Several changes may be grabbed as one picture, so a colour in
    // between need not have a frame of its own, and an older match may already be out of date.
    return waitUntil([rgb](const auto& frames) {
      return !frames.empty() && differenceFrom(frames.back(), rgb).empty();
    });
  }
  bool waitForEnd() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                             [&] { return !endReasons_.empty(); });
  }

  // Returns a copy, so the test can look through the frames without the lock while the capture
  // thread adds more.
  std::vector<Seen> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  Seen last() const {
    std::lock_guard lock(mutex_);
    // With no frame yet this is a default Seen, whose sequence is 0 and whose pixels are empty, so
    // differenceFrom reports "no pixels" rather than reading out of range.
    return frames_.empty() ? Seen{} : frames_.back();
  }
  std::vector<kp::CaptureEndReason> endReasons() const {
    std::lock_guard lock(mutex_);
    return endReasons_;
  }
  // For failure messages: how many frames came, the newest one's colour and how
  // delivery ended.
  std::string summary() const {
    std::lock_guard lock(mutex_);
    std::string text = std::to_string(frames_.size()) + " frames";
    if (!frames_.empty()) {
      // The top left pixel stands for the whole picture here. A frame without copied pixels is
      // printed as 000000.
      const std::uint8_t* p =
          frames_.back().pixels.empty() ? nullptr : frames_.back().pixels.data();
      char colour[32];
      std::snprintf(
          colour, sizeof colour, ", newest %06X",
          p == nullptr ? 0u : (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0]);
      text += colour;
    }
    text += endReasons_.empty()
                ? ", delivering"
                : ", ended (reason " + std::to_string(static_cast<int>(endReasons_.front())) + ")";
    return text;
  }

  std::vector<kp::CaptureFrame> takeHeld() {
    std::lock_guard lock(mutex_);
    // Moving the vector out leaves held_ empty, so a second call returns only the frames that came
    // in between. The caller then owns the leases and decides when the buffers go back.
    return std::move(held_);
  }

  // Set on the capture thread by the first frame.
  pthread_t captureThread() const { return captureThread_; }
  // Every signal the capture thread must keep off was blocked there.
  bool signalsBlocked() const { return signalsBlocked_; }

 private:
  // Runs on the capture thread. The pixels are copied before the lock is taken, so tests that look
  // at the sink do not wait for the copy. Unless leases are held, the frame dies at the end of
  // this call.
  void take(kp::CaptureFrame frame) {
    Seen seen;
    seen.sequence = frame.sequence();
    seen.contentWidth = frame.contentWidth();
    seen.contentHeight = frame.contentHeight();
    seen.textureWidth = frame.textureWidth();
    seen.textureHeight = frame.textureHeight();
    seen.rowPitch = frame.rowPitch();
    seen.time = frame.timeQpc100ns();
    seen.format = frame.pixelFormat();
    seen.data = frame.data();
    if (seen.format == kp::CapturePixelFormat::bgra8) {
      // The content can be larger than the buffer after the window has grown. Content of 400 x 120
      // in a buffer of 320 x 240 gives 320 x 120 pixels to copy; reading the full content width
      // would run past the row.
      seen.width = std::min(seen.contentWidth, seen.textureWidth);
      seen.height = std::min(seen.contentHeight, seen.textureHeight);
      seen.pixels.resize(std::size_t{seen.width} * seen.height * 4);
      // Copied row by row because source rows are rowPitch bytes apart, which may be more than
      // width * 4, while the copy is packed.
      for (std::uint32_t y = 0; y < seen.height; ++y) {
        std::memcpy(&seen.pixels[std::size_t{y} * seen.width * 4],
                    frame.data() + std::size_t{y} * frame.rowPitch(), std::size_t{seen.width} * 4);
      }
    }
    sigset_t mask;
    // With a null new set the call changes nothing and only reads the mask of the calling thread,
    // here the capture thread.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    bool blocked = true;
    for (const int signalNumber : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE}) {
      blocked = blocked && sigismember(&mask, signalNumber) == 1;
    }
    std::lock_guard lock(mutex_);
    // Written once, before the first frame becomes visible under the lock. A test that has waited
    // for a frame can therefore read both fields without locking, and later frames do not touch
    // them.
    if (frames_.empty()) {
      captureThread_ = pthread_self();
      signalsBlocked_ = blocked;
    }
    frames_.push_back(std::move(seen));
    // The move comes after everything has been read from the frame, since a moved-from lease no
    // longer stands for a buffer.
    if (holdLeases_) {
      held_.push_back(std::move(frame));
    }
    // One notification serves the different conditions that tests wait on; each waiter checks its
    // own predicate again.
    changed_.notify_all();
  }

  const bool holdLeases_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> frames_;
  std::vector<kp::CaptureFrame> held_;
  std::vector<kp::CaptureEndReason> endReasons_;
  pthread_t captureThread_{};
  bool signalsBlocked_ = false;
};

// The tests share one server, but each has its own client, whose windows go when client_ is
// destroyed after the test body. Tests that need another screen or a window manager, or that kill
// the server, start a server of their own.
class WindowCaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    XvfbServer& server = kestova::testing::sharedXvfb();
    // A fatal failure in SetUp skips the test body, so the tests can use display_ and client_
    // without checking them.
    ASSERT_TRUE(server.running()) << server.error();
    display_ = server.display();
    client_ = std::make_unique<TestClient>(display_);
    ASSERT_TRUE(client_->ok());
  }

  std::string display_;
  std::unique_ptr<TestClient> client_;
};

// The colours differ in every channel, so a test can tell them apart by a single byte. In memory
// order, the byte at index 2 is the red one: C0 for orange, 10 for teal and FF for white.
constexpr std::uint32_t kOrange = 0xC08040;
constexpr std::uint32_t kTeal = 0x10A0B0;
constexpr std::uint32_t kWhite = 0xFFFFFF;

}  // namespace

// Each case is captured twice: the picture at start and one after a fill. Both must show the
// window's own colour everywhere, though part of it is hidden or off the screen, where reading the
// screen would give white or nothing.
TEST_F(WindowCaptureTest, PicturesAreTheWindowsOwnWhereverItLiesAndWhateverCoversIt) {
  struct Case {
    const char* name;
    int x;
    int y;
    unsigned width;
    unsigned height;
    unsigned border;
    bool covered;  // a second window over its left half
  };
  // The offsets place a known part outside a screen of 1920 x 1080: x = 1760 with a width of 320
  // leaves 160 columns beyond the right edge, and (-160, -120) leaves only the lower right 160 x
  // 120 pixels visible.
  const Case cases[] = {
      {"alone", 100, 100, 320, 240, 0, false},
      {"with a border", 100, 100, 320, 240, 6, false},
      {"half covered", 100, 100, 320, 240, 0, true},
      {"half beyond the right edge", 1920 - 160, 300, 320, 240, 0, false},
      {"three quarters beyond the top left corner", -160, -120, 320, 240, 0, false},
      {"covered and beyond the bottom edge", 500, 1080 - 120, 320, 240, 3, true},
      {"the whole screen, half covered", 0, 0, 1920, 1080, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Window window =
        client_->createWindow(c.x, c.y, c.width, c.height, kOrange, true, c.border);
    Window cover = 0;
    if (c.covered) {
      // Created after the window and so stacked above it. White pixels in a frame would mean that
      // the cover had been grabbed.
      cover = client_->createWindow(c.x, c.y, c.width / 2, c.height, kWhite);
    }
    FrameSink sink;
    kp::WindowCapture capture;
    const kp::CaptureStartResult result = capture.start(sink.options(display_, window));
    ASSERT_TRUE(result.ok()) << result.detail;
    // The item size leaves out the border: the case with a border of 6 still reports 320 x 240.
    EXPECT_EQ(capture.itemWidth(), c.width);
    EXPECT_EQ(capture.itemHeight(), c.height);
    EXPECT_EQ(capture.pixelFormat(), kp::CapturePixelFormat::bgra8);

    ASSERT_TRUE(sink.waitForCount(1)) << sink.summary();
    const Seen first = sink.last();
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_EQ(first.format, kp::CapturePixelFormat::bgra8);
    EXPECT_EQ(first.contentWidth, c.width);
    EXPECT_EQ(first.contentHeight, c.height);
    EXPECT_EQ(first.textureWidth, c.width);
    EXPECT_EQ(first.textureHeight, c.height);
    // Rows may be padded, so the pitch has only a lower bound.
    EXPECT_GE(first.rowPitch, c.width * 4);
    EXPECT_EQ(differenceFrom(first, kOrange), "") << "at start";

    // Drawn while covered or off screen: the hidden part must change too.
    client_->fill(window, kTeal);
    EXPECT_TRUE(sink.waitForColour(kTeal))
        << differenceFrom(sink.last(), kTeal) << "; " << sink.summary();

    // Stopped before the window is destroyed, so the case does not end with windowDestroyed.
    capture.stop();
    if (cover != 0) {
      XDestroyWindow(client_->get(), cover);
    }
    XDestroyWindow(client_->get(), window);
    client_->sync();
  }
}

// Counts frames exactly while single changes are made, then checks number and spacing in a burst
// where the exact count depends on timing.
TEST_F(WindowCaptureTest, FramesComeAtStartAndOncePerBatchOfChangesOnly) {
  const Window window = client_->createWindow(200, 200, 256, 128, kOrange);
  const Window other = client_->createWindow(900, 200, 100, 100, kWhite);
  FrameSink sink;
  kp::WindowCapture capture;
  ASSERT_TRUE(capture.start(sink.options(display_, window)).ok());
  ASSERT_TRUE(sink.waitForCount(1)) << sink.summary();

  // Nothing of the window's own picture changes: no frame, and never a periodic
  // one. (Moving the window or uncovering it is reported as damage by the
  // server; those are not used here.)
  const Window cover = client_->createWindow(240, 220, 200, 100, kWhite);
  client_->fill(cover, kTeal);
  client_->fill(other, kTeal);
  giveAWrongFrameTimeToShow();
  EXPECT_EQ(sink.count(), 1u) << "a frame without a change";

  client_->fill(window, kTeal);
  ASSERT_TRUE(sink.waitForCount(2)) << sink.summary();
  EXPECT_EQ(differenceFrom(sink.last(), kTeal), "");
  // Waiting for the second frame proves only that it came; a surplus third one would need this
  // time to appear.
  giveAWrongFrameTimeToShow();
  EXPECT_EQ(sink.count(), 2u) << "one change gave more than one frame";

  // A burst of changes is grabbed in batches, at most one per 60 Hz period, and
  // its last picture always arrives.
  constexpr int kBurst = 60;
  for (int i = 0; i < kBurst; ++i) {
    // The last round has i = 59, which is odd, so the burst ends in orange.
    XSetWindowBackground(client_->get(), window, i % 2 == 0 ? kWhite : kOrange);
    XClearWindow(client_->get(), window);
    // Sends each change to the server at once. Left in Xlib's buffer, the changes would arrive
    // together and the burst would test less.
    XFlush(client_->get());
  }
  client_->sync();
  ASSERT_TRUE(sink.waitForColour(kOrange)) << sink.summary();
  const std::vector<Seen> frames = sink.frames();
  // Two frames came before the burst, so the rest belong to it. The earlier wait for two frames
  // also keeps the unsigned subtraction from wrapping.
  EXPECT_LT(frames.size() - 2, static_cast<std::size_t>(kBurst)) << "changes were not coalesced";
  for (std::size_t i = 1; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].sequence, frames[i - 1].sequence + 1);
    // Frame times count units of 100 ns, hence the division: an interval of 10,000,000 ns would be
    // 100,000 units. The loop also covers the frames before the burst.
    EXPECT_GE(frames[i].time - frames[i - 1].time, kp::WindowCapture::kMinGrabIntervalNs / 100);
  }
}

TEST_F(WindowCaptureTest, UnderAReparentingWindowManagerOnlyTheClientsPictureIsGrabbed) {
  // A server of its own, because a window manager on the shared one would reparent the windows of
  // the other tests as well.
  XvfbServer server(screenOptions(800, 600));
  ASSERT_TRUE(server.running()) << server.error();
  kestova::testing::OpenboxSession manager(server.display());
  ASSERT_TRUE(manager.running()) << manager.error();
  TestClient client(server.display());
  ASSERT_TRUE(client.ok());
  const Window window = client.createWindow(50, 50, 240, 160, kOrange);
  // Managed: inside openbox's decorated frame, and viewable once the frame is
  // mapped.
  ASSERT_TRUE(waitFor([&] {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    XWindowAttributes attributes{};
    // The parent tells whether the window was reparented: it is the root until the manager puts
    // its frame in between. Xlib allocates the child list, which has to be freed on every poll
    // though it is not used.
    const bool ok = XQueryTree(client.get(), window, &root, &parent, &children, &count) != 0;
    if (children != nullptr) {
      XFree(children);
    }
    // IsViewable also requires every ancestor to be mapped, so a window that is mapped inside a
    // frame not yet mapped does not pass.
    return ok && parent != root && XGetWindowAttributes(client.get(), window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
  }));

  FrameSink sink;
  kp::WindowCapture capture;
  ASSERT_TRUE(capture.start(sink.options(server.display(), window)).ok());
  ASSERT_TRUE(sink.waitForCount(1)) << sink.summary();
  EXPECT_EQ(sink.last().contentWidth, 240u);
  EXPECT_EQ(sink.last().contentHeight, 160u);
  EXPECT_EQ(differenceFrom(sink.last(), kOrange), "") << "decorations in the picture";
  client.fill(window, kTeal);
  EXPECT_TRUE(sink.waitForColour(kTeal))
      << differenceFrom(sink.last(), kTeal) << "; " << sink.summary();
}

// The buffer keeps the 320 x 240 of the start, while the content size follows the window. At 400 x
// 120 the frame reports that content size, and 320 x 120 pixels of it lie in the buffer.
TEST_F(WindowCaptureTest, ContentFollowsTheWindowSizeInsideTheItemSizedBuffer) {
  struct Case {
    const char* name;
    unsigned width;
    unsigned height;
  };
  const Case cases[] = {
      {"smaller", 200, 100},
      {"larger", 400, 300},
      {"wider and lower", 400, 120},
      {"narrower and taller", 160, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Window window = client_->createWindow(50, 50, 320, 240, kOrange);
    FrameSink sink;
    kp::WindowCapture capture;
    ASSERT_TRUE(capture.start(sink.options(display_, window)).ok());
    ASSERT_TRUE(sink.waitForCount(1)) << sink.summary();

    XResizeWindow(client_->get(), window, c.width, c.height);
    client_->sync();
    // Frames of the old size may still come first, so the wait is for the size and not for a
    // count. back() is valid because a frame has already arrived.
    ASSERT_TRUE(sink.waitUntil([&](const auto& frames) {
      return frames.back().contentWidth == c.width && frames.back().contentHeight == c.height;
    }));
    const Seen resized = sink.last();
    EXPECT_EQ(resized.textureWidth, 320u);
    EXPECT_EQ(resized.textureHeight, 240u);
    // Also covers area gained by growing: the server paints it with the window's background, which
    // is still orange.
    EXPECT_EQ(differenceFrom(resized, kOrange), "") << "the part inside the buffer";

    // Later changes keep the new size.
    client_->fill(window, kTeal);
    ASSERT_TRUE(sink.waitForColour(kTeal)) << sink.summary();
    EXPECT_EQ(sink.last().contentWidth, c.width);
    EXPECT_EQ(sink.last().contentHeight, c.height);

    capture.stop();
    XDestroyWindow(client_->get(), window);
    client_->sync();
  }
}

TEST_F(WindowCaptureTest, AnUnmappedWindowGivesNoFramesUntilItIsMappedAgain) {
  const Window window = client_->createWindow(100, 100, 200, 150, kOrange);
  FrameSink sink;
  kp::WindowCapture capture;
  ASSERT_TRUE(capture.start(sink.options(display_, window)).ok());
  ASSERT_TRUE(sink.waitForCount(1)) << sink.summary();

  // The fill and the resize fall in the unmapped time on purpose. Neither may give a frame, yet
  // the first picture after mapping must show both.
  XUnmapWindow(client_->get(), window);
  client_->fill(window, kTeal);
  XResizeWindow(client_->get(), window, 180, 140);
  client_->sync();
  giveAWrongFrameTimeToShow();
  EXPECT_EQ(sink.count(), 1u) << "a frame while unmapped";
  EXPECT_TRUE(capture.running());

  XMapWindow(client_->get(), window);
  client_->sync();
  ASSERT_TRUE(sink.waitForColour(kTeal)) << sink.summary();
  EXPECT_EQ(sink.last().contentWidth, 180u);
  EXPECT_EQ(sink.last().contentHeight, 140u);
}

TEST_F(WindowCaptureTest, AWindowUnmappedAtStartGivesItsFirstFrameWhenMapped) {
  const Window window = client_->createWindow(100, 100, 200, 150, kOrange, /*map=*/false);
  FrameSink sink;
  kp::WindowCapture capture;
  ASSERT_TRUE(capture.start(sink.options(display_, window)).ok());
  // The size is known from the start although there is no picture yet.
  EXPECT_EQ(capture.itemWidth(), 200u);
  giveAWrongFrameTimeToShow();
  EXPECT_EQ(sink.count(), 0u);

  XMapWindow(client_->get(), window);
  client_->sync();
  ASSERT_TRUE(sink.waitForColour(kOrange)) << sink.summary();
  // The time without frames used up no sequence number.
  EXPECT_EQ(sink.last().sequence, 1u);
}

TEST_F(WindowCaptureTest, ADestroyedWindowEndsDeliveryWithoutAnError) {
  const Window window = client_->createWindow(100, 100, 200, 150, kOrange);
  // Keeps the lease so that the buffer can be read after the window has gone.
  FrameSink sink(/*holdLeases=*/true);
  kp::WindowCapture capture;
  ASSERT_TRUE(capture.start(sink.options(display_, window)).ok());
  ASSERT_TRUE(sink.waitForCount(1)) << sink.summary();
  EXPECT_TRUE(capture.running());
  EXPECT_EQ(capture.endReason(), kp::CaptureEndReason::none);

  XDestroyWindow(client_->get(), window);
  client_->sync();
  ASSERT_TRUE(sink.waitForEnd());
  // The whole list is compared, so a second call of onEnded would fail as well as a wrong reason.
  // The next two checks rely on the capture having set its reason and its running state before it
  // calls onEnded.
  EXPECT_EQ(sink.endReasons(), std::vector{kp::CaptureEndReason::windowDestroyed});
  EXPECT_EQ(capture.endReason(), kp::CaptureEndReason::windowDestroyed);
  EXPECT_FALSE(capture.running());
  EXPECT_EQ(sink.count(), 1u);

  // The held frame is still whole, and stop keeps the reason.
  std::vector<kp::CaptureFrame> held = sink.takeHeld();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].data()[2], 0xC0);
  capture.stop();
  EXPECT_EQ(capture.endReason(), kp::CaptureEndReason::windowDestroyed);
  EXPECT_EQ(sink.endReasons().size(), 1u);
}

TEST_F(WindowCaptureTest, ALostServerEndsDeliveryWithoutAnError) {
  // Owned by this test because it gets killed; the shared server must survive for the others.
  auto server = std::make_unique<XvfbServer>(screenOptions(640, 480));
  ASSERT_TRUE(server->running()) << server->error();
  Window window = 0;
  {
    // The block closes the test's own connection before the server dies, so no Xlib call of the
    // test meets a broken connection.
    TestClient client(server->display());
    ASSERT_TRUE(client.ok());
    window = client.createWindow(10, 10, 100, 80, kOrange);
    // The window must outlive this client for the server to keep it.
    XSetCloseDownMode(client.get(), RetainPermanent);
    client.sync();
  }
  FrameSink sink(/*holdLeases=*/true);
  kp::WindowCapture capture;
  ASSERT_TRUE(capture.start(sink.options(server->display(), window)).ok());
  ASSERT_TRUE(sink.waitForColour(kOrange)) << sink.summary();

  // Killed outright, as a crash would end it: a server that shuts down in order
  // destroys its windows first, which is the ordinary end of delivery instead.
  const pid_t pid = serverPid(server->display());
  // Zero is the failure value of serverPid and must not be passed on as a process to signal.
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(kp::signalProcess(pid, kp::Process::Signal::kill));
  ASSERT_TRUE(sink.waitForEnd());
  EXPECT_EQ(capture.endReason(), kp::CaptureEndReason::connectionLost);
  EXPECT_FALSE(capture.running());
  std::vector<kp::CaptureFrame> held = sink.takeHeld();
  ASSERT_EQ(held.size(), 1u);
  // Index 0 is the blue byte of orange, 0x40.
  EXPECT_EQ(held[0].data()[0], 0x40) << "the held frame outlives the server";
}

// The sink copies no pixels of frames that are not bgra8, so only the format and the sizes are
// checked here.
TEST_F(WindowCaptureTest, ServersOfOtherDepthsFlagTheirFramesAsNotBgra) {
  for (const int depth : {16, 30}) {
    SCOPED_TRACE(depth);
    XvfbServer server(screenOptions(640, 480, depth));
    ASSERT_TRUE(server.running()) << server.error();
    TestClient client(server.display());
    ASSERT_TRUE(client.ok());
    ASSERT_EQ(DefaultDepth(client.get(), DefaultScreen(client.get())), depth);
    // The pixel value fits in both depths; which colour it shows does not matter.
    const Window window = client.createWindow(10, 10, 120, 90, 0x3F);
    FrameSink sink;
    kp::WindowCapture capture;
    const kp::CaptureStartResult result = capture.start(sink.options(server.display(), window));
    ASSERT_TRUE(result.ok()) << result.detail;
    EXPECT_EQ(capture.pixelFormat(), kp::CapturePixelFormat::other);
    ASSERT_TRUE(sink.waitForCount(1)) << sink.summary();
    const Seen frame = sink.last();
    EXPECT_EQ(frame.format, kp::CapturePixelFormat::other);
    EXPECT_EQ(frame.contentWidth, 120u);
    EXPECT_EQ(frame.contentHeight, 90u);
    EXPECT_EQ(frame.textureWidth, 120u);
    EXPECT_EQ(frame.textureHeight, 90u);
  }
}

TEST_F(WindowCaptureTest, AnArgbWindowIsBgraWithItsAlphaIgnored) {
  XVisualInfo argb{};
  ASSERT_TRUE(
      XMatchVisualInfo(client_->get(), DefaultScreen(client_->get()), 32, TrueColor, &argb));
  XSetWindowAttributes attributes{};
  // A window whose depth differs from its parent's needs its own colormap and border pixel. With
  // the defaults taken from the parent, the server would refuse it with BadMatch.
  attributes.colormap = XCreateColormap(client_->get(), client_->root(), argb.visual, AllocNone);
  attributes.border_pixel = 0;
  // Gives 0x80C08040, in memory 40 80 C0 80. The comparison skips the last byte, so the frame must
  // equal plain orange: the colours may not be scaled by the alpha.
  attributes.background_pixel = 0x80000000 | kOrange;  // half transparent
  const Window window =
      XCreateWindow(client_->get(), client_->root(), 20, 20, 100, 60, 0, 32, InputOutput,
                    argb.visual, CWColormap | CWBorderPixel | CWBackPixel, &attributes);
  XMapWindow(client_->get(), window);
  client_->sync();

  FrameSink sink;
  kp::WindowCapture capture;
  ASSERT_TRUE(capture.start(sink.options(display_, window)).ok());
  EXPECT_EQ(capture.pixelFormat(), kp::CapturePixelFormat::bgra8);
  ASSERT_TRUE(sink.waitForCount(1)) << sink.summary();
  EXPECT_EQ(differenceFrom(sink.last(), kOrange), "");
  capture.stop();
  XDestroyWindow(client_->get(), window);
  XFreeColormap(client_->get(), attributes.colormap);
  client_->sync();
}

TEST_F(WindowCaptureTest, StartFailsClearlyForWindowsThatCannotBeCaptured) {
  const Window destroyed = client_->createWindow(0, 0, 50, 50, kOrange);
  XDestroyWindow(client_->get(), destroyed);
  const Window live = client_->createWindow(0, 0, 50, 50, kOrange);
  XSetWindowAttributes attributes{};
  // The X protocol demands depth 0 and border 0 for an InputOnly window. Such a window has no
  // pixels, so there is nothing to capture even though it is mapped.
  const Window inputOnly = XCreateWindow(client_->get(), client_->root(), 0, 0, 50, 50, 0, 0,
                                         InputOnly, CopyFromParent, 0, &attributes);
  XMapWindow(client_->get(), inputOnly);
  client_->sync();

  struct Case {
    const char* name;
    std::string display;
    // Wider than the 32 bits of an X id, so that a case can hold an id beyond them: a live id of
    // 0x200001 becomes 0x100200001.
    std::uint64_t window;
    kp::CaptureStartStatus status;
  };
  const Case cases[] = {
      {"id 0", display_, 0, kp::CaptureStartStatus::windowNotFound},
      {"destroyed window", display_, destroyed, kp::CaptureStartStatus::windowNotFound},
      // Cut to 32 bits this would name the live window.
      {"id beyond 32 bits", display_, (std::uint64_t{1} << 32) | live,
       kp::CaptureStartStatus::windowNotFound},
      {"root window", display_, client_->root(), kp::CaptureStartStatus::windowNotCapturable},
      {"input-only window", display_, inputOnly, kp::CaptureStartStatus::windowNotCapturable},
      {"no such display", "unix:65533", live, kp::CaptureStartStatus::displayUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameSink sink;
    kp::WindowCapture capture;
    const kp::CaptureStartResult result = capture.start(sink.options(c.display, c.window));
    EXPECT_EQ(result.status, c.status) << result.detail;
    // Every failure must bring both a code and a text, whatever its status.
    EXPECT_NE(result.code, 0u);
    EXPECT_FALSE(result.detail.empty());
    EXPECT_FALSE(capture.running());
    EXPECT_EQ(sink.count(), 0u);
  }
  FrameSink sink;
  kp::WindowCapture capture;
  // The same object fails first and then starts. Only a start that succeeded uses a capture up, as
  // the alreadyStarted check in the stop test shows.
  EXPECT_EQ(capture.start(sink.options(display_, 0)).code, kp::kErrorInvalidParameter);
  EXPECT_TRUE(capture.start(sink.options(display_, live)).ok()) << "a failed start may be retried";
}

TEST_F(WindowCaptureTest, AServerWithoutAnExtensionIsUnsupported) {
  for (const char* extension : {"Composite", "DAMAGE", "XFIXES", "MIT-SHM"}) {
    SCOPED_TRACE(extension);
    // Extensions are switched off on the server's command line, so each case needs a fresh server.
    XvfbServer server(screenOptions(320, 240, 24, {"-extension", extension}));
    ASSERT_TRUE(server.running()) << server.error();
    TestClient client(server.display());
    ASSERT_TRUE(client.ok());
    const Window window = client.createWindow(0, 0, 64, 64, kOrange);
    FrameSink sink;
    kp::WindowCapture capture;
    const kp::CaptureStartResult result = capture.start(sink.options(server.display(), window));
    EXPECT_EQ(result.status, kp::CaptureStartStatus::unsupported) << result.detail;
    EXPECT_NE(result.code, 0u);
    EXPECT_FALSE(capture.running());
  }
}

TEST_F(WindowCaptureTest, LeasesHoldThePoolAndAFullPoolSkipsWithoutLosingTheNewestPicture) {
  const Window window = client_->createWindow(100, 100, 160, 120, kOrange);
  FrameSink sink(/*holdLeases=*/true);
  // On the heap so that the test can destroy the capture while it still holds leases.
  auto capture = std::make_unique<kp::WindowCapture>();
  ASSERT_TRUE(capture->start(sink.options(display_, window)).ok());
  ASSERT_TRUE(sink.waitForCount(1)) << sink.summary();
  // Each fill waits for its frame before the next one. Otherwise two changes could be grabbed as
  // one picture and fewer than three buffers would be leased.
  client_->fill(window, kTeal);
  ASSERT_TRUE(sink.waitForCount(2)) << sink.summary();
  client_->fill(window, kWhite);
  ASSERT_TRUE(sink.waitForCount(3)) << sink.summary();
  std::vector<kp::CaptureFrame> held = sink.takeHeld();
  ASSERT_EQ(held.size(), 3u);
  // Three different addresses show that no leased buffer was used again.
  EXPECT_NE(held[0].data(), held[1].data());
  EXPECT_NE(held[1].data(), held[2].data());
  EXPECT_NE(held[0].data(), held[2].data());

  // Every buffer is leased: the change is skipped, and the capture thread goes
  // on.
  client_->fill(window, kOrange);
  // A skipped grab calls nothing back, so the counter has to be polled.
  ASSERT_TRUE(waitFor([&] { return capture->stats().grabsSkippedPoolFull > 0; }));
  EXPECT_EQ(sink.count(), 3u);
  EXPECT_TRUE(capture->running());
  // The held pictures were not overwritten.
  EXPECT_EQ(held[0].data()[2], 0xC0);
  EXPECT_EQ(held[1].data()[2], 0x10);
  EXPECT_EQ(held[2].data()[2], 0xFF);

  // A returned buffer takes the newest picture without another change.
  const std::uint8_t* const returned = held[0].data();
  held[0].release();
  EXPECT_FALSE(held[0]);
  ASSERT_TRUE(sink.waitForColour(kOrange)) << sink.summary();
  EXPECT_EQ(sink.last().data, returned);
  // The skipped grab took no number, so the sequence goes on from 3 to 4.
  EXPECT_EQ(sink.last().sequence, 4u);

  // Leases outlive the capture and are released safely after it is gone.
  std::vector<kp::CaptureFrame> later = sink.takeHeld();
  capture->stop();
  capture.reset();
  // Reads the buffers after the capture object is gone: the leases themselves must keep the memory
  // alive.
  EXPECT_EQ(held[1].data()[2], 0x10);
  EXPECT_EQ(held[2].data()[2], 0xFF);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].data()[2], 0xC0);
  held.clear();
  later.clear();
}

TEST_F(WindowCaptureTest, StopEndsDeliveryForGoodAndTheCaptureStartsOnlyOnce) {
  const Window window = client_->createWindow(100, 100, 120, 90, kOrange);
  FrameSink sink;
  kp::WindowCapture capture;
  ASSERT_TRUE(capture.start(sink.options(display_, window)).ok());
  ASSERT_TRUE(sink.waitForCount(1)) << sink.summary();
  capture.stop();
  EXPECT_FALSE(capture.running());
  EXPECT_EQ(capture.endReason(), kp::CaptureEndReason::stopped);
  EXPECT_TRUE(sink.endReasons().empty()) << "onEnded is not called for stop";
  // A second stop must do no harm.
  capture.stop();

  client_->fill(window, kTeal);
  // The sink is the one already used, so a frame delivered by mistake would raise its count above
  // 1.
  EXPECT_EQ(capture.start(sink.options(display_, window)).status,
            kp::CaptureStartStatus::alreadyStarted);
  giveAWrongFrameTimeToShow();
  EXPECT_EQ(sink.count(), 1u);

  // The window is no longer redirected: another capture gets its current
  // picture.
  FrameSink second;
  kp::WindowCapture again;
  ASSERT_TRUE(again.start(second.options(display_, window)).ok());
  EXPECT_TRUE(second.waitForColour(kTeal)) << second.summary();
}

TEST_F(WindowCaptureTest, TheCaptureThreadKeepsStopSignalsOffAndSurvivesInterruptions) {
  const Window window = client_->createWindow(100, 100, 120, 90, kOrange);
  FrameSink sink;
  kp::WindowCapture capture;
  ASSERT_TRUE(capture.start(sink.options(display_, window)).ok());
  ASSERT_TRUE(sink.waitForCount(1)) << sink.summary();
  EXPECT_TRUE(sink.signalsBlocked());

  // A handler without SA_RESTART: every interrupted wait returns EINTR.
  struct sigaction action {};
  struct sigaction previous {};
  // The handler has to exist though it does nothing: an ignored signal would not interrupt a wait.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  for (int i = 0; i < 50; ++i) {
    // Sent to the capture thread alone. Signals of this kind do not queue, so fewer than 50
    // handler runs may result.
    ASSERT_EQ(pthread_kill(sink.captureThread(), SIGUSR1), 0);
  }
  client_->fill(window, kTeal);
  EXPECT_TRUE(sink.waitForColour(kTeal)) << sink.summary();
  EXPECT_TRUE(capture.running());
  capture.stop();
  // The action is process-wide and is restored only after the stop. The default action of SIGUSR1
  // ends the process, so a late signal must still find the handler.
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(WindowCaptureTest, AFrameSinkThatThrowsEndsDelivery) {
  const Window window = client_->createWindow(100, 100, 120, 90, kOrange);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<kp::CaptureEndReason> ended;
  kp::WindowCaptureOptions options;
  options.display = display_;
  options.window = window;
  // FrameSink does not throw on purpose, so this test sets its own callbacks. The exception is
  // raised on the capture thread, where leaving the thread function would terminate the process;
  // the capture has to turn it into an end reason.
  options.onFrame = [](kp::CaptureFrame) { throw std::runtime_error("sink refused"); };
  options.onEnded = [&](kp::CaptureEndReason reason) {
    std::lock_guard lock(mutex);
    ended.push_back(reason);
    changed.notify_all();
  };
  kp::WindowCapture capture;
  ASSERT_TRUE(capture.start(options).ok());
  std::unique_lock lock(mutex);
  // The callback may have run before the lock was taken. The predicate is checked first, so that
  // end is not missed.
  ASSERT_TRUE(
      changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return !ended.empty(); }));
  EXPECT_EQ(ended, std::vector{kp::CaptureEndReason::frameSinkFailed});
  EXPECT_EQ(capture.endReason(), kp::CaptureEndReason::frameSinkFailed);
}
