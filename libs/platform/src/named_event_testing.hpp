#pragma once
// Internal to the platform layer and its tests: which way `named_event` joins several futex
// words, and its sweep of objects that dead creators left.

#include <cstddef>

namespace kestova::platform::detail {

// True when several named events are waited for with futex_waitv (kernel 5.16 and later, not
// refused by a seccomp filter); otherwise one helper thread per named event does it.
bool futexWaitvAvailable();

// Makes waits take the helper-per-event path of older kernels, so that tests cover both ways on
// any machine. Not for programs.
void disableFutexWaitvForTesting(bool disabled);

// Removes every event object in /dev/shm of this user whose creator has certainly gone: its
// process id is free or a zombie, or the process holding the id started after the object was born
// and has no mapping of it (an id reused). Objects of another layout or owner, without a creator
// id, or whose creator may live are left alone. Returns how many it removed. The first create of
// every program runs it once.
std::size_t removeStaleEventObjects();

}  // namespace kestova::platform::detail
