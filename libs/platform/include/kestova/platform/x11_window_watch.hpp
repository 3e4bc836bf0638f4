#pragma once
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

#include <cstdint>
#include <memory>
#include <string>

namespace kestova::platform {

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

}  // namespace kestova::platform
