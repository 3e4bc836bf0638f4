/*
 * Pins the process's current user into an access rule and copies it into server options only while
 * `built` is set, between building and release.
 */
#include "kestova/pipe_security/pipe_security.hpp"

namespace kestova::pipe_security {

platform::PipeServerOptions PipeSecurity::serverOptions(bool firstInstance) const {
  if (!built) throw std::logic_error("pipe security used before it was built or after release");
  platform::PipeServerOptions options;
  options.access = access;
  options.firstInstance = firstInstance;
  return options;
}

PipeSecurity buildPipeSecurity() {
  PipeSecurity security;
  security.access = platform::PipeAccessRule::currentUser();
  // The placeholder for "the creating user" must never stand in the rule: the user is pinned now.
  if (security.access.userId == platform::PipeAccessRule::kCreatingUser) {
    throw std::runtime_error("effective user of the process is unavailable");
  }
  security.access.allowRoot = true;
  // Set only after the user check, so a security that names no real user never counts as built.
  security.built = true;
  return security;
}

void releasePipeSecurity(PipeSecurity& security) noexcept {
  security.built = false;
  // Clears the pinned user too, since `access` can be read directly without the `built` check.
  security.access = platform::PipeAccessRule{};
}

std::string describePipeSecurity(const PipeSecurity& security) {
  if (!security.built) return "released";
  // User id 1000 gives "user 1000 and root"; root is fixed text because buildPipeSecurity always
  // sets allowRoot.
  return "user " + std::to_string(security.access.userId) + " and root";
}

}  // namespace kestova::pipe_security
