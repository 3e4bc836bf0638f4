#pragma once
// Top-level windows on the X display: the one window listing of the system, and the windows of
// the project's own programs.
//
// Rules every user can rely on:
// - Every call opens or uses an X connection of this module; no `Display*` ever reaches the
//   caller. A display that cannot be opened (DISPLAY unset, server refusing) is a failure with
//   the Win32-equivalent code 31, never a crash later on.
// - X protocol errors never end the process, and neither does a lost connection: a listing then
//   fails with code 31, a `WindowLoop` reports `connectionLost` and every window call on it
//   returns false.
// - Texts that come from other programs (window titles) are always valid UTF-8: each invalid
//   sequence is replaced by U+FFFD. Properties of other programs with the wrong type, format or
//   length are ignored as if absent.
// - A `WindowLoop` and the windows made through it belong to the thread that opened the loop.
//   Other threads reach it only through a `LoopPoster` (post a task, ask it to quit), which stays
//   safe to use after the loop has gone.
// - The loop waits with poll on the X connection, an eventfd for posted tasks and the descriptors
//   it is asked to watch; it never wakes in time slices. Signals interrupting the wait are
//   resumed with the time that is left.
// - `OwnWindow` owns its X window: the destructor destroys it (when the connection still lives).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestova/platform/image.hpp"
#include "kestova/platform/utf8.hpp"

namespace kestova::platform {

// ---------------------------------------------------------------------------------------------
// Listing

// A display refresh rate exactly as the display reports it (not reduced); 0/1 when unknown.
struct RefreshRate {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 1;
  bool operator==(const RefreshRate&) const = default;
};

// The refresh of a display mode from its timing: dot clock / (hTotal x vTotal), doubled for an
// interlaced mode (two fields per frame) and halved for a double-scanned one, not reduced. 0/1
// when a term is 0; reduced only when the exact pair would not fit 32 bits (0/1 if even that
// fails).
RefreshRate refreshFromModeTiming(std::uint64_t dotClockHz, std::uint32_t hTotal,
                                  std::uint32_t vTotal, bool interlaced, bool doubleScan);

struct TopLevelWindow {
  // The client window (never a window manager's frame).
  std::uint64_t id = 0;
  // Mapped and all its ancestors mapped.
  bool viewable = false;
  // WM_TRANSIENT_FOR names a window: the window belongs to another (a dialog, an overlay).
  bool owned = false;
  // _NET_WM_NAME, else WM_NAME; empty when the window has neither.
  std::string title;
  // The process that created the window (X-Resource, else _NET_WM_PID); 0 when unknown.
  std::uint32_t processId = 0;
  // The client area: the window's own size, without a window manager's decorations.
  std::uint32_t clientWidth = 0;
  std::uint32_t clientHeight = 0;
  // The refresh of the display (CRTC) that shows most of the window, or the nearest one.
  RefreshRate displayRefresh;
  // High dynamic range output; X11 has none.
  bool advancedColor = false;
};

struct WindowListing {
  bool ok = false;
  std::uint32_t errorCode = 0;  // Win32-equivalent code when !ok (31)
  std::string detail;           // what failed, for a log line
  std::vector<TopLevelWindow> windows;
};

// Every top-level window of the display `displayName` (empty: DISPLAY), top-most first.
// When a window manager announces itself (_NET_SUPPORTING_WM_CHECK) and publishes
// _NET_CLIENT_LIST, its clients are listed; otherwise the root's children, each replaced by the
// descendant that carries WM_STATE when there is one (a reparenting manager's frame is never
// listed in place of its client). Windows that disappear while they are examined are left out.
WindowListing listTopLevelWindows(const std::string& displayName = {});

// How many displays (monitors) the X display `displayName` (empty: DISPLAY) shows now, asked
// of the server at every call so that a monitor plugged in or out counts at once. With Xinerama
// active its heads are the displays (the server joins its screens into one); otherwise the active
// RandR monitors of every X screen are summed, and a screen without RandR 1.5 counts as one.
// No DISPLAY, a server that refuses or a lost connection gives 0: no display is attached.
std::uint32_t countDisplays(const std::string& displayName = {});

// A BGRA picture owned in memory: 4 bytes per pixel (blue, green, red, unused), rows `stride`
// bytes apart.
struct BgraImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> pixels;
};

// What a window shows on the screen now (one XGetImage of its viewable part, converted from the
// visual's format). For tests and diagnostics: continuous capture belongs to `x11_capture`.
// None when the window is not viewable, is gone or lies outside the screen.
std::optional<BgraImage> readWindowPixels(const std::string& displayName, std::uint64_t windowId);

// Asks the window `windowId` of any program to close, as a window manager's close button does
// (WM_DELETE_WINDOW). False when the display cannot be opened or the window is gone; whether the
// owner obeys is its own affair.
bool requestWindowClose(const std::string& displayName, std::uint64_t windowId);

// Asks the window `windowId` of any program to take a client size of `width` x `height`, as a user
// dragging its border would (the owner sees a ConfigureNotify). Without a window manager the
// server applies it at once; with one, the manager decides. False when the display cannot be
// opened, the window is gone or a size is 0 or beyond what X11 represents.
bool requestWindowResize(const std::string& displayName, std::uint64_t windowId,
                         std::uint32_t width, std::uint32_t height);

// ---------------------------------------------------------------------------------------------
// Own windows


struct Rgb {
  std::uint8_t red = 255;
  std::uint8_t green = 255;
  std::uint8_t blue = 255;
};

// One line of text drawn with Xft over a window's picture.
struct TextRun {
  std::string text;                             // UTF-8; invalid sequences show as U+FFFD
  std::string font = "DejaVu Sans:pixelsize=32";  // a fontconfig pattern
  Rgb colour;
  int x = 0;  // left edge of the text
  int y = 0;  // baseline
};

struct TextExtent {
  int width = 0;    // advance of the whole text in pixels
  int ascent = 0;   // of the font, above the baseline
  int descent = 0;  // of the font, below the baseline
};

struct WindowSpec {
  // Written to _NET_WM_NAME (UTF8_STRING) byte for byte, so a caller can show any title, and to
  // WM_NAME as valid text. Empty: the window has no title properties at all.
  std::string title;
  // WM_CLASS instance and class name; empty: not set.
  std::string className;
  // Requested position of the window on the root and the size of its client area.
  int x = 0;
  int y = 0;
  std::uint32_t width = 640;
  std::uint32_t height = 480;
  // Map the window at once.
  bool visible = true;
  // WM_TRANSIENT_FOR: the window that owns this one (0: none).
  std::uint64_t transientFor = 0;
};

// What happens to an own window. Each handler is optional.
struct WindowHandlers {
  // The user or another program asked the window to close (WM_DELETE_WINDOW). The window stays
  // until its owner destroys it.
  std::function<void()> closeRequested;
  // Part of the window must be drawn again (Expose), called once per burst of exposes. With
  // this handler the window leaves its contents to the handler (or to another client drawing
  // into it); without it the window repaints itself from the last picture it was given.
  std::function<void()> paint;
  // The client area changed its size.
  std::function<void(std::uint32_t width, std::uint32_t height)> resized;
  // The window was mapped (true) or unmapped (false).
  std::function<void(bool mapped)> mapped;
  // The window was destroyed by someone else (the owner's own destroy does not call it).
  std::function<void()> destroyed;
};

class WindowLoop;
class PresentSurface;
namespace x11 {
struct LoopAccess;
}

// A window of this program. Calls return false once the window is destroyed or the connection
// is lost.
class OwnWindow {
 public:
  ~OwnWindow();
  OwnWindow(const OwnWindow&) = delete;
  OwnWindow& operator=(const OwnWindow&) = delete;

  // The X window id.
  std::uint64_t id() const;
  // The client size last known (from the last configure event, or as created).
  std::uint32_t width() const;
  std::uint32_t height() const;
  bool mapped() const;
  bool alive() const;

  bool show();
  bool hide();
  bool resize(std::uint32_t width, std::uint32_t height);
  bool move(int x, int y);
  bool setTitle(std::string_view title);

  // Shows `picture` at the window's top-left corner (clipped to the window, the rest black) with
  // `texts` drawn over it, as one change of the window's contents: the picture and the texts are
  // composed off-screen first, so nobody ever sees the picture without its texts. The pixels go
  // through MIT-SHM where the server offers it, else through the X connection. Returns once the
  // server has the new contents (so a time taken after the call is the time they changed).
  bool present(const BgraImageView& picture, std::span<const TextRun> texts = {});

  // Destroys the window now (also done by the destructor).
  void destroy();

  // A swap chain of `width` x `height` for this window (see PresentSurface); none when the
  // window is gone or the images cannot be made. A window has at most one surface: a new one
  // replaces the old. While a surface lives, exposes repaint its last presented image (a window
  // with a paint handler calls the handler instead).
  std::unique_ptr<PresentSurface> createPresentSurface(std::uint32_t width, std::uint32_t height);

  struct State;

 private:
  friend class WindowLoop;
  explicit OwnWindow(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Two BGRA images of a fixed size that take turns being drawn and shown, like a flip swap chain.
// The program draws the next picture into backBuffer(), then present() hands it to the server and
// swaps. Pixels travel through MIT-SHM where the server offers it (XShmPutImage with a completion
// event), else through the connection (XPutImage). X11 does not scale, so a window whose client
// size differs from the surface's gets the picture stretched to its current size.
// A surface belongs to its window's loop thread; completion events are read by that loop.
//
// More a user can rely on:
// - The stretch is bilinear with pixel centres aligned and edges clamped (a flat colour stays
//   exactly that colour); it runs on the CPU in present(), only when the window's size (as the
//   loop last learnt it) differs from the surface's, into a third image of the window's size.
// - present() and repaint() may read the loop's connection to find completions. Other events
//   they read stay queued, in their order, for the loop's next dispatch (dispatchUntil handles
//   queued events before it sleeps, so nothing waits unseen).
// - Segments are marked for removal as soon as the server has attached them: nothing is left
//   behind even if the program dies. A surface whose window is destroyed or replaced, or whose
//   connection is lost, detaches and frees them at once; its calls then fail and backBuffer() is
//   empty.
class PresentSurface {
 public:
  ~PresentSurface();
  PresentSurface(const PresentSurface&) = delete;
  PresentSurface& operator=(const PresentSurface&) = delete;

  enum class Result {
    ok,
    stillDrawing,  // the previous image is still on its way to the server: nothing was put
    failed,        // window gone, connection lost, or a wait for the previous put timed out
  };

  std::uint32_t width() const;
  std::uint32_t height() const;
  bool sharedMemory() const;

  // The image for the next picture: never the one the server may still be reading. Valid until
  // the next present() that returns ok, or until the surface fails; empty once it has failed.
  BgraMutableImageView backBuffer();
  // Shows the back buffer and swaps. waitForPrevious false: stillDrawing while the previous put
  // is unfinished. True: waits for it first (at most 1000 ms, then failed), as a present that
  // waits for the vertical blank does. Without MIT-SHM the pixels leave with the request, so
  // nothing is ever unfinished. Only ok swaps.
  Result present(bool waitForPrevious);
  // Puts the last presented image again (an expose); false when nothing was presented yet or the
  // window is gone.
  bool repaint();

  struct State;

 private:
  friend class OwnWindow;
  explicit PresentSurface(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Posts to a `WindowLoop` from any thread. Copyable; posting after the loop has gone does
// nothing.
class LoopPoster {
 public:
  LoopPoster() = default;
  // Runs `task` on the loop's thread during a later dispatch. False when the loop has gone.
  bool post(std::function<void()> task) const;
  // Makes the loop's dispatch return `quit` from now on.
  void quit() const;

  struct Queue;

 private:
  friend class WindowLoop;
  explicit LoopPoster(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<Queue> queue_;
};

// One X connection with its windows and its message loop.
class WindowLoop {
 public:
  // Connects to `displayName` (empty: DISPLAY). None when that fails; `errorCode` then gets 31.
  static std::unique_ptr<WindowLoop> open(const std::string& displayName,
                                          std::uint32_t* errorCode = nullptr);
  ~WindowLoop();
  WindowLoop(const WindowLoop&) = delete;
  WindowLoop& operator=(const WindowLoop&) = delete;

  // The server's default screen size.
  std::uint32_t screenWidth() const;
  std::uint32_t screenHeight() const;
  // MIT-SHM is used for pictures.
  bool sharedMemory() const;
  bool connectionLost() const;

  // A new top-level window; none when the connection is lost or the server refuses.
  std::unique_ptr<OwnWindow> createWindow(const WindowSpec& spec, WindowHandlers handlers = {});

  // Size of `text` in `font` (fontconfig pattern); zeros when the font cannot be opened.
  TextExtent measureText(const std::string& font, std::string_view text);

  enum class Dispatch {
    dispatched,      // events, posted tasks or watched descriptors were handled
    timeout,         // the deadline passed with nothing to do
    quit,            // quit() was called
    connectionLost,  // the X server went away
  };
  // Handles everything pending; waits for something to happen until deadlineNs (monotonic,
  // clock.hpp; negative: no limit) when nothing is. Returns after one round of work, so a
  // caller that keeps its own timers checks them between calls and a stream of events cannot
  // postpone them.
  Dispatch dispatchUntil(std::int64_t deadlineNs);
  // Dispatches until quit or the connection is lost; returns which.
  Dispatch run();

  // Calls `onReadable` on the loop's thread whenever `descriptor` is readable (the callee must
  // consume what made it readable). The descriptor stays the caller's.
  void watchReadable(int descriptor, std::function<void()> onReadable);
  void unwatch(int descriptor);

  LoopPoster poster() const;
  void quit();

  struct Impl;

 private:
  friend struct x11::LoopAccess;  // the overlay windows' file, on the loop's own connection
  explicit WindowLoop(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Watching a window that another part of the program (or another program) owns: its client size,
// exposes and destruction, for code that draws into a window it does not own (a video sink
// embedded in a playback window).
//
// Rules every user can rely on:
// - The watch has an X connection of its own, so it never touches the owner's connection or
//   thread; the owner keeps every right over the window (map, resize, destroy).
// - size() and gone() may be read from any thread at any time; they never wait and never talk to
//   the server.
// - wait() belongs to one thread at a time. It waits with poll on the connection and an eventfd,
//   never in time slices; a signal resumes the wait with the time that is left. wake() from any
//   thread makes a waiting (or the next) wait() return at once.
// - A window that is destroyed, or a lost connection, is reported once as `destroyed`; size()
//   then keeps its last value and every later wait() returns at once with `destroyed`.
// - X errors never end the process (the platform's X error handlers).

class WindowWatch {
 public:
  struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
  };
  struct Events {
    bool exposed = false;    // part of the window must be drawn again
    bool resized = false;    // the client size changed (size() has the new one)
    bool destroyed = false;  // the window or the connection is gone
    bool woken = false;      // wake() was called
  };

  // Starts watching `windowId` on `displayName` (empty: DISPLAY). None when the display cannot
  // be opened or the window does not exist.
  static std::unique_ptr<WindowWatch> open(const std::string& displayName,
                                           std::uint64_t windowId);
  ~WindowWatch();
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  std::uint64_t windowId() const;
  Size size() const;
  bool gone() const;

  // Handles what the server reported and returns it; waits until something arrives or the
  // deadline (monotonic ns, clock.hpp; negative: no limit) passes when nothing has.
  Events wait(std::int64_t deadlineNs);
  void wake();

  struct Impl;

 private:
  explicit WindowWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Another program's window
//
// Acting on a top-level window that another program owns, as a window manager or a pager would:
// find it by its process, check it, retitle, place, show, hide or ask it to close.
//
// Rules every user can rely on:
// - One X connection of this module per `ForeignWindows`, used by one thread at a time; the
//   owner of the window keeps every right over it.
// - Window ids are X ids: 0 and anything above 0xFFFFFFFF name no window (never cut to 32 bits).
// - A window that is gone (BadWindow) makes the call fail, never the process; a lost connection
//   makes every later call fail.
// - With a window manager (one that names itself through _NET_SUPPORTING_WM_CHECK), placing,
//   showing and hiding are requests to the manager (_NET_MOVERESIZE_WINDOW, a map request, the
//   ICCCM withdraw); without one the same is done directly on the window, so the result is the
//   same on a bare server.
// - Closing is a WM_DELETE_WINDOW message to the window; whether its owner obeys is its affair.
// - Nothing here waits except `moveResize` of an unmapped window under a manager, which waits
//   (on events, at most 2 s) for the manager to take the window before placing it.

// A rectangle on the root window; right and bottom are exclusive.
struct ScreenArea {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const ScreenArea&) const = default;
};

class ForeignWindows {
 public:
  // Connects to `displayName` (empty: DISPLAY). None when that fails; `errorCode` then gets 31.
  static std::unique_ptr<ForeignWindows> open(const std::string& displayName,
                                              std::uint32_t* errorCode = nullptr);
  ~ForeignWindows();
  ForeignWindows(const ForeignWindows&) = delete;
  ForeignWindows& operator=(const ForeignWindows&) = delete;

  // A window manager announces itself now.
  bool windowManagerPresent();
  // The first window of `listTopLevelWindows` whose owner is `processId`, else (a manager lists
  // only what it manages) the top-most child of the root owned by it that is an input-output,
  // not override-redirect window: a hidden window is still found. None when it has none.
  std::optional<std::uint64_t> firstWindowOfProcess(std::uint32_t processId);
  // The id names an existing window.
  bool exists(std::uint64_t windowId);
  // The process that made the window: X-Resource, else the window's _NET_WM_PID; 0 when unknown.
  std::uint32_t ownerProcess(std::uint64_t windowId);
  // Sets _NET_WM_NAME (the bytes as valid UTF-8) and WM_NAME. False when the window is gone.
  bool setTitle(std::uint64_t windowId, std::string_view title);
  // The work area of the primary monitor: the manager's _NET_WORKAREA of the current desktop
  // clipped to that monitor, else the monitor itself. The primary monitor is the primary RandR
  // output, else Xinerama head 0, else the whole root window. None when the connection is lost.
  std::optional<ScreenArea> primaryWorkArea();
  // Gives the client area the size `width` x `height` with its top-left corner at x, y on the
  // root, decorations left around it (static gravity), so the client lands on the same pixels
  // with a manager and without one. A manager places only windows it manages: one that is not
  // mapped is mapped first (and waited for, see above). False when the window is gone or a size
  // is 0 or above 32767.
  bool moveResize(std::uint64_t windowId, int x, int y, std::uint32_t width,
                  std::uint32_t height);
  // Maps the window (and raises it). False when it is gone.
  bool show(std::uint64_t windowId);
  // Unmaps (withdraws) the window. False when it is gone.
  bool hide(std::uint64_t windowId);
  // Sends WM_DELETE_WINDOW. False when the window is gone.
  bool requestClose(std::uint64_t windowId);

  struct Impl;

 private:
  explicit ForeignWindows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Overlay windows: a panel of this program drawn over another program's window (its target),
// and what the panel needs to know about that target.
//
// Rules every user can rely on:
// - An overlay is an `OwnWindow` of the loop (same thread rules, handlers, present()), created
//   unmapped. It is override-redirect, so no window manager frames, moves, focuses or lists it;
//   it is transient for its target; it never takes input: its input region is empty (XShape), so
//   every click goes to whatever lies below it.
// - Its opacity is written as _NET_WM_WINDOW_OPACITY; only a compositing manager blends it, so
//   without one the panel is drawn opaque.
// - Nothing keeps an override-redirect window above its target once the target is raised:
//   `showOverlayAt` raises it every time it is called.
// - The target queries use the loop's connection and never throw: a window that is gone (or an
//   id that no X window can have) is a failed query, never an error that ends the program.
// - Icon writes replace the property at once and never wait for the window's owner.

struct OverlaySpec {
  // Title properties and WM_CLASS, as for WindowSpec.
  std::string title;
  std::string className;
  // The window the panel belongs to (WM_TRANSIENT_FOR).
  std::uint64_t target = 0;
  // Initial geometry on the root window; the overlay stays unmapped until showOverlayAt.
  int x = 0;
  int y = 0;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  // 0 (invisible) to 255 (opaque), as _NET_WM_WINDOW_OPACITY = opacity x 0xFFFFFFFF / 255.
  std::uint8_t opacity = 255;
};

// The overlay's _NET_WM_WINDOW_OPACITY value for an opacity of 0 to 255.
std::uint32_t overlayOpacityValue(std::uint8_t opacity);

// A new overlay window; none when the connection is lost, the target id is no X id or the server
// refuses.
std::unique_ptr<OwnWindow> createOverlayWindow(WindowLoop& loop, const OverlaySpec& spec,
                                               WindowHandlers handlers = {});

// Places the overlay (a window of `loop`) at (x, y) on the root with a size of width x height,
// maps it and raises it above its siblings, in one flush. False when the window is gone, a size
// is 0 or above 32767, or the connection is lost.
bool showOverlayAt(WindowLoop& loop, OwnWindow& overlay, int x, int y, std::uint32_t width,
                   std::uint32_t height);

// What another program's window looks like now.
struct TargetWindowState {
  // The window exists. False for a BadWindow, an id of 0 or above 0xFFFFFFFF, or a lost
  // connection; every other field is then meaningless.
  bool exists = false;
  // Mapped and all its ancestors mapped (IsViewable).
  bool viewable = false;
  // Iconified: ICCCM WM_STATE IconicState, or _NET_WM_STATE holding _NET_WM_STATE_HIDDEN.
  bool minimised = false;
  // The client area's size and the root position of its top-left pixel; geometryKnown is false
  // when either query failed (the window vanished in between).
  bool geometryKnown = false;
  int originX = 0;
  int originY = 0;
  std::uint32_t clientWidth = 0;
  std::uint32_t clientHeight = 0;
};

// Queries `windowId` on the loop's connection (the loop's thread only).
TargetWindowState queryTargetWindow(WindowLoop& loop, std::uint64_t windowId);
// The same on a connection of its own, for tests and tools; exists false when the display cannot
// be opened.
TargetWindowState queryTargetWindow(const std::string& displayName, std::uint64_t windowId);

// The overlay windows over `target`: every override-redirect child of the root window that is
// transient for it, bottom-most first (a window manager's client list never holds them). Empty
// when there are none or the display cannot be opened.
std::vector<std::uint64_t> findOverlayWindows(const std::string& displayName,
                                              std::uint64_t target);

// A window icon: width x height pixels, row by row from the top, each 0xAARRGGBB
// (non-premultiplied alpha), as _NET_WM_ICON carries it.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> argb;
};

// Replaces _NET_WM_ICON of any window (this program's or another's) with `icons`, in order.
// False when the window is gone, the connection is lost, an icon's pixel count does not match its
// size, or the list is empty.
bool setWindowIcons(WindowLoop& loop, std::uint64_t windowId, std::span<const WindowIcon> icons);
// The icons in _NET_WM_ICON of `windowId` (a malformed tail is ignored); empty when there are none,
// the window is gone or the display cannot be opened.
std::vector<WindowIcon> readWindowIcons(const std::string& displayName, std::uint64_t windowId);

}  // namespace kestova::platform
