/*
 * Follows one X11 window and turns its expose, size and destroy events into flags for a blocked
 * caller. Opening selects the events and records the starting size; each wait then drains the X
 * connection, checks an eventfd and, if nothing happened, sleeps in poll on both descriptors. Size
 * and the gone flag are atomics, so they can be read while another thread waits, and a wake from
 * elsewhere ends that wait through the eventfd.
 */
#include "kestova/platform/x11_window.hpp"

#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "kestova/platform/clock.hpp"
#include "wait_support.hpp"
#include "x11_display.hpp"

namespace kestova::platform {

struct WindowWatch::Impl {
  x11::DisplayPtr display;
  Window window = None;
  // Stays -1 until the eventfd exists, so an Impl dropped halfway through open closes nothing.
  int wakeFd = -1;
  // Width in the high half, height in the low half: one load gives a consistent pair.
  std::atomic<std::uint64_t> size{0};
  std::atomic<bool> gone{false};

  ~Impl() {
    if (wakeFd >= 0) {
      ::close(wakeFd);
    }
  }

  // 800x600 is stored as 0x0000032000000258: 0x320 above, 0x258 below.
  void storeSize(std::uint32_t width, std::uint32_t height) {
    size.store((static_cast<std::uint64_t>(width) << 32) | height, std::memory_order_release);
  }

  // Takes every event already read or readable without blocking.
  void drain(Events& events) {
    Display* d = display.get();
    while (!x11::connectionLost(d) && XEventsQueued(d, QueuedAfterReading) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      // Some events, such as MappingNotify, arrive without being selected.
      if (event.xany.window != window) {
        continue;
      }
      switch (event.type) {
        case Expose:
          events.exposed = true;
          break;
        case ConfigureNotify: {
          const auto width = static_cast<std::uint32_t>(event.xconfigure.width);
          const auto height = static_cast<std::uint32_t>(event.xconfigure.height);
          const std::uint64_t packed = (static_cast<std::uint64_t>(width) << 32) | height;
          // ConfigureNotify also reports moves and restacking, so only a changed size counts as a
          // resize.
          if (size.load(std::memory_order_relaxed) != packed) {
            storeSize(width, height);
            events.resized = true;
          }
          break;
        }
        case DestroyNotify:
          gone.store(true, std::memory_order_release);
          break;
        default:
          break;
      }
    }
    if (x11::connectionLost(d)) {
      gone.store(true, std::memory_order_release);
    }
    // The flag is never cleared, so once the window is gone every later wait returns at once with
    // destroyed set.
    if (gone.load(std::memory_order_acquire)) {
      events.destroyed = true;
    }
  }
};

WindowWatch::WindowWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WindowWatch::~WindowWatch() = default;

std::unique_ptr<WindowWatch> WindowWatch::open(const std::string& displayName,
                                               std::uint64_t windowId) {
  // X11 ids are 32-bit on the wire; a larger value could be cut down to some other window's id.
  if (windowId == 0 || windowId > 0xFFFFFFFFu) {
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->display = x11::openDisplay(displayName);
  if (!impl->display) {
    return nullptr;
  }
  Display* d = impl->display.get();
  impl->window = static_cast<Window>(windowId);
  {
    // Selecting first, then asking the size: a change after the answer still arrives as an
    // event, so the size can never stay stale.
    x11::ErrorTrap trap(d);
    // Event masks are kept per client, so this leaves the owner's own selection alone.
    XSelectInput(d, impl->window, ExposureMask | StructureNotifyMask);
    XWindowAttributes attributes{};
    const Status status = XGetWindowAttributes(d, impl->window, &attributes);
    if (trap.sync() != Success || status == 0) {
      return nullptr;
    }
    impl->storeSize(static_cast<std::uint32_t>(attributes.width),
                    static_cast<std::uint32_t>(attributes.height));
  }
  // Non-blocking, because wait reads it on every pass, even when no wake is pending.
  impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wakeFd < 0) {
    return nullptr;
  }
  return std::unique_ptr<WindowWatch>(new WindowWatch(std::move(impl)));
}

std::uint64_t WindowWatch::windowId() const { return impl_->window; }

WindowWatch::Size WindowWatch::size() const {
  const std::uint64_t packed = impl_->size.load(std::memory_order_acquire);
  return Size{static_cast<std::uint32_t>(packed >> 32), static_cast<std::uint32_t>(packed)};
}

bool WindowWatch::gone() const { return impl_->gone.load(std::memory_order_acquire); }

// A negative deadline waits without limit. One already past still gets a single check for events,
// and a result with no flag set means timeout or a failed poll.
WindowWatch::Events WindowWatch::wait(std::int64_t deadlineNs) {
  Events events;
  Display* d = impl_->display.get();
  for (;;) {
    impl_->drain(events);
    std::uint64_t count = 0;
    // Reading resets the counter, so several wakes before this point merge into one, and a wake
    // sent before wait began still counts.
    if (::read(impl_->wakeFd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
      events.woken = true;
    }
    if (events.exposed || events.resized || events.destroyed || events.woken) {
      return events;
    }
    std::int64_t timeoutMs = -1;
    if (deadlineNs >= 0) {
      const std::int64_t left = deadlineNs - nowNs();
      if (left <= 0) {
        return events;
      }
      // Rounded up: 1,500,000 ns left gives 2 ms. Rounding down would make the last fraction a
      // zero timeout and spin until the deadline.
      timeoutMs = (left + 999'999) / 1'000'000;
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {impl_->wakeFd, POLLIN, 0}};
    if (detail::pollUntil(fds, 2, detail::Deadline(timeoutMs)) < 0) {
      return events;
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // XEventsQueued on a dead connection marks it lost through the I/O handler.
      impl_->drain(events);
      impl_->gone.store(true, std::memory_order_release);
      events.destroyed = true;
      return events;
    }
  }
}

void WindowWatch::wake() {
  // An eventfd takes 8-byte writes. A full counter refuses the write but is already readable, so
  // the waiter wakes anyway.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(impl_->wakeFd, &one, sizeof one);
}

}  // namespace kestova::platform
