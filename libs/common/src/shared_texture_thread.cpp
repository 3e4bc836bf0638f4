#include "kestova/common/shared_texture_thread.hpp"

#include <utility>

namespace poc {

int sharedTextureThreadEntry(std::unique_ptr<SharedTextureThreadStart> start) {
  if (start && start->body != nullptr && start->state != nullptr) {
    start->body(start->state);
  }
  // `start` goes here, with the thread; the state stays with its owner.
  return 0;
}

void resetWinsockSession(std::unique_ptr<kestova::media::WinsockSession>& holder,
                         std::unique_ptr<kestova::media::WinsockSession> next) {
  std::unique_ptr<kestova::media::WinsockSession> previous = std::exchange(holder, std::move(next));
  previous.reset();
}

}  // namespace poc
