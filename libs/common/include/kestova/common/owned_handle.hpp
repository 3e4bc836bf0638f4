#pragma once
// Raw handle slots that a record owns: a descriptor number, or -1 for "no handle".
//
// Rules every user can rely on:
// - Any negative value means the slot holds nothing; nothing is closed for it.
// - A held descriptor is closed exactly once, and the slot is -1 afterwards. Linux hands a closed
//   number to the next open at once, so a slot that kept its number would later close somebody
//   else's file: leaving the slot empty is what makes a second close harmless.
// - A failed close is not reported: the descriptor is gone either way, and there is nothing the
//   owner could do about it.
//
// Prefer an owner class (`kestova::platform::Socket` and the like) for new code; these helpers are
// for records that hold a handle beside other fields and close it on their own schedule.

namespace poc {

inline constexpr int kNoHandle = -1;

// Closes the held descriptor, if any, and leaves the slot empty.
void closeOwnedHandle(int& slot);

// Closes the held descriptor, if any, and stores `handle` (which may be kNoHandle). Storing the
// descriptor the slot already holds keeps it open.
void resetOwnedHandle(int& slot, int handle);

}  // namespace poc
