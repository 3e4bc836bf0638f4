#include "x11_display.hpp"

#include <X11/Xauth.h>
#include <X11/Xproto.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include <mutex>
#include <set>

namespace kestova::platform::x11 {

namespace {

thread_local ErrorTrap* tCurrentTrap = nullptr;

std::mutex gLostMutex;
std::set<Display*> gLostDisplays;

// The X libraries are not thread-safe where a process first uses them: libXau names the authority
// file in a static buffer that its first use (and a longer HOME) frees and allocates again, and
// each extension library creates its per-process record of displays on first use, so two threads
// connecting or asking for an extension for the first time at once can free memory under each
// other (a heap corrupted, or a crash, at start-up). Closing a connection while another thread
// opens one corrupts the heap as well (every run of eight threads that each connect, list and
// close did). This module's connections are therefore made and closed one at a time, and the
// first one makes those records before any other thread can.
std::mutex gConnectMutex;
bool gExtensionRecordsMade = false;  // under gConnectMutex

// Asks `display` for every extension this module uses, which makes each extension library's
// record (present or not). Under gConnectMutex.
void makeExtensionRecords(Display* display) {
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  Bool pixmaps = False;
  XShmQueryVersion(display, &major, &minor, &pixmaps);
  XRRQueryExtension(display, &event, &error);
  XineramaQueryExtension(display, &event, &error);
  XCompositeQueryExtension(display, &event, &error);
  XDamageQueryExtension(display, &event, &error);
  XFixesQueryExtension(display, &event, &error);
  XResQueryExtension(display, &event, &error);
  XShapeQueryExtension(display, &event, &error);
}

void onConnectionLostExit(Display* display, void*) {
  // Returning from here keeps the process alive; Xlib marks the display
  // unusable and drops every later request, so the owner sees failures and then
  // asks connectionLost().
  std::lock_guard lock(gLostMutex);
  gLostDisplays.insert(display);
}

int onXIOError(Display* display) {
  std::lock_guard lock(gLostMutex);
  gLostDisplays.insert(display);
  return 0;
}

}  // namespace

int onXError(Display* display, XErrorEvent* event) {
  // The error belongs to the innermost trap that already lived when the failed
  // request was made. An error that arrives late (its request was sent before
  // any trap now alive) belongs to none.
  for (ErrorTrap* trap = tCurrentTrap; trap != nullptr; trap = trap->outer_) {
    if (trap->display_ == display && event->serial >= trap->firstSerial_) {
      if (trap->code_ == Success) {
        trap->code_ = event->error_code;
      }
      break;
    }
  }
  return 0;  // never exit: an X error is an ordinary failure of one request
}

void DisplayCloser::operator()(Display* display) const {
  if (display == nullptr) {
    return;
  }
  {
    std::lock_guard connect(gConnectMutex);  // see gConnectMutex
    XCloseDisplay(display);
  }
  std::lock_guard lock(gLostMutex);
  gLostDisplays.erase(display);
}

DisplayPtr openDisplay(const std::string& name) {
  static std::once_flag handlersInstalled;
  std::call_once(handlersInstalled, [] {
    XInitThreads();
    XSetErrorHandler(onXError);
    XSetIOErrorHandler(onXIOError);
    // The authority file's name gets its buffer now, while no connection of this module is
    // being made, so that later connections (of any library of the process, GStreamer's X
    // sinks too) only write the same name into it again.
    XauFileName();
  });
  Display* display = nullptr;
  {
    std::lock_guard lock(gConnectMutex);
    display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display != nullptr && !gExtensionRecordsMade) {
      makeExtensionRecords(display);
      gExtensionRecordsMade = true;
    }
  }
  if (display != nullptr) {
    XSetIOErrorExitHandler(display, onConnectionLostExit, nullptr);
    // A connection that another thread has just closed may have had this
    // address, and its mark can still be here until that thread removes it: a
    // new connection is never lost.
    std::lock_guard lock(gLostMutex);
    gLostDisplays.erase(display);
  }
  return DisplayPtr(display);
}

bool connectionLost(Display* display) {
  std::lock_guard lock(gLostMutex);
  return gLostDisplays.count(display) != 0;
}

ErrorTrap::ErrorTrap(Display* display)
    : display_(display), outer_(tCurrentTrap), firstSerial_(NextRequest(display)) {
  tCurrentTrap = this;
}

ErrorTrap::~ErrorTrap() { tCurrentTrap = outer_; }

int ErrorTrap::sync() {
  if (!connectionLost(display_)) {
    XSync(display_, False);
  }
  if (connectionLost(display_)) {
    return code_ == Success ? BadImplementation : code_;
  }
  return code_;
}

}  // namespace kestova::platform::x11
