// The present surface of own windows: two client images that take turns, shown with MIT-SHM puts
// (or plain puts) and stretched on the CPU when the window's size differs from theirs.
//
// Invariants:
// - No image is written while the server may still read it. With MIT-SHM every put asks for a
//   completion event and pendingPuts counts those not yet seen; present() puts only when none is
//   outstanding, so after the swap the new back image is one the server is done with. Repaints
//   put only the front image or the upload image; the upload image is rewritten only once no put
//   is outstanding.
// - Completion events are taken out of the connection's queue one by one (XCheckIfEvent), so
//   every other event stays queued for the loop in the order it came.
// - Segments are marked for removal as soon as the server has attached them, so they vanish with
//   their last user even when this program dies; release() detaches and unmaps them.
#include "x11_present_surface.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "kestova/platform/clock.hpp"
#include "x11_display.hpp"

namespace kestova::platform {

namespace {

// The largest side a surface takes: beyond it one image would pass a gigabyte.
constexpr std::uint32_t kMaxSurfaceSide = 16384;
// The longest wait for the server to finish the previous put.
constexpr std::int64_t kPutWaitLimitNs = 1'000'000'000;

// One picture in client memory: an XImage the server reads (over a SysV segment or sent through
// the connection), or BGRA pixels only this program reads (image null).
struct Picture {
  XImage* image = nullptr;
  bool shared = false;
  XShmSegmentInfo segment{};
  std::unique_ptr<std::uint8_t[]> memory;  // the pixels when they are not in a segment
  std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t rowPitch = 0;

  bool valid() const { return data != nullptr; }
};

// Stretches BGRA pictures bilinearly: pixel centres aligned, edges clamped, weights in 1/256.
// A flat colour stays exactly that colour and a 1:1 axis copies its pixels unchanged. Horizontal
// passes are kept for the two source rows last used, since neighbouring output rows share them.
class Stretcher {
 public:
  // Allocates only when a size changes.
  void prepare(std::uint32_t sourceWidth, std::uint32_t sourceHeight, std::uint32_t targetWidth,
               std::uint32_t targetHeight) {
    if (sourceWidth == sourceWidth_ && sourceHeight == sourceHeight_ &&
        targetWidth == targetWidth_ && targetHeight == targetHeight_) {
      return;
    }
    makeTaps(columns_, sourceWidth, targetWidth, 4);
    makeTaps(rows_, sourceHeight, targetHeight, 1);
    for (Cached& cached : cache_) {
      cached.values.assign(static_cast<std::size_t>(targetWidth) * 4, 0);
    }
    sourceWidth_ = sourceWidth;
    sourceHeight_ = sourceHeight;
    targetWidth_ = targetWidth;
    targetHeight_ = targetHeight;
  }

  // Forgets the cached rows: a new source picture follows.
  void begin(const std::uint8_t* source, std::uint32_t sourcePitch) {
    source_ = source;
    sourcePitch_ = sourcePitch;
    for (Cached& cached : cache_) {
      cached.row = kNoRow;
    }
  }

  // Writes output row y (targetWidth BGRA pixels) to `out`.
  void row(std::uint32_t y, std::uint8_t* out) {
    const Tap& tap = rows_[y];
    const std::uint16_t* first = horizontal(tap.first, tap.second);
    const std::uint16_t* second = tap.weight == 0 ? first : horizontal(tap.second, tap.first);
    blend(first, second, tap.weight, out, static_cast<std::size_t>(targetWidth_) * 4);
  }

 private:
  // The vertical pass. Blocks of a fixed length, and pointers that never overlap, let the
  // compiler turn the main loop into vector code.
  static void blend(const std::uint16_t* __restrict first, const std::uint16_t* __restrict second,
                    std::uint32_t secondWeight, std::uint8_t* __restrict out, std::size_t count) {
    constexpr std::size_t kBlock = 32;
    const std::uint32_t firstWeight = 256 - secondWeight;
    std::size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
      for (std::size_t j = i; j < i + kBlock; ++j) {
        out[j] = static_cast<std::uint8_t>(
            (first[j] * firstWeight + second[j] * secondWeight + 32768u) >> 16);
      }
    }
    for (; i < count; ++i) {
      out[i] = static_cast<std::uint8_t>(
          (first[i] * firstWeight + second[i] * secondWeight + 32768u) >> 16);
    }
  }

  static constexpr std::uint32_t kNoRow = 0xFFFFFFFFu;

  // Output position d samples the source at (d + 0.5) * source / target - 0.5: `first` and
  // `second` (scaled by `unit`, so columns hold byte offsets) and the weight of `second`.
  struct Tap {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    std::uint32_t weight = 0;
  };
  struct Cached {
    std::uint32_t row = kNoRow;
    std::vector<std::uint16_t> values;  // 4 channels per pixel, 8 fractional bits
  };

  static void makeTaps(std::vector<Tap>& taps, std::uint32_t source, std::uint32_t target,
                       std::uint32_t unit) {
    taps.resize(target);
    for (std::uint32_t d = 0; d < target; ++d) {
      std::int64_t position = (static_cast<std::int64_t>(2 * d + 1) * source * 128) / target - 128;
      position = std::max<std::int64_t>(position, 0);
      auto first = static_cast<std::uint32_t>(position >> 8);
      auto weight = static_cast<std::uint32_t>(position & 255);
      if (first >= source - 1) {
        first = source - 1;
        weight = 0;
      }
      const std::uint32_t second = std::min(first + 1, source - 1);
      taps[d] = {first * unit, second * unit, weight};
    }
  }

  // The horizontal pass of source row `row`, computed unless cached; the slot holding `keep`
  // (the other row the current output row needs) is never overwritten.
  const std::uint16_t* horizontal(std::uint32_t row, std::uint32_t keep) {
    for (Cached& cached : cache_) {
      if (cached.row == row) {
        return cached.values.data();
      }
    }
    Cached& slot = cache_[0].row == keep ? cache_[1] : cache_[0];
    slot.row = row;
    const std::uint8_t* line = source_ + static_cast<std::size_t>(row) * sourcePitch_;
    std::uint16_t* out = slot.values.data();
    for (const Tap& tap : columns_) {
      const std::uint8_t* a = line + tap.first;
      const std::uint8_t* b = line + tap.second;
      const std::uint32_t wb = tap.weight;
      const std::uint32_t wa = 256 - wb;
      out[0] = static_cast<std::uint16_t>(a[0] * wa + b[0] * wb);
      out[1] = static_cast<std::uint16_t>(a[1] * wa + b[1] * wb);
      out[2] = static_cast<std::uint16_t>(a[2] * wa + b[2] * wb);
      out[3] = static_cast<std::uint16_t>(a[3] * wa + b[3] * wb);
      out += 4;
    }
    return slot.values.data();
  }

  std::uint32_t sourceWidth_ = 0;
  std::uint32_t sourceHeight_ = 0;
  std::uint32_t targetWidth_ = 0;
  std::uint32_t targetHeight_ = 0;
  std::vector<Tap> columns_;
  std::vector<Tap> rows_;
  std::array<Cached, 2> cache_;
  const std::uint8_t* source_ = nullptr;
  std::uint32_t sourcePitch_ = 0;
};

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;  // exclusive
  int bottom = 0;
};

}  // namespace

struct PresentSurface::State {
  x11::SurfaceHost host;
  // Holds its pictures and may talk to the server; false once released.
  bool attached = false;
  GC gc = nullptr;
  // Puts go through MIT-SHM.
  bool shared = false;
  // The visual's pixels are BGRA bytes, so the images go to the server as they are; otherwise
  // every put converts into the upload image.
  bool direct = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::array<Picture, 2> images;
  int back = 0;
  // The front image stretched or converted to the window's size, put in its place.
  Picture upload;
  // Presents so far, and the present whose image the upload holds (0: none).
  std::uint64_t presents = 0;
  std::uint64_t uploadHolds = 0;
  // MIT-SHM puts whose completion has not been seen.
  int pendingPuts = 0;
  // A DestroyNotify of the window waits in the queue (seen while looking for completions).
  bool destroySeen = false;

  Stretcher stretcher;
  std::vector<std::uint8_t> convertRow;  // one BGRA row, for visuals of another layout

  // The exposed area gathered over one burst of exposes.
  bool exposing = false;
  Rect exposed;

  ~State() { release(); }

  Display* d() const { return host.display; }
  int front() const { return back ^ 1; }

  // False once released; a lost connection releases the surface here.
  bool usable() {
    if (!attached) {
      return false;
    }
    if (x11::connectionLost(host.display)) {
      release();
      return false;
    }
    return true;
  }

  void releasePicture(Picture& picture, bool talk) {
    if (picture.image != nullptr) {
      if (picture.shared) {
        if (talk) {
          XShmDetach(d(), &picture.segment);
        }
        XDestroyImage(picture.image);  // frees the structure only: the pixels are the segment's
      } else {
        picture.image->data = nullptr;  // the pixels are `memory`'s, not Xlib's to free
        XDestroyImage(picture.image);
      }
    }
    if (picture.shared && picture.segment.shmaddr != nullptr) {
      ::shmdt(picture.segment.shmaddr);
    }
    picture = Picture{};
  }

  // Lets the server go of every segment (once it has read what it was given) and frees the
  // pictures. Safe with puts in flight: the server handles the detach after them, and a segment
  // marked for removal lives until its last user detaches.
  void release() {
    if (!attached) {
      return;
    }
    const bool talk = !x11::connectionLost(host.display);
    bool anyShared = false;
    for (Picture* picture : {&images[0], &images[1], &upload}) {
      anyShared = anyShared || picture->shared;
      releasePicture(*picture, talk);
    }
    if (gc != nullptr) {
      XFreeGC(d(), gc);  // on a lost connection Xlib only frees its memory
      gc = nullptr;
    }
    if (talk && anyShared) {
      XSync(d(), False);  // the server has detached: nothing of this surface is mapped any more
    }
    attached = false;
    pendingPuts = 0;
    presents = uploadHolds = 0;
    host.connectionOwner.reset();
  }

  bool createSharedPicture(Picture& picture, std::uint32_t w, std::uint32_t h) {
    // The image keeps a pointer to the segment record it was made with: the record lives in the
    // picture, which stays where it is until it is released.
    XShmSegmentInfo& segment = picture.segment;
    segment = {};
    XImage* image = XShmCreateImage(d(), host.visual, static_cast<unsigned>(host.depth), ZPixmap,
                                    nullptr, &segment, w, h);
    if (image == nullptr) {
      return false;
    }
    const std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * h;
    segment.shmid = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    void* address = segment.shmid >= 0 ? ::shmat(segment.shmid, nullptr, 0) : nullptr;
    if (segment.shmid < 0 || address == reinterpret_cast<void*>(-1)) {
      if (segment.shmid >= 0) {
        ::shmctl(segment.shmid, IPC_RMID, nullptr);
      }
      XDestroyImage(image);
      segment = {};
      return false;
    }
    segment.shmaddr = image->data = static_cast<char*>(address);
    segment.readOnly = True;  // the server only reads what it is given
    x11::ErrorTrap trap(d());
    const bool attachedNow = XShmAttach(d(), &segment) != 0 && trap.sync() == Success;
    // Marked for removal at once: the segment then goes away with its last user, even when this
    // program dies abruptly.
    ::shmctl(segment.shmid, IPC_RMID, nullptr);
    if (!attachedNow) {
      // A server on another machine (or in another IPC namespace) cannot see the segment.
      XDestroyImage(image);
      ::shmdt(address);
      segment = {};
      return false;
    }
    // Every page faulted in now (and black), so the first presents do not pay for it.
    std::memset(address, 0, bytes);
    picture.image = image;
    picture.shared = true;
    picture.data = static_cast<std::uint8_t*>(address);
    picture.width = w;
    picture.height = h;
    picture.rowPitch = static_cast<std::uint32_t>(image->bytes_per_line);
    return true;
  }

  bool createPlainPicture(Picture& picture, std::uint32_t w, std::uint32_t h, bool forServer) {
    XImage* image = nullptr;
    std::size_t pitch = static_cast<std::size_t>(w) * 4;
    if (forServer) {
      image = XCreateImage(d(), host.visual, static_cast<unsigned>(host.depth), ZPixmap, 0, nullptr,
                           w, h, 32, 0);
      if (image == nullptr) {
        return false;
      }
      pitch = static_cast<std::size_t>(image->bytes_per_line);
    }
    std::unique_ptr<std::uint8_t[]> memory(new (std::nothrow) std::uint8_t[pitch * h]());
    if (!memory) {
      if (image != nullptr) {
        XDestroyImage(image);
      }
      return false;
    }
    if (image != nullptr) {
      image->data = reinterpret_cast<char*>(memory.get());
    }
    picture.image = image;
    picture.data = memory.get();
    picture.memory = std::move(memory);
    picture.width = w;
    picture.height = h;
    picture.rowPitch = static_cast<std::uint32_t>(pitch);
    return true;
  }

  // A picture the server can read, in a segment when the surface uses MIT-SHM.
  bool createUploadable(Picture& picture, std::uint32_t w, std::uint32_t h) {
    return (shared && createSharedPicture(picture, w, h)) ||
           createPlainPicture(picture, w, h, true);
  }

  // The upload image at the window's size; made again only when that size changes.
  bool ensureUpload(std::uint32_t w, std::uint32_t h) {
    if (upload.valid() && upload.width == w && upload.height == h) {
      return true;
    }
    releasePicture(upload, !x11::connectionLost(host.display));
    uploadHolds = 0;
    if (!createUploadable(upload, w, h)) {
      return false;
    }
    if (!direct) {
      convertRow.assign(static_cast<std::size_t>(w) * 4, 0);
    }
    return true;
  }

  static Bool takeOwnCompletion(Display*, XEvent* event, XPointer argument) {
    auto* self = reinterpret_cast<State*>(argument);
    if (event->type == self->host.completionEvent) {
      XShmCompletionEvent done{};
      std::memcpy(&done, event, sizeof done);
      return done.drawable == self->host.window && self->ownsSegment(done.shmseg) ? True : False;
    }
    if (event->type == DestroyNotify && event->xdestroywindow.window == self->host.window) {
      self->destroySeen = true;  // left in the queue: the loop handles it
    }
    return False;
  }

  bool ownsSegment(ShmSeg segment) const {
    for (const Picture* picture : {&images[0], &images[1], &upload}) {
      if (picture->shared && picture->segment.shmseg == segment) {
        return true;
      }
    }
    return false;
  }

  // Counts the completions that have arrived, reading what the connection has without waiting.
  void collectCompletions() {
    destroySeen = false;
    XEvent event;
    while (pendingPuts > 0 &&
           XCheckIfEvent(d(), &event, takeOwnCompletion, reinterpret_cast<XPointer>(this)) != 0) {
      --pendingPuts;
    }
  }

  // Waits until the server has finished every put (bounded). False on timeout, when the window
  // was destroyed meanwhile, or when the connection is lost.
  bool waitForPuts() {
    const std::int64_t deadline = nowNs() + kPutWaitLimitNs;
    for (;;) {
      collectCompletions();
      if (pendingPuts == 0) {
        return true;
      }
      if (destroySeen || !usable()) {
        return false;
      }
      const std::int64_t left = deadline - nowNs();
      if (left <= 0) {
        return false;
      }
      pollfd connection{ConnectionNumber(d()), POLLIN, 0};
      timespec timeout{};
      timeout.tv_sec = static_cast<time_t>(left / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(left % 1'000'000'000);
      ::ppoll(&connection, 1, &timeout, nullptr);  // a signal: the next pass waits what is left
    }
  }

  // Writes one BGRA row in the visual's pixel format.
  void packRow(const std::uint8_t* bgra, std::uint32_t y) {
    XImage* image = upload.image;
    const unsigned long redMask = host.visual->red_mask;
    const unsigned long greenMask = host.visual->green_mask;
    const unsigned long blueMask = host.visual->blue_mask;
    const int redShift = redMask != 0 ? __builtin_ctzl(redMask) : 0;
    const int greenShift = greenMask != 0 ? __builtin_ctzl(greenMask) : 0;
    const int blueShift = blueMask != 0 ? __builtin_ctzl(blueMask) : 0;
    const unsigned long redMax = redMask >> redShift;
    const unsigned long greenMax = greenMask >> greenShift;
    const unsigned long blueMax = blueMask >> blueShift;
    for (std::uint32_t x = 0; x < upload.width; ++x) {
      const std::uint8_t* in = bgra + static_cast<std::size_t>(x) * 4;
      const unsigned long pixel = (((in[2] * redMax + 127) / 255) << redShift) |
                                  (((in[1] * greenMax + 127) / 255) << greenShift) |
                                  (((in[0] * blueMax + 127) / 255) << blueShift);
      XPutPixel(image, static_cast<int>(x), static_cast<int>(y), pixel);
    }
  }

  // Fills the upload image from `source`: stretched to the upload's size, and converted for
  // visuals whose pixels are not BGRA bytes.
  void render(const Picture& source) {
    const bool stretch = upload.width != width || upload.height != height;
    if (stretch) {
      stretcher.prepare(width, height, upload.width, upload.height);
      stretcher.begin(source.data, source.rowPitch);
    }
    for (std::uint32_t y = 0; y < upload.height; ++y) {
      std::uint8_t* out =
          direct ? upload.data + static_cast<std::size_t>(y) * upload.rowPitch : convertRow.data();
      const std::uint8_t* line = out;
      if (stretch) {
        stretcher.row(y, out);
      } else {
        line = source.data + static_cast<std::size_t>(y) * source.rowPitch;
      }
      if (!direct) {
        packRow(line, y);
      }
    }
  }

  void put(const Picture& picture, const Rect& area) {
    const auto w = static_cast<unsigned>(area.right - area.left);
    const auto h = static_cast<unsigned>(area.bottom - area.top);
    if (picture.shared) {
      XShmPutImage(d(), host.window, gc, picture.image, area.left, area.top, area.left, area.top, w,
                   h, True);
      ++pendingPuts;
    } else {
      XPutImage(d(), host.window, gc, picture.image, area.left, area.top, area.left, area.top, w,
                h);
    }
    XFlush(d());
  }

  // Shows `area` of the window from images[index], which is present number `number`. A stretched
  // or converted picture goes through the upload image, rewritten only when it holds another
  // picture or size, and then only after the server has finished reading it.
  bool show(int index, std::uint64_t number, Rect area) {
    const std::uint32_t w = host.windowWidth;
    const std::uint32_t h = host.windowHeight;
    area.left = std::clamp(area.left, 0, static_cast<int>(w));
    area.right = std::clamp(area.right, area.left, static_cast<int>(w));
    area.top = std::clamp(area.top, 0, static_cast<int>(h));
    area.bottom = std::clamp(area.bottom, area.top, static_cast<int>(h));
    if (area.left == area.right || area.top == area.bottom) {
      return true;
    }
    if (direct && w == width && h == height) {
      put(images[static_cast<std::size_t>(index)], area);
      return true;
    }
    if (uploadHolds != number || upload.width != w || upload.height != h) {
      if (pendingPuts > 0 && !waitForPuts()) {
        return false;
      }
      if (!ensureUpload(w, h)) {
        return false;
      }
      render(images[static_cast<std::size_t>(index)]);
      uploadHolds = number;
    }
    put(upload, area);
    return true;
  }

  Rect whole() const {
    return {0, 0, static_cast<int>(host.windowWidth), static_cast<int>(host.windowHeight)};
  }

  bool showFront(const Rect& area) {
    if (!usable() || presents == 0) {
      return false;
    }
    collectCompletions();
    return show(front(), presents, area) && usable();
  }
};

// ---------------------------------------------------------------------------------------------
// Hooks of the window

namespace x11 {

std::shared_ptr<PresentSurface::State> makePresentSurface(const SurfaceHost& host,
                                                          std::uint32_t width,
                                                          std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxSurfaceSide || height > kMaxSurfaceSide ||
      host.display == nullptr || host.window == None || connectionLost(host.display)) {
    return nullptr;
  }
  auto surface = std::make_shared<PresentSurface::State>();
  PresentSurface::State& s = *surface;
  s.host = host;
  s.attached = true;  // from here on release() undoes whatever was made
  s.width = width;
  s.height = height;
  Display* d = host.display;

  // The pixel layout the server wants for this visual, read from an image header.
  XImage* probe = XCreateImage(d, host.visual, static_cast<unsigned>(host.depth), ZPixmap, 0,
                               nullptr, 1, 1, 32, 0);
  if (probe == nullptr) {
    return nullptr;
  }
  s.direct = probe->bits_per_pixel == 32 && probe->byte_order == LSBFirst &&
             host.visual->red_mask == 0xFF0000 && host.visual->green_mask == 0xFF00 &&
             host.visual->blue_mask == 0xFF;
  XDestroyImage(probe);

  ErrorTrap trap(d);
  s.gc = XCreateGC(d, host.window, 0, nullptr);
  s.shared = host.sharedMemory && host.completionEvent >= 0;
  if (s.direct) {
    if (s.shared && !s.createSharedPicture(s.images[0], width, height)) {
      s.shared = false;  // every put of this surface goes through the connection
    }
    if (!s.images[0].valid() && !s.createPlainPicture(s.images[0], width, height, true)) {
      return nullptr;
    }
    if (!s.createUploadable(s.images[1], width, height)) {
      return nullptr;
    }
  } else if (!s.createPlainPicture(s.images[0], width, height, false) ||
             !s.createPlainPicture(s.images[1], width, height, false)) {
    return nullptr;
  }
  if (s.gc == nullptr || trap.sync() != Success) {
    return nullptr;
  }
  return surface;
}

void surfaceWindowGone(PresentSurface::State& surface) { surface.release(); }

void surfaceWindowResized(PresentSurface::State& surface, std::uint32_t width, std::uint32_t height,
                          bool redraw) {
  if (surface.host.windowWidth == width && surface.host.windowHeight == height) {
    return;
  }
  surface.host.windowWidth = width;
  surface.host.windowHeight = height;
  surface.exposing = false;
  // The picture's scale follows the window: all of it is drawn again, not only what a growing
  // window exposes (a shrinking one exposes nothing).
  if (redraw) {
    surface.showFront(surface.whole());
  }
}

void surfaceCompletion(PresentSurface::State& surface, const XEvent& event) {
  XShmCompletionEvent done{};
  std::memcpy(&done, &event, sizeof done);
  if (surface.pendingPuts > 0 && surface.ownsSegment(done.shmseg)) {
    --surface.pendingPuts;
  }
}

bool surfaceExposed(PresentSurface::State& surface, int x, int y, int width, int height, int more) {
  if (!surface.usable() || surface.presents == 0) {
    return false;
  }
  const Rect area{x, y, x + width, y + height};
  if (!surface.exposing) {
    surface.exposed = area;
    surface.exposing = true;
  } else {
    surface.exposed.left = std::min(surface.exposed.left, area.left);
    surface.exposed.top = std::min(surface.exposed.top, area.top);
    surface.exposed.right = std::max(surface.exposed.right, area.right);
    surface.exposed.bottom = std::max(surface.exposed.bottom, area.bottom);
  }
  if (more == 0) {
    surface.exposing = false;
    surface.showFront(surface.exposed);
  }
  return true;
}

}  // namespace x11

// ---------------------------------------------------------------------------------------------
// PresentSurface

PresentSurface::~PresentSurface() = default;

std::uint32_t PresentSurface::width() const { return state_->width; }
std::uint32_t PresentSurface::height() const { return state_->height; }
bool PresentSurface::sharedMemory() const { return state_->shared; }

BgraMutableImageView PresentSurface::backBuffer() {
  State& s = *state_;
  if (!s.usable()) {
    return {};
  }
  const Picture& picture = s.images[static_cast<std::size_t>(s.back)];
  return {picture.data, picture.width, picture.height, picture.rowPitch};
}

PresentSurface::Result PresentSurface::present(bool waitForPrevious) {
  State& s = *state_;
  if (!s.usable()) {
    return Result::failed;
  }
  s.collectCompletions();
  if (s.destroySeen) {
    return Result::failed;
  }
  if (s.pendingPuts > 0) {
    if (!waitForPrevious) {
      return Result::stillDrawing;
    }
    if (!s.waitForPuts()) {
      return Result::failed;
    }
  }
  const std::uint64_t number = s.presents + 1;
  s.exposing = false;  // the new picture covers whatever an unfinished burst exposed
  if (!s.show(s.back, number, s.whole())) {
    return Result::failed;
  }
  s.presents = number;
  s.back ^= 1;
  return s.usable() ? Result::ok : Result::failed;
}

bool PresentSurface::repaint() { return state_->showFront(state_->whole()); }

}  // namespace kestova::platform
