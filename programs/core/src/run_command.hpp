#pragma once
// The `run` command: own the runtime directory, start and supervise the children, publish the
// state, shut down within the deadlines.

#include <filesystem>
#include <string>

#include "commands.hpp"
#include "configuration.hpp"

namespace kestova::core {

// A new GUID as 36 lower-case characters without braces; the monotonic clock reading in
// nanoseconds when no GUID can be made.
std::string makeInstanceId();

// An instance id whose endpoint names all map to ports of their own: up to 16 ids are drawn
// while two different names of the run would share a port.
std::string drawInstanceId(const CoreConfiguration& configuration);

// Called only with a valid configuration and a runtime directory; `programPath` is the Core's
// own absolute path, beside which the managed executables lie. Returns the exit code.
int runCoreCommand(const CommandLine& commandLine, ConfigurationValidationResult& configuration,
                   const std::filesystem::path& programPath);

}  // namespace kestova::core
