// The windows of the project's own programs and their message loop.
#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/x11_window.hpp"
#include "x11_display.hpp"
#include "x11_loop_access.hpp"
#include "x11_present_surface.hpp"
#include "x11_shared_image.hpp"

// Sanitizer builds: fontconfig (under Xft) keeps its configuration for the life of the process by
// design, which the leak checker would report at every exit of a program that draws text. Only
// that system library is exempt.
#if defined(__SANITIZE_ADDRESS__)
#define KESTOVA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTOVA_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(KESTOVA_ADDRESS_SANITIZER)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace kestova::platform {

// ---------------------------------------------------------------------------------------------
// Posting from other threads

struct LoopPoster::Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool quit = false;
  bool closed = false;  // the loop has gone; nothing runs posted tasks any more
  int eventFd = -1;

  ~Queue() {
    if (eventFd >= 0) {
      ::close(eventFd);
    }
  }
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(eventFd, &one, sizeof one);
  }
};

bool LoopPoster::post(std::function<void()> task) const {
  if (!queue_) {
    return false;
  }
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) {
      return false;
    }
    queue_->tasks.push_back(std::move(task));
  }
  queue_->wake();
  return true;
}

void LoopPoster::quit() const {
  if (!queue_) {
    return;
  }
  {
    std::lock_guard lock(queue_->mutex);
    queue_->quit = true;
  }
  queue_->wake();
}

// ---------------------------------------------------------------------------------------------
// Loop and window state

enum LoopAtom {
  kWmProtocols,
  kWmDeleteWindow,
  kNetWmName,
  kNetWmPid,
  kUtf8String,
  kLoopAtomCount
};

struct WindowLoop::Impl {
  x11::DisplayPtr display;
  int screen = 0;
  Window root = None;
  Visual* visual = nullptr;
  int depth = 0;
  Colormap colormap = None;
  Atom atoms[kLoopAtomCount] = {};
  bool sharedMemory = false;
  // The event type of MIT-SHM put completions (-1 without MIT-SHM).
  int shmCompletionEvent = -1;
  std::shared_ptr<LoopPoster::Queue> queue;
  std::unordered_map<Window, std::weak_ptr<OwnWindow::State>> windows;
  std::map<std::string, XftFont*> fonts;
  std::vector<std::pair<int, std::function<void()>>> watches;

  ~Impl() {
    {
      std::lock_guard lock(queue->mutex);
      queue->closed = true;
      queue->tasks.clear();
    }
    // Fonts are destroyed here, while the connection is whole. Xft otherwise keeps closed fonts
    // and destroys them among the close-display hooks, after RENDER's own hook: that brings
    // RENDER's per-display record back for a display that is then freed, and the next connection
    // allocated at the same address sends requests with a dead extension's opcode.
    if (!fonts.empty()) {
      if (FcPattern* defaults = FcPatternCreate()) {
        FcPatternAddInteger(defaults, XFT_MAX_UNREF_FONTS, 0);
        XftDefaultSet(display.get(), defaults);  // takes the pattern
      }
      for (auto& [pattern, font] : fonts) {
        if (font != nullptr) {
          XftFontClose(display.get(), font);
        }
      }
    }
    // The connection closes with `display`.
  }

  Display* d() const { return display.get(); }
  bool lost() const { return x11::connectionLost(display.get()); }

  XftFont* font(const std::string& pattern) {
    if (auto found = fonts.find(pattern); found != fonts.end()) {
      return found->second;
    }
    XftFont* opened = XftFontOpenName(d(), screen, pattern.c_str());
    fonts[pattern] = opened;
    return opened;
  }
};

struct OwnWindow::State {
  std::shared_ptr<WindowLoop::Impl> loop;
  Window window = None;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool isMapped = false;
  bool alive = false;
  WindowHandlers handlers;
  // The present surface drawing into this window (at most one); the caller owns it.
  std::weak_ptr<PresentSurface::State> surface;

  // The off-screen copy of the contents: pictures and texts are composed here, then copied to the
  // window in one request.
  Pixmap back = None;
  std::uint32_t backWidth = 0;
  std::uint32_t backHeight = 0;
  bool backPainted = false;
  GC gc = nullptr;
  XftDraw* draw = nullptr;

  // The upload image for pictures, in shared memory where possible.
  XImage* image = nullptr;
  bool imageShared = false;
  XShmSegmentInfo segment{};
  std::vector<char> plainPixels;

  ~State() { release(); }

  Display* d() const { return loop->d(); }
  bool usable() const { return alive && !loop->lost(); }

  // Xlib drops requests on a lost connection (and frees its own memory all the same), so the
  // releases below need no special case for it.
  void releaseImage() {
    if (image == nullptr) {
      return;
    }
    if (imageShared) {
      x11::releaseSharedImage(d(), image, segment, true);
      XSync(d(), False);  // the server has let go of the segment before a new one is made
    } else {
      image->data = nullptr;  // the pixels are plainPixels', not Xlib's to free
      XDestroyImage(image);
      plainPixels.clear();
    }
    image = nullptr;
    imageShared = false;
  }

  void releaseBack() {
    if (draw != nullptr) {
      XftDrawDestroy(draw);
      draw = nullptr;
    }
    if (back != None) {
      XFreePixmap(d(), back);
      back = None;
    }
    backWidth = backHeight = 0;
    backPainted = false;
  }

  // A surface lets the server go of its segments while the window still exists.
  void retireSurface() {
    if (const auto current = surface.lock()) {
      x11::surfaceWindowGone(*current);
    }
    surface.reset();
  }

  void release() {
    retireSurface();
    releaseImage();
    releaseBack();
    if (gc != nullptr) {
      XFreeGC(d(), gc);
      gc = nullptr;
    }
    if (window != None) {
      // The id may already name a newer window of this loop (the server reuses ids).
      const auto entry = loop->windows.find(window);
      if (entry != loop->windows.end() &&
          (entry->second.expired() || entry->second.lock().get() == this)) {
        loop->windows.erase(entry);
      }
      if (alive) {
        XDestroyWindow(d(), window);
        XFlush(d());
      }
    }
    alive = false;
  }

  bool ensureBack() {
    if (back != None && backWidth == width && backHeight == height) {
      return true;
    }
    releaseBack();
    if (width == 0 || height == 0) {
      return false;
    }
    back = XCreatePixmap(d(), window, width, height, static_cast<unsigned>(loop->depth));
    backWidth = width;
    backHeight = height;
    draw = XftDrawCreate(d(), back, loop->visual, loop->colormap);
    return back != None && draw != nullptr;
  }

  // An upload image of exactly width x height.
  bool ensureImage(std::uint32_t imageWidth, std::uint32_t imageHeight) {
    if (image != nullptr && static_cast<std::uint32_t>(image->width) == imageWidth &&
        static_cast<std::uint32_t>(image->height) == imageHeight) {
      return true;
    }
    releaseImage();
    if (loop->sharedMemory && createSharedImage(imageWidth, imageHeight)) {
      return true;
    }
    image = XCreateImage(d(), loop->visual, static_cast<unsigned>(loop->depth), ZPixmap, 0,
                         nullptr, imageWidth, imageHeight, 32, 0);
    if (image == nullptr) {
      return false;
    }
    plainPixels.assign(static_cast<std::size_t>(image->bytes_per_line) * imageHeight, 0);
    image->data = plainPixels.data();
    return true;
  }

  bool createSharedImage(std::uint32_t imageWidth, std::uint32_t imageHeight) {
    image =
        x11::createSharedImage(d(), loop->visual, loop->depth, imageWidth, imageHeight, segment);
    if (image == nullptr) {
      // Most often a server on another machine (or in another IPC namespace) that cannot see the
      // segment; every later picture goes over the connection instead.
      loop->sharedMemory = false;
      return false;
    }
    imageShared = true;
    return true;
  }

  // Converts the visible part of `picture` into the upload image's pixel format.
  void fillImage(const BgraImageView& picture) {
    const auto w = static_cast<std::uint32_t>(image->width);
    const auto h = static_cast<std::uint32_t>(image->height);
    const unsigned long redMask = loop->visual->red_mask;
    const unsigned long greenMask = loop->visual->green_mask;
    const unsigned long blueMask = loop->visual->blue_mask;
    const bool sameLayout = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                            redMask == 0xFF0000 && greenMask == 0xFF00 && blueMask == 0xFF;
    const int redShift = redMask ? __builtin_ctzl(redMask) : 0;
    const int greenShift = greenMask ? __builtin_ctzl(greenMask) : 0;
    const int blueShift = blueMask ? __builtin_ctzl(blueMask) : 0;
    const unsigned long redMax = redMask >> redShift;
    const unsigned long greenMax = greenMask >> greenShift;
    const unsigned long blueMax = blueMask >> blueShift;
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* in = picture.data + static_cast<std::size_t>(y) * picture.rowPitch;
      char* out = image->data + static_cast<std::size_t>(y) * image->bytes_per_line;
      if (sameLayout) {
        std::memcpy(out, in, static_cast<std::size_t>(w) * 4);
        continue;
      }
      for (std::uint32_t x = 0; x < w; ++x) {
        const unsigned long pixel =
            (((in[x * 4 + 2] * redMax + 127) / 255) << redShift) |
            (((in[x * 4 + 1] * greenMax + 127) / 255) << greenShift) |
            (((in[x * 4 + 0] * blueMax + 127) / 255) << blueShift);
        XPutPixel(image, static_cast<int>(x), static_cast<int>(y), pixel);
      }
    }
  }

  // Copies the part (x, y, w, h) of the composed contents to the window; black where there is
  // nothing composed yet.
  void repaint(int x, int y, unsigned w, unsigned h) {
    if (back != None && backPainted && backWidth == width && backHeight == height) {
      XCopyArea(d(), back, window, gc, x, y, w, h, x, y);
    } else {
      XSetForeground(d(), gc, BlackPixel(d(), loop->screen));
      XFillRectangle(d(), window, gc, x, y, w, h);
    }
  }
};

// ---------------------------------------------------------------------------------------------
// OwnWindow

OwnWindow::~OwnWindow() { destroy(); }

std::uint64_t OwnWindow::id() const { return state_->window; }
std::uint32_t OwnWindow::width() const { return state_->width; }
std::uint32_t OwnWindow::height() const { return state_->height; }
bool OwnWindow::mapped() const { return state_->isMapped && state_->alive; }
bool OwnWindow::alive() const { return state_->usable(); }

void OwnWindow::destroy() {
  if (state_) {
    state_->release();
  }
}

std::unique_ptr<PresentSurface> OwnWindow::createPresentSurface(std::uint32_t width,
                                                               std::uint32_t height) {
  State& s = *state_;
  if (!s.usable()) {
    return nullptr;
  }
  x11::SurfaceHost host;
  host.connectionOwner = s.loop;
  host.display = s.d();
  host.screen = s.loop->screen;
  host.visual = s.loop->visual;
  host.depth = s.loop->depth;
  host.window = s.window;
  host.sharedMemory = s.loop->sharedMemory;
  host.completionEvent = s.loop->shmCompletionEvent;
  host.windowWidth = s.width;
  host.windowHeight = s.height;
  auto surface = x11::makePresentSurface(host, width, height);
  if (!surface) {
    return nullptr;  // the old surface, if any, stays
  }
  s.retireSurface();
  s.surface = surface;
  return std::unique_ptr<PresentSurface>(new PresentSurface(std::move(surface)));
}

bool OwnWindow::show() {
  if (!state_->usable()) {
    return false;
  }
  XMapRaised(state_->d(), state_->window);
  XFlush(state_->d());
  return !state_->loop->lost();
}

bool OwnWindow::hide() {
  if (!state_->usable()) {
    return false;
  }
  // Withdrawing (not a bare unmap) also tells a window manager, which unmaps its frame.
  XWithdrawWindow(state_->d(), state_->window, state_->loop->screen);
  XFlush(state_->d());
  return !state_->loop->lost();
}

bool OwnWindow::resize(std::uint32_t width, std::uint32_t height) {
  if (!state_->usable() || width == 0 || height == 0 || width > 32767 || height > 32767) {
    return false;
  }
  XSizeHints* hints = XAllocSizeHints();
  if (hints != nullptr) {
    long supplied = 0;
    XGetWMNormalHints(state_->d(), state_->window, hints, &supplied);
    hints->flags |= USSize | PSize;
    hints->width = static_cast<int>(width);
    hints->height = static_cast<int>(height);
    XSetWMNormalHints(state_->d(), state_->window, hints);
    XFree(hints);
  }
  XResizeWindow(state_->d(), state_->window, width, height);
  XFlush(state_->d());
  return !state_->loop->lost();
}

bool OwnWindow::move(int x, int y) {
  if (!state_->usable()) {
    return false;
  }
  XMoveWindow(state_->d(), state_->window, x, y);
  XFlush(state_->d());
  return !state_->loop->lost();
}

bool OwnWindow::setTitle(std::string_view title) {
  if (!state_->usable()) {
    return false;
  }
  Display* d = state_->d();
  const Window w = state_->window;
  const auto& atoms = state_->loop->atoms;
  if (title.empty()) {
    XDeleteProperty(d, w, atoms[kNetWmName]);
    XDeleteProperty(d, w, XA_WM_NAME);
  } else {
    XChangeProperty(d, w, atoms[kNetWmName], atoms[kUtf8String], 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(std::min<std::size_t>(title.size(), 1 << 20)));
    // WM_NAME is for programs that know only the legacy property: Latin-1 where the text allows,
    // else COMPOUND_TEXT, always from valid text.
    std::string text = decodeUtf8Lenient(title);
    char* list[] = {text.data()};
    XTextProperty property{};
    if (Xutf8TextListToTextProperty(d, list, 1, XStdICCTextStyle, &property) >= Success) {
      XSetWMName(d, w, &property);
      XFree(property.value);
    } else {
      XChangeProperty(d, w, XA_WM_NAME, atoms[kUtf8String], 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(std::min<std::size_t>(text.size(), 1 << 20)));
    }
  }
  XFlush(d);
  return !state_->loop->lost();
}

bool OwnWindow::present(const BgraImageView& picture, std::span<const TextRun> texts) {
  State& s = *state_;
  if (!s.usable() || (picture.data == nullptr && (picture.width != 0 || picture.height != 0)) ||
      (picture.width != 0 && picture.rowPitch < static_cast<std::size_t>(picture.width) * 4)) {
    return false;
  }
  Display* d = s.d();
  x11::ErrorTrap trap(d);
  if (!s.ensureBack()) {
    return false;
  }
  const std::uint32_t w = std::min(picture.width, s.width);
  const std::uint32_t h = std::min(picture.height, s.height);
  XSetForeground(d, s.gc, BlackPixel(d, s.loop->screen));
  if (w < s.width) {
    XFillRectangle(d, s.back, s.gc, static_cast<int>(w), 0, s.width - w, s.height);
  }
  if (h < s.height) {
    XFillRectangle(d, s.back, s.gc, 0, static_cast<int>(h), w, s.height - h);
  }
  if (w > 0 && h > 0) {
    if (!s.ensureImage(w, h)) {
      return false;
    }
    s.fillImage(picture);
    if (s.imageShared) {
      XShmPutImage(d, s.back, s.gc, s.image, 0, 0, 0, 0, w, h, False);
    } else {
      XPutImage(d, s.back, s.gc, s.image, 0, 0, 0, 0, w, h);
    }
  }
  for (const TextRun& run : texts) {
    XftFont* font = s.loop->font(run.font);
    if (font == nullptr || run.text.empty()) {
      continue;
    }
    const std::string text = decodeUtf8Lenient(run.text);
    XRenderColor value{};
    value.red = static_cast<unsigned short>(run.colour.red * 257);
    value.green = static_cast<unsigned short>(run.colour.green * 257);
    value.blue = static_cast<unsigned short>(run.colour.blue * 257);
    value.alpha = 0xFFFF;
    XftColor colour{};
    if (XftColorAllocValue(d, s.loop->visual, s.loop->colormap, &value, &colour) == 0) {
      continue;
    }
    XftDrawStringUtf8(s.draw, &colour, font, run.x, run.y,
                      reinterpret_cast<const FcChar8*>(text.data()),
                      static_cast<int>(std::min<std::size_t>(text.size(), 1 << 16)));
    XftColorFree(d, s.loop->visual, s.loop->colormap, &colour);
  }
  s.backPainted = true;
  XCopyArea(d, s.back, s.window, s.gc, 0, 0, s.width, s.height, 0, 0);
  // The round trip returns once the server has drawn everything above and no longer reads the
  // shared segment, so the next picture may be written into it.
  return trap.sync() == Success && !s.loop->lost();
}

// ---------------------------------------------------------------------------------------------
// WindowLoop

WindowLoop::WindowLoop(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WindowLoop::~WindowLoop() {
  // Windows may keep the connection alive after the loop, but nothing dispatches any more: later
  // posts are refused, and tasks still queued are dropped here, outside the queue's lock.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(impl_->queue->mutex);
    impl_->queue->closed = true;
    dropped.swap(impl_->queue->tasks);
  }
}

std::unique_ptr<WindowLoop> WindowLoop::open(const std::string& displayName,
                                             std::uint32_t* errorCode) {
  auto display = x11::openDisplay(displayName);
  if (!display) {
    if (errorCode != nullptr) {
      *errorCode = kErrorGenFailure;
    }
    return nullptr;
  }
  auto impl = std::make_shared<Impl>();
  impl->queue = std::make_shared<LoopPoster::Queue>();
  impl->queue->eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->queue->eventFd < 0) {
    if (errorCode != nullptr) {
      *errorCode = win32ErrorFromErrno(errno);
    }
    return nullptr;
  }
  impl->display = std::move(display);
  Display* d = impl->d();
  impl->screen = DefaultScreen(d);
  impl->root = RootWindow(d, impl->screen);
  impl->visual = DefaultVisual(d, impl->screen);
  impl->depth = DefaultDepth(d, impl->screen);
  impl->colormap = DefaultColormap(d, impl->screen);
  const char* names[kLoopAtomCount] = {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "_NET_WM_NAME",
                                       "_NET_WM_PID", "UTF8_STRING"};
  XInternAtoms(d, const_cast<char**>(names), kLoopAtomCount, False, impl->atoms);
  int major = 0;
  int minor = 0;
  Bool pixmaps = False;
  impl->sharedMemory = XShmQueryVersion(d, &major, &minor, &pixmaps) != 0;
  if (impl->sharedMemory) {
    impl->shmCompletionEvent = XShmGetEventBase(d) + ShmCompletion;
  }
  if (impl->lost()) {
    if (errorCode != nullptr) {
      *errorCode = kErrorGenFailure;
    }
    return nullptr;
  }
  return std::unique_ptr<WindowLoop>(new WindowLoop(std::move(impl)));
}

std::uint32_t WindowLoop::screenWidth() const {
  return static_cast<std::uint32_t>(DisplayWidth(impl_->d(), impl_->screen));
}
std::uint32_t WindowLoop::screenHeight() const {
  return static_cast<std::uint32_t>(DisplayHeight(impl_->d(), impl_->screen));
}
bool WindowLoop::sharedMemory() const { return impl_->sharedMemory; }
bool WindowLoop::connectionLost() const { return impl_->lost(); }

std::unique_ptr<OwnWindow> WindowLoop::createWindow(const WindowSpec& spec,
                                                    WindowHandlers handlers) {
  if (impl_->lost() || spec.width == 0 || spec.height == 0 || spec.width > 32767 ||
      spec.height > 32767 || spec.transientFor > 0xFFFFFFFFu) {
    return nullptr;
  }
  Display* d = impl_->d();
  x11::ErrorTrap trap(d);
  XSetWindowAttributes attributes{};
  // No background: the server leaves exposed parts alone and the window repaints them from its
  // composed contents, so an expose never flashes black over the picture.
  attributes.background_pixmap = None;
  attributes.bit_gravity = NorthWestGravity;
  attributes.event_mask = ExposureMask | StructureNotifyMask;
  const Window window = XCreateWindow(
      d, impl_->root, spec.x, spec.y, spec.width, spec.height, 0, impl_->depth, InputOutput,
      impl_->visual, CWBackPixmap | CWBitGravity | CWEventMask, &attributes);
  if (window == None) {
    return nullptr;
  }
  auto state = std::make_shared<OwnWindow::State>();
  state->loop = impl_;
  state->window = window;
  state->width = spec.width;
  state->height = spec.height;
  state->alive = true;
  state->handlers = std::move(handlers);
  state->gc = XCreateGC(d, window, 0, nullptr);

  Atom protocols[] = {impl_->atoms[kWmDeleteWindow]};
  XSetWMProtocols(d, window, protocols, 1);
  // The owner process, with the machine it runs on: _NET_WM_PID means nothing without it.
  const unsigned long pid = static_cast<unsigned long>(::getpid());
  XChangeProperty(d, window, impl_->atoms[kNetWmPid], XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) {
    XChangeProperty(d, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(host),
                    static_cast<int>(std::strlen(host)));
  }
  // The program chose the position and size; a window manager should keep them.
  if (XSizeHints* hints = XAllocSizeHints()) {
    hints->flags = USPosition | USSize | PPosition | PSize;
    hints->x = spec.x;
    hints->y = spec.y;
    hints->width = static_cast<int>(spec.width);
    hints->height = static_cast<int>(spec.height);
    XSetWMNormalHints(d, window, hints);
    XFree(hints);
  }
  if (XWMHints* hints = XAllocWMHints()) {
    hints->flags = InputHint | StateHint;
    hints->input = True;
    hints->initial_state = NormalState;
    XSetWMHints(d, window, hints);
    XFree(hints);
  }
  if (!spec.className.empty()) {
    std::string name = spec.className;
    XClassHint classHint{name.data(), name.data()};
    XSetClassHint(d, window, &classHint);
  }
  if (spec.transientFor != 0) {
    XSetTransientForHint(d, window, static_cast<Window>(spec.transientFor));
  }
  impl_->windows[window] = state;
  std::unique_ptr<OwnWindow> result(new OwnWindow(state));
  if (!spec.title.empty()) {
    result->setTitle(spec.title);
  }
  if (spec.visible) {
    XMapRaised(d, window);
  }
  if (trap.sync() != Success) {
    return nullptr;  // the destructor destroys what was made
  }
  return result;
}

TextExtent WindowLoop::measureText(const std::string& font, std::string_view text) {
  TextExtent extent;
  if (impl_->lost()) {
    return extent;
  }
  XftFont* opened = impl_->font(font);
  if (opened == nullptr) {
    return extent;
  }
  const std::string valid = decodeUtf8Lenient(text);
  XGlyphInfo glyphs{};
  XftTextExtentsUtf8(impl_->d(), opened, reinterpret_cast<const FcChar8*>(valid.data()),
                     static_cast<int>(std::min<std::size_t>(valid.size(), 1 << 16)), &glyphs);
  extent.width = glyphs.xOff;
  extent.ascent = opened->ascent;
  extent.descent = opened->descent;
  return extent;
}

void WindowLoop::watchReadable(int descriptor, std::function<void()> onReadable) {
  unwatch(descriptor);
  impl_->watches.emplace_back(descriptor, std::move(onReadable));
}

void WindowLoop::unwatch(int descriptor) {
  auto& watches = impl_->watches;
  watches.erase(std::remove_if(watches.begin(), watches.end(),
                               [&](const auto& watch) { return watch.first == descriptor; }),
                watches.end());
}

LoopPoster WindowLoop::poster() const { return LoopPoster(impl_->queue); }

void WindowLoop::quit() { poster().quit(); }

namespace {

void handleEvent(WindowLoop::Impl& loop, XEvent& event) {
  const auto found = loop.windows.find(event.xany.window);
  if (found == loop.windows.end()) {
    return;
  }
  // Held for the whole call: a handler may destroy its window.
  const std::shared_ptr<OwnWindow::State> state = found->second.lock();
  if (!state || !state->alive) {
    return;
  }
  if (event.type == loop.shmCompletionEvent) {
    // The server has finished reading a segment the window's surface put.
    if (const auto surface = state->surface.lock()) {
      x11::surfaceCompletion(*surface, event);
    }
    return;
  }
  const auto surface = state->surface.lock();
  switch (event.type) {
    case Expose:
      // A window with a paint handler is drawn by its owner (or by another client, such as a
      // video sink); filling it here would race with that drawing and could leave it black.
      // Otherwise a surface that has shown a picture shows it again; before that the window's
      // own contents (black when it has none) fill the area.
      if (!state->handlers.paint) {
        if (surface && x11::surfaceExposed(*surface, event.xexpose.x, event.xexpose.y,
                                           event.xexpose.width, event.xexpose.height,
                                           event.xexpose.count)) {
          break;
        }
        state->repaint(event.xexpose.x, event.xexpose.y,
                       static_cast<unsigned>(event.xexpose.width),
                       static_cast<unsigned>(event.xexpose.height));
      } else if (event.xexpose.count == 0) {
        state->handlers.paint();
      }
      break;
    case ConfigureNotify: {
      const auto width = static_cast<std::uint32_t>(event.xconfigure.width);
      const auto height = static_cast<std::uint32_t>(event.xconfigure.height);
      if (width != state->width || height != state->height) {
        state->width = width;
        state->height = height;
        if (surface) {
          x11::surfaceWindowResized(*surface, width, height, !state->handlers.paint);
        }
        if (state->handlers.resized) {
          state->handlers.resized(width, height);
        }
      }
      break;
    }
    case MapNotify:
      state->isMapped = true;
      if (state->handlers.mapped) {
        state->handlers.mapped(true);
      }
      break;
    case UnmapNotify:
      state->isMapped = false;
      if (state->handlers.mapped) {
        state->handlers.mapped(false);
      }
      break;
    case DestroyNotify:
      if (event.xdestroywindow.window == state->window) {
        state->retireSurface();
        state->alive = false;
        loop.windows.erase(state->window);
        if (state->handlers.destroyed) {
          state->handlers.destroyed();
        }
      }
      break;
    case ClientMessage:
      if (event.xclient.message_type == loop.atoms[kWmProtocols] && event.xclient.format == 32 &&
          static_cast<Atom>(event.xclient.data.l[0]) == loop.atoms[kWmDeleteWindow] &&
          state->handlers.closeRequested) {
        state->handlers.closeRequested();
      }
      break;
    default:
      break;
  }
}

}  // namespace

WindowLoop::Dispatch WindowLoop::dispatchUntil(std::int64_t deadlineNs) {
  Impl& loop = *impl_;
  Display* d = loop.d();
  const auto& queue = loop.queue;
  for (;;) {
    if (loop.lost()) {
      return Dispatch::connectionLost;
    }
    // The wake-ups are drained before the queue is taken: a task posted after this point wakes
    // the next poll again, so none can sit in the queue while the loop sleeps.
    std::uint64_t drained = 0;
    [[maybe_unused]] const ssize_t got = ::read(queue->eventFd, &drained, sizeof drained);
    std::deque<std::function<void()>> tasks;
    bool quitting = false;
    {
      std::lock_guard lock(queue->mutex);
      tasks.swap(queue->tasks);
      quitting = queue->quit;
    }
    if (quitting) {
      return Dispatch::quit;
    }
    bool worked = !tasks.empty();
    for (auto& task : tasks) {
      task();
    }
    // One round handles the events that are there when it starts. Events that arrive meanwhile
    // (a handler's round trip reads them in) wait for the next round: a peer that keeps the
    // connection busy must not keep the caller from its timers.
    for (int pending = loop.lost() ? 0 : XEventsQueued(d, QueuedAfterFlush);
         pending > 0 && !loop.lost(); --pending) {
      XEvent event;
      XNextEvent(d, &event);
      handleEvent(loop, event);
      worked = true;
    }
    if (loop.lost()) {
      return Dispatch::connectionLost;
    }
    if (worked) {
      return Dispatch::dispatched;
    }

    std::vector<pollfd> descriptors;
    descriptors.push_back({ConnectionNumber(d), POLLIN, 0});
    descriptors.push_back({queue->eventFd, POLLIN, 0});
    for (const auto& watch : loop.watches) {
      descriptors.push_back({watch.first, POLLIN, 0});
    }
    timespec timeout{};
    timespec* timeoutPointer = nullptr;
    if (deadlineNs >= 0) {
      const std::int64_t left = deadlineNs - nowNs();
      if (left <= 0) {
        return Dispatch::timeout;
      }
      timeout.tv_sec = static_cast<time_t>(left / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(left % 1'000'000'000);
      timeoutPointer = &timeout;
    }
    const int ready = ::ppoll(descriptors.data(), descriptors.size(), timeoutPointer, nullptr);
    if (ready < 0) {
      continue;  // a signal: resume with the time that is left
    }
    if (ready == 0) {
      return Dispatch::timeout;
    }
    std::vector<int> readable;
    for (std::size_t i = 2; i < descriptors.size(); ++i) {
      if (descriptors[i].revents != 0) {
        readable.push_back(descriptors[i].fd);
      }
    }
    for (const int descriptor : readable) {
      // Looked up again: an earlier callback may have removed this watch.
      const auto watch =
          std::find_if(loop.watches.begin(), loop.watches.end(),
                       [&](const auto& entry) { return entry.first == descriptor; });
      if (watch != loop.watches.end()) {
        const auto callback = watch->second;
        callback();
      }
    }
    if (!readable.empty()) {
      return Dispatch::dispatched;
    }
    if (descriptors[0].revents != 0) {
      // Reads what arrived; a closed connection ends in the I/O error handler.
      XEventsQueued(d, QueuedAfterReading);
    }
  }
}

WindowLoop::Dispatch WindowLoop::run() {
  for (;;) {
    const Dispatch result = dispatchUntil(-1);
    if (result == Dispatch::quit || result == Dispatch::connectionLost) {
      return result;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The loop's connection for the platform's other window files

Display* x11::LoopAccess::display(WindowLoop& loop) { return loop.impl_->d(); }
int x11::LoopAccess::screen(WindowLoop& loop) { return loop.impl_->screen; }
Window x11::LoopAccess::root(WindowLoop& loop) { return loop.impl_->root; }

}  // namespace kestova::platform
