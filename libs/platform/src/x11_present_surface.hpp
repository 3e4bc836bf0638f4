#pragma once
// Internal to `x11_window`: what an own window and its loop tell the present surface drawing into
// the window. The surface never reaches into the window's state; the window calls these hooks on
// its loop's thread when something the surface depends on changes.
//
// Rules the window keeps:
// - surfaceWindowGone() before the X window is destroyed by its owner, and when someone else
//   destroyed it or a newer surface replaces this one. The surface then lets the server go of its
//   segments, frees them and fails every later call.
// - surfaceWindowResized() for every change of the client size the window learns of.
// - Completion events of MIT-SHM puts whose drawable is the window go to surfaceCompletion();
//   exposes of a window without a paint handler go to surfaceExposed() first.

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>

#include "kestova/platform/x11_window.hpp"

namespace kestova::platform::x11 {

// The window and connection a surface draws into.
struct SurfaceHost {
  // Keeps the connection open while the surface may still talk to the server.
  std::shared_ptr<void> connectionOwner;
  Display* display = nullptr;
  int screen = 0;
  Visual* visual = nullptr;
  int depth = 0;
  Window window = None;
  // MIT-SHM may be tried, and the event type of its completions (-1: none).
  bool sharedMemory = false;
  int completionEvent = -1;
  // The window's client size now.
  std::uint32_t windowWidth = 0;
  std::uint32_t windowHeight = 0;
};

// Two images of width x height in the host's window; none when they cannot be made.
std::shared_ptr<PresentSurface::State> makePresentSurface(const SurfaceHost& host,
                                                          std::uint32_t width,
                                                          std::uint32_t height);

void surfaceWindowGone(PresentSurface::State& surface);
// `redraw`: the window leaves its contents to the surface (it has no paint handler), so the last
// picture is drawn again at the new size.
void surfaceWindowResized(PresentSurface::State& surface, std::uint32_t width, std::uint32_t height,
                          bool redraw);
void surfaceCompletion(PresentSurface::State& surface, const XEvent& event);
// One exposed rectangle; `more` is the count of exposes still to come in the burst. False when the
// surface has nothing to show yet, so the window paints the rectangle itself.
bool surfaceExposed(PresentSurface::State& surface, int x, int y, int width, int height, int more);

}  // namespace kestova::platform::x11
