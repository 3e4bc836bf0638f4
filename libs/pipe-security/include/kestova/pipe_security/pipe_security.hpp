#pragma once
// The access rule of a pipe that this system serves to its controlling application: only the
// user the serving process runs as, and root (which stands where LocalSystem would), may talk to
// it. The add-on host's control pipe and the OSD's sideband are created with it.
//
// The rule names the effective user as it is when the security is built, not "whoever runs this
// process later", so a server created from it keeps admitting the same user whatever the process
// does afterwards. The check against a connecting peer's credentials is local_pipe's; this
// library only decides whom that check admits.
//
// Owner: whoever builds it, for as long as servers are created from it; `releasePipeSecurity`
// ends that, and a released security refuses to give a rule rather than silently default.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "kestova/platform/local_pipe.hpp"

namespace kestova::pipe_security {

struct PipeSecurity {
  // The user besides root that may connect, and root: the rule local_pipe's server takes.
  platform::PipeAccessRule access;
  bool built = false;  // false before buildPipeSecurity and after releasePipeSecurity

  // The options to create a server with. Throws std::logic_error when not built (or released):
  // a server must never be created with a rule nobody decided on.
  platform::PipeServerOptions serverOptions(bool firstInstance = false) const;
};

// The rule for the effective user of this process and root. Throws std::runtime_error with the
// failed step's text when the effective user cannot be named.
PipeSecurity buildPipeSecurity();

// Ends the security's use: it gives no rule any more. Safe to call twice.
void releasePipeSecurity(PipeSecurity& security) noexcept;

// "user <uid> and root", for start-up logs; "released" when not built.
std::string describePipeSecurity(const PipeSecurity& security);

}  // namespace kestova::pipe_security
