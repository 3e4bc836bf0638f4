#pragma once
// Internal to the platform layer: one way for every X11 module (`x11_window`,
// `x11_capture`) to open a connection and to live with X errors.
//
// Rules every X11 module relies on:
// - Xlib's default handlers end the process; ours never do. A protocol error is
// recorded for the
//   thread that has an `ErrorTrap` on that display and is otherwise ignored; a
//   lost connection marks the display lost (`connectionLost`), Xlib then drops
//   every further request on it, and the owner reports the loss like any other
//   failure.
// - A `Display*` is used by one thread at a time (its owner's). Modules that
// need X on another
//   thread open a connection of their own there.

#include <X11/Xlib.h>

#include <memory>
#include <string>

namespace kestova::platform::x11 {

struct DisplayCloser {
  void operator()(Display* display) const;
};
// Owner of one X connection; closing a lost connection is safe.
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens a connection to `name` (empty: the DISPLAY environment variable). Null
// when DISPLAY is unset or the server refuses. Installs the process-wide
// handlers on first use.
DisplayPtr openDisplay(const std::string& name);

// True once the connection to the server behind `display` was lost.
bool connectionLost(Display* display);

// Records the first protocol error that the calling thread causes on `display`
// while it lives: an error of a request made before the trap (the server may
// report it only now) is not its own. `sync()` makes the server answer
// everything sent so far and returns that error's code (Success, BadWindow,
// BadMatch ...). Traps nest; an error goes to the innermost trap that already
// lived when its request was made.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // XSync, then the first error code recorded (Success when none, or when the
  // connection is lost it gives BadImplementation so callers never mistake a
  // dead display for success).
  int sync();
  // The first error code recorded so far, without a round trip.
  int code() const { return code_; }

 private:
  friend int onXError(Display*, XErrorEvent*);
  Display* display_;
  ErrorTrap* outer_;
  unsigned long firstSerial_;  // the first request made while this trap lives
  int code_ = Success;
};

}  // namespace kestova::platform::x11
