#pragma once
// The presenter thread's start and its socket session: the two pieces of the shared-texture link's
// consumer that outlive a single call.
//
// Rules every user can rely on:
// - The thread gets a small start record that names the state it works on. The entry frees that
//   record and nothing else: the state belongs to the presenter's single owner, which frees it
//   after the join. A thread that freed the state would leave the owner with a dangling pointer
//   and a second free.
// - Replacing a socket session destroys the previous one only after the new one is in the holder,
//   so the holder never names a session that is being torn down.

#include <memory>

#include "kestova/media/transport.hpp"

namespace poc {

// What the presenter thread starts with: the state it works on and the body that runs it. Neither
// is owned by the record.
struct SharedTextureThreadStart {
  void* state = nullptr;
  void (*body)(void* state) = nullptr;
};

// The thread's start routine: runs body(state) (nothing when either is missing), then frees the
// start record and returns 0. Give it to std::thread with the record moved in.
int sharedTextureThreadEntry(std::unique_ptr<SharedTextureThreadStart> start);

// Stores `next` (which may be empty) in `holder`, then destroys the session the holder had.
void resetWinsockSession(std::unique_ptr<kestova::media::WinsockSession>& holder,
                         std::unique_ptr<kestova::media::WinsockSession> next);

}  // namespace poc
