/*
 * Closes descriptors held in a slot, emptying the slot before the close; resetting to the handle
 * already held changes nothing.
 */
#include "kestova/common/owned_handle.hpp"

#include "kestova/platform/file_io.hpp"

namespace poc {

void closeOwnedHandle(int& slot) {
  const int held = slot;
  slot = kNoHandle;
  if (held >= 0) {
    kestova::platform::closeDescriptor(held);
  }
}

void resetOwnedHandle(int& slot, int handle) {
  if (slot == handle) {
    return;
  }
  closeOwnedHandle(slot);
  slot = handle < 0 ? kNoHandle : handle;
}

}  // namespace poc
