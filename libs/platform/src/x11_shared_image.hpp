#pragma once
// Internal to the platform layer: an XImage whose pixels live in a SysV shared-memory segment the
// X server reads directly (MIT-SHM), for the modules that put pictures into windows
// (`x11_window`, `x11_present_surface`).
//
// Rules every user relies on:
// - The image keeps a pointer to the `XShmSegmentInfo` it was made with, so that record stays
//   at its address (a member of the owner) from creation until release.
// - The segment is marked for removal as soon as the server has attached it: it goes away with
//   its last user even when this program dies abruptly, and never outlives the server's use.
// - The server attaches read-only: it only ever reads what it is given.
// - A failed creation leaves nothing behind (no segment, no mapping, no image) and is not
//   reported as an X error: a server on another machine or in another IPC namespace simply
//   cannot see the segment, and the caller falls back to sending pixels over the connection.

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>

namespace kestova::platform::x11 {

// An image of w x h pixels in `visual`/`depth` over a new segment the server has attached; null
// on any failure, `segment` then cleared. Its pixels are `image->data` (as the kernel made them:
// zero), `image->bytes_per_line` apart.
XImage* createSharedImage(Display* display, Visual* visual, int depth, std::uint32_t width,
                          std::uint32_t height, XShmSegmentInfo& segment);

// Frees an image from createSharedImage and unmaps its segment here; `segment` is cleared. With
// `detach` the server is told to let go too (it does so after the puts already sent); without it
// (a lost connection) nothing is sent. The pixels must not be touched afterwards.
void releaseSharedImage(Display* display, XImage* image, XShmSegmentInfo& segment, bool detach);

}  // namespace kestova::platform::x11
