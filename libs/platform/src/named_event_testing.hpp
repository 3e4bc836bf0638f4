#pragma once
// Internal to the platform layer and its tests: which way `named_event` joins several futex words.

namespace kestova::platform::detail {

// True when several named events are waited for with futex_waitv (kernel 5.16 and later, not
// refused by a seccomp filter); otherwise one helper thread per named event does it.
bool futexWaitvAvailable();

// Makes waits take the helper-per-event path of older kernels, so that tests cover both ways on
// any machine. Not for programs.
void disableFutexWaitvForTesting(bool disabled);

}  // namespace kestova::platform::detail
