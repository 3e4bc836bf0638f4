#include "kestova/platform/x11_capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <system_error>
#include <utility>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/stop_signal.hpp"
#include "x11_display.hpp"

namespace kestova::platform {

namespace detail {

// The three grab buffers: SysV shared memory, because the server writes grabs straight into it.
// Shared by the capture thread and every lease, so the mappings outlive whichever goes last.
class CapturePool {
 public:
  explicit CapturePool(std::size_t bytes) : bytes_(bytes) {}
  ~CapturePool() {
    for (Slot& slot : slots_) {
      if (slot.address != nullptr) {
        ::shmdt(slot.address);
      }
    }
    markRemoved();
    if (returned_ >= 0) {
      ::close(returned_);
    }
  }
  CapturePool(const CapturePool&) = delete;
  CapturePool& operator=(const CapturePool&) = delete;

  // Creates and maps every segment; false with errno on failure (what exists is undone by the
  // destructor).
  bool create() {
    returned_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (returned_ < 0) {
      return false;
    }
    for (Slot& slot : slots_) {
      slot.id = ::shmget(IPC_PRIVATE, bytes_, IPC_CREAT | 0600);
      if (slot.id < 0) {
        return false;
      }
      void* address = ::shmat(slot.id, nullptr, 0);
      if (address == reinterpret_cast<void*>(-1)) {
        return false;
      }
      slot.address = static_cast<std::uint8_t*>(address);
      // Fault every page in now: otherwise the first read of each buffer (the first conversions
      // of a run) pays thousands of page faults and misses its deadline.
      const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      for (std::size_t offset = 0; offset < bytes_; offset += page) {
        slot.address[offset] = 0;
      }
    }
    return true;
  }

  // Marks every segment for removal, so the kernel frees it once both sides have detached, also
  // when this process or the server dies without cleaning up.
  void markRemoved() {
    for (Slot& slot : slots_) {
      if (slot.id >= 0) {
        ::shmctl(slot.id, IPC_RMID, nullptr);
        slot.id = -1;
      }
    }
  }

  int segmentId(int slot) const { return slots_[slot].id; }
  std::uint8_t* address(int slot) const { return slots_[slot].address; }
  std::size_t bytes() const { return bytes_; }
  // Readable after a lease came back.
  int returnedEvent() const { return returned_; }

  // A free buffer, marked leased; -1 when all are leased.
  int acquire() {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < WindowCapture::kPoolSize; ++i) {
      if (!slots_[i].leased) {
        slots_[i].leased = true;
        return i;
      }
    }
    return -1;
  }

  void release(int slot) {
    {
      std::lock_guard lock(mutex_);
      slots_[slot].leased = false;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(returned_, &one, sizeof one);
  }

 private:
  struct Slot {
    int id = -1;
    std::uint8_t* address = nullptr;
    bool leased = false;
  };

  const std::size_t bytes_;
  std::array<Slot, WindowCapture::kPoolSize> slots_;
  std::mutex mutex_;
  int returned_ = -1;
};

struct CaptureFrameFactory {
  struct Fields {
    std::uint32_t rowPitch;
    std::uint32_t contentWidth;
    std::uint32_t contentHeight;
    std::uint32_t textureWidth;
    std::uint32_t textureHeight;
    std::int64_t timeQpc100ns;
    std::uint64_t sequence;
    CapturePixelFormat pixelFormat;
  };

  static CaptureFrame make(std::shared_ptr<CapturePool> pool, int slot, const Fields& fields) {
    CaptureFrame frame;
    frame.data_ = pool->address(slot);
    frame.pool_ = std::move(pool);
    frame.slot_ = slot;
    frame.rowPitch_ = fields.rowPitch;
    frame.contentWidth_ = fields.contentWidth;
    frame.contentHeight_ = fields.contentHeight;
    frame.textureWidth_ = fields.textureWidth;
    frame.textureHeight_ = fields.textureHeight;
    frame.timeQpc100ns_ = fields.timeQpc100ns;
    frame.sequence_ = fields.sequence;
    frame.pixelFormat_ = fields.pixelFormat;
    return frame;
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// CaptureFrame

CaptureFrame::~CaptureFrame() { release(); }

CaptureFrame::CaptureFrame(CaptureFrame&& other) noexcept { *this = std::move(other); }

CaptureFrame& CaptureFrame::operator=(CaptureFrame&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    slot_ = std::exchange(other.slot_, -1);
    data_ = std::exchange(other.data_, nullptr);
    rowPitch_ = other.rowPitch_;
    contentWidth_ = other.contentWidth_;
    contentHeight_ = other.contentHeight_;
    textureWidth_ = other.textureWidth_;
    textureHeight_ = other.textureHeight_;
    timeQpc100ns_ = other.timeQpc100ns_;
    sequence_ = other.sequence_;
    pixelFormat_ = other.pixelFormat_;
  }
  return *this;
}

void CaptureFrame::release() {
  if (pool_) {
    pool_->release(slot_);
    pool_.reset();
  }
  slot_ = -1;
  data_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// WindowCapture

namespace detail {

// What the capture thread and the owning object both see.
struct CaptureShared {
  ~CaptureShared() {
    if (stopEvent >= 0) {
      ::close(stopEvent);
    }
  }

  WindowCaptureOptions options;
  int stopEvent = -1;
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> running{false};
  std::atomic<CaptureEndReason> endReason{CaptureEndReason::none};
  std::atomic<std::uint32_t> itemWidth{0};
  std::atomic<std::uint32_t> itemHeight{0};
  std::atomic<CapturePixelFormat> pixelFormat{CapturePixelFormat::bgra8};
  std::atomic<std::uint64_t> framesDelivered{0};
  std::atomic<std::uint64_t> grabsSkippedPoolFull{0};
};

}  // namespace detail

namespace {

// X window ids are 29 bits; anything above would be truncated into some other window's id.
constexpr std::uint64_t kMaxWindowId = 0x1FFFFFFF;

CaptureStartResult failure(CaptureStartStatus status, std::uint32_t code, std::string detail) {
  return CaptureStartResult{status, code, std::move(detail)};
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

void drainEvent(int handle) {
  std::uint64_t count = 0;
  while (::read(handle, &count, sizeof count) > 0) {
  }
}

// BGRA8 means B, G, R, X bytes in memory: a 32-bit pixel whose red sits in the third byte.
CapturePixelFormat pixelFormatOf(Display* display, const Visual* visual, int depth) {
  if (depth != 24 && depth != 32) {
    return CapturePixelFormat::other;
  }
  if ((visual->c_class != TrueColor && visual->c_class != DirectColor) ||
      visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
    return CapturePixelFormat::other;
  }
  if (ImageByteOrder(display) != LSBFirst) {
    return CapturePixelFormat::other;
  }
  int count = 0;
  int bitsPerPixel = 0;
  if (XPixmapFormatValues* formats = XListPixmapFormats(display, &count)) {
    for (int i = 0; i < count; ++i) {
      if (formats[i].depth == depth) {
        bitsPerPixel = formats[i].bits_per_pixel;
      }
    }
    XFree(formats);
  }
  return bitsPerPixel == 32 ? CapturePixelFormat::bgra8 : CapturePixelFormat::other;
}

void blockThreadSignals() {
  blockStopSignalsInThisThread();
  // A write to a server that went away must end delivery, not the process, even in a program
  // that did not ignore SIGPIPE. Blocked here, the signal stays pending on this thread and dies
  // with it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// Everything that touches the X connection; lives and dies on the capture thread.
class CaptureSession {
 public:
  explicit CaptureSession(detail::CaptureShared& shared) : shared_(shared) {}
  ~CaptureSession() { teardown(); }
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  CaptureStartResult setup();
  CaptureEndReason run();
  void teardown();

 private:
  Display* display() const { return display_.get(); }
  CaptureStartResult checkExtensions();
  CaptureStartResult attachPool();
  void handleEvent(XEvent& event);
  bool drainEvents();
  bool grabIfDue();
  bool namePixmap();
  void freePixmap();
  void consumeDamage();

  detail::CaptureShared& shared_;
  x11::DisplayPtr display_;
  Window window_ = 0;
  int damageEventBase_ = 0;
  Damage damage_ = 0;
  bool redirected_ = false;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  CapturePixelFormat format_ = CapturePixelFormat::bgra8;
  std::uint32_t itemWidth_ = 0;
  std::uint32_t itemHeight_ = 0;

  // The window's geometry as last announced, and the pixmap named for it. A named pixmap keeps the
  // picture and size it had, so it is named again after a size change or a new mapping.
  int width_ = 0;
  int height_ = 0;
  int border_ = 0;
  bool mapped_ = false;
  Pixmap pixmap_ = 0;
  bool pixmapStale_ = true;
  std::uint32_t pixmapWidth_ = 0;  // window content in the pixmap
  std::uint32_t pixmapHeight_ = 0;
  int pixmapBorder_ = 0;

  bool pending_ = false;           // a change not grabbed yet
  bool waitingForBuffer_ = false;  // the last attempt found every buffer leased
  std::int64_t nextGrabNs_ = 0;
  std::uint64_t sequence_ = 0;
  CaptureEndReason end_ = CaptureEndReason::none;

  std::shared_ptr<detail::CapturePool> pool_;
  std::array<XShmSegmentInfo, WindowCapture::kPoolSize> segments_{};
  std::array<bool, WindowCapture::kPoolSize> attached_{};
};

CaptureStartResult CaptureSession::checkExtensions() {
  Display* const dpy = display();
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  // NameWindowPixmap came with Composite 0.2.
  if (!XCompositeQueryExtension(dpy, &eventBase, &errorBase) ||
      !XCompositeQueryVersion(dpy, &major, &minor) || (major == 0 && minor < 2)) {
    return failure(CaptureStartStatus::unsupported, kErrorGenFailure,
                   "the X server lacks Composite 0.2");
  }
  // XFixes is announced before DAMAGE: the server ties DAMAGE's region requests to it.
  if (!XFixesQueryExtension(dpy, &eventBase, &errorBase) ||
      !XFixesQueryVersion(dpy, &major, &minor)) {
    return failure(CaptureStartStatus::unsupported, kErrorGenFailure, "the X server lacks XFixes");
  }
  if (!XDamageQueryExtension(dpy, &damageEventBase_, &errorBase) ||
      !XDamageQueryVersion(dpy, &major, &minor)) {
    return failure(CaptureStartStatus::unsupported, kErrorGenFailure, "the X server lacks DAMAGE");
  }
  if (!XShmQueryExtension(dpy)) {
    return failure(CaptureStartStatus::unsupported, kErrorGenFailure, "the X server lacks MIT-SHM");
  }
  return {};
}

CaptureStartResult CaptureSession::attachPool() {
  const std::size_t bytes = std::size_t{itemWidth_} * itemHeight_ * 4;
  pool_ = std::make_shared<detail::CapturePool>(bytes);
  if (!pool_->create()) {
    const int err = errno;
    return failure(CaptureStartStatus::resourcesUnavailable, win32ErrorFromErrno(err),
                   "shared memory for the capture buffers could not be created (errno " +
                       std::to_string(err) + ")");
  }
  x11::ErrorTrap trap(display());
  for (int i = 0; i < WindowCapture::kPoolSize; ++i) {
    segments_[i].shmid = pool_->segmentId(i);
    segments_[i].shmaddr = reinterpret_cast<char*>(pool_->address(i));
    segments_[i].readOnly = False;  // the server writes the grabs
    attached_[i] = XShmAttach(display(), &segments_[i]) != 0;
  }
  const int code = trap.sync();
  // Both sides are attached (or the server refused): from now on nothing can leak the segments.
  pool_->markRemoved();
  if (code != Success ||
      !std::all_of(attached_.begin(), attached_.end(), [](bool a) { return a; })) {
    return failure(CaptureStartStatus::unsupported, kErrorGenFailure,
                   "the X server cannot share memory with this process (MIT-SHM refused, error " +
                       std::to_string(code) + ")");
  }
  return {};
}

CaptureStartResult CaptureSession::setup() {
  const std::uint64_t id = shared_.options.window;
  if (id == 0 || id > kMaxWindowId) {
    return failure(CaptureStartStatus::windowNotFound, kErrorInvalidParameter,
                   "no X window has the id " + std::to_string(id));
  }
  display_ = x11::openDisplay(shared_.options.display);
  if (!display_) {
    return failure(CaptureStartStatus::displayUnavailable, kErrorGenFailure,
                   "cannot open the X display \"" + shared_.options.display + "\"");
  }
  if (CaptureStartResult result = checkExtensions(); !result.ok()) {
    return result;
  }
  Display* const dpy = display();
  window_ = static_cast<Window>(id);

  XWindowAttributes attributes{};
  {
    // Events first, then the attributes: a change between the two is then never missed.
    x11::ErrorTrap trap(dpy);
    XSelectInput(dpy, window_, StructureNotifyMask);
    const Status got = XGetWindowAttributes(dpy, window_, &attributes);
    const int code = trap.sync();
    if (x11::connectionLost(dpy)) {
      return failure(CaptureStartStatus::displayUnavailable, kErrorGenFailure,
                     "the X server went away");
    }
    if (got == 0 || code != Success) {
      return failure(CaptureStartStatus::windowNotFound, kErrorInvalidParameter,
                     "no X window has the id " + std::to_string(id));
    }
  }
  if (attributes.c_class == InputOnly || window_ == attributes.root) {
    return failure(CaptureStartStatus::windowNotCapturable, kErrorInvalidParameter,
                   "the X window " + std::to_string(id) + " has no picture of its own");
  }
  itemWidth_ = static_cast<std::uint32_t>(attributes.width);
  itemHeight_ = static_cast<std::uint32_t>(attributes.height);
  width_ = attributes.width;
  height_ = attributes.height;
  border_ = attributes.border_width;
  visual_ = attributes.visual;
  depth_ = attributes.depth;
  format_ = pixelFormatOf(dpy, visual_, depth_);
  mapped_ = attributes.map_state != IsUnmapped;

  if (CaptureStartResult result = attachPool(); !result.ok()) {
    return result;
  }

  {
    // Redirected, the window is drawn into a pixmap of its own, whole whatever covers it or
    // wherever it lies. Automatic: the server still shows it on screen as before.
    x11::ErrorTrap trap(dpy);
    XCompositeRedirectWindow(dpy, window_, CompositeRedirectAutomatic);
    const int code = trap.sync();
    if (code == BadWindow) {
      return failure(CaptureStartStatus::windowNotFound, kErrorInvalidParameter,
                     "the X window " + std::to_string(id) + " was destroyed");
    }
    if (code != Success) {
      return failure(CaptureStartStatus::windowNotCapturable, kErrorInvalidParameter,
                     "the X window " + std::to_string(id) + " cannot be redirected (error " +
                         std::to_string(code) + ")");
    }
    redirected_ = true;
  }
  {
    // Created after the redirection, whose repaint is no change of the window's own; the first
    // grab below comes after it, so nothing drawn before it is missed either.
    x11::ErrorTrap trap(dpy);
    damage_ = XDamageCreate(dpy, window_, XDamageReportNonEmpty);
    const int code = trap.sync();
    if (code != Success) {
      damage_ = 0;
      return failure(CaptureStartStatus::windowNotFound, kErrorInvalidParameter,
                     "the X window " + std::to_string(id) + " was destroyed");
    }
  }

  // A viewable window gives its picture at once; an unmapped one waits for its first mapping.
  pending_ = attributes.map_state == IsViewable;
  shared_.itemWidth = itemWidth_;
  shared_.itemHeight = itemHeight_;
  shared_.pixelFormat = format_;
  return {};
}

void CaptureSession::handleEvent(XEvent& event) {
  if (event.type == damageEventBase_ + XDamageNotify) {
    if (reinterpret_cast<XDamageNotifyEvent&>(event).damage == damage_) {
      pending_ = true;
    }
    return;
  }
  switch (event.type) {
    case ConfigureNotify:
      if (event.xconfigure.window == window_ &&
          (event.xconfigure.width != width_ || event.xconfigure.height != height_ ||
           event.xconfigure.border_width != border_)) {
        width_ = event.xconfigure.width;
        height_ = event.xconfigure.height;
        border_ = event.xconfigure.border_width;
        // A move alone leaves the picture alone; a new size is a new picture.
        pixmapStale_ = true;
        pending_ = pending_ || mapped_;
      }
      break;
    case MapNotify:
      if (event.xmap.window == window_) {
        mapped_ = true;
        pixmapStale_ = true;
        pending_ = true;
      }
      break;
    case UnmapNotify:
      if (event.xunmap.window == window_) {
        mapped_ = false;
        freePixmap();
        consumeDamage();
      }
      break;
    case DestroyNotify:
      if (event.xdestroywindow.window == window_) {
        end_ = CaptureEndReason::windowDestroyed;
        // The server freed the damage object and the redirection with the window.
        damage_ = 0;
        redirected_ = false;
      }
      break;
    default:
      break;
  }
}

bool CaptureSession::drainEvents() {
  Display* const dpy = display();
  while (end_ == CaptureEndReason::none && !x11::connectionLost(dpy) && XPending(dpy) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
    handleEvent(event);
  }
  if (end_ == CaptureEndReason::none && x11::connectionLost(dpy)) {
    end_ = CaptureEndReason::connectionLost;
  }
  return end_ == CaptureEndReason::none;
}

// Empties the window's damage so the server reports the next change again, and forgets the
// pending one (nothing to grab while the window is not viewable).
void CaptureSession::consumeDamage() {
  if (damage_ != 0) {
    XDamageSubtract(display(), damage_, 0, 0);
  }
  pending_ = false;
  waitingForBuffer_ = false;
}

void CaptureSession::freePixmap() {
  if (pixmap_ != 0) {
    x11::ErrorTrap trap(display());
    XFreePixmap(display(), pixmap_);
    pixmap_ = 0;
  }
  pixmapStale_ = true;
}

bool CaptureSession::namePixmap() {
  freePixmap();
  Display* const dpy = display();
  x11::ErrorTrap trap(dpy);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(dpy, window_, &attributes) == 0 || attributes.map_state != IsViewable) {
    return false;  // only a viewable window has a pixmap
  }
  const Pixmap pixmap = XCompositeNameWindowPixmap(dpy, window_);
  Window root = 0;
  int x = 0;
  int y = 0;
  unsigned int width = 0;
  unsigned int height = 0;
  unsigned int border = 0;
  unsigned int depth = 0;
  const Status got = XGetGeometry(dpy, pixmap, &root, &x, &y, &width, &height, &border, &depth);
  if (got == 0 || trap.sync() != Success) {
    XFreePixmap(dpy, pixmap);  // harmless (and trapped) when the name was refused
    return false;
  }
  // The pixmap holds the window with its border around it.
  const auto frame = static_cast<unsigned int>(2 * attributes.border_width);
  if (static_cast<int>(depth) != depth_ || width <= frame || height <= frame) {
    XFreePixmap(dpy, pixmap);
    return false;
  }
  pixmap_ = pixmap;
  pixmapBorder_ = attributes.border_width;
  pixmapWidth_ = width - frame;
  pixmapHeight_ = height - frame;
  pixmapStale_ = false;
  return true;
}

// Grabs when a change is pending and its time has come. False when delivery ends.
bool CaptureSession::grabIfDue() {
  if (!pending_ || !mapped_ || nowNs() < nextGrabNs_) {
    return true;
  }
  Display* const dpy = display();
  if (pixmapStale_ && !namePixmap()) {
    if (x11::connectionLost(dpy)) {
      end_ = CaptureEndReason::connectionLost;
      return false;
    }
    // Not viewable after all (an ancestor is unmapped): its next change or mapping comes back.
    consumeDamage();
    return true;
  }
  const int slot = pool_->acquire();
  if (slot < 0) {
    // A full pool skips, like a full frame pool, and keeps the change for the first free buffer.
    if (!waitingForBuffer_) {
      ++shared_.grabsSkippedPoolFull;
    }
    waitingForBuffer_ = true;
    return true;
  }
  waitingForBuffer_ = false;

  // Damage is emptied before the grab: a change drawn while the grab runs is reported again.
  XDamageSubtract(dpy, damage_, 0, 0);
  pending_ = false;

  const std::uint32_t grabWidth = std::min(pixmapWidth_, itemWidth_);
  std::uint32_t grabHeight = std::min(pixmapHeight_, itemHeight_);
  XImage* image = XShmCreateImage(dpy, visual_, static_cast<unsigned>(depth_), ZPixmap,
                                  segments_[slot].shmaddr, &segments_[slot], grabWidth, grabHeight);
  if (image == nullptr) {
    pool_->release(slot);
    end_ = CaptureEndReason::grabFailed;
    return false;
  }
  // The buffer holds the item size at four bytes a pixel; no layout has more, but a grab must
  // never write past it whatever the server's format.
  const auto pitch = static_cast<std::uint32_t>(image->bytes_per_line);
  if (pitch == 0 || std::size_t{pitch} * grabHeight > pool_->bytes()) {
    grabHeight = pitch == 0 ? 0 : static_cast<std::uint32_t>(pool_->bytes() / pitch);
    image->height = static_cast<int>(grabHeight);
  }

  const std::int64_t startNs = nowNs();
  nextGrabNs_ = saturatingAdd(startNs, WindowCapture::kMinGrabIntervalNs);
  const std::int64_t timeQpc100ns = startNs / 100;  // nowQpc100ns() of the same reading
  bool grabbed = false;
  {
    x11::ErrorTrap trap(dpy);
    grabbed = grabHeight > 0 &&
              XShmGetImage(dpy, pixmap_, image, pixmapBorder_, pixmapBorder_, AllPlanes) != 0 &&
              trap.code() == Success;
  }
  XDestroyImage(image);  // the structure only: the pixels belong to the pool
  if (!grabbed) {
    pool_->release(slot);
    end_ =
        x11::connectionLost(dpy) ? CaptureEndReason::connectionLost : CaptureEndReason::grabFailed;
    return false;
  }

  CaptureFrame frame =
      detail::CaptureFrameFactory::make(pool_, slot,
                                        {pitch, pixmapWidth_, pixmapHeight_, itemWidth_,
                                         itemHeight_, timeQpc100ns, ++sequence_, format_});
  ++shared_.framesDelivered;
  if (shared_.options.onFrame) {
    try {
      shared_.options.onFrame(std::move(frame));
    } catch (...) {
      end_ = CaptureEndReason::frameSinkFailed;
      return false;
    }
  }
  return true;
}

CaptureEndReason CaptureSession::run() {
  Display* const dpy = display();
  const int connection = ConnectionNumber(dpy);
  while (true) {
    if (shared_.stopRequested.load()) {
      return CaptureEndReason::stopped;
    }
    if (!drainEvents() || !grabIfDue()) {
      return end_;
    }
    // Events that came in while the grab waited for its reply sit in Xlib's queue, where the poll
    // below cannot see them. XPending in the drain also flushes the requests; no XFlush may come
    // after it, as XFlush reads the socket too and can queue an event the poll would then miss.
    if (!drainEvents()) {
      return end_;
    }
    if (x11::connectionLost(dpy)) {
      return CaptureEndReason::connectionLost;
    }

    // Sleep until the server says something, a lease comes back, stop is asked, or a pending
    // change may be grabbed.
    timespec timeout{};
    timespec* wait = nullptr;
    if (pending_ && mapped_ && !waitingForBuffer_) {
      const std::int64_t left = std::max<std::int64_t>(0, nextGrabNs_ - nowNs());
      timeout.tv_sec = static_cast<time_t>(left / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(left % 1'000'000'000);
      wait = &timeout;
    }
    pollfd fds[3] = {{connection, POLLIN, 0},
                     {shared_.stopEvent, POLLIN, 0},
                     {pool_->returnedEvent(), POLLIN, 0}};
    const int ready = ::ppoll(fds, 3, wait, nullptr);
    if (ready < 0 && errno != EINTR && errno != EAGAIN && errno != ENOMEM) {
      return CaptureEndReason::connectionLost;
    }
    if (ready > 0 && (fds[2].revents & POLLIN) != 0) {
      drainEvent(pool_->returnedEvent());
      waitingForBuffer_ = false;
    }
    // A hang-up on the connection is read by XPending in drainEvents, which marks it lost.
  }
}

void CaptureSession::teardown() {
  if (display_ && !x11::connectionLost(display())) {
    Display* const dpy = display();
    x11::ErrorTrap trap(dpy);
    if (damage_ != 0) {
      XDamageDestroy(dpy, damage_);
      damage_ = 0;
    }
    if (pixmap_ != 0) {
      XFreePixmap(dpy, pixmap_);
      pixmap_ = 0;
    }
    if (redirected_) {
      XCompositeUnredirectWindow(dpy, window_, CompositeRedirectAutomatic);
      redirected_ = false;
    }
    for (int i = 0; i < WindowCapture::kPoolSize; ++i) {
      if (attached_[i]) {
        XShmDetach(dpy, &segments_[i]);
        attached_[i] = false;
      }
    }
    trap.sync();
  }
  display_.reset();
  // The pool lives on in outstanding leases.
  pool_.reset();
}

void captureThread(detail::CaptureShared& shared, std::promise<CaptureStartResult> started) {
  blockThreadSignals();
  CaptureEndReason reason = CaptureEndReason::none;
  {
    CaptureSession session(shared);
    CaptureStartResult result = session.setup();
    if (!result.ok()) {
      session.teardown();
      started.set_value(std::move(result));
      return;
    }
    shared.running = true;
    started.set_value(std::move(result));
    reason = session.run();
  }
  shared.endReason = reason;
  shared.running = false;
  if (reason != CaptureEndReason::stopped && shared.options.onEnded) {
    shared.options.onEnded(reason);
  }
}

}  // namespace

WindowCapture::WindowCapture() = default;

WindowCapture::~WindowCapture() { stop(); }

CaptureStartResult WindowCapture::start(WindowCaptureOptions options) {
  if (started_) {
    return failure(CaptureStartStatus::alreadyStarted, kErrorGenFailure,
                   "the capture was started before");
  }
  // Set up before the thread starts: its callbacks may ask this object about itself at once.
  shared_ = std::make_unique<detail::CaptureShared>();
  shared_->options = std::move(options);
  shared_->stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared_->stopEvent < 0) {
    const int err = errno;
    shared_.reset();
    return failure(CaptureStartStatus::resourcesUnavailable, win32ErrorFromErrno(err),
                   "no event descriptor for the capture (errno " + std::to_string(err) + ")");
  }
  std::promise<CaptureStartResult> startedPromise;
  std::future<CaptureStartResult> startedFuture = startedPromise.get_future();
  try {
    thread_ = std::thread(captureThread, std::ref(*shared_), std::move(startedPromise));
  } catch (const std::system_error& error) {
    shared_.reset();
    return failure(CaptureStartStatus::resourcesUnavailable,
                   win32ErrorFromErrno(error.code().value()), "no capture thread");
  }
  CaptureStartResult result = startedFuture.get();
  if (!result.ok()) {
    thread_.join();
    shared_.reset();
    return result;
  }
  started_ = true;
  return result;
}

void WindowCapture::stop() {
  if (!thread_.joinable()) {
    return;
  }
  shared_->stopRequested = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(shared_->stopEvent, &one, sizeof one);
  thread_.join();
  CaptureEndReason none = CaptureEndReason::none;
  shared_->endReason.compare_exchange_strong(none, CaptureEndReason::stopped);
  shared_->running = false;
}

bool WindowCapture::running() const { return shared_ && shared_->running.load(); }

CaptureEndReason WindowCapture::endReason() const {
  return shared_ ? shared_->endReason.load() : CaptureEndReason::none;
}

std::uint32_t WindowCapture::itemWidth() const { return shared_ ? shared_->itemWidth.load() : 0; }

std::uint32_t WindowCapture::itemHeight() const { return shared_ ? shared_->itemHeight.load() : 0; }

CapturePixelFormat WindowCapture::pixelFormat() const {
  return shared_ ? shared_->pixelFormat.load() : CapturePixelFormat::bgra8;
}

WindowCaptureStats WindowCapture::stats() const {
  if (!shared_) {
    return {};
  }
  return {shared_->framesDelivered.load(), shared_->grabsSkippedPoolFull.load()};
}

}  // namespace kestova::platform
