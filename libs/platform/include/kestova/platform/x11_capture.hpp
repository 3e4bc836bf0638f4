#pragma once
// Capture of one X window's own picture, a frame each time it changes.
//
// Rules every user can rely on:
// - `WindowCapture::start` opens an X connection of its own and starts one capture thread. The
//   connection belongs to that thread: nothing else ever uses it, and it is closed when the thread
//   ends. The caller's own connections are never touched.
// - Frames are delivered on the capture thread, by calling `onFrame` with a `CaptureFrame`. The
//   first call may come before `start` has returned. Callbacks never overlap; `onFrame` must not
//   block for long, since the thread grabs nothing while it runs.
// - Pixels are grabbed straight into one of three shared-memory buffers of the item size (the
//   window's size at start) and handed over without a copy: a `CaptureFrame` is a move-only lease
//   on its buffer, and the buffer returns to the pool when the lease is released or destroyed,
//   from any thread. Buffers stay mapped until the last lease is gone, so a lease may outlive
//   `stop` and the `WindowCapture` itself.
// - When all three buffers are leased the capture skips the grab and never waits for a lease;
//   the change stays pending and is grabbed as soon as a lease comes back or the window changes
//   again, so the newest picture is never lost.
// - What is grabbed is the window's own picture (it is redirected through Composite and its
//   pixmap is read), so windows on top of it, parts beyond the screen edge and the cursor never
//   appear in a frame.
// - When frames come: one at start if the window is viewable, then one per batch of changes
//   (DAMAGE), at most one per 60 Hz period; none while the window is unmapped; never periodic
//   repeats of an unchanged picture. The server also reports a move of the window, or the
//   uncovering of part of it, as damage; those give a frame of the same picture. A window that
//   is mapped again, or changes size, gives a frame.
// - Delivery ends without an error when the window is destroyed, the connection to the X server
//   is lost, a grab fails or `onFrame` throws: no further frame, `onEnded` once, `endReason` says
//   which. `stop` ends delivery, joins the thread and calls neither callback afterwards.
// - The stop signals (stop_signal.hpp) and SIGPIPE are blocked on the capture thread, so they land
//   on the program's own threads; an interrupted wait there is resumed, never taken as an end.
// - Never call `stop` or destroy the capture from inside its callbacks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kestova::platform {

namespace detail {
class CapturePool;
struct CaptureFrameFactory;
struct CaptureShared;
}  // namespace detail

enum class CapturePixelFormat : std::uint8_t {
  bgra8,  // 32 bits per pixel, bytes B, G, R, X in memory; the fourth byte carries nothing
  other,  // any other layout (16-bit, 30-bit deep colour ...): the bytes are not BGRA8
};

// A lease on one pool buffer holding one grabbed picture. Move-only; empty after a move or
// `release`. The content sits at the top left of the buffer, row y at data() + y * rowPitch().
// When the content is larger than the buffer (the window grew after start) only the part inside
// the buffer was grabbed: min(contentWidth, textureWidth) x min(contentHeight, textureHeight).
class CaptureFrame {
 public:
  CaptureFrame() = default;
  ~CaptureFrame();
  CaptureFrame(CaptureFrame&& other) noexcept;
  CaptureFrame& operator=(CaptureFrame&& other) noexcept;
  CaptureFrame(const CaptureFrame&) = delete;
  CaptureFrame& operator=(const CaptureFrame&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  const std::uint8_t* data() const { return data_; }
  // Bytes from one row to the next in this frame (at least the grabbed width times the bytes per
  // pixel; it follows the grabbed width, not the buffer width).
  std::uint32_t rowPitch() const { return rowPitch_; }
  // The window's size when it was grabbed.
  std::uint32_t contentWidth() const { return contentWidth_; }
  std::uint32_t contentHeight() const { return contentHeight_; }
  // The buffer's size: the item size fixed at start.
  std::uint32_t textureWidth() const { return textureWidth_; }
  std::uint32_t textureHeight() const { return textureHeight_; }
  // Monotonic time of the grab in 100 ns units (clock.hpp nowQpc100ns).
  std::int64_t timeQpc100ns() const { return timeQpc100ns_; }
  // 1 for the first frame of a capture, one more for each later one.
  std::uint64_t sequence() const { return sequence_; }
  // With `other` the buffer holds the server's own pixel layout, which a caller must not read
  // as BGRA8.
  CapturePixelFormat pixelFormat() const { return pixelFormat_; }

  // Returns the buffer to the pool now. Safe from any thread, also after the capture stopped.
  void release();

 private:
  friend struct detail::CaptureFrameFactory;

  std::shared_ptr<detail::CapturePool> pool_;
  int slot_ = -1;
  const std::uint8_t* data_ = nullptr;
  std::uint32_t rowPitch_ = 0;
  std::uint32_t contentWidth_ = 0;
  std::uint32_t contentHeight_ = 0;
  std::uint32_t textureWidth_ = 0;
  std::uint32_t textureHeight_ = 0;
  std::int64_t timeQpc100ns_ = 0;
  std::uint64_t sequence_ = 0;
  CapturePixelFormat pixelFormat_ = CapturePixelFormat::bgra8;
};

enum class CaptureStartStatus {
  started,
  alreadyStarted,        // this capture was started before
  displayUnavailable,    // no display name and no DISPLAY, or the server refused the connection
  unsupported,           // Composite, DAMAGE, XFixes or MIT-SHM is missing or unusable
  windowNotFound,        // no window with this id (0, above the 29-bit X id range, or destroyed)
  windowNotCapturable,   // the window exists but cannot be redirected (the root, input-only)
  resourcesUnavailable,  // shared memory, a descriptor or the thread could not be created
};

struct CaptureStartResult {
  CaptureStartStatus status = CaptureStartStatus::started;
  // Windows-equivalent code (errors.hpp), non-zero for every failure: 87 for a window that is
  // missing or cannot be captured, the mapped errno for missing resources, 31 otherwise.
  std::uint32_t code = 0;
  // What exactly failed, for logs (for example "the X server lacks MIT-SHM").
  std::string detail;

  bool ok() const { return status == CaptureStartStatus::started; }
};

enum class CaptureEndReason {
  none,             // not started, or still delivering
  stopped,          // `stop` (or destruction) ended it
  windowDestroyed,  // the window was destroyed
  connectionLost,   // the X server went away
  grabFailed,       // the server refused a grab
  frameSinkFailed,  // `onFrame` threw
};

struct WindowCaptureOptions {
  std::string display;       // X display name; empty: the DISPLAY environment variable
  std::uint64_t window = 0;  // X window id
  // Called on the capture thread with each new frame.
  std::function<void(CaptureFrame)> onFrame;
  // Optional; called once on the capture thread when delivery ends by itself (never for `stop`).
  std::function<void(CaptureEndReason)> onEnded;
};

struct WindowCaptureStats {
  std::uint64_t framesDelivered = 0;
  // Grabs put off because every buffer was leased.
  std::uint64_t grabsSkippedPoolFull = 0;
};

class WindowCapture {
 public:
  static constexpr int kPoolSize = 3;
  // One 60 Hz period: changes closer together than this are grabbed together.
  static constexpr std::int64_t kMinGrabIntervalNs = 16'666'667;

  WindowCapture();
  // Stops the capture; outstanding leases stay valid.
  ~WindowCapture();
  WindowCapture(const WindowCapture&) = delete;
  WindowCapture& operator=(const WindowCapture&) = delete;

  // Connects, checks the extensions and the window, sets up the pool and the redirection, and
  // starts the capture thread. Returns when delivery has begun or has failed. One successful
  // start per object; a later start gives `alreadyStarted`.
  CaptureStartResult start(WindowCaptureOptions options);

  // Ends delivery and joins the capture thread. Idempotent.
  void stop();

  // True from a successful start until delivery ends.
  bool running() const;
  // Why delivery ended (`none` while it goes on).
  CaptureEndReason endReason() const;

  // Set by a successful start: the window's size then (the size of every buffer) and the layout
  // of its pixels.
  std::uint32_t itemWidth() const;
  std::uint32_t itemHeight() const;
  CapturePixelFormat pixelFormat() const;

  WindowCaptureStats stats() const;

 private:
  std::unique_ptr<detail::CaptureShared> shared_;
  std::thread thread_;
  bool started_ = false;
};

// Access status of a capture permission request that the user granted (the Windows
// AppCapabilityAccessStatus value, which callers compare against).
inline constexpr int kCaptureAccessAllowed = 4;

// The permission to capture without a border around the window. Windows asks the user; an X
// server never draws a capture border, so the system's answer is always yes. Callers hold the
// interface, so their handling of a refusal can be tested with a fake.
class CaptureBorderAccess {
 public:
  virtual ~CaptureBorderAccess() = default;
  virtual bool borderlessSupported() = 0;
  // An access status; kCaptureAccessAllowed when granted.
  virtual int requestBorderlessAccess() = 0;
  virtual void setBorderRequired(bool required) = 0;
  virtual bool borderRequired() = 0;
};

// The system's answer: supported, always allowed, and the border is never required (a request
// for one is accepted and has no effect, as nothing is drawn).
class SystemCaptureBorderAccess final : public CaptureBorderAccess {
 public:
  bool borderlessSupported() override { return true; }
  int requestBorderlessAccess() override { return kCaptureAccessAllowed; }
  void setBorderRequired(bool) override {}
  bool borderRequired() override { return false; }
};

}  // namespace kestova::platform
