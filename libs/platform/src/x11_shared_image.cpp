/*
 * Makes and frees XImages over SysV shared memory. Creation runs in a fixed order: Xlib works out
 * the row length, the kernel makes and maps a segment of that size, then the server attaches it,
 * and a step that fails undoes the ones before it. Release accepts a null image or an unmapped
 * segment and skips that part.
 */
#include "x11_shared_image.hpp"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstddef>

#include "x11_display.hpp"

namespace kestova::platform::x11 {

XImage* createSharedImage(Display* display, Visual* visual, int depth, std::uint32_t width,
                          std::uint32_t height, XShmSegmentInfo& segment) {
  segment = {};
  XImage* image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                                  &segment, width, height);
  if (image == nullptr) {
    return nullptr;
  }
  const std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * height;
  segment.shmid = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  void* address = segment.shmid >= 0 ? ::shmat(segment.shmid, nullptr, 0) : nullptr;
  // shmat signals failure with -1, not null, while a failed shmget leaves the address null, so
  // both are tested.
  if (segment.shmid < 0 || address == reinterpret_cast<void*>(-1)) {
    if (segment.shmid >= 0) {
      ::shmctl(segment.shmid, IPC_RMID, nullptr);
    }
    XDestroyImage(image);
    segment = {};
    return nullptr;
  }
  segment.shmaddr = image->data = static_cast<char*>(address);
  segment.readOnly = True;
  ErrorTrap trap(display);
  // XShmAttach only queues the request; the round trip in sync brings the server's refusal, if
  // there is one.
  const bool attached = XShmAttach(display, &segment) != 0 && trap.sync() == Success;
  ::shmctl(segment.shmid, IPC_RMID, nullptr);
  if (!attached) {
    XDestroyImage(image);
    ::shmdt(address);
    segment = {};
    return nullptr;
  }
  return image;
}

void releaseSharedImage(Display* display, XImage* image, XShmSegmentInfo& segment, bool detach) {
  if (image != nullptr) {
    if (detach) {
      XShmDetach(display, &segment);
    }
    XDestroyImage(image);  // frees the structure only: the pixels are the segment's
  }
  if (segment.shmaddr != nullptr) {
    ::shmdt(segment.shmaddr);
  }
  segment = {};
}

}  // namespace kestova::platform::x11
